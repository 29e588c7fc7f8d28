// Two hosts of one user at once, each a process of its own with its own manager, on the fixed
// pipe names: the first owns the names, the second is refused and never meets the first's
// child, and it connects once the first has gone. The hosts are this program started again
// (TwoHostsPeer.DISABLED_Main), told what to do on their standard input; they tell everything
// the library reports on their standard output, one line each.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channel_test_support.h"
#include "e2e_support.h"
#include "pelto/process_manager.h"
#include "platform/win32.h"
#include "support/process_support.h"
#include "support/scratch_directory.h"
#include "windows/wine_differences.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kWait = 20s;
constexpr wchar_t kChildMutexName[] = L"{1F91C466-648D-4C14-A436-021501150BAF}";

std::wstring OwnPath() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return path;
}

// A host peer, its standard input and output on pipes of the test's.
class HostProcess {
 public:
  HostProcess() = default;
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  ~HostProcess() {
    if (process_ != nullptr) {
      TerminateProcess(process_, 1);
      WaitForSingleObject(process_, INFINITE);
      CloseHandle(process_);
    }
    if (to_peer_ != nullptr) CloseHandle(to_peer_);
    if (reader_.joinable()) reader_.join();
    if (from_peer_ != nullptr) CloseHandle(from_peer_);
  }

