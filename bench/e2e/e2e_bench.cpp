// The whole system's figures, each beside its baseline in the same run:
// - an SDK callback from the SDK's thread to the host's object and back (timed by the
//   stand-in SDK around each sink call), beside the bare channel's synchronous round trip
//   from the child's end to the host's across two processes;
// - callbacks per second with 1, 4 and 8 SDK threads;
// - launch to OnConnectStatus(true), beside a bare start of the same executable to its first
//   line on standard error (a start whose Winsock fails at once, so that it writes and exits).
// The summary at the end gives the ratios.
//
// The program starts itself again as the bare channel's client ("--bare-client", the pipe
// base name in PELTO_BENCH_BASE, the figures written to PELTO_BENCH_OUT).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channel_test_support.h"
#include "ipc/ipc_channel.h"
#include "ipc/ipc_message_builder.h"
#include "pelto/process_manager.h"
#include "platform/win32.h"

#ifndef _WIN32
#include <signal.h>
#endif

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kRoundTrips = 3000;
constexpr int kWarmUp = 300;
// Divides evenly by 1, 4 and 8 threads (24000, 6000 and 3000 each), so every case makes the same
// number of calls.
constexpr int kThroughputCalls = 24000;
constexpr int kLaunches = 10;
const char kBaseVariable[] = "PELTO_BENCH_BASE";
const char kOutVariable[] = "PELTO_BENCH_OUT";

// The benchmarks write their results here under fixed keys and PrintSummary reads them back. A key
// has to be spelled the same in both places.
std::map<std::string, double>& Figures() {
  static std::map<std::string, double> figures;
  return figures;
}

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Takes the samples by value because it sorts them. 3000 samples give indexes 1500 and 2970; with
// 10 the p99 index is 990 / 100 = 9, the largest sample. No samples give two zeros.
std::pair<double, double> MedianP99(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  if (samples.empty()) return {0, 0};
  return {samples[samples.size() / 2],
          samples[std::min(samples.size() - 1, samples.size() * 99 / 100)]};
}

// A null value removes the variable on either platform.
void SetEnv(const char* name, const char* value) {
#ifdef _WIN32
  SetEnvironmentVariableA(name, value);
#else
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
#endif
}

// The child executable is looked up beside the running benchmark, whatever the working directory
// is.
std::string ChildPath() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return (fs::path(path).parent_path() / "Quillion.exe").string();
}

// ---- the bare channel ----

class EmptyReplies : public IIpcListener {
 public:
  IpcMessage OnMessageReceived(const IpcMessage* request) override {
    IpcMessageBuilder reply(request->category, request->type, std::string());
    // The client compares this id with its request's and gives up on a mismatch.
    reply.message_.id = request->id;
    return reply.message_;
  }
  void OnChannelConneted(const IpcMessage*) override {}
  void OnChannelError(int) override {}
};

// The client of the bare channel: the same request a click sink sends, timed one by one.
int RunBareClient() {
  std::string base = channel_test::GetEnv(kBaseVariable);
  EmptyReplies listener;
  auto client = std::make_shared<IpcChannel>(base.c_str(), false);
  client->SetListener(&listener);
  if (client->Init() != 0 || client->ConnectServer() != 0) return 1;
  IpcMessageBuilder request(static_cast<uint32_t>(IpcMessageCategory::Process),
                            static_cast<uint32_t>(IpcMessageType::ClickMessage));
  request.WriteString("x");
  std::vector<double> samples;
  // The first 300 round trips run but are not recorded, which leaves 3000 samples. The fresh id is
  // set before the clock starts, so it costs the figure nothing.
  for (int i = 0; i < kWarmUp + kRoundTrips; ++i) {
    request.message_.id = NextRequestId();
    auto start = Clock::now();
    IpcMessage reply = client->SendSyncMessage(&request.message_);
    if (i >= kWarmUp) samples.push_back(Micros(Clock::now() - start));
    if (reply.id != request.message_.id) return 2;
  }
  auto [median, p99] = MedianP99(samples);
  // Two numbers separated by a space, in the order in which BM_BareChannelRoundTrip reads them
  // back.
  std::ofstream(channel_test::GetEnv(kOutVariable)) << median << " " << p99 << "\n";
  // The listener lives on this stack, so it is detached before the channel is shut down.
  client->SetListener(nullptr);
  client->UnInit();
  return 0;
}

