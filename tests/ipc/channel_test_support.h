// Helpers for the channel's tests and benchmarks: a private pipe directory, a peer that is the
// running executable started again, and a raw pipe end made with the platform calls alone.
// Free of any test framework, so the benchmarks use them too.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/win32.h"

namespace channel_test {

// Points PELTO_PIPE_DIR at a fresh private directory for this process and the peers it starts
// (POSIX; Windows has one pipe namespace and needs nothing). A process that inherited a
// directory from its parent keeps it. Idempotent; the directory goes at process exit.
void UsePrivatePipeDir();

// A pipe base name no other test or process uses, so runs side by side never meet.
std::string UniqueBaseName(const char* tag);

// The value of an environment variable, empty when unset.
std::string GetEnv(const char* name);

// The running executable, started again with these arguments and these variables set in its
// environment over any of the same name; standard output and error are shared.
class PeerProcess {
 public:
  PeerProcess() = default;
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  bool Start(const std::vector<std::string>& args,
             const std::vector<std::pair<std::string, std::string>>& env);
  // The exit code (kKilledExitCode for a peer that KillThisProcess ended), or -1 when the
  // peer did not end within the time and was killed for it.
  int Wait(int timeout_ms);
  bool running() const;

 private:
#ifdef _WIN32
  HANDLE process_ = nullptr;
#else
  int pid_ = -1;
#endif
};

// What a killed peer's Wait gives on every platform: the crash status the platform layer
// reports for a process ended by a signal (STATUS_ACCESS_VIOLATION, top bit set).
constexpr int kKilledExitCode = static_cast<int>(0xC0000005u);

// Ends this process at once, as a kill from outside would: no clean-up runs, and the system
// closes every handle.
[[noreturn]] void KillThisProcess();

// The most memory this process has held so far: the peak resident set on Linux, the peak
// private commit on Windows.
size_t PeakMemoryBytes();

// The 32 header bytes of a message, little endian, reserved bytes zero.
std::string HeaderBytes(uint8_t kind, int64_t id, uint32_t category, uint32_t type,
                        uint32_t length);

// One end of a pipe, made with the same calls the channel uses. An own end is created
// overlapped and read like the channel reads it; a peer end is opened for plain writes.
class RawPipe {
 public:
  RawPipe() = default;
  ~RawPipe();
  RawPipe(const RawPipe&) = delete;
  RawPipe& operator=(const RawPipe&) = delete;

  bool Create(const std::string& name);
  // Waits up to timeout_ms for the peer to open the pipe.
  bool Connect(DWORD timeout_ms);
  bool Open(const std::string& name);
  bool Write(const void* data, size_t size);
  bool Write(const std::string& bytes) { return Write(bytes.data(), bytes.size()); }
  // Reads one message of at most max_size bytes. False on a failure (error() tells which;
  // WAIT_TIMEOUT when nothing came within timeout_ms).
  bool Read(std::string& message, DWORD timeout_ms = 10000, size_t max_size = 1 << 17);
  // The same into a buffer of the caller's, for loops that must not allocate.
  bool ReadInto(void* buffer, DWORD size, DWORD& transferred, DWORD timeout_ms);
  void Close();
  DWORD error() const { return error_; }
  HANDLE handle() const { return handle_; }

 private:
  bool Finish(DWORD timeout_ms, DWORD& transferred);

  HANDLE handle_ = nullptr;
  HANDLE event_ = nullptr;
  OVERLAPPED overlapped_{};
  DWORD error_ = 0;
};

}  // namespace channel_test
