#include "service/process_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "channel_test_support.h"
#include "common/module_logger.h"
#include "ipc/ipc_message_builder.h"
#include "log/sub_process_log.h"
#include "pelto_command.h"
#include "platform/fault_injection.h"
#include "platform/win32.h"
#include "support/message_window.h"
#include "support/own_process.h"
#include "support/scratch_directory.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

constexpr char kPipe[] = "\\\\.\\Pipe\\PeltoManagerService";
constexpr uint32_t kProcess = static_cast<uint32_t>(IpcMessageCategory::Process);

uint32_t Type(IpcMessageType type) { return static_cast<uint32_t>(type); }

// The host's end: a server channel whose listener records every request and answers it as the
// manager does, and reports the hello.
class HostPeer : public IIpcListener {
 public:
  HostPeer() {
    channel_test::UsePrivatePipeDir();
    channel_ = std::make_shared<IpcChannel>(kPipe, true);
    channel_->SetListener(this);
    EXPECT_EQ(channel_->Init(), 0u);
  }
  ~HostPeer() override { Close(); }

  void Close() {
    if (!channel_) return;
    channel_->SetListener(nullptr);
    channel_->UnInit();
    channel_.reset();
  }

  IpcMessage OnMessageReceived(const IpcMessage* request) override {
    state_.Update([&](State& state) { state.requests.push_back(*request); });
    IpcMessageBuilder reply(request->category, request->type, std::string());
    reply.message_.id = request->id;
    return reply.message_;
  }
  void OnChannelConneted(const IpcMessage*) override {
    state_.Update([](State& state) { state.connected = true; });
  }
  void OnChannelError(int) override {}

  bool WaitConnected() {
    return state_.WaitFor(10s, [](const State& state) { return state.connected; });
  }
  bool WaitRequests(size_t count) {
    return state_.WaitFor(10s, [count](const State& state) { return state.requests.size() >= count; });
  }
  std::vector<IpcMessage> requests() {
    return state_.With([](const State& state) { return state.requests; });
  }

  // A request of `type` with one string field, answered by the child.
  IpcMessage Send(uint32_t type, const std::string& field) {
    IpcMessageBuilder request(kProcess, type);
    request.message_.id = NextRequestId();
    request.WriteString(field);
    return channel_->SendSyncMessage(&request.message_);
  }
  // Gives the request its id first.
  IpcMessage SendRaw(IpcMessage& request) {
    request.id = NextRequestId();
    return channel_->SendSyncMessage(&request);
  }
  void SendAsync(uint32_t type, const std::string& field) {
    IpcMessageBuilder request(kProcess, type);
    request.message_.id = NextRequestId();
    request.WriteString(field);
    channel_->SendAsyncMessage(&request.message_);
  }

 private:
  struct State {
    bool connected = false;
    std::vector<IpcMessage> requests;
  };

  std::shared_ptr<IpcChannel> channel_;
  pelto::test::Watched<State> state_;
};

// Run on a thread of its own, as the child entry's thread.
class RunningService {
 public:
  explicit RunningService(ProcessService& service)
      : result_(std::async(std::launch::async, [&service] { return service.Run(); })) {}
  ~RunningService() {
    if (result_.valid()) result_.wait();
  }
  // Run's result once it has returned, within the time a tear-down takes.
  int Result() {
    if (result_.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "Run did not return";
      std::_Exit(1);  // a hung tear-down would hold the test until its time-out
    }
    return result_.get();
  }

 private:
  std::future<int> result_;
};

void ExpectEmptyReply(const IpcMessage& reply, const IpcMessage& request) {
  EXPECT_EQ(reply.kind, static_cast<uint8_t>(IpcMessageKind::Response));
  EXPECT_EQ(reply.id, request.id);
  EXPECT_EQ(reply.category, request.category);
  EXPECT_EQ(reply.type, request.type);
  EXPECT_EQ(reply.length, 0u);
  EXPECT_EQ(reply.payload, "");
}

