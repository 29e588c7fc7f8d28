// Files, directories, the local time and the process id as the child log file uses them.
// Written against the Win32 names only: the same cases hold for the POSIX layer and for the
// system's own calls under Wine.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>

#include "platform/win32.h"
#include "support/scratch_directory.h"

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace {

using pelto::test::ScratchDirectory;

// Creates or replaces the file with exactly these bytes. Binary mode stops Windows from turning a
// newline into two bytes, which would upset the size checks. The stream closes when the function
// returns, so the content is written out before a caller queries or deletes the file.
void PutFile(const std::wstring& path, const std::string& bytes) {
  std::ofstream out(std::filesystem::path(path), std::ios::binary);
  out << bytes;
}

// False for a missing path as well as for a plain file. INVALID_FILE_ATTRIBUTES has all its bits
// set, so testing the directory bit alone would take a missing path for a directory.
bool IsDirectory(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

TEST(FilesConformanceTest, LocalTimeIsTheCRuntimesLocalTimeWithMilliseconds) {
  // Starts zeroed, so a call that filled in nothing fails at the month check. The fields are
  // unsigned: only month and day, which count from 1, need a lower bound.
  SYSTEMTIME first{};
  GetLocalTime(&first);
  EXPECT_GE(first.wMonth, 1);
  EXPECT_LE(first.wMonth, 12);
  EXPECT_GE(first.wDay, 1);
  EXPECT_LE(first.wDay, 31);
  EXPECT_LE(first.wDayOfWeek, 6);
  EXPECT_LE(first.wHour, 23);
  EXPECT_LE(first.wMinute, 59);
  EXPECT_LE(first.wSecond, 59);
  EXPECT_LE(first.wMilliseconds, 999);

  // Same date and, but for a minute's turn between the two readings, the same time of day.
  const std::time_t now = std::time(nullptr);
  const std::tm* local = std::localtime(&now);
  ASSERT_NE(local, nullptr);
  // tm_year counts from 1900, while wYear holds the full year.
  EXPECT_EQ(first.wYear, local->tm_year + 1900);
  const int minutes = first.wHour * 60 + first.wMinute;
  const int c_minutes = local->tm_hour * 60 + local->tm_min;
  // The C clock is read second, so it may be one minute ahead but not behind. Adding 1440 keeps
  // the dividend from going negative across midnight: 23:59 then 00:00 gives (0 - 1439 + 1440) %
  // 1440 = 1. A C clock one minute behind would give 1439 and fail.
  EXPECT_LE((c_minutes - minutes + 1440) % 1440, 1);

  // The milliseconds move within a second: the clock is read finer than seconds.
  bool moved = false;
  // The bound turns a clock that never moves into a failed expectation instead of an endless loop.
  for (int i = 0; i < 2000000 && !moved; ++i) {
    SYSTEMTIME later{};
    GetLocalTime(&later);
    moved = later.wMilliseconds != first.wMilliseconds;
  }
  EXPECT_TRUE(moved);
}

TEST(FilesConformanceTest, ProcessIdIsTheCRuntimesOne) {
#ifdef _WIN32
  EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(_getpid()));
#else
  EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
#endif
}

TEST(FilesConformanceTest, CreateDirectoryMakesOneLevel) {
  ScratchDirectory scratch("files");
  const std::wstring level = scratch.wide(L"a");

  ASSERT_NE(CreateDirectoryW(level.c_str(), nullptr), FALSE) << GetLastError();
  EXPECT_TRUE(IsDirectory(level));

  // Clearing the code first means that a value left by an earlier call cannot satisfy the check
  // below.
  SetLastError(0);
  EXPECT_EQ(CreateDirectoryW(level.c_str(), nullptr), FALSE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));

  // Two levels are absent here. The call must not create the parent on the way, and reports the
  // path, not the file, as not found.
  const std::wstring missing_parent = scratch.wide(L"missing") + L"/child";
  SetLastError(0);
  EXPECT_EQ(CreateDirectoryW(missing_parent.c_str(), nullptr), FALSE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));

  // A file in the way of a directory, or as its parent, is no place for one.
  const std::wstring file = scratch.wide(L"file.txt");
  PutFile(file, "x");
  SetLastError(0);
  EXPECT_EQ(CreateDirectoryW(file.c_str(), nullptr), FALSE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  // Only the failure is required for a file as parent; the error code is left open.
  EXPECT_EQ(CreateDirectoryW((file + L"/sub").c_str(), nullptr), FALSE);
  EXPECT_FALSE(IsDirectory(file + L"/sub"));
}

