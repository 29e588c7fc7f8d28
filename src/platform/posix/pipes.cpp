// Message pipes over Unix-domain stream sockets: every message goes out as a 32-bit
// little-endian length and its bytes, and the writes of one pipe end leave in the order they
// were made, one whole message after the other, so messages of any size stay whole and in
// order. Reads take whole messages or the leading part of one.
//
// Overlapped operations do not run on a thread of their own: a pending operation sits in its
// pipe's queue and is driven by whoever waits for it (a wait on its event, GetOverlappedResult,
// or the next operation on the pipe), which touches the caller's buffer only inside those
// calls. So a write wakes the waiter's poll directly, and once CancelIo has returned nothing
// touches the buffer.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>

#include "platform/posix/handles.h"
#include "platform/posix/pipe_names.h"
#include "platform/posix/streams.h"
#include "platform/posix/win32_pipes.h"

namespace pelto::platform {
namespace {

constexpr size_t kReceiveBufferSize = 64 * 1024;
// Payload still missing beyond this size is read straight into the caller's buffer.
constexpr size_t kDirectReadSize = 16 * 1024;
constexpr DWORD kMaxMessageSize = 0x7FFFFFFF;
// Completed operations keep their Win32 code in OVERLAPPED::Internal in the layout of an error
// NTSTATUS with the customer bit, so that no real status value is ever mistaken for one.
constexpr ULONG_PTR kStatusCodeBase = 0xE0000000;

ULONG_PTR StatusFromCode(DWORD code) { return code == ERROR_SUCCESS ? 0 : kStatusCodeBase | code; }
DWORD CodeFromStatus(ULONG_PTR status) { return status == 0 ? ERROR_SUCCESS : status & 0xFFFF; }

// The caller's OVERLAPPED may be read by another thread while a wait completes the operation.
ULONG_PTR LoadStatus(const OVERLAPPED* overlapped) {
  return __atomic_load_n(&overlapped->Internal, __ATOMIC_ACQUIRE);
}

void StoreResult(OVERLAPPED* overlapped, DWORD code, size_t bytes) {
  __atomic_store_n(&overlapped->InternalHigh, static_cast<ULONG_PTR>(bytes), __ATOMIC_RELAXED);
  __atomic_store_n(&overlapped->Internal, StatusFromCode(code), __ATOMIC_RELEASE);
}

void MarkPending(OVERLAPPED* overlapped) {
  __atomic_store_n(&overlapped->InternalHigh, ULONG_PTR{0}, __ATOMIC_RELAXED);
  __atomic_store_n(&overlapped->Internal, ULONG_PTR{STATUS_PENDING}, __ATOMIC_RELEASE);
}

BOOL Report(DWORD code) {
  SetLastError(code);
  return code == ERROR_SUCCESS ? TRUE : FALSE;
}

class PipeEnd;

// One connect, read or write that the caller started. Its fields are guarded by the pipe's mutex.
class Operation final : public PendingIo {
 public:
  enum class Kind { kConnect, kRead, kWrite };

  Operation(Kind kind, std::shared_ptr<PipeEnd> pipe, int fd, OVERLAPPED* overlapped,
            std::shared_ptr<Event> event, char* buffer, size_t size)
      : kind(kind),
        pipe(std::move(pipe)),
        fd(fd),
        overlapped(overlapped),
        event(std::move(event)),
        buffer(buffer),
        size(size) {}

  void Progress() override;
  pollfd PollFd() const override {
    return pollfd{fd, static_cast<short>(kind == Kind::kWrite ? POLLOUT : POLLIN), 0};
  }
  std::shared_ptr<void> Owner() const override;

  const Kind kind;
  // The pipe holds its pending operations and each holds the pipe; the pipe drops an operation
  // when it completes, which ends the cycle.
  const std::shared_ptr<PipeEnd> pipe;
  const int fd;
  OVERLAPPED* const overlapped;
  const std::shared_ptr<Event> event;
  char* const buffer;
  const size_t size;

  unsigned char prefix[4] = {};  // a write's length prefix
  size_t sent = 0;               // bytes of a write's prefix and message already sent

