// The child's command line and its start: real test children, their standard error read back
// through the module logger, the stale child ended under the named mutex, and the in-process
// start's library look-up.
#include "manager/process_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "common/module_logger.h"
#include "ipc/channel_test_support.h"
#include "platform/child_startup.h"
#include "platform/fault_injection.h"
#include "platform/win32.h"
#include "service/child_entry.h"
#include "support/process_support.h"
#include "support/wait.h"

#ifndef _WIN32
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using process_test::CommandLine;
using process_test::FirstListedChild;
using process_test::Hex;
using process_test::ScratchDir;
using process_test::TestChildPath;

constexpr auto kLineWait = std::chrono::seconds(20);
constexpr DWORD kWaitLimitMs = 20000;
constexpr wchar_t kHostMutexName[] = L"{1F91C466-648D-4C14-A436-021501150BAF}";
constexpr char kLinePrefix[] = "[PeltoProcessManager][process_manager.cpp:";

// The manager's lines without their module and file prefix; lines of others are dropped.
class LineRecorder : public IPeltoLogListener {
 public:
  void OnLog(PeltoLogLevel level, const wchar_t* text) override {
    const std::wstring line(text);
    const std::wstring prefix(kLinePrefix, kLinePrefix + sizeof kLinePrefix - 1);
    if (line.compare(0, prefix.size(), prefix) != 0) return;
    const size_t end = line.find(L']', prefix.size());
    if (end == std::wstring::npos) return;
    lines_.Update([&](std::vector<Line>& lines) {
      lines.push_back({level, ConvertWideToUtf8(line.substr(end + 1))});
    });
  }

  struct Line {
    PeltoLogLevel level;
    std::string text;
  };