  bool Start() {
    SECURITY_ATTRIBUTES inheritable{};
    inheritable.nLength = sizeof inheritable;
    inheritable.bInheritHandle = TRUE;
    HANDLE in_read = nullptr;
    HANDLE out_write = nullptr;
    if (!CreatePipe(&in_read, &to_peer_, &inheritable, 0)) return false;
    if (!CreatePipe(&from_peer_, &out_write, &inheritable, 0)) {
      CloseHandle(in_read);
      return false;
    }
    // The test's ends stay here, so that each pipe breaks once its other side has gone.
    SetHandleInformation(to_peer_, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(from_peer_, HANDLE_FLAG_INHERIT, 0);
    std::wstring line = L"\"" + OwnPath() +
                        L"\" --gtest_filter=TwoHostsPeer.DISABLED_Main"
                        L" --gtest_also_run_disabled_tests";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in_read;
    startup.hStdOutput = out_write;
    startup.hStdError = out_write;
    PROCESS_INFORMATION info{};
    const BOOL started = CreateProcessW(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &startup, &info);
    CloseHandle(in_read);
    CloseHandle(out_write);
    if (!started) return false;
    CloseHandle(info.hThread);
    process_ = info.hProcess;
    reader_ = std::thread([this] { ReadLines(); });
    return true;
  }

  // One line to the peer.
  bool Tell(const std::string& word) {
    const std::string line = word + "\n";
    DWORD written = 0;
    return WriteFile(to_peer_, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) &&
           written == line.size();
  }

  // Waits until the peer has told `line` `times` times; false once the time is up or the
  // peer has gone without.
  bool WaitForLine(const std::string& line, size_t times = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, kWait, [&] { return CountLocked(line) >= times || ended_; });
    return CountLocked(line) >= times;
  }
  // Waits until one of the lines is told.
  bool WaitForAny(const std::vector<std::string>& lines) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto told = [&] {
      return std::any_of(lines.begin(), lines.end(),
                         [&](const std::string& line) { return CountLocked(line) > 0; });
    };
    cv_.wait_for(lock, kWait, [&] { return told() || ended_; });
    return told();
  }

  size_t Count(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    return CountLocked(line);
  }
  // The lines told that begin with `prefix`, in their order.
  std::vector<std::string> Told(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> told;
    for (const std::string& line : lines_) {
      if (line.rfind(prefix, 0) == 0) told.push_back(line);
    }
    return told;
  }
  // Whether a library log line held `part`.
  bool Logged(const std::string& part) {
    const std::vector<std::string> log = Told("log:");
    return std::any_of(log.begin(), log.end(),
                       [&](const std::string& line) { return line.find(part) != std::string::npos; });
  }

  // The exit code once the peer has ended within `ms`, else -1.
  int WaitExit(DWORD ms) {
    if (WaitForSingleObject(process_, ms) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    return static_cast<int>(code);
  }

 private:
  static bool IsReport(const std::string& line) {
    for (const char* prefix : {"log:", "status:", "report:", "sent:", "global:", "ready"}) {
      if (line.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

  size_t CountLocked(const std::string& line) const {
    return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), line));
  }

  void ReadLines() {
    std::string pending;
    char buffer[4096];
    DWORD count = 0;
    while (ReadFile(from_peer_, buffer, sizeof buffer, &count, nullptr) && count > 0) {
      pending.append(buffer, count);
      for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();  // CR LF on Windows
        // What is not a report of the library (the peer's test output, a sanitizer's
        // findings) shows in the test's own output.
        if (!IsReport(line)) std::cout << "  host peer: " << line << std::endl;
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(std::move(line));
        cv_.notify_all();
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    cv_.notify_all();
  }

  HANDLE process_ = nullptr;
  HANDLE to_peer_ = nullptr;
  HANDLE from_peer_ = nullptr;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool ended_ = false;
};

class TwoHostsTest : public ::testing::Test {
 protected:
  // Natively the hosts and their children share this test's private pipe directory, so that
  // only they meet on the fixed names.
  void SetUp() override { channel_test::UsePrivatePipeDir(); }
};

TEST_F(TwoHostsTest, TheSecondHostIsRefusedUntilTheFirstHasGoneAndNeverMeetsItsChild) {
  PELTO_SKIP_UNDER_WINE("8.0 ignores FILE_FLAG_FIRST_PIPE_INSTANCE: nothing refuses a second host");
  pelto::test::ScratchDirectory scratch("two-hosts");
  const std::string logs[2] = {(scratch.path() / "logs-0").string(),
                               (scratch.path() / "logs-1").string()};
  HostProcess hosts[2];
  for (HostProcess& host : hosts) ASSERT_TRUE(host.Start());
  for (HostProcess& host : hosts) ASSERT_TRUE(host.WaitForLine("ready"));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(hosts[i].Tell("launch " + logs[i]));
  for (HostProcess& host : hosts) ASSERT_TRUE(host.WaitForAny({"status:1", "status:0"}));
  const int owner_index = hosts[0].Count("status:1") > 0 ? 0 : 1;
  HostProcess& owner = hosts[owner_index];
  HostProcess& second = hosts[1 - owner_index];

  // The second launch is refused at its channel and starts nothing.
  EXPECT_EQ(owner.Told("status:"), std::vector<std::string>{"status:1"});
  EXPECT_EQ(second.Told("status:"), std::vector<std::string>{"status:0"});
  EXPECT_TRUE(second.Logged("CreateNamedPipeA failed: winerr = 5."));
  EXPECT_TRUE(second.Logged("InitChannel failed: error_code:11090012 "));
  EXPECT_FALSE(second.Logged("Create process"));

  // Launched again while the first host's child surely runs and the sign of a running child
  // is held (a real child may hold it itself), the second host is refused as before: its
  // start step, which would end the first "Quillion.exe" of the process list, is never
  // reached. The list may hold other processes of the name (the system's on Windows, this
  // pipe directory's on POSIX), so the sign is held only while that first one is the first
  // host's child, and only now, when no start step of this case may run otherwise.
  fs::path log_file;
  unsigned long pid = 0;
  ASSERT_TRUE(e2e::WaitForChildLog(logs[owner_index], log_file, pid, kWait));
  HANDLE child_sign = nullptr;
  if (process_test::FirstListedChild() == pid) {
    child_sign = CreateMutexW(nullptr, FALSE, kChildMutexName);
    ASSERT_NE(child_sign, nullptr);
  } else {
    std::cout << "  another process named like the child is listed first: no sign held\n";
  }
  ASSERT_TRUE(second.Tell("launch " + logs[1 - owner_index]));
  ASSERT_TRUE(second.WaitForLine("status:0", 2));
  if (child_sign != nullptr) CloseHandle(child_sign);
  EXPECT_EQ(second.Told("status:"), (std::vector<std::string>{"status:0", "status:0"}));
  EXPECT_FALSE(second.Logged("Create process"));

  // The first host's child still serves it, and only it: its SDK echoes the first host's
  // command back there, and the second host's command goes nowhere.
  ASSERT_TRUE(second.Tell("send echo from-the-second"));
  ASSERT_TRUE(owner.Tell("send echo from-the-first"));
  ASSERT_TRUE(second.WaitForLine("sent:echo from-the-second"));
  ASSERT_TRUE(owner.WaitForLine("report:HandleCommand2:echo from-the-first"));
  EXPECT_FALSE(owner.Logged("Process exit"));
  EXPECT_EQ(owner.Told("status:"), std::vector<std::string>{"status:1"});

  // The first host dies while an SDK call holds its child, which so goes on for a while with
  // its ends of the dead host's pipes; the second host's next launch connects meanwhile.
  ASSERT_TRUE(owner.Tell("send report+15000! held"));
  ASSERT_TRUE(owner.WaitForLine("sent:report+15000! held"));
  ASSERT_TRUE(owner.Tell("die"));
  EXPECT_EQ(owner.WaitExit(20000), channel_test::kKilledExitCode);
  HANDLE dying_child = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid);
  ASSERT_NE(dying_child, nullptr);
  ASSERT_TRUE(second.Tell("launch " + logs[1 - owner_index]));
  ASSERT_TRUE(second.WaitForLine("status:1"));
  EXPECT_EQ(WaitForSingleObject(dying_child, 0), static_cast<DWORD>(WAIT_TIMEOUT))
      << "the first host's child ended before the second host connected";
  ASSERT_TRUE(second.Tell("send echo again-from-the-second"));
  ASSERT_TRUE(second.WaitForLine("report:HandleCommand2:echo again-from-the-second"));
  TerminateProcess(dying_child, 1);
  CloseHandle(dying_child);

  // Neither heard the other's traffic.
  EXPECT_EQ(owner.Told("report:"),
            std::vector<std::string>{"report:HandleCommand2:echo from-the-first"});
  EXPECT_EQ(second.Told("report:"),
            std::vector<std::string>{"report:HandleCommand2:echo again-from-the-second"});
}

