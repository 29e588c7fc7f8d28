// Processes on posix_spawn and pidfds. A process handle waits by polling the process's pidfd,
// and the one that started a process reaps it inside the wait, under the object's mutex, so
// that no signal can reach a reused process id: the id stays the child's until it is reaped,
// and a pidfd names its process for good. Kernels without pidfds get a thread per child that
// waits for the exit without reaping and then wakes the pollers.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/fault_injection.h"
#include "platform/posix/command_line.h"
#include "platform/posix/handles.h"
#include "platform/posix/pipe_names.h"
#include "platform/posix/streams.h"
#include "platform/posix/win32_processes.h"

extern char** environ;

namespace pelto::platform {
namespace {

int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

int SendSignal(int pidfd, pid_t pid, int signal) {
#ifdef SYS_pidfd_send_signal
  if (pidfd >= 0) return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
#else
  (void)pidfd;
#endif
  return kill(pid, signal);
}

class Process final : public Object, public Waitable {
 public:
  // poll_fd is the pidfd, or the eventfd of the fallback waiter, or -1 (then no waits).
  Process(pid_t pid, int pidfd, int poll_fd, bool is_child, DWORD access)
      : Object(ObjectKind::kProcess),
        pid_(pid),
        pidfd_(pidfd),
        poll_fd_(poll_fd),
        is_child_(is_child),
        access_(access) {}

  ~Process() override {
    if (is_child_ && !ended_) {
      // Nobody can wait for it any more; someone must still reap it when it ends.
      const pid_t pid = pid_;
      try {
        std::thread([pid] {
          while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
          }
        }).detach();
      } catch (const std::system_error&) {
        // No thread to be had: the child stays a zombie until this process ends.
      }
    }
    if (poll_fd_ >= 0 && poll_fd_ != pidfd_) close(poll_fd_);
    if (pidfd_ >= 0) close(pidfd_);
  }

  pid_t pid() const { return pid_; }
  bool is_child() const { return is_child_; }
  DWORD access() const { return access_; }

  Waitable* AsWaitable() override {
    return (access_ & SYNCHRONIZE) && poll_fd_ >= 0 ? this : nullptr;
  }

  void Progress() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ProgressLocked();
  }

  std::mutex& Mutex() override { return mutex_; }
  bool SignalledLocked() const override { return ended_; }
  void AcquireLocked() override {}
  bool StartPolling(std::vector<pollfd>& fds, std::vector<std::shared_ptr<void>>&,
                    bool skip_if_signalled) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (skip_if_signalled && ended_) return false;
    fds.push_back(pollfd{poll_fd_, POLLIN, 0});
    return true;
  }
  void StopPolling() override {}

  // STILL_ACTIVE while it runs.
  DWORD ExitCode() {
    std::lock_guard<std::mutex> lock(mutex_);
    ProgressLocked();
    return ended_ ? exit_code_ : STILL_ACTIVE;
  }

  BOOL Terminate(UINT exit_code) {
    std::lock_guard<std::mutex> lock(mutex_);
    ProgressLocked();
    if (ended_) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    if (SendSignal(pidfd_, pid_, SIGKILL) != 0) {
      SetLastError(errno == ESRCH ? static_cast<DWORD>(ERROR_ACCESS_DENIED)
                                  : Win32ErrorFromErrno(errno));
      return FALSE;
    }
    terminated_ = true;
    terminate_code_ = exit_code;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }

 private:
  void ProgressLocked() {
    if (ended_) return;
    if (is_child_) {
      siginfo_t info{};
      if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG) != 0) {
        // ECHILD: reaped behind the layer's back (a SIGCHLD set to be ignored); the exit
        // status is gone.
        if (errno == ECHILD) {
          ended_ = true;
          exit_code_ = STATUS_ACCESS_VIOLATION;
        }
        return;
      }
      if (info.si_pid != pid_) return;
      ended_ = true;
      if (info.si_code == CLD_EXITED) {
        exit_code_ = static_cast<DWORD>(info.si_status);
      } else {
        exit_code_ = terminated_ && info.si_status == SIGKILL ? terminate_code_
                                                               : STATUS_ACCESS_VIOLATION;
      }
      return;
    }
    pollfd fd{poll_fd_, POLLIN, 0};
    if (poll_fd_ >= 0 && poll(&fd, 1, 0) > 0) ended_ = true;
  }

  const pid_t pid_;
  const int pidfd_;
  const int poll_fd_;
  const bool is_child_;
  const DWORD access_;
  std::mutex mutex_;
  bool ended_ = false;
  DWORD exit_code_ = STILL_ACTIVE;
  bool terminated_ = false;
  DWORD terminate_code_ = 0;
};

