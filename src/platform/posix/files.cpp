/*
 * Provides Win32 file, time and version calls on top of POSIX ones. Path arguments are turned into
 * UTF-8 by NativePath, and a failing system call has its errno translated into the thread's last
 * error before the function returns its failure value. Queries share StatPath, so a missing file
 * is reported the same way by each. The version functions find no resources, whatever the file.
 */
#include "platform/posix/win32_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <string>

#include "platform/posix/win32_text.h"

namespace {

// The UTF-8 name of a wide path; false (with the last error set) when there is none.
bool NativePath(LPCWSTR path, std::string* native) {
  if (path == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  native->clear();
  // An empty path counts as converted; stat then fails it with ENOENT, and NotFoundCode makes that
  // ERROR_FILE_NOT_FOUND.
  if (path[0] == L'\0') return true;
  // The first call only measures. A length of -1 includes the terminator, so "abc" gives 4, and 0
  // can only mean failure. WC_ERR_INVALID_CHARS rejects a lone surrogate instead of replacing it,
  // which would name a different file.
  const int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, path, -1, nullptr, 0,
                                    nullptr, nullptr);
  if (n == 0) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  native->resize(static_cast<size_t>(n));
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, path, -1, &(*native)[0], n, nullptr,
                      nullptr);
  native->pop_back();  // the terminator the count included
  return true;
}

bool IsDirectory(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Win32 tells a missing last name (2) from a missing directory on the way (3); ENOENT does not.
DWORD NotFoundCode(const std::string& path) {
  // Trailing slashes are skipped first: "/a/b/" has the parent "/a", and "/b" has "/". A plain "b"
  // has no slash; its parent is the current directory, so only the name can be missing.
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return ERROR_FILE_NOT_FOUND;
  size_t slash = path.rfind('/', end);
  if (slash == std::string::npos) return ERROR_FILE_NOT_FOUND;
  std::string parent = slash == 0 ? std::string("/") : path.substr(0, slash);
  return IsDirectory(parent) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

DWORD FailFromErrno(int err, const std::string& path) {
  // The errno comes in as an argument because NotFoundCode calls stat, which may overwrite the
  // global one.
  DWORD code = err == ENOENT ? NotFoundCode(path) : pelto::platform::Win32ErrorFromErrno(err);
  SetLastError(code);
  return code;
}

FILETIME ToFileTime(const timespec& when) {
  constexpr int64_t kSecondsFrom1601To1970 = 11644473600LL;
  // FILETIME counts 100-nanosecond ticks from 1601. One second and 250 ns after the 1970 epoch
  // gives 11644473601 * 10000000 + 2, which is then split into low and high halves.
  const uint64_t ticks =
      static_cast<uint64_t>(when.tv_sec + kSecondsFrom1601To1970) * 10000000ULL +
      static_cast<uint64_t>(when.tv_nsec / 100);
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

DWORD AttributesOf(const struct stat& info) {
  DWORD attributes = S_ISDIR(info.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
  // Only the owner's write bit decides. FILE_ATTRIBUTE_NORMAL is valid only by itself, so a 0444
  // file reports READONLY alone, while a 0555 directory reports DIRECTORY and READONLY.
  if ((info.st_mode & S_IWUSR) == 0) {
    attributes = (attributes & ~FILE_ATTRIBUTE_NORMAL) | FILE_ATTRIBUTE_READONLY;
  }
  return attributes;
}

bool StatPath(LPCWSTR path, struct stat* info) {
  std::string native;
  if (!NativePath(path, &native)) return false;
  // stat follows symbolic links, so a link reports its target's data and a dangling link looks
  // like a missing file.
  if (stat(native.c_str(), info) != 0) {
    FailFromErrno(errno, native);
    return false;
  }
  return true;
}

}  // namespace

void GetLocalTime(LPSYSTEMTIME time) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const time_t seconds = now.tv_sec;
  struct tm local{};
  localtime_r(&seconds, &local);
  // struct tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1. Weekdays
  // start with Sunday as 0 in both structures.
  time->wYear = static_cast<WORD>(local.tm_year + 1900);
  time->wMonth = static_cast<WORD>(local.tm_mon + 1);
  time->wDayOfWeek = static_cast<WORD>(local.tm_wday);
  time->wDay = static_cast<WORD>(local.tm_mday);
  time->wHour = static_cast<WORD>(local.tm_hour);
  time->wMinute = static_cast<WORD>(local.tm_min);
  // A leap second reads 60 in struct tm; SYSTEMTIME has no such value.
  time->wSecond = static_cast<WORD>(local.tm_sec > 59 ? 59 : local.tm_sec);
  time->wMilliseconds = static_cast<WORD>(now.tv_nsec / 1000000);
}

BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES) {
  std::string native;
  if (!NativePath(path, &native)) return FALSE;
  if (mkdir(native.c_str(), 0777) != 0) {
    const int err = errno;
    // mkdir's ENOENT always means a missing parent; the name itself is what is made.
    SetLastError(err == ENOENT ? ERROR_PATH_NOT_FOUND : pelto::platform::Win32ErrorFromErrno(err));
    return FALSE;
  }
  return TRUE;
}

DWORD GetFileAttributesW(LPCWSTR path) {
  struct stat info;
  if (!StatPath(path, &info)) return INVALID_FILE_ATTRIBUTES;
  return AttributesOf(info);
}

BOOL GetFileAttributesExW(LPCWSTR path, GET_FILEEX_INFO_LEVELS level, LPVOID information) {
  if (level != GetFileExInfoStandard || information == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  struct stat info;
  if (!StatPath(path, &info)) return FALSE;
  auto* data = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(information);
  data->dwFileAttributes = AttributesOf(info);
  data->ftCreationTime = ToFileTime(info.st_ctim);
  data->ftLastAccessTime = ToFileTime(info.st_atim);
  data->ftLastWriteTime = ToFileTime(info.st_mtim);
  // Directories report 0 in place of the file system's own figure. A 5 GiB file, 0x140000000
  // bytes, is split into high 1 and low 0x40000000.
  const uint64_t size = S_ISDIR(info.st_mode) ? 0 : static_cast<uint64_t>(info.st_size);
  data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  data->nFileSizeLow = static_cast<DWORD>(size);
  return TRUE;
}

BOOL DeleteFileW(LPCWSTR path) {
  std::string native;
  if (!NativePath(path, &native)) return FALSE;
  // unlink removes a symbolic link itself, not its target. It does not remove directories; both
  // EISDIR and EPERM become ERROR_ACCESS_DENIED.
  if (unlink(native.c_str()) != 0) {
    FailFromErrno(errno, native);
    return FALSE;
  }
  return TRUE;
}

UINT GetSystemDirectoryW(LPWSTR, UINT) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return 0;
}

DWORD GetFileVersionInfoSizeW(LPCWSTR file, LPDWORD handle) {
  if (handle != nullptr) *handle = 0;
  struct stat info;
  // A missing file keeps the error StatPath set, so a caller can tell it from a file without
  // version data.
  if (!StatPath(file, &info)) return 0;
  SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
  return 0;
}

BOOL GetFileVersionInfoW(LPCWSTR file, DWORD, DWORD, LPVOID) {
  struct stat info;
  if (!StatPath(file, &info)) return FALSE;
  SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
  return FALSE;
}

BOOL VerQueryValueW(LPCVOID, LPCWSTR, LPVOID* buffer, UINT* length) {
  if (buffer != nullptr) *buffer = nullptr;
  if (length != nullptr) *length = 0;
  SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
  return FALSE;
}
