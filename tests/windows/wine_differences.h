// Wine differs from Windows in a few points that tests meet (README, "What it does not do").
// A test that meets one skips under Wine and says why; it never asserts Wine's behaviour.
#pragma once

#include <gtest/gtest.h>

#ifdef _WIN32
#include "platform/win32.h"
#endif

namespace pelto::test {

// Wine's ntdll exports wine_get_version, which no Windows ntdll has.
inline bool UnderWine() {
#ifdef _WIN32
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace pelto::test

// Use at the top of a test body: PELTO_SKIP_UNDER_WINE("ignores FILE_FLAG_FIRST_PIPE_INSTANCE");
#define PELTO_SKIP_UNDER_WINE(reason)              \
  do {                                             \
    if (::pelto::test::UnderWine()) {              \
      GTEST_SKIP() << "Wine " << (reason);         \
    }                                              \
  } while (0)
