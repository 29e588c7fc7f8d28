// The manager as the host sees it: launches that connect or do not, the connect reports of
// each tear-down, the child's requests reaching the host's objects and the host's commands
// reaching the child. The child is this executable started again, by the test or by the
// manager itself.
#include "manager/process_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <stdlib.h>
#endif

#include "common/module_logger.h"
#include "ipc/channel_test_support.h"
#include "ipc/ipc_message_builder.h"
#include "manager_test_support.h"
#include "support/wait.h"

// Reaches what the tests must see of the manager's state.
struct ProcessManagerTestAccess {
  static IProcessManagerListener* Listener(ProcessManager& manager) {
    return manager.listener_.load();
  }
  // The listener as a launch stores it, without the launch.
  static void SetListener(ProcessManager& manager, IProcessManagerListener* listener) {
    std::lock_guard<std::mutex> lock(manager.listener_mutex_);
    manager.listener_.store(listener);
  }
};

namespace {

using channel_test::PeerProcess;
using channel_test::RawPipe;
using manager_test::Recorder;
using Clock = std::chrono::steady_clock;

constexpr uint8_t kRequest = static_cast<uint8_t>(IpcMessageKind::Request);
constexpr uint8_t kResponse = static_cast<uint8_t>(IpcMessageKind::Response);
constexpr uint32_t kProcess = static_cast<uint32_t>(IpcMessageCategory::Process);
constexpr uint32_t kOtherMode = 7;  // starts nothing: the test starts the child itself
// The manager's wait for the child's hello, and what a loaded machine may add to a launch that
// waits it out: setting up and tearing down the channel, the scheduler's and the host's turns.
constexpr long long kConnectWaitMs = 5000;
constexpr long long kLoadedMachineMarginMs = 3000;
const char kPeerVariable[] = "PELTO_MANAGER_PEER";

uint32_t TypeOf(IpcMessageType type) { return static_cast<uint32_t>(type); }

std::string Bytes(const char* text, size_t size) { return std::string(text, size); }

ProcessManager& Manager() { return static_cast<ProcessManager&>(IProcessManager::GetInstance()); }

long long MillisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The manager's log lines, level and message (the part behind "[module][file:line]").
class ManagerLog : public IPeltoLogListener {
 public:
  struct Line {
    PeltoLogLevel level;
    std::string message;
  };

  void OnLog(PeltoLogLevel level, const wchar_t* text) override {
    static const std::wstring prefix = L"[PeltoProcessManager][process_manager.cpp:";
    const std::wstring line = text;
    if (line.compare(0, prefix.size(), prefix) != 0) return;
    const size_t close = line.find(L']', prefix.size());
    if (close == std::wstring::npos) return;
    for (size_t i = prefix.size(); i < close; ++i) {
      if (line[i] < L'0' || line[i] > L'9') return;
    }
    // Every message of the manager is ASCII.
    std::string message;
    for (size_t i = close + 1; i < line.size(); ++i) message.push_back(static_cast<char>(line[i]));
    bool delay = false;
    state_.Update([&](State& state) {
      state.lines.push_back({level, message});
      delay = message == state.delay_after;
    });
    if (delay) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }

  // Messages from the index `from` on.
  std::vector<std::string> Messages(size_t from = 0) {
    return state_.With([&](const State& state) {
      std::vector<std::string> out;
      for (size_t i = from; i < state.lines.size(); ++i) out.push_back(state.lines[i].message);
      return out;
    });
  }
  std::vector<Line> Lines() {
    return state_.With([](const State& state) { return state.lines; });
  }
  size_t Size() {
    return state_.With([](const State& state) { return state.lines.size(); });
  }
  size_t Count(const std::string& message) {
    return state_.With([&](const State& state) { return CountOf(state.lines, message); });
  }
  bool WaitFor(const std::string& message, size_t times, int ms = 15000) {
    return state_.WaitFor(std::chrono::milliseconds(ms), [&](const State& state) {
      return CountOf(state.lines, message) >= times;
    });
  }
  // The logging thread sleeps for a while behind this message, which widens the window
  // between the line and whatever the manager does next.
  void DelayAfter(const std::string& message) {
    state_.With([&](State& state) { state.delay_after = message; });
  }
  void Clear() {
    state_.With([](State& state) {
      state.lines.clear();
      state.delay_after.clear();
    });
  }
  // The manager's threads may log after a test has seen what it waited for, so the sink
  // lives as long as the process.
  static ManagerLog& Get() {
    static ManagerLog* log = new ManagerLog;
    return *log;
  }

 private:
  struct State {
    std::vector<Line> lines;
    std::string delay_after;
  };

  static size_t CountOf(const std::vector<Line>& lines, const std::string& message) {
    size_t n = 0;
    for (const Line& l : lines) n += l.message == message ? 1 : 0;
    return n;
  }

