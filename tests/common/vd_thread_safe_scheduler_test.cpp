#include "common/vd_thread_safe_scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

#include "common/io_worker.h"

#include <boost/asio/post.hpp>

namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 10s;

// Schedules a callable the caller keeps alive until it has run (or been dropped).
template <typename F>
void Schedule(VDThreadSafeScheduler& scheduler, F* callable) {
  scheduler.schedule([](void* argument) { (*static_cast<F*>(argument))(); }, callable);
}

// Waits a bounded time for a condition that no event announces (a detached thread letting go
// of what it held, a destructor having stopped the context).
template <typename Condition>
bool BecomesTrue(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Holds a scheduler's thread inside a function until opened; opens on destruction, so a
// failed assertion does not leave the scheduler's destructor waiting for it.
class Gate {
 public:
  void Open() {
    std::call_once(once_, [this] { promise_.set_value(); });
  }
  void Wait() { opened_.wait(); }
  ~Gate() { Open(); }

 private:
  std::once_flag once_;
  std::promise<void> promise_;
  std::shared_future<void> opened_ = promise_.get_future().share();
};

TEST(VDThreadSafeSchedulerTest, RunsFunctionsOfSeveralProducersOneAtATimeInEachProducersOrder) {
  auto scheduler = std::make_shared<VDThreadSafeScheduler>();
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 2000;

  std::mutex mutex;
  std::vector<std::vector<int>> seen(kProducers);
  std::vector<std::thread::id> threads;
  std::atomic<int> running{0};
  std::atomic<int> most_running{0};

  struct Item {
    int producer;
    int sequence;
    std::function<void(const Item&)>* record;
    void operator()() const { (*record)(*this); }
  };
  std::function<void(const Item&)> record = [&](const Item& item) {
    const int now = ++running;
    int most = most_running.load();
    while (now > most && !most_running.compare_exchange_weak(most, now)) {
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      seen[item.producer].push_back(item.sequence);
      threads.push_back(std::this_thread::get_id());
    }
    --running;
  };
  std::vector<std::vector<Item>> items(kProducers);
  for (int p = 0; p < kProducers; ++p) {
    for (int i = 0; i < kPerProducer; ++i) items[p].push_back(Item{p, i, &record});
  }

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (Item& item : items[p]) Schedule(*scheduler, &item);
    });
  }
  for (std::thread& producer : producers) producer.join();
  std::promise<void> drained;
  auto mark = [&] { drained.set_value(); };
  Schedule(*scheduler, &mark);
  ASSERT_EQ(drained.get_future().wait_for(kPatience), std::future_status::ready);

  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(most_running.load(), 1);
  ASSERT_EQ(threads.size(), static_cast<size_t>(kProducers * kPerProducer));
  const std::thread::id own = scheduler->thread_.get_id();
  EXPECT_TRUE(std::all_of(threads.begin(), threads.end(), [&](auto id) { return id == own; }));
  for (int p = 0; p < kProducers; ++p) {
    ASSERT_EQ(seen[p].size(), static_cast<size_t>(kPerProducer)) << "producer " << p;
    EXPECT_TRUE(std::is_sorted(seen[p].begin(), seen[p].end())) << "producer " << p;
  }
}

