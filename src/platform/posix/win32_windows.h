// Window messages for the POSIX build, which has no windows. SendMessageW reaches a window
// procedure only through the test hook below, so the code that closes a window the host names
// can be tested; any other handle fails with ERROR_INVALID_WINDOW_HANDLE.
#pragma once

#include "platform/posix/win32_base.h"

struct HWND__;
typedef HWND__* HWND;
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;
typedef LRESULT (*WNDPROC)(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

#define WM_CLOSE 0x0010

// Calls the procedure registered for `window` on the calling thread and returns its result;
// 0 with ERROR_INVALID_WINDOW_HANDLE when none is.
LRESULT SendMessageW(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

namespace pelto::platform {
// Test hook: makes `window` a handle that SendMessageW delivers to `procedure`; a null
// procedure removes it. A procedure may be called on any thread until it is removed.
void RegisterTestWindow(HWND window, WNDPROC procedure);
}  // namespace pelto::platform
