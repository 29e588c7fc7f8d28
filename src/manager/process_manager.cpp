#include "manager/process_manager.h"

#include <chrono>
#include <exception>
#include <utility>

#include <pplx/pplxtasks.h>

#include "common/module_logger.h"
#include "common/vd_thread_safe_scheduler.h"
#include "ipc/ipc_message_builder.h"

namespace {

constexpr const char kLogModule[] = "PeltoProcessManager";
// The file name the log lines carry, the same on every build whatever path the compiler saw.
constexpr const char kLogFile[] = "process_manager.cpp";
constexpr const char kPipeBaseName[] = "\\\\.\\Pipe\\PeltoManagerService";
constexpr auto kConnectWait = std::chrono::milliseconds(5000);

#define MANAGER_LOG(level, function, ...)                                                  \
  ModuleLogger::GetInstance()->Log(static_cast<int>(PeltoLogLevel::level), kLogModule,     \
                                   kLogFile, __LINE__, function, __VA_ARGS__)

constexpr int Status(ProcessErrorCode code) { return static_cast<int>(code); }

PeltoStringView View(const std::string& text) { return PeltoStringView{text.data(), text.size()}; }

bool HasText(const wchar_t* path) { return path != nullptr && path[0] != L'\0'; }

}  // namespace

// ---- the exported interfaces ----

IProcessManagerListener::IProcessManagerListener() = default;
IProcessManagerListener::IProcessManagerListener(const IProcessManagerListener&) = default;
IProcessManagerListener& IProcessManagerListener::operator=(const IProcessManagerListener&) {
  return *this;
}
IProcessManagerListener::~IProcessManagerListener() = default;

IProcessManager::IProcessManager() = default;
IProcessManager::IProcessManager(const IProcessManager&) = default;
IProcessManager& IProcessManager::operator=(const IProcessManager&) { return *this; }
IProcessManager::~IProcessManager() = default;

IProcessManager& IProcessManager::GetInstance() {
  // Never deleted: channel threads and the host may call into it until the process ends.
  static ProcessManager* const instance = new ProcessManager();
  return *instance;
}

// ---- ProcessManager ----

ProcessManager::ProcessManager() : scheduler_(std::make_shared<VDThreadSafeScheduler>()) {}

ProcessManager::~ProcessManager() = default;

template <class Body>
void ProcessManager::QueueTask(const char* function, Body body) {
  try {
    // The handle is dropped at once: nobody reads the result, and nothing may escape the task.
    pplx::create_task(
        [function, body]() -> int {
          try {
            body();
          } catch (const std::exception& e) {
            MANAGER_LOG(Error, function, "task failed: %s", e.what());
          }
          return 0;
        },
        pplx::task_options(scheduler_));
  } catch (const std::exception& e) {
    MANAGER_LOG(Error, function, "task not queued: %s", e.what());
  }
}

int ProcessManager::LaunchSubProcess(const ProcessRunParams& params,
                                     IProcessManagerListener* listener) {
  try {
    // Built on the host's thread: the host may release the record once the call returns.
    std::wstring command_line;
    std::wstring backup_command_line;
    const bool has_primary = HasText(params.exe_path);
    const bool has_backup = HasText(params.backup_exe_path);
    if (has_primary) command_line = BuildCommandLine(true, params);
    if (has_backup) backup_command_line = BuildCommandLine(false, params);

    // The listener and the settings count as one launch for a tear-down that runs meanwhile,
    // so the generation moves under both locks; the task is queued in the same step, so its
    // place among the destroy tasks matches the generation it follows.
    std::lock_guard<std::mutex> listener_lock(listener_mutex_);
    listener_.store(listener);
    std::lock_guard<std::mutex> launch_lock(launch_mutex_);
    run_mode_ = params.run_mode;
    if (has_primary) command_line_ = std::move(command_line);
    if (has_backup) backup_command_line_ = std::move(backup_command_line);
    ++launch_generation_;
    QueueTask("ProcessManager::LaunchSubProcess", [this] { LaunchTask(); });
  } catch (const std::exception& e) {
    MANAGER_LOG(Error, "ProcessManager::LaunchSubProcess", "LaunchSubProcess failed: %s",
                e.what());
  }
  return 0;
}

