// Round trip of a 32-byte message between two threads: through two named pipes of the
// portability layer, read the way the channel reads (overlapped ReadFile, then a wait on the
// operation's event and an exit event), against a raw AF_UNIX socketpair in the same run.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "interleaved_main.h"
#include "platform/win32.h"

namespace {

constexpr DWORD kMessageSize = 32;

void RawSocketpairRoundTrip(benchmark::State& state) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  // Holds its own copy of the descriptor and ends at the first read or write that is not a full 32
  // bytes, such as the 0 that read returns after the shutdown below.
  std::thread echo([fd = fds[1]] {
    char buffer[kMessageSize];
    while (read(fd, buffer, sizeof buffer) == static_cast<ssize_t>(sizeof buffer)) {
      if (write(fd, buffer, sizeof buffer) != static_cast<ssize_t>(sizeof buffer)) break;
    }
  });
  char message[kMessageSize] = {1};
  for (auto _ : state) {
    if (write(fds[0], message, sizeof message) != static_cast<ssize_t>(sizeof message) ||
        read(fds[0], message, sizeof message) != static_cast<ssize_t>(sizeof message)) {
      state.SkipWithError("raw round trip failed");
      break;
    }
  }
  // Wakes the echo thread out of its blocked read; without it join would never return. The
  // descriptors are closed after join, when the thread no longer uses them.
  shutdown(fds[0], SHUT_RDWR);
  echo.join();
  close(fds[0]);
  close(fds[1]);
}

// The reading end of one pipe with the channel's overlapped state.
struct Reader {
  explicit Reader(const std::string& name, HANDLE exit_event)
      : pipe(CreateNamedPipeA(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED,
                              PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                              PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, nullptr)),
        exit_event(exit_event) {
    // The connect and the later reads share this one event and OVERLAPPED, so a Reader may have
    // only one operation in flight.
    overlapped.hEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  }
  ~Reader() {
    CloseHandle(pipe);
    CloseHandle(overlapped.hEvent);
  }

  // ERROR_PIPE_CONNECTED counts as success: it means the client opened the pipe before this call,
  // as LayerPipeRoundTrip does by calling OpenWriter first.
  bool Connect() {
    if (ConnectNamedPipe(pipe, &overlapped)) return true;
    if (GetLastError() == ERROR_PIPE_CONNECTED) return true;
    return GetLastError() == ERROR_IO_PENDING && Wait();
  }

  // Index 0 is the finished operation; the exit event gives index 1 and so false. If both are set,
  // the lower index wins and the finished operation still counts. GetOverlappedResult need not
  // block, as the event has already fired.
  bool Wait() {
    HANDLE handles[2] = {overlapped.hEvent, exit_event};
    DWORD ignored = 0;
    return WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_OBJECT_0 &&
           GetOverlappedResult(pipe, &overlapped, &ignored, FALSE);
  }

  bool Read(char* buffer) {
    if (ReadFile(pipe, buffer, kMessageSize, nullptr, &overlapped)) return true;
    return GetLastError() == ERROR_IO_PENDING && Wait();
  }

  HANDLE pipe;
  // Shared by both readers and not owned: the destructor leaves it open.
  HANDLE exit_event;
  OVERLAPPED overlapped{};
};

// OPEN_EXISTING needs the pipe to be there, so its Reader must be built first. Without
// FILE_FLAG_OVERLAPPED the writes are synchronous.
HANDLE OpenWriter(const std::string& name) {
  return CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                     SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
}

void LayerPipeRoundTrip(benchmark::State& state) {
  const std::string ping = "\\\\.\\pipe\\pelto-bench-ping-" + std::to_string(getpid());
  const std::string pong = "\\\\.\\pipe\\pelto-bench-pong-" + std::to_string(getpid());
  HANDLE exit_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  Reader ping_reader(ping, exit_event);
  Reader pong_reader(pong, exit_event);
  HANDLE ping_writer = OpenWriter(ping);
  HANDLE pong_writer = OpenWriter(pong);
  if (ping_writer == INVALID_HANDLE_VALUE || pong_writer == INVALID_HANDLE_VALUE ||
      !ping_reader.Connect() || !pong_reader.Connect()) {
    state.SkipWithError("pipe set-up failed");
    return;
  }
  // This thread reads ping and writes pong, the benchmark loop the reverse, so neither Reader's
  // OVERLAPPED is used by two threads at once.
  std::thread echo([&] {
    char buffer[kMessageSize];
    DWORD written = 0;
    while (ping_reader.Read(buffer) &&
           WriteFile(pong_writer, buffer, kMessageSize, &written, nullptr)) {
    }
  });
  char message[kMessageSize] = {1};
  DWORD written = 0;
  for (auto _ : state) {
    if (!WriteFile(ping_writer, message, kMessageSize, &written, nullptr) ||
        !pong_reader.Read(message)) {
      state.SkipWithError("layer round trip failed");
      break;
    }
  }
  // Ends the echo thread's pending Read, whose Wait then returns false. The handles it captured by
  // reference are closed only after join.
  SetEvent(exit_event);
  echo.join();
  CloseHandle(ping_writer);
  CloseHandle(pong_writer);
  CloseHandle(exit_event);
}

// Wall-clock time, because much of a round trip is spent waiting for the other thread, which this
// thread's CPU time would miss.
BENCHMARK(RawSocketpairRoundTrip)->UseRealTime()->Repetitions(21)->ReportAggregatesOnly(true);
BENCHMARK(LayerPipeRoundTrip)->UseRealTime()->Repetitions(21)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  // Private pipe directory, so the run never meets another run's pipes.
  char dir[] = "/tmp/pelto-bench-XXXXXX";
  // mkdtemp writes the final name over the X's, hence the writable array.
  if (!mkdtemp(dir)) return 1;
  setenv("PELTO_PIPE_DIR", dir, 1);
  const int status = RunInterleaved(argc, argv);
  rmdir(dir);
  return status;
}