HMODULE LoadStandInSdk() {
#ifdef _WIN32
  // Every program and DLL of the build shares one folder there.
  return LoadLibraryW(L"PeltoCommand.dll");
#else
  std::string path = PELTO_STAND_IN_SDK;
  return LoadLibraryW(std::wstring(path.begin(), path.end()).c_str());
#endif
}

std::vector<std::pair<int, const void*>> Registrations(HMODULE sdk) {
  auto registrations = reinterpret_cast<PeltoStandInRegistrationsFn>(
      reinterpret_cast<void*>(GetProcAddress(sdk, "PeltoStandInRegistrations")));
  int slots[32];
  const void* sinks[32];
  size_t count = registrations(slots, sinks, 32);
  std::vector<std::pair<int, const void*>> made;
  for (size_t i = 0; i < count && i < 32; ++i) made.emplace_back(slots[i], sinks[i]);
  return made;
}

// The registrations a service makes: each slot with the service's matching base.
std::vector<std::pair<int, const void*>> SinksInSlotOrder(ProcessService& service) {
  return {
      {4, static_cast<IPeltoDanmuSharedResourceUpdate*>(&service)},
      {6, static_cast<IPeltoDanmuClickMessageCallback*>(&service)},
      {9, static_cast<IPeltoDanmuGlobalCallback*>(&service)},
      {11, static_cast<IPeltoLogListener*>(&service)},
      {13, static_cast<IPeltoDanmuConfigChangeCallback*>(&service)},
      {15, static_cast<IPeltoGeneralEventCallback*>(&service)},
      {17, static_cast<IPeltoDanmuGeneralReportCallback*>(&service)},
      {19, static_cast<IPeltoDanmuGeneralMsgCallback*>(&service)},
  };
}

