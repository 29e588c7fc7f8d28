// The exported DLL as a host meets it: found by name beside the executable and loaded with
// LoadLibraryW, which also runs every static initialiser of the library and its dependencies.
#include <gtest/gtest.h>

#include <string>

#include "platform/win32.h"

namespace {

std::wstring ModulePath(HMODULE module) {
  std::wstring path(32768, L'\0');
  DWORD n = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
  path.resize(n);
  return path;
}

std::wstring DirectoryOf(const std::wstring& path) {
  return path.substr(0, path.find_last_of(L"\\/") + 1);
}

TEST(PeltoMultiProcessDll, LoadsByNameFromTheExecutablesDirectory) {
  HMODULE dll = LoadLibraryW(L"PeltoMultiProcess.dll");
  ASSERT_NE(dll, nullptr) << "LoadLibraryW failed with " << GetLastError();

  std::wstring path = ModulePath(dll);
  EXPECT_EQ(DirectoryOf(path), DirectoryOf(ModulePath(nullptr)));
  const std::wstring name = L"PeltoMultiProcess.dll";
  ASSERT_GT(path.size(), name.size());
  EXPECT_EQ(path.substr(path.size() - name.size()), name);

  EXPECT_NE(FreeLibrary(dll), FALSE) << GetLastError();
}

// An unload runs the static destructors of the library and of what it links in (Boost.Asio's
// Winsock clean-up, pplx's scheduler); a fault there shows only here, and at a host's exit.
TEST(PeltoMultiProcessDll, LoadsAgainAfterUnload) {
  for (int round = 0; round < 3; ++round) {
    HMODULE dll = LoadLibraryW(L"PeltoMultiProcess.dll");
    ASSERT_NE(dll, nullptr) << "round " << round << ": " << GetLastError();
    ASSERT_NE(FreeLibrary(dll), FALSE) << "round " << round << ": " << GetLastError();
    EXPECT_EQ(GetModuleHandleW(L"PeltoMultiProcess.dll"), nullptr) << "round " << round;
  }
}

}  // namespace