// ---- the host peer ----

// Prints every report of the library as one line on standard output.
class PeerHost : public IProcessManagerListener,
                 public IPeltoDanmuGeneralReportCallback,
                 public IPeltoLogListener {
 public:
  static void Say(const std::string& line) {
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    std::cout << line << std::endl;
  }

  void OnConnectStatus(bool connected) override { Say(connected ? "status:1" : "status:0"); }
  void Reserved() override {}
  void OnGlobalEvent(int value) override { Say("global:" + std::to_string(value)); }
  void OnGeneralReport(PeltoStringView report) override {
    Say("report:" + std::string(report.data, report.size));
  }
  void OnLog(PeltoLogLevel, const wchar_t* text) override {
    std::string narrow;
    for (const wchar_t* c = text; *c != L'\0'; ++c) {
      narrow += *c == L'\n' ? ' ' : static_cast<char>(*c < 0x80 ? *c : '?');
    }
    Say("log:" + narrow);
  }
};

// Words: "launch LOG_DIR" launches the stand-in child, "send TEXT" sends the text with
// SendCommand2 and tells "sent:TEXT" once the call has returned, "die" ends the process as a
// kill from outside would.
TEST(TwoHostsPeer, DISABLED_Main) {
  static PeerHost host;  // the library may call it until the process ends
  IProcessManager& manager = IProcessManager::GetInstance();
  manager.SetLogListener(&host);
  manager.SetDanmuGeneralReportCallback(&host);
  PeerHost::Say("ready");
  for (std::string line; std::getline(std::cin, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("launch ", 0) == 0) {
      const std::wstring exe = e2e::Wide(e2e::ChildPath());
      const std::wstring logs = e2e::Wide(line.substr(7));
      ProcessRunParams params{};
      params.run_mode = static_cast<uint32_t>(ProcessRunMode::Normal);
      params.exe_path = exe.c_str();
      params.log_dir = logs.c_str();
      params.log_zip = L"";
      params.version = L"1";
      params.guid = L"two-hosts";
      params.appdata_path = L"";
      manager.LaunchSubProcess(params, &host);
    } else if (line.rfind("send ", 0) == 0) {
      const std::string text = line.substr(5);
      manager.SendCommand2(PeltoStringView{text.data(), text.size()});
      PeerHost::Say("sent:" + text);
    } else if (line == "die") {
      channel_test::KillThisProcess();
    }
  }
  // The test has gone: leave without running destructors under the library's threads.
  std::_Exit(0);
}

}  // namespace
