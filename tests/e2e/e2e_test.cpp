// The host side through the exported library, the stand-in child and the stand-in SDK, as
// separate processes (and the in-process mode through the same library).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "channel_test_support.h"
#include "pelto/process_manager.h"
#include "support/message_window.h"
#include "support/own_process.h"
#include "support/scratch_directory.h"
#include "platform/win32.h"
#include "windows/wine_differences.h"

#ifndef _WIN32
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using channel_test::RawPipe;

constexpr char kPipe[] = "\\\\.\\Pipe\\PeltoManagerService";
constexpr char kFlushLine[] = "flush async log queue...";
// What a loaded machine may add to a wait that ends on time before the waiting thread runs
// again, or to a child's way out; well below a second wait of 1000 ms that a fault would add.
constexpr auto kLoadMargin = 500ms;

// A started child inherits the variables as they are at its start; null removes one.
void SetEnv(const std::string& name, const char* value) {
#ifdef _WIN32
  SetEnvironmentVariableA(name.c_str(), value);
#else
  if (value != nullptr) {
    setenv(name.c_str(), value, 1);
  } else {
    unsetenv(name.c_str());
  }
#endif
}

std::wstring Wide(const std::string& text) { return fs::path(text).wstring(); }

// The stand-in child, which lies beside this test.
std::string ChildPath() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return (fs::path(path).parent_path() / "Quillion.exe").string();
}

// The child's log folder, inside a scratch folder of the test that goes with it.
std::string LogDir(const pelto::test::ScratchDirectory& scratch) {
  return (scratch.path() / "logs").string();
}

// The child's log file in `dir` and the process id its name ends with.
bool FindChildLog(const std::string& dir, fs::path& file, unsigned long& pid) {
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir, error)) {
    std::string name = entry.path().filename().string();
    size_t open = name.rfind('[');
    if (name.size() > 5 && name.compare(name.size() - 5, 5, "].log") == 0 &&
        open != std::string::npos) {
      file = entry.path();
      pid = std::strtoul(name.c_str() + open + 1, nullptr, 10);
      return true;
    }
  }
  return false;
}

bool WaitForChildLog(const std::string& dir, fs::path& file, unsigned long& pid) {
  for (int waited = 0; waited < 10000; waited += 10) {
    if (FindChildLog(dir, file, pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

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
  Host() {
    // Never destroyed, since the manager may call a host until the process ends, and kept in
    // reach, so that the leak check of a whole run does not count the earlier cases' hosts.
    static std::vector<Host*>* const kept = new std::vector<Host*>;
    kept->push_back(this);
    IProcessManager& manager = IProcessManager::GetInstance();
    manager.SetLogListener(this);
    manager.SetDanmuSharedResourceUpdate(this);
    manager.SetDanmuClickMessageCallback(this);
    manager.SetDanmuConfigChangeCallback(this);
    manager.SetGeneralEventCallback(this);
    manager.SetDanmuGeneralReportCallback(this);
    manager.SetDanmuGeneralMsgCallback(this);
  }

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
  void OnLog(PeltoLogLevel, const wchar_t* text) override {
    std::string narrow;
    for (const wchar_t* c = text; *c != L'\0'; ++c) narrow += static_cast<char>(*c < 0x80 ? *c : '?');
    std::lock_guard<std::mutex> lock(mutex_);
    log_.push_back(narrow);
    cv_.notify_all();
  }

  void Launch(uint32_t mode, const std::string& log_dir, const std::string& child = ChildPath()) {
    std::wstring exe = Wide(child);
    std::wstring logs = Wide(log_dir);
    ProcessRunParams params{};
    params.run_mode = mode;
    params.exe_path = exe.c_str();
    params.log_dir = logs.c_str();
    params.log_zip = L"";
    params.version = L"1";
    params.guid = L"e2e";
    params.appdata_path = L"";
    listener() = this;
    IProcessManager::GetInstance().LaunchSubProcess(params, this);
  }

  // The host whose launch came last, which the manager reports to; null before any launch.
  static Host*& listener() {
    static Host* host = nullptr;
    return host;
  }
  // Until the last connect report is false (or there is none), at most `wait`.
  bool WaitDisconnected(std::chrono::milliseconds wait = 15s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, wait, [&] { return !ConnectedLocked(); });
  }
  bool Connected() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ConnectedLocked();
  }

  size_t Count(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count(events_.begin(), events_.end(), event));
  }
  bool WaitFor(const std::string& event, size_t times = 1, std::chrono::milliseconds wait = 15s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, wait, [&] {
      return static_cast<size_t>(std::count(events_.begin(), events_.end(), event)) >= times;
    });
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // A log line that holds `part`.
  bool WaitForLog(const std::string& part, std::chrono::milliseconds wait = 15s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, wait, [&] {
      return std::any_of(log_.begin(), log_.end(),
                         [&](const std::string& line) { return line.find(part) != std::string::npos; });
    });
  }
  std::vector<std::string> log() {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
  }

 private:
  void Add(std::string event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
    cv_.notify_all();
  }
  bool ConnectedLocked() const {
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
      if (*it == "status:1") return true;
      if (*it == "status:0") return false;
    }
    return false;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::vector<std::string> log_;
};

