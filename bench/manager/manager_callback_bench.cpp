// The child's callbacks as the host's manager turns them into calls, beside the bare channel:
// one synchronous request from the child, answered by the host, per round trip.
// - bare: a server channel whose listener answers at once, decoding nothing;
// - manager: the process manager's channel, which decodes the fields and calls the host's
//   object before it answers.
// Both servers live in one host process (this executable started again, "--manager-host");
// this process is the child and times each round trip, one through each server in turns, so
// a spell of load on the machine falls on both alike. The summary gives the manager's round
// trip over the bare one for the same request.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "interleaved_main.h"
#include "ipc/channel_test_support.h"
#include "ipc/ipc_channel.h"
#include "ipc/ipc_message_builder.h"
#include "manager/manager_test_support.h"
#include "pelto/process_manager.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kResponse = static_cast<uint8_t>(IpcMessageKind::Response);
constexpr uint32_t kProcess = static_cast<uint32_t>(IpcMessageCategory::Process);
const char kBareVariable[] = "PELTO_BENCH_BARE_BASE";

// ---- the host process ----

// Answers every request at once with the empty Response the manager gives, reading nothing.
class BareListener : public IIpcListener {
 public:
  IpcMessage OnMessageReceived(const IpcMessage* request) override {
    IpcMessageBuilder reply(request->category, request->type, std::string());
    reply.message_.id = request->id;
    return reply.message_;
  }
  void OnChannelConneted(const IpcMessage*) override {}
  void OnChannelError(int) override {
    std::lock_guard<std::mutex> lock(mutex_);
    failed_ = true;
    cv_.notify_all();
  }
  void WaitFailed() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return failed_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool failed_ = false;
};

// The host's objects: they take the call and keep nothing, as a cheap host would.
class QuietHost : public IProcessManagerListener, public IPeltoDanmuGeneralMsgCallback {
 public:
  void OnConnectStatus(bool connected) override {
    std::lock_guard<std::mutex> lock(mutex_);
    (connected ? connected_ : disconnected_) = true;
    cv_.notify_all();
  }
  void Reserved() override {}
  void OnGlobalEvent(int value) override { benchmark::DoNotOptimize(value); }
  void OnGeneralMsg(const char* name, PeltoStringView message) override {
    benchmark::DoNotOptimize(name);
    benchmark::DoNotOptimize(message.size);
  }
  // The launch ended: the child went away, or never came.
  void WaitDisconnected() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return disconnected_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool connected_ = false;
  bool disconnected_ = false;
};

int RunHost(const std::string& bare_base) {
  BareListener bare_listener;
  auto bare = std::make_shared<IpcChannel>(bare_base.c_str(), true);
  bare->SetListener(&bare_listener);
  if (bare->Init() != 0) return 1;

  QuietHost host;
  IProcessManager& manager = IProcessManager::GetInstance();
  manager.SetDanmuGeneralMsgCallback(&host);
  ProcessRunParams params{};
  params.run_mode = 7;  // starts nothing: the child is the benchmark, which connects itself
  params.log_dir = params.log_zip = params.version = params.guid = params.appdata_path = L"";
  manager.LaunchSubProcess(params, &host);

  host.WaitDisconnected();
  bare_listener.WaitFailed();
  manager_test::Close(bare);
  return 0;
}

// ---- the child process: the benchmark ----

class SilentChild : public IIpcListener {
 public:
  IpcMessage OnMessageReceived(const IpcMessage*) override { return IpcMessage(); }
  void OnChannelConneted(const IpcMessage*) override {}
  void OnChannelError(int) override {}
};

struct Links {
  channel_test::PeerProcess host;
  SilentChild listener;
  std::shared_ptr<IpcChannel> manager;
  std::shared_ptr<IpcChannel> bare;
  bool ok = false;

  void Open() {
    channel_test::UsePrivatePipeDir();
    const std::string bare_base = channel_test::UniqueBaseName("bench-bare");
    if (!host.Start({"--manager-host"}, {{kBareVariable, bare_base}})) return;
    // Within the manager's 5000 ms wait for a child.
    manager = manager_test::ConnectToManager(&listener, 4000);
    bare = manager_test::ConnectClient(bare_base, &listener, 4000);
    ok = manager && bare;
  }
  void Close() {
    manager_test::Close(manager);
    manager_test::Close(bare);
    if (host.running()) host.Wait(15000);
  }
};

Links& GetLinks() {
  static Links* links = [] {
    auto* l = new Links;
    l->Open();
    return l;
  }();
  return *links;
}

IpcMessage GlobalEventRequest() {
  IpcMessageBuilder b(kProcess, static_cast<uint32_t>(IpcMessageType::GlobalEvent));
  b.WriteInt32(12345);
  return b.message_;
}

IpcMessage GeneralMsgRequest() {
  IpcMessageBuilder b(kProcess, static_cast<uint32_t>(IpcMessageType::GeneralMsg));
  b.WriteString(std::string(64, 'n')).WriteString(std::string(64, 'm'));
  return b.message_;
}

