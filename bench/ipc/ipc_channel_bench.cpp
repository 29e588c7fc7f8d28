// The channel's synchronous round trip and one-way throughput, each beside its baselines in
// the same run:
// - raw ping-pong: a 32-byte header and a 32-byte reply through the platform pipe calls alone,
//   between two threads or two processes;
// - hand-off model: the six thread hand-offs of a channel round trip (caller, send thread,
//   reader thread, dispatch thread, send thread, reader thread, caller) made of bare
//   io_context threads and a promise, without any channel logic;
// - raw one-way stream: header plus 60-byte payload written and read with the platform calls.
// Latencies are per round trip (median and p99 of every iteration); the summary at the end
// gives the ratios.
//
// The executable starts itself again as the peer of the two-process cases
// ("--channel-peer=MODE", the pipe base name in PELTO_CHANNEL_BASE).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "channel_test_support.h"
#include "ipc/ipc_channel.h"

namespace {

using channel_test::HeaderBytes;
using channel_test::PeerProcess;
using channel_test::RawPipe;
using Clock = std::chrono::steady_clock;

constexpr uint8_t kRequest = static_cast<uint8_t>(IpcMessageKind::Request);
constexpr uint8_t kResponse = static_cast<uint8_t>(IpcMessageKind::Response);
constexpr uint32_t kProcess = static_cast<uint32_t>(IpcMessageCategory::Process);
constexpr uint32_t kGlobalEvent = static_cast<uint32_t>(IpcMessageType::GlobalEvent);
constexpr uint32_t kStreamPayload = 60;
constexpr int kStreamBatch = 2000;
const char kBaseVariable[] = "PELTO_CHANNEL_BASE";

struct Figures {
  double median_us = 0;
  double p99_us = 0;
};

Figures Percentiles(std::vector<double> samples_us) {
  Figures f;
  if (samples_us.empty()) return f;
  std::sort(samples_us.begin(), samples_us.end());
  f.median_us = samples_us[samples_us.size() / 2];
  f.p99_us = samples_us[std::min(samples_us.size() - 1, samples_us.size() * 99 / 100)];
  return f;
}

// Every sample of every repetition, by case. The repetitions of all cases run interleaved,
// so a spell of load on the machine falls on baselines and channel alike.
std::map<std::string, std::vector<double>>& Samples() {
  static std::map<std::string, std::vector<double>> samples;
  return samples;
}

// Median and p99 of one repetition into the benchmark's counters; the samples into the
// summary.
void Report(benchmark::State& state, const std::string& name, const std::vector<double>& samples_us) {
  if (samples_us.empty()) return;
  const Figures f = Percentiles(samples_us);
  state.counters["median_us"] = f.median_us;
  state.counters["p99_us"] = f.p99_us;
  std::vector<double>& all = Samples()[name];
  all.insert(all.end(), samples_us.begin(), samples_us.end());
}

double MicrosSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

IpcMessage Header(uint8_t kind, int64_t id, uint32_t length) {
  IpcMessage m;
  m.kind = kind;
  m.id = id;
  m.category = kProcess;
  m.type = kGlobalEvent;
  m.payload.assign(length, 'p');
  m.length = length;
  return m;
}

// ---- raw pipes ----

// The echo end of the raw ping-pong: reads every header and answers with a reply header,
// until its pipe fails. Its own pipe is base + "-b"; the caller's is base + "-a".
bool RawEcho(const std::string& base) {
  RawPipe own;
  RawPipe to_caller;
  if (!own.Create(base + "-b") || !to_caller.Open(base + "-a")) return false;
  if (!to_caller.Write(HeaderBytes(kRequest, 1, 0, 0, 0))) return false;
  if (!own.Connect(INFINITE)) return false;
  const std::string reply = HeaderBytes(kResponse, 1, kProcess, kGlobalEvent, 0);
  char buffer[64];
  DWORD got = 0;
  while (own.ReadInto(buffer, sizeof(buffer), got, INFINITE)) {
    if (!to_caller.Write(reply)) break;
  }
  return true;
}

// The caller's end: created before the echo starts, connected once the echo announced itself.
struct RawCaller {
  RawPipe own;
  RawPipe to_echo;
  bool Connect(const std::string& base) {
    std::string hello;
    return own.Connect(INFINITE) && own.Read(hello, INFINITE) && to_echo.Open(base + "-b");
  }
};

void RunRawPingPong(benchmark::State& state, const std::string& name, bool two_processes) {
  channel_test::UsePrivatePipeDir();
  const std::string base = channel_test::UniqueBaseName("bench-raw");
  RawCaller caller;
  if (!caller.own.Create(base + "-a")) {
    state.SkipWithError("pipe");
    return;
  }
  std::thread echo;
  PeerProcess peer;
  if (two_processes) {
    if (!peer.Start({"--channel-peer=raw-echo"}, {{kBaseVariable, base}})) {
      state.SkipWithError("peer");
      return;
    }
  } else {
    echo = std::thread([base] { RawEcho(base); });
  }
  if (!caller.Connect(base)) {
    state.SkipWithError("connect");
    return;
  }
  const std::string request = HeaderBytes(kRequest, 5, kProcess, kGlobalEvent, 0);
  char buffer[64];
  DWORD got = 0;
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    caller.to_echo.Write(request);
    caller.own.ReadInto(buffer, sizeof(buffer), got, INFINITE);
    samples.push_back(MicrosSince(start));
  }
  caller.to_echo.Close();
  caller.own.Close();
  if (echo.joinable()) echo.join();
  if (peer.running()) peer.Wait(10000);
  Report(state, name, samples);
}

