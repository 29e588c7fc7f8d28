// Helpers for tests that start real processes: the test child's path, a scratch folder to run
// copies of programs from, and a process started with its standard error piped back. Written
// against the Win32 names, so that the same tests run natively and under Wine.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cwctype>
#include <string>
#include <vector>

#include "platform/win32.h"

#ifndef _WIN32
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace process_test {

// A path the build wrote, as this platform names it: under Wine a Unix path is seen
// through the drive that maps the root.
inline std::wstring NativePath(const std::string& build_path) {
  std::wstring path;
#ifdef _WIN32
  if (!build_path.empty() && build_path[0] == '/') path = L"Z:";
  for (char c : build_path) path += c == '/' ? L'\\' : static_cast<wchar_t>(c);
#else
  for (char c : build_path) path += static_cast<wchar_t>(c);
#endif
  return path;
}

inline std::string Narrow(const std::wstring& text) {
  std::string narrow;
  for (wchar_t c : text) narrow += static_cast<char>(c);
  return narrow;
}

#ifdef PELTO_TEST_CHILD_PATH
inline std::wstring TestChildPath() { return NativePath(PELTO_TEST_CHILD_PATH); }
#endif

inline wchar_t Separator() {
#ifdef _WIN32
  return L'\\';
#else
  return L'/';
#endif
}

inline std::wstring BaseName(const std::wstring& path) {
  size_t at = path.find_last_of(L"/\\");
  return at == std::wstring::npos ? path : path.substr(at + 1);
}

inline std::wstring OwnExecutablePath() {
  wchar_t path[4096] = {};
  GetModuleFileNameW(nullptr, path, 4096);
  return path;
}

// Bytes as the test child's "stderr" step takes them.
inline std::wstring Hex(const std::string& bytes) {
  static const wchar_t kDigits[] = L"0123456789abcdef";
  std::wstring hex;
  for (unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

// A fresh folder of this test's own, removed with the files copied into it.
class ScratchDir {
 public:
  ScratchDir() {
#ifdef _WIN32
    wchar_t temp[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH, temp);
    for (unsigned i = 0; i < 1000 && path_.empty(); ++i) {
      std::wstring candidate = std::wstring(temp) + L"pelto-process-" +
                               std::to_wstring(GetCurrentProcessId()) + L"-" +
                               std::to_wstring(i);
      if (CreateDirectoryW(candidate.c_str(), nullptr)) path_ = candidate;
    }
#else
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/pelto-process-XXXXXX";
    if (mkdtemp(&pattern[0])) {
      for (char c : pattern) path_ += static_cast<wchar_t>(c);
    }
#endif
  }
  ~ScratchDir() {
    for (const std::wstring& file : files_) Remove(file);
    for (auto it = directories_.rbegin(); it != directories_.rend(); ++it) RemoveFolder(*it);
    RemoveFolder(path_);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::wstring& path() const { return path_; }
  std::wstring File(const std::wstring& name) const { return path_ + Separator() + name; }

  // Copies a file in under the name, executable; the copy's path, empty on failure.
  std::wstring Copy(const std::wstring& source, const std::wstring& name) {
    const std::wstring target = File(name);
#ifdef _WIN32
    if (!CopyFileW(source.c_str(), target.c_str(), TRUE)) return std::wstring();
#else
    int in = open(Narrow(source).c_str(), O_RDONLY | O_CLOEXEC);
    int out = open(Narrow(target).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
    bool ok = in >= 0 && out >= 0;
    char chunk[65536];
    ssize_t n = 0;
    while (ok && (n = read(in, chunk, sizeof chunk)) > 0) ok = write(out, chunk, n) == n;
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    if (!ok) return std::wstring();
#endif
    files_.push_back(target);
    return target;
  }

  // Creates a folder inside, removed after the files; its path, empty on failure.
  std::wstring Directory(const std::wstring& name) {
    const std::wstring target = File(name);
#ifdef _WIN32
    if (!CreateDirectoryW(target.c_str(), nullptr)) return std::wstring();
#else
    if (mkdir(Narrow(target).c_str(), 0700) != 0) return std::wstring();
#endif
    directories_.push_back(target);
    return target;
  }

  // Creates an empty file (the signal of the child's "wait-file" step).
  bool Touch(const std::wstring& name) {
    const std::wstring target = File(name);
#ifdef _WIN32
    HANDLE h = CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
#else
    int fd = open(Narrow(target).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    close(fd);
#endif
    files_.push_back(target);
    return true;
  }

 private:
  static void RemoveFolder(const std::wstring& folder) {
#ifdef _WIN32
    RemoveDirectoryW(folder.c_str());
#else
    rmdir(Narrow(folder).c_str());
#endif
  }

  static void Remove(const std::wstring& file) {
#ifdef _WIN32
    DeleteFileW(file.c_str());
#else
    unlink(Narrow(file).c_str());
#endif
  }

  std::wstring path_;
  std::vector<std::wstring> files_;
  std::vector<std::wstring> directories_;
};

// The quoted program and its arguments, as the test child reads them.
inline std::wstring CommandLine(const std::wstring& program, const std::vector<std::wstring>& args) {
  std::wstring line = L"\"" + program + L"\"";
  for (const std::wstring& arg : args) line += L" " + arg;
  return line;
}

// The id of the first process the process list names "Quillion.exe" in any letter case: the
// one a host's start step ends while the child mutex is held. 0 when there is none. The list
// is the system's on Windows and, on POSIX, that of the processes of this pipe directory.
inline DWORD FirstListedChild() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  const std::wstring child = L"quillion.exe";
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  DWORD id = 0;
  for (BOOL more = Process32FirstW(snapshot, &entry); more && id == 0;
       more = Process32NextW(snapshot, &entry)) {
    std::wstring name = entry.szExeFile;
    for (wchar_t& c : name) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    if (name == child) id = entry.th32ProcessID;
  }
  CloseHandle(snapshot);
  return id;
}

// How many threads this process has now; the largest count there is when they cannot be
// listed, so that a wait for the number to fall fails rather than passes.
inline size_t ThreadCount() {
  size_t count = 0;
#ifdef _WIN32
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return static_cast<size_t>(-1);
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    count += entry.th32OwnerProcessID == GetCurrentProcessId() ? 1 : 0;
  }
  CloseHandle(snapshot);
#else
  std::error_code error;
  for (std::filesystem::directory_iterator task("/proc/self/task", error), end;
       !error && task != end; task.increment(error)) {
    ++count;
  }
  if (error) return static_cast<size_t>(-1);
#endif
  return count;
}

}  // namespace process_test
