// What the end-to-end tests share: the stand-in child's path and its log file, the host that
// records every call of the library, the fixture that ends what a case left connected, and
// the launch-and-kill step of the kill loops.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "pelto/process_manager.h"
#include "support/scratch_directory.h"

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The base of the fixed pipe names, on which the test plays the host's or the child's end.
inline constexpr char kPipe[] = "\\\\.\\Pipe\\PeltoManagerService";
// What a loaded machine may add to a wait that ends on time before the waiting thread runs
// again, or to a child's way out; well below a second wait of 1000 ms that a fault would add.
inline constexpr auto kLoadMargin = 500ms;

// A started child inherits the variables as they are at its start; null removes one.
void SetEnv(const std::string& name, const char* value);

std::wstring Wide(const std::string& text);

// The stand-in child, which lies beside the test.
std::string ChildPath();

// The child's log folder, inside a scratch folder of the test that goes with it.
std::string LogDir(const pelto::test::ScratchDirectory& scratch);

// The child's log file in `dir` and the process id its name ends with ("[pid].log").
bool FindChildLog(const std::string& dir, fs::path& file, unsigned long& pid);
// The same, once the child has made the file, at most `wait`.
bool WaitForChildLog(const std::string& dir, fs::path& file, unsigned long& pid,
                     std::chrono::milliseconds wait = 10s);

// Portable archive fields, as the payload codec writes them.
std::string StringField(const std::string& text);
std::string UInt64Field(uint64_t value);

void Send2(const std::string& text);
void Send3(const std::string& text);

// The host's listener, callback objects and log listener; every call becomes one text.
class Host : public IProcessManagerListener,
             public IPeltoDanmuSharedResourceUpdate,
             public IPeltoDanmuClickMessageCallback,
             public IPeltoDanmuConfigChangeCallback,
             public IPeltoGeneralEventCallback,
             public IPeltoDanmuGeneralReportCallback,
             public IPeltoDanmuGeneralMsgCallback,
             public IPeltoLogListener {
 public:
  Host();

  void OnConnectStatus(bool connected) override { Add(connected ? "status:1" : "status:0"); }
  void Reserved() override {}
  void OnGlobalEvent(int value) override { Add("global:" + std::to_string(value)); }
  void OnSharedResourceNotify() override { Add("notify"); }
  void OnSharedResourceUpdate(uint64_t a, int32_t b, int32_t c) override {
    Add("update:" + std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(c));
  }
  void OnClickMessage(PeltoStringView v) override { Add("click:" + std::string(v.data, v.size)); }
  void OnConfigChange(PeltoStringView v) override { Add("config:" + std::string(v.data, v.size)); }
  void OnGeneralEvent(int event) override { Add("event:" + std::to_string(event)); }
  void OnGeneralReport(PeltoStringView v) override { Add("report:" + std::string(v.data, v.size)); }
  void OnGeneralMsg(const char* name, PeltoStringView v) override {
    Add("msg:" + std::string(name) + "|" + std::string(v.data, v.size));
  }
  void OnLog(PeltoLogLevel, const wchar_t* text) override;

  void Launch(uint32_t mode, const std::string& log_dir, const std::string& child = ChildPath());

  // The host whose launch came last, which the manager reports to; null before any launch.
  static Host*& listener();
  // Until the last connect report is false (or there is none), at most `wait`.
  bool WaitDisconnected(std::chrono::milliseconds wait = 15s);
  bool Connected();

  size_t Count(const std::string& event);
  bool WaitFor(const std::string& event, size_t times = 1, std::chrono::milliseconds wait = 15s);
  // Has the SDK make one call more, to this host's listener, and waits for it. The child
  // writes its calls in order on one pipe and the host serves them in that order, so once
  // this one has come, so has everything the child sent before it: a call among those that
  // came twice has come twice by then.
  bool WaitBehindTheSdksCalls();
  std::vector<std::string> events();
  // A log line that holds `part`.
  bool WaitForLog(const std::string& part, std::chrono::milliseconds wait = 15s);
  std::vector<std::string> log();

 private:
  void Add(std::string event);
  bool ConnectedLocked() const;

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::vector<std::string> log_;
};

// Registered with the manager, which may call it until the process ends: never destroyed.
Host& NewHost();

// Counts the SDK's storm of general events instead of keeping them.
class CountingHost : public Host {
 public:
  void OnConnectStatus(bool connected) override {
    connected_ = connected;
    Host::OnConnectStatus(connected);
  }
  void OnGeneralEvent(int) override { ++events_; }
  size_t general_events() const { return events_; }
  bool connected() const { return connected_; }

 private:
  std::atomic<size_t> events_{0};
  std::atomic<bool> connected_{false};
};

// Terminates the process and waits for its end.
bool KillProcess(unsigned long pid);

// Launch `i` of a loop: waits for it to connect and for the SDK's calls to flow, kills the
// child at a random moment within `spread_us` after that, and waits for the false.
::testing::AssertionResult LaunchAndKill(CountingHost& host, const fs::path& scratch, int i,
                                         std::mt19937& random, unsigned spread_us);

// The manager keeps a connection until its child goes, and a launch while connected starts
// nothing. So each case ends the children it left connected, as a host application does, and
// the next case of a whole run launches its own. The in-process child side cannot be ended;
// its case runs in a process of its own.
void EndTheConnectionLeftBehind();

class E2eTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override { EndTheConnectionLeftBehind(); }
};

}  // namespace e2e