  // The first line that starts with `start`, waiting for it; empty text when none came.
  Line WaitFor(const std::string& start) {
    Line found{PeltoLogLevel::Info, std::string()};
    lines_.WaitFor(kLineWait, [&](const std::vector<Line>& lines) {
      for (const Line& line : lines) {
        if (line.text.compare(0, start.size(), start) == 0) {
          found = line;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::vector<std::string> Texts() {
    std::vector<std::string> texts;
    for (const Line& line : lines_.Get()) texts.push_back(line.text);
    return texts;
  }

 private:
  pelto::test::Watched<std::vector<Line>> lines_;
};

bool HasArgument(const std::wstring& wanted) {
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
  bool found = false;
  for (int i = 0; argv && i < count; ++i) found = found || wanted == argv[i];
  if (argv) LocalFree(argv);
  return found;
}

class ProcessManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The named mutex lives beside the pipes: a private directory keeps this test's own.
    channel_test::UsePrivatePipeDir();
    ModuleLogger::GetInstance()->log_listener_.store(&recorder_);
  }
  void TearDown() override { ModuleLogger::GetInstance()->log_listener_.store(nullptr); }

  // Starts the test child through the manager and returns its exit line's text.
  std::string RunChild(const std::vector<std::wstring>& args) {
    EXPECT_EQ(manager_.CreateNormalProcess(CommandLine(TestChildPath(), args)), 0);
    return recorder_.WaitFor("Process exit: ").text;
  }

  ProcessManager manager_;
  LineRecorder recorder_;
};

// ---- BuildCommandLine ---------------------------------------------------------------------

TEST_F(ProcessManagerTest, BuildCommandLineWritesEveryOptionInItsOrder) {
  ProcessRunParams empty{};
  empty.exe_path = L"";
  empty.backup_exe_path = L"";
  empty.log_dir = empty.log_zip = empty.version = empty.guid = empty.appdata_path = L"";
  ProcessRunParams full{};
  full.run_mode = 0;
  full.exe_path = L"C:\\Program Files\\Host\\Quillion.exe";
  full.backup_exe_path = L"D:\\backup\\Quillion.exe";
  full.log_dir = L"C:\\logs";
  full.log_zip = L"zip";
  full.version = L"1.2.3";
  full.guid = L"{guid}";
  full.appdata_path = L"C:\\Users\\me\\AppData";
  full.current_video_adapter = 18446744073709551615ULL;
  ProcessRunParams null_fields{};
  null_fields.current_video_adapter = 1000;
  ProcessRunParams escaped{};
  escaped.exe_path = L"C:\\dir\\";
  escaped.guid = L"a\\\"b\"";
  escaped.appdata_path = L"\\\\srv\\x\\";
  escaped.version = L"";
  escaped.log_dir = L"C:\\logs\\";
  escaped.log_zip = L"z\\";

  const std::wstring full_options =
      L" \"-guid={guid}\" \"-appdata_path=C:\\Users\\me\\AppData\" \"-version=1.2.3\""
      L" \"-log_dir=C:\\logs\" \"-log_zip=zip\" \"-current_video_adapter=18446744073709551615\"";
  const struct {
    const ProcessRunParams* params;
    bool primary;
    std::wstring expected;
  } kCases[] = {
      {&empty, true,
       L"\"\" \"-guid=\" \"-appdata_path=\" \"-version=\" \"-log_dir=\" \"-log_zip=\""
       L" \"-current_video_adapter=0\""},
      {&full, true, L"\"C:\\Program Files\\Host\\Quillion.exe\"" + full_options},
      {&full, false, L"\"D:\\backup\\Quillion.exe\"" + full_options},
      // Null strings are outside the contract; they count as empty rather than crash.
      {&null_fields, true,
       L"\"\" \"-guid=\" \"-appdata_path=\" \"-version=\" \"-log_dir=\" \"-log_zip=\""
       L" \"-current_video_adapter=1000\""},
      // Backslashes are doubled only before a quote; the program name takes no escapes.
      {&escaped, true,
       L"\"C:\\dir\\\" \"-guid=a\\\\\\\"b\\\"\" \"-appdata_path=\\\\srv\\x\\\\\" \"-version=\""
       L" \"-log_dir=C:\\logs\\\\\" \"-log_zip=z\\\\\" \"-current_video_adapter=0\""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(manager_.BuildCommandLine(c.primary, *c.params), c.expected)
        << process_test::Narrow(c.expected);
  }
}

TEST_F(ProcessManagerTest, BuiltCommandLineSplitsIntoTheOptions) {
  ProcessRunParams params{};
  params.exe_path = L"C:\\dir\\Quillion.exe";
  params.log_dir = L"C:\\log dir";
  params.log_zip = params.version = params.guid = params.appdata_path = L"";
  params.current_video_adapter = 7;
  const std::wstring line = manager_.BuildCommandLine(true, params);
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(line.c_str(), &count);
  ASSERT_NE(argv, nullptr);
  std::vector<std::wstring> args(argv, argv + count);
  LocalFree(argv);
  EXPECT_EQ(args, (std::vector<std::wstring>{L"C:\\dir\\Quillion.exe", L"-guid=", L"-appdata_path=",
                                              L"-version=", L"-log_dir=C:\\log dir", L"-log_zip=",
                                              L"-current_video_adapter=7"}));
}

// The whole way of a value to the child: BuildCommandLine, the platform's split (the real
// CommandLineToArgvW under Wine) and the child's own parse give back exactly what the host
// passed. A plain value keeps the line byte for byte as it was before values were escaped, so
// a child of an earlier build reads it as before.
TEST_F(ProcessManagerTest, BuiltCommandLineGivesEveryValueBackExactly) {
  const struct {
    const wchar_t* value;
    bool plain;  // neither a quote nor a trailing backslash
  } kCases[] = {
      {L"", true},
      {L"C:\\logs", true},
      {L"C:\\log dir\\sub", true},
      {L"\\\\server\\share", true},
      {L"a\\\\b c", true},
      {L" ", true},
      {L"\ttab\t", true},
      {L"k=v=", true},
      {L"C:\\logs\\", false},
      {L"C:\\log dir\\", false},
      {L"C:\\logs\\\\", false},
      {L"\\", false},
      {L"say \"hi\"", false},
      {L"\"", false},
      {L"\"\"", false},
      {L"a\\\"b", false},
      {L"a\\\\\"b", false},
      {L"\"\\", false},
      {L"\\\"\\", false},
      {L"x\\\" \"-log_dir=y", false},
  };
  const std::vector<std::wstring> keys = {L"-guid", L"-appdata_path", L"-version", L"-log_dir",
                                          L"-log_zip"};
  // The program name is read by rules of its own, which a trailing backslash does not upset.
  for (const wchar_t* exe_path : {L"C:\\Program Files\\Host\\Quillion.exe", L"C:\\a dir\\"}) {
    const std::wstring exe = exe_path;
    for (const auto& c : kCases) {
      SCOPED_TRACE(process_test::Narrow(exe + L" " + c.value));
      ProcessRunParams params{};
      params.exe_path = exe.c_str();
      params.guid = params.appdata_path = params.version = c.value;
      params.log_dir = params.log_zip = c.value;
      params.current_video_adapter = 42;
      const std::wstring line = manager_.BuildCommandLine(true, params);

      std::wstring old_form = L"\"" + exe + L"\"";
      for (const std::wstring& key : keys) old_form += L" \"" + key + L"=" + c.value + L"\"";
      old_form += L" \"-current_video_adapter=42\"";
      if (c.plain) {
        EXPECT_EQ(line, old_form) << process_test::Narrow(line);
      }

      std::vector<std::wstring> expected = {exe};
      for (const std::wstring& key : keys) expected.push_back(key + L"=" + c.value);
      expected.push_back(L"-current_video_adapter=42");
      int count = 0;
      LPWSTR* argv = CommandLineToArgvW(line.c_str(), &count);
      ASSERT_NE(argv, nullptr);
      EXPECT_EQ(std::vector<std::wstring>(argv, argv + count), expected)
          << process_test::Narrow(line);
      LocalFree(argv);

      std::map<std::wstring, std::wstring> options = {{exe, L""},
                                                      {L"-current_video_adapter", L"42"}};
      for (const std::wstring& key : keys) options[key] = c.value;
      EXPECT_EQ(ParseCommandLine(line.c_str()), options);
    }
  }
}

TEST(ConvertWideToUtf8, ConvertsUpToTheFirstNul) {
  EXPECT_EQ(ConvertWideToUtf8(L""), "");
  EXPECT_EQ(ConvertWideToUtf8(std::wstring(L"\0abc", 4)), "");
  EXPECT_EQ(ConvertWideToUtf8(L"plain"), "plain");
  EXPECT_EQ(ConvertWideToUtf8(std::wstring(L"ab\0cd", 5)), "ab");
  EXPECT_EQ(ConvertWideToUtf8(L"\u00e4\u20ac"), "\xc3\xa4\xe2\x82\xac");
}

// ---- CreateNormalProcess ------------------------------------------------------------------

TEST_F(ProcessManagerTest, ExitLineShowsTheCodeAndTheTextUpToItsNul) {
  EXPECT_EQ(RunChild({L"stderr", Hex(std::string("abc\0more", 8)), L"exit", L"7"}),
            "Process exit: 7 ----abc ");
  const std::vector<std::string> texts = recorder_.Texts();
  ASSERT_GE(texts.size(), 3u);
  EXPECT_EQ(texts[0], "Create process: " + process_test::Narrow(CommandLine(
                          TestChildPath(), {L"stderr", Hex(std::string("abc\0more", 8)), L"exit", L"7"})));
  EXPECT_EQ(texts[1], "Create process complete.");
}

TEST_F(ProcessManagerTest, ChildWithoutOutputLogsAnEmptyText) {
  EXPECT_EQ(RunChild({L"exit", L"0"}), "Process exit: 0 ---- ");
}

TEST_F(ProcessManagerTest, CrashLogsANegativeStatus) {
  EXPECT_EQ(RunChild({L"stderr", Hex("x"), L"crash"}),
            "Process exit: " + std::to_string(static_cast<int>(STATUS_ACCESS_VIOLATION)) + " ----x ");
}

TEST_F(ProcessManagerTest, OutputBeyondOneReadKeepsOnlyTheLastRead) {
  const std::string text = RunChild({L"stderr-fill", L"300000", Hex("tail"), L"exit", L"1"});
  const std::string start = "Process exit: 1 ----";
  ASSERT_EQ(text.compare(0, start.size(), start), 0) << text.substr(0, 80);
  const std::string output = text.substr(start.size(), text.size() - start.size() - 1);
  EXPECT_EQ(text.back(), ' ');
  // The tail of the output, from one read of at most 102,399 bytes.
  ASSERT_GE(output.size(), 4u);
  EXPECT_LE(output.size(), 102399u);
  EXPECT_EQ(output.substr(output.size() - 4), "tail");
  EXPECT_EQ(output.find_first_not_of('x'), output.size() - 4);
}

TEST_F(ProcessManagerTest, MissingExecutableFailsAndLogsTheError) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(manager_.CreateNormalProcess(CommandLine(dir.File(L"Quillion.exe"), {})),
            static_cast<int>(ProcessErrorCode::CreateProcessFailed));
  const LineRecorder::Line line = recorder_.WaitFor("Create process failed: ");
  EXPECT_EQ(line.text, "Create process failed: 2 ");
  EXPECT_EQ(line.level, PeltoLogLevel::Error);
}

#ifdef PELTO_FAULT_INJECTION
TEST_F(ProcessManagerTest, FailedPipeStillStartsTheChildAndItsTextIsEmpty) {
  pelto::platform::InjectFault("CreatePipe", ERROR_NOT_ENOUGH_MEMORY);
  // The child's text goes to the default standard error, not back to the host.
  EXPECT_EQ(RunChild({L"stderr", Hex("lost "), L"exit", L"3"}), "Process exit: 3 ---- ");
  const LineRecorder::Line line = recorder_.WaitFor("Create pipe failed: ");
  EXPECT_EQ(line.text, "Create pipe failed: error_code:8 ");
  EXPECT_EQ(line.level, PeltoLogLevel::Error);
}

TEST_F(ProcessManagerTest, FailedProcessCreationLogsItsCode) {
  pelto::platform::InjectFault("CreateProcessW", ERROR_ACCESS_DENIED);
  EXPECT_EQ(manager_.CreateNormalProcess(CommandLine(TestChildPath(), {L"exit", L"0"})),
            static_cast<int>(ProcessErrorCode::CreateProcessFailed));
  EXPECT_EQ(recorder_.WaitFor("Create process failed: ").text, "Create process failed: 5 ");
}
#endif

TEST_F(ProcessManagerTest, HostDoesNotWaitForTheChild) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_EQ(manager_.CreateNormalProcess(CommandLine(
                TestChildPath(), {L"wait-file", dir.File(L"go"), L"stderr", Hex("done"), L"exit", L"4"})),
            0);
  // Returned while the child waits: no exit line yet.
  for (const std::string& text : recorder_.Texts()) EXPECT_NE(text.rfind("Process exit", 0), 0u);
  ASSERT_TRUE(dir.Touch(L"go"));
  EXPECT_EQ(recorder_.WaitFor("Process exit: ").text, "Process exit: 4 ----done ");
}

// ---- The stale child ----------------------------------------------------------------------
//
// The stale-child step ends the first process of the child's name that the process list
// names: on Windows whoever started it, on POSIX any process of the same pipe directory, which
// the default directory shares with every host of the user. So these cases must never run
// where another test's or another user's child could be listed first. Natively each runs as the first process of a PID namespace of
// its own with its own /proc, where the snapshot lists nothing but the case's own processes.
// Under Wine the snapshot lists the processes of this build's Wine server alone, and the
// executable runs serially there. Before the step the case checks that the process it expects
// to be ended is its own, and stops otherwise.

constexpr wchar_t kIsolatedArgument[] = L"--pelto-isolated";

struct Child {
  HANDLE process = nullptr;
  HANDLE thread = nullptr;
  HANDLE read_end = nullptr;
  DWORD id = 0;

  bool Start(const std::wstring& program, const std::vector<std::wstring>& args) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inheritable, 0)) return false;
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    std::wstring line = CommandLine(program, args);
    PROCESS_INFORMATION info{};
    BOOL started = FALSE;
    {
      pelto::platform::ChildStartup startup(write_end);
      started = CreateProcessW(nullptr, &line[0], nullptr, nullptr, startup.inherit_handles(),
                               startup.creation_flags(), nullptr, nullptr,
                               startup.startup_info(), &info);
    }
    CloseHandle(write_end);
    if (!started) return false;
    process = info.hProcess;
    thread = info.hThread;
    id = info.dwProcessId;
    return true;
  }

  // Waits for the child's first bytes on its standard error: its sign that it is ready.
  bool WaitReady() {
    char buffer[8];
    DWORD read = 0;
    return ReadFile(read_end, buffer, sizeof buffer, &read, nullptr) && read > 0;
  }

  bool Running() const { return WaitForSingleObject(process, 0) == WAIT_TIMEOUT; }

  ~Child() {
    if (process) {
      TerminateProcess(process, 1);
      WaitForSingleObject(process, kWaitLimitMs);
      CloseHandle(process);
      CloseHandle(thread);
    }
    if (read_end) CloseHandle(read_end);
  }
};