// The thread handle of a started process: its waits are the process's.
class ProcessThread final : public Object {
 public:
  explicit ProcessThread(std::shared_ptr<Process> process)
      : Object(ObjectKind::kThread), process_(std::move(process)) {}
  Waitable* AsWaitable() override { return process_->AsWaitable(); }

 private:
  const std::shared_ptr<Process> process_;
};

// Without pidfds: a thread that sleeps in waitid until the child has ended, leaves it
// unreaped for the handle to reap, and wakes the pollers through an eventfd.
int StartFallbackWaiter(pid_t pid) {
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return -1;
  int wake = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (wake < 0) {
    close(fd);
    return -1;
  }
  try {
    std::thread([pid, wake] {
      siginfo_t info{};
      while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
             errno == EINTR) {
      }
      const uint64_t one = 1;
      while (write(wake, &one, sizeof one) < 0 && errno == EINTR) {
      }
      close(wake);
    }).detach();
  } catch (const std::system_error&) {
    close(wake);
    close(fd);
    return -1;
  }
  return fd;
}

DWORD SpawnError(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return ERROR_FILE_NOT_FOUND;
    case ENOEXEC:
      return ERROR_BAD_EXE_FORMAT;
    default:
      return Win32ErrorFromErrno(err);
  }
}

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
    for (int fd : moved_fds_) close(fd);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Descriptor `target` of the child: `fd`, or /dev/null for -1.
  void Wire(int target, int fd) {
    if (fd < 0) {
      posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", O_RDWR, 0);
      return;
    }
    // A source among 0 to 2 could be overwritten by an earlier dup2; give it a high number.
    if (fd < 3) {
      fd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
      if (fd < 0) {
        posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", O_RDWR, 0);
        return;
      }
      moved_fds_.push_back(fd);
    }
    posix_spawn_file_actions_adddup2(&actions_, fd, target);
  }

  void Finish() {
    // The child gets its standard descriptors and nothing else, whatever flags the host's
    // own descriptors carry, as a Windows child inherits only what it is handed.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
#endif
    // Nor does it inherit the starting thread's signal mask or the host's signal handling.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes_, &none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attributes_, &all);
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
  std::vector<int> moved_fds_;
};

struct SnapshotEntry {
  DWORD pid;
  DWORD parent_pid;
  DWORD threads;
  std::wstring exe_name;
};

class Snapshot final : public Object {
 public:
  explicit Snapshot(std::vector<SnapshotEntry> entries)
      : Object(ObjectKind::kSnapshot), entries_(std::move(entries)) {}

