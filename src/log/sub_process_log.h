// The child process's log file: log4cplus writes it off the callers' threads, through a
// size-rolling file appender behind an asynchronous appender. Init and UnInit run on the
// child entry's thread; DoLogW runs on any thread, also while UnInit runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "log/log_file_text.h"
#include "pelto/pelto_types.h"
#include "platform/win32.h"

class SubProcessLog {
 public:
  static SubProcessLog& GetInstance();

  // Opens the file "<log_dir>/Halvio.exe[PeltoSubProcess][Y-M-D h-m-s-ms][pid].log", making
  // the missing levels of log_dir first. False, with nothing opened, when that path is longer
  // than 260 characters; true otherwise, also when the directory or the file cannot be made
  // (lines are then lost), and at once when the log is already open.
  bool Init(const std::wstring& log_dir);
  // Init as at local time `now` in process `process_id`; Init passes GetLocalTime's and
  // GetCurrentProcessId's.
  bool InitAt(const std::wstring& log_dir, const SYSTEMTIME& now, DWORD process_id);

  // Writes the ten lines "flush async log queue..." behind the lines logged (only when there
  // are any), closes the file and the logging library, and deletes the file when it is
  // empty. DoLogW calls that began before it are let finish first; those that begin later
  // are dropped. Nothing happens while the log is closed.
  void UnInit();

  // Logs `text` at Info, Warn or Error; other levels, a null text and every call while the
  // log is closed are dropped. Never throws: a line that cannot be written is lost.
  void DoLogW(PeltoLogLevel level, const wchar_t* text);

  // The file name Init uses, separator first.
  static std::wstring LogFileName(const SYSTEMTIME& now, DWORD process_id);
  // The version kind the next Init takes for the file's encoding (8: the classic locale's
  // narrowing, else UTF-8). 0, the start value, makes Init ask GetWindowsVersionKind.
  static void SetVersionKind(int32_t kind);

  // Empty until an Init accepted its path; kept after UnInit.
  const std::wstring& log_file_path() const { return log_file_path_; }

 private:
  class InFlight;

  SubProcessLog() = default;

  std::atomic<bool> inited_{false};
  std::wstring log_file_path_;

  // Set by Init before inited_, read by DoLogW after it.
  LogFileEncoding encoding_ = LogFileEncoding::kUtf8;
  // Init and UnInit one at a time.
  std::mutex lifecycle_mutex_;
  // UnInit's hold on DoLogW: closing_ turns new calls away, in_flight_ counts the calls
  // inside, and the last one out wakes UnInit.
  std::atomic<bool> closing_{false};
  std::atomic<int> in_flight_{0};
  std::mutex drained_mutex_;
  std::condition_variable drained_;
  // Whether a caller's line went to the library since Init; the flush lines follow only then.
  std::atomic<bool> logged_{false};
};
