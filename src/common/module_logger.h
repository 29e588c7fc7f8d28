// The process-wide log record of the channel and the process manager: it formats each line
// and hands it to the log sink, an IPeltoLogListener the host (or the child's service) stores
// into log_listener_. Logging takes no lock; any thread may log at any time.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "pelto/pelto_types.h"

class ModuleLogger {
 public:
  // The one record of this loaded library, created on first use and never destroyed.
  static ModuleLogger* GetInstance();

  // Drops levels below min_level_ and a null format. Otherwise formats the printf-style
  // message (any length; it ends at its first NUL) and emits the line
  // "[module][file-base-name:line]message". A null module or file is shown empty; the
  // function name is accepted for the callers' sake and not shown.
  // Checked as GNU printf: the formatting goes through std::vsnprintf, which is the C99
  // one in both builds (MinGW's C++ runtime selects its ANSI stdio).
  void Log(int level, const char* module, const char* file, int line, const char* function,
           const char* format, ...) __attribute__((format(gnu_printf, 7, 8)));

  // Composes the line and calls the sink's OnLog on this thread, when a sink is set.
  void EmitLogLine(int level, const std::wstring& module, const std::wstring& file, int line,
                   const std::wstring& function, const std::wstring& message);

  // Converts `length` bytes of text in the system ANSI code page to wide text. A null or
  // empty text, a length below 1 or text that cannot be converted gives an empty result.
  static std::wstring AnsiToWide(const char* text, int length);
  static std::wstring AnsiToWide(const std::string& text);

  const int32_t min_level_ = static_cast<int32_t>(PeltoLogLevel::Info);
  // The sink, not owned; stored by its setters, read once per line. A listener stays valid
  // for as long as any thread may log, or is replaced before it goes.
  std::atomic<IPeltoLogListener*> log_listener_{nullptr};

 private:
  ModuleLogger() = default;
};
