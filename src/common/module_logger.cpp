#include "common/module_logger.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>

#include "platform/path_separator.h"
#include "platform/win32.h"

namespace {

std::wstring AnsiToWideZ(const char* text) {
  if (text == nullptr) return std::wstring();
  const size_t length = std::strlen(text);
  if (length > static_cast<size_t>(INT_MAX)) return std::wstring();
  return ModuleLogger::AnsiToWide(text, static_cast<int>(length));
}

}  // namespace

ModuleLogger* ModuleLogger::GetInstance() {
  // Trivially destructible, so it stays usable by threads that log during process exit.
  static ModuleLogger instance;
  return &instance;
}

void ModuleLogger::Log(int level, const char* module, const char* file, int line,
                       const char* /*function*/, const char* format, ...) {
  if (level < min_level_ || format == nullptr) return;

  std::wstring wide_module;
  std::wstring wide_file;
  std::wstring message;
  va_list args;
  va_start(args, format);
  // Exceptions must not reach the callers, which log from threads whose top frames let none
  // through; a line that cannot be allocated is dropped.
  try {
    va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    // A format the platform cannot format at all still gives the line, with an empty
    // message, so the call site shows up.
    if (length > 0) {
      std::string buffer(static_cast<size_t>(length) + 1, '\0');
      std::vsnprintf(&buffer[0], buffer.size(), format, args);
      message = AnsiToWide(buffer.c_str(), static_cast<int>(std::strlen(buffer.c_str())));
    }
    wide_file = AnsiToWideZ(file);
    wide_module = AnsiToWideZ(module);
  } catch (const std::exception&) {
    va_end(args);
    return;
  }
  va_end(args);
  // The function name is not part of the line, so it is not converted.
  EmitLogLine(level, wide_module, wide_file, line, std::wstring(), message);
}

void ModuleLogger::EmitLogLine(int level, const std::wstring& module, const std::wstring& file,
                               int line, const std::wstring& /*function*/,
                               const std::wstring& message) {
  std::wstring text;
  try {
    const size_t separator = file.find_last_of(pelto::platform::kWidePathSeparator);
    const size_t base = separator == std::wstring::npos ? 0 : separator + 1;
    // std::to_wstring rather than a stream: a stream would take the global C++ locale, and
    // a host that sets one with digit grouping would get "1,234" as a line number.
    const std::wstring number = std::to_wstring(line);
    text.reserve(module.size() + (file.size() - base) + number.size() + message.size() + 5);
    text.append(L"[").append(module).append(L"]");
    text.append(L"[").append(file, base, std::wstring::npos).append(L":").append(number);
    text.append(L"]").append(message);
  } catch (const std::exception&) {
    return;
  }
  IPeltoLogListener* listener = log_listener_.load();
  if (listener != nullptr) listener->OnLog(static_cast<PeltoLogLevel>(level), text.c_str());
}

std::wstring ModuleLogger::AnsiToWide(const char* text, int length) {
  if (text == nullptr || text[0] == '\0' || length < 1) return std::wstring();
  const int wide_length = MultiByteToWideChar(CP_ACP, 0, text, length, nullptr, 0);
  if (wide_length <= 0) return std::wstring();
  std::wstring result(static_cast<size_t>(wide_length), L'\0');
  const int written = MultiByteToWideChar(CP_ACP, 0, text, length, &result[0], wide_length);
  if (written <= 0) return std::wstring();
  result.resize(static_cast<size_t>(written));
  return result;
}

std::wstring ModuleLogger::AnsiToWide(const std::string& text) {
  // A string the conversion cannot count in an int cannot be converted.
  if (text.size() > static_cast<size_t>(INT_MAX)) return std::wstring();
  return AnsiToWide(text.data(), static_cast<int>(text.size()));
}