// The child's log file opened in a fresh directory; Text() closes it and reads it back.
class ChildLog {
 public:
  ChildLog() : scratch_("service-log") { SubProcessLog::GetInstance().Init(scratch_.wide(L"logs")); }
  std::string Text() {
    SubProcessLog::GetInstance().UnInit();
    std::ifstream in(std::filesystem::path(SubProcessLog::GetInstance().log_file_path()),
                     std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Lines end in CR LF on Windows.
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
  }

 private:
  pelto::test::ScratchDirectory scratch_;
};

// The table position of a virtual member, from its pointer-to-member (the Itanium C++ ABI,
// which GCC uses on Linux and with MinGW: one more than the byte offset in the table).
template <class Member>
size_t SlotOf(Member member) {
  struct Representation {
    uintptr_t pointer;
    ptrdiff_t adjustment;
  };
  static_assert(sizeof(Member) == sizeof(Representation), "pointer-to-member layout");
  Representation representation;
  std::memcpy(&representation, &member, sizeof(representation));
  return (representation.pointer - 1) / sizeof(void*);
}

TEST(SdkManagerLayoutTest, TheSlotsTheLibraryCallsSitWhereTheSdkHasThem) {
  using Sdk = IPeltoCommandSdkMgr;
  EXPECT_EQ(SlotOf(&Sdk::Reserved0), 0u);
  EXPECT_EQ(SlotOf(&Sdk::HandleCommand2), 2u);
  EXPECT_EQ(SlotOf(&Sdk::HandleCommand3), 3u);
  EXPECT_EQ(SlotOf(&Sdk::SetDanmuSharedResourceUpdate), 4u);
  EXPECT_EQ(SlotOf(&Sdk::SetDanmuClickMessageCallback), 6u);
  EXPECT_EQ(SlotOf(&Sdk::SetDanmuGlobalCallback), 9u);
  EXPECT_EQ(SlotOf(&Sdk::SetLogListener), 11u);
  EXPECT_EQ(SlotOf(&Sdk::SetDanmuConfigChangeCallback), 13u);
  EXPECT_EQ(SlotOf(&Sdk::SetGeneralEventCallback), 15u);
  EXPECT_EQ(SlotOf(&Sdk::SetDanmuGeneralReportCallback), 17u);
  EXPECT_EQ(SlotOf(&Sdk::SetDanmuGeneralMsgCallback), 19u);
}

TEST(ProcessServiceTest, EachSinkSendsOneRequestWithItsFieldsInOrder) {
  HostPeer host;
  ProcessService service;
  RunningService run(service);
  ASSERT_TRUE(host.WaitConnected());

  const std::string nul_inside("a\0b", 3);
  struct Case {
    const char* name;
    std::function<void()> call;
    IpcMessageType type;
    std::function<void(IpcMessageBuilder&)> fields;
  };
  const std::vector<Case> cases = {
      {"notify", [&] { service.OnSharedResourceNotify(); }, IpcMessageType::SharedResourceNotify,
       [](IpcMessageBuilder&) {}},
      {"update", [&] { service.OnSharedResourceUpdate(0x8000000000000005ull, -1, INT32_MIN); },
       IpcMessageType::SharedResourceUpdate,
       [](IpcMessageBuilder& b) { b.WriteUInt64(0x8000000000000005ull).WriteInt32(-1).WriteInt32(INT32_MIN); }},
      {"click with a NUL inside", [&] { service.OnClickMessage({nul_inside.data(), 3}); },
       IpcMessageType::ClickMessage, [&](IpcMessageBuilder& b) { b.WriteString(nul_inside); }},
      {"global", [&] { service.OnGlobalEvent(-7); }, IpcMessageType::GlobalEvent,
       [](IpcMessageBuilder& b) { b.WriteInt32(-7); }},
      {"config", [&] { service.OnConfigChange({"c=1", 3}); }, IpcMessageType::ConfigChange,
       [](IpcMessageBuilder& b) { b.WriteString("c=1"); }},
      {"event", [&] { service.OnGeneralEvent(INT32_MAX); }, IpcMessageType::GeneralEvent,
       [](IpcMessageBuilder& b) { b.WriteInt32(INT32_MAX); }},
      {"report of an empty view", [&] { service.OnGeneralReport({nullptr, 0}); },
       IpcMessageType::GeneralReport, [](IpcMessageBuilder& b) { b.WriteString(""); }},
      {"msg: the first text ends at its NUL, the view goes whole",
       [&] { service.OnGeneralMsg("ab\0cd", {nul_inside.data(), 3}); }, IpcMessageType::GeneralMsg,
       [&](IpcMessageBuilder& b) { b.WriteString("ab").WriteString(nul_inside); }},
      {"msg with two empty texts", [&] { service.OnGeneralMsg("", {"", 0}); },
       IpcMessageType::GeneralMsg, [](IpcMessageBuilder& b) { b.WriteString("").WriteString(""); }},
      {"msg with a null first text", [&] { service.OnGeneralMsg(nullptr, {"x", 1}); },
       IpcMessageType::GeneralMsg, [](IpcMessageBuilder& b) { b.WriteString("").WriteString("x"); }},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // From a thread of the SDK's own, as the SDK calls.
    std::thread(cases[i].call).join();
    ASSERT_TRUE(host.WaitRequests(i + 1));
    IpcMessage got = host.requests()[i];
    IpcMessageBuilder expected(kProcess, Type(cases[i].type));
    cases[i].fields(expected);
    EXPECT_EQ(got.kind, static_cast<uint8_t>(IpcMessageKind::Request));
    EXPECT_EQ(got.category, kProcess);
    EXPECT_EQ(got.type, Type(cases[i].type));
    EXPECT_EQ(got.payload, expected.message_.payload);
    EXPECT_EQ(got.length, expected.message_.payload.size());
    if (i > 0) {
      EXPECT_GT(got.id, host.requests()[i - 1].id);
    }
  }
  host.Close();
  EXPECT_EQ(run.Result(), 1);
}

TEST(ProcessServiceTest, RegistersEverySinkInSlotOrderAndHandsTheCommandsToTheSdk) {
  // Loaded before Run: the service takes this copy rather than loading one of its own.
  HMODULE sdk = LoadStandInSdk();
  ASSERT_NE(sdk, nullptr);
  // The stand-in keeps every registration of the process: where the SDK lies beside the test
  // (Windows), an earlier case's run registered too, and this run's come behind.
  const size_t earlier = Registrations(sdk).size();
  ChildLog log;
  HostPeer host;
  ProcessService service;
  RunningService run(service);
  ASSERT_TRUE(host.WaitConnected());

  std::vector<std::pair<int, const void*>> made = Registrations(sdk);
  ASSERT_GE(made.size(), earlier);
  made.erase(made.begin(), made.begin() + static_cast<std::ptrdiff_t>(earlier));
  EXPECT_EQ(made, SinksInSlotOrder(service));

  // Both command slots get the text whole, NUL bytes included; the SDK echoes it back.
  const std::string two("echo a\0b", 8);
  IpcMessage reply = host.Send(Type(IpcMessageType::SdkCommand2), two);
  EXPECT_EQ(reply.kind, static_cast<uint8_t>(IpcMessageKind::Response));
  host.Send(Type(IpcMessageType::SdkCommand3), "echo three");
  host.Send(Type(IpcMessageType::SdkCommand2), "log 3 from%20the%20sdk");
  ASSERT_TRUE(host.WaitRequests(2));
  std::vector<std::string> reports;
  for (const IpcMessage& request : host.requests()) {
    std::string text;
    IpcMessageBuilder(request.category, request.type, request.payload).ReadString(text);
    reports.push_back(text);
  }
  std::sort(reports.begin(), reports.end());
  EXPECT_EQ(reports, (std::vector<std::string>{"HandleCommand2:" + two, "HandleCommand3:echo three"}));

  ModuleLogger::GetInstance()->Log(2, "ServiceTest", "service_test.cpp", 7, "f", "through the %s",
                                   "module logger");
  host.Close();
  EXPECT_EQ(run.Result(), 1);
  std::string text = log.Text();
  EXPECT_NE(text.find("-Run\n"), std::string::npos) << text;
  EXPECT_NE(text.find("-InitChannel success\n"), std::string::npos) << text;
  EXPECT_NE(text.find("-from the sdk\n"), std::string::npos) << text;
  EXPECT_NE(text.find("-[ServiceTest][service_test.cpp:7]through the module logger\n"),
            std::string::npos)
      << text;
  // The channel's own lines come through the module logger too.
  EXPECT_NE(text.find("[PeltoIpcChannel]"), std::string::npos) << text;
}

// Without a manager: the SDK file missing, or its entry giving none. The service keeps the SDK
// it bound for every later run of the process, and the stand-in keeps the registrations made
// with it, so these cases run where no SDK was bound yet.
TEST(ProcessServiceTest, WithoutTheSdkServesAndDropsTheCommands) {
  if (!pelto::test::InProcessOfItsOwn()) return;
  pelto::platform::InjectFault("LoadLibraryW", ERROR_MOD_NOT_FOUND);
  HostPeer host;
  ProcessService service;
  RunningService run(service);
  ASSERT_TRUE(host.WaitConnected());
  for (IpcMessageType type : {IpcMessageType::SdkCommand2, IpcMessageType::SdkCommand3}) {
    IpcMessageBuilder request(kProcess, Type(type));
    // An SDK would report this command inside the call, and the report's synchronous send
    // is answered by the host before the child replies: the reply is the point by which it
    // would have come.
    request.WriteString("report! dropped");
    IpcMessage reply = host.SendRaw(request.message_);
    ExpectEmptyReply(reply, request.message_);
  }
  EXPECT_TRUE(host.requests().empty());
  host.Close();
  EXPECT_EQ(run.Result(), 1);
}

// The stand-in's export gives null while the object lives; the tests after it in this
// process get a manager again.
class NullManager {
 public:
  NullManager() { Set("1"); }
  ~NullManager() { Set(nullptr); }
  NullManager(const NullManager&) = delete;
  NullManager& operator=(const NullManager&) = delete;

