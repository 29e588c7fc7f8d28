// Named mutexes as open file description locks on one file per name in the private pipe
// directory. Every handle holds a read lock on byte 0; a creator first tries the write lock,
// which it only gets while no other handle of the name is open, and turns it into its read
// lock in one step. The kernel drops the locks of a process however it ends, so the file,
// which stays, never decides anything by being there.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/posix/command_line.h"
#include "platform/posix/handles.h"
#include "platform/posix/pipe_names.h"
#include "platform/posix/win32_processes.h"

namespace pelto::platform {
namespace {

class NamedMutex final : public Object {
 public:
  explicit NamedMutex(int fd) : Object(ObjectKind::kMutex), fd_(fd) {}
  ~NamedMutex() override { close(fd_); }

 private:
  const int fd_;
};

int LockByte(int fd, short type, bool wait) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  int rc;
  do {
    rc = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace
}  // namespace pelto::platform

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL initial_owner, LPCWSTR name) {
  if (initial_owner || !name) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  const std::string utf8 = pelto::platform::Utf8FromWide(name);
  if (utf8.empty() || utf8.find('/') != std::string::npos) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  pelto::platform::PipeDir dir;
  if (dir.Open() != ERROR_SUCCESS) return nullptr;
  const std::string file = "mutex-" + utf8;
  int fd = openat(dir.fd(), file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    pelto::platform::SetLastErrorFromErrno(errno);
    return nullptr;
  }
  DWORD status = ERROR_SUCCESS;
  if (pelto::platform::LockByte(fd, F_WRLCK, false) == 0) {
    // Alone: the write lock becomes this handle's read lock without being let go.
    if (pelto::platform::LockByte(fd, F_RDLCK, false) != 0) {
      const int err = errno;
      close(fd);
      pelto::platform::SetLastErrorFromErrno(err);
      return nullptr;
    }
  } else if (errno == EAGAIN || errno == EACCES) {
    // Another handle is open. A creator that holds the write lock for its moment gives it
    // up as a read lock at once, so this wait is short.
    if (pelto::platform::LockByte(fd, F_RDLCK, true) != 0) {
      const int err = errno;
      close(fd);
      pelto::platform::SetLastErrorFromErrno(err);
      return nullptr;
    }
    status = ERROR_ALREADY_EXISTS;
  } else {
    const int err = errno;
    close(fd);
    pelto::platform::SetLastErrorFromErrno(err);
    return nullptr;
  }
  HANDLE handle =
      pelto::platform::InsertHandle(std::make_shared<pelto::platform::NamedMutex>(fd));
  SetLastError(status);
  return handle;
}
