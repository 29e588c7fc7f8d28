// A message-only window on a thread of its own that pumps its messages and counts the
// WM_CLOSE it is sent (Windows only: the POSIX layer has no windows). Another process can
// send to it too.
#pragma once

#ifdef _WIN32

#include <atomic>
#include <cstdint>
#include <thread>

#include <windows.h>

#include "support/wait.h"

namespace pelto::test {

class MessageWindow {
 public:
  MessageWindow() {
    thread_ = std::thread([this] {
      WNDCLASSW window_class{};
      window_class.lpfnWndProc = &MessageWindow::Procedure;
      window_class.hInstance = GetModuleHandleW(nullptr);
      window_class.lpszClassName = L"PeltoTestMessageWindow";
      RegisterClassW(&window_class);
      HWND window = CreateWindowExW(0, window_class.lpszClassName, L"", 0, 0, 0, 0, 0,
                                    HWND_MESSAGE, nullptr, window_class.hInstance, nullptr);
      window_ = window;
      created_.Open();
      MSG message;
      while (window != nullptr && GetMessageW(&message, nullptr, 0, 0) > 0) {
        DispatchMessageW(&message);
      }
    });
    created_.Wait();
  }
  ~MessageWindow() {
    if (window_ != nullptr) PostMessageW(window_, WM_QUIT, 0, 0);
    thread_.join();
  }
  MessageWindow(const MessageWindow&) = delete;
  MessageWindow& operator=(const MessageWindow&) = delete;

  HWND handle() const { return window_; }
  static int closes() { return closes_.load(); }

 private:
  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_CLOSE) {
      closes_.fetch_add(1);
      return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
  }

  static inline std::atomic<int> closes_{0};
  // Opened once window_ is set, which it then never changes.
  Gate created_;
  std::thread thread_;
  HWND window_ = nullptr;
};

}  // namespace pelto::test

#endif
