// A message-only window on a thread of its own that pumps its messages and counts the
// WM_CLOSE it is sent (Windows only: the POSIX layer has no windows). Another process can
// send to it too.
#pragma once

#ifdef _WIN32

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include <windows.h>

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
      {
        std::lock_guard<std::mutex> lock(mutex_);
        window_ = window;
        created_ = true;
      }
      ready_.notify_all();
      MSG message;
      while (window != nullptr && GetMessageW(&message, nullptr, 0, 0) > 0) {
        DispatchMessageW(&message);
      }
    });
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return created_; });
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
  std::mutex mutex_;
  std::condition_variable ready_;
  bool created_ = false;
  std::thread thread_;
  HWND window_ = nullptr;
};

}  // namespace pelto::test

#endif