  pelto::test::Watched<State> state_;
};

// The lines of one walk from Idle through Connected back to Idle, ended by the child.
const std::vector<std::string> kConnectedWalk = {"OnChannelConneted", "SetConnectStatus: 1",
                                                 "OnChannelError", "SetConnectStatus: 0",
                                                 "DestroyProcessData"};

// A launch record whose strings live as long as the record.
struct Launch {
  explicit Launch(uint32_t mode, const wchar_t* exe = nullptr, const wchar_t* backup = nullptr) {
    params.run_mode = mode;
    params.exe_path = exe;
    params.backup_exe_path = backup;
    params.log_dir = L"";
    params.log_zip = L"";
    params.version = L"1.0";
    params.reserved = 0;
    params.guid = L"guid";
    params.appdata_path = L"";
    params.current_video_adapter = 0;
  }
  ProcessRunParams params{};
};

// ---- the child's requests, shared by the host's expectations and the child ----

struct ChildRequest {
  IpcMessageType type;
  std::function<void(IpcMessageBuilder&)> write;
  std::string host_sees;  // the Recorder's text of the call it makes
};

const std::string kClick = Bytes("cl\0ick", 6);
const std::string kConfig = Bytes("con\0fig\0", 8);
const std::string kReport = Bytes("\0report", 7);
const std::string kMsgName = Bytes("na\0me", 5);
const std::string kMsgText = Bytes("mes\0sage", 8);
const std::string kCommand2 = Bytes("cmd\0two\0", 8);
const std::string kCommand3 = Bytes("\0cmd three", 10);

// Types 4 to 11 with their fields, NUL bytes inside the strings.
std::vector<ChildRequest> DeliveredRequests() {
  return {
      {IpcMessageType::SharedResourceNotify, [](IpcMessageBuilder&) {}, "notify"},
      {IpcMessageType::SharedResourceUpdate,
       [](IpcMessageBuilder& b) { b.WriteUInt64(UINT64_MAX).WriteInt32(INT32_MIN).WriteInt32(INT32_MAX); },
       "update:18446744073709551615,-2147483648,2147483647"},
      {IpcMessageType::ClickMessage, [](IpcMessageBuilder& b) { b.WriteString(kClick); },
       "click:" + kClick},
      {IpcMessageType::GlobalEvent, [](IpcMessageBuilder& b) { b.WriteInt32(-7); }, "global:-7"},
      {IpcMessageType::ConfigChange, [](IpcMessageBuilder& b) { b.WriteString(kConfig); },
       "config:" + kConfig},
      {IpcMessageType::GeneralEvent, [](IpcMessageBuilder& b) { b.WriteInt32(42); }, "event:42"},
      {IpcMessageType::GeneralReport, [](IpcMessageBuilder& b) { b.WriteString(kReport); },
       "report:" + kReport},
      // The first string reaches the host as C text, cut at its NUL; the second whole.
      {IpcMessageType::GeneralMsg,
       [](IpcMessageBuilder& b) { b.WriteString(kMsgName).WriteString(kMsgText); },
       "msg:na|" + kMsgText},
  };
}

std::vector<std::string> HostSees(const std::vector<ChildRequest>& requests) {
  std::vector<std::string> out;
  for (const ChildRequest& r : requests) out.push_back(r.host_sees);
  return out;
}

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---- fixture ----

// Null removes the variable.
void SetEnv(const char* name, const char* value) {
#ifdef _WIN32
  // The process's own block, which CreateProcessW hands to a child.
  SetEnvironmentVariableA(name, value);
#else
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
#endif
}

std::wstring OwnExecutable() {
#ifdef _WIN32
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return path;
#else
  const std::string path = std::filesystem::read_symlink("/proc/self/exe").string();
  return std::wstring(path.begin(), path.end());
#endif
}

// The destroy task lets go of the listener after its last line, so a test that saw the line
// waits for that too.
bool ListenerCleared() {
  return pelto::test::Eventually(std::chrono::seconds(15), [] {
    return ProcessManagerTestAccess::Listener(Manager()) == nullptr;
  });
}

std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }


class ProcessManagerLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    channel_test::UsePrivatePipeDir();
    log_.Clear();
    Manager().SetLogListener(&log_);
    Recorder::ClearAll(Manager());
  }
  void TearDown() override {
    Recorder::ClearAll(Manager());
    // A failed launch keeps its listener, and a case's recorders go with the case.
    ProcessManagerTestAccess::SetListener(Manager(), nullptr);
    Manager().SetLogListener(nullptr);
    // Children started later, by the manager or by the test, get only what their test sets.
    for (const char* name : {"GTEST_FILTER", "GTEST_ALSO_RUN_DISABLED_TESTS", kPeerVariable}) {
      SetEnv(name, nullptr);
    }
  }

  // Starts the test executable again as the child, in the given mode.
  void StartChild(PeerProcess& peer, const std::string& mode) {
    ASSERT_TRUE(peer.Start({"--gtest_filter=ManagerPeer.DISABLED_Main",
                            "--gtest_also_run_disabled_tests"},
                           {{kPeerVariable, mode}}));
  }

  // Children the manager starts are this executable too: they inherit the environment,
  // which names the test to run and its mode. Set while no channel thread reads it.
  static void UseManagerStartedChildren() {
    SetEnv("GTEST_FILTER", "ManagerPeer.DISABLED_Main");
    SetEnv("GTEST_ALSO_RUN_DISABLED_TESTS", "1");
    SetEnv(kPeerVariable, "scripted");
  }

  static void Send2(const std::string& text) {
    Manager().SendCommand2(PeltoStringView{text.data(), text.size()});
  }

  ManagerLog& log_ = ManagerLog::Get();
};