  bool sized = false;     // the message's length is known and `target` is set
  size_t target = 0;      // bytes this read delivers: the buffer size or the rest of the message
  size_t received = 0;    // bytes of the message already in `buffer`
  bool done = false;
  DWORD code = ERROR_SUCCESS;
  size_t transferred = 0;
};

class PipeEnd final : public Object, public std::enable_shared_from_this<PipeEnd> {
 public:
  PipeEnd(PipeDir dir, ServerInstance instance, bool overlapped, bool can_read, bool can_write)
      : Object(ObjectKind::kPipe),
        is_server_(true),
        overlapped_(overlapped),
        can_read_(can_read),
        can_write_(can_write),
        dir_(std::move(dir)),
        instance_(std::move(instance)),
        listen_fd_(instance_.listen_fd),
        listening_(true) {}

  PipeEnd(int fd, bool overlapped, bool can_read, bool can_write)
      : Object(ObjectKind::kPipe),
        is_server_(false),
        overlapped_(overlapped),
        can_read_(can_read),
        can_write_(can_write),
        conn_fd_(fd) {}

  ~PipeEnd() override {
    // Descriptors are closed only here, when no thread can still be polling them.
    if (conn_fd_ >= 0) close(conn_fd_);
    if (listen_fd_ >= 0) close(listen_fd_);
  }

  void OnClose() override;
  BOOL Connect(OVERLAPPED* overlapped, std::shared_ptr<Event> event);
  BOOL Read(void* buffer, DWORD size, DWORD* bytes_read, OVERLAPPED* overlapped,
            std::shared_ptr<Event> event);
  BOOL Write(const void* buffer, DWORD size, DWORD* bytes_written, OVERLAPPED* overlapped,
             std::shared_ptr<Event> event);
  // Drives the pending operations; returns the event of the one for `overlapped` when that is
  // still pending.
  std::shared_ptr<Event> ProgressFor(const OVERLAPPED* overlapped);
  void Progress() { ProgressFor(nullptr); }
  void CancelAll();

 private:
  enum class Step { kPending, kDone };

  bool AcceptLocked();
  // may_receive false: only what is buffered already, no system call.
  Step AdvanceLocked(Operation& op, bool may_receive = true);
  // Sends what the socket takes now of the first queued write.
  Step AdvanceWriteLocked(Operation& op);
  // Receives into the internal buffer: >0 bytes, 0 end of stream, -1 nothing now, -2 error.
  ssize_t FillLocked(int* error);
  void RestoreLocked(const char* bytes, size_t count);
  void ProgressLocked();
  void FinishLocked(const std::shared_ptr<Operation>& op, DWORD code, size_t bytes);
  void CancelLocked(DWORD code);
  BOOL StartLocked(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Operation>& op,
                   DWORD* bytes);
  void WaitDoneLocked(std::unique_lock<std::mutex>& lock, const Operation& op);

  const bool is_server_;
  const bool overlapped_;
  const bool can_read_;
  const bool can_write_;
  PipeDir dir_;
  ServerInstance instance_;

