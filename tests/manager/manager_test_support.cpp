/*
 * Records the host-side callbacks as text and opens the client end of a channel for tests. Each
 * callback formats its arguments into one string and appends it to a single watched vector, which
 * the counting and waiting methods read, so a test can follow calls made on other threads. The
 * connection helpers retry with fresh channels until a server answers or time runs out, and a
 * channel obtained from them is ended with Close.
 */
#include "manager_test_support.h"

#include <chrono>
#include <thread>

namespace manager_test {

const char kManagerPipe[] = "\\\\.\\Pipe\\PeltoManagerService";

namespace {

// Built from the size, so NUL bytes inside the view are kept.
std::string Text(PeltoStringView view) { return std::string(view.data, view.size); }

size_t CountOf(const std::vector<std::string>& events, const std::string& event) {
  size_t n = 0;
  for (const std::string& e : events) n += e == event ? 1 : 0;
  return n;
}

}  // namespace

// The status is recorded before the hook runs, so a waiting test may go on while the hook is still
// busy.
void Recorder::OnConnectStatus(bool connected) {
  Add(connected ? "status:1" : "status:0");
  if (on_status) on_status(connected);
}

void Recorder::OnGlobalEvent(int value) { Add("global:" + std::to_string(value)); }

void Recorder::OnSharedResourceNotify() { Add("notify"); }

void Recorder::OnSharedResourceUpdate(uint64_t a, int32_t b, int32_t c) {
  Add("update:" + std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(c));
}

void Recorder::OnClickMessage(PeltoStringView message) { Add("click:" + Text(message)); }

void Recorder::OnConfigChange(PeltoStringView config) { Add("config:" + Text(config)); }

void Recorder::OnGeneralEvent(int event) { Add("event:" + std::to_string(event)); }

void Recorder::OnGeneralReport(PeltoStringView report) { Add("report:" + Text(report)); }

void Recorder::OnGeneralMsg(const char* name, PeltoStringView message) {
  Add(std::string("msg:") + name + "|" + Text(message));
}

// The listener is not among these: status and global events arrive only if the recorder is also
// passed to a launch. Call ClearAll before the recorder is destroyed.
void Recorder::RegisterAll(IProcessManager& manager) {
  manager.SetDanmuSharedResourceUpdate(this);
  manager.SetDanmuClickMessageCallback(this);
  manager.SetDanmuConfigChangeCallback(this);
  manager.SetGeneralEventCallback(this);
  manager.SetDanmuGeneralReportCallback(this);
  manager.SetDanmuGeneralMsgCallback(this);
}

void Recorder::ClearAll(IProcessManager& manager) {
  manager.SetDanmuSharedResourceUpdate(nullptr);
  manager.SetDanmuClickMessageCallback(nullptr);
  manager.SetDanmuConfigChangeCallback(nullptr);
  manager.SetGeneralEventCallback(nullptr);
  manager.SetDanmuGeneralReportCallback(nullptr);
  manager.SetDanmuGeneralMsgCallback(nullptr);
}

std::vector<std::string> Recorder::events() { return events_.Get(); }

size_t Recorder::Count(const std::string& event) {
  return events_.With([&](const std::vector<std::string>& events) { return CountOf(events, event); });
}

// Counts from the recorder's first event, not from this call: to wait for a second "status:0",
// pass 2 for `times`.
bool Recorder::WaitFor(const std::string& event, size_t times, int ms) {
  return events_.WaitFor(std::chrono::milliseconds(ms), [&](const std::vector<std::string>& events) {
    return CountOf(events, event) >= times;
  });
}

bool Recorder::WaitForSize(size_t size, int ms) {
  return events_.WaitFor(std::chrono::milliseconds(ms),
                         [&](const std::vector<std::string>& events) { return events.size() >= size; });
}

void Recorder::Add(std::string event) {
  events_.Update([&](std::vector<std::string>& events) { events.push_back(std::move(event)); });
}

std::shared_ptr<IpcChannel> ConnectClient(const std::string& base, IIpcListener* listener,
                                          int ms) {
  // The deadline is looked at only after a failed try, so even `ms` of 0 gives one attempt, and a
  // slow attempt can overrun the limit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    // A channel is used once, so every try takes a fresh one.
    auto channel = std::make_shared<IpcChannel>(base.c_str(), false);
    // Set before Init, so the listener is in place before the channel can deliver anything.
    channel->SetListener(listener);
    if (channel->Init() == 0 && channel->ConnectServer() == 0) return channel;
    Close(channel);
    if (std::chrono::steady_clock::now() >= deadline) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::shared_ptr<IpcChannel> ConnectToManager(IIpcListener* listener, int ms) {
  return ConnectClient(kManagerPipe, listener, ms);
}

// Accepts null, so a failed connect can be passed on unchecked. The listener is detached before
// UnInit so that the shutdown is not reported to it.
void Close(const std::shared_ptr<IpcChannel>& channel) {
  if (!channel) return;
  channel->SetListener(nullptr);
  channel->UnInit();
}

}  // namespace manager_test
