// How the child ends once its host has gone: closed by the host (the test as the host's raw
// end, with the child process of its own), or killed (the test started again as the host).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "channel_test_support.h"
#include "e2e_support.h"
#include "platform/win32.h"
#include "support/message_window.h"
#include "support/scratch_directory.h"
#include "windows/wine_differences.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#endif

namespace e2e {
namespace {

using channel_test::RawPipe;

constexpr char kFlushLine[] = "flush async log queue...";

std::vector<std::string> Lines(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();  // CR LF on Windows
    lines.push_back(line);
  }
  return lines;
}

// The messages of the lines ("[date][thread]-message").
std::vector<std::string> Messages(const fs::path& file) {
  std::vector<std::string> messages;
  for (const std::string& line : Lines(file)) {
    size_t dash = line.find("]-");
    messages.push_back(dash == std::string::npos ? line : line.substr(dash + 2));
  }
  return messages;
}

size_t FlushLinesAtEnd(const fs::path& file) {
  std::vector<std::string> messages = Messages(file);
  size_t count = 0;
  for (auto it = messages.rbegin(); it != messages.rend() && *it == kFlushLine; ++it) ++count;
  return count;
}

// ---- the test as the host's raw end: pipes and the child process of its own ----

// The header of a message, as the channel writes it.
struct Header {
  uint8_t kind = 0;
  int64_t id = 0;
  uint32_t category = 0;
  uint32_t type = 0;
  uint32_t length = 0;
};

Header ParseHeader(const std::string& bytes) {
  auto get = [&](size_t offset, size_t width) {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) value |= uint64_t(uint8_t(bytes[offset + i])) << (8 * i);
    return value;
  };
  Header header;
  header.kind = static_cast<uint8_t>(get(0, 1));
  header.id = static_cast<int64_t>(get(8, 8));
  header.category = static_cast<uint32_t>(get(16, 4));
  header.type = static_cast<uint32_t>(get(20, 4));
  header.length = static_cast<uint32_t>(get(24, 4));
  return header;
}