// Registered with the manager, which may call it until the process ends: never destroyed.
Host& NewHost() { return *new Host; }

void Send2(const std::string& text) {
  IProcessManager::GetInstance().SendCommand2(PeltoStringView{text.data(), text.size()});
}
void Send3(const std::string& text) {
  IProcessManager::GetInstance().SendCommand3(PeltoStringView{text.data(), text.size()});
}

bool KillProcess(unsigned long pid) {
  HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return false;
  const bool killed = TerminateProcess(process, 9) != 0 &&
                      WaitForSingleObject(process, 10000) == WAIT_OBJECT_0;
  CloseHandle(process);
  return killed;
}

// The manager keeps a connection until its child goes, and a launch while connected starts
// nothing. So each case ends the children it left connected, as a host application does, and
// the next case of a whole run launches its own. The in-process child side cannot be ended;
// its case runs in a process of its own.
void EndTheConnectionLeftBehind() {
  Host* host = Host::listener();
  if (host == nullptr || !host->Connected()) return;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
  std::vector<DWORD> children;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ParentProcessID == GetCurrentProcessId() &&
        std::wstring(entry.szExeFile) == L"Quillion.exe") {
      children.push_back(entry.th32ProcessID);
    }
  }
  CloseHandle(snapshot);
  if (children.empty()) return;
  for (DWORD child : children) EXPECT_TRUE(KillProcess(child)) << child;
  EXPECT_TRUE(host->WaitDisconnected()) << "the connection of the case did not end";
}

class E2eTest : public ::testing::Test {
 protected:
  void SetUp() override { channel_test::UsePrivatePipeDir(); }
  void TearDown() override { EndTheConnectionLeftBehind(); }
};

// Everything the stand-in SDK can call, from threads of its own, with arguments at the edges.
void ExpectEverySinkArrives(Host& host) {
  const std::string nul("a\0b", 3);
  Send2("notify/2");
  Send2("update*2 18446744073709551615 -1 -2147483648");
  Send2("click/4 a%00b");
  Send2("global -5");
  Send2("config*3 k=v");
  Send2("event -1");
  Send2("report r");
  Send2("msg n%00m t%00u");
  // Both command slots carry the text whole, NUL bytes included; the SDK echoes it back.
  const std::string two("echo 2\0two", 10);
  const std::string three("echo 3\0three", 12);
  Send2(two);
  Send3(three);
  const std::vector<std::pair<std::string, size_t>> expected = {
      {"notify", 2},
      {"update:18446744073709551615,-1,-2147483648", 2},
      {"click:" + nul, 4},
      {"global:-5", 1},
      {"config:k=v", 3},
      {"event:-1", 1},
      {"report:r", 1},
      {"msg:n|" + std::string("t\0u", 3), 1},
      {"report:HandleCommand2:" + two, 1},
      {"report:HandleCommand3:" + three, 1},
  };
  for (const auto& [event, times] : expected) {
    EXPECT_TRUE(host.WaitFor(event, times)) << event;
  }
  std::this_thread::sleep_for(100ms);
  for (const auto& [event, times] : expected) EXPECT_EQ(host.Count(event), times) << event;
}

TEST_F(E2eTest, TheChildForwardsEverySinkAndTheSdkGetsBothCommands) {
  Host& host = NewHost();
  pelto::test::ScratchDirectory scratch("e2e-sinks");
  std::string logs = LogDir(scratch);
  host.Launch(static_cast<uint32_t>(ProcessRunMode::Normal), logs);
  ASSERT_TRUE(host.WaitFor("status:1"));
  ExpectEverySinkArrives(host);
  // The SDK's log line stays in the child's log file; the host's listener gets none of it.
  Send2("log 2 only%20in%20the%20child");
  fs::path file;
  unsigned long pid = 0;
  ASSERT_TRUE(WaitForChildLog(logs, file, pid));
  for (const std::string& line : host.log()) EXPECT_EQ(line.find("only in the child"), std::string::npos);
}

