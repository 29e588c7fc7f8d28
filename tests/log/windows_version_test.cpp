/*
 * Checks the directory path normalizer and the Windows version functions on any platform. Path
 * normalization and classification are pure functions, so tables of inputs and expected results
 * cover them everywhere. The functions that ask the running system are instead compared with what
 * ntdll itself reports, fetched by name at run time. Where ntdll or an export is absent, a test
 * skips itself or expects the fallback result, so each system runs only the checks it can answer.
 */
#include "log/windows_version.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <string>

#include "platform/path_separator.h"

namespace {

using pelto::platform::kWidePathSeparator;

// `form` with every backslash read as the platform's separator.
std::wstring Native(std::wstring form) {
  for (wchar_t& c : form) {
    if (c == L'\\') c = kWidePathSeparator;
  }
  return form;
}

// An export of the ntdll already in the process, as the function type it has; null where
// there is no ntdll (POSIX).
template <class Function = void (*)()>
Function NtdllExport(const char* name) {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return nullptr;
  // The cast goes through a plain function pointer because compilers may warn about a direct cast
  // between unrelated function types. An export that is not found stays null through both casts.
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(ntdll, name)));
}

bool NtdllHas(const char* name) { return NtdllExport(name) != nullptr; }

// Runs of separators collapse at the start of a path too, so `\\server\share` becomes
// `\server\share\`, and an empty path becomes a lone separator.
TEST(NormalizeDirectoryPathTest, GivesOneSeparatorBetweenNamesAndOneAtTheEnd) {
  struct Case {
    const wchar_t* path;
    const wchar_t* normal;  // backslashes stand for the platform's separator
  };
  // Both separators are read as one on either platform.
  const Case cases[] = {
      {L"", L"\\"},
      {L"C:", L"C:\\"},
      {L"C:\\Windows\\System32\\", L"C:\\Windows\\System32\\"},
      {L"C:/Windows\\System32/", L"C:\\Windows\\System32\\"},
      {L"C:\\\\\\Windows", L"C:\\Windows\\"},
      {L"C:\\\\\\\\Windows////System32", L"C:\\Windows\\System32\\"},
      {L"\\\\server\\share", L"\\server\\share\\"},
      {L"//", L"\\"},
      {L"logs", L"logs\\"},
  };
  for (const Case& c : cases) {
    // The function edits its argument in place, so each case works on a copy.
    std::wstring path = c.path;
    NormalizeDirectoryPath(path);
    EXPECT_EQ(path, Native(c.normal)) << std::string(c.path, c.path + std::wcslen(c.path));
  }
}

// On platform 1 the build decides: 0x045A in its upper half is 4 and 90 and gives kind 2, while
// 0x0459, one lower, gives 1. On platform 2 the product type separates kinds at 6.0 (7 or 9) and
// 6.1 (8 or 9). Versions outside the table give 0.
TEST(ClassifyWindowsVersionTest, EveryRowOfTheTable) {
  struct Case {
    uint32_t platform_id, major, minor, build;
    uint8_t product_type;
    int32_t kind;
  };
  constexpr uint8_t kWorkstation = 1;
  constexpr uint8_t kServer = 3;
  const Case cases[] = {
      // The 95 line: its build number carries the version in the upper 16 bits.
      {1, 4, 0, 0x04000000, kWorkstation, 1},
      {1, 4, 10, 0x04590000, kWorkstation, 1},
      {1, 4, 90, 0x045A0000, kWorkstation, 2},
      {1, 4, 90, 0x045B0BB8, kServer, 2},
      {0, 6, 1, 7601, kWorkstation, 0},
      {3, 10, 0, 19045, kWorkstation, 0},
      {2, 3, 51, 1057, kWorkstation, 4},
      {2, 4, 0, 1381, kServer, 4},
      {2, 5, 0, 2195, kWorkstation, 3},
      {2, 5, 1, 2600, kWorkstation, 6},
      {2, 5, 2, 3790, kServer, 5},
      {2, 5, 3, 0, kWorkstation, 0},
      {2, 6, 0, 6002, kWorkstation, 7},
      {2, 6, 0, 6002, kServer, 9},
      {2, 6, 1, 7601, kWorkstation, 8},
      {2, 6, 1, 7601, kServer, 9},
      {2, 6, 2, 9200, kWorkstation, 10},
      {2, 6, 2, 9200, kServer, 10},
      {2, 6, 3, 9600, kWorkstation, 11},
      {2, 6, 3, 9600, kServer, 11},
      {2, 6, 4, 9841, kWorkstation, 12},
      {2, 6, 5, 0, kWorkstation, 0},
      {2, 6, 5, 0, kServer, 0},
      {2, 7, 0, 0, kWorkstation, 0},
      {2, 8, 0, 0, kServer, 0},
      {2, 9, 0, 0, kWorkstation, 0},
      {2, 10, 0, 19045, kWorkstation, 12},
      {2, 10, 0, 20348, kServer, 12},
      {2, 10, 0, 17763, 2, 12},  // domain controller
      {2, 11, 0, 0, kWorkstation, 0},
  };
  for (const Case& c : cases) {
    // The product type is widened to int for the message, since a uint8_t would print as a
    // character.
    EXPECT_EQ(ClassifyWindowsVersion(c.platform_id, c.major, c.minor, c.build, c.product_type),
              c.kind)
        << "platform " << c.platform_id << ", " << c.major << "." << c.minor << " build "
        << c.build << ", product type " << int{c.product_type};
  }
}

