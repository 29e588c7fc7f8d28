// AnsiToWide on the POSIX layer's own UTF-8 decoder against glibc's iconv decoding the same
// log line into a buffer of the same size: the baseline for keeping the decoder in the layer.

#include <benchmark/benchmark.h>

#include <iconv.h>

#include <string>

#include "common/module_logger.h"

namespace {

const std::string kLine =
    "Connect to \\\\.\\Pipe\\PeltoManagerService-server failed: 231, caf\xC3\xA9 \xE2\x82\xAC "
    "retrying in the dispatch scheduler of the channel";

void BM_AnsiToWide(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ModuleLogger::AnsiToWide(kLine));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kLine.size()));
}

void BM_IconvBaseline(benchmark::State& state) {
  iconv_t cd = iconv_open("WCHAR_T", "UTF-8");
  for (auto _ : state) {
    std::wstring wide(kLine.size(), L'\0');
    char* in = const_cast<char*>(kLine.data());
    size_t in_left = kLine.size();
    char* out = reinterpret_cast<char*>(&wide[0]);
    size_t out_left = wide.size() * sizeof(wchar_t);
    iconv(cd, &in, &in_left, &out, &out_left);
    wide.resize(wide.size() - out_left / sizeof(wchar_t));
    benchmark::DoNotOptimize(wide);
  }
  iconv_close(cd);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kLine.size()));
}

BENCHMARK(BM_IconvBaseline);
BENCHMARK(BM_AnsiToWide);

}  // namespace

BENCHMARK_MAIN();
