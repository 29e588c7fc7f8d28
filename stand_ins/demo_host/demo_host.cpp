// The demo host: a host application as a reader would write one, on the public headers and
// the shared library alone. It launches the stand-in child "Quillion.exe", has the stand-in
// SDK call each of the eight sinks, prints every callback as it arrives, then ends, which is
// how a host closes the connection; the child then ends by itself.
//
// It runs as two processes: this program starts itself again as the host session and waits
// for it, so that once the session is gone it can still show how the child ended (on Linux
// the child, orphaned by the session, becomes this process's to wait for) and where the
// child's log file is.
//
// Usage: pelto_demo_host [log directory]   (default: pelto-demo-logs in the temp folder)
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pelto/process_manager.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace fs = std::filesystem;

namespace {

std::mutex g_print_mutex;

void Print(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_print_mutex);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Bytes as a reader can see them: printable ASCII as it is, everything else as \xNN.
std::string Shown(const char* data, size_t size) {
  std::string text = "\"";
  for (size_t i = 0; i < size; ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"') {
      text += static_cast<char>(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\x%02X", c);
      text += escaped;
    }
  }
  return text + "\"";
}

std::string Shown(PeltoStringView view) { return Shown(view.data, view.size); }

std::string Narrow(const wchar_t* text) {
  std::string out;
  for (; text != nullptr && *text != L'\0'; ++text) {
    uint32_t c = static_cast<uint32_t>(*text);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      // Enough for a demo's log lines: the rest of the BMP; others show as '?'.
      if (c > 0xFFFF) {
        out += '?';
        continue;
      }
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

fs::path OwnPath() {
#ifdef _WIN32
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return fs::path(path);
#else
  return fs::read_symlink("/proc/self/exe");
#endif
}

// Every callback object of the host at once.
class DemoHost : public IProcessManagerListener,
                 public IPeltoDanmuSharedResourceUpdate,
                 public IPeltoDanmuClickMessageCallback,
                 public IPeltoDanmuConfigChangeCallback,
                 public IPeltoGeneralEventCallback,
                 public IPeltoDanmuGeneralReportCallback,
                 public IPeltoDanmuGeneralMsgCallback,
                 public IPeltoLogListener {
 public:
  void OnConnectStatus(bool connected) override {
    Print(std::string("  <- OnConnectStatus(") + (connected ? "true" : "false") + ")");
    Note(connected ? 1 : 0);
  }
  void Reserved() override {}
  void OnGlobalEvent(int value) override {
    Print("  <- OnGlobalEvent(" + std::to_string(value) + ")");
    Note(-1);
  }
  void OnSharedResourceNotify() override {
    Print("  <- OnSharedResourceNotify()");
    Note(-1);
  }
  void OnSharedResourceUpdate(uint64_t a, int32_t b, int32_t c) override {
    Print("  <- OnSharedResourceUpdate(" + std::to_string(a) + ", " + std::to_string(b) + ", " +
          std::to_string(c) + ")");
    Note(-1);
  }
  void OnClickMessage(PeltoStringView message) override {
    Print("  <- OnClickMessage(" + Shown(message) + ", " + std::to_string(message.size) +
          " bytes)");
    Note(-1);
  }
  void OnConfigChange(PeltoStringView config) override {
    Print("  <- OnConfigChange(" + Shown(config) + ")");
    Note(-1);
  }
  void OnGeneralEvent(int event) override {
    Print("  <- OnGeneralEvent(" + std::to_string(event) + ")");
    Note(-1);
  }
  void OnGeneralReport(PeltoStringView report) override {
    Print("  <- OnGeneralReport(" + Shown(report) + ")");
    Note(-1);
  }
  void OnGeneralMsg(const char* name, PeltoStringView message) override {
    Print("  <- OnGeneralMsg(" + Shown(name, std::char_traits<char>::length(name)) + ", " +
          Shown(message) + ")");
    Note(-1);
  }
  void OnLog(PeltoLogLevel level, const wchar_t* text) override {
    Print("     library log (level " + std::to_string(static_cast<int>(level)) + "): " +
          Narrow(text));
  }

  bool WaitConnected(int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return connected_; });
  }
  bool WaitCallbacks(int count, int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms),
                        [this, count] { return callbacks_ >= count; });
  }

 private:
  // status 1 or 0, or -1 for a callback.
  void Note(int status) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (status == 1) connected_ = true;
    if (status < 0) ++callbacks_;
    cv_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  bool connected_ = false;
  int callbacks_ = 0;
};

struct Command {
  bool third;  // SendCommand3 rather than SendCommand2
  const char* text;
  const char* what;
};

