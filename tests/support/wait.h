// Waiting in tests: state one thread changes and another waits for, kept with the mutex and
// condition variable that guard it, so that every change wakes the waiters and every wait has
// a bound. Framework-free, so benchmarks use it too.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace pelto::test {

template <class T>
class Watched {
 public:
  Watched() = default;
  explicit Watched(T initial) : value_(std::move(initial)) {}
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;

  // Changes the value and wakes every waiter. The wake-up is given under the lock, so a
  // waiter that returns and destroys this object cannot meet a notifier still inside it.
  template <class Change>
  void Update(Change change) {
    std::lock_guard<std::mutex> lock(mutex_);
    change(value_);
    changed_.notify_all();
  }

  // Waits up to `timeout` until `ready(value)` holds; false when it did not in that time.
  template <class Rep, class Period, class Ready>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout, Ready ready) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return ready(static_cast<const T&>(value_)); });
  }

  // Waits without a bound, for a thread that is held until the test lets it go.
  template <class Ready>
  void Wait(Ready ready) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return ready(static_cast<const T&>(value_)); });
  }

  // Reads, or takes from, the value under the lock; wakes nobody.
  template <class Use>
  auto With(Use use) {
    std::lock_guard<std::mutex> lock(mutex_);
    return use(value_);
  }

  T Get() {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  T value_{};
};

// Something that happens once: a thread got somewhere, a function ran, a set-up ended.
// Opening it again does nothing.
class Gate {
 public:
  void Open() {
    open_.Update([](bool& open) { open = true; });
  }
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) {
    return open_.WaitFor(timeout, [](bool open) { return open; });
  }
  void Wait() {
    open_.Wait([](bool open) { return open; });
  }
  bool IsOpen() { return open_.Get(); }

 private:
  Watched<bool> open_{false};
};

// Checks a condition that no event announces (a detached thread ending, a reference being let
// go elsewhere) every millisecond until it holds, at most `timeout`; false when it never did.
template <class Rep, class Period, class Condition>
bool Eventually(std::chrono::duration<Rep, Period> timeout, Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace pelto::test