// The manager has no disconnect: the host application ends a child itself, so that the next
// launch finds no channel.
void EndChild(unsigned long pid) {
#ifdef _WIN32
  HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
  if (process != nullptr) {
    TerminateProcess(process, 9);
    CloseHandle(process);
  }
#else
  kill(static_cast<pid_t>(pid), SIGKILL);
#endif
}

// A log folder written the usual Windows way, with a trailing backslash, reaches the child
// whole, and so do the options behind it: the child writes its log file in that very folder.
TEST_F(E2eTest, TheChildWritesItsLogIntoAFolderThatEndsInABackslash) {
  Host& host = NewHost();
  pelto::test::ScratchDirectory scratch("e2e-logdir");
  std::vector<std::string> names = {"logs\\", "log s\\"};
#ifndef _WIN32
  // Here a folder's name may hold a quote too, with backslashes before it.
  names.push_back("lo\\\"g\"s\\\\");
#endif
  size_t round = 0;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    ++round;
    const std::string logs = (scratch.path() / name).string();
    host.Launch(static_cast<uint32_t>(ProcessRunMode::Normal), logs);
    ASSERT_TRUE(host.WaitFor("status:1", round));
    fs::path file;
    unsigned long pid = 0;
    ASSERT_TRUE(WaitForChildLog(logs, file, pid));
    EndChild(pid);
    ASSERT_TRUE(host.WaitFor("status:0", round));
  }
}

// A copy of the child in a folder of its own, without the SDK beside it. On Windows the
// library goes with it; elsewhere the child finds the library where it was built.
std::string CopyChildWithoutSdk(const pelto::test::ScratchDirectory& scratch) {
  fs::path dir = scratch.path() / "child";
  fs::create_directories(dir);
  fs::path from = fs::path(ChildPath()).parent_path();
  fs::copy_file(from / "Quillion.exe", dir / "Quillion.exe");
#ifdef _WIN32
  fs::copy_file(from / "PeltoMultiProcess.dll", dir / "PeltoMultiProcess.dll");
#endif
  return (dir / "Quillion.exe").string();
}

// Without the SDK file beside the child, or with an SDK whose entry gives no manager: the
// child connects and serves all the same, and the commands are dropped.
TEST_F(E2eTest, WithoutAnSdkManagerTheChildServesAndDropsTheCommands) {
  Host& host = NewHost();
  for (bool null_manager : {false, true}) {
    SCOPED_TRACE(null_manager ? "the entry gives null" : "no SDK file");
    pelto::test::ScratchDirectory scratch("e2e-nosdk");
    std::string logs = LogDir(scratch);
    size_t round = null_manager ? 2 : 1;
    if (null_manager) {
      SetEnv("PELTO_STAND_IN_NULL_MANAGER", "1");
      host.Launch(static_cast<uint32_t>(ProcessRunMode::Normal), logs);
    } else {
      host.Launch(static_cast<uint32_t>(ProcessRunMode::Normal), logs, CopyChildWithoutSdk(scratch));
    }
    ASSERT_TRUE(host.WaitFor("status:1", round));
    SetEnv("PELTO_STAND_IN_NULL_MANAGER", nullptr);
    Send2("echo dropped");
    Send3("click x");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(host.Count("report:HandleCommand2:echo dropped"), 0u);
    EXPECT_EQ(host.Count("click:x"), 0u);
    fs::path file;
    unsigned long pid = 0;
    ASSERT_TRUE(WaitForChildLog(logs, file, pid));
    if (!null_manager) {
      EndChild(pid);
      ASSERT_TRUE(host.WaitFor("status:0", 1));
    }
  }
}

// The failure texts of the child entry reach the host's exit line of the child.
TEST_F(E2eTest, AWinsockFailureReachesTheHostsExitLine) {
  // A POSIX exit status keeps the low 8 bits of the entry's status only.
#ifdef _WIN32
  const std::string status = "11090011";
#else
  const std::string status = std::to_string(11090011 & 0xFF);
#endif
  const std::pair<const char*, std::string> cases[] = {
      {"WSAStartup=10091", "Process exit: " + status + " ----WSAStartup failed: err = 10091 "},
      {"WSASocketW=10047", "Process exit: " + status + " ----WSASocket failed: err = 10047 "},
  };
  Host& host = NewHost();
  size_t round = 0;
  for (const auto& [fault, line] : cases) {
    SCOPED_TRACE(fault);
    ++round;
    SetEnv("PELTO_INJECT_FAULTS", fault);
    pelto::test::ScratchDirectory scratch("e2e-wsa");
    host.Launch(static_cast<uint32_t>(ProcessRunMode::Normal), LogDir(scratch));
    EXPECT_TRUE(host.WaitForLog(line)) << fault << "\n" << ::testing::PrintToString(host.log());
    SetEnv("PELTO_INJECT_FAULTS", nullptr);
    // No connection came: the launch ends by its wait.
    ASSERT_TRUE(host.WaitFor("status:0", round));
  }
  EXPECT_EQ(host.Count("status:1"), 0u);
}

