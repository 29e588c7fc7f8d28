// SubProcessLog::DoLogW against log4cplus's own LOG4CPLUS_INFO into a second logger with the
// same appenders (a rolling file behind an asynchronous appender, queue 77), in one run:
// - the caller's cost of one line: bursts shorter than the queue, timed alone, each followed
//   by an untimed pause in which the writer thread empties the queue (medians of the bursts
//   and their ratio);
// - sustained lines per second, where the writer thread sets the pace.

#include <benchmark/benchmark.h>

#include <log4cplus/asyncappender.h>
#include <log4cplus/fileappender.h>
#include <log4cplus/layout.h>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "log/sub_process_log.h"
#include "support/scratch_directory.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBurst = 32;  // below the queue's 77, so that a burst never waits for the writer
constexpr auto kDrainPause = std::chrono::microseconds(1000);
const std::wstring kWideLine(100, L'w');
const std::string kNarrowLine(100, 'w');

log4cplus::Logger& BaselineLogger() {
  static log4cplus::Logger logger = log4cplus::Logger::getInstance(LOG4CPLUS_TEXT("baseline"));
  return logger;
}

// The appenders SubProcessLog::Init builds, on another file and logger.
void SetUpBaseline(const std::wstring& dir) {
  const std::wstring wide_path = dir + L"/baseline.log";
  const log4cplus::tstring path(wide_path.begin(), wide_path.end());
  log4cplus::SharedAppenderPtr file(
      new log4cplus::RollingFileAppender(path, 20971520, 2, false, false));
  static_cast<log4cplus::FileAppenderBase&>(*file).imbue(std::locale::classic());
  file->setLayout(std::unique_ptr<log4cplus::Layout>(
      new log4cplus::PatternLayout(LOG4CPLUS_TEXT("[%D{%m-%d %X}][%t]-%m%n"))));
  log4cplus::SharedAppenderPtr async(new log4cplus::AsyncAppender(file, 77));
  async->setName(LOG4CPLUS_TEXT("baseline"));
  BaselineLogger().addAppender(async);
  BaselineLogger().setLogLevel(log4cplus::TRACE_LOG_LEVEL);
}

struct DoLogWTarget {
  static void Log() { SubProcessLog::GetInstance().DoLogW(PeltoLogLevel::Info, kWideLine.c_str()); }
};

struct MacroTarget {
  static void Log() { LOG4CPLUS_INFO(BaselineLogger(), kNarrowLine); }
};

template <typename Target>
double TimedBurst() {
  const auto start = Clock::now();
  for (int i = 0; i < kBurst; ++i) Target::Log();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(kDrainPause);
  return seconds / kBurst;
}

double Median(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  return samples[samples.size() / 2];
}

// Bursts of both kinds take turns, first one then the other, so that the machine's drift
// through the run falls on both alike. The iteration time is DoLogW's.
void BM_CallerCostPerLine(benchmark::State& state) {
  std::vector<double> macro, do_log_w;
  macro.reserve(4096);
  do_log_w.reserve(4096);
  bool macro_first = true;
  for (auto _ : state) {
    if (macro_first) macro.push_back(TimedBurst<MacroTarget>());
    do_log_w.push_back(TimedBurst<DoLogWTarget>());
    if (!macro_first) macro.push_back(TimedBurst<MacroTarget>());
    macro_first = !macro_first;
    state.SetIterationTime(do_log_w.back());
  }
  const double macro_median = Median(macro);
  const double do_log_w_median = Median(do_log_w);
  state.counters["macro_ns"] = macro_median * 1e9;
  state.counters["dologw_ns"] = do_log_w_median * 1e9;
  state.counters["ratio"] = macro_median > 0 ? do_log_w_median / macro_median : 0;
}

template <typename Target>
void BM_SustainedLines(benchmark::State& state) {
  for (auto _ : state) Target::Log();
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_CallerCostPerLine)->UseManualTime()->Iterations(3000);
BENCHMARK_TEMPLATE(BM_SustainedLines, MacroTarget)->UseRealTime()->MinTime(1.0)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK_TEMPLATE(BM_SustainedLines, DoLogWTarget)->UseRealTime()->MinTime(1.0)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  pelto::test::ScratchDirectory scratch("log-bench");
  SubProcessLog::SetVersionKind(12);  // UTF-8, the form of every version but one
  if (!SubProcessLog::GetInstance().Init(scratch.wide())) return 1;
  SetUpBaseline(scratch.wide());
  benchmark::RunSpecifiedBenchmarks();
  SubProcessLog::GetInstance().UnInit();
  benchmark::Shutdown();
  return 0;
}
