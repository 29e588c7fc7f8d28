// The child side behind IProcessService: one object per process that hosts the SDK, is every
// one of its callback sinks, forwards each callback to the host as one synchronous request
// over the client end of the channel, and hands the host's requests to the SDK.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "ipc/ipc_channel.h"
#include "pelto/pelto_command_sdk.h"
#include "pelto/process_service.h"

class IpcMessageBuilder;

class ProcessService : public IIpcListener,
                       public IProcessService,
                       public IPeltoDanmuSharedResourceUpdate,
                       public IPeltoDanmuClickMessageCallback,
                       public IPeltoDanmuGlobalCallback,
                       public IPeltoLogListener,
                       public IPeltoDanmuConfigChangeCallback,
                       public IPeltoGeneralEventCallback,
                       public IPeltoDanmuGeneralReportCallback,
                       public IPeltoDanmuGeneralMsgCallback {
 public:
  ProcessService();
  // Takes the module logger's sink back when it is still this object, so that lines logged
  // by threads that outlive the service (the host's, in the in-process mode) are dropped.
  ~ProcessService() override;

  ProcessService(const ProcessService&) = delete;
  ProcessService& operator=(const ProcessService&) = delete;

  // The channel's calls, on its threads and under its listener lock.
  IpcMessage OnMessageReceived(const IpcMessage* request) override;
  void OnChannelConneted(const IpcMessage* hello) override;
  void OnChannelError(int code) override;

  // Serves until the channel fails: 1, or InitChannel's non-zero status. Runs of one service
  // take turns, so a second launch in one process waits for the first run's tear-down.
  int Run() override;

  // The SDK's sinks, on its threads. Each forwarding sink blocks until the host has answered
  // or the wait of a synchronous request has ended.
  void OnSharedResourceNotify() override;
  void OnSharedResourceUpdate(uint64_t a, int32_t b, int32_t c) override;
  void OnClickMessage(PeltoStringView message) override;
  void OnGlobalEvent(int event) override;
  // Into the child's log file only; also the module logger's sink while the service runs.
  void OnLog(PeltoLogLevel level, const wchar_t* text) override;
  void OnConfigChange(PeltoStringView config) override;
  void OnGeneralEvent(int event) override;
  void OnGeneralReport(PeltoStringView report) override;
  // A null `name` goes to the host as an empty text.
  void OnGeneralMsg(const char* name, PeltoStringView message) override;

  // 0, -1 without a channel, or the failing step's status. The channel is set up first and
  // then stored, also when a step failed; sends wait for the set-up meanwhile.
  int InitChannel();
  void UnInitChannel();
  // The host's reply, or the default IpcMessage when there is no channel that is up. While
  // InitChannel runs, waits for it and sends when the channel came up.
  IpcMessage SendToHost(const IpcMessage* request);

  IpcMessage OnCloseWindow(const IpcMessage* request);
  IpcMessage OnCommand2(const IpcMessage* request);
  IpcMessage OnCommand3(const IpcMessage* request);

  // Test seam: what InitChannel makes its channel with; null restores the client IpcChannel.
  using ChannelMaker = std::shared_ptr<IIpcChannel> (*)();
  static void SetChannelMakerForTesting(ChannelMaker maker);

 private:
  using Handler = IpcMessage (ProcessService::*)(const IpcMessage*);
  using SdkCommand = void (IPeltoCommandSdkMgr::*)(PeltoStringView);

  void RegisterHandler(uint32_t type, Handler handler);
  void BindSdk();
  // Init and ConnectServer on a channel not yet published, with their log lines; the status.
  int SetUpChannel(IIpcChannel* channel);
  // Reads the command text of a request of `Type` and hands it to the manager's slot.
  template <IpcMessageType Type>
  IpcMessage OnCommand(const IpcMessage* request, SdkCommand command_slot);
  // Sends one request of `Type` whose fields are the callback's arguments, in order; nothing
  // leaves into the SDK.
  template <IpcMessageType Type, class... Arguments>
  void Forward(const Arguments&... arguments);

  std::condition_variable stop_cv_;
  std::mutex stop_mutex_;
  bool stop_ = false;
  std::recursive_mutex channel_mutex_;
  std::shared_ptr<IIpcChannel> channel_;
  // Under channel_mutex_: InitChannel runs (sends wait on set_up_cv_), and channel_ came up
  // (only then do sends go out).
  std::condition_variable_any set_up_cv_;
  bool setting_up_ = false;
  bool channel_up_ = false;
  std::map<uint32_t, Handler> handlers_;
  IPeltoCommandSdkMgr* sdk_mgr_ = nullptr;
  // Held for the whole of Run.
  std::mutex run_mutex_;
};