TEST(GetNtVersionNumbersTest, KeepsTheCallersNumbersWhereNothingCanBeRead) {
  if (NtdllHas("RtlGetNtVersionNumbers")) {
    GTEST_SKIP() << "this system's ntdll gives the numbers";
  }
  // Three different values, so zeroing or swapping them would show. The build has high bits set,
  // so cutting it to 0xE5F6 without a successful read would show as well.
  DWORD major = 0xA1, minor = 0xB2, build = 0xC3D4E5F6;
  GetNtVersionNumbers(&major, &minor, &build);
  EXPECT_EQ(major, 0xA1u);
  EXPECT_EQ(minor, 0xB2u);
  EXPECT_EQ(build, 0xC3D4E5F6u);
}

TEST(GetNtVersionNumbersTest, CutsTheBuildToItsLowSixteenBits) {
  // Skipping returns from the test, so the export is never called through a null pointer.
  if (!NtdllHas("RtlGetNtVersionNumbers")) GTEST_SKIP() << "no ntdll here";
  using Function = void(WINAPI*)(DWORD*, DWORD*, DWORD*);
  DWORD raw_major = 0, raw_minor = 0, raw_build = 0;
  NtdllExport<Function>("RtlGetNtVersionNumbers")(&raw_major, &raw_minor, &raw_build);
  DWORD major = 0xA1, minor = 0xB2, build = 0xC3D4E5F6;
  GetNtVersionNumbers(&major, &minor, &build);
  EXPECT_EQ(major, raw_major);
  EXPECT_EQ(minor, raw_minor);
  // The raw build can carry flags in its high bits: 0xF0004A65 must come out as 0x4A65, which is
  // 19045.
  EXPECT_EQ(build, raw_build & 0xFFFF);
}

TEST(GetWindowsVersionKindTest, IsTheKindOfTheVersionTheSystemReports) {
#ifdef _WIN32
  // RtlGetVersion tells the true version, where GetVersionExW stops at 6.2 for a program
  // without a manifest.
  using Function = LONG(WINAPI*)(OSVERSIONINFOEXW*);
  const auto rtl_get_version = NtdllExport<Function>("RtlGetVersion");
  ASSERT_NE(rtl_get_version, nullptr);
  OSVERSIONINFOEXW info{};
  // The size must be set before the call: it tells RtlGetVersion that the larger structure is
  // passed, the one with wProductType.
  info.dwOSVersionInfoSize = sizeof info;
  rtl_get_version(&info);
  EXPECT_EQ(GetWindowsVersionKind(),
            ClassifyWindowsVersion(info.dwPlatformId, info.dwMajorVersion, info.dwMinorVersion,
                                   info.dwBuildNumber, info.wProductType))
      << info.dwMajorVersion << "." << info.dwMinorVersion << ", product type "
      << int{info.wProductType};
#else
  EXPECT_EQ(GetWindowsVersionKind(), 0);
#endif
}

}  // namespace