// ---- one process, one manager ----

TEST(ProcessManagerInstance, SixteenThreadsAtOnceGetOneObject) {
  constexpr int kThreads = 16;
  std::vector<IProcessManager*> seen(kThreads, nullptr);
  std::atomic<int> ready{0};
  pelto::test::Gate go;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      go.Wait();
      seen[i] = &IProcessManager::GetInstance();
    });
  }
  while (ready.load() < kThreads) std::this_thread::yield();
  go.Open();
  for (std::thread& t : threads) t.join();
  for (IProcessManager* p : seen) EXPECT_EQ(p, &IProcessManager::GetInstance());
  EXPECT_NE(dynamic_cast<ProcessManager*>(seen[0]), nullptr);
}

TEST_F(ProcessManagerLaunchTest, SendBeforeAnyLaunchReturnsAtOnceAndStillDrawsAnId) {
  const int64_t before = NextRequestId();
  const auto start = Clock::now();
  Send2("nobody listens");
  Manager().SendCommand3(PeltoStringView{nullptr, 5});  // no data: empty text, no crash
  // With a channel the send would wait its 1000 ms for a reply.
  EXPECT_LT(MillisSince(start), 1000);
  EXPECT_EQ(NextRequestId(), before + 3);
  EXPECT_TRUE(log_.Messages().empty());
}

// ---- the child's requests, handed to the manager directly ----

IpcMessage Request(uint32_t type, const std::string& payload, int64_t id = 1234) {
  IpcMessage m;
  m.kind = kRequest;
  m.id = id;
  m.category = kProcess;
  m.type = type;
  m.payload = payload;
  m.length = static_cast<uint32_t>(payload.size());
  return m;
}

std::string Payload(const std::function<void(IpcMessageBuilder&)>& write) {
  IpcMessageBuilder b(kProcess, 0);
  write(b);
  return b.message_.payload;
}

void ExpectEmptyResponse(const IpcMessage& reply, const IpcMessage& request, const std::string& what) {
  EXPECT_EQ(reply.kind, kResponse) << what;
  EXPECT_EQ(reply.id, request.id) << what;
  EXPECT_EQ(reply.category, request.category) << what;
  EXPECT_EQ(reply.type, request.type) << what;
  EXPECT_EQ(reply.length, 0u) << what;
  EXPECT_EQ(reply.payload, "") << what;
}

void ExpectDefaultReply(const IpcMessage& reply, const std::string& what) {
  const IpcMessage expected;
  EXPECT_EQ(reply.kind, 0) << what;
  EXPECT_EQ(reply.id, -1) << what;
  EXPECT_EQ(reply.category, expected.category) << what;
  EXPECT_EQ(reply.type, expected.type) << what;
  EXPECT_EQ(reply.length, 0u) << what;
  EXPECT_EQ(reply.payload, "Error Message") << what;
}

TEST_F(ProcessManagerLaunchTest, EachTypeReachesItsTargetAndGetsTheEmptyResponse) {
  Recorder host;
  host.RegisterAll(Manager());
  ProcessManagerTestAccess::SetListener(Manager(), &host);
  for (const ChildRequest& r : DeliveredRequests()) {
    const IpcMessage request = Request(TypeOf(r.type), Payload(r.write));
    const size_t before = host.events().size();
    ExpectEmptyResponse(Manager().OnMessageReceived(&request), request, r.host_sees);
    const std::vector<std::string> events = host.events();
    ASSERT_EQ(events.size(), before + 1) << r.host_sees;
    EXPECT_EQ(events.back(), r.host_sees);
  }
  // The type alone selects the row; category and kind are not looked at.
  IpcMessage odd = Request(TypeOf(IpcMessageType::GeneralEvent), Payload([](IpcMessageBuilder& b) { b.WriteInt32(3); }));
  odd.category = 0;
  odd.kind = 0;
  ExpectEmptyResponse(Manager().OnMessageReceived(&odd), odd, "category 0");
  EXPECT_EQ(host.events().back(), "event:3");
  ProcessManagerTestAccess::SetListener(Manager(), nullptr);
}