int RunSession(const fs::path& log_dir) {
  static DemoHost host;  // lives as long as the library may call it
  IProcessManager& manager = IProcessManager::GetInstance();
  manager.SetLogListener(&host);
  manager.SetDanmuSharedResourceUpdate(&host);
  manager.SetDanmuClickMessageCallback(&host);
  manager.SetDanmuConfigChangeCallback(&host);
  manager.SetGeneralEventCallback(&host);
  manager.SetDanmuGeneralReportCallback(&host);
  manager.SetDanmuGeneralMsgCallback(&host);

  std::wstring child = (OwnPath().parent_path() / "Quillion.exe").wstring();
  std::wstring logs = log_dir.wstring();
  ProcessRunParams params{};
  params.run_mode = static_cast<uint32_t>(ProcessRunMode::Normal);
  params.backup_exe_path = nullptr;
  params.exe_path = child.c_str();
  params.log_dir = logs.c_str();
  params.log_zip = L"";
  params.version = L"1.0.0";
  params.guid = L"demo";
  params.appdata_path = L"";
  params.current_video_adapter = 0;

  Print("host: launching " + OwnPath().parent_path().string() + "/Quillion.exe");
  Print("      with its log directory " + log_dir.string());
  manager.LaunchSubProcess(params, &host);
  if (!host.WaitConnected(10000)) {
    Print("host: the child did not connect");
    return 1;
  }
  Print("host: connected. Each command below goes to the SDK in the child; the SDK answers by");
  Print("      calling one of its sinks from a thread of its own, and the call arrives here.");

  const Command commands[] = {
      {false, "notify", "the shared-resource notice"},
      {false, "update 18446744073709551615 -1 -2147483648",
       "a shared-resource update: a 64-bit value above 2^63, two negative 32-bit values"},
      {false, "click hello%00world", "a click message with a NUL byte inside"},
      {false, "global -7", "a global event (it reaches the listener)"},
      {false, "config volume=80", "a configuration change"},
      {false, "event 42", "a general event"},
      {false, "report all%20good", "a general report"},
      {false, "msg danmu hello%20there", "a general message: a name and a text"},
      {false, "log 2 this%20line%20goes%20to%20the%20child's%20log%20file",
       "an SDK log line: it stays in the child's log file, nothing arrives here"},
      {true, "echo through%20SendCommand3",
       "the SDK echoes a command, to show it arrived whole through the other command slot"},
  };
  int expected = 0;
  for (const Command& command : commands) {
    Print("");
    Print("host: " + std::string(command.what));
    Print(std::string("  -> SendCommand") + (command.third ? "3" : "2") + "(" +
          Shown(command.text, std::char_traits<char>::length(command.text)) + ")");
    PeltoStringView view{command.text, std::char_traits<char>::length(command.text)};
    if (command.third) {
      manager.SendCommand3(view);
    } else {
      manager.SendCommand2(view);
    }
    if (std::string(command.text).rfind("log ", 0) != 0) ++expected;
    if (!host.WaitCallbacks(expected, 5000)) Print("host: no callback came");
  }
  Print("");
  Print("host: done; the host ends now, which closes its end of the connection");
  std::fflush(stdout);
  // The library's threads are still running: leave without running destructors under them.
  std::_Exit(0);
}

// The child's log file in log_dir, and the process id its name ends with ("[pid].log").
bool FindChildLog(const fs::path& log_dir, fs::path& file, long& pid) {
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(log_dir, error)) {
    std::string name = entry.path().filename().string();
    size_t open = name.rfind('[');
    if (name.size() < 5 || name.substr(name.size() - 5) != "].log" || open == std::string::npos) {
      continue;
    }
    file = entry.path();
    pid = std::strtol(name.c_str() + open + 1, nullptr, 10);
    return true;
  }
  return false;
}

int StartSession(const fs::path& log_dir) {
  std::string self = OwnPath().string();
#ifdef _WIN32
  std::wstring line = L"\"" + OwnPath().wstring() + L"\" --session \"" + log_dir.wstring() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    return -1;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<int>(code);
#else
  std::string dir = log_dir.string();
  char session[] = "--session";
  char* argv[] = {&self[0], session, &dir[0], nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
}

// How the child ended, once it has: its exit status where this process can see it.
std::string WaitForChild(long pid) {
#ifdef _WIN32
  HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                               static_cast<DWORD>(pid));
  if (process == nullptr) return "it had already ended";
  if (WaitForSingleObject(process, 10000) != WAIT_OBJECT_0) {
    CloseHandle(process);
    return "it is still running";
  }
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  CloseHandle(process);
  return "it exited with status " + std::to_string(code);
#else
  // The session's orphan came to this process, which made itself the subreaper for it.
  for (int waited = 0; waited < 10000; waited += 10) {
    int status = 0;
    pid_t ended = waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
    if (ended == pid) {
      if (WIFEXITED(status)) return "it exited with status " + std::to_string(WEXITSTATUS(status));
      return "it was ended by signal " + std::to_string(WTERMSIG(status));
    }
    if (ended < 0) return "it ended out of sight of this process";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "it is still running";
#endif
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--session") return RunSession(argv[2]);

  fs::path log_dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "pelto-demo-logs";
  std::error_code error;
  fs::remove_all(log_dir, error);
#ifndef _WIN32
  prctl(PR_SET_CHILD_SUBREAPER, 1);
#endif
  Print("PeltoMultiProcess demo: a host application runs a vendor SDK in a child process.");
  Print("Lines with -> are the host's calls, lines with <- the callbacks the host receives.");
  Print("");
  int session = StartSession(log_dir);
  if (session != 0) {
    Print("demo: the host session failed (status " + std::to_string(session) + ")");
    return 1;
  }
  fs::path log_file;
  long pid = 0;
  if (!FindChildLog(log_dir, log_file, pid)) {
    Print("demo: the child wrote no log file under " + log_dir.string());
    return 1;
  }
  std::string ending = WaitForChild(pid);
  Print("");
  Print("child: Quillion.exe (process " + std::to_string(pid) + ") saw the connection close; " +
        ending);
  Print("child: its log file is " + log_file.string());
  Print("       and ends with:");
  std::ifstream in(log_file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  size_t from = lines.size() > 14 ? lines.size() - 14 : 0;
  for (size_t i = from; i < lines.size(); ++i) Print("       " + lines[i]);
  return ending == "it exited with status 0" ? 0 : 1;
}
