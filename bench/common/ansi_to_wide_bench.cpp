// The POSIX layer's own UTF-8 decoder against glibc's iconv, the converter it would otherwise
// sit on: one log line decoded into a buffer that is already large enough (the baseline), and
// AnsiToWide as a whole (a measuring pass, the allocation and the decoding pass).

#include <benchmark/benchmark.h>

#include <iconv.h>

#include <string>
#include <vector>

#include "common/module_logger.h"
#include "platform/win32.h"

namespace {

const std::string kLine =
    "Connect to \\\\.\\Pipe\\PeltoManagerService-server failed: 231, caf\xC3\xA9 \xE2\x82\xAC "
    "retrying in the dispatch scheduler of the channel";

void BM_IconvDecodeBaseline(benchmark::State& state) {
  iconv_t cd = iconv_open("WCHAR_T", "UTF-8");
  std::vector<wchar_t> wide(kLine.size());
  for (auto _ : state) {
    char* in = const_cast<char*>(kLine.data());
    size_t in_left = kLine.size();
    char* out = reinterpret_cast<char*>(wide.data());
    size_t out_left = wide.size() * sizeof(wchar_t);
    iconv(cd, &in, &in_left, &out, &out_left);
    benchmark::DoNotOptimize(wide.data());
    benchmark::ClobberMemory();
  }
  iconv_close(cd);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kLine.size()));
}

void BM_LayerDecode(benchmark::State& state) {
  std::vector<wchar_t> wide(kLine.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(MultiByteToWideChar(CP_UTF8, 0, kLine.data(),
                                                 static_cast<int>(kLine.size()), wide.data(),
                                                 static_cast<int>(wide.size())));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kLine.size()));
}

void BM_AnsiToWide(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ModuleLogger::AnsiToWide(kLine));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kLine.size()));
}

BENCHMARK(BM_IconvDecodeBaseline);
BENCHMARK(BM_LayerDecode);
BENCHMARK(BM_AnsiToWide);

}  // namespace

BENCHMARK_MAIN();
