#include "e2e_support.h"

#include <cstdlib>
#include <thread>

#include "channel_test_support.h"
#include "platform/win32.h"

namespace e2e {

void SetEnv(const std::string& name, const char* value) {
#ifdef _WIN32
  // A null value deletes the variable here, so this side needs no branch.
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

std::string ChildPath() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return (fs::path(path).parent_path() / "Quillion.exe").string();
}

std::string LogDir(const pelto::test::ScratchDirectory& scratch) {
  return (scratch.path() / "logs").string();
}

bool FindChildLog(const std::string& dir, fs::path& file, unsigned long& pid) {
  std::error_code error;
  // With the error code, a folder the child has not made yet gives an empty loop and thus false,
  // not an exception.
  for (const fs::directory_entry& entry : fs::directory_iterator(dir, error)) {
    std::string name = entry.path().filename().string();
    size_t open = name.rfind('[');
    // The size test comes first, since size() - 5 would wrap around for a shorter name.
    if (name.size() > 5 && name.compare(name.size() - 5, 5, "].log") == 0 &&
        open != std::string::npos) {
      file = entry.path();
      // strtoul stops at the closing bracket: "x[4711].log" gives 4711.
      pid = std::strtoul(name.c_str() + open + 1, nullptr, 10);
      return true;
    }
  }
  return false;
}

bool WaitForChildLog(const std::string& dir, fs::path& file, unsigned long& pid,
                     std::chrono::milliseconds wait) {
  // Adds up the sleeps rather than reading a clock, so the real wait can run somewhat over; a wait
  // of zero returns false without looking.
  for (auto waited = 0ms; waited < wait; waited += 10ms) {
    if (FindChildLog(dir, file, pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

namespace {

// The explicit length keeps the final NUL, at which a plain C string would end: 2 bytes, the 22
// characters of the name (0x16), then 3 more make 27.
std::string ArchiveHeader() { return std::string("\x01\x16serialization::archive\x01\x14\x00", 27); }

// Writes a count byte and then only the bytes needed, lowest first: 300 (0x012C) becomes 02 2C 01,
// and zero is the single byte 00.
std::string ArchiveInteger(uint64_t value) {
  std::string bytes;
  while (value != 0) {
    bytes += static_cast<char>(value & 0xFF);
    value >>= 8;
  }
  return std::string(1, static_cast<char>(bytes.size())) + bytes;
}

}  // namespace

std::string StringField(const std::string& text) {
  return ArchiveHeader() + ArchiveInteger(text.size()) + text;
}
std::string UInt64Field(uint64_t value) { return ArchiveHeader() + ArchiveInteger(value); }

void Send2(const std::string& text) {
  // The view only points into the text; passing its size keeps NUL bytes inside a command.
  IProcessManager::GetInstance().SendCommand2(PeltoStringView{text.data(), text.size()});
}
void Send3(const std::string& text) {
  IProcessManager::GetInstance().SendCommand3(PeltoStringView{text.data(), text.size()});
}

// ---- Host ----

Host::Host() {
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

void Host::OnLog(PeltoLogLevel, const wchar_t* text) {
  std::string narrow;
  // Anything outside ASCII becomes '?', so WaitForLog can only match ASCII parts.
  for (const wchar_t* c = text; *c != L'\0'; ++c) narrow += static_cast<char>(*c < 0x80 ? *c : '?');
  std::lock_guard<std::mutex> lock(mutex_);
  log_.push_back(narrow);
  cv_.notify_all();
}

void Host::Launch(uint32_t mode, const std::string& log_dir, const std::string& child) {
  std::wstring exe = Wide(child);
  std::wstring logs = Wide(log_dir);
  // The parameters hold bare pointers, so the two wide strings above must live until
  // LaunchSubProcess has returned.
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

Host*& Host::listener() {
  static Host* host = nullptr;
  return host;
}

bool Host::WaitDisconnected(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, wait, [&] { return !ConnectedLocked(); });
}

bool Host::Connected() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ConnectedLocked();
}

size_t Host::Count(const std::string& event) {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<size_t>(std::count(events_.begin(), events_.end(), event));
}

// Counts over the host's whole history, so an event that already came satisfies the wait at once;
// the second connect of one host needs "status:1" with times = 2.
bool Host::WaitFor(const std::string& event, size_t times, std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, wait, [&] {
    return static_cast<size_t>(std::count(events_.begin(), events_.end(), event)) >= times;
  });
}

bool Host::WaitBehindTheSdksCalls() {
  // Each call its own value, so that an earlier one never stands in for it.
  static std::atomic<int> next{1000000};
  const std::string value = std::to_string(next++);
  Send2("global " + value);
  // The number sent comes back through OnGlobalEvent: "global 1000000" is recorded as
  // "global:1000000".
  return WaitFor("global:" + value);
}

std::vector<std::string> Host::events() {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

bool Host::WaitForLog(const std::string& part, std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, wait, [&] {
    return std::any_of(log_.begin(), log_.end(),
                       [&](const std::string& line) { return line.find(part) != std::string::npos; });
  });
}

std::vector<std::string> Host::log() {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_;
}

void Host::Add(std::string event) {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back(std::move(event));
  // Wakes all waiters, because threads waiting for different events or log lines share this one
  // condition variable.
  cv_.notify_all();
}

// The caller must hold the mutex. Reads backwards so that the newest status decides: "status:1",
// "event:7", "status:0" gives false.
bool Host::ConnectedLocked() const {
  for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
    if (*it == "status:1") return true;
    if (*it == "status:0") return false;
  }
  return false;
}

Host& NewHost() { return *new Host; }

// ---- the child's end ----

bool KillProcess(unsigned long pid) {
  // SYNCHRONIZE is needed for the wait below, which makes success mean that the process is gone,
  // not just told to end.
  HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return false;
  const bool killed = TerminateProcess(process, 9) != 0 &&
                      WaitForSingleObject(process, 10000) == WAIT_OBJECT_0;
  CloseHandle(process);
  return killed;
}

::testing::AssertionResult LaunchAndKill(CountingHost& host, const fs::path& scratch, int i,
                                         std::mt19937& random, unsigned spread_us) {
  // A folder for each launch: FindChildLog takes the first match, which in a shared folder could
  // name an earlier child.
  const std::string logs = (scratch / std::to_string(i)).string();
  host.Launch(static_cast<uint32_t>(ProcessRunMode::Normal), logs);
  if (!host.WaitFor("status:1", i)) return ::testing::AssertionFailure() << "did not connect";
  fs::path file;
  unsigned long pid = 0;
  if (!WaitForChildLog(logs, file, pid)) return ::testing::AssertionFailure() << "no child log";
  const size_t events = host.general_events();
  // Waits for the count to move, for up to 5000 sleeps of 1 ms; if no event comes, the child is
  // killed all the same.
  for (int waited = 0; waited < 5000 && host.general_events() == events; ++waited) {
    std::this_thread::sleep_for(1ms);
  }
  // With a spread of 40000 the delay is 0 to 39999 microseconds.
  std::this_thread::sleep_for(std::chrono::microseconds(random() % spread_us));
  if (!KillProcess(pid)) return ::testing::AssertionFailure() << "the kill failed";
  if (!host.WaitFor("status:0", i)) return ::testing::AssertionFailure() << "heard no false";
  return ::testing::AssertionSuccess();
}

void EndTheConnectionLeftBehind() {
  Host* host = Host::listener();
  if (host == nullptr || !host->Connected()) return;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
  std::vector<DWORD> children;
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the size is set beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    // Checks the parent as well as the name, so children of another test process running at the
    // same time are left alone.
    if (entry.th32ParentProcessID == GetCurrentProcessId() &&
        std::wstring(entry.szExeFile) == L"Quillion.exe") {
      children.push_back(entry.th32ProcessID);
    }
  }
  CloseHandle(snapshot);
  // Connected without a child process, as in the in-process mode: waiting for a disconnect here
  // would only time out.
  if (children.empty()) return;
  for (DWORD child : children) EXPECT_TRUE(KillProcess(child)) << child;
  EXPECT_TRUE(host->WaitDisconnected()) << "the connection of the case did not end";
}

void E2eTest::SetUp() { channel_test::UsePrivatePipeDir(); }

}  // namespace e2e