  BOOL Fill(bool first, PROCESSENTRY32W* entry) {
    if (!entry || entry->dwSize != sizeof(PROCESSENTRY32W)) {
      SetLastError(ERROR_BAD_LENGTH);
      return FALSE;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (first) next_ = 0;
    if (next_ >= entries_.size()) {
      SetLastError(ERROR_NO_MORE_FILES);
      return FALSE;
    }
    const SnapshotEntry& e = entries_[next_++];
    std::memset(entry, 0, sizeof *entry);
    entry->dwSize = sizeof *entry;
    entry->th32ProcessID = e.pid;
    entry->th32ParentProcessID = e.parent_pid;
    entry->cntThreads = e.threads;
    const size_t n = std::min(e.exe_name.size(), static_cast<size_t>(MAX_PATH - 1));
    std::wmemcpy(entry->szExeFile, e.exe_name.data(), n);
    entry->szExeFile[n] = L'\0';
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }

 private:
  const std::vector<SnapshotEntry> entries_;
  std::mutex mutex_;
  size_t next_ = 0;
};

// The processes started in the caller's pipe directory. The directory is compared itself, by
// device and inode, so that every spelling of it (another path, a relative one, a trailing
// slash) counts as the same and two directories never do.
class PipeNamespace {
 public:
  // ERROR_SUCCESS, or the code of opening the caller's pipe directory.
  DWORD Open() {
    PipeDir dir;
    if (DWORD code = dir.Open()) return code;
    struct stat st;
    if (fstat(dir.fd(), &st) != 0) return SetLastErrorFromErrno(errno);
    device_ = st.st_dev;
    inode_ = st.st_ino;
    return ERROR_SUCCESS;
  }

  // Whether the process open as /proc/<pid> in pid_fd was started with an environment that
  // names this directory. False when its environment cannot be read.
  bool Holds(int pid_fd) {
    struct stat owner;
    if (fstat(pid_fd, &owner) != 0 || !ReadEnvironment(pid_fd)) return false;
    const std::string path =
        PipeDirPath(Find("PELTO_PIPE_DIR="), Find("XDG_RUNTIME_DIR="), owner.st_uid);
    if (path[0] != '/') return Names(pid_fd, "cwd/" + path);
    // Most processes name one and the same directory, so each name is looked at once.
    auto known = absolute_.find(path);
    if (known == absolute_.end()) known = absolute_.emplace(path, Names(AT_FDCWD, path)).first;
    return known->second;
  }

 private:
  // PipeDir refuses a symbolic link in the last component, so no process uses a directory
  // through one.
  bool Names(int at_fd, const std::string& path) const {
    struct stat st;
    return fstatat(at_fd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == device_ &&
           st.st_ino == inode_;
  }

  bool ReadEnvironment(int pid_fd) {
    environment_.clear();
    int fd = openat(pid_fd, "environ", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char chunk[4096];
    ssize_t got;
    while ((got = read(fd, chunk, sizeof chunk)) != 0) {
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        close(fd);
        return false;
      }
      environment_.append(chunk, static_cast<size_t>(got));
    }
    close(fd);
    environment_.push_back('\0');
    return true;
  }

  // The value of the first "NAME=" entry, as getenv finds it, or null.
  const char* Find(const char* name_and_equals) const {
    const size_t length = std::strlen(name_and_equals);
    for (size_t at = 0; at < environment_.size(); at = environment_.find('\0', at) + 1) {
      if (environment_.compare(at, length, name_and_equals) == 0) {
        return environment_.c_str() + at + length;
      }
    }
    return nullptr;
  }

  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::string environment_;
  std::map<std::string, bool> absolute_;
};

bool ReadSnapshotEntry(int pid_fd, DWORD pid, SnapshotEntry* entry) {
  char path[4096];
  ssize_t n = readlinkat(pid_fd, "exe", path, sizeof path - 1);
  if (n <= 0) return false;
  std::string exe(path, static_cast<size_t>(n));
  // The file of a running program may have been replaced or removed since it started.
  static const char kDeleted[] = " (deleted)";
  if (exe.size() > sizeof kDeleted - 1 &&
      exe.compare(exe.size() - (sizeof kDeleted - 1), std::string::npos, kDeleted) == 0) {
    exe.resize(exe.size() - (sizeof kDeleted - 1));
  }
  size_t slash = exe.rfind('/');
  entry->exe_name = WideFromUtf8(slash == std::string::npos ? exe : exe.substr(slash + 1));
  entry->pid = pid;
  entry->parent_pid = 0;
  entry->threads = 1;
  int fd = openat(pid_fd, "stat", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char stat[1024];
    ssize_t got = read(fd, stat, sizeof stat - 1);
    close(fd);
    if (got > 0) {
      stat[got] = '\0';
      // "pid (comm) state ppid ..." where comm may hold anything, parentheses included.
      const char* p = std::strrchr(stat, ')');
      if (p) {
        unsigned long fields[2] = {};
        char state = 0;
        int count = std::sscanf(p + 1, " %c %lu %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %lu",
                                &state, &fields[0], &fields[1]);
        if (count >= 2) entry->parent_pid = static_cast<DWORD>(fields[0]);
        if (count >= 3) entry->threads = static_cast<DWORD>(fields[1]);
      }
    }
  }
  return true;
}

}  // namespace
}  // namespace pelto::platform