// The child started by the test itself, its standard error read back at the end.
class Child {
 public:
  bool Start(const std::string& log_dir) {
    SECURITY_ATTRIBUTES inherit{};
    inherit.nLength = sizeof(inherit);
    inherit.bInheritHandle = TRUE;
    if (!CreatePipe(&error_read_, &error_write_, &inherit, 0)) return false;
    std::wstring line = L"\"" + Wide(ChildPath()) + L"\" \"-log_dir=" + Wide(log_dir) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdError = error_write_;
    PROCESS_INFORMATION info{};
    BOOL ok = CreateProcessW(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                             &startup, &info);
    CloseHandle(error_write_);
    error_write_ = nullptr;
    if (!ok) return false;
    CloseHandle(info.hThread);
    process_ = info.hProcess;
    return true;
  }
  ~Child() {
    if (process_ != nullptr) {
      TerminateProcess(process_, 1);
      CloseHandle(process_);
    }
    if (error_read_ != nullptr) CloseHandle(error_read_);
  }
  // The exit code once the child ended within `ms`, else -1.
  long WaitExit(DWORD ms) {
    if (WaitForSingleObject(process_, ms) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    return static_cast<long>(code);
  }
  std::string StdErr() {
    std::string text;
    char buffer[4096];
    DWORD count = 0;
    while (ReadFile(error_read_, buffer, sizeof(buffer), &count, nullptr) && count > 0) {
      text.append(buffer, count);
    }
    return text;
  }

 private:
  HANDLE process_ = nullptr;
  HANDLE error_read_ = nullptr;
  HANDLE error_write_ = nullptr;
};


// Without the manager: the test holds the host's pipes and closes them itself.
TEST_F(E2eTest, TheChildEndsWithStatusZeroWithinTwoSecondsOnceTheHostClosesTheConnection) {
  RawPipe own;
  ASSERT_TRUE(own.Create(std::string(kPipe) + "-server")) << own.error();
  pelto::test::ScratchDirectory scratch("e2e-close");
  std::string logs = LogDir(scratch);
  Child child;
  ASSERT_TRUE(child.Start(logs));
  ASSERT_TRUE(own.Connect(10000)) << own.error();
  std::string bytes;
  ASSERT_TRUE(own.Read(bytes)) << own.error();
  ASSERT_EQ(bytes.size(), 32u);
  Header hello = ParseHeader(bytes);
  EXPECT_EQ(hello.category, 0u);
  EXPECT_EQ(hello.type, 0u);
  RawPipe to_child;
  ASSERT_TRUE(to_child.Open(std::string(kPipe) + "-client")) << to_child.error();

  auto request = [&](int64_t id, uint32_t type, const std::string& payload) {
    ASSERT_TRUE(to_child.Write(channel_test::HeaderBytes(2, id, 1, type, payload.size())));
    if (!payload.empty()) {
      ASSERT_TRUE(to_child.Write(payload));
    }
  };
  auto expect_reply = [&](int64_t id, uint32_t type) {
    std::string reply;
    ASSERT_TRUE(own.Read(reply)) << own.error();
    Header header = ParseHeader(reply);
    EXPECT_EQ(header.kind, 1);
    EXPECT_EQ(header.id, id);
    EXPECT_EQ(header.type, type);
    EXPECT_EQ(header.length, 0u);
  };

  // CloseWindow reaches a window procedure (Windows: this process's window, across
  // processes; there are no windows on POSIX, and the request is still answered).
#ifdef _WIN32
  pelto::test::MessageWindow window;
  request(11, 0, UInt64Field(reinterpret_cast<uintptr_t>(window.handle())));
#else
  request(11, 0, UInt64Field(0x1234));
#endif
  expect_reply(11, 0);
#ifdef _WIN32
  EXPECT_EQ(pelto::test::MessageWindow::closes(), 1);
#endif

  request(12, 2, StringField("log 2 sdk%20line%20for%20the%20file"));
  expect_reply(12, 2);
  request(13, 3, StringField("echo whole"));
  // The reply to 13 and the SDK's echo, a request of the child's own from an SDK thread, come
  // in either order; answering the echo is the host's part.
  bool replied = false;
  std::string echo;
  while (!replied || echo.empty()) {
    std::string bytes;
    ASSERT_TRUE(own.Read(bytes)) << own.error();
    Header header = ParseHeader(bytes);
    if (header.kind == 1) {
      EXPECT_EQ(header.id, 13);
      EXPECT_EQ(header.length, 0u);
      replied = true;
      continue;
    }
    EXPECT_EQ(header.type, 10u);
    ASSERT_TRUE(own.Read(echo)) << own.error();
    ASSERT_TRUE(own.Write(channel_test::HeaderBytes(1, header.id, 1, 10, 0)));
  }
  EXPECT_EQ(echo, StringField("HandleCommand3:echo whole"));

  auto closed = std::chrono::steady_clock::now();
  to_child.Close();
  own.Close();
  EXPECT_EQ(child.WaitExit(static_cast<DWORD>((2s + kLoadMargin) / 1ms)), 0);
  EXPECT_LE(std::chrono::steady_clock::now() - closed, 2s + kLoadMargin);
  EXPECT_EQ(child.StdErr(), "");

  fs::path file;
  unsigned long pid = 0;
  ASSERT_TRUE(FindChildLog(logs, file, pid));
  EXPECT_EQ(FlushLinesAtEnd(file), 10u);
  std::vector<std::string> messages = Messages(file);
  auto has = [&](const std::string& text) {
    return std::find(messages.begin(), messages.end(), text) != messages.end();
  };
  EXPECT_TRUE(has("Run"));
  EXPECT_TRUE(has("InitChannel success"));
  EXPECT_TRUE(has("sdk line for the file"));
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
    return m.rfind("[PeltoIpcChannel]", 0) == 0;
  }));
}

// ---- the host killed: the test starts itself again as the host ----

const char kHostPeerMode[] = "PELTO_E2E_HOST_PEER";
// A command the host peer sends to the SDK before it waits for the word.
const char kHostPeerCommand[] = "PELTO_E2E_HOST_PEER_COMMAND";

