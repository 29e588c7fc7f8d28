// What the manager's tests and benchmark share: the host's objects that record every call,
// the manager's log lines, and the child's end of the channel to the manager's fixed pipe.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ipc/ipc_channel.h"
#include "pelto/process_manager.h"
#include "support/wait.h"

namespace manager_test {

// The pipe base name the manager serves.
extern const char kManagerPipe[];

// The host's listener and all six callback objects at once; every call becomes one text in
// `events` ("status:1", "click:<bytes>", ...), in the order of the calls.
class Recorder : public IProcessManagerListener,
                 public IPeltoDanmuSharedResourceUpdate,
                 public IPeltoDanmuClickMessageCallback,
                 public IPeltoDanmuConfigChangeCallback,
                 public IPeltoGeneralEventCallback,
                 public IPeltoDanmuGeneralReportCallback,
                 public IPeltoDanmuGeneralMsgCallback {
 public:
  // Runs inside OnConnectStatus, after the status is recorded.
  std::function<void(bool)> on_status;

  void OnConnectStatus(bool connected) override;
  void Reserved() override {}
  void OnGlobalEvent(int value) override;
  void OnSharedResourceNotify() override;
  void OnSharedResourceUpdate(uint64_t a, int32_t b, int32_t c) override;
  void OnClickMessage(PeltoStringView message) override;
  void OnConfigChange(PeltoStringView config) override;
  void OnGeneralEvent(int event) override;
  void OnGeneralReport(PeltoStringView report) override;
  void OnGeneralMsg(const char* name, PeltoStringView message) override;

  // Registers this object as every callback target of the manager (or clears them all).
  void RegisterAll(IProcessManager& manager);
  static void ClearAll(IProcessManager& manager);

  std::vector<std::string> events();
  // How often `event` was recorded.
  size_t Count(const std::string& event);
  // Waits up to `ms` until `event` has been recorded `times` times.
  bool WaitFor(const std::string& event, size_t times = 1, int ms = 15000);
  bool WaitForSize(size_t size, int ms = 15000);

 private:
  void Add(std::string event);

  pelto::test::Watched<std::vector<std::string>> events_;
};

// The client end as a child opens it: a fresh client channel on the pipe base name, tried
// until the server's end exists (at most `ms`), with its hello queued. Null when it never did.
std::shared_ptr<IpcChannel> ConnectClient(const std::string& base, IIpcListener* listener,
                                          int ms = 10000);
std::shared_ptr<IpcChannel> ConnectToManager(IIpcListener* listener, int ms = 10000);
void Close(const std::shared_ptr<IpcChannel>& channel);

}  // namespace manager_test
