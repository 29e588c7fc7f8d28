// The process snapshot of the POSIX layer lists the processes of the caller's pipe directory
// only, as the named mutexes live there: isolated hosts side by side must not see, and so
// never end, each other's children. The children here are a copy of sleep under a name of
// this test's own, started with an environment each case chooses.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/win32.h"
#include "support/scratch_directory.h"

namespace {

namespace fs = std::filesystem;

// A sleeping child, killed and reaped at the end of its scope.
class Probe {
 public:
  Probe(const std::string& program, const std::vector<std::string>& environment,
        const std::string& working_directory = std::string()) {
    std::vector<char*> envp;
    for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    std::string name = fs::path(program).filename().string();
    std::string seconds = "60";
    char* argv[] = {&name[0], &seconds[0], nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!working_directory.empty()) {
      posix_spawn_file_actions_addchdir_np(&actions, working_directory.c_str());
    }
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Probe() {
    if (pid_ <= 0 || reaped_) return;
    kill(pid_, SIGKILL);
    Reap();
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  pid_t pid() const { return pid_; }
  DWORD id() const { return static_cast<DWORD>(pid_); }
  bool Running() const {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
  }
  // The status once it has ended, waiting for that.
  int Reap() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return status;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// The entries of one snapshot, as (id, name).
std::vector<std::pair<DWORD, std::wstring>> Snapshot() {
  std::vector<std::pair<DWORD, std::wstring>> listed;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return listed;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    listed.emplace_back(entry.th32ProcessID, entry.szExeFile);
  }
  CloseHandle(snapshot);
  return listed;
}

bool Lists(const std::vector<std::pair<DWORD, std::wstring>>& listed, DWORD id) {
  for (const auto& entry : listed) {
    if (entry.first == id) return true;
  }
  return false;
}

// Sets or unsets a variable of this process for the scope, restoring it after.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = getenv(name)) saved_ = old;
    Set(value);
  }
  ~ScopedVariable() { Set(saved_); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  void Set(const std::optional<std::string>& value) {
    if (value) {
      setenv(name_, value->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> saved_;
};

class SnapshotScope : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = scratch_.path().string();
    for (const char* dir : {"a", "b", "run"}) {
      ASSERT_EQ(mkdir((root_ + "/" + dir).c_str(), 0700), 0);
    }
    name_ = "PeltoScopeProbe-" + std::to_string(getpid());
    probe_ = root_ + "/" + name_;
    std::error_code error;
    fs::copy_file("/bin/sleep", probe_, error);
    ASSERT_FALSE(error) << "no copy of /bin/sleep: " << error.message();
    ASSERT_EQ(chmod(probe_.c_str(), 0700), 0);
  }

  pelto::test::ScratchDirectory scratch_{"snapshot-scope"};
  std::string root_;
  std::string name_;
  std::string probe_;
};

TEST_F(SnapshotScope, ListsAProcessOnlyWhenItsPipeDirectoryIsTheCallers) {
  struct Case {
    const char* what;
    // The caller's PELTO_PIPE_DIR below the scratch directory (null: unset); its
    // XDG_RUNTIME_DIR is always the scratch "run".
    const char* caller;
    // The child's environment, "@" standing for the scratch directory.
    std::vector<std::string> child;
    const char* child_directory;
    bool listed;
  };
  const Case cases[] = {
      {"the same directory", "a", {"PELTO_PIPE_DIR=@/a"}, nullptr, true},
      {"another directory", "a", {"PELTO_PIPE_DIR=@/b"}, nullptr, false},
      {"the same directory spelt otherwise", "a", {"PELTO_PIPE_DIR=@/b/../a/"}, nullptr, true},
      {"relative, from the child's working directory", "a", {"PELTO_PIPE_DIR=a"}, "", true},
      {"relative, naming another directory", "a", {"PELTO_PIPE_DIR=b"}, "", false},
      {"a directory that does not exist", "a", {"PELTO_PIPE_DIR=@/gone"}, nullptr, false},
      {"unset in the child only", "a", {"XDG_RUNTIME_DIR=@/run"}, nullptr, false},
      {"unset in both: the default directory", nullptr, {"XDG_RUNTIME_DIR=@/run"}, nullptr, true},
      {"the default directory named outright",
       nullptr,
       {"XDG_RUNTIME_DIR=@/run", "PELTO_PIPE_DIR=@/run/pelto-pipes"},
       nullptr,
       true},
      {"empty in the child, as unset",
       "run/pelto-pipes",
       {"PELTO_PIPE_DIR=", "XDG_RUNTIME_DIR=@/run"},
       nullptr,
       true},
      {"the first of two entries, as getenv",
       "a",
       {"PELTO_PIPE_DIR=@/b", "PELTO_PIPE_DIR=@/a"},
       nullptr,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedVariable runtime("XDG_RUNTIME_DIR", root_ + "/run");
    ScopedVariable pipe_dir("PELTO_PIPE_DIR", c.caller ? std::optional<std::string>(
                                                             root_ + "/" + c.caller)
                                                       : std::nullopt);
    std::vector<std::string> environment;
    for (std::string entry : c.child) {
      const size_t at = entry.find('@');
      if (at != std::string::npos) entry.replace(at, 1, root_);
      environment.push_back(entry);
    }
    Probe child(probe_, environment,
                c.child_directory ? root_ + "/" + c.child_directory : std::string());
    ASSERT_GT(child.pid(), 0);
    const auto listed = Snapshot();
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(Lists(listed, child.id()), c.listed);
    // The caller always, although the pipe directory it has now is not that it started with.
    EXPECT_TRUE(Lists(listed, GetCurrentProcessId()));
  }
}

// A host's start step, from one pipe directory, while its child sign is held there: of two
// children of the name, the one of another pipe directory, started first, is not ended.
TEST_F(SnapshotScope, StartStepEndsOnlyAChildOfItsOwnPipeDirectory) {
  ScopedVariable pipe_dir("PELTO_PIPE_DIR", root_ + "/a");
  const std::wstring mutex_name = L"pelto-scope-" + std::to_wstring(GetCurrentProcessId());
  Probe isolated(probe_, {"PELTO_PIPE_DIR=" + root_ + "/b"});
  Probe own(probe_, {"PELTO_PIPE_DIR=" + root_ + "/a"});
  ASSERT_GT(isolated.pid(), 0);
  ASSERT_GT(own.pid(), 0);
  // The earlier child's hold on the sign.
  HANDLE held = CreateMutexW(nullptr, FALSE, mutex_name.c_str());
  ASSERT_NE(held, nullptr);

  HANDLE probe = CreateMutexW(nullptr, FALSE, mutex_name.c_str());
  ASSERT_NE(probe, nullptr);
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  CloseHandle(probe);
  CloseHandle(held);
  DWORD first = 0;
  const std::wstring name(name_.begin(), name_.end());
  for (const auto& entry : Snapshot()) {
    if (entry.second == name) {
      first = entry.first;
      break;
    }
  }
  ASSERT_NE(first, 0u);
  ASSERT_TRUE(first == own.id() || first == isolated.id());
  HANDLE stale = OpenProcess(PROCESS_TERMINATE, FALSE, first);
  ASSERT_NE(stale, nullptr);
  EXPECT_TRUE(TerminateProcess(stale, 0));
  CloseHandle(stale);

  Probe& ended = first == own.id() ? own : isolated;
  const int status = ended.Reap();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(first, own.id()) << "the child of the other pipe directory was ended";
  EXPECT_TRUE(isolated.Running());
}

}  // namespace
