/*
 * Supplies a pipe peer in two ways: the running executable started again as a child, or a raw pipe
 * end driven from this process. On POSIX the private directory must be set up before the first
 * pipe or child, because children learn of it through the environment they inherit. A child goes
 * from Start to one Wait, which collects or kills it and forgets its handle. A raw end is either
 * created, connected and read, or opened for writes. Its overlapped steps share one event and one
 * OVERLAPPED, so only one may be in flight at a time.
 */
#include "channel_test_support.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <fstream>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace channel_test {

namespace {

#ifndef _WIN32
std::string& PrivateDir() {
  // Never deleted, so the string still exists when the exit handler reads it, whatever the order
  // of static destruction.
  static std::string* dir = new std::string;
  return *dir;
}

void RemovePrivateDir() {
  // The error_code overload reports failures without throwing; an exception leaving an exit
  // handler would terminate the process.
  std::error_code ignored;
  std::filesystem::remove_all(PrivateDir(), ignored);
}
#endif

#ifdef _WIN32
// Each byte becomes one wide character without any code page conversion, so arguments and
// variables must be ASCII.
std::wstring Widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// Quotes an argument by the rules CommandLineToArgvW splits by.
std::wstring QuoteArgument(const std::wstring& arg) {
  std::wstring out = L"\"";
  // The current run of backslashes is held back, because how many to write depends on the
  // character after it.
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Before a quote the run is doubled and one more escapes the quote: one backslash and a quote
    // become three backslashes and a quote. Before other characters backslashes are literal and
    // stay as they are.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  // A run at the end meets the closing quote, so it is doubled to keep that quote from being
  // escaped.
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}
#endif

}  // namespace

void UsePrivatePipeDir() {
#ifndef _WIN32
  static std::once_flag once;
  std::call_once(once, [] {
    // A child that inherited the directory returns before registering the removal, so it cannot
    // delete the directory while its parent still uses it.
    if (!GetEnv("PELTO_PIPE_DIR").empty()) return;
    // A writable array, since mkdtemp puts the final name in place of the X characters.
    char pattern[] = "/tmp/pelto-channel-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    PrivateDir() = pattern;
    setenv("PELTO_PIPE_DIR", pattern, 1);
    std::atexit(RemovePrivateDir);
  });
#endif
}

std::string UniqueBaseName(const char* tag) {
  static std::atomic<int> counter{0};
#ifdef _WIN32
  const unsigned long pid = GetCurrentProcessId();
#else
  const unsigned long pid = static_cast<unsigned long>(getpid());
#endif
  // The process id separates processes running side by side and the counter separates calls within
  // one, from several threads too: tag "channel" in process 4711 gives names ending in
  // channel-4711-0, then channel-4711-1.
  return std::string("\\\\.\\Pipe\\PeltoTest-") + tag + "-" + std::to_string(pid) + "-" +
         std::to_string(counter.fetch_add(1));
}

std::string GetEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

PeerProcess::~PeerProcess() {
  // A zero wait still collects a peer that has already ended; one that is still running is killed,
  // so none outlives its object.
  if (running()) Wait(0);
}

#ifdef _WIN32

bool PeerProcess::Start(const std::vector<std::string>& args,
                        const std::vector<std::pair<std::string, std::string>>& env) {
  wchar_t path[MAX_PATH];
  DWORD size = GetModuleFileNameW(nullptr, path, MAX_PATH);
  // A result equal to the buffer size means the path was cut off.
  if (size == 0 || size == MAX_PATH) return false;
  std::wstring command = QuoteArgument(path);
  for (const std::string& arg : args) command += L" " + QuoteArgument(Widen(arg));
  // The child inherits the environment as it is at the moment of the start.
  for (const auto& var : env) SetEnvironmentVariableW(Widen(var.first).c_str(), Widen(var.second).c_str());
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  // CreateProcessW may write to the command line, so it gets the string's own buffer.
  BOOL ok = CreateProcessW(path, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                           &startup, &info);
  // A null value deletes the variable. This comes before the check of ok, so a failed start does
  // not leave the variables set either.
  for (const auto& var : env) SetEnvironmentVariableW(Widen(var.first).c_str(), nullptr);
  if (!ok) return false;
  CloseHandle(info.hThread);
  process_ = info.hProcess;
  return true;
}