TEST_F(ProcessManagerLaunchTest, NullTargetsAndBadFieldsCallNothingAndStillGetTheResponse) {
  Recorder host;
  const std::string int32 = Payload([](IpcMessageBuilder& b) { b.WriteInt32(1); });
  const std::string text = Payload([](IpcMessageBuilder& b) { b.WriteString("abc"); });
  // An integer with five magnitude bytes fits no 32-bit field.
  const std::string wide = Payload([](IpcMessageBuilder& b) { b.WriteUInt64(uint64_t{1} << 32); });
  std::string bad_signature = text;
  bad_signature[5] = 'X';
  struct Case {
    const char* name;
    IpcMessageType type;
    std::string payload;
    bool decodes;  // with the target set, whether the fields can be read
  };
  const Case cases[] = {
      {"update, two fields", IpcMessageType::SharedResourceUpdate,
       Payload([](IpcMessageBuilder& b) { b.WriteUInt64(1).WriteInt32(2); }), false},
      {"update, c too wide", IpcMessageType::SharedResourceUpdate,
       Payload([](IpcMessageBuilder& b) { b.WriteUInt64(1).WriteInt32(2); }) + wide, false},
      {"click, empty payload", IpcMessageType::ClickMessage, "", false},
      {"click, cut short", IpcMessageType::ClickMessage, text.substr(0, text.size() - 1), false},
      {"config, bad signature", IpcMessageType::ConfigChange, bad_signature, false},
      {"global, too wide", IpcMessageType::GlobalEvent, wide, false},
      {"event, archive header only", IpcMessageType::GeneralEvent, text.substr(0, 27), false},
      {"report, an integer", IpcMessageType::GeneralReport, int32, false},
      {"msg, one string", IpcMessageType::GeneralMsg, text, false},
      {"notify reads nothing", IpcMessageType::SharedResourceNotify, "junk", true},
      {"click, bytes behind the field", IpcMessageType::ClickMessage, text + "junk", true},
  };
  int64_t id = 500;
  for (bool targets_set : {false, true}) {
    if (targets_set) host.RegisterAll(Manager());
    ProcessManagerTestAccess::SetListener(Manager(), targets_set ? &host : nullptr);
    for (const Case& c : cases) {
      const IpcMessage request = Request(TypeOf(c.type), c.payload, ++id);
      const size_t lines = log_.Size();
      const size_t events = host.events().size();
      ExpectEmptyResponse(Manager().OnMessageReceived(&request), request, c.name);
      const std::vector<std::string> warnings = log_.Messages(lines);
      const bool calls = targets_set && c.decodes;
      EXPECT_EQ(host.events().size(), events + (calls ? 1 : 0)) << c.name;
      if (targets_set && !c.decodes) {
        // Once, at Warn, with the type and the id, and nothing of the payload.
        ASSERT_EQ(warnings.size(), 1u) << c.name;
        EXPECT_EQ(warnings[0], "Request fields cannot be decoded: type:" +
                                   std::to_string(TypeOf(c.type)) + " id:" + std::to_string(id))
            << c.name;
        EXPECT_EQ(log_.Lines()[lines].level, PeltoLogLevel::Warn) << c.name;
      } else {
        // A null target reads nothing, so nothing can fail.
        EXPECT_TRUE(warnings.empty()) << c.name;
      }
    }
  }
  ProcessManagerTestAccess::SetListener(Manager(), nullptr);
}