  std::mutex mutex_;  // receiving, sending, accepting and the pending operations
  bool closed_ = false;
  int listen_fd_ = -1;
  int conn_fd_ = -1;
  bool listening_ = false;
  std::vector<char> rx_;
  size_t rx_begin_ = 0;
  size_t rx_end_ = 0;
  // The last receive left the socket empty. A new read then does not try the socket before
  // going pending: the wait's poll finds out as fast, and a read that follows the peer's
  // reply saves the system call that would find nothing.
  bool rx_drained_ = false;
  bool in_message_ = false;
  size_t message_left_ = 0;
  std::shared_ptr<Operation> connect_;
  std::deque<std::shared_ptr<Operation>> reads_;
  // Only the first write sends; the others wait their turn, so messages never interleave.
  std::deque<std::shared_ptr<Operation>> writes_;
};

void Operation::Progress() { pipe->Progress(); }
std::shared_ptr<void> Operation::Owner() const { return pipe; }

bool PipeEnd::AcceptLocked() {
  if (conn_fd_ >= 0) return true;
  if (!listening_) return false;
  for (;;) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (!PeerIsSameUser(fd)) {
      close(fd);
      continue;
    }
    conn_fd_ = fd;
    // One client per instance: later connects are refused, and pollers of the listening
    // socket wake up.
    listening_ = false;
    shutdown(listen_fd_, SHUT_RDWR);
    if (connect_) {
      std::shared_ptr<Operation> op = std::move(connect_);
      FinishLocked(op, ERROR_SUCCESS, 0);
    }
    return true;
  }
}

ssize_t PipeEnd::FillLocked(int* error) {
  if (rx_.empty()) rx_.resize(kReceiveBufferSize);
  if (rx_begin_ == rx_end_) {
    rx_begin_ = rx_end_ = 0;
    if (rx_.size() > kReceiveBufferSize) {
      rx_.resize(kReceiveBufferSize);
      rx_.shrink_to_fit();
    }
  } else if (rx_end_ == rx_.size()) {
    memmove(rx_.data(), rx_.data() + rx_begin_, rx_end_ - rx_begin_);
    rx_end_ -= rx_begin_;
    rx_begin_ = 0;
  }
  for (;;) {
    const size_t room = rx_.size() - rx_end_;
    ssize_t n = recv(conn_fd_, rx_.data() + rx_end_, room, MSG_DONTWAIT);
    if (n > 0) {
      rx_end_ += static_cast<size_t>(n);
      rx_drained_ = static_cast<size_t>(n) < room;
      return n;
    }
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      rx_drained_ = true;
      return -1;
    }
    *error = errno;
    return -2;
  }
}

void PipeEnd::RestoreLocked(const char* bytes, size_t count) {
  if (count == 0) return;
  const size_t held = rx_end_ - rx_begin_;
  if (rx_begin_ >= count) {
    rx_begin_ -= count;
    memcpy(rx_.data() + rx_begin_, bytes, count);
    return;
  }
  std::vector<char> merged(std::max(kReceiveBufferSize, count + held));
  memcpy(merged.data(), bytes, count);
  if (held) memcpy(merged.data() + count, rx_.data() + rx_begin_, held);
  rx_.swap(merged);
  rx_begin_ = 0;
  rx_end_ = count + held;
}

PipeEnd::Step PipeEnd::AdvanceLocked(Operation& op, bool may_receive) {
  auto fail = [&op](DWORD code) {
    op.code = code;
    op.transferred = 0;
    return Step::kDone;
  };
  for (;;) {
    int error = 0;
    if (!in_message_) {
      if (rx_end_ - rx_begin_ >= 4) {
        const auto* p = reinterpret_cast<const unsigned char*>(rx_.data() + rx_begin_);
        message_left_ = static_cast<size_t>(p[0]) | static_cast<size_t>(p[1]) << 8 |
                        static_cast<size_t>(p[2]) << 16 | static_cast<size_t>(p[3]) << 24;
        rx_begin_ += 4;
        in_message_ = true;
        continue;
      }
      if (!may_receive) return Step::kPending;
      ssize_t n = FillLocked(&error);
      if (n == 0) return fail(ERROR_BROKEN_PIPE);
      if (n == -1) return Step::kPending;
      if (n == -2) return fail(Win32ErrorFromErrno(error));
      continue;
    }
    if (!op.sized) {
      op.target = std::min(op.size, message_left_);
      op.sized = true;
    }
    const size_t take = std::min(op.target - op.received, rx_end_ - rx_begin_);
    if (take) {
      memcpy(op.buffer + op.received, rx_.data() + rx_begin_, take);
      op.received += take;
      rx_begin_ += take;
    }
    if (op.received == op.target) {
      message_left_ -= op.target;
      if (message_left_ == 0) in_message_ = false;
      op.code = message_left_ == 0 ? ERROR_SUCCESS : ERROR_MORE_DATA;
      op.transferred = op.target;
      return Step::kDone;
    }
    if (!may_receive) return Step::kPending;
    const size_t missing = op.target - op.received;
    ssize_t n;
    if (missing >= kDirectReadSize) {
      n = recv(conn_fd_, op.buffer + op.received, missing, MSG_DONTWAIT);
      if (n > 0) {
        op.received += static_cast<size_t>(n);
        rx_drained_ = static_cast<size_t>(n) < missing;
        continue;
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        n = (errno == EAGAIN || errno == EWOULDBLOCK) ? -1 : -2;
        rx_drained_ = n == -1;
        error = errno;
      }
    } else {
      n = FillLocked(&error);
    }
    if (n == 0) return fail(ERROR_BROKEN_PIPE);
    if (n == -1) return Step::kPending;
    if (n == -2) return fail(Win32ErrorFromErrno(error));
  }
}