void BM_RawPingPong(benchmark::State& state) { RunRawPingPong(state, "raw ping-pong", false); }
void BM_RawPingPongTwoProcesses(benchmark::State& state) {
  RunRawPingPong(state, "raw ping-pong, two processes", true);
}

// ---- the hand-off model ----

struct Hop {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
      boost::asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  ~Hop() {
    work.reset();
    io.stop();
    thread.join();
  }
};

void BM_HandOffModel(benchmark::State& state) {
  // Send thread, reader thread, dispatch thread, send thread, reader thread.
  Hop hops[5];
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    std::promise<IpcMessage> promise;
    std::future<IpcMessage> future = promise.get_future();
    IpcMessage message = Header(kRequest, 5, 0);
    std::function<void(int, IpcMessage)> hop = [&](int index, IpcMessage m) {
      if (index == 5) {
        promise.set_value(std::move(m));
        return;
      }
      boost::asio::post(hops[index].io, [&hop, index, m] { hop(index + 1, m); });
    };
    hop(0, message);
    future.wait_until(Clock::now() + std::chrono::milliseconds(1000));
    benchmark::DoNotOptimize(future.get());
    samples.push_back(MicrosSince(start));
  }
  Report(state, "hand-off model", samples);
}

// ---- the channel ----

class ReplyingListener : public IIpcListener {
 public:
  IpcMessage OnMessageReceived(const IpcMessage* request) override {
    IpcMessage reply = Header(kResponse, request->id, 0);
    reply.type = request->type;
    reply.category = request->category;
    return reply;
  }
  void OnChannelConneted(const IpcMessage*) override {
    std::lock_guard<std::mutex> lock(mutex_);
    connected_ = true;
    cv_.notify_all();
  }
  void OnChannelError(int) override {
    std::lock_guard<std::mutex> lock(mutex_);
    failed_ = true;
    cv_.notify_all();
  }
  bool WaitConnected() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [this] { return connected_; });
  }
  void WaitFailed() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return failed_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool connected_ = false;
  bool failed_ = false;
};

// The client end of the two-process cases, in the peer: answers requests until the server
// goes away.
void ChannelClientPeer(const std::string& base) {
  ReplyingListener listener;
  auto client = std::make_shared<IpcChannel>(base.c_str(), false);
  client->SetListener(&listener);
  if (client->Init() == 0 && client->ConnectServer() == 0) listener.WaitFailed();
  client->SetListener(nullptr);
  client->UnInit();
}

struct ChannelPair {
  std::string base = channel_test::UniqueBaseName("bench-channel");
  ReplyingListener server_listener;
  ReplyingListener client_listener;
  std::shared_ptr<IpcChannel> server = std::make_shared<IpcChannel>(base.c_str(), true);
  std::shared_ptr<IpcChannel> client;
  PeerProcess peer;

