#include "manager/process_manager.h"

#include <algorithm>
#include <cwctype>
#include <exception>
#include <memory>
#include <new>
#include <thread>

#include "common/module_logger.h"
#include "platform/child_startup.h"
#include "platform/current_module.h"
#include "platform/path_separator.h"
#include "platform/win32.h"

namespace {

constexpr const char kLogModule[] = "PeltoProcessManager";
// The file name the log lines carry, the same on every build whatever path the compiler saw.
constexpr const char kLogFile[] = "process_manager.cpp";

constexpr wchar_t kChildMutexName[] = L"{1F91C466-648D-4C14-A436-021501150BAF}";
constexpr wchar_t kChildProcessName[] = L"Quillion.exe";
constexpr wchar_t kLibraryFileName[] = L"PeltoMultiProcess.dll";
constexpr char kChildEntryName[] = "MutilProcessMain";
constexpr wchar_t kInProcessCommandLine[] = L"test";
constexpr size_t kReaderBufferSize = 102400;
// One byte stays for the terminator behind the longest read.
constexpr DWORD kReaderReadSize = kReaderBufferSize - 1;
constexpr size_t kModulePathSize = 260;

#define MANAGER_LOG(level, ...)                                                         \
  ModuleLogger::GetInstance()->Log(static_cast<int>(PeltoLogLevel::level), kLogModule, \
                                   kLogFile, __LINE__, __func__, __VA_ARGS__)

using ChildEntry = int (*)(const wchar_t*);

std::shared_ptr<void> OwnHandle(HANDLE handle) {
  if (!handle) return nullptr;
  return std::shared_ptr<void>(handle, [](HANDLE h) { CloseHandle(h); });
}

// _wcsicmp's comparison of whole names, in the characters a process name is made of.
bool EqualIgnoringCase(const wchar_t* a, const wchar_t* b) {
  for (; *a && *b; ++a, ++b) {
    if (std::towlower(static_cast<wint_t>(*a)) != std::towlower(static_cast<wint_t>(*b))) {
      return false;
    }
  }
  return *a == *b;
}

void AppendOption(std::wstring& line, const wchar_t* option, const wchar_t* value) {
  line += L" \"";
  line += option;
  if (value) line += value;
  line += L'"';
}

std::wstring Decimal(uint64_t value) {
  wchar_t digits[20];
  size_t count = 0;
  do {
    digits[count++] = static_cast<wchar_t>(L'0' + value % 10);
    value /= 10;
  } while (value != 0);
  std::wstring text;
  while (count > 0) text += digits[--count];
  return text;
}

// The mutex exists while an earlier child runs; that child is then ended so that the new
// one does not meet it on the fixed pipe names. The mutex is only probed, never kept.
void EndStaleChild() {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, kChildMutexName);
  const bool exists = GetLastError() == ERROR_ALREADY_EXISTS;
  if (exists) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot != INVALID_HANDLE_VALUE) {
      PROCESSENTRY32W entry{};
      entry.dwSize = sizeof entry;
      bool found = false;
      for (BOOL more = Process32FirstW(snapshot, &entry); more;
           more = Process32NextW(snapshot, &entry)) {
        found = EqualIgnoringCase(entry.szExeFile, kChildProcessName);
        if (found) break;
      }
      CloseHandle(snapshot);
      if (found) {
        HANDLE stale = OpenProcess(PROCESS_TERMINATE, FALSE, entry.th32ProcessID);
        if (stale) {
          TerminateProcess(stale, 0);
          CloseHandle(stale);
        }
      }
    }
  }
  if (mutex) CloseHandle(mutex);
}

// The reader thread: keeps the last read's text until the pipe breaks, then waits for the
// child and logs its exit. The buffer is made once, so the memory does not grow with the
// child's output.
void ReadChildOutput(HANDLE process, HANDLE thread, std::shared_ptr<void> read_end) {
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kReaderBufferSize]());
  if (buffer && read_end) {
    DWORD read = 0;
    while (ReadFile(read_end.get(), buffer.get(), kReaderReadSize, &read, nullptr)) {
      buffer[read] = '\0';
    }
  }
  const std::string text = buffer ? std::string(buffer.get()) : std::string();
  buffer.reset();
  WaitForSingleObject(process, INFINITE);
  DWORD exit_code = 0;
  if (!GetExitCodeProcess(process, &exit_code)) exit_code = 0;
  CloseHandle(process);
  CloseHandle(thread);
  MANAGER_LOG(Info, "Process exit: %d ----%s ", static_cast<int>(exit_code), text.c_str());
}

}  // namespace

