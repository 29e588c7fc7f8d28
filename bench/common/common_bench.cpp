// The single-thread scheduler against a bare io_context thread fed with boost::asio::post,
// the baseline it is built on: latency from schedule() on another thread to the start of the
// function (median of the samples), and throughput of queued functions.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "common/vd_thread_safe_scheduler.h"

namespace {

using Clock = std::chrono::steady_clock;

// Gives the scheduler the same Submit shape as AsioPostTarget, so that both benchmark templates
// run one body over either target.
struct SchedulerTarget {
  std::shared_ptr<VDThreadSafeScheduler> scheduler = std::make_shared<VDThreadSafeScheduler>();
  void Submit(pplx::TaskProc_t function, void* argument) {
    scheduler->schedule(function, argument);
  }
};

// The order of the members matters: io comes first because the others use it, and the work guard
// exists before the thread starts, as run() would otherwise return at once for want of work.
struct AsioPostTarget {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
      boost::asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};

  // stop() makes run() return without draining the queue. The join has to come last, since
  // destroying a joinable std::thread terminates the program.
  ~AsioPostTarget() {
    work.reset();
    io.stop();
    thread.join();
  }
  void Submit(pplx::TaskProc_t function, void* argument) {
    boost::asio::post(io, [function, argument] { function(argument); });
  }
};

// Zero in ran_at means the function has not run yet, so the waiting thread can spin on it.
struct Stamp {
  std::atomic<Clock::rep> ran_at{0};
  static void Run(void* self) {
    static_cast<Stamp*>(self)->ran_at.store(Clock::now().time_since_epoch().count(),
                                            std::memory_order_release);
  }
};

// Keeps one function in flight at a time. Manual timing takes the interval from the two clock
// readings alone, so the submitter's delay in noticing the store is not counted.
template <typename Target>
void BM_ScheduleToStartLatency(benchmark::State& state) {
  Target target;
  Stamp stamp;
  std::vector<double> samples;
  samples.reserve(1 << 16);
  for (auto _ : state) {
    stamp.ran_at.store(0, std::memory_order_relaxed);
    const Clock::rep start = Clock::now().time_since_epoch().count();
    target.Submit(&Stamp::Run, &stamp);
    Clock::rep ran_at;
    while ((ran_at = stamp.ran_at.load(std::memory_order_acquire)) == 0) {
    }
    const double seconds = std::chrono::duration<double>(Clock::duration(ran_at - start)).count();
    state.SetIterationTime(seconds);
    samples.push_back(seconds * 1e9);
  }
  if (!samples.empty()) {
    // Only the middle element needs its sorted place. With 4 samples the index is 2, the third
    // smallest, not a mean of the middle two.
    std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
    state.counters["median_ns"] = samples[samples.size() / 2];
  }
}

struct Counter {
  std::atomic<int64_t> done{0};
  static void Run(void* self) {
    // A separate load and store, cheaper than an atomic add, is enough only while a single thread
    // runs the functions.
    auto& done = static_cast<Counter*>(self)->done;
    done.store(done.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }
};

template <typename Target>
void BM_QueuedThroughput(benchmark::State& state) {
  const int64_t batch = state.range(0);
  Target target;
  Counter counter;
  int64_t expected = 0;
  for (auto _ : state) {
    for (int64_t i = 0; i < batch; ++i) target.Submit(&Counter::Run, &counter);
    // The counter is not reset between iterations, so the target grows with it: 10000 after the
    // first batch, 20000 after the second.
    expected += batch;
    while (counter.done.load(std::memory_order_acquire) != expected) {
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
}

BENCHMARK_TEMPLATE(BM_ScheduleToStartLatency, AsioPostTarget)->UseManualTime();
BENCHMARK_TEMPLATE(BM_ScheduleToStartLatency, SchedulerTarget)->UseManualTime();
BENCHMARK_TEMPLATE(BM_QueuedThroughput, AsioPostTarget)->Arg(10000)->UseRealTime();
BENCHMARK_TEMPLATE(BM_QueuedThroughput, SchedulerTarget)->Arg(10000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