void BM_BareChannelRoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    channel_test::UsePrivatePipeDir();
    std::string base = channel_test::UniqueBaseName("bench-e2e");
    // The pipe base name contains backslashes, so only the part after the last one becomes the
    // file name. Without a backslash, npos + 1 wraps to 0 and the whole name is used.
    std::string out = (fs::temp_directory_path() / (base.substr(base.rfind('\\') + 1) + ".txt")).string();
    EmptyReplies listener;
    auto server = std::make_shared<IpcChannel>(base.c_str(), true);
    server->SetListener(&listener);
    // The server has to be up before the peer starts, because the client connects once and exits
    // with 1 if that fails.
    if (server->Init() != 0) {
      state.SkipWithError("server");
      return;
    }
    channel_test::PeerProcess peer;
    peer.Start({"--bare-client"}, {{kBaseVariable, base}, {kOutVariable, out}});
    // The peer writes its figures just before it exits, so the file is read only after this wait.
    // Any exit code but 0 discards them.
    int code = peer.Wait(60000);
    server->SetListener(nullptr);
    server->UnInit();
    double median = 0, p99 = 0;
    std::ifstream(out) >> median >> p99;
    fs::remove(out);
    if (code != 0) {
      state.SkipWithError("bare client failed");
      return;
    }
    state.counters["median_us"] = median;
    state.counters["p99_us"] = p99;
    Figures()["bare median"] = median;
    Figures()["bare p99"] = p99;
  }
}

// ---- the whole system ----

class Host : public IProcessManagerListener,
             public IPeltoDanmuClickMessageCallback,
             public IPeltoDanmuGeneralReportCallback {
 public:
  void OnConnectStatus(bool connected) override { Bump(connected ? &connects_ : &disconnects_); }
  void Reserved() override {}
  void OnGlobalEvent(int) override {}
  void OnClickMessage(PeltoStringView) override { Bump(&clicks_); }
  void OnGeneralReport(PeltoStringView report) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copies the text, so the waiting thread does not depend on how long the view stays valid.
    reports_.emplace_back(report.data, report.size);
    cv_.notify_all();
  }

  // Waits for a total, not for an event. Callers read the counter before they trigger anything and
  // wait for that value plus the expected number, so a callback that arrives before the wait
  // begins still counts.
  bool Wait(const int* counter, int value, std::chrono::milliseconds wait = 30s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, wait, [&] { return *counter >= value; });
  }
  // Hands out the oldest report and removes it, so each report is consumed once.
  bool WaitReport(std::string& report) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, 60s, [&] { return !reports_.empty(); })) return false;
    report = reports_.front();
    reports_.erase(reports_.begin());
    return true;
  }

  int connects_ = 0;
  int disconnects_ = 0;
  int clicks_ = 0;

 private:
  // The counter changes under the mutex that Wait holds while testing it, so a wake-up cannot fall
  // between the test and the sleep.
  void Bump(int* counter) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++*counter;
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> reports_;
};

Host& TheHost() {
  // Built on first use, which registers both callbacks once. Launch calls this before it starts a
  // child, so they are in place by then.
  static Host* host = [] {
    Host* made = new Host;  // the manager may call it until the process ends
    IProcessManager::GetInstance().SetDanmuClickMessageCallback(made);
    IProcessManager::GetInstance().SetDanmuGeneralReportCallback(made);
    return made;
  }();
  return *host;
}