void ProcessManager::LaunchTask() {
  // Only this thread writes channel_, so it is read here without the lock.
  if (channel_) return;

  LaunchSettings settings;
  {
    std::lock_guard<std::mutex> lock(launch_mutex_);
    settings.run_mode = run_mode_;
    settings.command_line = command_line_;
    settings.backup_command_line = backup_command_line_;
    settings.generation = launch_generation_;
  }
  try {
    // Taken before the channel exists, so no hello can come ahead of it; the channel of an
    // earlier launch has been stopped, so nothing else touches the promise now.
    connected_promise_ = std::promise<int>();
    connected_future_ = connected_promise_.get_future();

    int result = InitChannel();
    if (result != 0) {
      MANAGER_LOG(Error, "ProcessManager::LaunchTask", "InitChannel failed: error_code:%d ",
                  result);
      DestroyProcessData(settings.generation);
      return;
    }
    result = StartChild(settings);
    if (result != 0) {
      MANAGER_LOG(Error, "ProcessManager::LaunchTask", "CreateProcess failed: error_code:%d ",
                  result);
      DestroyProcessData(settings.generation);
      return;
    }
    if (WaitConnected() != 0) {
      MANAGER_LOG(Error, "ProcessManager::LaunchTask", "WaitConnected time out");
      DestroyProcessData(settings.generation);
    }
  } catch (const std::exception& e) {
    // A launch that cannot go on must not stay half set up: the host hears false as for
    // any other failed launch.
    MANAGER_LOG(Error, "ProcessManager::LaunchTask", "LaunchTask failed: %s", e.what());
    DestroyProcessData(settings.generation);
  }
}

int ProcessManager::StartChild(const LaunchSettings& settings) {
  switch (static_cast<ProcessRunMode>(settings.run_mode)) {
    case ProcessRunMode::Normal: {
      int result = 0;
      if (!settings.command_line.empty()) result = CreateNormalProcess(settings.command_line);
      if ((settings.command_line.empty() || result != 0) &&
          !settings.backup_command_line.empty()) {
        result = CreateNormalProcess(settings.backup_command_line);
      }
      return result;
    }
    case ProcessRunMode::Fake:
      return CreateFakeProcess();
  }
  // Any other mode starts nothing and only waits: a child started by other means may connect.
  return 0;
}

int ProcessManager::InitChannel() {
  unsigned long result = kIpcResultNotApplicable;
  {
    std::lock_guard<std::mutex> lock(channel_mutex_);
    try {
      channel_ = std::make_shared<IpcChannel>(kPipeBaseName, true);
      channel_->SetListener(this);
      result = channel_->Init();
    } catch (const std::exception&) {
      // The channel's threads could not start; reported as a failed set-up below.
    }
  }
  if (!channel_ || result != 0) return Status(ProcessErrorCode::InitChannelFailed);
  return 0;
}

int ProcessManager::WaitConnected() {
  // wait_until reports a time-out only once the deadline has passed.
  const auto deadline = std::chrono::steady_clock::now() + kConnectWait;
  if (connected_future_.wait_until(deadline) == std::future_status::ready) {
    return connected_future_.get();
  }
  return Status(ProcessErrorCode::WaitConnectedTimeout);
}

void ProcessManager::OnChannelConneted(const IpcMessage* /*hello*/) {
  MANAGER_LOG(Info, "ProcessManager::OnChannelConneted", "OnChannelConneted");
  SetConnectStatus(true);
  try {
    connected_promise_.set_value(0);
  } catch (const std::future_error&) {
    // A repeated hello: the launch has its signal already.
  }
}

void ProcessManager::SetConnectStatus(bool connected) {
  MANAGER_LOG(Info, "ProcessManager::SetConnectStatus", "SetConnectStatus: %d", connected ? 1 : 0);
  std::lock_guard<std::mutex> lock(listener_mutex_);
  IProcessManagerListener* listener = listener_.load();
  if (listener != nullptr) listener->OnConnectStatus(connected);
}