// Sends what the socket takes now of a message and its length prefix, from byte *sent on:
// ERROR_SUCCESS once all is sent, ERROR_IO_PENDING when the socket is full, else the failure.
DWORD SendSome(int fd, const unsigned char (&prefix)[4], const char* buffer, size_t size,
               size_t* sent) {
  const size_t total = sizeof prefix + size;
  while (*sent < total) {
    iovec parts[2];
    int count = 0;
    if (*sent < sizeof prefix) {
      parts[count++] = {const_cast<unsigned char*>(prefix) + *sent, sizeof prefix - *sent};
      if (size) parts[count++] = {const_cast<char*>(buffer), size};
    } else {
      parts[count++] = {const_cast<char*>(buffer) + (*sent - sizeof prefix), total - *sent};
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<size_t>(count);
    const ssize_t n = sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      *sent += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return ERROR_IO_PENDING;
    return Win32ErrorFromErrno(errno);
  }
  return ERROR_SUCCESS;
}

PipeEnd::Step PipeEnd::AdvanceWriteLocked(Operation& op) {
  const DWORD code = SendSome(op.fd, op.prefix, op.buffer, op.size, &op.sent);
  if (code == ERROR_IO_PENDING) return Step::kPending;
  op.code = code;
  op.transferred = code == ERROR_SUCCESS ? op.size : 0;
  return Step::kDone;
}

void PipeEnd::FinishLocked(const std::shared_ptr<Operation>& op, DWORD code, size_t bytes) {
  op->done = true;
  op->code = code;
  op->transferred = bytes;
  if (op->overlapped) StoreResult(op->overlapped, code, bytes);
  if (op->event) {
    op->event->Unbind(op.get());
    op->event->Set();
  }
}

void PipeEnd::ProgressLocked() {
  if (connect_) AcceptLocked();
  while (!reads_.empty()) {
    std::shared_ptr<Operation> op = reads_.front();
    if (AdvanceLocked(*op) == Step::kPending) break;
    reads_.pop_front();
    FinishLocked(op, op->code, op->transferred);
  }
  while (!writes_.empty()) {
    std::shared_ptr<Operation> op = writes_.front();
    if (AdvanceWriteLocked(*op) == Step::kPending) break;
    writes_.pop_front();
    FinishLocked(op, op->code, op->transferred);
  }
}

std::shared_ptr<Event> PipeEnd::ProgressFor(const OVERLAPPED* overlapped) {
  std::lock_guard<std::mutex> lock(mutex_);
  ProgressLocked();
  if (!overlapped) return nullptr;
  if (connect_ && connect_->overlapped == overlapped) return connect_->event;
  for (const auto& queue : {&reads_, &writes_}) {
    for (const auto& op : *queue) {
      if (op->overlapped == overlapped) return op->event;
    }
  }
  return nullptr;
}

void PipeEnd::CancelLocked(DWORD code) {
  if (connect_) {
    std::shared_ptr<Operation> op = std::move(connect_);
    FinishLocked(op, code, 0);
  }
  // Only the first read can hold bytes; they go back in front of what is buffered, so the
  // message stays whole for the next read.
  if (!reads_.empty()) RestoreLocked(reads_.front()->buffer, reads_.front()->received);
  std::deque<std::shared_ptr<Operation>> reads;
  reads.swap(reads_);
  for (const auto& op : reads) FinishLocked(op, code, 0);
  // A write cut short would leave the peer a message whose length promises bytes that never
  // come, and every later message would be read out of step: the socket's sending side is
  // shut, so the peer's read of that message fails instead.
  if (!writes_.empty() && writes_.front()->sent != 0 && conn_fd_ >= 0) {
    shutdown(conn_fd_, SHUT_WR);
  }
  std::deque<std::shared_ptr<Operation>> writes;
  writes.swap(writes_);
  for (const auto& op : writes) FinishLocked(op, code, 0);
}

void PipeEnd::CancelAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  CancelLocked(ERROR_OPERATION_ABORTED);
}

