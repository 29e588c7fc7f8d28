#include "platform/posix/pipe_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>

namespace pelto::platform {
namespace {

constexpr char kPipePrefix[] = "\\\\.\\pipe\\";
constexpr size_t kPipePrefixLength = sizeof kPipePrefix - 1;
// Long names are cut and completed by a hash, so that "/proc/self/fd/N/" plus the instance file
// name always fits into sun_path (108 bytes).
constexpr size_t kMaxStemLength = 48;
constexpr size_t kStemKeep = 32;
// How long an open waits for room in the backlog of a free instance. A claimed instance has
// only its claimant to take, so the backlog is full only when something else filled it, and
// an open must not hang on that: the caller may be a channel's receive loop.
constexpr auto kBacklogWait = std::chrono::milliseconds(500);
// Each failed claim of a name removed a claim left by a process that ended; a name whose
// claims keep vanishing is contested, and refused like a live one.
constexpr int kClaimAttempts = 4;

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

uint64_t Fnv1a(const std::string& text) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

std::string NewInstanceId() {
  static std::atomic<unsigned> sequence{0};
  uint32_t random = 0;
  if (getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random) {
    random = static_cast<uint32_t>(clock()) ^ static_cast<uint32_t>(time(nullptr));
  }
  char id[48];
  snprintf(id, sizeof id, "%x-%x-%08x", static_cast<unsigned>(getpid()), ++sequence, random);
  return id;
}

InstanceFiles FilesOf(const std::string& stem, const std::string& id) {
  std::string base = stem + "@" + id;
  return InstanceFiles{base + ".sock", base + ".busy", base + ".lock", std::string()};
}

// '#' never appears in a stem, so no instance file of any name is called so.
std::string FirstName(const std::string& stem) { return stem + "#first"; }

// The instance ids of a stem found in the directory.
DWORD ListInstances(int dir_fd, const std::string& stem, std::map<std::string, bool>* has_free) {
  int fd = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return SetLastErrorFromErrno(errno);
  DIR* dir = fdopendir(fd);
  if (!dir) {
    DWORD code = SetLastErrorFromErrno(errno);
    close(fd);
    return code;
  }
  rewinddir(dir);
  const std::string prefix = stem + "@";
  while (dirent* entry = readdir(dir)) {
    std::string file = entry->d_name;
    if (file.size() <= prefix.size() + 5 || file.compare(0, prefix.size(), prefix) != 0) continue;
    std::string suffix = file.substr(file.size() - 5);
    std::string id = file.substr(prefix.size(), file.size() - prefix.size() - 5);
    if (suffix == ".sock") {
      (*has_free)[id] = true;
    } else if (suffix == ".busy" || suffix == ".lock") {
      has_free->emplace(id, false);
    }
  }
  closedir(dir);
  return ERROR_SUCCESS;
}

enum class Liveness { kAlive, kStale };

// An instance lives while its server holds the lock file; a missing lock file means stale too,
// since a server makes its lock before its socket and removes it after.
Liveness CheckLiveness(int dir_fd, const InstanceFiles& files, bool remove_stale) {
  int fd = openat(dir_fd, files.lock_name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0 && flock(fd, (remove_stale ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    close(fd);
    return Liveness::kAlive;
  }
  if (remove_stale) {
    unlinkat(dir_fd, files.free_name.c_str(), 0);
    unlinkat(dir_fd, files.busy_name.c_str(), 0);
    if (fd >= 0) unlinkat(dir_fd, files.lock_name.c_str(), 0);
  }
  if (fd >= 0) close(fd);
  return Liveness::kStale;
}

// The lock file appears already locked: it is made and locked under a temporary name first.
DWORD CreateLockFile(int dir_fd, const std::string& stem, const std::string& id,
                     const std::string& lock_name, int* lock_fd) {
  const std::string temporary = stem + "@" + id + ".new";
  int fd = openat(dir_fd, temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                  0600);
  if (fd < 0) return SetLastErrorFromErrno(errno);
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 ||
      renameat(dir_fd, temporary.c_str(), dir_fd, lock_name.c_str()) != 0) {
    DWORD code = SetLastErrorFromErrno(errno);
    unlinkat(dir_fd, temporary.c_str(), 0);
    close(fd);
    return code;
  }
  *lock_fd = fd;
  return ERROR_SUCCESS;
}

// Whether a live server holds the claim of the name. A claim whose lock nobody holds was left
// by a process that ended, and is removed; but only while the name still is the very file
// this process has locked, so that a claim made meanwhile by another server stays.
bool FirstClaimIsLive(int dir_fd, const std::string& first_name) {
  int fd = openat(dir_fd, first_name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno != ENOENT;
  const bool live = flock(fd, LOCK_EX | LOCK_NB) != 0;
  struct stat held;
  struct stat named;
  if (!live && fstat(fd, &held) == 0 &&
      fstatat(dir_fd, first_name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
    unlinkat(dir_fd, first_name.c_str(), 0);
  }
  close(fd);
  return live;
}

// Claims the name for a first instance: the claim is made and locked under a name of this
// instance's own, then renamed into place without replacing, which one server alone can do.
DWORD ClaimFirst(int dir_fd, const std::string& stem, const std::string& id, int* first_fd) {
  const std::string temporary = stem + "@" + id + ".claim";
  const std::string first_name = FirstName(stem);
  int fd = openat(dir_fd, temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                  0600);
  if (fd < 0) return SetLastErrorFromErrno(errno);
  DWORD code = ERROR_ACCESS_DENIED;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    code = Win32ErrorFromErrno(errno);
  } else {
    for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
      if (renameat2(dir_fd, temporary.c_str(), dir_fd, first_name.c_str(), RENAME_NOREPLACE) ==
          0) {
        *first_fd = fd;
        return ERROR_SUCCESS;
      }
      if (errno != EEXIST) {
        code = Win32ErrorFromErrno(errno);
        break;
      }
      if (FirstClaimIsLive(dir_fd, first_name)) break;
    }
  }
  unlinkat(dir_fd, temporary.c_str(), 0);
  close(fd);
  SetLastError(code);
  return code;
}

bool FillAddress(const std::string& path, sockaddr_un* address) {
  if (path.size() >= sizeof address->sun_path) return false;
  memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Connects within kBacklogWait: 0 or the errno, EAGAIN when the backlog stayed full. A
// Unix-domain connect either gets into the backlog at once or sleeps in the kernel until
// there is room, and SO_SNDTIMEO bounds that sleep; the time-out is lifted again afterwards,
// since a write blocks until the message is handed over, however slow the reader is.
int ConnectWithinBacklogWait(int fd, const sockaddr_un& address) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + kBacklogWait;
  int result = EAGAIN;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    const timeval limit{static_cast<time_t>(left / 1000000),
                        static_cast<suseconds_t>(left % 1000000)};
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) {
      result = errno;
      break;
    }
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      result = 0;
      break;
    }
    // Interrupted in the wait: the socket is still unconnected, and may try again.
    if (errno != EINTR) {
      result = errno;
      break;
    }
  }
  const timeval none{0, 0};
  if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none) != 0 && result == 0) {
    result = errno;
  }
  return result;
}