// The in-process mode runs the child side of this very library on a thread of the host.
TEST_F(E2eTest, TheInProcessChildSideConnectsAndForwards) {
  if (!pelto::test::InProcessOfItsOwn()) return;
  Host& host = NewHost();
  // A first in-process launch whose child side fails before it serves is torn down; the
  // launch after it runs the entry again in this process and serves.
  SetEnv("PELTO_INJECT_FAULTS", "WSAStartup=10091");
  host.Launch(static_cast<uint32_t>(ProcessRunMode::Fake), "");
  ASSERT_TRUE(host.WaitFor("status:0"));
  EXPECT_EQ(host.Count("status:1"), 0u);
  host.Launch(static_cast<uint32_t>(ProcessRunMode::Fake), "");
  ASSERT_TRUE(host.WaitFor("status:1"));
  ExpectEverySinkArrives(host);
}

// ---- the test as the host's raw end: pipes and the child process of its own ----

// A portable archive field, as the payload codec writes it.
std::string ArchiveHeader() { return std::string("\x01\x16serialization::archive\x01\x14\x00", 27); }
std::string ArchiveInteger(uint64_t value) {
  std::string bytes;
  while (value != 0) {
    bytes += static_cast<char>(value & 0xFF);
    value >>= 8;
  }
  return std::string(1, static_cast<char>(bytes.size())) + bytes;
}
std::string StringField(const std::string& text) {
  return ArchiveHeader() + ArchiveInteger(text.size()) + text;
}
std::string UInt64Field(uint64_t value) { return ArchiveHeader() + ArchiveInteger(value); }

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
// wait for the host's replies. The stand-in SDK lets its threads finish their calls before the
// child ends, so their number is kept to what the child gets through at once without a host.
TEST_F(E2eTest, TheChildEndsWithinTwoSecondsWhenTheHostIsKilled) {
#ifndef _WIN32
  // The child, orphaned by the killed host, comes to this process, which can then see its
  // exit status.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
#endif
  for (const char* command : {"", "click*20000/2 busy"}) {
    SCOPED_TRACE(command);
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
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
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

#if !defined(_WIN32) && !defined(__SANITIZE_THREAD__)
// The voluntary context switches of all threads of a process.
long VoluntarySwitches(unsigned long pid) {
  long total = 0;
  std::error_code error;
  for (const fs::directory_entry& task :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream in(task.path() / "status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::atol(line.c_str() + 24);
    }
  }
  return total;
}
#endif

TEST_F(E2eTest, AnIdleConnectedPairMakesNoWakeUps) {
#if defined(_WIN32)
  GTEST_SKIP() << "context switches are read from /proc";
#elif defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer's own background thread wakes every process it runs in";
#else
  Host& host = NewHost();
  pelto::test::ScratchDirectory scratch("e2e-idle");
  std::string logs = LogDir(scratch);
  host.Launch(static_cast<uint32_t>(ProcessRunMode::Normal), logs);
  ASSERT_TRUE(host.WaitFor("status:1"));
  fs::path file;
  unsigned long child = 0;
  ASSERT_TRUE(WaitForChildLog(logs, file, child));
  // Let the start-up settle (the log's first lines, the first sends).
  std::this_thread::sleep_for(500ms);
  unsigned long self = static_cast<unsigned long>(getpid());
  long host_before = VoluntarySwitches(self);
  long child_before = VoluntarySwitches(child);
  std::this_thread::sleep_for(5s);
  // This thread's own sleep counts one switch; a handful more are allowed for the system.
  EXPECT_LE(VoluntarySwitches(self) - host_before, 8);
  EXPECT_LE(VoluntarySwitches(child) - child_before, 8);
#endif
}

}  // namespace

// ---- hostile peers: the test's raw client end against the manager ----

// A launch mode that starts nothing: the manager only waits for a client.
constexpr uint32_t kWaitOnlyMode = 2;

// The child's two pipe ends, made with the platform calls alone. Replies of the host are read
// and counted on a thread of its own, so that the host's writes never hold a flood up.
class RawClient {
 public:
  ~RawClient() { Close(); }

  // A client that does not read leaves the host's writes to fill the pipe.
  bool Connect(bool read_replies) {
    if (!from_host_.Create(std::string(kPipe) + "-client")) return false;
    bool opened = false;
    for (int waited = 0; waited < 5000 && !opened; waited += 10) {
      opened = to_host_.Open(std::string(kPipe) + "-server");
      if (!opened) std::this_thread::sleep_for(10ms);
    }
    if (!opened || !Send(channel_test::HeaderBytes(2, 1, 0, 0, 0))) return false;
    if (!from_host_.Connect(5000)) return false;
    if (!read_replies) return true;
    reader_ = std::thread([this] {
      std::string message;
      while (!stop_) {
        if (from_host_.Read(message, 100)) {
          ++replies_;
        } else if (from_host_.error() != WAIT_TIMEOUT) {
          break;
        }
      }
    });
    return true;
  }
  bool Send(const std::string& bytes) { return to_host_.Write(bytes); }
  void Close() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    to_host_.Close();
    from_host_.Close();
  }
  size_t replies() const { return replies_; }

 private:
  RawPipe to_host_;
  RawPipe from_host_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> replies_{0};
};

