// Named message pipes, events, overlapped I/O and waits, written against the Win32 names only:
// the same cases run against the POSIX layer and, under Wine, against real Win32, which is the
// reference. Cross-process cases re-launch this program as the peer (see RunPeer).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "conformance/handle.h"
#include "platform/win32.h"
#include "windows/wine_differences.h"

#ifdef _WIN32
#include <process.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <spawn.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace {

constexpr DWORD kWaitLimitMs = 20000;
constexpr DWORD kServerOpenMode = PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED;
constexpr DWORD kServerPipeMode = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT;
constexpr char kPeerVariable[] = "PELTO_CONFORMANCE_PEER";

int ProcessId() {
#ifdef _WIN32
  return _getpid();
#else
  return getpid();
#endif
}

std::string PipeName(const std::string& tag) {
  return "\\\\.\\pipe\\pelto-conformance-" + std::to_string(ProcessId()) + "-" + tag;
}

using conformance::Handle;

HANDLE MakeServer(const std::string& name, DWORD open_mode = kServerOpenMode,
                  DWORD instances = PIPE_UNLIMITED_INSTANCES) {
  return CreateNamedPipeA(name.c_str(), open_mode, kServerPipeMode, instances, 65536, 65536, 0,
                          nullptr);
}

HANDLE OpenClient(const std::string& name, DWORD access = GENERIC_WRITE, DWORD flags = 0) {
  return CreateFileA(name.c_str(), access, 0, nullptr, OPEN_EXISTING, flags, nullptr);
}

HANDLE MakeEvent(bool manual, bool initial) {
  return CreateEventW(nullptr, manual ? TRUE : FALSE, initial ? TRUE : FALSE, nullptr);
}

std::vector<char> Pattern(size_t size, unsigned seed) {
  std::vector<char> bytes(size);
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>((seed * 131u + i * 7u + (i >> 8)) & 0xFF);
  }
  return bytes;
}

bool WriteMessage(HANDLE pipe, const std::vector<char>& bytes) {
  DWORD written = 0;
  return WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
         written == bytes.size();
}

// A server instance with the channel's overlapped state: the operation's manual-reset event
// and an exit event, waited on together.
struct OverlappedServer {
  explicit OverlappedServer(const std::string& name, DWORD open_mode = kServerOpenMode)
      : pipe(MakeServer(name, open_mode)), io_event(MakeEvent(true, true)),
        exit_event(MakeEvent(true, false)) {
    overlapped.hEvent = io_event.get();
  }

  // The wait of the channel's receive loop: 0 when the operation completed, 1 on the exit event.
  DWORD Wait(DWORD limit = kWaitLimitMs) {
    HANDLE handles[2] = {io_event.get(), exit_event.get()};
    return WaitForMultipleObjects(2, handles, FALSE, limit);
  }

  // ConnectNamedPipe as the channel does it; true once connected.
  bool Connect() {
    if (ConnectNamedPipe(pipe.get(), &overlapped)) return true;
    DWORD code = GetLastError();
    if (code == ERROR_PIPE_CONNECTED) return true;
    if (code != ERROR_IO_PENDING || Wait() != WAIT_OBJECT_0) return false;
    DWORD ignored = 0;
    return GetOverlappedResult(pipe.get(), &overlapped, &ignored, FALSE) != FALSE;
  }

  // One overlapped read with the wait; the Win32 code of its outcome and the bytes read.
  DWORD Read(void* buffer, DWORD size, DWORD* bytes) {
    *bytes = 0;
    if (ReadFile(pipe.get(), buffer, size, bytes, &overlapped)) return ERROR_SUCCESS;
    DWORD code = GetLastError();
    // A read that ended at once with more data to come leaves its count in the OVERLAPPED.
    if (code != ERROR_IO_PENDING && code != ERROR_MORE_DATA) return code;
    if (code == ERROR_IO_PENDING && Wait() != WAIT_OBJECT_0) return WAIT_TIMEOUT;
    if (GetOverlappedResult(pipe.get(), &overlapped, bytes, FALSE)) return ERROR_SUCCESS;
    return GetLastError();
  }

  // One overlapped write with the wait; true once the whole message went.
  bool Write(const void* data, DWORD size) {
    if (!WriteFile(pipe.get(), data, size, nullptr, &overlapped) &&
        (GetLastError() != ERROR_IO_PENDING || Wait() != WAIT_OBJECT_0)) {
      return false;
    }
    DWORD bytes = 0;
    return GetOverlappedResult(pipe.get(), &overlapped, &bytes, FALSE) && bytes == size;
  }

  Handle pipe;
  Handle io_event;
  Handle exit_event;
  OVERLAPPED overlapped{};
};

// ---- peer processes ------------------------------------------------------------------------

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + 1) {
    parts.push_back(text.substr(start, at - start));
  }
  parts.push_back(text.substr(start));
  return parts;
}

#ifndef _WIN32
// Runs the rest of the peer as user 65534, and as group 65534 too unless keep_group. The saved
// user stays root, so that setfsuid can give the peer the owner's file access back.
bool BecomeAnotherUser(bool keep_group) {
  if (!keep_group && setresgid(65534, 65534, 65534) != 0) return false;
  return setresuid(65534, 65534, 0) == 0;
}

// The address of the free instance's socket in the pipe directory; false when there is none.
bool FreeInstanceAddress(sockaddr_un* address) {
  const char* dir = getenv("PELTO_PIPE_DIR");
  std::string socket_path;
  if (DIR* listing = dir ? opendir(dir) : nullptr) {
    while (dirent* entry = readdir(listing)) {
      std::string file = entry->d_name;
      if (file.size() > 5 && file.compare(file.size() - 5, 5, ".sock") == 0) {
        socket_path = std::string(dir) + "/" + file;
      }
    }
    closedir(listing);
  }
  *address = sockaddr_un{};
  address->sun_family = AF_UNIX;
  if (socket_path.empty() || socket_path.size() >= sizeof address->sun_path) return false;
  memcpy(address->sun_path, socket_path.c_str(), socket_path.size() + 1);
  return true;
}

// Another user's process that tries to reach the pipe: through the layer (the directory
// refuses it), and through a raw connect to the instance's socket with the file system
// access of the owner kept (the server's peer check must refuse it). 0 when both are refused.
int RunForeignPeer(const std::string& name, bool keep_group) {
  if (!getenv("PELTO_PIPE_DIR") || !BecomeAnotherUser(keep_group)) return 30;
  HANDLE client = OpenClient(name);
  if (client != INVALID_HANDLE_VALUE) return 10;
  if (GetLastError() != ERROR_ACCESS_DENIED) return 11;
  setfsuid(0);
  sockaddr_un address;
  if (!FreeInstanceAddress(&address)) return 20;
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 21;
  // A server that accepted the connection would hold it open: the read ends anyway.
  const timeval limit{kWaitLimitMs / 1000, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char byte;
  // The server closes a refused connection: the end of the stream, not data.
  return recv(fd, &byte, 1, 0) == 0 ? 0 : 22;
}

// Another user's process that fills the free instance's backlog with raw connections, which
// stay queued after it ends until the server takes and refuses them. 0 once it is full.
int RunBacklogFiller() {
  if (!BecomeAnotherUser(false)) return 30;
  setfsuid(0);
  sockaddr_un address;
  if (!FreeInstanceAddress(&address)) return 20;
  for (int queued = 0; queued < 4096; ++queued) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      return errno == EAGAIN && queued > 0 ? 0 : 21;
    }
  }
  return 22;
}

