// The layer's object model: what a HANDLE stands for, and how waits see the objects.
// Internal to src/platform/posix/.
#pragma once

#include <poll.h>

#include <memory>
#include <mutex>
#include <vector>

#include "platform/posix/win32_base.h"

namespace pelto::platform {

enum class ObjectKind {
  kEvent,
  kPipe,
  // processes.cpp and streams.cpp
  kStream,
  kProcess,
  kThread,
  kMutex,
  kSnapshot,
};

class Waitable;

// Everything a handle can name. Operations hold a shared_ptr while they run, so closing a
// handle never frees an object under a thread that is using it; OnClose is where a kind
// cancels its pending work and wakes those threads.
class Object {
 public:
  explicit Object(ObjectKind kind) : kind_(kind) {}
  virtual ~Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  ObjectKind kind() const { return kind_; }
  // Called once, when the last handle to the object is closed.
  virtual void OnClose() {}
  virtual Waitable* AsWaitable() { return nullptr; }

 private:
  const ObjectKind kind_;
};

// What a wait needs of an object. Progress() lets I/O tied to the object advance without
// blocking (it may signal the object). The wait then takes the signal under Mutex(); while it
// blocks it polls the descriptors of AddPollFds, between StartPolling and StopPolling.
class Waitable {
 public:
  virtual ~Waitable() = default;
  virtual void Progress() {}
  virtual std::mutex& Mutex() = 0;
  virtual bool SignalledLocked() const = 0;
  // Takes the signal of a signalled object (an auto-reset object becomes unsignalled).
  virtual void AcquireLocked() = 0;
  // Adds the descriptors that become readable when the object may have become signalled;
  // keep_alive receives whatever owns them, so they stay open while the wait polls. With
  // skip_if_signalled a signalled object adds nothing and returns false (a wait for all polls
  // only the objects still missing). StopPolling follows every call that returned true.
  virtual bool StartPolling(std::vector<pollfd>& fds,
                            std::vector<std::shared_ptr<void>>& keep_alive,
                            bool skip_if_signalled) = 0;
  virtual void StopPolling() = 0;
};

// The handle table. Handle values are never reused, so a stale handle stays invalid.
HANDLE InsertHandle(std::shared_ptr<Object> object);
// The object of a handle, or null with ERROR_INVALID_HANDLE.
std::shared_ptr<Object> LookupHandle(HANDLE handle);
// The same without touching the thread's last error.
std::shared_ptr<Object> PeekHandle(HANDLE handle);

template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle, ObjectKind kind) {
  std::shared_ptr<Object> object = LookupHandle(handle);
  if (object && object->kind() != kind) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return std::static_pointer_cast<T>(object);
}

// Something pending that an event stands for: pending overlapped I/O names its event, and a
// wait on the event drives it.
class PendingIo {
 public:
  virtual ~PendingIo() = default;
  virtual void Progress() = 0;
  // The descriptor to poll for progress and the object that owns it.
  virtual pollfd PollFd() const = 0;
  virtual std::shared_ptr<void> Owner() const = 0;
};

// Manual- or auto-reset event. The eventfd only wakes pollers: it is written only while some
// wait polls the event, so signalling an event nobody blocks on costs no system call.
class Event final : public Object, public Waitable {
 public:
  // Fails (null, with the thread's last error set) when no eventfd can be made.
  static std::shared_ptr<Event> Create(bool manual_reset, bool initial_state);
  ~Event() override;

  void Set();
  void Reset();
  void Bind(std::shared_ptr<PendingIo> io);
  void Unbind(const PendingIo* io);

  Waitable* AsWaitable() override { return this; }
  void Progress() override;
  std::mutex& Mutex() override { return mutex_; }
  bool SignalledLocked() const override { return signalled_; }
  void AcquireLocked() override;
  bool StartPolling(std::vector<pollfd>& fds, std::vector<std::shared_ptr<void>>& keep_alive,
                    bool skip_if_signalled) override;
  void StopPolling() override;

 private:
  Event(int fd, bool manual_reset, bool initial_state);
  void ArmLocked();
  void DrainLocked();

  std::mutex mutex_;
  const int fd_;
  const bool manual_reset_;
  bool signalled_;
  bool fd_armed_ = false;
  int pollers_ = 0;
  std::vector<std::shared_ptr<PendingIo>> bound_;
};

// Waits for one (wait_all false) or all of the objects; the Win32 result code.
DWORD WaitForObjects(const std::vector<std::shared_ptr<Object>>& objects, bool wait_all,
                     DWORD milliseconds);

}  // namespace pelto::platform