struct HostileCase {
  const char* name;
  // Misbehaves towards the host; true when the host's channel must have failed by the end of
  // it, before the peer closes its ends.
  bool (*misbehave)(RawClient& peer);
  bool reads = true;
};
void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.name; }

// A request the host must still serve after the misbehaviour: a general event.
bool SendGeneralEvent(RawClient& peer, int64_t id, uint64_t value) {
  std::string field = UInt64Field(value);
  return peer.Send(channel_test::HeaderBytes(2, id, 1, 9, static_cast<uint32_t>(field.size()))) &&
         peer.Send(field);
}

const HostileCase kHostileCases[] = {
    {"HugeLengthWithoutPayload",
     [](RawClient& peer) {
       // The host must not allocate what the header promises; the next header where the
       // payload should be breaks the framing.
       peer.Send(channel_test::HeaderBytes(2, 2, 1, 9, 0x7FFFFFFF));
       std::this_thread::sleep_for(200ms);
       peer.Send(channel_test::HeaderBytes(2, 3, 1, 9, 0));
       return true;
     }},
    {"RandomHeaders",
     [](RawClient& peer) {
       std::mt19937_64 random(20261226);
       // Kinds, ids, categories and types of every sort, hellos left out, no payloads ...
       for (int i = 0; i < 20000; ++i) {
         uint32_t category = static_cast<uint32_t>(random() % 3);
         uint32_t type = static_cast<uint32_t>(random() % 16);
         if (category == 0 && type == 0) type = 1;
         if (!peer.Send(channel_test::HeaderBytes(static_cast<uint8_t>(random()),
                                                  static_cast<int64_t>(random()), category, type,
                                                  0))) {
           return false;
         }
       }
       if (!SendGeneralEvent(peer, 4, 4242)) return false;
       // ... then whole random headers, which soon promise a payload that never comes whole.
       for (int i = 0; i < 1000; ++i) {
         std::string bytes(32, '\0');
         for (char& c : bytes) c = static_cast<char>(random());
         if (!peer.Send(bytes)) break;
       }
       return true;
     }},
    {"RepliesWithUnknownIds",
     [](RawClient& peer) {
       std::mt19937_64 random(7);
       for (int i = 0; i < 20000; ++i) {
         if (!peer.Send(channel_test::HeaderBytes(1, static_cast<int64_t>(random()), 1, 2, 0))) {
           return false;
         }
       }
       SendGeneralEvent(peer, 5, 4242);
       return false;
     }},
    {"FloodOfRequestsOfUnknownTypes",
     [](RawClient& peer) {
       for (int i = 0; i < 50000; ++i) {
         if (!peer.Send(channel_test::HeaderBytes(2, 100 + i, 1, 1000 + (i % 5000), 0))) {
           return false;
         }
       }
       SendGeneralEvent(peer, 6, 4242);
       return false;
     }},
    {"StopsReading",
     [](RawClient& peer) {
       // Commands of 8 MiB fill the pipe and then the host's write queue (16 MiB); each
       // small send after them ends by its time-out, whether it waited for room or for the
       // reply.
       const std::string big(8 << 20, 'x');
       for (int i = 0; i < 3; ++i) Send2(big);
       const auto until = std::chrono::steady_clock::now() + 3s;
       int sends = 0;
       while (std::chrono::steady_clock::now() < until) {
         const auto start = std::chrono::steady_clock::now();
         Send2("event 1");
         const auto took = std::chrono::steady_clock::now() - start;
         EXPECT_GE(took, 1000ms);
         EXPECT_LE(took, 1000ms + kLoadMargin);
         ++sends;
       }
       std::printf("hostile StopsReading: %d sends\n", sends);
       // The host's replies to the client's own requests wait for room too, and are dropped.
       SendGeneralEvent(peer, 7, 4242);
       return false;
     },
     false},
    {"HelloFlood",
     [](RawClient& peer) {
       // The host opens the client's pipe again for every hello; this client has one
       // instance only, so the host's channel fails on the second.
       for (int i = 0; i < 1000; ++i) {
         if (!peer.Send(channel_test::HeaderBytes(2, 10 + i, 0, 0, 0))) break;
       }
       return true;
     }},
};