// Launches the child with a log directory of its own; the process id is in the file's name.
bool Launch(const fs::path& logs, unsigned long& pid) {
  Host& host = TheHost();
  // Named strings, because params holds bare pointers into them that have to stay valid during the
  // launch call.
  std::wstring exe = fs::path(ChildPath()).wstring();
  std::wstring log_dir = logs.wstring();
  ProcessRunParams params{};
  params.run_mode = static_cast<uint32_t>(ProcessRunMode::Normal);
  params.exe_path = exe.c_str();
  params.log_dir = log_dir.c_str();
  params.log_zip = params.version = params.guid = params.appdata_path = L"";
  int connects = host.connects_;
  IProcessManager::GetInstance().LaunchSubProcess(params, &host);
  if (!host.Wait(&host.connects_, connects + 1)) return false;
  // The log file may appear later than the connection, so the directory is polled every 5 ms for
  // about 5 seconds. The error_code overload turns a directory that does not exist yet into an
  // empty listing.
  for (int waited = 0; waited < 5000; waited += 5) {
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(logs, error)) {
      std::string name = entry.path().filename().string();
      size_t open = name.rfind('[');
      if (open != std::string::npos && name.size() > 5 && name.compare(name.size() - 5, 5, "].log") == 0) {
        // For a name ending in "[4711].log", open is the index of the last '[', and strtoul reads
        // 4711 and stops at ']'.
        pid = std::strtoul(name.c_str() + open + 1, nullptr, 10);
        return true;
      }
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// The manager has no disconnect: the host application ends the child, and waits for the
// manager's tear-down.
void EndChild(unsigned long pid) {
  // The pid has to be one that Launch found: on POSIX, 0 would signal the caller's whole process
  // group. The disconnect count is read before the kill, so that a quick tear-down is not missed.
  Host& host = TheHost();
  int disconnects = host.disconnects_;
#ifdef _WIN32
  HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
  if (process != nullptr) {
    TerminateProcess(process, 9);
    CloseHandle(process);
  }
#else
  kill(static_cast<pid_t>(pid), SIGKILL);
#endif
  // Bounded by the default 30 seconds; the result is ignored, so the benchmark goes on either way.
  host.Wait(&host.disconnects_, disconnects + 1);
}

// The directory name repeats for the same tag within one process, so old contents are removed
// first. Otherwise Launch could take a finished child's log for the new one's and return the wrong
// pid.
fs::path BenchLogs(const char* tag) {
  fs::path logs = fs::temp_directory_path() /
                  ("pelto-e2e-bench-" + std::string(tag) + "-" +
                   std::to_string(static_cast<unsigned long>(GetCurrentProcessId())));
  std::error_code error;
  fs::remove_all(logs, error);
  return logs;
}

void BM_SdkCallbackRoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    channel_test::UsePrivatePipeDir();
    fs::path logs = BenchLogs("callback");
    unsigned long pid = 0;
    if (!Launch(logs, pid)) {
      state.SkipWithError("launch");
      return;
    }
    // Builds "click*3300# x", the 300 warm-up calls plus the 3000 round trips.
    std::string command = "click*" + std::to_string(kWarmUp + kRoundTrips) + "# x";
    IProcessManager::GetInstance().SendCommand2({command.data(), command.size()});
    std::string report;
    bool got = TheHost().WaitReport(report);
    // The child is ended and its logs removed before the result is checked, so the failure path
    // leaves neither behind.
    EndChild(pid);
    std::error_code error;
    fs::remove_all(logs, error);
    double median_ns = 0, p99_ns = 0;
    // Both numbers have to parse. They arrive in nanoseconds and are divided by 1000 for the
    // microsecond counters.
    if (!got || std::sscanf(report.c_str(), "times:%lf,%lf", &median_ns, &p99_ns) != 2) {
      state.SkipWithError("no times");
      return;
    }
    state.counters["median_us"] = median_ns / 1000;
    state.counters["p99_us"] = p99_ns / 1000;
    Figures()["callback median"] = median_ns / 1000;
    Figures()["callback p99"] = p99_ns / 1000;
  }
}

void BM_CallbacksPerSecond(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    channel_test::UsePrivatePipeDir();
    fs::path logs = BenchLogs("rate");
    unsigned long pid = 0;
    if (!Launch(logs, pid)) {
      state.SkipWithError("launch");
      return;
    }
    Host& host = TheHost();
    const int per_thread = kThroughputCalls / threads;
    // The host and its click count outlive each benchmark, so arrivals are measured from the
    // current value.
    int start_count = host.clicks_;
    // With 8 threads this is "click*3000/8 x", and the wait below expects 3000 * 8 = 24000 more
    // clicks.
    std::string command = "click*" + std::to_string(per_thread) + "/" + std::to_string(threads) + " x";
    auto start = Clock::now();
    IProcessManager::GetInstance().SendCommand2({command.data(), command.size()});
    bool all = host.Wait(&host.clicks_, start_count + per_thread * threads, 120s);
    // Read before EndChild, so the tear-down is not part of the rate.
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EndChild(pid);
    std::error_code error;
    fs::remove_all(logs, error);
    if (!all) {
      state.SkipWithError("callbacks lost");
      return;
    }
    double rate = per_thread * threads / seconds;
    state.counters["callbacks_per_s"] = rate;
    Figures()["rate " + std::to_string(threads)] = rate;
  }
}