  bool Connect(bool two_processes) {
    server->SetListener(&server_listener);
    if (server->Init() != 0) return false;
    if (two_processes) {
      if (!peer.Start({"--channel-peer=channel-client"}, {{kBaseVariable, base}})) return false;
    } else {
      client = std::make_shared<IpcChannel>(base.c_str(), false);
      client->SetListener(&client_listener);
      if (client->Init() != 0 || client->ConnectServer() != 0) return false;
    }
    return server_listener.WaitConnected();
  }
  ~ChannelPair() {
    server->SetListener(nullptr);
    server->UnInit();
    if (client) {
      client->SetListener(nullptr);
      client->UnInit();
    }
    if (peer.running()) peer.Wait(10000);
  }
};

void RunChannelSync(benchmark::State& state, const std::string& name, bool two_processes) {
  channel_test::UsePrivatePipeDir();
  ChannelPair pair;
  if (!pair.Connect(two_processes)) {
    state.SkipWithError("connect");
    return;
  }
  std::vector<double> samples;
  int failures = 0;
  for (auto _ : state) {
    IpcMessage request = Header(kRequest, NextRequestId(), 0);
    const auto start = Clock::now();
    IpcMessage reply = pair.server->SendSyncMessage(&request);
    samples.push_back(MicrosSince(start));
    if (reply.kind != kResponse) ++failures;
  }
  if (failures != 0) state.SkipWithError("requests failed");
  Report(state, name, samples);
}

void BM_ChannelSync(benchmark::State& state) { RunChannelSync(state, "channel sync", false); }
void BM_ChannelSyncTwoProcesses(benchmark::State& state) {
  RunChannelSync(state, "channel sync, two processes", true);
}

// ---- one-way throughput: header plus a 60-byte payload ----

// Counts what arrives; the last message of a batch is a request, the ones before it replies
// that nothing waits for, which the channel reads and drops.
class CountingListener : public IIpcListener {
 public:
  IpcMessage OnMessageReceived(const IpcMessage*) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++batches_;
    cv_.notify_all();
    IpcMessage none;
    return none;
  }
  void OnChannelConneted(const IpcMessage*) override {
    std::lock_guard<std::mutex> lock(mutex_);
    connected_ = true;
    cv_.notify_all();
  }
  void OnChannelError(int) override {}
  void WaitBatches(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return batches_ >= n; });
  }
  bool WaitConnected() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [this] { return connected_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int batches_ = 0;
  bool connected_ = false;
};

void ReportThroughput(benchmark::State& state, const std::string& name,
                      std::vector<double>& batch_us) {
  state.SetItemsProcessed(state.iterations() * kStreamBatch);
  // Stored as microseconds per message, so that the summary's ratios read the same way.
  for (double& us : batch_us) us /= kStreamBatch;
  Report(state, name, batch_us);
}

void BM_RawStream(benchmark::State& state) {
  channel_test::UsePrivatePipeDir();
  const std::string name = channel_test::UniqueBaseName("bench-stream") + "-server";
  RawPipe own;
  RawPipe writer;
  if (!own.Create(name) || !writer.Open(name) || !own.Connect(INFINITE)) {
    state.SkipWithError("pipe");
    return;
  }
  // The reader wakes the writer once per batch, as the channel's listener does.
  std::mutex mutex;
  std::condition_variable cv;
  int batches_received = 0;
  std::thread reader([&] {
    char buffer[256];
    DWORD got = 0;
    int received = 0;
    while (own.ReadInto(buffer, sizeof(buffer), got, INFINITE) &&
           own.ReadInto(buffer, sizeof(buffer), got, INFINITE)) {
      if (++received % kStreamBatch != 0) continue;
      std::lock_guard<std::mutex> lock(mutex);
      ++batches_received;
      cv.notify_all();
    }
  });
  const IpcMessage m = Header(kResponse, 1, kStreamPayload);
  std::vector<double> samples;
  int batches = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int i = 0; i < kStreamBatch; ++i) {
      writer.Write(m.header(), kIpcHeaderSize);
      writer.Write(m.payload.data(), m.length);
    }
    ++batches;
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return batches_received >= batches; });
    samples.push_back(MicrosSince(start));
  }
  writer.Close();
  reader.join();
  ReportThroughput(state, "raw stream, per message", samples);
}