int PeerProcess::Wait(int timeout_ms) {
  if (process_ == nullptr) return -1;
  int code = -1;
  if (WaitForSingleObject(process_, static_cast<DWORD>(timeout_ms)) == WAIT_OBJECT_0) {
    DWORD exit_code = 0;
    if (GetExitCodeProcess(process_, &exit_code)) code = static_cast<int>(exit_code);
  } else {
    TerminateProcess(process_, 1);
    // TerminateProcess only requests the end; this wait makes sure the peer is gone before Wait
    // returns. The code stays -1.
    WaitForSingleObject(process_, INFINITE);
  }
  CloseHandle(process_);
  process_ = nullptr;
  return code;
}

bool PeerProcess::running() const { return process_ != nullptr; }

void KillThisProcess() {
  TerminateProcess(GetCurrentProcess(), kKilledExitCode);
  std::abort();
}

#else

bool PeerProcess::Start(const std::vector<std::string>& args,
                        const std::vector<std::pair<std::string, std::string>>& env) {
  std::error_code error;
  // The link gives the executable's full path, independent of argv[0] and the working directory.
  const std::string path = std::filesystem::read_symlink("/proc/self/exe", error).string();
  if (error) return false;
  std::vector<std::string> strings;
  strings.push_back(path);
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings, so the vector must be complete before this loop and
  // unchanged until the spawn.
  for (std::string& s : strings) argv.push_back(&s[0]);
  argv.push_back(nullptr);

  // A variable given here replaces one of the same name in this process's environment, as
  // on Windows: a second entry behind the inherited one would never be read.
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    const bool replaced = std::any_of(env.begin(), env.end(),
                                      [&](const auto& var) { return var.first == name; });
    if (!replaced) env_strings.push_back(entry);
  }
  for (const auto& var : env) env_strings.push_back(var.first + "=" + var.second);
  std::vector<char*> envp;
  for (std::string& s : env_strings) envp.push_back(&s[0]);
  envp.push_back(nullptr);

  pid_t pid = -1;
  if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) {
    return false;
  }
  pid_ = pid;
  return true;
}

int PeerProcess::Wait(int timeout_ms) {
  if (pid_ < 0) return -1;
  // Test code: a short sleep between checks keeps a hung peer from outliving the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  pid_t done = 0;
  // waitpid gives 0 while the peer runs. It is asked before the clock is read, so even a zero
  // timeout gets one check.
  while ((done = waitpid(pid_, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  int code = -1;
  if (done == pid_) {
    if (WIFEXITED(status)) code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) code = kKilledExitCode;
  } else {
    kill(pid_, SIGKILL);
    // Collects the killed peer so no zombie remains. Its status is ignored, which keeps a time-out
    // (-1) distinct from a peer that died by a signal itself.
    waitpid(pid_, &status, 0);
  }
  // Once collected, the id may be given to another process, so it must not be waited for or killed
  // again.
  pid_ = -1;
  return code;
}

bool PeerProcess::running() const { return pid_ >= 0; }

void KillThisProcess() {
  raise(SIGKILL);
  // Not reached after SIGKILL; it keeps the [[noreturn]] promise for the compiler.
  std::abort();
}

#endif

size_t PeakMemoryBytes() {
#ifdef _WIN32
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return counters.PeakPagefileUsage;
#else
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmHWM:") {
      size_t kib = 0;
      status >> kib;
      // The kernel reports this line in units of 1024 bytes: 2048 becomes 2097152.
      return kib * 1024;
    }
    status.ignore(1 << 16, '\n');
  }
  return 0;
#endif
}