// Connects to an instance this process has claimed. ERROR_PIPE_BUSY when the instance takes no
// connection now (*stale tells whether that was because its server has ended and its files
// were removed), else the Win32 code of the failure.
DWORD ConnectClaimed(const PipeDir& dir, const InstanceFiles& files, int* fd, bool* stale) {
  std::string path;
  sockaddr_un address;
  if (!dir.SocketPath(files.busy_name, &path) || !FillAddress(path, &address)) {
    return ERROR_FILENAME_EXCED_RANGE;
  }
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return Win32ErrorFromErrno(errno);
  const int connect_errno = ConnectWithinBacklogWait(s, address);
  if (connect_errno == 0) {
    if (!PeerIsSameUser(s)) {
      close(s);
      return ERROR_ACCESS_DENIED;
    }
    *fd = s;
    return ERROR_SUCCESS;
  }
  close(s);
  if (connect_errno == EACCES || connect_errno == EPERM) return Win32ErrorFromErrno(connect_errno);
  // Nobody listens (the server ended without removing its files, is closing, or serves a
  // client already), or the backlog stayed full: busy either way while the server lives.
  if (connect_errno != EAGAIN) {
    *stale = CheckLiveness(dir.fd(), files, true) == Liveness::kStale;
  }
  return ERROR_PIPE_BUSY;
}

}  // namespace