 private:
  static void Set(const char* value) {
#ifdef _WIN32
    SetEnvironmentVariableA("PELTO_STAND_IN_NULL_MANAGER", value);
    _putenv(value != nullptr ? "PELTO_STAND_IN_NULL_MANAGER=1" : "PELTO_STAND_IN_NULL_MANAGER=");
#else
    if (value != nullptr) {
      setenv("PELTO_STAND_IN_NULL_MANAGER", value, 1);
    } else {
      unsetenv("PELTO_STAND_IN_NULL_MANAGER");
    }
#endif
  }
};

TEST(ProcessServiceTest, AnEntryThatGivesNoManagerIsNoSdk) {
  if (!pelto::test::InProcessOfItsOwn()) return;
  NullManager null_manager;
  HMODULE sdk = LoadStandInSdk();
  ASSERT_NE(sdk, nullptr);
  HostPeer host;
  ProcessService service;
  RunningService run(service);
  ASSERT_TRUE(host.WaitConnected());
  EXPECT_TRUE(Registrations(sdk).empty());
  // Reported inside the call by an SDK that got it, so before the reply (as above).
  IpcMessage reply = host.Send(Type(IpcMessageType::SdkCommand2), "report! dropped");
  EXPECT_EQ(reply.kind, static_cast<uint8_t>(IpcMessageKind::Response));
  EXPECT_TRUE(host.requests().empty());
  host.Close();
  EXPECT_EQ(run.Result(), 1);
}

#ifdef _WIN32
using TestWindow = pelto::test::MessageWindow;
#else
class TestWindow {
 public:
  TestWindow() { pelto::platform::RegisterTestWindow(handle(), &TestWindow::Procedure); }
  ~TestWindow() { pelto::platform::RegisterTestWindow(handle(), nullptr); }
  HWND handle() const { return reinterpret_cast<HWND>(static_cast<uintptr_t>(0x8000000000001234ull)); }
  static int closes() { return closes_.load(); }