#ifndef _WIN32
constexpr int kCannotIsolate = 77;

// Runs this executable again, filtered to the running case, in new PID and mount namespaces
// with a fresh /proc; the case's exit status, or kCannotIsolate.
int RunIsolated() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string exe = process_test::Narrow(process_test::OwnExecutablePath());
  const std::string filter =
      std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  const std::string marker = process_test::Narrow(kIsolatedArgument);
  char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>(filter.c_str()),
                  const_cast<char*>(marker.c_str()), nullptr};
  const std::string uid_map = std::to_string(geteuid()) + " " + std::to_string(geteuid()) + " 1";
  const std::string gid_map = std::to_string(getegid()) + " " + std::to_string(getegid()) + " 1";
  auto write_file = [](const char* path, const std::string& text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
  };
  // Only system calls between fork and exec.
  pid_t outer = fork();
  if (outer < 0) return kCannotIsolate;
  if (outer == 0) {
    if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
      if (unshare(CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS) != 0) _exit(kCannotIsolate);
      write_file("/proc/self/setgroups", "deny");
      if (!write_file("/proc/self/uid_map", uid_map) || !write_file("/proc/self/gid_map", gid_map)) {
        _exit(kCannotIsolate);
      }
    }
    pid_t inner = fork();
    if (inner < 0) _exit(kCannotIsolate);
    if (inner == 0) {
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        _exit(kCannotIsolate);
      }
      execv(exe.c_str(), argv);
      _exit(kCannotIsolate);
    }
    int status = 0;
    while (waitpid(inner, &status, 0) < 0 && errno == EINTR) {
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 126);
  }
  int status = 0;
  while (waitpid(outer, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 126;
}
#endif

// True when the case body is to run in this process; otherwise the isolated run has been
// checked and the caller returns.
bool InIsolation() {
#ifdef _WIN32
  return true;
#else
  if (HasArgument(kIsolatedArgument)) return true;
  const int status = RunIsolated();
  if (status == kCannotIsolate) {
    ADD_FAILURE() << "no PID namespace for an isolated process list; the case would risk "
                     "ending another's child, so it does not run";
  } else {
    EXPECT_EQ(status, 0) << "the isolated run failed; its output is above";
  }
  return false;
#endif
}

TEST_F(ProcessManagerTest, MutexHeldEndsTheFirstListedChildOnly) {
  if (!InIsolation()) return;
  // Two folders, since a Windows file system does not tell the two spellings apart.
  ScratchDir dir_a;
  ScratchDir dir_b;
  ASSERT_TRUE(dir_a.ok() && dir_b.ok());
  const std::wstring spared_exe = dir_a.Copy(TestChildPath(), L"Quillion.exe.bak");
  const std::wstring first_exe = dir_a.Copy(TestChildPath(), L"QUILLION.exe");
  const std::wstring holder_exe = dir_b.Copy(TestChildPath(), L"Quillion.exe");
  ASSERT_FALSE(spared_exe.empty() || first_exe.empty() || holder_exe.empty());

  Child spared, first, holder;
  const std::vector<std::wstring> wait = {L"stderr", Hex("up"), L"wait", L"60000"};
  ASSERT_TRUE(spared.Start(spared_exe, wait) && spared.WaitReady());
  ASSERT_TRUE(first.Start(first_exe, wait) && first.WaitReady());
  ASSERT_TRUE(holder.Start(holder_exe, {L"mutex", L"-", L"stderr", Hex("up"), L"wait", L"60000"}) &&
              holder.WaitReady());

  // The process the step will end: only ever one of this case's own.
  const DWORD listed = FirstListedChild();
  ASSERT_TRUE(listed == first.id || listed == holder.id)
      << "the first listed child is not this case's own; nothing is ended";
  Child& victim = listed == first.id ? first : holder;
  Child& survivor = listed == first.id ? holder : first;

  ASSERT_EQ(manager_.CreateNormalProcess(CommandLine(TestChildPath(), {L"exit", L"0"})), 0);
  EXPECT_EQ(WaitForSingleObject(victim.process, kWaitLimitMs), WAIT_OBJECT_0);
  EXPECT_TRUE(survivor.Running());
  EXPECT_TRUE(spared.Running());
  EXPECT_EQ(recorder_.WaitFor("Process exit: ").text, "Process exit: 0 ---- ");
}

TEST_F(ProcessManagerTest, MutexAbsentEndsNothingAndLeavesNoMutex) {
  if (!InIsolation()) return;
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  const std::wstring exe = dir.Copy(TestChildPath(), L"Quillion.exe");
  ASSERT_FALSE(exe.empty());
  Child running;
  ASSERT_TRUE(running.Start(exe, {L"stderr", Hex("up"), L"wait", L"60000"}) && running.WaitReady());

  ASSERT_EQ(manager_.CreateNormalProcess(CommandLine(TestChildPath(), {L"exit", L"0"})), 0);
  EXPECT_EQ(recorder_.WaitFor("Process exit: ").text, "Process exit: 0 ---- ");
  EXPECT_TRUE(running.Running());
  HANDLE probe = CreateMutexW(nullptr, FALSE, kHostMutexName);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  if (probe) CloseHandle(probe);
}

// ---- CreateFakeProcess --------------------------------------------------------------------
//
// The library is looked for beside the running module, which for these tests is the test
// executable. So each case runs a copy of it from a scratch folder, with or without a copy of
// the library beside it.

constexpr wchar_t kFakeCaseArgument[] = L"--pelto-fake-case";

std::wstring LibraryFileName() { return process_test::NativePath(PELTO_LIBRARY_NAME); }
// The name LoadLibraryW and GetModuleHandleW take for that file on every platform.
constexpr wchar_t kLibraryLoadName[] = L"PeltoMultiProcess.dll";

int RunCopy(ScratchDir& dir) {
  const std::wstring exe =
      dir.Copy(process_test::OwnExecutablePath(),
               process_test::BaseName(process_test::OwnExecutablePath()));
  if (exe.empty()) return -1;
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::wstring filter = L"--gtest_filter=";
  for (const char* p = info->test_suite_name(); *p; ++p) filter += static_cast<wchar_t>(*p);
  filter += L'.';
  for (const char* p = info->name(); *p; ++p) filter += static_cast<wchar_t>(*p);
  std::wstring line = CommandLine(exe, {filter, kFakeCaseArgument});
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    return -1;
  }
  WaitForSingleObject(process.hProcess, 60000);
  DWORD code = 1;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  return static_cast<int>(code);
}