std::wstring ProcessManager::BuildCommandLine(bool primary, const ProcessRunParams& params) {
  const wchar_t* exe_path = primary ? params.exe_path : params.backup_exe_path;
  std::wstring line = L"\"";
  if (exe_path) line += exe_path;
  line += L'"';
  AppendOption(line, L"-guid=", params.guid);
  AppendOption(line, L"-appdata_path=", params.appdata_path);
  AppendOption(line, L"-version=", params.version);
  AppendOption(line, L"-log_dir=", params.log_dir);
  AppendOption(line, L"-log_zip=", params.log_zip);
  AppendOption(line, L"-current_video_adapter=", Decimal(params.current_video_adapter).c_str());
  return line;
}

int ProcessManager::CreateNormalProcess(const std::wstring& command_line) {
  EndStaleChild();

  // Only the child's end is inheritable: the host's read end never reaches a child, and the
  // start-up information hands the write end to this child alone.
  SECURITY_ATTRIBUTES inheritable{};
  inheritable.nLength = sizeof inheritable;
  inheritable.lpSecurityDescriptor = nullptr;
  inheritable.bInheritHandle = TRUE;
  HANDLE read_handle = nullptr;
  HANDLE write_handle = nullptr;
  if (!CreatePipe(&read_handle, &write_handle, &inheritable, 0)) {
    MANAGER_LOG(Error, "Create pipe failed: error_code:%d ", static_cast<int>(GetLastError()));
    read_handle = nullptr;
    write_handle = nullptr;
  } else if (!SetHandleInformation(read_handle, HANDLE_FLAG_INHERIT, 0)) {
    MANAGER_LOG(Error, "Create pipe failed: error_code:%d ", static_cast<int>(GetLastError()));
    CloseHandle(read_handle);
    CloseHandle(write_handle);
    read_handle = nullptr;
    write_handle = nullptr;
  }
  std::shared_ptr<void> read_end = OwnHandle(read_handle);
  std::shared_ptr<void> write_end = OwnHandle(write_handle);

  pelto::platform::ChildStartup startup(write_handle);
  MANAGER_LOG(Info, "Create process: %s", ConvertWideToUtf8(command_line).c_str());
  // CreateProcessW may write into the command line.
  std::wstring writable = command_line;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, &writable[0], nullptr, nullptr, startup.inherit_handles(),
                      startup.creation_flags(), nullptr, nullptr, startup.startup_info(),
                      &info)) {
    MANAGER_LOG(Error, "Create process failed: %d ", static_cast<int>(GetLastError()));
    return static_cast<int>(ProcessErrorCode::CreateProcessFailed);
  }
  MANAGER_LOG(Info, "Create process complete.");
  // The host's copy of the write end goes now, so the pipe breaks once the child is done.
  write_end.reset();
  try {
    std::thread(ReadChildOutput, info.hProcess, info.hThread, read_end).detach();
  } catch (const std::exception&) {
    // The child runs and may still connect; only its exit goes unlogged.
    MANAGER_LOG(Error, "Start reader thread failed.");
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
  }
  return static_cast<int>(ProcessErrorCode::Success);
}

int ProcessManager::CreateFakeProcess() {
  wchar_t module_path[kModulePathSize] = {};
  const DWORD length =
      GetModuleFileNameW(pelto::platform::CurrentModule(), module_path, kModulePathSize);
  // A path cut to the buffer may fill it without a terminator (Windows XP, Wine).
  std::wstring path(module_path, std::min<size_t>(length, kModulePathSize));
  const size_t separator = path.rfind(pelto::platform::kWidePathSeparator);
  if (separator != std::wstring::npos) path.erase(separator);
  path += pelto::platform::kWidePathSeparator;
  path += kLibraryFileName;

  // Never freed: the entry's thread runs in it for as long as the child side lives.
  HMODULE library = LoadLibraryW(path.c_str());
  if (!library) {
    MANAGER_LOG(Error, "LoadLibrary failed: %d ", static_cast<int>(GetLastError()));
    return static_cast<int>(ProcessErrorCode::LoadLibraryFailed);
  }
  FARPROC address = GetProcAddress(library, kChildEntryName);
  if (!address) return static_cast<int>(ProcessErrorCode::GetProcAddressFailed);
  // Through the generic function pointer type, which converts to any other without warnings.
  auto entry = reinterpret_cast<ChildEntry>(reinterpret_cast<void (*)()>(address));
  try {
    std::thread([entry] {
      const std::wstring command_line = kInProcessCommandLine;
      entry(command_line.c_str());
    }).detach();
  } catch (const std::exception&) {
    return static_cast<int>(ProcessErrorCode::ServiceRunFailed);
  }
  return static_cast<int>(ProcessErrorCode::Success);
}

std::string ConvertWideToUtf8(const std::wstring& text) {
  if (text.empty() || text[0] == L'\0') return std::string();
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return std::string();
  std::string result(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, &result[0], size, nullptr, nullptr);
  while (!result.empty() && result.back() == '\0') result.pop_back();
  return result;
}