void ProcessManager::OnChannelError(int /*code*/) {
  MANAGER_LOG(Error, "ProcessManager::OnChannelError", "OnChannelError");
  DestroySubProcess();
}

int ProcessManager::DestroySubProcess() {
  // Never torn down here: the tear-down waits for the channel's listener lock, which this
  // thread holds, and UnInit stops this very thread.
  std::lock_guard<std::mutex> lock(launch_mutex_);
  const uint64_t generation = launch_generation_;
  QueueTask("ProcessManager::DestroySubProcess", [this, generation] { DestroyTask(generation); });
  return 0;
}

void ProcessManager::DestroyTask(uint64_t generation) {
  DestroyProcessData(generation);
  std::lock_guard<std::mutex> lock(listener_mutex_);
  // A launch stored after the channel failed keeps its listener.
  if (launch_generation_ == generation) listener_.store(nullptr);
}

void ProcessManager::DestroyProcessData(uint64_t generation) {
  {
    std::lock_guard<std::mutex> lock(channel_mutex_);
    if (channel_) {
      channel_->SetListener(nullptr);
      channel_->UnInit();
      channel_.reset();
    }
  }
  SetConnectStatus(false);
  {
    std::lock_guard<std::mutex> lock(launch_mutex_);
    if (launch_generation_ == generation) {
      command_line_.clear();
      backup_command_line_.clear();
    }
  }
  MANAGER_LOG(Info, "ProcessManager::DestroyProcessData", "DestroyProcessData");
}

void ProcessManager::SendCommand2(PeltoStringView text) {
  SendCommand(static_cast<uint32_t>(IpcMessageType::SdkCommand2), text);
}

void ProcessManager::SendCommand3(PeltoStringView text) {
  SendCommand(static_cast<uint32_t>(IpcMessageType::SdkCommand3), text);
}

void ProcessManager::SendCommand(uint32_t type, PeltoStringView text) {
  try {
    IpcMessageBuilder request(static_cast<uint32_t>(IpcMessageCategory::Process), type);
    request.message_.id = NextRequestId();
    // The view's length decides, so NUL bytes go whole; a view without data is empty text.
    request.WriteString(text.data != nullptr ? std::string(text.data, text.size) : std::string());
    std::lock_guard<std::mutex> lock(channel_mutex_);
    // Held for the whole wait, so a tear-down never runs UnInit beside this send.
    if (channel_) channel_->SendSyncMessage(&request.message_);
  } catch (const std::exception& e) {
    // A text beyond what a payload can carry, or a send that could not be queued.
    MANAGER_LOG(Error, "ProcessManager::SendCommand", "SendCommand failed: %s", e.what());
  }
}

void ProcessManager::SetDanmuSharedResourceUpdate(IPeltoDanmuSharedResourceUpdate* callback) {
  shared_resource_update_.store(callback);
}

void ProcessManager::SetDanmuClickMessageCallback(IPeltoDanmuClickMessageCallback* callback) {
  click_message_callback_.store(callback);
}

void ProcessManager::SetLogListener(IPeltoLogListener* listener) {
  ModuleLogger::GetInstance()->log_listener_.store(listener);
}

void ProcessManager::SetDanmuConfigChangeCallback(IPeltoDanmuConfigChangeCallback* callback) {
  config_change_callback_.store(callback);
}

void ProcessManager::SetGeneralEventCallback(IPeltoGeneralEventCallback* callback) {
  general_event_callback_.store(callback);
}

void ProcessManager::SetDanmuGeneralReportCallback(IPeltoDanmuGeneralReportCallback* callback) {
  general_report_callback_.store(callback);
}

void ProcessManager::SetDanmuGeneralMsgCallback(IPeltoDanmuGeneralMsgCallback* callback) {
  general_msg_callback_.store(callback);
}