// A root process that keeps its user but loses the capabilities that override file
// permissions, and opens the pipe, whose socket the test made inaccessible. 0 when the open
// fails with ERROR_ACCESS_DENIED.
int RunPeerWithoutOverride(const std::string& name) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (syscall(SYS_capget, &header, data) != 0) return 30;
  for (auto& set : data) set.effective = 0;
  if (syscall(SYS_capset, &header, data) != 0) return 31;
  HANDLE client = OpenClient(name);
  if (client != INVALID_HANDLE_VALUE) return 10;
  return GetLastError() == ERROR_ACCESS_DENIED ? 0 : 11;
}
#endif

// The test's one-byte word on the gate; false once the gate is gone.
bool AwaitWord(HANDLE gate) {
  char word = 0;
  DWORD bytes = 0;
  return ReadFile(gate, &word, 1, &bytes, nullptr) && bytes == 1;
}

bool Tell(HANDLE gate, DWORD value) {
  DWORD written = 0;
  return WriteFile(gate, &value, sizeof value, &written, nullptr) && written == sizeof value;
}

// Makes an instance of the name (at once, or on the test's word), tells the test the Win32
// code of the creation through the gate, holds the instance until the next word, and tells
// once it has closed it.
int RunInstancePeer(const std::string& name, const std::string& gate_name, bool first,
                    bool on_word) {
  Handle gate(OpenClient(gate_name, GENERIC_READ | GENERIC_WRITE));
  if (!gate.valid()) return 2;
  if (on_word && !AwaitWord(gate.get())) return 3;
  Handle server(MakeServer(name, kServerOpenMode | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0)));
  const DWORD code = server.valid() ? ERROR_SUCCESS : GetLastError();
  if (!Tell(gate.get(), code) || !AwaitWord(gate.get())) return 4;
  server.Reset();
  return Tell(gate.get(), ERROR_SUCCESS) ? 0 : 5;
}

// role|pipe name|arguments...; the exit code says which step failed.
int RunPeer(const std::string& spec) {
  std::vector<std::string> args = Split(spec, '|');
  const std::string& role = args[0];
  if (role == "write" && args.size() == 4) {
    Handle client(OpenClient(args[1]));
    if (!client.valid()) return 2;
    const int count = std::atoi(args[2].c_str());
    const size_t size = std::strtoul(args[3].c_str(), nullptr, 10);
    for (int i = 0; i < count; ++i) {
      if (!WriteMessage(client.get(), Pattern(size, static_cast<unsigned>(i)))) return 3;
    }
    return 0;
  }
  if (role == "stale" && args.size() == 3) {
    // Ends without closing: what it leaves behind must not get in the way of later instances.
    HANDLE server = MakeServer(
        args[1], kServerOpenMode | (args[2] == "first" ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0));
    return server == INVALID_HANDLE_VALUE ? 2 : 0;
  }
  if (role == "instance" && args.size() == 5) {
    return RunInstancePeer(args[1], args[2], args[3] == "first", args[4] == "on-word");
  }
#ifndef _WIN32
  if (role == "foreign" && args.size() == 3) return RunForeignPeer(args[1], args[2] == "same");
  if (role == "fill" && args.size() == 2) return RunBacklogFiller();
  if (role == "no-override" && args.size() == 2) return RunPeerWithoutOverride(args[1]);
#endif
  return 99;
}

// Runs before main in a re-launched peer, which never reaches the tests.
const bool kRanAsPeer = [] {
  const char* spec = std::getenv(kPeerVariable);
  if (!spec) return false;
  const int code = RunPeer(spec);
  std::fflush(nullptr);
  std::_Exit(code);
}();

class PeerProcess {
 public:
  explicit PeerProcess(const std::string& spec) {
#ifdef _WIN32
    char path[MAX_PATH];
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    SetEnvironmentVariableA(kPeerVariable, spec.c_str());
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    std::string command = std::string("\"") + path + "\"";
    started_ = CreateProcessA(path, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                              &startup, &info) != FALSE;
    SetEnvironmentVariableA(kPeerVariable, nullptr);
    if (started_) {
      CloseHandle(info.hThread);
      process_ = info.hProcess;
    }
#else
    std::vector<std::string> variables;
    for (char** v = environ; *v; ++v) variables.emplace_back(*v);
    variables.push_back(std::string(kPeerVariable) + "=" + spec);
    std::vector<char*> envp;
    for (auto& v : variables) envp.push_back(&v[0]);
    envp.push_back(nullptr);
    char arg0[] = "conformance-peer";
    char* argv[] = {arg0, nullptr};
    started_ = posix_spawn(&pid_, "/proc/self/exe", nullptr, nullptr, argv, envp.data()) == 0;
#endif
  }

  ~PeerProcess() {
    if (started_ && !ended_) Wait();
  }

  bool started() const { return started_; }

  // The exit code, once the process has ended; -1 while it runs when `block` is false.
  int Wait(bool block = true) {
    if (ended_) return code_;
#ifdef _WIN32
    if (WaitForSingleObject(process_, block ? INFINITE : 0) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    CloseHandle(process_);
    code_ = static_cast<int>(code);
#else
    int status = 0;
    if (waitpid(pid_, &status, block ? 0 : WNOHANG) != pid_) return -1;
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
#endif
    ended_ = true;
    return code_;
  }

 private:
  bool started_ = false;
  bool ended_ = false;
  int code_ = -1;
#ifdef _WIN32
  HANDLE process_ = nullptr;
#else
  pid_t pid_ = -1;
#endif
};

#ifndef _WIN32
// Every test process gets a private pipe directory, so that tests run side by side.
class PrivatePipeDir : public ::testing::Environment {
 public:
  void SetUp() override {
    char path[] = "/tmp/pelto-conformance-XXXXXX";
    ASSERT_NE(mkdtemp(path), nullptr);
    path_ = path;
    setenv("PELTO_PIPE_DIR", path, 1);
  }
  void TearDown() override {
    if (DIR* listing = opendir(path_.c_str())) {
      while (dirent* entry = readdir(listing)) {
        if (entry->d_name[0] != '.') unlink((path_ + "/" + entry->d_name).c_str());
      }
      closedir(listing);
    }
    rmdir(path_.c_str());
  }

 private:
  std::string path_;
};
::testing::Environment* const kPipeDir = ::testing::AddGlobalTestEnvironment(new PrivatePipeDir);
#endif

#ifdef _WIN32
#define SKIP_ON_WINDOWS(reason) GTEST_SKIP() << "POSIX layer only: " << (reason)
#else
#define SKIP_ON_WINDOWS(reason) \
  do {                          \
  } while (0)
#endif

// ---- events and waits ----------------------------------------------------------------------

TEST(Events, InitialStateAndResetKind) {
  struct Case {
    bool manual;
    bool initial;
    DWORD first;
    DWORD second;
  };
  const Case cases[] = {
      {true, true, WAIT_OBJECT_0, WAIT_OBJECT_0},
      {true, false, WAIT_TIMEOUT, WAIT_TIMEOUT},
      {false, true, WAIT_OBJECT_0, WAIT_TIMEOUT},
      {false, false, WAIT_TIMEOUT, WAIT_TIMEOUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "manual " << c.manual << ", initial " << c.initial);
    Handle event(MakeEvent(c.manual, c.initial));
    ASSERT_TRUE(event.valid());
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), c.first);
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), c.second);
    ASSERT_TRUE(SetEvent(event.get()));
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
    ASSERT_TRUE(ResetEvent(event.get()));
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);
  }
}

