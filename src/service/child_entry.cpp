/*
 * Runs the child's side of the service. MutilProcessMain first checks that Winsock starts and can
 * open a TCP socket, then takes the log directory from the command line, stays in the service's
 * Run until that returns, and maps the outcome to a status code. Winsock failures are reported on
 * standard error, since the log is not yet set up.
 */
#include "service/child_entry.h"

#include <cstdarg>
#include <cstdio>
#include <exception>
#include <memory>

#include "log/sub_process_log.h"
#include "pelto/process_service.h"
#include "platform/winsock.h"

namespace {

constexpr const wchar_t kLogDirOption[] = L"-log_dir";

constexpr int Status(ProcessErrorCode code) { return static_cast<int>(code); }

IProcessService* g_entry_service = nullptr;

// Balances the one successful start, after everything else the entry did.
struct WinsockCleanup {
  WinsockCleanup() = default;
  // A copy would call WSACleanup a second time for the one start.
  WinsockCleanup(const WinsockCleanup&) = delete;
  WinsockCleanup& operator=(const WinsockCleanup&) = delete;
  ~WinsockCleanup() { WSACleanup(); }
};

}  // namespace

void SetEntryServiceForTesting(IProcessService* service) { g_entry_service = service; }

std::map<std::wstring, std::wstring> ParseCommandLine(const wchar_t* command_line) {
  std::map<std::wstring, std::wstring> options;
  int count = 0;
  LPWSTR* elements = CommandLineToArgvW(command_line != nullptr ? command_line : L"", &count);
  if (elements == nullptr) return options;
  // The array goes back whatever the loop meets.
  std::unique_ptr<LPWSTR, HLOCAL (*)(HLOCAL)> owner(
      elements, [](HLOCAL memory) { return LocalFree(memory); });
  for (int i = 0; i < count; ++i) {
    std::wstring element = elements[i] != nullptr ? elements[i] : L"";
    size_t equals = element.find(L'=');
    if (equals == std::wstring::npos) {
      options[element] = std::wstring();
    } else {
      // For "-log_dir=/tmp/a=b" the first '=' is at index 8, so the key is "-log_dir" and the
      // value "/tmp/a=b".
      options[element.substr(0, equals)] = element.substr(equals + 1);
    }
  }
  return options;
}

void WriteToStdErr(const std::string& text) {
  if (text.empty()) return;
  HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(handle, text.c_str(), static_cast<DWORD>(text.size() + 1), &written, nullptr);
}

std::string FormatString(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Measuring uses up a va_list, so it runs on a copy and args stays fresh for the real
  // formatting.
  va_list measure;
  va_copy(measure, args);
  int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  std::string text;
  if (length > 0) {
    // The measured length leaves out the NUL: "err = 5" measures 7 and needs 8 bytes.
    std::unique_ptr<char[]> buffer(new char[static_cast<size_t>(length) + 1]);
    std::vsnprintf(buffer.get(), static_cast<size_t>(length) + 1, format, args);
    text = buffer.get();
  }
  va_end(args);
  return text;
}

extern "C" PELTO_API int MutilProcessMain(const wchar_t* command_line) {
  WSADATA wsa_data;
  int started = WSAStartup(MAKEWORD(2, 2), &wsa_data);
  if (started != 0) {
    WriteToStdErr(FormatString("WSAStartup failed: err = %d", started));
    return Status(ProcessErrorCode::SocketInitFailed);
  }
  // Declared only after a successful start, so a failed one is not cleaned up, while each later
  // return is.
  WinsockCleanup cleanup;
  SOCKET probe = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  if (probe == INVALID_SOCKET) {
    WriteToStdErr(FormatString("WSASocket failed: err = %d", WSAGetLastError()));
    return Status(ProcessErrorCode::SocketInitFailed);
  }
  closesocket(probe);

  try {
    std::map<std::wstring, std::wstring> options = ParseCommandLine(command_line);
    auto log_dir = options.find(kLogDirOption);
    // A missing option and one with an empty value both leave logging off.
    bool logging = log_dir != options.end() && !log_dir->second.empty();
    if (logging) SubProcessLog::GetInstance().Init(log_dir->second);
    IProcessService& service =
        g_entry_service != nullptr ? *g_entry_service : IProcessService::GetInstance();
    int run = service.Run();
    if (logging) SubProcessLog::GetInstance().UnInit();
    return run != 0 ? Status(ProcessErrorCode::Success)
                    : Status(ProcessErrorCode::ServiceRunFailed);
  } catch (const std::exception&) {
    // Memory for the options ran out; nothing may leave a C entry.
    return Status(ProcessErrorCode::ServiceRunFailed);
  }
}