// The host dies while the connection is idle, and while two threads of the SDK call sinks that
// wait for the host's replies. On Linux the stand-in SDK lets its threads finish their calls
// before the child ends, so their number is kept to what the child gets through at once
// without a host; on Windows the exit ends them wherever they are.
TEST_F(E2eTest, TheChildEndsWithinTwoSecondsWhenTheHostIsKilled) {
#ifndef _WIN32
  // The child, orphaned by the killed host, comes to this process, which can then see its
  // exit status.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
#endif
  for (const char* command : {"", "click*20000/2 busy"}) {
    SCOPED_TRACE(command);
    if (*command != '\0' && pelto::test::UnderWine()) {
      // Wine 8.0: a thread ended by the exit inside ntdll's wait-on-address code leaves its
      // spin lock held, and the exiting thread's next heap free then spins on it for good.
      std::printf("Wine 8.0 can hang a process that exits while its threads are busy on the "
                  "heap; case skipped\n");
      continue;
    }
    pelto::test::ScratchDirectory scratch("e2e-killed");
    std::string logs = LogDir(scratch);
    std::string go = logs + "-go";
    std::error_code error;
    fs::remove(go, error);
    channel_test::PeerProcess peer;
    ASSERT_TRUE(peer.Start(
        {"--gtest_filter=E2eHostPeer.DISABLED_Main", "--gtest_also_run_disabled_tests"},
        {{kHostPeerMode, logs}, {kHostPeerCommand, command}}));
    fs::path file;
    unsigned long pid = 0;
    ASSERT_TRUE(WaitForChildLog(logs, file, pid));
#ifdef _WIN32
    HANDLE process = OpenProcess(
        SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, pid);
    ASSERT_NE(process, nullptr);
#endif
    std::ofstream(go).put('1');
    EXPECT_EQ(peer.Wait(20000), channel_test::kKilledExitCode);
    auto killed = std::chrono::steady_clock::now();
    long status = -1;
#ifdef _WIN32
    if (WaitForSingleObject(process, static_cast<DWORD>((2s + kLoadMargin) / 1ms)) == WAIT_OBJECT_0) {
      DWORD code = 0;
      GetExitCodeProcess(process, &code);
      status = static_cast<long>(code);
    } else {
      // A child that outlives the test would keep the runner's output open, and the test
      // from ending there.
      TerminateProcess(process, 1);
      WaitForSingleObject(process, 10000);
    }
    CloseHandle(process);
#else
    for (; std::chrono::steady_clock::now() - killed < 2s + kLoadMargin;
         std::this_thread::sleep_for(5ms)) {
      int wait_status = 0;
      if (waitpid(static_cast<pid_t>(pid), &wait_status, WNOHANG) == static_cast<pid_t>(pid)) {
        status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
        break;
      }
    }
    if (status == -1) {
      kill(static_cast<pid_t>(pid), SIGKILL);
      waitpid(static_cast<pid_t>(pid), nullptr, 0);
    }
#endif
    EXPECT_EQ(status, 0);
    EXPECT_LE(std::chrono::steady_clock::now() - killed, 2s + kLoadMargin);
    EXPECT_EQ(FlushLinesAtEnd(file), 10u);
  }
}

// The host of the test above: launches the child, waits for the test's word, and dies.
TEST(E2eHostPeer, DISABLED_Main) {
  std::string logs = channel_test::GetEnv(kHostPeerMode);
  ASSERT_FALSE(logs.empty());
  Host& host = NewHost();
  host.Launch(static_cast<uint32_t>(ProcessRunMode::Normal), logs);
  ASSERT_TRUE(host.WaitFor("status:1"));
  const std::string command = channel_test::GetEnv(kHostPeerCommand);
  if (!command.empty()) {
    Send2(command);
    // Dies only once the sinks run.
    ASSERT_TRUE(host.WaitFor("click:busy"));
  }
  for (int waited = 0; waited < 15000 && !fs::exists(logs + "-go"); waited += 10) {
    std::this_thread::sleep_for(10ms);
  }
  channel_test::KillThisProcess();
}

}  // namespace
}  // namespace e2e