TEST(FilesConformanceTest, AttributesTellDirectoriesFromFilesAndAcceptATrailingSeparator) {
  ScratchDirectory scratch("files");
  const std::wstring file = scratch.wide(L"file.txt");
  PutFile(file, "x");

  EXPECT_TRUE(IsDirectory(scratch.wide()));
  EXPECT_TRUE(IsDirectory(scratch.wide() + L"/"));
  const DWORD file_attributes = GetFileAttributesW(file.c_str());
  ASSERT_NE(file_attributes, INVALID_FILE_ATTRIBUTES) << GetLastError();
  EXPECT_EQ(file_attributes & FILE_ATTRIBUTE_DIRECTORY, 0u);

  // The root of the file system (a drive root on Windows) is a directory too.
  const std::wstring root = scratch.path().root_path().wstring();
  EXPECT_TRUE(IsDirectory(root)) << std::string(root.begin(), root.end());

  SetLastError(0);
  // The code depends on which part is absent: a missing last component gives ERROR_FILE_NOT_FOUND,
  // a missing parent gives ERROR_PATH_NOT_FOUND.
  EXPECT_EQ(GetFileAttributesW(scratch.wide(L"missing").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  SetLastError(0);
  EXPECT_EQ(GetFileAttributesW((scratch.wide(L"missing") + L"/file").c_str()),
            INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST(FilesConformanceTest, ExtendedAttributesGiveTheSize) {
  ScratchDirectory scratch("files");
  struct Case {
    const wchar_t* name;
    std::string bytes;
  };
  // A zeroed structure already reads as size 0, so it is the five-byte case that proves the size
  // gets filled in.
  const Case cases[] = {{L"empty.log", ""}, {L"five.log", "12345"}};
  for (const Case& c : cases) {
    const std::wstring path = scratch.wide(c.name);
    PutFile(path, c.bytes);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    ASSERT_NE(GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data), FALSE)
        << GetLastError();
    // The size is split into two 32-bit halves; five bytes give high 0 and low 5.
    EXPECT_EQ(data.nFileSizeHigh, 0u);
    EXPECT_EQ(data.nFileSizeLow, c.bytes.size());
    EXPECT_EQ(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
  }

  WIN32_FILE_ATTRIBUTE_DATA data{};
  SetLastError(0);
  EXPECT_EQ(GetFileAttributesExW(scratch.wide(L"missing").c_str(), GetFileExInfoStandard, &data),
            FALSE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(FilesConformanceTest, DeleteFileRemovesFilesOnly) {
  ScratchDirectory scratch("files");
  const std::wstring file = scratch.wide(L"file.txt");
  PutFile(file, "x");
  ASSERT_NE(DeleteFileW(file.c_str()), FALSE) << GetLastError();
  EXPECT_EQ(GetFileAttributesW(file.c_str()), INVALID_FILE_ATTRIBUTES);

  SetLastError(0);
  EXPECT_EQ(DeleteFileW(file.c_str()), FALSE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  SetLastError(0);
  // A directory must be refused with a code other than that of a missing file, and must still
  // stand afterwards.
  EXPECT_EQ(DeleteFileW(scratch.wide().c_str()), FALSE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(IsDirectory(scratch.wide()));
}

TEST(FilesConformanceTest, VersionResourceOfAMissingFileIsNone) {
  ScratchDirectory scratch("files");
  // Starts non-zero to show that the call itself clears the handle, even when it fails.
  DWORD handle = 1234;
  SetLastError(0);
  EXPECT_EQ(GetFileVersionInfoSizeW(scratch.wide(L"ntoskrnl.exe").c_str(), &handle), 0u);
  EXPECT_EQ(handle, 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

}  // namespace