// A bare start: the child's Winsock is made to fail, so it writes its line and exits before
// it loads anything of the SDK or opens a pipe.
double BareStartToFirstLineUs() {
  SECURITY_ATTRIBUTES inherit{};
  inherit.nLength = sizeof(inherit);
  // The child gets the write end only if the handle is inheritable and CreateProcessW is also told
  // to inherit handles.
  inherit.bInheritHandle = TRUE;
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return -1;
  // Quoted so that a space in the path does not split it. CreateProcessW may modify this buffer,
  // hence a writable string.
  std::wstring line = L"\"" + fs::path(ChildPath()).wstring() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdError = write_end;
  PROCESS_INFORMATION info{};
  // The child inherits this environment. The variable is removed again right after the start, so
  // that the children launched later do not fail the same way.
  SetEnv("PELTO_INJECT_FAULTS", "WSAStartup=1");
  auto start = Clock::now();
  BOOL ok = CreateProcessW(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                           &startup, &info);
  SetEnv("PELTO_INJECT_FAULTS", nullptr);
  // While the parent keeps its own write end open, the read below would block forever if the child
  // exited without writing. With it closed, the read fails instead.
  CloseHandle(write_end);
  double us = -1;
  char buffer[256];
  DWORD count = 0;
  if (ok && ReadFile(read_end, buffer, sizeof(buffer), &count, nullptr) && count > 0) {
    us = Micros(Clock::now() - start);
  }
  if (ok) {
    WaitForSingleObject(info.hProcess, 10000);
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
  }
  CloseHandle(read_end);
  return us;
}

void BM_LaunchToConnected(benchmark::State& state) {
  for (auto _ : state) {
    channel_test::UsePrivatePipeDir();
    std::vector<double> launches, bare;
    for (int i = 0; i < kLaunches; ++i) {
      // Bare starts and full launches alternate, so a change in the machine's load falls on both.
      // BenchLogs clears the directory before the clock starts.
      bare.push_back(BareStartToFirstLineUs());
      fs::path logs = BenchLogs("launch");
      unsigned long pid = 0;
      auto start = Clock::now();
      if (!Launch(logs, pid)) {
        state.SkipWithError("launch");
        return;
      }
      launches.push_back(Micros(Clock::now() - start));
      EndChild(pid);
      std::error_code error;
      fs::remove_all(logs, error);
    }
    auto [launch_median, launch_p99] = MedianP99(launches);
    auto [bare_median, bare_p99] = MedianP99(bare);
    state.counters["launch_median_us"] = launch_median;
    state.counters["bare_start_median_us"] = bare_median;
    Figures()["launch median"] = launch_median;
    Figures()["bare start median"] = bare_median;
  }
}

// Each body gathers its own samples or counts in one pass, so a single iteration is enough. The
// figures that matter are the counters; the library's own time also covers launches and
// tear-downs.
BENCHMARK(BM_BareChannelRoundTrip)->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SdkCallbackRoundTrip)->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CallbacksPerSecond)->Arg(1)->Arg(4)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LaunchToConnected)->Iterations(1)->Unit(benchmark::kMillisecond);

void PrintSummary() {
  std::map<std::string, double>& f = Figures();
  auto ratio = [&](const char* a, const char* b) {
    // Gives 0 when a figure is absent, as after a filtered or failed benchmark. The prints below
    // read the map with [], which inserts zeros for absent keys, so the test for a positive
    // denominator is needed as well as count().
    return f.count(a) && f.count(b) && f[b] > 0 ? f[a] / f[b] : 0.0;
  };
  std::printf("\nsummary (same run)\n");
  std::printf("  SDK callback round trip: median %.1f us, p99 %.1f us\n", f["callback median"],
              f["callback p99"]);
  std::printf("  bare channel round trip: median %.1f us, p99 %.1f us\n", f["bare median"],
              f["bare p99"]);
  std::printf("  ratio callback / bare: median %.2f, p99 %.2f (goal <= 1.1)\n",
              ratio("callback median", "bare median"), ratio("callback p99", "bare p99"));
  for (int threads : {1, 4, 8}) {
    std::string key = "rate " + std::to_string(threads);
    std::printf("  callbacks per second with %d SDK thread(s): %.0f\n", threads, f[key]);
  }
  std::printf("  launch to OnConnectStatus(true): median %.1f ms\n", f["launch median"] / 1000);
  std::printf("  bare start to its first line: median %.1f ms\n", f["bare start median"] / 1000);
  // A difference of two medians in microseconds, divided by 1000 for milliseconds.
  std::printf("  launch adds %.1f ms (goal <= 20 ms on Linux)\n",
              (f["launch median"] - f["bare start median"]) / 1000);
}

}  // namespace

int main(int argc, char** argv) {
  // Handled before the benchmark library sees the arguments. The return value becomes the exit
  // code that the parent's peer.Wait checks.
  if (argc == 2 && std::string(argv[1]) == "--bare-client") return RunBareClient();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintSummary();
  // _Exit does not promise to flush stdio buffers, so without this the summary could be lost when
  // output goes to a file or pipe.
  std::fflush(stdout);
  // The library's threads and the manager's last child are still about.
  std::_Exit(0);
}
