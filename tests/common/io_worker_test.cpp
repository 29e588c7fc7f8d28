/*
 * Exercises an IoWorker through its io_ context: functions posted there have to run on one thread
 * of the worker's own, in posting order. Deleting the worker is tried from another thread, where
 * it has to wait for a running function, and from inside a posted function, where it has to
 * return. Posted functions report back by opening a Gate.
 */
#include "common/io_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

using pelto::test::Gate;

constexpr auto kPatience = 10s;

TEST(IoWorkerTest, RunsPostedFunctionsOnItsThreadInPostingOrder) {
  IoWorker worker;
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  for (int i = 0; i < 100; ++i) {
    boost::asio::post(*worker.io_, [&, i] {
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
    });
  }
  // Posted last, so with posting order kept its opening means that the hundred functions before it
  // have run.
  Gate drained;
  boost::asio::post(*worker.io_, [&] { drained.Open(); });
  ASSERT_TRUE(drained.WaitFor(kPatience));

  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  for (const auto& id : threads) {
    EXPECT_EQ(id, threads.front());
    EXPECT_NE(id, std::this_thread::get_id());
  }
}

TEST(IoWorkerTest, DeleteWaitsForAPostedLoopToReturn) {
  auto* worker = new IoWorker;
  std::atomic<bool> keep_running{true};
  std::atomic<bool> loop_returned{false};
  Gate started;
  boost::asio::post(*worker->io_, [&] {
    started.Open();
    while (keep_running) std::this_thread::sleep_for(1ms);
    loop_returned = true;
  });
  ASSERT_TRUE(started.WaitFor(kPatience));

  // The owner ends its loop from elsewhere (the channel sets its exit event) while it is
  // already inside the delete.
  std::thread ender([&] {
    // Gives the delete below time to begin while the loop still runs; a delete that did not wait
    // would leave loop_returned false.
    std::this_thread::sleep_for(100ms);
    keep_running = false;
  });
  delete worker;
  EXPECT_TRUE(loop_returned.load());
  ender.join();
}

TEST(IoWorkerTest, DeleteOnItsOwnThreadReturnsAndTheContextGoesWithTheThread) {
  auto* worker = new IoWorker;
  // Keeps the context alive through the post call, since the worker may be deleted as soon as the
  // function is queued.
  std::shared_ptr<boost::asio::io_context> posting_through = worker->io_;
  std::weak_ptr<boost::asio::io_context> io = worker->io_;
  bool without_exception = false;
  Gate returned;
  boost::asio::post(*posting_through, [&] {
    try {
      delete worker;
      without_exception = true;
    } catch (...) {
    }
    returned.Open();
  });
  posting_through.reset();
  ASSERT_TRUE(returned.WaitFor(kPatience));
  EXPECT_TRUE(without_exception);

  EXPECT_TRUE(pelto::test::Eventually(kPatience, [&] { return io.expired(); }));
}

}  // namespace