PipeDir::~PipeDir() {
  if (fd_ >= 0) close(fd_);
}

PipeDir::PipeDir(PipeDir&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

PipeDir& PipeDir::operator=(PipeDir&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

std::string PipeDirPath(const char* configured, const char* runtime, uid_t uid) {
  if (configured && *configured) return configured;
  if (runtime && runtime[0] == '/') return std::string(runtime) + "/pelto-pipes";
  return "/tmp/pelto-pipes-" + std::to_string(uid);
}

DWORD PipeDir::Open() {
  path_ = PipeDirPath(getenv("PELTO_PIPE_DIR"), getenv("XDG_RUNTIME_DIR"), geteuid());
  const bool created = mkdir(path_.c_str(), 0700) == 0;
  if (!created && errno != EEXIST) return SetLastErrorFromErrno(errno);

  // O_NOFOLLOW refuses a symbolic link in the last component; what is open is then checked,
  // not the path, so the directory cannot be swapped between the check and its use.
  int fd = open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) {
      SetLastError(ERROR_ACCESS_DENIED);
      return ERROR_ACCESS_DENIED;
    }
    return SetLastErrorFromErrno(errno);
  }
  // A directory made here may have lost owner bits to the umask.
  if (created) fchmod(fd, 0700);
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 077) != 0) {
    close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return ERROR_ACCESS_DENIED;
  }
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
  return ERROR_SUCCESS;
}

bool PipeDir::SocketPath(const std::string& file, std::string* path) const {
  static const bool have_proc = access("/proc/self/fd", X_OK) == 0;
  *path = have_proc ? "/proc/self/fd/" + std::to_string(fd_) + "/" + file : path_ + "/" + file;
  return path->size() < sizeof(sockaddr_un::sun_path);
}

bool PipeStem(const char* name, std::string* stem) {
  if (!name || strlen(name) <= kPipePrefixLength) return false;
  for (size_t i = 0; i < kPipePrefixLength; ++i) {
    if (LowerAscii(name[i]) != kPipePrefix[i]) return false;
  }
  std::string lower;
  for (const char* p = name + kPipePrefixLength; *p; ++p) lower += LowerAscii(*p);
  std::string encoded;
  for (unsigned char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.') {
      encoded += static_cast<char>(c);
    } else {
      char escape[4];
      snprintf(escape, sizeof escape, "%%%02X", c);
      encoded += escape;
    }
  }
  if (encoded.size() > kMaxStemLength) {
    char hash[24];
    snprintf(hash, sizeof hash, "~%016llx", static_cast<unsigned long long>(Fnv1a(lower)));
    encoded = encoded.substr(0, kStemKeep) + hash;
  }
  *stem = encoded;
  return true;
}