TEST_F(ProcessManagerTest, FakeProcessWithoutTheLibraryFailsToLoadIt) {
  if (HasArgument(kFakeCaseArgument)) {
    EXPECT_EQ(manager_.CreateFakeProcess(), static_cast<int>(ProcessErrorCode::LoadLibraryFailed));
    const LineRecorder::Line line = recorder_.WaitFor("LoadLibrary failed: ");
    EXPECT_EQ(line.text, "LoadLibrary failed: " + std::to_string(ERROR_MOD_NOT_FOUND) + " ");
    EXPECT_EQ(line.level, PeltoLogLevel::Error);
    return;
  }
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(RunCopy(dir), 0);
}

TEST_F(ProcessManagerTest, FakeProcessStartsTheEntryOfTheLibrary) {
  if (HasArgument(kFakeCaseArgument)) {
    const size_t threads_before = process_test::ThreadCount();
    EXPECT_EQ(manager_.CreateFakeProcess(), 0);
    // The start itself logs nothing.
    for (const std::string& text : recorder_.Texts()) ADD_FAILURE() << text;
    // The entry finds no host here and returns at once; its thread, and those of the channel
    // it tried, should be gone before the process exits, where the leak checker stops every
    // thread to look. The thread is detached inside the library's copy, so only the
    // process's own thread list tells when it has ended.
    EXPECT_TRUE(pelto::test::Eventually(std::chrono::milliseconds(kWaitLimitMs), [&] {
      return process_test::ThreadCount() <= threads_before;
    }));
    return;
  }
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_FALSE(dir.Copy(process_test::NativePath(PELTO_LIBRARY_FILE), LibraryFileName()).empty());
  EXPECT_EQ(RunCopy(dir), 0);
}