 private:
  static LRESULT Procedure(HWND, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_CLOSE && wparam == 0 && lparam == 0) closes_.fetch_add(1);
    return 0;
  }
  static std::atomic<int> closes_;
};
std::atomic<int> TestWindow::closes_{0};
#endif

IpcMessage CloseWindowRequest(uint64_t window) {
  IpcMessageBuilder request(kProcess, Type(IpcMessageType::CloseWindow));
  request.WriteUInt64(window);
  return request.message_;
}

TEST(ProcessServiceTest, CloseWindowReachesTheWindowsProcedureAndEveryRequestIsAnswered) {
  TestWindow window;
  HostPeer host;
  ProcessService service;
  RunningService run(service);
  ASSERT_TRUE(host.WaitConnected());

  IpcMessage close = CloseWindowRequest(reinterpret_cast<uintptr_t>(window.handle()));
  ExpectEmptyReply(host.SendRaw(close), close);
  EXPECT_EQ(TestWindow::closes(), 1);

  // Requests the service has no handler for, or whose fields cannot be read, all get the
  // same empty reply and nothing else happens.
  std::vector<IpcMessage> requests;
  for (uint32_t type : {1u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 12u, 0xFFFFFFFFu}) {
    IpcMessageBuilder request(kProcess, type);
    request.WriteString("ignored");
    requests.push_back(request.message_);
  }
  requests.push_back(CloseWindowRequest(0x1357));  // names no window
  for (uint32_t type : {0u, 2u, 3u}) {
    IpcMessage broken = IpcMessageBuilder(kProcess, type).message_;
    broken.payload = std::string("\x01\x16not an archive", 16);
    broken.length = static_cast<uint32_t>(broken.payload.size());
    requests.push_back(broken);
  }
  IpcMessageBuilder string_field(kProcess, 0);  // a string where the window belongs
  string_field.WriteString("window");
  requests.push_back(string_field.message_);
  for (IpcMessage& request : requests) {
    SCOPED_TRACE(request.type);
    ExpectEmptyReply(host.SendRaw(request), request);
  }
  EXPECT_EQ(TestWindow::closes(), 1);
  EXPECT_TRUE(host.requests().empty());
  host.Close();
  EXPECT_EQ(run.Result(), 1);
}