void PipeEnd::OnClose() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  CancelLocked(ERROR_OPERATION_ABORTED);
  // shutdown, not close: a thread that still polls these descriptors wakes up, and the peer
  // sees the end at once.
  if (conn_fd_ >= 0) shutdown(conn_fd_, SHUT_RDWR);
  if (listen_fd_ >= 0) shutdown(listen_fd_, SHUT_RDWR);
  listening_ = false;
  if (is_server_) {
    ReleaseInstance(dir_.fd(), &instance_);
    dir_ = PipeDir();
  }
}

void PipeEnd::WaitDoneLocked(std::unique_lock<std::mutex>& lock, const Operation& op) {
  while (!op.done) {
    pollfd fd = op.PollFd();
    lock.unlock();
    poll(&fd, 1, -1);
    lock.lock();
    ProgressLocked();
  }
}

// Runs a new operation as far as it goes now. Synchronous callers wait for the end; overlapped
// ones leave it queued with its event bound and get ERROR_IO_PENDING.
BOOL PipeEnd::StartLocked(std::unique_lock<std::mutex>& lock,
                          const std::shared_ptr<Operation>& op, DWORD* bytes) {
  if (op->overlapped) MarkPending(op->overlapped);
  if (op->event) op->event->Reset();
  const bool synchronous = !op->overlapped || !overlapped_;
  if (op->kind == Operation::Kind::kConnect) {
    connect_ = op;
  } else if (op->kind == Operation::Kind::kWrite) {
    writes_.push_back(op);
  } else if (reads_.empty() && AdvanceLocked(*op, !rx_drained_) == Step::kDone) {
    FinishLocked(op, op->code, op->transferred);
  } else {
    reads_.push_back(op);
  }
  if (!op->done && !synchronous) {
    op->event->Bind(op);
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
  }
  WaitDoneLocked(lock, *op);
  if (bytes) *bytes = static_cast<DWORD>(op->transferred);
  return Report(op->code);
}

BOOL PipeEnd::Connect(OVERLAPPED* overlapped, std::shared_ptr<Event> event) {
  if (!is_server_) return Report(ERROR_INVALID_FUNCTION);
  std::unique_lock<std::mutex> lock(mutex_);
  if (closed_) return Report(ERROR_INVALID_HANDLE);
  if (connect_) return Report(ERROR_PIPE_LISTENING);
  // Also a client that connected before this call: Win32 reports it as already connected.
  if (AcceptLocked()) return Report(ERROR_PIPE_CONNECTED);
  if (!listening_) return Report(ERROR_NO_DATA);
  auto op = std::make_shared<Operation>(Operation::Kind::kConnect, shared_from_this(), listen_fd_,
                                        overlapped, std::move(event), nullptr, 0);
  return StartLocked(lock, op, nullptr);
}

BOOL PipeEnd::Read(void* buffer, DWORD size, DWORD* bytes_read, OVERLAPPED* overlapped,
                   std::shared_ptr<Event> event) {
  if (bytes_read) *bytes_read = 0;
  if (!can_read_) return Report(ERROR_ACCESS_DENIED);
  std::unique_lock<std::mutex> lock(mutex_);
  if (closed_) return Report(ERROR_INVALID_HANDLE);
  if (is_server_ && !AcceptLocked()) return Report(ERROR_PIPE_LISTENING);
  auto op = std::make_shared<Operation>(Operation::Kind::kRead, shared_from_this(), conn_fd_,
                                        overlapped, std::move(event),
                                        static_cast<char*>(buffer), size);
  return StartLocked(lock, op, bytes_read);
}

