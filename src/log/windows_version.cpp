#include "log/windows_version.h"

#include <cstddef>
#include <vector>

#include "platform/path_separator.h"
#include "platform/win32.h"

namespace {

using pelto::platform::kWidePathSeparator;

// The record RtlGetVersion fills (the extended operating-system version information). The
// service-pack text is declared as 16-bit units so that the layout holds where wchar_t is
// wider.
struct ExtendedVersionRecord {
  DWORD size;
  DWORD major;
  DWORD minor;
  DWORD build;
  DWORD platform_id;
  uint16_t service_pack_text[128];
  uint16_t service_pack_major;
  uint16_t service_pack_minor;
  uint16_t suite_mask;
  uint8_t product_type;
  uint8_t reserved;
};
static_assert(sizeof(ExtendedVersionRecord) == 284, "the record RtlGetVersion fills");
static_assert(offsetof(ExtendedVersionRecord, product_type) == 282,
              "the record RtlGetVersion fills");

using RtlGetVersionFunction = LONG(WINAPI*)(ExtendedVersionRecord*);
using RtlGetNtVersionNumbersFunction = void(WINAPI*)(DWORD*, DWORD*, DWORD*);

constexpr wchar_t kOtherSeparator = kWidePathSeparator == L'\\' ? L'/' : L'\\';

// An export of a module as the function type it has. GetProcAddress gives every export one
// type; the cast goes through void (*)(), which converts to any function type without a
// warning. Null for a null module too: POSIX has no ntdll.dll.
template <class Function>
Function ExportOf(HMODULE module, const char* name) {
  if (module == nullptr) return nullptr;
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

}  // namespace

void NormalizeDirectoryPath(std::wstring& path) {
  size_t out = 0;
  for (size_t in = 0; in < path.size(); ++in) {
    wchar_t c = path[in] == kOtherSeparator ? kWidePathSeparator : path[in];
    if (c == kWidePathSeparator && out > 0 && path[out - 1] == kWidePathSeparator) continue;
    path[out++] = c;
  }
  path.resize(out);
  if (path.empty() || path.back() != kWidePathSeparator) path.push_back(kWidePathSeparator);
}

void GetNtVersionNumbers(DWORD* major, DWORD* minor, DWORD* build) {
  if (HMODULE ntdll = LoadLibraryW(L"ntdll.dll")) {
    const auto get_numbers =
        ExportOf<RtlGetNtVersionNumbersFunction>(ntdll, "RtlGetNtVersionNumbers");
    if (get_numbers) get_numbers(major, minor, build);
    FreeLibrary(ntdll);
    if (get_numbers) {
      // The upper bits carry flags (0xF0000000 marks a free build), not the build number.
      *build &= 0xFFFF;
      return;
    }
  }

  wchar_t system_directory[MAX_PATH] = {};
  GetSystemDirectoryW(system_directory, MAX_PATH);
  std::wstring kernel = system_directory;
  NormalizeDirectoryPath(kernel);
  kernel += L"ntoskrnl.exe";

  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeW(kernel.c_str(), &handle);
  if (size == 0) return;
  std::vector<unsigned char> block(size);
  if (!GetFileVersionInfoW(kernel.c_str(), handle, size, block.data())) return;
  VS_FIXEDFILEINFO* info = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(block.data(), L"\\", reinterpret_cast<LPVOID*>(&info), &length) ||
      length == 0 || info == nullptr) {
    return;
  }
  *major = info->dwFileVersionMS >> 16;
  *minor = info->dwFileVersionMS & 0xFFFF;
}

int32_t GetWindowsVersionKind() {
  const auto rtl_get_version =
      ExportOf<RtlGetVersionFunction>(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion");
  if (!rtl_get_version) return 0;

  ExtendedVersionRecord record{};
  record.size = sizeof record;
  rtl_get_version(&record);
  GetNtVersionNumbers(&record.major, &record.minor, &record.build);
  return ClassifyWindowsVersion(record.platform_id, record.major, record.minor, record.build,
                                record.product_type);
}

int32_t ClassifyWindowsVersion(uint32_t platform_id, uint32_t major, uint32_t minor,
                               uint32_t build, uint8_t product_type) {
  constexpr uint32_t kWindows = 1;  // the 95 line, whose build carries its version on top
  constexpr uint32_t kNt = 2;
  constexpr uint8_t kWorkstation = 1;
  if (platform_id == kWindows) return (build >> 16) < 0x045A ? 1 : 2;
  if (platform_id != kNt) return 0;
  if (major <= 4) return 4;
  if (major == 5) {
    switch (minor) {
      case 0: return 3;
      case 1: return 6;
      case 2: return 5;
      default: return 0;
    }
  }
  if (major == 6) {
    switch (minor) {
      case 0: return product_type == kWorkstation ? 7 : 9;
      case 1: return product_type == kWorkstation ? 8 : 9;
      case 2: return 10;
      case 3: return 11;
      case 4: return 12;
      default: return 0;
    }
  }
  if (major == 10) return 12;
  return 0;
}