// A channel whose steps give the statuses a test asks for. Like the real one, it calls its
// listener only under its listener lock, which SetListener takes too.
class ScriptedChannel : public IIpcChannel {
 public:
  static unsigned long init_status;
  static unsigned long connect_status;
  static bool error_while_connecting;
  static std::atomic<int> uninits;
  static std::atomic<int> listener_cleared;
  static std::atomic<int> sends;
  // Run inside Init or ConnectServer, on the thread that sets the channel up.
  static std::function<void(ScriptedChannel&)> during_init;
  static std::function<void(ScriptedChannel&)> during_connect;

  ~ScriptedChannel() override { JoinDispatch(); }

  void SetListener(IIpcListener* listener) override {
    std::lock_guard<std::mutex> lock(listener_mutex_);
    listener_ = listener;
    if (listener == nullptr) listener_cleared.fetch_add(1);
  }
  unsigned long Init() override {
    if (during_init) during_init(*this);
    return init_status;
  }
  unsigned long UnInit() override {
    uninits.fetch_add(1);
    JoinDispatch();
    return 0;
  }
  unsigned long ConnectServer() override {
    if (error_while_connecting) listener_->OnChannelError(1);
    if (during_connect) during_connect(*this);
    return connect_status;
  }
  unsigned long SendAsyncMessage(const IpcMessage*) override { return 0; }
  IpcMessage SendSyncMessage(const IpcMessage*) override {
    sends.fetch_add(1);
    return IpcMessage();
  }

  // Runs `call` on a thread of the channel's under its listener lock, as a dispatch runs a
  // host's request: the SDK calling a sink from inside a command.
  void Dispatch(std::function<void()> call) {
    dispatch_ = std::thread([this, call] {
      std::lock_guard<std::mutex> lock(listener_mutex_);
      call();
    });
  }

 private:
  void JoinDispatch() {
    if (dispatch_.joinable()) dispatch_.join();
  }

  std::mutex listener_mutex_;
  IIpcListener* listener_ = nullptr;
  std::thread dispatch_;
};
unsigned long ScriptedChannel::init_status = 0;
unsigned long ScriptedChannel::connect_status = 0;
bool ScriptedChannel::error_while_connecting = false;
std::atomic<int> ScriptedChannel::uninits{0};
std::atomic<int> ScriptedChannel::listener_cleared{0};
std::atomic<int> ScriptedChannel::sends{0};
std::function<void(ScriptedChannel&)> ScriptedChannel::during_init;
std::function<void(ScriptedChannel&)> ScriptedChannel::during_connect;

std::shared_ptr<IIpcChannel> MakeScriptedChannel() { return std::make_shared<ScriptedChannel>(); }

// What the SDK held when the service made its channel.
struct SdkAtChannelMaking {
  static HMODULE sdk;
  static size_t before;  // the registrations of earlier services in this process
  static std::vector<std::pair<int, const void*>> registered;
  static std::shared_ptr<IIpcChannel> Make() {
    std::vector<std::pair<int, const void*>> all = Registrations(sdk);
    registered.assign(all.begin() + static_cast<ptrdiff_t>(std::min(before, all.size())), all.end());
    return std::make_shared<ScriptedChannel>();
  }
};
HMODULE SdkAtChannelMaking::sdk = nullptr;
size_t SdkAtChannelMaking::before = 0;
std::vector<std::pair<int, const void*>> SdkAtChannelMaking::registered;

// The SDK that the process has loaded already is the one the service takes, and the SDK holds
// every sink before the channel is made, so that it may call them from then on.
TEST(ProcessServiceTest, TheSdkLoadedAlreadyHoldsEverySinkBeforeTheChannelIsMade) {
  SdkAtChannelMaking::sdk = LoadStandInSdk();
  ASSERT_NE(SdkAtChannelMaking::sdk, nullptr);
  SdkAtChannelMaking::before = Registrations(SdkAtChannelMaking::sdk).size();
  // A load of the service's own, from wherever it would look, fails.
  pelto::platform::InjectFault("LoadLibraryW", ERROR_MOD_NOT_FOUND);
  ProcessService::SetChannelMakerForTesting(&SdkAtChannelMaking::Make);
  ScriptedChannel::error_while_connecting = true;  // Run ends right after the set-up
  ProcessService service;
  EXPECT_EQ(service.Run(), 1);
  ScriptedChannel::error_while_connecting = false;
  ProcessService::SetChannelMakerForTesting(nullptr);
  uint32_t unused = 0;
  const bool the_service_loaded = !pelto::platform::TakeInjectedFault("LoadLibraryW", &unused);
  EXPECT_FALSE(the_service_loaded);
  EXPECT_EQ(SdkAtChannelMaking::registered, SinksInSlotOrder(service));
}

