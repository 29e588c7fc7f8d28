#include "platform/posix/handles.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <unordered_map>

namespace pelto::platform {
namespace {

class HandleTable {
 public:
  HANDLE Insert(std::shared_ptr<Object> object) {
    std::lock_guard<std::mutex> lock(mutex_);
    next_ += 4;
    objects_.emplace(next_, std::move(object));
    return reinterpret_cast<HANDLE>(next_);
  }

  std::shared_ptr<Object> Lookup(HANDLE handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = objects_.find(reinterpret_cast<uintptr_t>(handle));
    return it == objects_.end() ? nullptr : it->second;
  }

  std::shared_ptr<Object> Remove(HANDLE handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = objects_.find(reinterpret_cast<uintptr_t>(handle));
    if (it == objects_.end()) return nullptr;
    std::shared_ptr<Object> object = std::move(it->second);
    objects_.erase(it);
    return object;
  }

 private:
  std::mutex mutex_;
  // Multiples of four from 0x104 on, like Win32 handles; never reused within a process, so a
  // closed handle cannot come to name a newer object.
  uintptr_t next_ = 0x100;
  std::unordered_map<uintptr_t, std::shared_ptr<Object>> objects_;
};

HandleTable& Table() {
  // Never destroyed: threads that outlive main may still close handles.
  static HandleTable* table = new HandleTable;
  return *table;
}

using Clock = std::chrono::steady_clock;

// Milliseconds to pass to poll: -1 for INFINITE, else what is left until the deadline,
// rounded up so that the wait never ends before its time.
int PollTimeout(DWORD milliseconds, Clock::time_point deadline) {
  if (milliseconds == INFINITE) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

bool TryAcquire(Waitable* waitable, bool progress) {
  if (progress) waitable->Progress();
  std::lock_guard<std::mutex> lock(waitable->Mutex());
  if (!waitable->SignalledLocked()) return false;
  waitable->AcquireLocked();
  return true;
}

// Takes all signals at once or none, so that a wait for all never consumes an auto-reset
// event it then does not return for. The mutexes are locked in address order.
bool TryAcquireAll(const std::vector<Waitable*>& waitables, bool progress) {
  if (progress) {
    for (Waitable* w : waitables) w->Progress();
  }
  std::vector<Waitable*> sorted = waitables;
  std::sort(sorted.begin(), sorted.end());
  for (Waitable* w : sorted) w->Mutex().lock();
  bool all = std::all_of(sorted.begin(), sorted.end(),
                         [](Waitable* w) { return w->SignalledLocked(); });
  if (all) {
    for (Waitable* w : sorted) w->AcquireLocked();
  }
  for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) (*it)->Mutex().unlock();
  return all;
}

}  // namespace

HANDLE InsertHandle(std::shared_ptr<Object> object) { return Table().Insert(std::move(object)); }

std::shared_ptr<Object> PeekHandle(HANDLE handle) { return Table().Lookup(handle); }

std::shared_ptr<Object> LookupHandle(HANDLE handle) {
  std::shared_ptr<Object> object = Table().Lookup(handle);
  if (!object) SetLastError(ERROR_INVALID_HANDLE);
  return object;
}

DWORD WaitForObjects(const std::vector<std::shared_ptr<Object>>& objects, bool wait_all,
                     DWORD milliseconds) {
  std::vector<Waitable*> waitables;
  waitables.reserve(objects.size());
  for (const auto& object : objects) {
    Waitable* waitable = object->AsWaitable();
    if (!waitable) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    waitables.push_back(waitable);
  }
  if (wait_all) {
    std::vector<Waitable*> sorted = waitables;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return WAIT_FAILED;
    }
  }

  const Clock::time_point deadline =
      milliseconds == INFINITE ? Clock::time_point::max()
                               : Clock::now() + std::chrono::milliseconds(milliseconds);
  std::vector<pollfd> fds;
  std::vector<std::shared_ptr<void>> keep_alive;
  std::vector<Waitable*> polling;
  // Pending I/O is driven only after a poll: the call that started it has just tried, and the
  // poll reports at once whether there is more to take. So a wait that follows an overlapped
  // read costs no system call that would find nothing.
  for (bool polled = false;; polled = true) {
    if (wait_all) {
      if (TryAcquireAll(waitables, polled)) return WAIT_OBJECT_0;
    } else {
      for (size_t i = 0; i < waitables.size(); ++i) {
        if (TryAcquire(waitables[i], polled)) return WAIT_OBJECT_0 + i;
      }
    }
    const int timeout = PollTimeout(milliseconds, deadline);
    if (timeout == 0 && polled) return WAIT_TIMEOUT;

    fds.clear();
    keep_alive.clear();
    polling.clear();
    for (Waitable* w : waitables) {
      if (w->StartPolling(fds, keep_alive, wait_all)) polling.push_back(w);
    }
    // With wait_all, everything may have been signalled since the check: look again.
    int ready = fds.empty() ? 0 : poll(fds.data(), fds.size(), timeout);
    const int poll_errno = errno;
    for (Waitable* w : polling) w->StopPolling();
    if (ready < 0 && poll_errno != EINTR) {
      SetLastErrorFromErrno(poll_errno);
      return WAIT_FAILED;
    }
  }
}

}  // namespace pelto::platform

using pelto::platform::LookupHandle;
using pelto::platform::Object;

BOOL CloseHandle(HANDLE object) {
  std::shared_ptr<Object> closed = pelto::platform::Table().Remove(object);
  if (!closed) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  closed->OnClose();
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds) {
  return WaitForMultipleObjects(1, &object, FALSE, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all,
                             DWORD milliseconds) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<std::shared_ptr<Object>> objects;
  objects.reserve(count);
  for (DWORD i = 0; i < count; ++i) {
    std::shared_ptr<Object> object = LookupHandle(handles[i]);
    if (!object) return WAIT_FAILED;
    objects.push_back(std::move(object));
  }
  return pelto::platform::WaitForObjects(objects, wait_all != FALSE, milliseconds);
}