DWORD CreateInstance(const PipeDir& dir, const std::string& stem, DWORD max_instances,
                     bool first_instance, ServerInstance* instance) {
  const std::string id = NewInstanceId();
  ServerInstance made;
  made.files = FilesOf(stem, id);
  // The name is claimed before its instances are counted: an instance made before the claim
  // is counted and refuses it, one made after it comes second, as it does on Windows.
  if (first_instance) {
    if (DWORD code = ClaimFirst(dir.fd(), stem, id, &made.first_fd)) return code;
    made.files.first_name = FirstName(stem);
  }
  auto refuse = [&](DWORD code) {
    if (made.listen_fd >= 0) close(made.listen_fd);
    ReleaseInstance(dir.fd(), &made);
    SetLastError(code);
    return code;
  };

  std::map<std::string, bool> ids;
  if (DWORD code = ListInstances(dir.fd(), stem, &ids)) return refuse(code);
  DWORD live = 0;
  for (const auto& entry : ids) {
    if (CheckLiveness(dir.fd(), FilesOf(stem, entry.first), true) == Liveness::kAlive) ++live;
  }
  if (first_instance && live > 0) return refuse(ERROR_ACCESS_DENIED);
  if (max_instances != 255 && live >= max_instances) return refuse(ERROR_PIPE_BUSY);

  if (DWORD code = CreateLockFile(dir.fd(), stem, id, made.files.lock_name, &made.lock_fd)) {
    return refuse(code);
  }
  std::string path;
  sockaddr_un address;
  if (!dir.SocketPath(made.files.free_name, &path) || !FillAddress(path, &address)) {
    return refuse(ERROR_FILENAME_EXCED_RANGE);
  }
  made.listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (made.listen_fd < 0 ||
      bind(made.listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(made.listen_fd, 16) != 0) {
    return refuse(Win32ErrorFromErrno(errno));
  }
  *instance = std::move(made);
  return ERROR_SUCCESS;
}

DWORD ConnectInstance(const PipeDir& dir, const std::string& stem, int* fd) {
  std::map<std::string, bool> ids;
  if (DWORD code = ListInstances(dir.fd(), stem, &ids)) return code;
  bool busy = false;
  for (const auto& entry : ids) {
    const InstanceFiles files = FilesOf(stem, entry.first);
    // The rename is the claim: of several clients racing for one instance, one wins.
    if (entry.second &&
        renameat(dir.fd(), files.free_name.c_str(), dir.fd(), files.busy_name.c_str()) == 0) {
      bool stale = false;
      const DWORD code = ConnectClaimed(dir, files, fd, &stale);
      if (code == ERROR_SUCCESS) return ERROR_SUCCESS;
      // Whatever failed, the instance is given back, or every later open would find it
      // claimed and its server would wait for a client that never comes.
      if (!stale) {
        renameat(dir.fd(), files.busy_name.c_str(), dir.fd(), files.free_name.c_str());
      }
      if (code != ERROR_PIPE_BUSY) {
        SetLastError(code);
        return code;
      }
      busy |= !stale;
      continue;
    }
    if (entry.second && errno != ENOENT) return SetLastErrorFromErrno(errno);
    if (CheckLiveness(dir.fd(), files, false) == Liveness::kAlive) busy = true;
  }
  SetLastError(busy ? ERROR_PIPE_BUSY : ERROR_FILE_NOT_FOUND);
  return GetLastError();
}

void ReleaseInstance(int dir_fd, ServerInstance* instance) {
  const InstanceFiles& files = instance->files;
  unlinkat(dir_fd, files.free_name.c_str(), 0);
  unlinkat(dir_fd, files.busy_name.c_str(), 0);
  unlinkat(dir_fd, files.lock_name.c_str(), 0);
  // Only the holder of a claim's lock removes it, so the name is still this instance's claim.
  if (instance->first_fd >= 0) {
    unlinkat(dir_fd, files.first_name.c_str(), 0);
    close(instance->first_fd);
    instance->first_fd = -1;
  }
  if (instance->lock_fd >= 0) close(instance->lock_fd);
  instance->lock_fd = -1;
}

bool PeerIsSameUser(int fd) {
  ucred cred;
  socklen_t length = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 && length == sizeof cred &&
         cred.uid == geteuid();
}

}  // namespace pelto::platform