TEST(ProcessServiceTest, AChannelThatCannotBeSetUpIsLoggedTornDownAndItsStatusReturned) {
  struct Case {
    bool no_channel;
    unsigned long init;
    unsigned long connect;
    int run;
    const char* line;
  };
  const Case cases[] = {
      {true, 0, 0, -1, "-nullptr == channel_\n"},
      {false, ERROR_FILE_NOT_FOUND, 0, 2, "-channel_->Init fail, ret=2\n"},
      {false, 0, kIpcResultNotApplicable, -1, "-ConnectServer fail, ret=-1\n"},
      {false, 0, 0x80000001ul, static_cast<int>(0x80000001u), "-ConnectServer fail, ret=-2147483647\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ScriptedChannel::init_status = c.init;
    ScriptedChannel::connect_status = c.connect;
    ScriptedChannel::uninits = 0;
    ScriptedChannel::listener_cleared = 0;
    ProcessService::SetChannelMakerForTesting(
        c.no_channel ? +[]() { return std::shared_ptr<IIpcChannel>(); }
                     : &MakeScriptedChannel);
    ChildLog log;
    ProcessService service;
    EXPECT_EQ(service.Run(), c.run);
    EXPECT_EQ(ScriptedChannel::uninits.load(), c.no_channel ? 0 : 1);
    EXPECT_EQ(ScriptedChannel::listener_cleared.load(), c.no_channel ? 0 : 1);
    std::string text = log.Text();
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
    EXPECT_EQ(text.find("InitChannel success"), std::string::npos) << text;
  }
  ProcessService::SetChannelMakerForTesting(nullptr);
}

TEST(ProcessServiceTest, AChannelErrorDuringSetUpEndsRunRightAfterIt) {
  ScriptedChannel::init_status = 0;
  ScriptedChannel::connect_status = 0;
  ScriptedChannel::error_while_connecting = true;
  ProcessService::SetChannelMakerForTesting(&MakeScriptedChannel);
  ProcessService service;
  RunningService run(service);
  EXPECT_EQ(run.Result(), 1);
  ProcessService::SetChannelMakerForTesting(nullptr);
  ScriptedChannel::error_while_connecting = false;
}

// The SDK calls a sink while the channel is being set up: the sink waits for the set-up and
// is sent once the channel is up, or sends nothing when the set-up fails. The sink comes from
// inside a command, under the channel's listener lock, so the set-up must not wait for it
// either, nor the tear-down of a failed set-up.
TEST(ProcessServiceTest, ASinkCalledWhileTheChannelIsSetUpIsSentOnceItIsUp) {
  struct Case {
    const char* name;
    bool during_init;
    unsigned long init;
    unsigned long connect;
    int sends;
  };
  const Case cases[] = {
      {"during Init, set-up succeeds", true, 0, 0, 1},
      {"during ConnectServer, set-up succeeds", false, 0, 0, 1},
      {"during Init, which fails", true, ERROR_FILE_NOT_FOUND, 0, 0},
      {"during ConnectServer, which fails", false, 0, kIpcResultNotApplicable, 0},
  };
  ProcessService::SetChannelMakerForTesting(&MakeScriptedChannel);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedChannel::init_status = c.init;
    ScriptedChannel::connect_status = c.connect;
    ScriptedChannel::sends = 0;
    ProcessService service;
    pelto::test::Gate sink_returned;
    std::atomic<bool> step_returned{false};
    std::atomic<bool> sink_returned_after_the_step{false};
    auto step = [&](ScriptedChannel& channel) {
      channel.Dispatch([&] {
        service.OnGlobalEvent(3);
        sink_returned_after_the_step = step_returned.load();
        sink_returned.Open();
      });
      // The sink waits for the set-up; the step gives it time to come back, which it only
      // does when it did not wait (and sent nothing).
      sink_returned.WaitFor(300ms);
      step_returned = true;
    };
    (c.during_init ? ScriptedChannel::during_init : ScriptedChannel::during_connect) = step;
    {
      RunningService run(service);
      if (c.sends == 0) {
        EXPECT_EQ(run.Result(), c.init != 0 ? static_cast<int>(c.init) : -1);
      }
      if (!sink_returned.WaitFor(10s)) {
        ADD_FAILURE() << "the sink still waits after the set-up";
        std::_Exit(1);
      }
      EXPECT_TRUE(sink_returned_after_the_step.load());
      EXPECT_EQ(ScriptedChannel::sends.load(), c.sends);
      if (c.sends != 0) {
        service.OnChannelError(static_cast<int>(ChannelErrorCode::ReadFailed));
        EXPECT_EQ(run.Result(), 1);
      }
    }
    ScriptedChannel::during_init = nullptr;
    ScriptedChannel::during_connect = nullptr;
    // Torn down: a sink finds no channel and no set-up, and returns at once.
    service.OnGlobalEvent(4);
    EXPECT_EQ(ScriptedChannel::sends.load(), c.sends);
  }
  ProcessService::SetChannelMakerForTesting(nullptr);
  ScriptedChannel::init_status = 0;
  ScriptedChannel::connect_status = 0;
}