std::map<std::string, std::vector<double>>& Samples() {
  static std::map<std::string, std::vector<double>> samples;
  return samples;
}

double TimedRoundTrip(IpcChannel& channel, IpcMessage& request, int& failures) {
  request.id = NextRequestId();
  const auto start = Clock::now();
  const IpcMessage reply = channel.SendSyncMessage(&request);
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  failures += reply.kind == kResponse && reply.id == request.id ? 0 : 1;
  return us;
}

// Each iteration makes one round trip through each server, in turns first, so that both meet
// the same load of the machine; the iteration's time is the pair's.
void PairedRoundTrips(benchmark::State& state, const std::string& name, IpcMessage request) {
  Links& links = GetLinks();
  if (!links.ok) {
    state.SkipWithError("no connection");
    return;
  }
  std::vector<double>& manager = Samples()["manager, " + name];
  std::vector<double>& bare = Samples()["bare, " + name];
  int failures = 0;
  bool manager_first = false;
  for (auto _ : state) {
    manager_first = !manager_first;
    if (manager_first) manager.push_back(TimedRoundTrip(*links.manager, request, failures));
    bare.push_back(TimedRoundTrip(*links.bare, request, failures));
    if (!manager_first) manager.push_back(TimedRoundTrip(*links.manager, request, failures));
  }
  if (failures != 0) state.SkipWithError("requests failed");
}

void BM_GlobalEvent(benchmark::State& state) { PairedRoundTrips(state, "GlobalEvent", GlobalEventRequest()); }
void BM_GeneralMsg(benchmark::State& state) {
  PairedRoundTrips(state, "GeneralMsg 2x64", GeneralMsgRequest());
}

// The same requests handed to each listener directly, without the pipes and threads: the
// CPU time that the manager's share of a round trip is made of.
void DirectDispatch(benchmark::State& state, const std::string& name, IIpcListener& listener,
                    IpcMessage request) {
  request.id = NextRequestId();
  std::vector<double>& samples = Samples()[name];
  for (auto _ : state) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(listener.OnMessageReceived(&request));
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
}

void BM_DirectGeneralMsg(benchmark::State& state) {
  // This process's own manager, with a host object, apart from the one in the host process.
  static QuietHost host;
  IProcessManager& manager = IProcessManager::GetInstance();
  manager.SetDanmuGeneralMsgCallback(&host);
  DirectDispatch(state, "direct manager, GeneralMsg 2x64",
                 dynamic_cast<IIpcListener&>(manager), GeneralMsgRequest());
}
void BM_DirectBareGeneralMsg(benchmark::State& state) {
  BareListener bare;
  DirectDispatch(state, "direct bare, GeneralMsg 2x64", bare, GeneralMsgRequest());
}

constexpr int kRepetitions = 9;
BENCHMARK(BM_GlobalEvent)->MinTime(0.5)->Repetitions(kRepetitions)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_GeneralMsg)->MinTime(0.5)->Repetitions(kRepetitions)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_DirectGeneralMsg)->MinTime(0.2)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_DirectBareGeneralMsg)->MinTime(0.2)->Repetitions(3)->ReportAggregatesOnly(true);

struct Figures {
  double median_us = 0;
  double p99_us = 0;
};

Figures Percentiles(std::vector<double> samples) {
  Figures f;
  if (samples.empty()) return f;
  std::sort(samples.begin(), samples.end());
  f.median_us = samples[samples.size() / 2];
  f.p99_us = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  return f;
}

void PrintSummary() {
  std::map<std::string, Figures> r;
  for (const auto& entry : Samples()) r[entry.first] = Percentiles(entry.second);
  std::printf("\n%-30s %12s %12s\n", "round trip", "median us", "p99 us");
  for (const auto& entry : r) {
    std::printf("%-30s %12.2f %12.2f\n", entry.first.c_str(), entry.second.median_us,
                entry.second.p99_us);
  }
  std::printf("\n");
  for (const char* request : {"GlobalEvent", "GeneralMsg 2x64"}) {
    const std::string manager = std::string("manager, ") + request;
    const std::string bare = std::string("bare, ") + request;
    if (!r.count(manager) || !r.count(bare)) continue;
    std::printf("manager / bare, %-16s median %.3f  p99 %.3f  (goal <= 1.05)\n", request,
                r[manager].median_us / r[bare].median_us, r[manager].p99_us / r[bare].p99_us);
  }
  const char* direct = "direct manager, GeneralMsg 2x64";
  const char* direct_bare = "direct bare, GeneralMsg 2x64";
  const char* trip = "bare, GeneralMsg 2x64";
  if (r.count(direct) && r.count(direct_bare) && r.count(trip)) {
    std::printf("manager's own work per GeneralMsg / bare round trip: median %.3f\n",
                (r[direct].median_us - r[direct_bare].median_us) / r[trip].median_us);
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--manager-host") == 0) {
      return RunHost(channel_test::GetEnv(kBareVariable));
    }
  }
  const int status = RunInterleaved(argc, argv);
  GetLinks().Close();
  PrintSummary();
  return status;
}