BOOL PipeEnd::Write(const void* buffer, DWORD size, DWORD* bytes_written, OVERLAPPED* overlapped,
                    std::shared_ptr<Event> event) {
  if (bytes_written) *bytes_written = 0;
  if (!can_write_) return Report(ERROR_ACCESS_DENIED);
  if (size > kMaxMessageSize) return Report(ERROR_INVALID_PARAMETER);
  std::unique_lock<std::mutex> lock(mutex_);
  if (closed_) return Report(ERROR_INVALID_HANDLE);
  if (is_server_ && !AcceptLocked()) return Report(ERROR_PIPE_LISTENING);
  unsigned char prefix[4];
  for (int i = 0; i < 4; ++i) prefix[i] = static_cast<unsigned char>(size >> (8 * i));
  const char* bytes = static_cast<const char*>(buffer);
  size_t sent = 0;
  if (writes_.empty()) {
    // Most writes go out at once, and need no operation record then.
    const DWORD code = SendSome(conn_fd_, prefix, bytes, size, &sent);
    if (code != ERROR_IO_PENDING) {
      const size_t written = code == ERROR_SUCCESS ? size : 0;
      if (overlapped) StoreResult(overlapped, code, written);
      if (event) event->Set();
      if (bytes_written) *bytes_written = static_cast<DWORD>(written);
      return Report(code);
    }
  }
  // The buffer is only read, but the operation record is shared with reads.
  auto op = std::make_shared<Operation>(Operation::Kind::kWrite, shared_from_this(), conn_fd_,
                                        overlapped, std::move(event), const_cast<char*>(bytes),
                                        size);
  std::memcpy(op->prefix, prefix, sizeof prefix);
  op->sent = sent;
  return StartLocked(lock, op, bytes_written);
}

std::shared_ptr<PipeEnd> LookupPipe(HANDLE handle) {
  return LookupHandleAs<PipeEnd>(handle, ObjectKind::kPipe);
}

// The event an operation signals: the OVERLAPPED's, or one of its own when that names none.
bool EventFor(const OVERLAPPED* overlapped, std::shared_ptr<Event>* event) {
  if (!overlapped) return true;
  if (overlapped->hEvent) {
    *event = LookupHandleAs<Event>(overlapped->hEvent, ObjectKind::kEvent);
  } else {
    *event = Event::Create(true, false);
  }
  return *event != nullptr;
}

}  // namespace
}  // namespace pelto::platform

using pelto::platform::Event;
using pelto::platform::EventFor;
using pelto::platform::LookupPipe;
using pelto::platform::PipeDir;
using pelto::platform::PipeEnd;

HANDLE CreateNamedPipeA(LPCSTR name, DWORD open_mode, DWORD pipe_mode, DWORD max_instances,
                        DWORD, DWORD, DWORD, LPSECURITY_ATTRIBUTES) {
  constexpr DWORD kKnownOpenFlags =
      PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_WRITE_THROUGH |
      FILE_FLAG_FIRST_PIPE_INSTANCE;
  constexpr DWORD kKnownPipeFlags =
      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_NOWAIT | PIPE_REJECT_REMOTE_CLIENTS;
  std::string stem;
  if (!pelto::platform::PipeStem(name, &stem)) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  const DWORD access = open_mode & PIPE_ACCESS_DUPLEX;
  if (access == 0 || (open_mode & ~kKnownOpenFlags) || (pipe_mode & ~kKnownPipeFlags) ||
      max_instances < 1 || max_instances > PIPE_UNLIMITED_INSTANCES ||
      ((pipe_mode & PIPE_READMODE_MESSAGE) && !(pipe_mode & PIPE_TYPE_MESSAGE))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if (!(pipe_mode & PIPE_TYPE_MESSAGE) || !(pipe_mode & PIPE_READMODE_MESSAGE) ||
      (pipe_mode & PIPE_NOWAIT)) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return INVALID_HANDLE_VALUE;
  }
  PipeDir dir;
  if (dir.Open() != ERROR_SUCCESS) return INVALID_HANDLE_VALUE;
  pelto::platform::ServerInstance instance;
  if (pelto::platform::CreateInstance(dir, stem, max_instances,
                                      (open_mode & FILE_FLAG_FIRST_PIPE_INSTANCE) != 0,
                                      &instance) != ERROR_SUCCESS) {
    return INVALID_HANDLE_VALUE;
  }
  auto pipe = std::make_shared<PipeEnd>(std::move(dir), std::move(instance),
                                        (open_mode & FILE_FLAG_OVERLAPPED) != 0,
                                        (access & PIPE_ACCESS_INBOUND) != 0,
                                        (access & PIPE_ACCESS_OUTBOUND) != 0);
  SetLastError(ERROR_SUCCESS);
  return pelto::platform::InsertHandle(std::move(pipe));
}

