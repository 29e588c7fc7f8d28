// From the start of the test child to its exit line through CreateNormalProcess (the probe of
// the named mutex, the pipe, the reader thread, the log line), against a bare start and wait
// of the same child in the same run: posix_spawn and waitpid natively, CreateProcessW and
// WaitForSingleObject on Windows. The ratio of the two medians is the manager's cost.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "channel_test_support.h"
#include "interleaved_main.h"
#include "common/module_logger.h"
#include "manager/process_manager.h"
#include "platform/win32.h"
#include "support/process_support.h"

#ifndef _WIN32
#include <spawn.h>
#include <sys/wait.h>
extern char** environ;
#endif

namespace {

// Counts the exit lines, so that an iteration ends when its child's line has come.
class ExitLines : public IPeltoLogListener {
 public:
  void OnLog(PeltoLogLevel, const wchar_t* text) override {
    if (std::wstring(text).find(L"]Process exit: ") == std::wstring::npos) return;
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  int count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  bool WaitBeyond(int seen) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return count_ > seen; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

void ManagerStartToExitLine(benchmark::State& state) {
  ExitLines lines;
  ModuleLogger::GetInstance()->log_listener_.store(&lines);
  ProcessManager manager;
  const std::wstring command_line =
      process_test::CommandLine(process_test::TestChildPath(), {L"exit", L"0"});
  for (auto _ : state) {
    const int seen = lines.count();
    if (manager.CreateNormalProcess(command_line) != 0 || !lines.WaitBeyond(seen)) {
      state.SkipWithError("the child did not start or its exit line did not come");
      break;
    }
  }
  ModuleLogger::GetInstance()->log_listener_.store(nullptr);
}

void BareStartAndWait(benchmark::State& state) {
#ifdef _WIN32
  const std::wstring command_line =
      process_test::CommandLine(process_test::TestChildPath(), {L"exit", L"0"});
  for (auto _ : state) {
    std::wstring line = command_line;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info)) {
      state.SkipWithError("CreateProcessW failed");
      break;
    }
    WaitForSingleObject(info.hProcess, INFINITE);
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
  }
#else
  std::string path = PELTO_TEST_CHILD_PATH;
  std::string exit_step = "exit";
  std::string code = "0";
  char* argv[] = {&path[0], &exit_step[0], &code[0], nullptr};
  for (auto _ : state) {
    pid_t pid = -1;
    if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("posix_spawn failed");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
  }
#endif
}

BENCHMARK(BareStartAndWait)->UseRealTime()->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(ManagerStartToExitLine)->UseRealTime()->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  // The named mutex lives beside the pipes: a private directory keeps the run's own.
  channel_test::UsePrivatePipeDir();
  return RunInterleaved(argc, argv);
}