TEST(VDThreadSafeSchedulerTest, RunsPplxTasksAndTheirContinuationsOnItsThreadInCreationOrder) {
  auto scheduler = std::make_shared<VDThreadSafeScheduler>();
  const pplx::task_options options(scheduler);
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  auto note = [&](int value) {
    std::lock_guard<std::mutex> lock(mutex);
    order.push_back(value);
    threads.push_back(std::this_thread::get_id());
  };

  std::vector<pplx::task<void>> tasks;
  for (int i = 0; i < 50; ++i) {
    tasks.push_back(pplx::create_task([&note, i] { return i; }, options).then([&note](int i) {
      note(i);
    }));
  }
  for (auto& task : tasks) ASSERT_EQ(task.wait(), pplx::completed);

  std::vector<int> expected(50);
  for (int i = 0; i < 50; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  const std::thread::id own = scheduler->thread_.get_id();
  EXPECT_TRUE(std::all_of(threads.begin(), threads.end(), [&](auto id) { return id == own; }));
}

// Where schedule() is called from decides whether the function runs at once: only the
// scheduler's own thread qualifies, not the thread of another context.
enum class Caller { OwnThread, OtherSchedulerThread, IoWorkerThread, PlainThread };

struct NestingCase {
  const char* name;
  Caller caller;
  bool runs_at_once;
};

void PrintTo(const NestingCase& c, std::ostream* os) { *os << c.name; }

class VDThreadSafeSchedulerNestingTest : public ::testing::TestWithParam<NestingCase> {};

TEST_P(VDThreadSafeSchedulerNestingTest, RunsAtOnceOnlyWhenCalledOnItsOwnThread) {
  const NestingCase& c = GetParam();
  auto scheduler = std::make_shared<VDThreadSafeScheduler>();

  std::mutex mutex;
  std::vector<const char*> order;
  std::thread::id inner_thread;
  std::atomic<bool> inner_ran{false};
  bool ran_when_schedule_returned = false;

  auto inner = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    order.push_back("inner");
    inner_thread = std::this_thread::get_id();
    inner_ran = true;
  };
  auto queued_earlier = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    order.push_back("queued earlier");
  };
  auto call_schedule = [&] {
    Schedule(*scheduler, &inner);
    ran_when_schedule_returned = inner_ran.load();
  };

  // The scheduler is kept busy until every call is in place, so a queued function cannot run
  // before the check after schedule() returns.
  std::promise<void> started;
  Gate gate;
  auto blocker = [&] {
    started.set_value();
    gate.Wait();
    if (c.caller == Caller::OwnThread) call_schedule();
  };
  Schedule(*scheduler, &blocker);
  ASSERT_EQ(started.get_future().wait_for(kPatience), std::future_status::ready);
  Schedule(*scheduler, &queued_earlier);

  switch (c.caller) {
    case Caller::OwnThread:
      break;
    case Caller::OtherSchedulerThread: {
      auto other = std::make_shared<VDThreadSafeScheduler>();
      std::promise<void> done;
      auto on_other = [&] {
        call_schedule();
        done.set_value();
      };
      Schedule(*other, &on_other);
      ASSERT_EQ(done.get_future().wait_for(kPatience), std::future_status::ready);
      break;
    }
    case Caller::IoWorkerThread: {
      IoWorker worker;
      std::promise<void> done;
      boost::asio::post(*worker.io_, [&] {
        call_schedule();
        done.set_value();
      });
      ASSERT_EQ(done.get_future().wait_for(kPatience), std::future_status::ready);
      break;
    }
    case Caller::PlainThread:
      std::thread(call_schedule).join();
      break;
  }

  std::promise<void> drained;
  auto mark = [&] { drained.set_value(); };
  Schedule(*scheduler, &mark);
  gate.Open();
  ASSERT_EQ(drained.get_future().wait_for(kPatience), std::future_status::ready);

  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(ran_when_schedule_returned, c.runs_at_once);
  EXPECT_EQ(inner_thread, scheduler->thread_.get_id());
  const std::vector<const char*> expected =
      c.runs_at_once ? std::vector<const char*>{"inner", "queued earlier"}
                     : std::vector<const char*>{"queued earlier", "inner"};
  EXPECT_EQ(order, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Callers, VDThreadSafeSchedulerNestingTest,
    ::testing::Values(NestingCase{"OwnThread", Caller::OwnThread, true},
                      NestingCase{"OtherSchedulerThread", Caller::OtherSchedulerThread, false},
                      NestingCase{"IoWorkerThread", Caller::IoWorkerThread, false},
                      NestingCase{"PlainThread", Caller::PlainThread, false}),
    [](const ::testing::TestParamInfo<NestingCase>& info) { return info.param.name; });

