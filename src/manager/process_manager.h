// The host side behind IProcessManager: one object per process that builds the child's command
// line and starts the child (as a process of its own, or the child side on a thread of the
// host) on a scheduler thread of its own, owns the server end of the channel while the child
// is connected, and turns the child's requests into calls on the host's objects.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "ipc/ipc_channel.h"
#include "pelto/process_manager.h"

struct VDThreadSafeScheduler;

class ProcessManager : public IProcessManager, public IIpcListener {
 public:
  // Starts the scheduler thread; throws std::system_error when it cannot.
  ProcessManager();
  // The process-wide manager is never destroyed; another instance (a test's) is destroyed
  // only without a channel, since the channel would still call its listener.
  ~ProcessManager() override;

  ProcessManager(const ProcessManager&) = delete;
  ProcessManager& operator=(const ProcessManager&) = delete;

  int LaunchSubProcess(const ProcessRunParams& params, IProcessManagerListener* listener) override;
  void SendCommand2(PeltoStringView text) override;
  void SendCommand3(PeltoStringView text) override;
  void SetDanmuSharedResourceUpdate(IPeltoDanmuSharedResourceUpdate* callback) override;
  void SetDanmuClickMessageCallback(IPeltoDanmuClickMessageCallback* callback) override;
  void SetLogListener(IPeltoLogListener* listener) override;
  void SetDanmuConfigChangeCallback(IPeltoDanmuConfigChangeCallback* callback) override;
  void SetGeneralEventCallback(IPeltoGeneralEventCallback* callback) override;
  void SetDanmuGeneralReportCallback(IPeltoDanmuGeneralReportCallback* callback) override;
  void SetDanmuGeneralMsgCallback(IPeltoDanmuGeneralMsgCallback* callback) override;

  // The channel's calls, on its threads and under its listener lock.
  IpcMessage OnMessageReceived(const IpcMessage* request) override;
  void OnChannelConneted(const IpcMessage* hello) override;
  void OnChannelError(int code) override;

  // The child command line for exe_path (primary) or backup_exe_path: the quoted path, then
  // each option in its fixed order as a blank and a quoted "-option=value". Each value is
  // escaped so that CommandLineToArgvW gives it back exactly, quotes and trailing backslashes
  // included; a value that holds neither goes in unchanged. The path goes in as it stands,
  // which the split reads back whole unless it holds a quote. A null string counts as empty.
  std::wstring BuildCommandLine(bool primary, const ProcessRunParams& params);

  // Ends the first process named "Quillion.exe" when the named mutex of a running child
  // exists, then starts the command line's executable with its standard error piped to a
  // detached reader thread, which logs the child's exit code and its last output when it
  // ends. 0, or CreateProcessFailed. The host does not wait for the child.
  int CreateNormalProcess(const std::wstring& command_line);

  // Runs the child entry of "PeltoMultiProcess.dll" from this library's directory with the
  // command line "test" on a detached thread. 0, LoadLibraryFailed (also when this library's
  // path is 260 characters or longer, or cannot be read: nothing is loaded then),
  // GetProcAddressFailed (not logged here), or ServiceRunFailed when the thread cannot be
  // started.
  int CreateFakeProcess();

 private:
  friend struct ProcessManagerTestAccess;

  // The launch settings as one launch task uses them.
  struct LaunchSettings {
    uint32_t run_mode = 0;
    std::wstring command_line;
    std::wstring backup_command_line;
    uint64_t generation = 0;
  };

  template <IpcMessageType Type>
  void SendCommand(PeltoStringView text);
  // The tasks on scheduler_, one after the other in queueing order. The destroy task tears
  // down what stood when the channel failed, `generation` being the launches counted then.
  template <class Body>
  void QueueTask(Body body);
  void LaunchTask();
  void DestroyTask(uint64_t generation);
  int StartChild(const LaunchSettings& settings);

  int InitChannel();
  int WaitConnected();
  void SetConnectStatus(bool connected);
  // Queues the destroy task for the launches counted so far.
  int DestroySubProcess();
  // Tears down the launch whose settings had this generation. A launch stored since then is
  // a later one: its command lines survive, and its own task starts it.
  void DestroyProcessData(uint64_t generation);

  std::mutex channel_mutex_;
  std::shared_ptr<IIpcChannel> channel_;
  std::promise<int> connected_promise_;
  // Taken from connected_promise_ by the launch task before its channel exists.
  std::future<int> connected_future_;
  std::mutex listener_mutex_;
  // Written under listener_mutex_; the dispatch reads it without the lock.
  std::atomic<IProcessManagerListener*> listener_{nullptr};
  // Guards the launch settings below between the host's threads and the scheduler thread,
  // and orders the queueing of launch and destroy tasks against each launch's settings.
  std::mutex launch_mutex_;
  uint32_t run_mode_ = 0;
  std::wstring command_line_;
  std::wstring backup_command_line_;
  // Counts the launches stored; written under both listener_mutex_ and launch_mutex_, so
  // either lock suffices to read it.
  uint64_t launch_generation_ = 0;
  std::shared_ptr<VDThreadSafeScheduler> scheduler_;
  std::atomic<IPeltoDanmuSharedResourceUpdate*> shared_resource_update_{nullptr};
  std::atomic<IPeltoDanmuClickMessageCallback*> click_message_callback_{nullptr};
  std::atomic<IPeltoDanmuConfigChangeCallback*> config_change_callback_{nullptr};
  std::atomic<IPeltoDanmuGeneralReportCallback*> general_report_callback_{nullptr};
  std::atomic<IPeltoDanmuGeneralMsgCallback*> general_msg_callback_{nullptr};
  std::atomic<IPeltoGeneralEventCallback*> general_event_callback_{nullptr};
};

// The UTF-8 form of the text up to its first NUL, without a terminator; empty when the text
// is empty or cannot be converted.
std::string ConvertWideToUtf8(const std::wstring& text);
