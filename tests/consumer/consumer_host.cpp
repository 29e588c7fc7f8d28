// A host on the installed library: it launches the child "Quillion.exe" that sits beside it,
// waits for the connection, has the SDK in the child raise a general event and waits for that
// callback. Exits 0 when both arrived; prints what went wrong otherwise.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "pelto/process_manager.h"

namespace {

// The library calls these from threads of its own; they only record what arrived and wake
// the host's thread, which does the rest.
class Host : public IProcessManagerListener, public IPeltoGeneralEventCallback {
 public:
  void OnConnectStatus(bool connected) override {
    std::lock_guard<std::mutex> lock(mutex_);
    connected_ = connected;
    changed_.notify_all();
  }
  void Reserved() override {}
  void OnGlobalEvent(int) override {}
  void OnGeneralEvent(int event) override {
    std::lock_guard<std::mutex> lock(mutex_);
    event_ = event;
    changed_.notify_all();
  }

  bool WaitConnected() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return connected_; });
  }
  bool WaitEvent(int event) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return event_ == event; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool connected_ = false;
  int event_ = 0;
};

}  // namespace

int main(int, char** argv) {
  // The library keeps pointers to the host's objects for as long as the process runs.
  static Host host;
  IProcessManager& manager = IProcessManager::GetInstance();
  manager.SetGeneralEventCallback(&host);

  const std::filesystem::path dir = std::filesystem::absolute(argv[0]).parent_path();
  const std::wstring child = (dir / "Quillion.exe").wstring();
  const std::wstring logs = (dir / "logs").wstring();
  ProcessRunParams params{};
  params.run_mode = static_cast<uint32_t>(ProcessRunMode::Normal);
  params.exe_path = child.c_str();
  params.log_dir = logs.c_str();
  params.log_zip = L"";
  params.version = L"1.0.0";
  params.guid = L"consumer";
  params.appdata_path = L"";
  manager.LaunchSubProcess(params, &host);
  if (!host.WaitConnected()) {
    std::printf("consumer: the child did not connect\n");
    return 1;
  }

  // The stand-in SDK answers "event 42" by calling its general-event sink with 42.
  const std::string command = "event 42";
  manager.SendCommand2(PeltoStringView{command.data(), command.size()});
  if (!host.WaitEvent(42)) {
    std::printf("consumer: connected, but no general event came\n");
    return 1;
  }
  std::printf("consumer: connected and received OnGeneralEvent(42)\n");
  std::fflush(stdout);
  // Ending the process closes the connection, and the child ends by itself. The library's
  // threads are still running, so no destructors run under them.
  std::_Exit(0);
}
