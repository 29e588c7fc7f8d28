/*
 * Keeps one process-wide map from window handles to procedures, which RegisterTestWindow edits and
 * SendMessageW reads under the same mutex.
 */
#include <map>
#include <mutex>

#include "platform/posix/win32_windows.h"

namespace {

std::mutex g_windows_mutex;

// Never freed, so a send during static destruction still finds a live map; callers hold
// g_windows_mutex.
std::map<HWND, WNDPROC>& Windows() {
  static std::map<HWND, WNDPROC>* windows = new std::map<HWND, WNDPROC>;
  return *windows;
}

}  // namespace

LRESULT SendMessageW(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  WNDPROC procedure = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_windows_mutex);
    auto it = Windows().find(window);
    if (it != Windows().end()) procedure = it->second;
  }
  if (procedure == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // Outside the lock: a procedure may register or remove windows itself.
  return procedure(window, message, wparam, lparam);
}

namespace pelto::platform {

void RegisterTestWindow(HWND window, WNDPROC procedure) {
  std::lock_guard<std::mutex> lock(g_windows_mutex);
  if (procedure == nullptr) {
    // A send that has already copied the procedure can still call it after this returns.
    Windows().erase(window);
  } else {
    Windows()[window] = procedure;
  }
}

}  // namespace pelto::platform