// A library without the child entry under its C name: nothing starts, and the start itself
// logs nothing (the launch logs the status, as for every failed start).
TEST_F(ProcessManagerTest, FakeProcessWithoutTheEntryStartsNothing) {
  if (HasArgument(kFakeCaseArgument)) {
    EXPECT_EQ(manager_.CreateFakeProcess(),
              static_cast<int>(ProcessErrorCode::GetProcAddressFailed));
    EXPECT_EQ(recorder_.Texts(), std::vector<std::string>());
    ProcessRunParams params{};
    params.run_mode = static_cast<uint32_t>(ProcessRunMode::Fake);
    params.guid = params.appdata_path = params.version = params.log_dir = params.log_zip = L"";
    manager_.LaunchSubProcess(params, nullptr);
    recorder_.WaitFor("DestroyProcessData");
    EXPECT_EQ(recorder_.Texts(),
              (std::vector<std::string>{"CreateProcess failed: error_code:11090016 ",
                                        "SetConnectStatus: 0", "DestroyProcessData"}));
    return;
  }
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  const std::wstring without_entry = process_test::NativePath(PELTO_LIBRARY_WITHOUT_ENTRY_FILE);
  ASSERT_FALSE(dir.Copy(without_entry, LibraryFileName()).empty());
  EXPECT_EQ(RunCopy(dir), 0);
}

