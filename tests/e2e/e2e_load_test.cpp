// Load: the SDK's callbacks and the host's commands at once from many threads, and the
// manager's tear-down racing them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "support/scratch_directory.h"
#include "windows/wine_differences.h"

namespace e2e {
namespace {

// Checks each SDK thread's numbered updates as they arrive and keeps the echoes of the
// commands, rather than every event.
class LoadHost : public Host {
 public:
  static constexpr int32_t kB = -2147483647 - 1;
  static constexpr int32_t kC = 2147483647;

  void OnSharedResourceUpdate(uint64_t a, int32_t b, int32_t c) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint32_t thread = static_cast<uint32_t>(a >> 32);
    const uint32_t call = static_cast<uint32_t>(a);
    if (b != kB || c != kC || thread >= next_.size() || call != next_[thread]) {
      ++out_of_order_;
    } else {
      ++next_[thread];
    }
    ++updates_;
    cv_.notify_all();
  }
  void OnGeneralReport(PeltoStringView report) override {
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.emplace_back(report.data, report.size);
    cv_.notify_all();
  }

  // Waits for the counts for as long as they move: false once nothing came for `stall`. A
  // call of the SDK waits at most 1000 ms for the host, so while the child works something
  // arrives every second; a stall this long is a hang or lost calls, not a slow machine.
  bool WaitForCounts(size_t updates, size_t reports, std::chrono::seconds stall) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto done = [&] { return updates_ >= updates && reports_.size() >= reports; };
    while (!done()) {
      const size_t seen = updates_ + reports_.size();
      if (!cv_.wait_for(lock, stall, [&] { return done() || updates_ + reports_.size() != seen; })) {
        return false;
      }
    }
    return true;
  }
  size_t updates() {
    std::lock_guard<std::mutex> lock(mutex_);
    return updates_;
  }
  size_t out_of_order() {
    std::lock_guard<std::mutex> lock(mutex_);
    return out_of_order_;
  }
  std::vector<uint32_t> next() {
    std::lock_guard<std::mutex> lock(mutex_);
    return next_;
  }
  std::vector<std::string> reports() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<uint32_t> next_ = std::vector<uint32_t>(8, 0);
  size_t updates_ = 0;
  size_t out_of_order_ = 0;
  std::vector<std::string> reports_;
};

// Eight SDK threads call the host while eight host threads send commands: every callback
// arrives once, in its thread's order, with its arguments, and every command reaches the SDK.
TEST_F(E2eTest, EightSdkThreadsAndEightHostThreadsAtOnceLoseNothing) {
#ifdef __SANITIZE_THREAD__
  constexpr bool kThreadSanitizer = true;
#else
  constexpr bool kThreadSanitizer = false;
#endif
  // The same test, a tenth of the size, where each round trip costs many times as much: under
  // the thread sanitizer and under Wine.
  const bool smaller = kThreadSanitizer || pelto::test::UnderWine();
  const int calls_per_thread = smaller ? 1000 : 10000;
  const int commands_per_thread = smaller ? 100 : 1000;
  constexpr int kThreads = 8;
  auto* host = new LoadHost;  // registered with the manager for good
  pelto::test::ScratchDirectory scratch("e2e-load");
  host->Launch(static_cast<uint32_t>(ProcessRunMode::Normal), LogDir(scratch));
  ASSERT_TRUE(host->WaitFor("status:1"));

  const auto start = std::chrono::steady_clock::now();
  Send2("update*" + std::to_string(calls_per_thread) + "/" + std::to_string(kThreads) + "^ 0 " +
        std::to_string(LoadHost::kB) + " " + std::to_string(LoadHost::kC));
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([t, commands_per_thread] {
      for (int i = 0; i < commands_per_thread; ++i) {
        Send2("echo " + std::to_string(t) + "-" + std::to_string(i));
      }
    });
  }
  for (auto& sender : senders) sender.join();
  const size_t total = static_cast<size_t>(kThreads) * calls_per_thread;
  const size_t commands = static_cast<size_t>(kThreads) * commands_per_thread;
  // A limit on progress rather than on the whole: a loaded machine delivers all of it, only
  // later.
  EXPECT_TRUE(host->WaitForCounts(total, commands, 30s))
      << host->updates() << " of " << total << " callbacks, " << host->reports().size() << " of "
      << commands << " commands";
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A callback or echo delivered twice would have come before this call.
  EXPECT_TRUE(host->WaitBehindTheSdksCalls());

  EXPECT_EQ(host->updates(), total);
  EXPECT_EQ(host->out_of_order(), 0u);
  EXPECT_EQ(host->next(), std::vector<uint32_t>(kThreads, calls_per_thread));
  std::vector<std::string> reports = host->reports();
  std::sort(reports.begin(), reports.end());
  std::vector<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < commands_per_thread; ++i) {
      expected.push_back("HandleCommand2:echo " + std::to_string(t) + "-" + std::to_string(i));
    }
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(reports, expected);
  std::printf("load: %zu callbacks and %zu commands in %.2f s (%.0f callbacks/s)\n", total,
              commands, seconds, static_cast<double>(total) / seconds);
}

// The manager's tear-down (UnInit, then the channel's destruction) while eight host threads
// send and eight SDK threads call sinks: under the thread sanitizer this is the race test of
// the whole system. Every launch ends with one false, and every sender gets out.
TEST_F(E2eTest, TearDownRacesSendsSinksAndCallbacksFromManyThreads) {
  auto* host = new CountingHost;  // registered with the manager for good
  pelto::test::ScratchDirectory scratch("e2e-teardown");
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (int t = 0; t < 8; ++t) {
    senders.emplace_back([&] {
      while (!stop) {
        Send2("event*20/1 1");
        Send3("event 2");
      }
    });
  }
  std::mt19937 random(8);
  constexpr int kLaunches = 20;
  for (int i = 1; i <= kLaunches && !HasFailure(); ++i) {
    EXPECT_TRUE(LaunchAndKill(*host, scratch.path(), i, random, 20000)) << "launch " << i;
  }
  stop = true;
  for (auto& sender : senders) sender.join();
  EXPECT_EQ(host->Count("status:0"), static_cast<size_t>(kLaunches));
}

}  // namespace
}  // namespace e2e