TEST(VDThreadSafeSchedulerTest, LastReferenceReleasedOnItsOwnThreadReturnsAndTheThreadEnds) {
  struct Release {
    std::shared_ptr<VDThreadSafeScheduler> last;
    std::promise<bool> returned;
    void operator()() {
      try {
        last.reset();
        returned.set_value(true);
      } catch (...) {
        returned.set_value(false);
      }
    }
  } release{std::make_shared<VDThreadSafeScheduler>(), {}};
  std::weak_ptr<VDThreadSafeScheduler::Impl> impl = release.last->impl_;
  std::future<bool> returned = release.returned.get_future();

  // The only reference belongs to the function being scheduled, as it does for a pplx
  // continuation whose options alone name the scheduler: schedule() must not depend on the
  // scheduler outliving the call.
  Schedule(*release.last, &release);

  ASSERT_EQ(returned.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(returned.get());
  EXPECT_TRUE(BecomesTrue([&] { return impl.expired(); }));
}

TEST(VDThreadSafeSchedulerTest, PplxTaskHoldingTheLastReferenceLetsTheSchedulerGo) {
  auto scheduler = std::make_shared<VDThreadSafeScheduler>();
  std::weak_ptr<VDThreadSafeScheduler::Impl> impl = scheduler->impl_;
  std::promise<void> dropped;
  std::shared_future<void> owner_dropped = dropped.get_future().share();
  std::promise<void> ran;

  // The task waits until the test has dropped its own reference, so the task's options hold
  // the last one when the task is released on the scheduler's thread.
  pplx::create_task(
      [owner_dropped, &ran] {
        owner_dropped.wait();
        ran.set_value();
      },
      pplx::task_options(scheduler));
  scheduler.reset();
  dropped.set_value();

  ASSERT_EQ(ran.get_future().wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(BecomesTrue([&] { return impl.expired(); }));
}

TEST(VDThreadSafeSchedulerTest, LastReferenceReleasedElsewhereReturnsAfterTheThreadEnded) {
  auto scheduler = std::make_shared<VDThreadSafeScheduler>();
  std::weak_ptr<VDThreadSafeScheduler::Impl> impl = scheduler->impl_;
  std::promise<void> started;
  std::atomic<bool> finished{false};
  auto slow = [&] {
    started.set_value();
    std::this_thread::sleep_for(100ms);
    finished = true;
  };
  Schedule(*scheduler, &slow);
  ASSERT_EQ(started.get_future().wait_for(kPatience), std::future_status::ready);

  scheduler.reset();

  EXPECT_TRUE(finished.load());
  // The thread's own reference to the context is gone too: it has left run() and ended.
  EXPECT_TRUE(impl.expired());
}

TEST(VDThreadSafeSchedulerTest, FunctionsStillQueuedAtDestructionAreNeverCalled) {
  auto scheduler = std::make_shared<VDThreadSafeScheduler>();
  std::weak_ptr<VDThreadSafeScheduler::Impl> impl = scheduler->impl_;
  std::promise<void> started;
  Gate gate;
  auto blocker = [&] {
    started.set_value();
    gate.Wait();
  };
  Schedule(*scheduler, &blocker);
  ASSERT_EQ(started.get_future().wait_for(kPatience), std::future_status::ready);

  constexpr int kQueued = 100;
  std::atomic<int> calls{0};
  auto count = [&] { ++calls; };
  for (int i = 0; i < kQueued; ++i) Schedule(*scheduler, &count);

  // The running function is let go only once the destructor has stopped the context.
  std::shared_ptr<VDThreadSafeScheduler::Impl> held = scheduler->impl_;
  std::thread releaser([&] { scheduler.reset(); });
  const bool stopped = BecomesTrue([&] { return held->io_.stopped(); });
  held.reset();
  gate.Open();
  releaser.join();
  const int called_before_the_end = calls.load();

  EXPECT_TRUE(stopped);
  EXPECT_TRUE(impl.expired());
  // Whether functions queued before the stop still run is the context's own choice: the
  // reactor-based one takes none once stopped, the completion-port one drains what precedes
  // its stop packet. Either way it is all or none; what did not run went with the context
  // (expired above) without being called.
  EXPECT_TRUE(called_before_the_end == 0 || called_before_the_end == kQueued)
      << called_before_the_end;
}

}  // namespace