// The manager of a copy of the library loaded from `path`, reached as a host reaches it.
IProcessManager* ManagerOfLibraryAt(const std::wstring& path) {
  HMODULE library = LoadLibraryW(path.c_str());
  if (!library) return nullptr;
  // IProcessManager::GetInstance by its C++ name, the same for GCC and MinGW.
  FARPROC address = GetProcAddress(library, "_ZN15IProcessManager11GetInstanceEv");
  if (!address) return nullptr;
  auto get_instance =
      reinterpret_cast<IProcessManager& (*)()>(reinterpret_cast<void (*)()>(address));
  return &get_instance();
}

// A library path of 260 characters or more does not fit the in-process start's buffer; cut
// there, its last separator would name a parent folder. The copy of the library planted in
// that folder stays unloaded. The long path is the library's own (a copy in a deep folder,
// loaded here), since no process can be started from such a path on every platform.
TEST_F(ProcessManagerTest, FakeProcessFromALongPathLoadsNothing) {
  constexpr size_t kBuffer = 260;
  const std::wstring separator(1, process_test::Separator());
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_LT(dir.path().size() + 1, kBuffer - 1);
  // One name of the longest length a file system takes, so that the cut falls into it.
  const std::wstring deep = dir.Directory(std::wstring(255, L'd'));
  ASSERT_FALSE(deep.empty());
  const std::wstring library = process_test::NativePath(PELTO_LIBRARY_FILE);
  ASSERT_FALSE(
      dir.Copy(library, process_test::BaseName(deep) + separator + LibraryFileName()).empty());
  ASSERT_FALSE(dir.Copy(library, LibraryFileName()).empty());
  const std::wstring planted = dir.File(kLibraryLoadName);
  ASSERT_EQ(dir.path().size() + 1, (deep + separator).rfind(separator, kBuffer - 1) + 1);

  // Never freed: the copy's manager keeps its thread for the life of the process.
  IProcessManager* manager = ManagerOfLibraryAt(deep + separator + kLibraryLoadName);
  ASSERT_NE(manager, nullptr) << GetLastError();
  manager->SetLogListener(&recorder_);
  ProcessRunParams params{};
  params.run_mode = static_cast<uint32_t>(ProcessRunMode::Fake);
  params.guid = params.appdata_path = params.version = params.log_dir = params.log_zip = L"";
  manager->LaunchSubProcess(params, nullptr);
  recorder_.WaitFor("DestroyProcessData");
  manager->SetLogListener(nullptr);
  EXPECT_EQ(recorder_.Texts(),
            (std::vector<std::string>{
                "LoadLibrary failed: " + std::to_string(ERROR_INSUFFICIENT_BUFFER) + " ",
                "CreateProcess failed: error_code:11090015 ", "SetConnectStatus: 0",
                "DestroyProcessData"}));
  EXPECT_EQ(GetModuleHandleW(planted.c_str()), nullptr);
}

#ifdef PELTO_FAULT_INJECTION
TEST_F(ProcessManagerTest, FakeProcessLoadFailureLogsItsCode) {
  pelto::platform::InjectFault("LoadLibraryW", ERROR_ACCESS_DENIED);
  EXPECT_EQ(manager_.CreateFakeProcess(), static_cast<int>(ProcessErrorCode::LoadLibraryFailed));
  EXPECT_EQ(recorder_.WaitFor("LoadLibrary failed: ").text, "LoadLibrary failed: 5 ");
}
#endif

}  // namespace