class HostileE2eTest : public ::testing::TestWithParam<HostileCase> {
 protected:
  void SetUp() override { channel_test::UsePrivatePipeDir(); }
  void TearDown() override { EndTheConnectionLeftBehind(); }
};

// Whatever the raw client sends, the host stays up, holds bounded memory, hears false once
// for the bad client, and a good child connects afterwards.
TEST_P(HostileE2eTest, TheHostStaysUpAndAGoodChildConnectsAfterwards) {
  Host& host = NewHost();
  pelto::test::ScratchDirectory scratch("e2e-hostile");
  const std::string logs = LogDir(scratch);
  const size_t before = channel_test::PeakMemoryBytes();
  {
    RawClient peer;
    host.Launch(kWaitOnlyMode, logs);
    ASSERT_TRUE(peer.Connect(GetParam().reads));
    ASSERT_TRUE(host.WaitFor("status:1"));
    const bool fails = GetParam().misbehave(peer);
    if (fails) {
      EXPECT_TRUE(host.WaitFor("status:0")) << "the bad client's channel did not fail";
    } else {
      EXPECT_TRUE(host.WaitFor("event:4242", 1, 30s)) << "the host no longer serves the client";
    }
    std::printf("hostile %s: %zu replies read\n", GetParam().name, peer.replies());
  }
  ASSERT_TRUE(host.WaitFor("status:0"));
  const size_t peak = channel_test::PeakMemoryBytes();
  std::printf("hostile %s: peak memory %zu KiB (%zu KiB before the client)\n", GetParam().name,
              peak / 1024, before / 1024);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The sanitizers' allocators keep freed memory aside, so only the plain build measures.
  // The bound: the two queues of a channel (16 MiB each) and the copies of the largest
  // message in flight, never what a header promises.
  EXPECT_LT(peak - before, size_t{128} << 20);
#endif

  host.Launch(static_cast<uint32_t>(ProcessRunMode::Normal), logs);
  ASSERT_TRUE(host.WaitFor("status:1", 2));
  Send2("event 7");
  EXPECT_TRUE(host.WaitFor("event:7"));
  EXPECT_EQ(host.Count("status:0"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Peers, HostileE2eTest, ::testing::ValuesIn(kHostileCases),
                         [](const ::testing::TestParamInfo<HostileCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- the child killed while requests run both ways ----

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

#ifndef _WIN32
size_t EntriesIn(const char* dir) {
  std::error_code error;
  auto it = fs::directory_iterator(dir, error);
  return error ? 0 : static_cast<size_t>(std::distance(it, fs::directory_iterator()));
}
#endif

// Launch `i` of a loop: waits for it to connect and for the SDK's calls to flow, kills the
// child at a random moment within `spread_us` after that, and waits for the false.
::testing::AssertionResult LaunchAndKill(CountingHost& host, const fs::path& scratch, int i,
                                         std::mt19937& random, unsigned spread_us) {
  const std::string logs = (scratch / std::to_string(i)).string();
  host.Launch(static_cast<uint32_t>(ProcessRunMode::Normal), logs);
  if (!host.WaitFor("status:1", i)) return ::testing::AssertionFailure() << "did not connect";
  fs::path file;
  unsigned long pid = 0;
  if (!WaitForChildLog(logs, file, pid)) return ::testing::AssertionFailure() << "no child log";
  const size_t events = host.general_events();
  for (int waited = 0; waited < 5000 && host.general_events() == events; ++waited) {
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(std::chrono::microseconds(random() % spread_us));
  if (!KillProcess(pid)) return ::testing::AssertionFailure() << "the kill failed";
  if (!host.WaitFor("status:0", i)) return ::testing::AssertionFailure() << "heard no false";
  return ::testing::AssertionSuccess();
}

// PELTO_E2E_KILL_LOOPS sets the number of launches (200 by default; the long run takes 1000).
TEST_F(E2eTest, TheChildKilledAtRandomMomentsReleasesEveryWaitAndLeavesNothingBehind) {
  const std::string loops_text = channel_test::GetEnv("PELTO_E2E_KILL_LOOPS");
  const int loops = loops_text.empty() ? 200 : std::atoi(loops_text.c_str());
  auto* host = new CountingHost;  // registered with the manager for good
  pelto::test::ScratchDirectory scratch("e2e-kill-loop");
#ifndef _WIN32
  const size_t fds_before = EntriesIn("/proc/self/fd");
  const size_t threads_before = EntriesIn("/proc/self/task");
#endif

  std::atomic<bool> stop{false};
  std::atomic<long long> longest_us{0};
  std::atomic<size_t> sends{0};
  // One sender, sending while connected as a host does: the manager holds one send's wait for
  // the next, so the sends of several host threads would each wait behind the others as well,
  // and a send to a launch not yet connected waits its full 1000 ms.
  std::vector<std::thread> senders;
  for (int t = 0; t < 1; ++t) {
    senders.emplace_back([&] {
      while (!stop) {
        if (!host->connected()) {
          std::this_thread::sleep_for(1ms);
          continue;
        }
        auto start = std::chrono::steady_clock::now();
        // Each command makes two threads of the SDK call the host 50 times each.
        Send2("event*50/2 1");
        long long took = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
        long long seen = longest_us;
        while (took > seen && !longest_us.compare_exchange_weak(seen, took)) {
        }
        ++sends;
      }
    });
  }

  // A failed launch ends the loop, and the sender is joined on every way out: a thread left
  // joinable would end the whole run.
  std::mt19937 random(1226);
  for (int i = 1; i <= loops && !HasFailure(); ++i) {
    EXPECT_TRUE(LaunchAndKill(*host, scratch.path(), i, random, 40000)) << "launch " << i;
    EXPECT_EQ(host->Count("status:0"), static_cast<size_t>(i)) << "launch " << i;
  }
  stop = true;
  for (auto& sender : senders) sender.join();
  if (HasFailure()) return;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(host->Count("status:0"), static_cast<size_t>(loops));
  EXPECT_EQ(host->Count("status:1"), static_cast<size_t>(loops));
  EXPECT_LE(longest_us.load(), std::chrono::microseconds(1000ms + kLoadMargin).count());
  std::printf("kill loop: %d launches, %zu commands sent, %zu events received, longest wait %lld us\n",
              loops, sends.load(), host->general_events(), longest_us.load());
#ifndef _WIN32
  // The child's standard-error reader of the last launch ends on its own once the child is
  // reaped; give it the time.
  size_t fds_after = 0;
  size_t threads_after = 0;
  for (int waited = 0; waited < 10000; waited += 20) {
    fds_after = EntriesIn("/proc/self/fd");
    threads_after = EntriesIn("/proc/self/task");
    if (fds_after <= fds_before && threads_after <= threads_before) break;
    std::this_thread::sleep_for(20ms);
  }
  std::printf("kill loop: descriptors %zu before, %zu after; threads %zu before, %zu after\n",
              fds_before, fds_after, threads_before, threads_after);
  EXPECT_LE(fds_after, fds_before);
  EXPECT_LE(threads_after, threads_before);
#endif
}

// ---- load: callbacks and commands at once ----

// Checks each SDK thread's numbered updates as they arrive and keeps the echoes of the
// commands, rather than every event.
class LoadHost : public Host {
 public:
  static constexpr int32_t kB = -2147483647 - 1;
  static constexpr int32_t kC = 2147483647;

  void OnSharedResourceUpdate(uint64_t a, int32_t b, int32_t c) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint32_t thread = static_cast<uint32_t>(a >> 32);
    const uint32_t call = static_cast<uint32_t>(a);
    if (b != kB || c != kC || thread >= next_.size() || call != next_[thread]) {
      ++out_of_order_;
    } else {
      ++next_[thread];
    }
    ++updates_;
    cv_.notify_all();
  }
  void OnGeneralReport(PeltoStringView report) override {
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.emplace_back(report.data, report.size);
    cv_.notify_all();
  }

  // Waits for the counts for as long as they move: false once nothing came for `stall`. A
  // call of the SDK waits at most 1000 ms for the host, so while the child works something
  // arrives every second; a stall this long is a hang or lost calls, not a slow machine.
  bool WaitForCounts(size_t updates, size_t reports, std::chrono::seconds stall) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto done = [&] { return updates_ >= updates && reports_.size() >= reports; };
    while (!done()) {
      const size_t seen = updates_ + reports_.size();
      if (!cv_.wait_for(lock, stall, [&] { return done() || updates_ + reports_.size() != seen; })) {
        return false;
      }
    }
    return true;
  }
  size_t updates() {
    std::lock_guard<std::mutex> lock(mutex_);
    return updates_;
  }
  size_t out_of_order() {
    std::lock_guard<std::mutex> lock(mutex_);
    return out_of_order_;
  }
  std::vector<uint32_t> next() {
    std::lock_guard<std::mutex> lock(mutex_);
    return next_;
  }
  std::vector<std::string> reports() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<uint32_t> next_ = std::vector<uint32_t>(8, 0);
  size_t updates_ = 0;
  size_t out_of_order_ = 0;
  std::vector<std::string> reports_;
};

// Eight SDK threads call the host while eight host threads send commands: every callback
// arrives once, in its thread's order, with its arguments, and every command reaches the SDK.
TEST_F(E2eTest, EightSdkThreadsAndEightHostThreadsAtOnceLoseNothing) {
#ifdef __SANITIZE_THREAD__
  constexpr bool kThreadSanitizer = true;
#else
  constexpr bool kThreadSanitizer = false;
#endif
  // The same test, a tenth of the size, where each round trip costs many times as much: under
  // the thread sanitizer and under Wine.
  const bool smaller = kThreadSanitizer || pelto::test::UnderWine();
  const int calls_per_thread = smaller ? 1000 : 10000;
  const int commands_per_thread = smaller ? 100 : 1000;
  constexpr int kThreads = 8;
  auto* host = new LoadHost;  // registered with the manager for good
  pelto::test::ScratchDirectory scratch("e2e-load");
  host->Launch(static_cast<uint32_t>(ProcessRunMode::Normal), LogDir(scratch));
  ASSERT_TRUE(host->WaitFor("status:1"));

  const auto start = std::chrono::steady_clock::now();
  Send2("update*" + std::to_string(calls_per_thread) + "/" + std::to_string(kThreads) + "^ 0 " +
        std::to_string(LoadHost::kB) + " " + std::to_string(LoadHost::kC));
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([t, commands_per_thread] {
      for (int i = 0; i < commands_per_thread; ++i) {
        Send2("echo " + std::to_string(t) + "-" + std::to_string(i));
      }
    });
  }
  for (auto& sender : senders) sender.join();
  const size_t total = static_cast<size_t>(kThreads) * calls_per_thread;
  const size_t commands = static_cast<size_t>(kThreads) * commands_per_thread;
  // A limit on progress rather than on the whole: a loaded machine delivers all of it, only
  // later.
  EXPECT_TRUE(host->WaitForCounts(total, commands, 30s))
      << host->updates() << " of " << total << " callbacks, " << host->reports().size() << " of "
      << commands << " commands";
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::this_thread::sleep_for(200ms);

  EXPECT_EQ(host->updates(), total);
  EXPECT_EQ(host->out_of_order(), 0u);
  EXPECT_EQ(host->next(), std::vector<uint32_t>(kThreads, calls_per_thread));
  std::vector<std::string> reports = host->reports();
  std::sort(reports.begin(), reports.end());
  std::vector<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < commands_per_thread; ++i) {
      expected.push_back("HandleCommand2:echo " + std::to_string(t) + "-" + std::to_string(i));
    }
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(reports, expected);
  std::printf("load: %zu callbacks and %zu commands in %.2f s (%.0f callbacks/s)\n", total,
              commands, seconds, static_cast<double>(total) / seconds);
}

// The manager's tear-down (UnInit, then the channel's destruction) while eight host threads
// send and eight SDK threads call sinks: under the thread sanitizer this is the race test of
// the whole system. Every launch ends with one false, and every sender gets out.
TEST_F(E2eTest, TearDownRacesSendsSinksAndCallbacksFromManyThreads) {
  auto* host = new CountingHost;  // registered with the manager for good
  pelto::test::ScratchDirectory scratch("e2e-teardown");
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (int t = 0; t < 8; ++t) {
    senders.emplace_back([&] {
      while (!stop) {
        Send2("event*20/1 1");
        Send3("event 2");
      }
    });
  }
  std::mt19937 random(8);
  constexpr int kLaunches = 20;
  for (int i = 1; i <= kLaunches && !HasFailure(); ++i) {
    EXPECT_TRUE(LaunchAndKill(*host, scratch.path(), i, random, 20000)) << "launch " << i;
  }
  stop = true;
  for (auto& sender : senders) sender.join();
  EXPECT_EQ(host->Count("status:0"), static_cast<size_t>(kLaunches));
}