TEST(Events, WaitForAnyGivesLowestSignalledIndex) {
  Handle events[3] = {Handle(MakeEvent(true, false)), Handle(MakeEvent(false, false)),
                      Handle(MakeEvent(false, false))};
  HANDLE handles[3] = {events[0].get(), events[1].get(), events[2].get()};
  EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 10), WAIT_TIMEOUT);
  SetEvent(handles[2]);
  SetEvent(handles[1]);
  EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_OBJECT_0 + 1);
  // The auto-reset event 1 was taken by that wait; 2 is still set.
  EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_OBJECT_0 + 2);
  EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_TIMEOUT);
}

TEST(Events, WaitForAllTakesAllOrNothing) {
  Handle manual(MakeEvent(true, true));
  Handle automatic(MakeEvent(false, true));
  Handle unset(MakeEvent(false, false));
  HANDLE three[3] = {manual.get(), automatic.get(), unset.get()};
  EXPECT_EQ(WaitForMultipleObjects(3, three, TRUE, 20), WAIT_TIMEOUT);
  // The failed wait must not have consumed the auto-reset event.
  HANDLE two[2] = {manual.get(), automatic.get()};
  EXPECT_EQ(WaitForMultipleObjects(2, two, TRUE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(automatic.get(), 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(manual.get(), 0), WAIT_OBJECT_0);
}

TEST(Events, SetFromAnotherThreadWakesABlockedWait) {
  Handle first(MakeEvent(false, false));
  Handle second(MakeEvent(true, false));
  HANDLE handles[2] = {first.get(), second.get()};
  std::thread setter([&] { SetEvent(second.get()); });
  EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, INFINITE), WAIT_OBJECT_0 + 1);
  setter.join();
  std::thread auto_setter([&] { SetEvent(first.get()); });
  EXPECT_EQ(WaitForSingleObject(first.get(), INFINITE), WAIT_OBJECT_0);
  auto_setter.join();
}