// The in-process mode starts the child side again in one process after a tear-down.
TEST(ProcessServiceTest, ASecondRunServesAfterTheFirstEnded) {
  ProcessService service;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    HostPeer host;
    RunningService run(service);
    ASSERT_TRUE(host.WaitConnected());
    service.OnGlobalEvent(round);
    ASSERT_TRUE(host.WaitRequests(1));
    host.Close();
    EXPECT_EQ(run.Result(), 1);
  }
}

TEST(ProcessServiceTest, ACallbackWithoutAChannelSendsNothingAndStillTakesAnId) {
  ProcessService service;
  int64_t before = NextRequestId();
  auto start = std::chrono::steady_clock::now();
  service.OnClickMessage({"x", 1});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);  // no synchronous wait ran
  EXPECT_EQ(NextRequestId(), before + 2);
  IpcMessageBuilder request(kProcess, 6);
  IpcMessage reply = service.SendToHost(&request.message_);
  EXPECT_EQ(reply.kind, static_cast<uint8_t>(IpcMessageKind::None));
  EXPECT_EQ(reply.id, -1);
}

// The SDK calls a sink from inside a command (on the dispatch thread, under the channel's
// listener lock) just while the channel is being torn down: the tear-down must not wait for
// that sink, nor the sink for the tear-down.
TEST(ProcessServiceTest, TearDownEndsWhileTheSdkCallsASinkFromInsideACommand) {
  ASSERT_NE(LoadStandInSdk(), nullptr);
  HostPeer host;
  ProcessService service;
  RunningService run(service);
  ASSERT_TRUE(host.WaitConnected());
  // Inside HandleCommand2 the SDK waits 300 ms, then calls the click sink on that thread.
  host.SendAsync(Type(IpcMessageType::SdkCommand2), "click+300! late");
  std::this_thread::sleep_for(100ms);
  auto uninit = std::async(std::launch::async, [&] { service.UnInitChannel(); });
  if (uninit.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "UnInitChannel waits for the sink, which waits for it";
    std::_Exit(1);
  }
  // The channel is gone without a channel error (its listener was cleared first); the entry's
  // wait ends as it would on one.
  service.OnChannelError(static_cast<int>(ChannelErrorCode::ReadFailed));
  EXPECT_EQ(run.Result(), 1);
}

}  // namespace