void BM_ChannelStream(benchmark::State& state) {
  channel_test::UsePrivatePipeDir();
  const std::string base = channel_test::UniqueBaseName("bench-channel-stream");
  CountingListener listener;
  auto server = std::make_shared<IpcChannel>(base.c_str(), true);
  server->SetListener(&listener);
  auto client = std::make_shared<IpcChannel>(base.c_str(), false);
  if (server->Init() != 0 || client->Init() != 0 || client->ConnectServer() != 0 ||
      !listener.WaitConnected()) {
    state.SkipWithError("connect");
    return;
  }
  const IpcMessage reply = Header(kResponse, 0x7000000000000000, kStreamPayload);
  const IpcMessage last = Header(kRequest, 0x7000000000000001, kStreamPayload);
  std::vector<double> samples;
  int batches = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int i = 0; i < kStreamBatch - 1; ++i) client->SendAsyncMessage(&reply);
    client->SendAsyncMessage(&last);
    listener.WaitBatches(++batches);
    samples.push_back(MicrosSince(start));
  }
  server->SetListener(nullptr);
  client->UnInit();
  server->UnInit();
  ReportThroughput(state, "channel stream, per message", samples);
}

constexpr int kRepetitions = 7;
BENCHMARK(BM_RawPingPong)->MinTime(0.3)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_HandOffModel)->MinTime(0.3)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_ChannelSync)->MinTime(0.3)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_RawPingPongTwoProcesses)->MinTime(0.3)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_ChannelSyncTwoProcesses)->MinTime(0.3)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_RawStream)->MinTime(0.3)->Repetitions(kRepetitions)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_ChannelStream)->MinTime(0.3)->Repetitions(kRepetitions)->ReportAggregatesOnly(true)->UseRealTime();

std::map<std::string, Figures> Results() {
  std::map<std::string, Figures> results;
  for (const auto& entry : Samples()) results[entry.first] = Percentiles(entry.second);
  return results;
}

void Ratio(std::map<std::string, Figures>& r, const char* what, const char* numerator,
           const char* denominator) {
  if (!r.count(numerator) || !r.count(denominator)) return;
  std::printf("%-58s median %.2f  p99 %.2f\n", what,
              r[numerator].median_us / r[denominator].median_us,
              r[numerator].p99_us / r[denominator].p99_us);
}

void PrintSummary() {
  std::map<std::string, Figures> r = Results();
  std::printf("\n%-36s %12s %12s\n", "round trip / message", "median us", "p99 us");
  for (const auto& entry : r) {
    std::printf("%-36s %12.2f %12.2f\n", entry.first.c_str(), entry.second.median_us,
                entry.second.p99_us);
  }
  std::printf("\n");
  Ratio(r, "hand-off model / raw ping-pong", "hand-off model", "raw ping-pong");
  Ratio(r, "channel sync / hand-off model (goal <= 1.15)", "channel sync", "hand-off model");
  Ratio(r, "channel sync, two processes / hand-off model", "channel sync, two processes",
        "hand-off model");
  Ratio(r, "channel sync, two processes / raw ping-pong, two proc.", "channel sync, two processes",
        "raw ping-pong, two processes");
  // Time per message is the inverse of throughput: raw / channel is the throughput ratio.
  Ratio(r, "channel throughput / raw throughput (goal >= 0.6)", "raw stream, per message",
        "channel stream, per message");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string peer_flag = "--channel-peer=";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind(peer_flag, 0) != 0) continue;
    const std::string mode = arg.substr(peer_flag.size());
    const std::string base = channel_test::GetEnv(kBaseVariable);
    if (mode == "raw-echo") return RawEcho(base) ? 0 : 1;
    if (mode == "channel-client") {
      ChannelClientPeer(base);
      return 0;
    }
    return 2;
  }
  // Interleaved repetitions unless the caller says otherwise.
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  bool has_interleave = false;
  for (char* a : args) has_interleave |= std::strstr(a, "random_interleaving") != nullptr;
  if (!has_interleave) args.push_back(interleave);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  argc = count;
  argv = args.data();
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintSummary();
  return 0;
}