TEST(Events, WaitTimesOutNotBeforeItsTime) {
  Handle event(MakeEvent(true, false));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForSingleObject(event.get(), 100), WAIT_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

TEST(Handles, ClosedHandleGivesInvalidHandle) {
  HANDLE event = MakeEvent(true, false);
  ASSERT_TRUE(CloseHandle(event));
  SetLastError(0);
  EXPECT_FALSE(CloseHandle(event));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  SetLastError(0);
  EXPECT_FALSE(SetEvent(event));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  SetLastError(0);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

  const std::string name = PipeName("closed");
  HANDLE pipe = MakeServer(name);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(CloseHandle(pipe));
  char byte = 0;
  DWORD count = 0;
  OVERLAPPED overlapped{};
  struct Call {
    const char* what;
    BOOL result;
  };
  const Call calls[] = {
      {"ReadFile", ReadFile(pipe, &byte, 1, &count, nullptr)},
      {"WriteFile", WriteFile(pipe, &byte, 1, &count, nullptr)},
      {"ConnectNamedPipe", ConnectNamedPipe(pipe, &overlapped)},
      {"CancelIo", CancelIo(pipe)},
  };
  for (const Call& call : calls) EXPECT_FALSE(call.result) << call.what;
  SetLastError(0);
  EXPECT_FALSE(ReadFile(pipe, &byte, 1, &count, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// Both threads set their code before either reads it back. Only atomics in between: starting
// and joining threads are Win32 calls on Windows, which may change the caller's last error.
TEST(LastError, IsPerThread) {
  std::atomic<int> set{0};
  DWORD seen[2] = {0, 0};
  auto body = [&](DWORD mine, DWORD* out) {
    SetLastError(mine);
    set.fetch_add(1);
    while (set.load() < 2) {
    }
    *out = GetLastError();
  };
  std::thread a(body, static_cast<DWORD>(ERROR_PIPE_BUSY), &seen[0]);
  std::thread b(body, static_cast<DWORD>(ERROR_BROKEN_PIPE), &seen[1]);
  a.join();
  b.join();
  EXPECT_EQ(seen[0], static_cast<DWORD>(ERROR_PIPE_BUSY));
  EXPECT_EQ(seen[1], static_cast<DWORD>(ERROR_BROKEN_PIPE));
}

// ---- named pipes: instances and connecting -------------------------------------------------

TEST(Pipes, OpenGivesNotFoundWithoutInstanceAndBusyWhenAllAreTaken) {
  const std::string name = PipeName("instances");
  SetLastError(0);
  EXPECT_EQ(OpenClient(name), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  Handle server(MakeServer(name));
  ASSERT_TRUE(server.valid());
  Handle first(OpenClient(name));
  ASSERT_TRUE(first.valid()) << GetLastError();
  SetLastError(0);
  EXPECT_EQ(OpenClient(name), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));

  // A closed instance is gone, not busy.
  first.Reset();
  server.Reset();
  SetLastError(0);
  EXPECT_EQ(OpenClient(name), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(Pipes, NamePrefixAndNameIgnoreCase) {
  Handle server(MakeServer("\\\\.\\Pipe\\Pelto-Conformance-" + std::to_string(ProcessId())));
  ASSERT_TRUE(server.valid());
  Handle client(OpenClient("\\\\.\\PIPE\\pelto-conformance-" + std::to_string(ProcessId())));
  EXPECT_TRUE(client.valid()) << GetLastError();
}

TEST(Pipes, TwoInstancesServeTwoClients) {
  const std::string name = PipeName("two");
  OverlappedServer servers[2] = {OverlappedServer(name), OverlappedServer(name)};
  Handle clients[2] = {Handle(OpenClient(name)), Handle(OpenClient(name))};
  ASSERT_TRUE(clients[0].valid() && clients[1].valid()) << GetLastError();
  ASSERT_TRUE(WriteMessage(clients[0].get(), Pattern(10, 0)));
  ASSERT_TRUE(WriteMessage(clients[1].get(), Pattern(20, 1)));
  std::set<DWORD> sizes;
  for (OverlappedServer& server : servers) {
    ASSERT_TRUE(server.Connect()) << GetLastError();
    char buffer[64];
    DWORD bytes = 0;
    ASSERT_EQ(server.Read(buffer, sizeof buffer, &bytes), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(std::vector<char>(buffer, buffer + bytes), Pattern(bytes, bytes == 10 ? 0 : 1));
    sizes.insert(bytes);
  }
  EXPECT_EQ(sizes, (std::set<DWORD>{10, 20}));
}

TEST(Pipes, ClientBeforeConnectMakesConnectReportConnected) {
  const std::string name = PipeName("early");
  OverlappedServer server(name);
  Handle client(OpenClient(name));
  ASSERT_TRUE(client.valid());
  SetLastError(0);
  EXPECT_FALSE(ConnectNamedPipe(server.pipe.get(), &server.overlapped));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_CONNECTED));
  ASSERT_TRUE(WriteMessage(client.get(), Pattern(5, 3)));
  char buffer[8];
  DWORD bytes = 0;
  EXPECT_EQ(server.Read(buffer, sizeof buffer, &bytes), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(bytes, 5u);
}

TEST(Pipes, PendingConnectCompletesInTheWait) {
  const std::string name = PipeName("pending-connect");
  OverlappedServer server(name);
  SetLastError(0);
  ASSERT_FALSE(ConnectNamedPipe(server.pipe.get(), &server.overlapped));
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  // The channel's event starts signalled; the pending connect must have reset it.
  EXPECT_EQ(WaitForSingleObject(server.io_event.get(), 0), WAIT_TIMEOUT);
  Handle client;
  std::thread opener([&] { client.Reset(OpenClient(name)); });
  EXPECT_EQ(server.Wait(), WAIT_OBJECT_0);
  opener.join();
  ASSERT_TRUE(client.valid());
  DWORD bytes = 1;
  EXPECT_TRUE(GetOverlappedResult(server.pipe.get(), &server.overlapped, &bytes, FALSE));
  EXPECT_EQ(bytes, 0u);
}

// ---- overlapped reads ----------------------------------------------------------------------

TEST(Pipes, WriteCompletesAPendingReadInTheWait) {
  const std::string name = PipeName("pending-read");
  OverlappedServer server(name);
  Handle client(OpenClient(name));
  ASSERT_TRUE(server.Connect());
  std::vector<char> buffer(100);
  DWORD bytes = 7;
  SetLastError(0);
  ASSERT_FALSE(ReadFile(server.pipe.get(), buffer.data(), 100, &bytes, &server.overlapped));
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  DWORD incomplete_bytes = 0;
  EXPECT_FALSE(GetOverlappedResult(server.pipe.get(), &server.overlapped, &incomplete_bytes, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
  std::thread writer([&] { WriteMessage(client.get(), Pattern(32, 9)); });
  EXPECT_EQ(server.Wait(), WAIT_OBJECT_0);
  writer.join();
  ASSERT_TRUE(GetOverlappedResult(server.pipe.get(), &server.overlapped, &bytes, FALSE));
  ASSERT_EQ(bytes, 32u);
  EXPECT_EQ(std::vector<char>(buffer.begin(), buffer.begin() + 32), Pattern(32, 9));
}

// The exit event ends the wait of a pending connect or read; CancelIo, then
// GetOverlappedResult with waiting, ends the operation, and the pipe stays usable.
TEST(Pipes, ExitEventEndsPendingConnectAndRead) {
  for (bool pending_read : {false, true}) {
    SCOPED_TRACE(pending_read ? "read" : "connect");
    const std::string name = PipeName(pending_read ? "exit-read" : "exit-connect");
    OverlappedServer server(name);
    Handle client;
    std::vector<char> buffer(64);
    DWORD bytes = 0;
    BOOL started;
    if (pending_read) {
      client.Reset(OpenClient(name));
      ASSERT_TRUE(server.Connect());
      started = ReadFile(server.pipe.get(), buffer.data(), 64, &bytes, &server.overlapped);
    } else {
      started = ConnectNamedPipe(server.pipe.get(), &server.overlapped);
    }
    ASSERT_FALSE(started);
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    std::thread exiter([&] { SetEvent(server.exit_event.get()); });
    EXPECT_EQ(server.Wait(), WAIT_OBJECT_0 + 1);
    exiter.join();
    ASSERT_TRUE(CancelIo(server.pipe.get()));
    SetLastError(0);
    EXPECT_FALSE(GetOverlappedResult(server.pipe.get(), &server.overlapped, &bytes, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));

    ResetEvent(server.exit_event.get());
    if (!pending_read) {
      client.Reset(OpenClient(name));
      ASSERT_TRUE(client.valid()) << GetLastError();
      ASSERT_TRUE(server.Connect()) << GetLastError();
    }
    ASSERT_TRUE(WriteMessage(client.get(), Pattern(40, 4)));
    ASSERT_EQ(server.Read(buffer.data(), 64, &bytes), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(std::vector<char>(buffer.begin(), buffer.begin() + bytes), Pattern(40, 4));
  }
}

// A read cancelled while a long message is arriving has completed nothing: the next read gets
// the whole message.
TEST(Pipes, CancelledReadLeavesAnArrivingMessageWhole) {
  const std::string name = PipeName("cancel-partial");
  OverlappedServer server(name);
  Handle client(OpenClient(name));
  ASSERT_TRUE(server.Connect());
  const std::vector<char> message = Pattern(4 << 20, 5);
  std::thread writer([&] { EXPECT_TRUE(WriteMessage(client.get(), message)); });
  std::vector<char> first(message.size());
  DWORD bytes = 0;
  if (!ReadFile(server.pipe.get(), first.data(), static_cast<DWORD>(first.size()), &bytes,
                &server.overlapped)) {
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    // Not waiting: whatever this takes in must not count as a completed read.
    GetOverlappedResult(server.pipe.get(), &server.overlapped, &bytes, FALSE);
    ASSERT_TRUE(CancelIo(server.pipe.get()));
    if (!GetOverlappedResult(server.pipe.get(), &server.overlapped, &bytes, TRUE)) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
      std::vector<char> second(message.size());
      ASSERT_EQ(server.Read(second.data(), static_cast<DWORD>(second.size()), &bytes),
                static_cast<DWORD>(ERROR_SUCCESS));
      first.swap(second);
    }
  }
  writer.join();
  ASSERT_EQ(bytes, message.size());
  EXPECT_TRUE(first == message);
}

TEST(Pipes, LongMessageGivesMoreDataThenTheRest) {
  for (bool wait_first : {false, true}) {
    SCOPED_TRACE(wait_first ? "pending read" : "message already there");
    const std::string name = PipeName(wait_first ? "more-pending" : "more-there");
    OverlappedServer server(name);
    Handle client(OpenClient(name));
    ASSERT_TRUE(server.Connect());
    const std::vector<char> message = Pattern(100, 6);
    std::vector<char> received;
    char part[40];
    DWORD bytes = 0;
    std::thread writer;
    if (wait_first) {
      ASSERT_FALSE(ReadFile(server.pipe.get(), part, sizeof part, &bytes, &server.overlapped));
      ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
      writer = std::thread([&] { WriteMessage(client.get(), message); });
      ASSERT_EQ(server.Wait(), WAIT_OBJECT_0);
      SetLastError(0);
      EXPECT_FALSE(GetOverlappedResult(server.pipe.get(), &server.overlapped, &bytes, FALSE));
    } else {
      ASSERT_TRUE(WriteMessage(client.get(), message));
      SetLastError(0);
      EXPECT_FALSE(ReadFile(server.pipe.get(), part, sizeof part, &bytes, &server.overlapped));
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
      // A read that fails at once need not fill in the count; the OVERLAPPED has it.
      EXPECT_FALSE(GetOverlappedResult(server.pipe.get(), &server.overlapped, &bytes, FALSE));
    }
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    ASSERT_EQ(bytes, 40u);
    received.insert(received.end(), part, part + bytes);
    EXPECT_EQ(server.Read(part, sizeof part, &bytes), static_cast<DWORD>(ERROR_MORE_DATA));
    received.insert(received.end(), part, part + bytes);
    EXPECT_EQ(server.Read(part, sizeof part, &bytes), static_cast<DWORD>(ERROR_SUCCESS));
    received.insert(received.end(), part, part + bytes);
    EXPECT_EQ(received, message);
    if (writer.joinable()) writer.join();
  }
}

TEST(Pipes, MessagesWrittenFromTwoThreadsArriveWhole) {
  const std::string name = PipeName("two-writers");
  OverlappedServer server(name);
  Handle client(OpenClient(name));
  ASSERT_TRUE(server.Connect());
  constexpr int kEach = 40;
  constexpr size_t kSize = 100 * 1024;
  auto write_all = [&](unsigned seed) {
    for (int i = 0; i < kEach; ++i) WriteMessage(client.get(), Pattern(kSize, seed));
  };
  std::thread a(write_all, 1u);
  std::thread b(write_all, 2u);
  std::vector<char> buffer(kSize + 1);
  int seen[3] = {0, 0, 0};
  for (int i = 0; i < 2 * kEach; ++i) {
    DWORD bytes = 0;
    ASSERT_EQ(server.Read(buffer.data(), static_cast<DWORD>(buffer.size()), &bytes),
              static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_EQ(bytes, kSize);
    buffer.resize(kSize);
    unsigned seed = buffer == Pattern(kSize, 1) ? 1 : buffer == Pattern(kSize, 2) ? 2 : 0;
    ASSERT_NE(seed, 0u) << "message " << i << " mixes two writes";
    ++seen[seed];
    buffer.resize(kSize + 1);
  }
  a.join();
  b.join();
  EXPECT_EQ(seen[1], kEach);
  EXPECT_EQ(seen[2], kEach);
}

// An overlapped write to a reader that has stopped reading goes pending instead of blocking;
// it completes once the reader takes the messages, or ends with ERROR_OPERATION_ABORTED when
// the writer cancels it, and the waits on its event and an exit event behave as for reads.
TEST(Pipes, OverlappedWriteToAStalledReaderPendsUntilReadOrCancelled) {
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "read");
    const std::string name = PipeName(cancel ? "write-cancel" : "write-read");
    OverlappedServer server(name);
    Handle client(OpenClient(name, GENERIC_WRITE, FILE_FLAG_OVERLAPPED));
    ASSERT_TRUE(client.valid());
    ASSERT_TRUE(server.Connect());
    Handle write_event(MakeEvent(true, false));
    Handle exit_event(MakeEvent(true, false));
    constexpr size_t kSize = 1 << 20;
    constexpr int kMaxWrites = 64;
    // Each message has its own buffer: a pending write keeps reading it.
    std::vector<std::vector<char>> messages;
    OVERLAPPED overlapped{};
    overlapped.hEvent = write_event.get();
    bool pending = false;
    while (!pending && static_cast<int>(messages.size()) < kMaxWrites) {
      messages.push_back(Pattern(kSize, static_cast<unsigned>(messages.size())));
      if (WriteFile(client.get(), messages.back().data(), static_cast<DWORD>(kSize), nullptr,
                    &overlapped)) {
        continue;
      }
      ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
      pending = true;
    }
    ASSERT_TRUE(pending) << "no write went pending after " << kMaxWrites << " MiB";
    HANDLE handles[2] = {write_event.get(), exit_event.get()};
    EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, 100), WAIT_TIMEOUT);
    DWORD bytes = 0;
    SetLastError(0);
    EXPECT_FALSE(GetOverlappedResult(client.get(), &overlapped, &bytes, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
    if (cancel) {
      SetEvent(exit_event.get());
      ASSERT_EQ(WaitForMultipleObjects(2, handles, FALSE, kWaitLimitMs), WAIT_OBJECT_0 + 1);
      ASSERT_TRUE(CancelIo(client.get()));
      SetLastError(0);
      EXPECT_FALSE(GetOverlappedResult(client.get(), &overlapped, &bytes, TRUE));
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
      continue;
    }
    // The writer waits on its own thread, as a sender does (the POSIX layer moves a pending
    // write forward inside that wait).
    DWORD writer_wait = WAIT_FAILED;
    std::thread writer([&] { writer_wait = WaitForMultipleObjects(2, handles, FALSE, kWaitLimitMs); });
    std::vector<char> buffer(kSize);
    size_t read_whole = 0;
    while (read_whole < messages.size() &&
           server.Read(buffer.data(), static_cast<DWORD>(buffer.size()), &bytes) == ERROR_SUCCESS &&
           bytes == kSize && buffer == messages[read_whole]) {
      ++read_whole;
    }
    // A failed read leaves the writer waiting: the exit event ends its wait.
    if (read_whole != messages.size()) SetEvent(exit_event.get());
    writer.join();
    ASSERT_EQ(read_whole, messages.size());
    ASSERT_EQ(writer_wait, WAIT_OBJECT_0);
    ASSERT_TRUE(GetOverlappedResult(client.get(), &overlapped, &bytes, FALSE));
    EXPECT_EQ(bytes, kSize);
  }
}

// ---- peers that go away --------------------------------------------------------------------

TEST(Pipes, ReadAfterThePeerClosedGivesBrokenPipe) {
  for (bool pending : {false, true}) {
    SCOPED_TRACE(pending ? "pending read" : "new read");
    const std::string name = PipeName(pending ? "gone-pending" : "gone-new");
    OverlappedServer server(name);
    Handle client(OpenClient(name));
    ASSERT_TRUE(server.Connect());
    ASSERT_TRUE(WriteMessage(client.get(), Pattern(3, 1)));
    char buffer[8];
    DWORD bytes = 0;
    // What the peer wrote before it went is still delivered.
    ASSERT_EQ(server.Read(buffer, sizeof buffer, &bytes), static_cast<DWORD>(ERROR_SUCCESS));
    if (pending) {
      ASSERT_FALSE(ReadFile(server.pipe.get(), buffer, sizeof buffer, &bytes, &server.overlapped));
      ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
      std::thread closer([&] { client.Reset(); });
      EXPECT_EQ(server.Wait(), WAIT_OBJECT_0);
      closer.join();
      SetLastError(0);
      EXPECT_FALSE(GetOverlappedResult(server.pipe.get(), &server.overlapped, &bytes, FALSE));
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
    } else {
      client.Reset();
      EXPECT_EQ(server.Read(buffer, sizeof buffer, &bytes), static_cast<DWORD>(ERROR_BROKEN_PIPE));
    }
  }
}

TEST(Pipes, WriteAfterThePeerClosedFailsWithoutSignal) {
  const std::string name = PipeName("write-gone");
  OverlappedServer server(name);
  Handle client(OpenClient(name));
  ASSERT_TRUE(server.Connect());
  server.pipe.Reset();
  // A raised SIGPIPE would end this process here.
  SetLastError(0);
  EXPECT_FALSE(WriteMessage(client.get(), Pattern(16, 2)));
  const DWORD code = GetLastError();
  EXPECT_TRUE(code == ERROR_BROKEN_PIPE || code == ERROR_NO_DATA) << code;
}

TEST(Pipes, ClosingAPipeAbortsItsPendingRead) {
  const std::string name = PipeName("close-pending");
  OverlappedServer server(name);
  Handle client(OpenClient(name));
  ASSERT_TRUE(server.Connect());
  std::vector<char> buffer(16, 'x');
  DWORD bytes = 0;
  ASSERT_FALSE(ReadFile(server.pipe.get(), buffer.data(), 16, &bytes, &server.overlapped));
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  server.pipe.Reset();
  EXPECT_EQ(WaitForSingleObject(server.io_event.get(), kWaitLimitMs), WAIT_OBJECT_0);
  EXPECT_NE(server.overlapped.Internal, static_cast<ULONG_PTR>(STATUS_PENDING));
  // Nothing reaches the buffer of an aborted read, also when the peer writes afterwards.
  WriteMessage(client.get(), Pattern(16, 3));
  EXPECT_EQ(buffer, std::vector<char>(16, 'x'));
}

// ---- across processes ----------------------------------------------------------------------

TEST(PipesAcrossProcesses, SixteenMiBMessagesArriveWholeAndInOrder) {
  const std::string name = PipeName("big");
  OverlappedServer server(name);
  constexpr size_t kSize = 16u << 20;
  PeerProcess peer("write|" + name + "|2|" + std::to_string(kSize));
  ASSERT_TRUE(peer.started());
  ASSERT_TRUE(server.Connect()) << GetLastError();
  std::vector<char> buffer(kSize);
  for (unsigned i = 0; i < 2; ++i) {
    DWORD bytes = 0;
    ASSERT_EQ(server.Read(buffer.data(), static_cast<DWORD>(buffer.size()), &bytes),
              static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_EQ(bytes, kSize);
    EXPECT_TRUE(buffer == Pattern(kSize, i)) << "message " << i;
  }
  DWORD bytes = 0;
  EXPECT_EQ(server.Read(buffer.data(), 16, &bytes), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  EXPECT_EQ(peer.Wait(), 0);
}

// Also a first instance: the name it held is free again once its process has ended.
TEST(PipesAcrossProcesses, InstanceOfAnEndedProcessGetsInNobodysWay) {
  for (const char* kind : {"plain", "first"}) {
    SCOPED_TRACE(kind);
    const std::string name = PipeName(std::string("stale-") + kind);
    PeerProcess peer("stale|" + name + "|" + kind);
    ASSERT_TRUE(peer.started());
    ASSERT_EQ(peer.Wait(), 0);
    SetLastError(0);
    EXPECT_EQ(OpenClient(name), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    OverlappedServer server(name, kServerOpenMode | FILE_FLAG_FIRST_PIPE_INSTANCE);
    ASSERT_TRUE(server.pipe.valid()) << GetLastError();
    Handle client(OpenClient(name));
    EXPECT_TRUE(client.valid()) << GetLastError();
  }
}

// ---- the first instance of a name ----------------------------------------------------------

constexpr DWORD kFirstOpenMode = kServerOpenMode | FILE_FLAG_FIRST_PIPE_INSTANCE;

// A first instance is refused while any instance of the name lives, made with the flag or
// without, and also once the earlier one has gone while a later one still lives. More
// instances without the flag may follow a first one. Once every instance and client is
// closed, a first instance can be made again.
TEST(Pipes, FirstInstanceIsRefusedWhileTheNameHasAnInstance) {
  PELTO_SKIP_UNDER_WINE("8.0 ignores FILE_FLAG_FIRST_PIPE_INSTANCE");
  for (bool earlier_first : {true, false}) {
    SCOPED_TRACE(earlier_first ? "the earlier instance was made first" : "made without the flag");
    const std::string name = PipeName(earlier_first ? "first-after-first" : "first-after-plain");
    OverlappedServer earlier(name, earlier_first ? kFirstOpenMode : kServerOpenMode);
    ASSERT_TRUE(earlier.pipe.valid()) << GetLastError();
    Handle client(OpenClient(name));
    ASSERT_TRUE(client.valid()) << GetLastError();
    SetLastError(0);
    EXPECT_EQ(MakeServer(name, kFirstOpenMode), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    Handle later(MakeServer(name));
    ASSERT_TRUE(later.valid()) << GetLastError();

    client.Reset();
    earlier.pipe.Reset();
    SetLastError(0);
    EXPECT_EQ(MakeServer(name, kFirstOpenMode), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

    later.Reset();
    OverlappedServer again(name, kFirstOpenMode);
    ASSERT_TRUE(again.pipe.valid()) << GetLastError();
    Handle again_client(OpenClient(name));
    EXPECT_TRUE(again_client.valid()) << GetLastError();
  }
}

// The test's end of a peer that makes an instance of a name: the gate over which the peer
// hears the test's words and tells its results.
class InstancePeer {
 public:
  InstancePeer(const std::string& name, const std::string& tag, bool first, bool on_word)
      : gate_(PipeName("gate-" + tag), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED),
        peer_("instance|" + name + "|" + PipeName("gate-" + tag) + "|" +
              (first ? "first" : "plain") + "|" + (on_word ? "on-word" : "at-once")) {}

  bool Connected() { return peer_.started() && gate_.Connect(); }
  bool Say() {
    const char word = 1;
    return gate_.Write(&word, 1);
  }
  // The next code the peer tells; ERROR_GEN_FAILURE (31) when none came.
  DWORD Hear() {
    DWORD code = ERROR_GEN_FAILURE;
    DWORD bytes = 0;
    if (gate_.Read(&code, sizeof code, &bytes) != ERROR_SUCCESS || bytes != sizeof code) {
      return ERROR_GEN_FAILURE;
    }
    return code;
  }
  // Lets the peer close its instance and end; its exit code.
  int Finish() {
    if (!Say() || Hear() != ERROR_SUCCESS) return -2;
    return peer_.Wait();
  }

 private:
  OverlappedServer gate_;
  PeerProcess peer_;
};

// Across processes the same: a name held in another process refuses a first instance here and
// the other way round, and once its holder has closed it, any process can make it first again.
TEST(PipesAcrossProcesses, FirstInstanceIsRefusedWhileAnotherProcessHoldsTheName) {
  PELTO_SKIP_UNDER_WINE("8.0 ignores FILE_FLAG_FIRST_PIPE_INSTANCE");
  for (bool peer_first : {true, false}) {
    const std::string kind = peer_first ? "first" : "plain";
    SCOPED_TRACE("the peer's instance made " + kind);
    const std::string name = PipeName("held-" + kind);
    InstancePeer holder(name, "holder-" + kind, peer_first, false);
    ASSERT_TRUE(holder.Connected()) << GetLastError();
    ASSERT_EQ(holder.Hear(), static_cast<DWORD>(ERROR_SUCCESS));
    SetLastError(0);
    EXPECT_EQ(MakeServer(name, kFirstOpenMode), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    ASSERT_EQ(holder.Finish(), 0);

    OverlappedServer mine(name, kFirstOpenMode);
    ASSERT_TRUE(mine.pipe.valid()) << GetLastError();
    InstancePeer refused(name, "refused-" + kind, true, false);
    ASSERT_TRUE(refused.Connected()) << GetLastError();
    EXPECT_EQ(refused.Hear(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(refused.Finish(), 0);

    mine.pipe.Reset();
    InstancePeer after(name, "after-" + kind, true, false);
    ASSERT_TRUE(after.Connected()) << GetLastError();
    EXPECT_EQ(after.Hear(), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(after.Finish(), 0);
  }
}

// Two processes that create the first instance of a name at the same moment: one gets it, the
// other is refused; also when both find the name's first instance left by a process that
// ended.
TEST(PipesAcrossProcesses, OfTwoProcessesMakingTheFirstInstanceAtOnceOneWins) {
  PELTO_SKIP_UNDER_WINE("8.0 ignores FILE_FLAG_FIRST_PIPE_INSTANCE");
  constexpr int kRounds = 30;
  for (int round = 0; round < kRounds; ++round) {
    const bool after_stale = round % 2 == 1;
    SCOPED_TRACE("round " + std::to_string(round) + (after_stale ? " after an ended one" : ""));
    const std::string name = PipeName("race-" + std::to_string(round));
    const std::string tag = "race-" + std::to_string(round);
    if (after_stale) {
      PeerProcess stale("stale|" + name + "|first");
      ASSERT_TRUE(stale.started());
      ASSERT_EQ(stale.Wait(), 0);
    }
    InstancePeer a(name, tag + "-a", true, true);
    InstancePeer b(name, tag + "-b", true, true);
    ASSERT_TRUE(a.Connected() && b.Connected()) << GetLastError();
    ASSERT_TRUE(a.Say() && b.Say());
    const std::multiset<DWORD> codes = {a.Hear(), b.Hear()};
    EXPECT_EQ(codes, (std::multiset<DWORD>{ERROR_SUCCESS, ERROR_ACCESS_DENIED}));
    EXPECT_EQ(a.Finish(), 0);
    EXPECT_EQ(b.Finish(), 0);
  }
}

// ---- what only the POSIX layer has: the private directory and the peer check ---------------

#ifndef _WIN32
// Points PELTO_PIPE_DIR elsewhere for one case.
class ScopedPipeDir {
 public:
  explicit ScopedPipeDir(const std::string& path) : saved_(getenv("PELTO_PIPE_DIR")) {
    setenv("PELTO_PIPE_DIR", path.c_str(), 1);
  }
  ~ScopedPipeDir() { setenv("PELTO_PIPE_DIR", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

std::vector<int> OpenDescriptors() {
  std::vector<int> fds;
  if (DIR* listing = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(listing)) {
      if (entry->d_name[0] != '.') fds.push_back(std::atoi(entry->d_name));
    }
    closedir(listing);
  }
  return fds;
}
#endif

TEST(PosixPipeDirectory, InsecureDirectoryIsRefused) {
  SKIP_ON_WINDOWS("the pipe directory checks");
#ifndef _WIN32
  char base_template[] = "/tmp/pelto-insecure-XXXXXX";
  ASSERT_NE(mkdtemp(base_template), nullptr);
  const std::string base = base_template;
  const std::string good = base + "/good";
  ASSERT_EQ(mkdir(good.c_str(), 0700), 0);
  struct Case {
    const char* what;
    std::string path;
  };
  std::vector<Case> cases = {
      {"symbolic link to a good directory", base + "/link"},
      {"open to group and others", base + "/open"},
      {"not a directory", base + "/file"},
  };
  ASSERT_EQ(symlink(good.c_str(), cases[0].path.c_str()), 0);
  ASSERT_EQ(mkdir(cases[1].path.c_str(), 0700), 0);
  ASSERT_EQ(chmod(cases[1].path.c_str(), 0755), 0);
  close(open(cases[2].path.c_str(), O_CREAT | O_WRONLY, 0600));
  if (geteuid() == 0) {
    cases.push_back({"owned by another user", base + "/foreign"});
    ASSERT_EQ(mkdir(cases[3].path.c_str(), 0700), 0);
    ASSERT_EQ(chown(cases[3].path.c_str(), 65534, 65534), 0);
  }
  const std::string name = PipeName("insecure");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedPipeDir dir(c.path);
    SetLastError(0);
    EXPECT_EQ(MakeServer(name), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    SetLastError(0);
    EXPECT_EQ(OpenClient(name), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  }
  {
    // The same name in the good directory works, so the refusals above came from the checks.
    ScopedPipeDir dir(good);
    Handle server(MakeServer(name));
    EXPECT_TRUE(server.valid()) << GetLastError();
  }
  std::string remove = "rm -rf '" + base + "'";
  EXPECT_EQ(std::system(remove.c_str()), 0);
#endif
}

TEST(PosixPipeDirectory, EveryDescriptorOfTheLayerIsCloseOnExec) {
  SKIP_ON_WINDOWS("descriptor flags");
#ifndef _WIN32
  const std::vector<int> before = OpenDescriptors();
  const std::string name = PipeName("cloexec");
  OverlappedServer server(name);
  Handle client(OpenClient(name));
  ASSERT_TRUE(server.Connect());
  char buffer[4];
  DWORD bytes = 0;
  ASSERT_FALSE(ReadFile(server.pipe.get(), buffer, sizeof buffer, &bytes, &server.overlapped));
  const std::vector<int> after = OpenDescriptors();
  int new_descriptors = 0;
  for (int fd : after) {
    if (std::find(before.begin(), before.end(), fd) != before.end()) continue;
    const int flags = fcntl(fd, F_GETFD);
    if (flags < 0) continue;  // the listing's own descriptor
    ++new_descriptors;
    EXPECT_TRUE(flags & FD_CLOEXEC) << "descriptor " << fd;
  }
  EXPECT_GT(new_descriptors, 0);
  CancelIo(server.pipe.get());
#endif
}

// The check is on the user: a peer in the server's own group is refused as well.
TEST(PosixPeers, ConnectionOfAnotherUserIsRefused) {
  SKIP_ON_WINDOWS("peer credentials of Unix-domain sockets");
#ifndef _WIN32
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run a peer as another user";
  struct Case {
    const char* what;
    const char* group;
  };
  const Case cases[] = {
      {"another user and group", "other"},
      {"another user in the same group", "same"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = PipeName(std::string("foreign-") + c.group);
    OverlappedServer server(name);
    ASSERT_FALSE(ConnectNamedPipe(server.pipe.get(), &server.overlapped));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    PeerProcess peer("foreign|" + name + "|" + c.group);
    ASSERT_TRUE(peer.started());
    // The waits drive the pending connect, which accepts and refuses the foreign connection.
    int code = -1;
    DWORD waited = WAIT_TIMEOUT;
    for (int i = 0; i < 300 && code < 0 && waited == WAIT_TIMEOUT; ++i) {
      waited = server.Wait(100);
      code = peer.Wait(false);
    }
    if (waited != WAIT_TIMEOUT) {
      // Closing the server ends the peer's read of the connection it was given.
      server.pipe.Reset();
      ADD_FAILURE() << "a connection of another user was accepted";
      continue;
    }
    EXPECT_EQ(code, 0) << "10/11: the layer let the peer open the pipe; 2x: raw connect";
    Handle client(OpenClient(name));
    ASSERT_TRUE(client.valid()) << GetLastError();
    EXPECT_EQ(server.Wait(), WAIT_OBJECT_0);
  }
#endif
}

// An open of an instance whose backlog another user filled ends as busy, instead of waiting
// for as long as the server takes no connection, and gives its claim on the instance back:
// once the server has refused the queued connections, the next open lands.
TEST(PosixPeers, OpenOfAnInstanceWithAFullBacklogEndsBusyAndLeavesItFree) {
  SKIP_ON_WINDOWS("Unix-domain socket backlogs");
#ifndef _WIN32
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run a peer as another user";
  const std::string name = PipeName("full");
  OverlappedServer server(name);
  PeerProcess filler("fill|" + name);
  ASSERT_TRUE(filler.started());
  ASSERT_EQ(filler.Wait(), 0) << "2x: the backlog could not be filled";
  Handle opened_event(MakeEvent(true, false));
  HANDLE opened = INVALID_HANDLE_VALUE;
  DWORD code = 0;
  std::thread opener([&] {
    opened = OpenClient(name);
    code = GetLastError();
    SetEvent(opened_event.get());
  });
  const bool ended = WaitForSingleObject(opened_event.get(), kWaitLimitMs) == WAIT_OBJECT_0;
  // The server's connect takes the queued connections and refuses them; an open that still
  // waits then gets in, so that the thread ends either way.
  const BOOL connected = ConnectNamedPipe(server.pipe.get(), &server.overlapped);
  const DWORD connect_code = GetLastError();
  opener.join();
  Handle client(opened);
  ASSERT_TRUE(ended) << "CreateFileA waited for as long as the backlog stayed full";
  EXPECT_FALSE(client.valid());
  EXPECT_EQ(code, static_cast<DWORD>(ERROR_PIPE_BUSY));
  ASSERT_FALSE(connected);
  ASSERT_EQ(connect_code, static_cast<DWORD>(ERROR_IO_PENDING));
  client.Reset(OpenClient(name));
  ASSERT_TRUE(client.valid()) << "the failed open kept the instance: " << GetLastError();
  EXPECT_EQ(server.Wait(), WAIT_OBJECT_0);
#endif
}

// An open whose connect the socket's permissions refuse gives its claim back too: with the
// permissions restored, the next open lands.
TEST(PosixPeers, OpenRefusedByTheSocketsPermissionsLeavesTheInstanceFree) {
  SKIP_ON_WINDOWS("file permissions of Unix-domain sockets");
#ifndef _WIN32
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run a peer without capabilities";
  const std::string name = PipeName("no-access");
  OverlappedServer server(name);
  sockaddr_un address;
  ASSERT_TRUE(FreeInstanceAddress(&address));
  ASSERT_EQ(chmod(address.sun_path, 0), 0);
  PeerProcess peer("no-override|" + name);
  ASSERT_TRUE(peer.started());
  EXPECT_EQ(peer.Wait(), 0) << "10/11: the open did not fail as refused; 3x: capabilities";
  ASSERT_TRUE(FreeInstanceAddress(&address)) << "the failed open kept the instance";
  ASSERT_EQ(chmod(address.sun_path, 0700), 0);
  Handle client(OpenClient(name));
  ASSERT_TRUE(client.valid()) << GetLastError();
  EXPECT_TRUE(server.Connect());
#endif
}

}  // namespace

#ifndef _WIN32
// Runs `body` in a forked process as user and group `uid`, without the variables that name the
// pipe directory, so that the layer takes its default directory; the body's result is the exit
// code.
template <class Body>
int RunForkedAs(uid_t uid, bool keep_fs_root, Body body) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, 0) != 0) _exit(30);
    if (keep_fs_root) setfsuid(0);
    _exit(body());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// 0 when both the server and the client end are refused with ERROR_ACCESS_DENIED.
int BothEndsRefused(const std::string& name) {
  SetLastError(0);
  if (MakeServer(name) != INVALID_HANDLE_VALUE) return 10;
  if (GetLastError() != ERROR_ACCESS_DENIED) return 11;
  SetLastError(0);
  if (OpenClient(name) != INVALID_HANDLE_VALUE) return 20;
  return GetLastError() == ERROR_ACCESS_DENIED ? 0 : 21;
}
#endif

// Another user plants something where a user's default pipe directory goes (no variable names
// one): the user's ends refuse it rather than serve or reach pipes in it.
TEST(PosixPeers, APlantedDefaultDirectoryIsRefused) {
  SKIP_ON_WINDOWS("the pipe directory checks");
#ifndef _WIN32
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to act as two other users";
  // Users of their own per run, so that runs side by side never share the default directory.
  const uid_t owner = 40000 + static_cast<uid_t>(getpid() % 20000);
  const uid_t squatter = 65534;
  const std::string path = "/tmp/pelto-pipes-" + std::to_string(owner);
  const std::string elsewhere = path + "-elsewhere";
  auto clear = [&] {
    std::string remove = "rm -rf '" + path + "' '" + elsewhere + "'";
    return std::system(remove.c_str());
  };
  struct Case {
    const char* what;
    bool (*plant)(const std::string& path, const std::string& elsewhere, uid_t owner,
                  uid_t squatter);
  };
  const Case cases[] = {
      {"a directory of another user",
       [](const std::string& path, const std::string&, uid_t, uid_t squatter) {
         return mkdir(path.c_str(), 0700) == 0 && chown(path.c_str(), squatter, squatter) == 0;
       }},
      {"a symbolic link to another user's directory",
       [](const std::string& path, const std::string& elsewhere, uid_t, uid_t squatter) {
         return mkdir(elsewhere.c_str(), 0700) == 0 &&
                chown(elsewhere.c_str(), squatter, squatter) == 0 &&
                symlink(elsewhere.c_str(), path.c_str()) == 0 &&
                lchown(path.c_str(), squatter, squatter) == 0;
       }},
      {"a symbolic link to a directory of the user",
       [](const std::string& path, const std::string& elsewhere, uid_t owner, uid_t squatter) {
         return mkdir(elsewhere.c_str(), 0700) == 0 &&
                chown(elsewhere.c_str(), owner, owner) == 0 &&
                symlink(elsewhere.c_str(), path.c_str()) == 0 &&
                lchown(path.c_str(), squatter, squatter) == 0;
       }},
  };
  const std::string name = PipeName("planted");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(clear(), 0);
    ASSERT_TRUE(c.plant(path, elsewhere, owner, squatter)) << errno;
    EXPECT_EQ(RunForkedAs(owner, false, [&] {
                unsetenv("PELTO_PIPE_DIR");
                unsetenv("XDG_RUNTIME_DIR");
                return BothEndsRefused(name);
              }),
              0)
        << "1x: the server end was made; 2x: the client end was opened";
  }
  // Without a plant the same user makes the directory and serves in it.
  ASSERT_EQ(clear(), 0);
  EXPECT_EQ(RunForkedAs(owner, false, [&] {
              unsetenv("PELTO_PIPE_DIR");
              unsetenv("XDG_RUNTIME_DIR");
              return MakeServer(name) != INVALID_HANDLE_VALUE ? 0 : 1;
            }),
            0);

  // Nor can the other user squat in the user's directory once it stands, pointed there by the
  // variable, with or without the owner's file access.
  for (bool keep_fs_root : {false, true}) {
    SCOPED_TRACE(keep_fs_root ? "with the owner's file access" : "as itself");
    EXPECT_EQ(RunForkedAs(squatter, keep_fs_root, [&] {
                setenv("PELTO_PIPE_DIR", path.c_str(), 1);
                return BothEndsRefused(name);
              }),
              0);
  }
  EXPECT_EQ(clear(), 0);
#endif
}