namespace {

// Reads a request's fields in order, each with its own archive. False, logged once, when one
// cannot be decoded; the bytes themselves stay out of the log.
template <class Reads>
bool ReadFields(const IpcMessage& request, Reads reads) {
  try {
    IpcMessageBuilder fields(request.category, request.type, request.payload);
    reads(fields);
    return true;
  } catch (const std::exception&) {
    MANAGER_LOG(Warn, "ProcessManager::OnMessageReceived",
                "Request fields cannot be decoded: type:%u id:%lld",
                static_cast<unsigned>(request.type), static_cast<long long>(request.id));
    return false;
  }
}

// The rows whose one field is a string or a 32-bit integer. The target is read once, so a
// setter running meanwhile never splits the test from the call.
template <class Target>
void DeliverString(const std::atomic<Target*>& target_slot, const IpcMessage& request,
                   void (Target::*call)(PeltoStringView)) {
  Target* target = target_slot.load();
  if (target == nullptr) return;
  std::string s;
  if (ReadFields(request, [&](IpcMessageBuilder& f) { f.ReadString(s); })) (target->*call)(View(s));
}

template <class Target>
void DeliverInt32(const std::atomic<Target*>& target_slot, const IpcMessage& request,
                  void (Target::*call)(int)) {
  Target* target = target_slot.load();
  if (target == nullptr) return;
  int32_t v = 0;
  if (ReadFields(request, [&](IpcMessageBuilder& f) { f.ReadInt32(v); })) (target->*call)(v);
}

}  // namespace

IpcMessage ProcessManager::OnMessageReceived(const IpcMessage* request) {
  if (request == nullptr) return IpcMessage();
  const auto type = static_cast<IpcMessageType>(request->type);
  switch (type) {
    case IpcMessageType::SharedResourceNotify:
    case IpcMessageType::SharedResourceUpdate:
    case IpcMessageType::ClickMessage:
    case IpcMessageType::GlobalEvent:
    case IpcMessageType::ConfigChange:
    case IpcMessageType::GeneralEvent:
    case IpcMessageType::GeneralReport:
    case IpcMessageType::GeneralMsg:
      break;
    default:
      // Not a request of the child's; the default reply has kind None, which the child
      // ignores.
      return IpcMessage();
  }
  // The reply's own payload is empty: the request's bytes are read by a builder of their own.
  IpcMessageBuilder reply(request->category, request->type, std::string());
  reply.message_.id = request->id;

  switch (type) {
    case IpcMessageType::SharedResourceNotify:
      if (auto* target = shared_resource_update_.load()) target->OnSharedResourceNotify();
      break;
    case IpcMessageType::SharedResourceUpdate:
      if (auto* target = shared_resource_update_.load()) {
        uint64_t a = 0;
        int32_t b = 0;
        int32_t c = 0;
        if (ReadFields(*request,
                       [&](IpcMessageBuilder& f) { f.ReadUInt64(a).ReadInt32(b).ReadInt32(c); })) {
          target->OnSharedResourceUpdate(a, b, c);
        }
      }
      break;
    case IpcMessageType::ClickMessage:
      DeliverString(click_message_callback_, *request,
                    &IPeltoDanmuClickMessageCallback::OnClickMessage);
      break;
    case IpcMessageType::GlobalEvent:
      DeliverInt32(listener_, *request, &IProcessManagerListener::OnGlobalEvent);
      break;
    case IpcMessageType::ConfigChange:
      DeliverString(config_change_callback_, *request,
                    &IPeltoDanmuConfigChangeCallback::OnConfigChange);
      break;
    case IpcMessageType::GeneralEvent:
      DeliverInt32(general_event_callback_, *request, &IPeltoGeneralEventCallback::OnGeneralEvent);
      break;
    case IpcMessageType::GeneralReport:
      DeliverString(general_report_callback_, *request,
                    &IPeltoDanmuGeneralReportCallback::OnGeneralReport);
      break;
    case IpcMessageType::GeneralMsg:
      if (auto* target = general_msg_callback_.load()) {
        std::string s1;
        std::string s2;
        if (ReadFields(*request,
                       [&](IpcMessageBuilder& f) { f.ReadString(s1).ReadString(s2); })) {
          // The first string reaches the host as C text, so it ends at its first NUL.
          target->OnGeneralMsg(s1.c_str(), View(s2));
        }
      }
      break;
    default:
      break;
  }
  return reply.message_;
}