TEST_F(ProcessManagerLaunchTest, TypesWithoutAHandlerGetTheDefaultReply) {
  Recorder host;
  host.RegisterAll(Manager());
  const std::string text = Payload([](IpcMessageBuilder& b) { b.WriteString("abc"); });
  for (uint32_t type : {0u, 1u, 2u, 3u, 12u, 13u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    const IpcMessage request = Request(type, text);
    ExpectDefaultReply(Manager().OnMessageReceived(&request), "type " + std::to_string(type));
  }
  ExpectDefaultReply(Manager().OnMessageReceived(nullptr), "null request");
  EXPECT_TRUE(host.events().empty());
  EXPECT_TRUE(log_.Messages().empty());
}

// ---- launches that never connect ----

TEST_F(ProcessManagerLaunchTest, NoConnectionWithinTheWaitReportsFalse) {
  struct Case {
    const char* name;
    Launch launch;
  };
  // Normal with neither path starts nothing; neither does a mode other than 0 and 1.
  const Case cases[] = {{"normal, no paths", Launch(0, nullptr, L"")},
                        {"mode 7", Launch(kOtherMode, L"/no/such/child", L"/no/such/backup")}};
  Recorder host;
  size_t walks = 0;
  for (const Case& c : cases) {
    const size_t from = log_.Size();
    const auto start = Clock::now();
    EXPECT_EQ(Manager().LaunchSubProcess(c.launch.params, &host), 0) << c.name;
    ASSERT_TRUE(host.WaitFor("status:0", ++walks)) << c.name;
    const long long waited = MillisSince(start);
    EXPECT_GE(waited, kConnectWaitMs) << c.name;
    EXPECT_LE(waited, kConnectWaitMs + kLoadedMachineMarginMs) << c.name;
    ASSERT_TRUE(log_.WaitFor("DestroyProcessData", walks)) << c.name;
    EXPECT_EQ(log_.Messages(from), (std::vector<std::string>{"WaitConnected time out",
                                                              "SetConnectStatus: 0",
                                                              "DestroyProcessData"}))
        << c.name;
    EXPECT_EQ(log_.Lines()[from].level, PeltoLogLevel::Error) << c.name;
    // A failed launch keeps its listener for the next one.
    EXPECT_EQ(ProcessManagerTestAccess::Listener(Manager()), &host) << c.name;
  }
  EXPECT_EQ(host.events(), (std::vector<std::string>{"status:0", "status:0"}));
}

// The start lines of one launch, the paths cut out of "Create process:" and the system's
// error numbers out of "Create process failed:".
std::vector<std::string> StartLines(const std::vector<std::string>& messages) {
  std::vector<std::string> out;
  for (const std::string& m : messages) {
    if (m.rfind("Create process: \"", 0) == 0) {
      const size_t end = m.find('"', 17);
      out.push_back("start " + m.substr(17, end == std::string::npos ? end : end - 17));
    } else if (m.rfind("Create process failed: ", 0) == 0) {
      out.push_back("failed");
    } else if (m == "Create process complete." || m.rfind("CreateProcess failed: ", 0) == 0) {
      out.push_back(m);
    }
  }
  return out;
}

TEST_F(ProcessManagerLaunchTest, NormalModeTriesTheBackupOnlyWhenThePrimaryFails) {
  UseManagerStartedChildren();
  const std::wstring self = OwnExecutable();
  const std::wstring missing = L"/no/such/child";
  const std::wstring missing_backup = L"/no/such/backup";
  const std::string started = "start " + Narrow(self);
  struct Case {
    const char* name;
    Launch launch;
    bool connects;
    std::vector<std::string> start_lines;
  };
  const Case cases[] = {
      {"primary starts", Launch(0, self.c_str(), missing_backup.c_str()), true,
       {started, "Create process complete."}},
      {"primary fails, backup starts", Launch(0, missing.c_str(), self.c_str()), true,
       {"start " + Narrow(missing), "failed", started, "Create process complete."}},
      // The status logged is the backup's, the last start tried.
      {"both fail", Launch(0, missing.c_str(), missing_backup.c_str()), false,
       {"start " + Narrow(missing), "failed", "start " + Narrow(missing_backup), "failed",
        "CreateProcess failed: error_code:11090014 "}},
      {"primary fails, no backup", Launch(0, missing.c_str(), nullptr), false,
       {"start " + Narrow(missing), "failed", "CreateProcess failed: error_code:11090014 "}},
      // Without a primary line the backup is the first start tried.
      {"no primary, backup starts", Launch(0, nullptr, self.c_str()), true,
       {started, "Create process complete."}},
      {"empty primary, backup starts", Launch(0, L"", self.c_str()), true,
       {started, "Create process complete."}},
  };
  Recorder host;
  size_t exits = 0;
  for (const Case& c : cases) {
    const size_t from = log_.Size();
    const size_t falses = host.Count("status:0");
    Manager().LaunchSubProcess(c.launch.params, &host);
    if (c.connects) {
      ASSERT_TRUE(host.WaitFor("status:1", host.Count("status:1") + 1)) << c.name;
      Send2("exit");
    }
    ASSERT_TRUE(host.WaitFor("status:0", falses + 1)) << c.name;
    ASSERT_TRUE(log_.WaitFor("DestroyProcessData", falses + 1)) << c.name;
    // The reader thread sees the child's exit code.
    if (c.connects) {
      EXPECT_TRUE(log_.WaitFor("Process exit: 0 ---- ", ++exits)) << c.name;
    }
    EXPECT_EQ(StartLines(log_.Messages(from)), c.start_lines) << c.name;
    EXPECT_EQ(log_.Count("WaitConnected time out"), 0u) << c.name;
  }
}

TEST_F(ProcessManagerLaunchTest, AChannelThatCannotBeSetUpReportsFalse) {
#ifdef _WIN32
  // A pipe of the manager's server name that admits one instance only, held here: the
  // manager's own instance cannot be made.
  HANDLE blocker = CreateNamedPipeA((std::string(manager_test::kManagerPipe) + "-server").c_str(),
                                    PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                    PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1,
                                    65536, 65536, 0, nullptr);
  ASSERT_NE(blocker, INVALID_HANDLE_VALUE);
  auto unblock = [blocker] { CloseHandle(blocker); };
#else
  // A pipe directory that is a plain file is refused, so no pipe can be made.
  const std::string pipe_dir = channel_test::GetEnv("PELTO_PIPE_DIR");
  const std::string not_a_dir = pipe_dir + "/not-a-directory";
  std::FILE* file = std::fopen(not_a_dir.c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fclose(file);
  SetEnv("PELTO_PIPE_DIR", not_a_dir.c_str());
  auto unblock = [pipe_dir] { SetEnv("PELTO_PIPE_DIR", pipe_dir.c_str()); };
#endif
  Recorder host;
  Manager().LaunchSubProcess(Launch(kOtherMode).params, &host);
  ASSERT_TRUE(host.WaitFor("status:0"));
  ASSERT_TRUE(log_.WaitFor("DestroyProcessData", 1));
  unblock();
  EXPECT_EQ(log_.Messages(), (std::vector<std::string>{"InitChannel failed: error_code:11090012 ",
                                                        "SetConnectStatus: 0", "DestroyProcessData"}));
  EXPECT_EQ(log_.Lines()[0].level, PeltoLogLevel::Error);
  // The listener stays for the next launch, which now finds the name free.
  EXPECT_EQ(ProcessManagerTestAccess::Listener(Manager()), &host);
  const size_t from = log_.Size();
  Manager().LaunchSubProcess(Launch(kOtherMode).params, &host);
  PeerProcess child;
  StartChild(child, "scripted");
  ASSERT_TRUE(host.WaitFor("status:1"));
  Send2("exit");
  ASSERT_TRUE(log_.WaitFor("DestroyProcessData", 2));
  EXPECT_EQ(child.Wait(30000), 0);
  EXPECT_EQ(log_.Messages(from), kConnectedWalk);
}

// A second hello on a connected channel only repeats the report.
TEST_F(ProcessManagerLaunchTest, ARepeatedHelloReportsTrueAgainAndNothingElse) {
  Recorder host;
  ProcessManagerTestAccess::SetListener(Manager(), &host);
  Manager().OnChannelConneted(nullptr);
  Manager().OnChannelConneted(nullptr);
  EXPECT_EQ(host.events(), (std::vector<std::string>{"status:1", "status:1"}));
  EXPECT_EQ(log_.Messages(), (std::vector<std::string>{"OnChannelConneted", "SetConnectStatus: 1",
                                                        "OnChannelConneted", "SetConnectStatus: 1"}));
  ProcessManagerTestAccess::SetListener(Manager(), nullptr);
}

TEST_F(ProcessManagerLaunchTest, FakeModeWithoutTheLibraryBesideItReportsTheStartsStatus) {
  // The in-process start loads the library from the directory of the running module, which
  // for this test, linking the core, is the test's own: on Windows the library lies there
  // (and its child entry then connects, as the end-to-end tests show), elsewhere it does not.
#ifdef _WIN32
  GTEST_SKIP() << "the library lies beside the test";
#endif
  Recorder host;
  Manager().LaunchSubProcess(Launch(1, L"/no/such/child", L"/no/such/backup").params, &host);
  ASSERT_TRUE(host.WaitFor("status:0"));
  ASSERT_TRUE(log_.WaitFor("DestroyProcessData", 1));
  EXPECT_EQ(log_.Count("CreateProcess failed: error_code:11090015 "), 1u);
  EXPECT_EQ(log_.Count("WaitConnected time out"), 0u);
  EXPECT_EQ(host.events(), std::vector<std::string>{"status:0"});
}

// ---- across two processes: the test executable started again as the child ----

TEST_F(ProcessManagerLaunchTest, ChildRequestsReachTheHostAndCommandsReachTheChild) {
  Recorder host;
  const std::vector<std::string> delivered = HostSees(DeliveredRequests());

  // Every target set: each call once with its decoded fields; the commands go whole.
  host.RegisterAll(Manager());
  Manager().LaunchSubProcess(Launch(kOtherMode).params, &host);
  {
    PeerProcess child;
    StartChild(child, "requests");
    ASSERT_TRUE(host.WaitForSize(1 + delivered.size()));
    Send2(kCommand2);
    Manager().SendCommand3(PeltoStringView{kCommand3.data(), kCommand3.size()});
    ASSERT_TRUE(host.WaitFor("status:0"));
    EXPECT_EQ(child.Wait(30000), 0);
  }
  EXPECT_EQ(host.events(), Concat(Concat({"status:1"}, delivered), {"status:0"}));
  // Only the update with two fields failed to decode.
  std::vector<std::string> warnings;
  for (const ManagerLog::Line& line : log_.Lines()) {
    if (line.level == PeltoLogLevel::Warn) warnings.push_back(line.message);
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("Request fields cannot be decoded: type:5 id:", 0), 0u);

  // No target and no listener: nothing is called, and the child sees the same replies. The
  // host hears false inside the tear-down, before its last line, so the line is waited for.
  ASSERT_TRUE(log_.WaitFor("DestroyProcessData", 1));
  Recorder::ClearAll(Manager());
  const size_t from = log_.Size();
  Manager().LaunchSubProcess(Launch(kOtherMode).params, nullptr);
  {
    PeerProcess child;
    StartChild(child, "replies");
    EXPECT_EQ(child.Wait(30000), 0);
  }
  ASSERT_TRUE(log_.WaitFor("DestroyProcessData", 2));
  EXPECT_EQ(log_.Messages(from), kConnectedWalk);
  EXPECT_EQ(host.events().size(), delivered.size() + 2);
}

// A launch without a listener loses the status reports and the global events only: the
// callback objects hear the child as they would with one.
TEST_F(ProcessManagerLaunchTest, WithoutAListenerTheCallbackObjectsAreStillCalled) {
  Recorder host;
  std::vector<std::string> expected;
  for (const ChildRequest& r : DeliveredRequests()) {
    if (r.type != IpcMessageType::GlobalEvent) expected.push_back(r.host_sees);
  }
  host.RegisterAll(Manager());
  Manager().LaunchSubProcess(Launch(kOtherMode).params, nullptr);
  {
    PeerProcess child;
    StartChild(child, "replies");
    EXPECT_EQ(child.Wait(30000), 0);
  }
  ASSERT_TRUE(log_.WaitFor("DestroyProcessData", 1));
  EXPECT_EQ(log_.Messages(), kConnectedWalk);
  EXPECT_EQ(host.events(), expected);
}

TEST_F(ProcessManagerLaunchTest, EveryTearDownReportsFalseOnceAndALaunchWhileConnectedSwapsTheListener) {
  Recorder first;
  Recorder second;

  // The child ends by itself, then is killed: true, then false once, each time.
  for (const char* end : {"exit", "kill"}) {
    const size_t from = log_.Size();
    Manager().LaunchSubProcess(Launch(kOtherMode).params, &first);
    PeerProcess child;
    StartChild(child, "scripted");
    ASSERT_TRUE(first.WaitFor("status:1", first.Count("status:1") + 1)) << end;
    Send2(end);
    ASSERT_TRUE(log_.WaitFor("DestroyProcessData", log_.Count("DestroyProcessData") + 1)) << end;
    EXPECT_EQ(child.Wait(30000), std::string(end) == "kill" ? channel_test::kKilledExitCode : 0);
    EXPECT_EQ(log_.Messages(from), kConnectedWalk) << end;
    // The destroy task clears the listener once it has reported.
    EXPECT_TRUE(ListenerCleared()) << end;
  }
  EXPECT_EQ(first.events(),
            (std::vector<std::string>{"status:1", "status:0", "status:1", "status:0"}));

  // A launch while connected starts nothing and logs nothing; later reports go to the new
  // listener.
  const size_t from = log_.Size();
  Manager().LaunchSubProcess(Launch(kOtherMode).params, &first);
  PeerProcess child;
  StartChild(child, "scripted");
  ASSERT_TRUE(first.WaitFor("status:1", 3));
  Manager().LaunchSubProcess(Launch(0, L"/no/such/child").params, &second);
  Send2("global:5");
  ASSERT_TRUE(second.WaitFor("global:5"));
  Send2("exit");
  ASSERT_TRUE(second.WaitFor("status:0"));
  EXPECT_EQ(child.Wait(30000), 0);
  ASSERT_TRUE(log_.WaitFor("DestroyProcessData", 3));
  EXPECT_EQ(log_.Messages(from), kConnectedWalk);
  EXPECT_EQ(first.events().size(), 5u);
  EXPECT_EQ(second.events(), (std::vector<std::string>{"global:5", "status:0"}));
}

TEST_F(ProcessManagerLaunchTest, ALaunchFromTheDisconnectHandOffConnectsAgain) {
  const std::wstring self = OwnExecutable();
  struct Case {
    const char* name;
    Launch launch;
    bool manager_starts_child;
  };
  const Case cases[] = {{"child started by the test", Launch(kOtherMode), false},
                        {"child started by the manager", Launch(0, self.c_str()), true}};
  // The pause behind the tear-down's last line lets the relaunch land before the destroy
  // task lets go of the listener.
  log_.DelayAfter("DestroyProcessData");
  for (const Case& c : cases) {
    Recorder first;
    Recorder second;
    std::thread hand_off;
    // The host's own thread relaunches as soon as it hears false, racing the tear-down that
    // still runs.
    first.on_status = [&](bool connected) {
      if (connected) return;
      hand_off = std::thread([&] { Manager().LaunchSubProcess(c.launch.params, &second); });
    };
    const size_t exits = log_.Count("Process exit: 0 ---- ");
    // Again for each case: on Windows a start of PeerProcess takes its variables out of the
    // environment afterwards.
    if (c.manager_starts_child) UseManagerStartedChildren();
    Manager().LaunchSubProcess(c.launch.params, &first);
    for (Recorder* host : {&first, &second}) {
      PeerProcess child;
      if (!c.manager_starts_child) StartChild(child, "scripted");
      ASSERT_TRUE(host->WaitFor("status:1")) << c.name;
      Send2("global:9");
      ASSERT_TRUE(host->WaitFor("global:9")) << c.name;
      Send2("exit");
      ASSERT_TRUE(host->WaitFor("status:0")) << c.name;
      if (!c.manager_starts_child) {
        EXPECT_EQ(child.Wait(30000), 0) << c.name;
      }
    }
    hand_off.join();
    if (c.manager_starts_child) {
      EXPECT_TRUE(log_.WaitFor("Process exit: 0 ---- ", exits + 2)) << c.name;
    }
    // The second tear-down has ended too, so nothing touches the recorders any more.
    ASSERT_TRUE(log_.WaitFor("DestroyProcessData", log_.Count("SetConnectStatus: 0")));
    const std::vector<std::string> walk = {"status:1", "global:9", "status:0"};
    EXPECT_EQ(first.events(), walk) << c.name;
    EXPECT_EQ(second.events(), walk) << c.name;
  }
}

TEST_F(ProcessManagerLaunchTest, ChannelErrorWhileTheLaunchWaitsReportsFalseTwice) {
  Recorder host;
  const auto start = Clock::now();
  Manager().LaunchSubProcess(Launch(kOtherMode).params, &host);
  PeerProcess child;
  // A hello whose client pipe does not exist: the server fails to open it.
  StartChild(child, "hello-without-pipe");
  ASSERT_TRUE(host.WaitFor("status:0", 2));
  ASSERT_TRUE(log_.WaitFor("DestroyProcessData", 2));
  // The wait runs its full time although the channel failed long before.
  const long long waited = MillisSince(start);
  EXPECT_GE(waited, kConnectWaitMs);
  EXPECT_LE(waited, kConnectWaitMs + kLoadedMachineMarginMs);
  EXPECT_EQ(child.Wait(30000), 0);
  EXPECT_EQ(log_.Messages(), (std::vector<std::string>{"OnChannelError", "WaitConnected time out",
                                                        "SetConnectStatus: 0", "DestroyProcessData",
                                                        "SetConnectStatus: 0", "DestroyProcessData"}));
  EXPECT_EQ(host.events(), (std::vector<std::string>{"status:0", "status:0"}));
  EXPECT_TRUE(ListenerCleared());
}

// ---- the child ----

// The child's end: records the host's commands and answers each with an empty Response.
class ChildListener : public IIpcListener {
 public:
  IpcMessage OnMessageReceived(const IpcMessage* request) override {
    std::string text;
    try {
      IpcMessageBuilder fields(request->category, request->type, request->payload);
      fields.ReadString(text);
    } catch (const std::exception&) {
      text = "<undecodable>";
    }
    state_.Update([&](State& state) { state.commands.push_back({request->type, text}); });
    IpcMessageBuilder reply(request->category, request->type, std::string());
    reply.message_.id = request->id;
    return reply.message_;
  }
  void OnChannelConneted(const IpcMessage*) override {}
  void OnChannelError(int) override {
    state_.Update([](State& state) { state.failed = true; });
  }

  // The next command, or false once the channel failed or nothing came within the time.
  bool Next(std::pair<uint32_t, std::string>& command, int ms = 20000) {
    state_.WaitFor(std::chrono::milliseconds(ms),
                   [](const State& state) { return !state.commands.empty() || state.failed; });
    return state_.With([&](State& state) {
      if (state.commands.empty()) return false;
      command = state.commands.front();
      state.commands.pop_front();
      return true;
    });
  }

 private:
  struct State {
    std::deque<std::pair<uint32_t, std::string>> commands;
    bool failed = false;
  };
  pelto::test::Watched<State> state_;
};

IpcMessage SendRequest(IpcChannel& channel, IpcMessageType type,
                       const std::function<void(IpcMessageBuilder&)>& write, IpcMessage* sent = nullptr) {
  IpcMessageBuilder request(kProcess, TypeOf(type));
  request.message_.id = NextRequestId();
  write(request);
  if (sent != nullptr) *sent = request.message_;
  return channel.SendSyncMessage(&request.message_);
}

void SendAndExpectEmptyResponse(IpcChannel& channel, const ChildRequest& r) {
  IpcMessage sent;
  const IpcMessage reply = SendRequest(channel, r.type, r.write, &sent);
  ExpectEmptyResponse(reply, sent, r.host_sees);
}

void RunHelloWithoutPipe() {
  RawPipe to_server;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!to_server.Open(std::string(manager_test::kManagerPipe) + "-server")) {
    ASSERT_LT(Clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(to_server.Write(channel_test::HeaderBytes(kRequest, 1, 0, 0, 0)));
  // Stays until the host has torn its end down, which fails the next write; the server
  // reads nothing more, so these messages only probe.
  while (Clock::now() < deadline + std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!to_server.Write(channel_test::HeaderBytes(0, 0, 0, 0, 0))) return;
  }
  ADD_FAILURE() << "the host never closed its end";
}

TEST(ManagerPeer, DISABLED_Main) {
  const std::string mode = channel_test::GetEnv(kPeerVariable);
  ASSERT_FALSE(mode.empty());
  if (mode == "hello-without-pipe") {
    RunHelloWithoutPipe();
    return;
  }
  ChildListener listener;
  std::shared_ptr<IpcChannel> channel = manager_test::ConnectToManager(&listener);
  ASSERT_NE(channel, nullptr);
  std::pair<uint32_t, std::string> command;

  if (mode == "requests" || mode == "replies") {
    for (const ChildRequest& r : DeliveredRequests()) SendAndExpectEmptyResponse(*channel, r);
  }
  if (mode == "requests") {
    // An update with two fields calls nothing, and is answered all the same.
    SendAndExpectEmptyResponse(
        *channel, {IpcMessageType::SharedResourceUpdate,
                   [](IpcMessageBuilder& b) { b.WriteUInt64(1).WriteInt32(2); }, "update, two fields"});
    // Types the host has no handler for: the default reply, which this end ignores, so the
    // request ends by its own time-out.
    for (uint32_t type : {2u, 3u, 12u}) {
      const auto start = Clock::now();
      IpcMessageBuilder request(kProcess, type);
      request.message_.id = NextRequestId();
      request.WriteString("x");
      ExpectDefaultReply(channel->SendSyncMessage(&request.message_), "type " + std::to_string(type));
      EXPECT_GE(MillisSince(start), 1000);
    }
    ASSERT_TRUE(listener.Next(command));
    EXPECT_EQ(command, std::make_pair(TypeOf(IpcMessageType::SdkCommand2), kCommand2));
    ASSERT_TRUE(listener.Next(command));
    EXPECT_EQ(command, std::make_pair(TypeOf(IpcMessageType::SdkCommand3), kCommand3));
  }
  if (mode == "scripted") {
    // Obeys the host's commands until told to go.
    while (listener.Next(command)) {
      const std::string& text = command.second;
      if (text == "exit") break;
      if (text == "kill") channel_test::KillThisProcess();
      if (text.rfind("global:", 0) == 0) {
        const int32_t value = std::stoi(text.substr(7));
        SendRequest(*channel, IpcMessageType::GlobalEvent, [value](IpcMessageBuilder& b) { b.WriteInt32(value); });
      }
    }
  }
  // Going away fails the host's read, which tears its end down.
  manager_test::Close(channel);
}

}  // namespace
