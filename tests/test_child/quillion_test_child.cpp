// The test child. Its arguments are steps, done in order:
//   stderr HEX          writes the bytes (given in hexadecimal, so NUL is possible) to
//                       standard error in one write
//   stderr-fill N HEX   writes N bytes 'x' followed by the bytes, in one write
//   mutex NAME          creates the named mutex and holds it while the process runs
//                       ("-" names the host's fixed mutex)
//   wait-file PATH      waits until the file exists (at most a minute)
//   wait MS             sleeps
//   crash               ends the process as a crash does
//   exit CODE           exits with the code
// Anything else (the host's options among it) is skipped.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#endif

namespace {

const wchar_t kHostMutexName[] = L"{1F91C466-648D-4C14-A436-021501150BAF}";

std::string FromHex(const std::wstring& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::wcstoul(hex.substr(i, 2).c_str(), nullptr, 16));
  }
  return bytes;
}

void WriteStdErr(const std::string& bytes) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()),
            &written, nullptr);
}

bool FileExists(const std::wstring& path) {
#ifdef _WIN32
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
#else
  std::string narrow;
  for (wchar_t c : path) narrow += static_cast<char>(c);
  struct stat st {};
  return stat(narrow.c_str(), &st) == 0;
#endif
}

[[noreturn]] void Crash() {
#ifdef _WIN32
  // The status a crash leaves, without a debugger being started for it.
  TerminateProcess(GetCurrentProcess(), STATUS_ACCESS_VIOLATION);
#else
  raise(SIGKILL);
#endif
  std::abort();
}

}  // namespace

int main() {
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!argv) return 100;
  std::vector<std::wstring> args(argv + 1, argv + count);
  LocalFree(argv);
  std::vector<HANDLE> held;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::wstring& step = args[i];
    const bool has_value = i + 1 < args.size();
    if (step == L"stderr" && has_value) {
      WriteStdErr(FromHex(args[++i]));
    } else if (step == L"stderr-fill" && i + 2 < args.size()) {
      std::string bytes(std::wcstoul(args[i + 1].c_str(), nullptr, 10), 'x');
      bytes += FromHex(args[i + 2]);
      i += 2;
      WriteStdErr(bytes);
    } else if (step == L"mutex" && has_value) {
      const std::wstring name = args[++i] == L"-" ? kHostMutexName : args[i];
      HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
      if (!mutex) return 101;
      held.push_back(mutex);
    } else if (step == L"wait-file" && has_value) {
      const std::wstring path = args[++i];
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      while (!FileExists(path) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    } else if (step == L"wait" && has_value) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::wcstoul(args[++i].c_str(), nullptr, 10)));
    } else if (step == L"crash") {
      Crash();
    } else if (step == L"exit" && has_value) {
      return static_cast<int>(std::wcstoul(args[++i].c_str(), nullptr, 10));
    }
  }
  for (HANDLE h : held) CloseHandle(h);
  return 0;
}
