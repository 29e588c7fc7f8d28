// The main of a benchmark that compares cases with a baseline of the same run: their
// repetitions run interleaved, so that a change in the machine's load falls on all of them
// and not on the ratio. A flag on the command line still overrides this.
#pragma once

#include <benchmark/benchmark.h>

#include <vector>

inline int RunInterleaved(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