BOOL ConnectNamedPipe(HANDLE handle, LPOVERLAPPED overlapped) {
  std::shared_ptr<PipeEnd> pipe = LookupPipe(handle);
  std::shared_ptr<Event> event;
  if (!pipe || !EventFor(overlapped, &event)) return FALSE;
  return pipe->Connect(overlapped, std::move(event));
}

HANDLE CreateFileA(LPCSTR file_name, DWORD desired_access, DWORD, LPSECURITY_ATTRIBUTES,
                   DWORD creation_disposition, DWORD flags_and_attributes, HANDLE) {
  std::string stem;
  if (!pelto::platform::PipeStem(file_name, &stem)) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return INVALID_HANDLE_VALUE;
  }
  if (creation_disposition != OPEN_EXISTING) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  PipeDir dir;
  if (dir.Open() != ERROR_SUCCESS) return INVALID_HANDLE_VALUE;
  int fd = -1;
  if (pelto::platform::ConnectInstance(dir, stem, &fd) != ERROR_SUCCESS) {
    return INVALID_HANDLE_VALUE;
  }
  auto pipe = std::make_shared<PipeEnd>(fd, (flags_and_attributes & FILE_FLAG_OVERLAPPED) != 0,
                                        (desired_access & GENERIC_READ) != 0,
                                        (desired_access & GENERIC_WRITE) != 0);
  SetLastError(ERROR_SUCCESS);
  return pelto::platform::InsertHandle(std::move(pipe));
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytes_to_read, LPDWORD bytes_read,
              LPOVERLAPPED overlapped) {
  if (pelto::platform::IsStreamHandle(file)) {
    return pelto::platform::ReadStream(file, buffer, bytes_to_read, bytes_read, overlapped);
  }
  std::shared_ptr<PipeEnd> pipe = LookupPipe(file);
  std::shared_ptr<Event> event;
  if (!pipe || !EventFor(overlapped, &event)) return FALSE;
  return pipe->Read(buffer, bytes_to_read, bytes_read, overlapped, std::move(event));
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytes_to_write, LPDWORD bytes_written,
               LPOVERLAPPED overlapped) {
  if (pelto::platform::IsStreamHandle(file)) {
    return pelto::platform::WriteStream(file, buffer, bytes_to_write, bytes_written, overlapped);
  }
  std::shared_ptr<PipeEnd> pipe = LookupPipe(file);
  std::shared_ptr<Event> event;
  if (!pipe || !EventFor(overlapped, &event)) return FALSE;
  return pipe->Write(buffer, bytes_to_write, bytes_written, overlapped, std::move(event));
}

BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytes_transferred,
                         BOOL wait) {
  if (!overlapped) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (pelto::platform::LoadStatus(overlapped) == STATUS_PENDING) {
    std::shared_ptr<PipeEnd> pipe = LookupPipe(file);
    if (!pipe) return FALSE;
    std::shared_ptr<Event> event = pipe->ProgressFor(overlapped);
    if (event && wait) pelto::platform::WaitForObjects({event}, false, INFINITE);
    if (pelto::platform::LoadStatus(overlapped) == STATUS_PENDING) {
      SetLastError(ERROR_IO_INCOMPLETE);
      return FALSE;
    }
  }
  if (bytes_transferred) {
    *bytes_transferred =
        static_cast<DWORD>(__atomic_load_n(&overlapped->InternalHigh, __ATOMIC_RELAXED));
  }
  return pelto::platform::Report(
      pelto::platform::CodeFromStatus(pelto::platform::LoadStatus(overlapped)));
}

BOOL CancelIo(HANDLE file) {
  std::shared_ptr<PipeEnd> pipe = LookupPipe(file);
  if (!pipe) return FALSE;
  pipe->CancelAll();
  return TRUE;
}