using pelto::platform::Process;
using pelto::platform::ProcessThread;
using pelto::platform::Snapshot;

BOOL CreateProcessW(LPCWSTR application_name, LPWSTR command_line, LPSECURITY_ATTRIBUTES,
                    LPSECURITY_ATTRIBUTES, BOOL inherit_handles, DWORD, LPVOID environment,
                    LPCWSTR current_directory, LPSTARTUPINFOW startup_info,
                    LPPROCESS_INFORMATION process_information) {
  uint32_t injected = 0;
  if (pelto::platform::TakeInjectedFault("CreateProcessW", &injected)) {
    SetLastError(injected);
    return FALSE;
  }
  if ((!application_name && !command_line) || !startup_info || !process_information) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (current_directory || environment) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  std::vector<std::wstring> args;
  if (command_line && *command_line) {
    args = pelto::platform::SplitCommandLine(command_line);
  } else {
    args.push_back(application_name);
  }
  const std::string program =
      pelto::platform::Utf8FromWide(application_name ? std::wstring(application_name) : args[0]);
  if (program.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  std::vector<std::string> utf8_args;
  for (const std::wstring& arg : args) utf8_args.push_back(pelto::platform::Utf8FromWide(arg));
  std::vector<char*> argv;
  for (std::string& arg : utf8_args) argv.push_back(&arg[0]);
  argv.push_back(nullptr);

  pelto::platform::SpawnSetup setup;
  std::shared_ptr<void> keep_alive[3];
  if (startup_info->dwFlags & STARTF_USESTDHANDLES) {
    const HANDLE standard[3] = {startup_info->hStdInput, startup_info->hStdOutput,
                                startup_info->hStdError};
    for (int i = 0; i < 3; ++i) {
      setup.Wire(i, pelto::platform::StreamFdForChild(standard[i], inherit_handles != FALSE,
                                                      &keep_alive[i]));
    }
  }
  setup.Finish();

  pid_t pid = -1;
  const bool search = program.find('/') == std::string::npos;
  int err = search ? posix_spawnp(&pid, program.c_str(), setup.actions(), setup.attributes(),
                                  argv.data(), environ)
                   : posix_spawn(&pid, program.c_str(), setup.actions(), setup.attributes(),
                                 argv.data(), environ);
  if (err != 0) {
    SetLastError(pelto::platform::SpawnError(err));
    return FALSE;
  }
  int pidfd = pelto::platform::OpenPidFd(pid);
  int poll_fd = pidfd >= 0 ? pidfd : pelto::platform::StartFallbackWaiter(pid);
  auto process = std::make_shared<Process>(pid, pidfd, poll_fd, true,
                                           PROCESS_TERMINATE | SYNCHRONIZE);
  process_information->hProcess = pelto::platform::InsertHandle(process);
  process_information->hThread =
      pelto::platform::InsertHandle(std::make_shared<ProcessThread>(process));
  process_information->dwProcessId = static_cast<DWORD>(pid);
  process_information->dwThreadId = static_cast<DWORD>(pid);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

HANDLE OpenProcess(DWORD desired_access, BOOL, DWORD process_id) {
  if (desired_access & ~(PROCESS_TERMINATE | SYNCHRONIZE)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  if (process_id == 0 || process_id > 0x7FFFFFFF) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const pid_t pid = static_cast<pid_t>(process_id);
  int pidfd = pelto::platform::OpenPidFd(pid);
  if (pidfd < 0 && errno == ESRCH) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Checked after the pidfd is open, so the owner read is that of the process it names.
  struct stat st {};
  const std::string proc = "/proc/" + std::to_string(pid);
  if (stat(proc.c_str(), &st) != 0) {
    if (pidfd >= 0) close(pidfd);
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (st.st_uid != geteuid()) {
    if (pidfd >= 0) close(pidfd);
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  auto process = std::make_shared<Process>(pid, pidfd, pidfd, false, desired_access);
  SetLastError(ERROR_SUCCESS);
  return pelto::platform::InsertHandle(std::move(process));
}

BOOL TerminateProcess(HANDLE handle, UINT exit_code) {
  auto process = pelto::platform::LookupHandleAs<Process>(handle, pelto::platform::ObjectKind::kProcess);
  if (!process) return FALSE;
  if (!(process->access() & PROCESS_TERMINATE)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return process->Terminate(exit_code);
}

BOOL GetExitCodeProcess(HANDLE handle, LPDWORD exit_code) {
  auto process = pelto::platform::LookupHandleAs<Process>(handle, pelto::platform::ObjectKind::kProcess);
  if (!process) return FALSE;
  if (!exit_code) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!process->is_child()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  *exit_code = process->ExitCode();
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD) {
  if (!(flags & TH32CS_SNAPPROCESS) || (flags & ~TH32CS_SNAPPROCESS)) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return INVALID_HANDLE_VALUE;
  }
  int proc_fd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = proc_fd >= 0 ? fdopendir(proc_fd) : nullptr;
  if (!dir) {
    const int err = errno;
    if (proc_fd >= 0) close(proc_fd);
    pelto::platform::SetLastErrorFromErrno(err);
    return INVALID_HANDLE_VALUE;
  }
  pelto::platform::PipeNamespace pipe_namespace;
  if (DWORD code = pipe_namespace.Open()) {
    closedir(dir);
    SetLastError(code);
    return INVALID_HANDLE_VALUE;
  }
  const DWORD self = GetCurrentProcessId();
  std::vector<pelto::platform::SnapshotEntry> entries;
  while (dirent* d = readdir(dir)) {
    if (d->d_name[0] < '1' || d->d_name[0] > '9') continue;
    if (std::strspn(d->d_name, "0123456789") != std::strlen(d->d_name)) continue;
    // Every look goes through this descriptor, so all of it is about the one process even
    // when the id is reused meanwhile: a process that has ended fails the reads.
    int pid_fd = openat(dirfd(dir), d->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (pid_fd < 0) continue;
    const DWORD pid = static_cast<DWORD>(std::strtoul(d->d_name, nullptr, 10));
    pelto::platform::SnapshotEntry entry;
    // Processes whose executable cannot be read (another user's, or gone) are left out, and
    // those of other pipe directories. The caller belongs by the environment it has now,
    // which it may have changed since it started.
    if (pelto::platform::ReadSnapshotEntry(pid_fd, pid, &entry) &&
        (pid == self || pipe_namespace.Holds(pid_fd))) {
      entries.push_back(std::move(entry));
    }
    close(pid_fd);
  }
  closedir(dir);
  SetLastError(ERROR_SUCCESS);
  return pelto::platform::InsertHandle(std::make_shared<Snapshot>(std::move(entries)));
}

BOOL Process32FirstW(HANDLE snapshot, LPPROCESSENTRY32W entry) {
  auto s = pelto::platform::LookupHandleAs<Snapshot>(snapshot, pelto::platform::ObjectKind::kSnapshot);
  return s ? s->Fill(true, entry) : FALSE;
}

BOOL Process32NextW(HANDLE snapshot, LPPROCESSENTRY32W entry) {
  auto s = pelto::platform::LookupHandleAs<Snapshot>(snapshot, pelto::platform::ObjectKind::kSnapshot);
  return s ? s->Fill(false, entry) : FALSE;
}