std::string HeaderBytes(uint8_t kind, int64_t id, uint32_t category, uint32_t type,
                        uint32_t length) {
  std::string bytes(32, '\0');
  auto put = [&bytes](size_t offset, uint64_t value, size_t width) {
    // Shifting picks the bytes lowest first whatever the host's byte order: length 29 gives 1D 00
    // 00 00 at offset 24. Bytes not put here stay zero.
    for (size_t i = 0; i < width; ++i) bytes[offset + i] = static_cast<char>(value >> (8 * i));
  };
  put(0, kind, 1);
  put(8, static_cast<uint64_t>(id), 8);
  put(16, category, 4);
  put(20, type, 4);
  put(24, length, 4);
  return bytes;
}

RawPipe::~RawPipe() { Close(); }

bool RawPipe::Create(const std::string& name) {
  Close();
  // Manual reset, so the event stays signaled after a completed operation until the next one
  // starts.
  event_ = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  handle_ = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                             PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                             PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, nullptr);
  if (handle_ == INVALID_HANDLE_VALUE) {
    error_ = GetLastError();
    // Failure is stored as null, so Close has a single value to test for.
    handle_ = nullptr;
    return false;
  }
  return event_ != nullptr;
}

bool RawPipe::Connect(DWORD timeout_ms) {
  overlapped_ = OVERLAPPED{};
  overlapped_.hEvent = event_;
  if (ConnectNamedPipe(handle_, &overlapped_)) return true;
  error_ = GetLastError();
  // The peer opened the pipe before this call, which counts as connected; no operation is pending
  // then.
  if (error_ == ERROR_PIPE_CONNECTED) return true;
  if (error_ != ERROR_IO_PENDING) return false;
  DWORD unused = 0;
  return Finish(timeout_ms, unused);
}

bool RawPipe::Open(const std::string& name) {
  Close();
  // Opened without the overlapped flag, so Write blocks while the pipe is full. No event is made,
  // so this end is not for Connect or Read.
  handle_ = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle_ == INVALID_HANDLE_VALUE) {
    error_ = GetLastError();
    handle_ = nullptr;
    return false;
  }
  return true;
}

bool RawPipe::Write(const void* data, size_t size) {
  DWORD written = 0;
  if (!WriteFile(handle_, data, static_cast<DWORD>(size), &written, nullptr)) {
    error_ = GetLastError();
    return false;
  }
  return written == size;
}

bool RawPipe::Read(std::string& message, DWORD timeout_ms, size_t max_size) {
  message.assign(max_size, '\0');
  DWORD transferred = 0;
  if (!ReadInto(&message[0], static_cast<DWORD>(max_size), transferred, timeout_ms)) {
    message.clear();
    return false;
  }
  // Cuts the buffer to what arrived: a 32-byte header read into the default 131072 bytes leaves
  // 32.
  message.resize(transferred);
  return true;
}

bool RawPipe::ReadInto(void* buffer, DWORD size, DWORD& transferred, DWORD timeout_ms) {
  overlapped_ = OVERLAPPED{};
  overlapped_.hEvent = event_;
  transferred = 0;
  if (!ReadFile(handle_, buffer, size, nullptr, &overlapped_)) {
    error_ = GetLastError();
    if (error_ != ERROR_IO_PENDING) return false;
  }
  // A read that completed at once also goes through here: its event is already signaled, and
  // Finish fetches the byte count.
  return Finish(timeout_ms, transferred);
}

bool RawPipe::Finish(DWORD timeout_ms, DWORD& transferred) {
  if (WaitForSingleObject(event_, timeout_ms) != WAIT_OBJECT_0) {
    CancelIo(handle_);
    // After the cancel, this waits until the operation has really ended; until then the system may
    // still write to the caller's buffer and overlapped_. Data arriving just as the time runs out
    // is still reported as a time-out.
    GetOverlappedResult(handle_, &overlapped_, &transferred, TRUE);
    error_ = WAIT_TIMEOUT;
    return false;
  }
  if (!GetOverlappedResult(handle_, &overlapped_, &transferred, FALSE)) {
    error_ = GetLastError();
    return false;
  }
  return true;
}

// May be called repeatedly, and leaves error_ alone so the last failure can still be read
// afterwards.
void RawPipe::Close() {
  if (handle_ != nullptr) CloseHandle(handle_);
  if (event_ != nullptr) CloseHandle(event_);
  handle_ = nullptr;
  event_ = nullptr;
}

}  // namespace channel_test
