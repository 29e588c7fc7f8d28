/*
 * Implements Win32 events on eventfd. The signal itself is a flag under the event's mutex; the
 * eventfd only wakes threads blocked in poll. A wait tries the flag first, then calls
 * StartPolling, polls and calls StopPolling, and Set writes the eventfd only while at least one
 * poller is counted. I/O bound to an event is polled with it and advanced through Progress.
 */
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "platform/posix/handles.h"
#include "platform/posix/win32_pipes.h"

namespace pelto::platform {

std::shared_ptr<Event> Event::Create(bool manual_reset, bool initial_state) {
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  return std::shared_ptr<Event>(new Event(fd, manual_reset, initial_state));
}

Event::Event(int fd, bool manual_reset, bool initial_state)
    : Object(ObjectKind::kEvent), fd_(fd), manual_reset_(manual_reset), signalled_(initial_state) {}

Event::~Event() { close(fd_); }

void Event::Set() {
  std::lock_guard<std::mutex> lock(mutex_);
  signalled_ = true;
  if (pollers_ > 0) ArmLocked();
}

void Event::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  signalled_ = false;
  DrainLocked();
}

void Event::Bind(std::shared_ptr<PendingIo> io) {
  std::lock_guard<std::mutex> lock(mutex_);
  bound_.push_back(std::move(io));
}

void Event::Unbind(const PendingIo* io) {
  std::lock_guard<std::mutex> lock(mutex_);
  bound_.erase(std::remove_if(bound_.begin(), bound_.end(),
                              [io](const std::shared_ptr<PendingIo>& b) { return b.get() == io; }),
               bound_.end());
}

void Event::Progress() {
  std::vector<std::shared_ptr<PendingIo>> bound;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (bound_.empty()) return;
    bound = bound_;
  }
  // Outside the event's mutex: completing the I/O sets this event.
  for (const auto& io : bound) io->Progress();
}

void Event::AcquireLocked() {
  if (manual_reset_) return;
  // An auto-reset event releases one waiter: the first to get here under the mutex clears the
  // flag, and other woken threads find it unset and poll again.
  signalled_ = false;
  DrainLocked();
}

bool Event::StartPolling(std::vector<pollfd>& fds, std::vector<std::shared_ptr<void>>& keep_alive,
                         bool skip_if_signalled) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (skip_if_signalled && signalled_) return false;
  ++pollers_;
  // A Set made while nobody polled left the eventfd unwritten. Without arming it here, poll would
  // sleep through a signal that arrived between the wait's check and this call.
  if (signalled_) ArmLocked();
  fds.push_back(pollfd{fd_, POLLIN, 0});
  for (const auto& io : bound_) {
    fds.push_back(io->PollFd());
    keep_alive.push_back(io->Owner());
  }
  return true;
}

void Event::StopPolling() {
  std::lock_guard<std::mutex> lock(mutex_);
  --pollers_;
}

void Event::ArmLocked() {
  // Keeps the eventfd counter at 0 or 1: three calls to Set write once, and one read in
  // DrainLocked empties it.
  if (fd_armed_) return;
  const uint64_t one = 1;
  while (write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
  fd_armed_ = true;
}

void Event::DrainLocked() {
  if (!fd_armed_) return;
  uint64_t count = 0;
  while (read(fd_, &count, sizeof count) < 0 && errno == EINTR) {
  }
  fd_armed_ = false;
}

}  // namespace pelto::platform

using pelto::platform::Event;
using pelto::platform::ObjectKind;

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manual_reset, BOOL initial_state, LPCWSTR name) {
  if (name) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  std::shared_ptr<Event> event = Event::Create(manual_reset != FALSE, initial_state != FALSE);
  if (!event) return nullptr;
  // Win32 callers may look for ERROR_ALREADY_EXISTS even after success, so an older code must not
  // remain.
  SetLastError(ERROR_SUCCESS);
  return pelto::platform::InsertHandle(std::move(event));
}

BOOL SetEvent(HANDLE handle) {
  auto event = pelto::platform::LookupHandleAs<Event>(handle, ObjectKind::kEvent);
  if (!event) return FALSE;
  event->Set();
  return TRUE;
}

BOOL ResetEvent(HANDLE handle) {
  auto event = pelto::platform::LookupHandleAs<Event>(handle, ObjectKind::kEvent);
  if (!event) return FALSE;
  event->Reset();
  return TRUE;
}
