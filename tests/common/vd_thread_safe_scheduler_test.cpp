#include "common/vd_thread_safe_scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

#include "common/io_worker.h"
#include "support/wait.h"

#include <boost/asio/post.hpp>

namespace {

using namespace std::chrono_literals;

using pelto::test::Eventually;
using pelto::test::Gate;

constexpr auto kPatience = 10s;

// Schedules a callable the caller keeps alive until it has run (or been dropped).
template <typename F>
void Schedule(VDThreadSafeScheduler& scheduler, F* callable) {
  scheduler.schedule([](void* argument) { (*static_cast<F*>(argument))(); }, callable);
}

// Lets a held function go on every way out of a case, so that a failed assertion does not
// leave the scheduler's destructor waiting for it; declared after the scheduler, with the
// gate before it, so the gate outlives the thread that waits on it.
struct OpenOnExit {
  Gate& gate;
  ~OpenOnExit() { gate.Open(); }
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
  Gate drained;
  auto mark = [&] { drained.Open(); };
  Schedule(*scheduler, &mark);
  ASSERT_TRUE(drained.WaitFor(kPatience));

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
  Gate gate;
  auto scheduler = std::make_shared<VDThreadSafeScheduler>();
  OpenOnExit open_on_exit{gate};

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
  Gate started;
  auto blocker = [&] {
    started.Open();
    gate.Wait();
    if (c.caller == Caller::OwnThread) call_schedule();
  };
  Schedule(*scheduler, &blocker);
  ASSERT_TRUE(started.WaitFor(kPatience));
  Schedule(*scheduler, &queued_earlier);

  switch (c.caller) {
    case Caller::OwnThread:
      break;
    case Caller::OtherSchedulerThread: {
      auto other = std::make_shared<VDThreadSafeScheduler>();
      Gate done;
      auto on_other = [&] {
        call_schedule();
        done.Open();
      };
      Schedule(*other, &on_other);
      ASSERT_TRUE(done.WaitFor(kPatience));
      break;
    }
    case Caller::IoWorkerThread: {
      IoWorker worker;
      Gate done;
      boost::asio::post(*worker.io_, [&] {
        call_schedule();
        done.Open();
      });
      ASSERT_TRUE(done.WaitFor(kPatience));
      break;
    }
    case Caller::PlainThread:
      std::thread(call_schedule).join();
      break;
  }

  Gate drained;
  auto mark = [&] { drained.Open(); };
  Schedule(*scheduler, &mark);
  gate.Open();
  ASSERT_TRUE(drained.WaitFor(kPatience));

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
    bool without_exception = false;
    Gate returned;
    void operator()() {
      try {
        last.reset();
        without_exception = true;
      } catch (...) {
      }
      returned.Open();
    }
  } release{std::make_shared<VDThreadSafeScheduler>(), false, {}};
  std::weak_ptr<VDThreadSafeScheduler::Impl> impl = release.last->impl_;

  // The only reference belongs to the function being scheduled, as it does for a pplx
  // continuation whose options alone name the scheduler: schedule() must not depend on the
  // scheduler outliving the call.
  Schedule(*release.last, &release);

  ASSERT_TRUE(release.returned.WaitFor(kPatience));
  EXPECT_TRUE(release.without_exception);
  EXPECT_TRUE(Eventually(kPatience, [&] { return impl.expired(); }));
}

TEST(VDThreadSafeSchedulerTest, PplxTaskHoldingTheLastReferenceLetsTheSchedulerGo) {
  auto scheduler = std::make_shared<VDThreadSafeScheduler>();
  std::weak_ptr<VDThreadSafeScheduler::Impl> impl = scheduler->impl_;
  auto owner_dropped = std::make_shared<Gate>();
  Gate ran;

  // The task waits until the test has dropped its own reference, so the task's options hold
  // the last one when the task is released on the scheduler's thread.
  pplx::create_task(
      [owner_dropped, &ran] {
        owner_dropped->Wait();
        ran.Open();
      },
      pplx::task_options(scheduler));
  scheduler.reset();
  owner_dropped->Open();

  ASSERT_TRUE(ran.WaitFor(kPatience));
  EXPECT_TRUE(Eventually(kPatience, [&] { return impl.expired(); }));
}

TEST(VDThreadSafeSchedulerTest, LastReferenceReleasedElsewhereReturnsAfterTheThreadEnded) {
  auto scheduler = std::make_shared<VDThreadSafeScheduler>();
  std::weak_ptr<VDThreadSafeScheduler::Impl> impl = scheduler->impl_;
  Gate started;
  std::atomic<bool> finished{false};
  auto slow = [&] {
    started.Open();
    std::this_thread::sleep_for(100ms);
    finished = true;
  };
  Schedule(*scheduler, &slow);
  ASSERT_TRUE(started.WaitFor(kPatience));

  scheduler.reset();

  EXPECT_TRUE(finished.load());
  // The thread's own reference to the context is gone too: it has left run() and ended.
  EXPECT_TRUE(impl.expired());
}

TEST(VDThreadSafeSchedulerTest, FunctionsStillQueuedAtDestructionAreNeverCalled) {
  Gate gate;
  auto scheduler = std::make_shared<VDThreadSafeScheduler>();
  OpenOnExit open_on_exit{gate};
  std::weak_ptr<VDThreadSafeScheduler::Impl> impl = scheduler->impl_;
  Gate started;
  auto blocker = [&] {
    started.Open();
    gate.Wait();
  };
  Schedule(*scheduler, &blocker);
  ASSERT_TRUE(started.WaitFor(kPatience));

  constexpr int kQueued = 100;
  std::atomic<int> calls{0};
  auto count = [&] { ++calls; };
  for (int i = 0; i < kQueued; ++i) Schedule(*scheduler, &count);

  // The running function is let go only once the destructor has stopped the context.
  std::shared_ptr<VDThreadSafeScheduler::Impl> held = scheduler->impl_;
  std::thread releaser([&] { scheduler.reset(); });
  const bool stopped = Eventually(kPatience, [&] { return held->io_.stopped(); });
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
