#include "common/io_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

namespace {

using namespace std::chrono_literals;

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
  std::promise<void> drained;
  boost::asio::post(*worker.io_, [&] { drained.set_value(); });
  ASSERT_EQ(drained.get_future().wait_for(kPatience), std::future_status::ready);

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
  std::promise<void> started;
  boost::asio::post(*worker->io_, [&] {
    started.set_value();
    while (keep_running) std::this_thread::sleep_for(1ms);
    loop_returned = true;
  });
  ASSERT_EQ(started.get_future().wait_for(kPatience), std::future_status::ready);

  // The owner ends its loop from elsewhere (the channel sets its exit event) while it is
  // already inside the delete.
  std::thread ender([&] {
    std::this_thread::sleep_for(100ms);
    keep_running = false;
  });
  delete worker;
  EXPECT_TRUE(loop_returned.load());
  ender.join();
}

TEST(IoWorkerTest, DeleteOnItsOwnThreadReturnsAndTheContextGoesWithTheThread) {
  auto* worker = new IoWorker;
  std::shared_ptr<boost::asio::io_context> posting_through = worker->io_;
  std::weak_ptr<boost::asio::io_context> io = worker->io_;
  std::promise<bool> returned;
  boost::asio::post(*posting_through, [&] {
    try {
      delete worker;
      returned.set_value(true);
    } catch (...) {
      returned.set_value(false);
    }
  });
  posting_through.reset();
  std::future<bool> result = returned.get_future();
  ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(result.get());

  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!io.expired() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(io.expired());
}

}  // namespace
