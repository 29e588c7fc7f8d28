// The child killed at random moments while requests run both ways, launch after launch.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "channel_test_support.h"
#include "e2e_support.h"
#include "support/scratch_directory.h"

namespace e2e {
namespace {

#ifndef _WIN32
size_t EntriesIn(const char* dir) {
  std::error_code error;
  auto it = fs::directory_iterator(dir, error);
  return error ? 0 : static_cast<size_t>(std::distance(it, fs::directory_iterator()));
}
#endif

// PELTO_E2E_KILL_LOOPS sets the number of launches (200 by default; the long run takes 1000).
TEST_F(E2eTest, TheChildKilledAtRandomMomentsReleasesEveryWaitAndLeavesNothingBehind) {
  const std::string loops_text = channel_test::GetEnv("PELTO_E2E_KILL_LOOPS");
  const int loops = loops_text.empty() ? 200 : std::atoi(loops_text.c_str());
  auto* host = new CountingHost;  // registered with the manager for good
  pelto::test::ScratchDirectory scratch("e2e-kill-loop");
#ifndef _WIN32
  const size_t fds_before = EntriesIn("/proc/self/fd");
  const size_t threads_before = EntriesIn("/proc/self/task");
#endif

  std::atomic<bool> stop{false};
  std::atomic<long long> longest_us{0};
  std::atomic<size_t> sends{0};
  // One sender, sending while connected as a host does: the manager holds one send's wait for
  // the next, so the sends of several host threads would each wait behind the others as well,
  // and a send to a launch not yet connected waits its full 1000 ms.
  std::vector<std::thread> senders;
  for (int t = 0; t < 1; ++t) {
    senders.emplace_back([&] {
      while (!stop) {
        if (!host->connected()) {
          std::this_thread::sleep_for(1ms);
          continue;
        }
        auto start = std::chrono::steady_clock::now();
        // Each command makes two threads of the SDK call the host 50 times each.
        Send2("event*50/2 1");
        long long took = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
        long long seen = longest_us;
        while (took > seen && !longest_us.compare_exchange_weak(seen, took)) {
        }
        ++sends;
      }
    });
  }

  // A failed launch ends the loop, and the sender is joined on every way out: a thread left
  // joinable would end the whole run.
  std::mt19937 random(1226);
  for (int i = 1; i <= loops && !HasFailure(); ++i) {
    EXPECT_TRUE(LaunchAndKill(*host, scratch.path(), i, random, 40000)) << "launch " << i;
    EXPECT_EQ(host->Count("status:0"), static_cast<size_t>(i)) << "launch " << i;
  }
  stop = true;
  for (auto& sender : senders) sender.join();
  if (HasFailure()) return;
  // A second report for the last launch would come from the manager's own task queue, not
  // from the dead child, and nothing of the host's can wait behind that queue short of
  // queuing a launch of its own: only time shows that none comes.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(host->Count("status:0"), static_cast<size_t>(loops));
  EXPECT_EQ(host->Count("status:1"), static_cast<size_t>(loops));
  EXPECT_LE(longest_us.load(), std::chrono::microseconds(1000ms + kLoadMargin).count());
  std::printf("kill loop: %d launches, %zu commands sent, %zu events received, longest wait %lld us\n",
              loops, sends.load(), host->general_events(), longest_us.load());
#ifndef _WIN32
  // The child's standard-error reader of the last launch ends on its own once the child is
  // reaped; give it the time.
  size_t fds_after = 0;
  size_t threads_after = 0;
  for (int waited = 0; waited < 10000; waited += 20) {
    fds_after = EntriesIn("/proc/self/fd");
    threads_after = EntriesIn("/proc/self/task");
    if (fds_after <= fds_before && threads_after <= threads_before) break;
    std::this_thread::sleep_for(20ms);
  }
  std::printf("kill loop: descriptors %zu before, %zu after; threads %zu before, %zu after\n",
              fds_before, fds_after, threads_before, threads_after);
  EXPECT_LE(fds_after, fds_before);
  EXPECT_LE(threads_after, threads_before);
#endif
}

}  // namespace
}  // namespace e2e
