#include "platform/posix/streams.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include "platform/fault_injection.h"
#include "platform/posix/handles.h"

namespace pelto::platform {
namespace {

class Stream final : public Object {
 public:
  // owns_fd false: a standard descriptor, which closing the handle leaves open.
  Stream(int fd, bool owns_fd, bool inheritable)
      : Object(ObjectKind::kStream), fd_(fd), owns_fd_(owns_fd), inheritable_(inheritable) {}
  ~Stream() override {
    // Only here, when no thread can still be reading or writing the descriptor.
    if (owns_fd_) close(fd_);
  }

  int fd() const { return fd_; }
  bool inheritable() const { return inheritable_.load(); }
  void set_inheritable(bool inheritable) { inheritable_.store(inheritable); }

 private:
  const int fd_;
  const bool owns_fd_;
  std::atomic<bool> inheritable_;
};

std::shared_ptr<Stream> LookupStream(HANDLE handle) {
  return LookupHandleAs<Stream>(handle, ObjectKind::kStream);
}

// A write to a pipe without readers raises SIGPIPE at the writing thread. Blocking it for the
// call and taking the one the write raised keeps the host's signal handling untouched.
ssize_t WriteWithoutSigpipe(int fd, const void* data, size_t size) {
  sigset_t pipe_only;
  sigset_t old_mask;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t n = write(fd, data, size);
  const int write_errno = errno;
  if (n < 0 && write_errno == EPIPE && !was_pending) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = write_errno;
  return n;
}

bool IsPipeOrSocket(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

}  // namespace

bool IsStreamHandle(HANDLE handle) {
  std::shared_ptr<Object> object = PeekHandle(handle);
  return object && object->kind() == ObjectKind::kStream;
}

BOOL ReadStream(HANDLE handle, void* buffer, DWORD size, DWORD* bytes_read,
                OVERLAPPED* overlapped) {
  if (bytes_read) *bytes_read = 0;
  std::shared_ptr<Stream> stream = LookupStream(handle);
  if (!stream) return FALSE;
  if (overlapped || (!buffer && size > 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ssize_t n;
  do {
    n = read(stream->fd(), buffer, size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    SetLastErrorFromErrno(errno);
    return FALSE;
  }
  // The end of a pipe is a broken pipe on Windows; the end of a file is a read of 0 bytes.
  if (n == 0 && size > 0 && IsPipeOrSocket(stream->fd())) {
    SetLastError(ERROR_BROKEN_PIPE);
    return FALSE;
  }
  if (bytes_read) *bytes_read = static_cast<DWORD>(n);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL WriteStream(HANDLE handle, const void* buffer, DWORD size, DWORD* bytes_written,
                 OVERLAPPED* overlapped) {
  if (bytes_written) *bytes_written = 0;
  std::shared_ptr<Stream> stream = LookupStream(handle);
  if (!stream) return FALSE;
  if (overlapped || (!buffer && size > 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const char* data = static_cast<const char*>(buffer);
  size_t done = 0;
  while (done < size) {
    ssize_t n = WriteWithoutSigpipe(stream->fd(), data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      SetLastError(errno == EPIPE ? static_cast<DWORD>(ERROR_NO_DATA)
                                  : Win32ErrorFromErrno(errno));
      if (bytes_written) *bytes_written = static_cast<DWORD>(done);
      return FALSE;
    }
    done += static_cast<size_t>(n);
  }
  if (bytes_written) *bytes_written = static_cast<DWORD>(done);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

int StreamFdForChild(HANDLE handle, bool inherit_handles, std::shared_ptr<void>* keep_alive) {
  if (!handle || handle == INVALID_HANDLE_VALUE || !inherit_handles) return -1;
  std::shared_ptr<Object> object = PeekHandle(handle);
  if (!object || object->kind() != ObjectKind::kStream) return -1;
  auto stream = std::static_pointer_cast<Stream>(object);
  if (!stream->inheritable()) return -1;
  *keep_alive = stream;
  return stream->fd();
}

}  // namespace pelto::platform

using pelto::platform::Stream;

BOOL CreatePipe(HANDLE* read_pipe, HANDLE* write_pipe, LPSECURITY_ATTRIBUTES attributes,
                DWORD) {
  uint32_t injected = 0;
  if (pelto::platform::TakeInjectedFault("CreatePipe", &injected)) {
    SetLastError(injected);
    return FALSE;
  }
  if (!read_pipe || !write_pipe) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    pelto::platform::SetLastErrorFromErrno(errno);
    return FALSE;
  }
  const bool inheritable = attributes && attributes->bInheritHandle;
  *read_pipe = pelto::platform::InsertHandle(std::make_shared<Stream>(fds[0], true, inheritable));
  *write_pipe = pelto::platform::InsertHandle(std::make_shared<Stream>(fds[1], true, inheritable));
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL SetHandleInformation(HANDLE object, DWORD mask, DWORD flags) {
  std::shared_ptr<Stream> stream = pelto::platform::LookupStream(object);
  if (!stream) return FALSE;
  if (mask & ~HANDLE_FLAG_INHERIT) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  if (mask & HANDLE_FLAG_INHERIT) stream->set_inheritable((flags & HANDLE_FLAG_INHERIT) != 0);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

namespace {

// The handles of descriptors 0, 1 and 2. Never destroyed, like the handle table.
struct StdHandles {
  std::mutex mutex;
  HANDLE handles[3] = {nullptr, nullptr, nullptr};
  // Set by SetStdHandle: given back as they are, also when null or closed.
  bool replaced[3] = {false, false, false};
};

StdHandles& TheStdHandles() {
  static StdHandles* handles = new StdHandles;
  return *handles;
}

// -1, with the error set, for anything but the three standard handles.
int StdDescriptor(DWORD which) {
  switch (which) {
    case STD_INPUT_HANDLE: return 0;
    case STD_OUTPUT_HANDLE: return 1;
    case STD_ERROR_HANDLE: return 2;
    default:
      SetLastError(ERROR_INVALID_HANDLE);
      return -1;
  }
}

}  // namespace

HANDLE GetStdHandle(DWORD which) {
  const int fd = StdDescriptor(which);
  if (fd < 0) return INVALID_HANDLE_VALUE;
  StdHandles& std_handles = TheStdHandles();
  std::lock_guard<std::mutex> lock(std_handles.mutex);
  HANDLE& handle = std_handles.handles[fd];
  // Made once per descriptor; a handle closed by its user is made anew on the next call.
  if (!std_handles.replaced[fd] && (!handle || !pelto::platform::PeekHandle(handle))) {
    handle = pelto::platform::InsertHandle(std::make_shared<Stream>(fd, false, true));
  }
  return handle;
}

BOOL SetStdHandle(DWORD which, HANDLE handle) {
  const int fd = StdDescriptor(which);
  if (fd < 0) return FALSE;
  StdHandles& std_handles = TheStdHandles();
  std::lock_guard<std::mutex> lock(std_handles.mutex);
  std_handles.handles[fd] = handle;
  std_handles.replaced[fd] = true;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
