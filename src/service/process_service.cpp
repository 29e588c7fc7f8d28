#include "service/process_service.h"

#include <exception>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "common/module_logger.h"
#include "ipc/ipc_message_builder.h"
#include "ipc/ipc_message_fields.h"
#include "log/sub_process_log.h"
#include "platform/win32.h"

namespace {

constexpr const wchar_t kSdkFile[] = L"PeltoCommand.dll";
constexpr const char kSdkEntry[] = "GetPeltoCommandSdkMgr";

// What the SDK lookups found, kept for later runs; null means look again.
HMODULE g_sdk_module = nullptr;
FARPROC g_sdk_entry = nullptr;

ProcessService::ChannelMaker g_channel_maker = nullptr;

std::shared_ptr<IIpcChannel> MakeClientChannel() {
  return std::make_shared<IpcChannel>(kIpcPipeBaseName, false);
}

// The status as the signed 32-bit number it is on the wire of Win32 codes.
std::wstring SignedStatusDecimal(unsigned long status) {
  return std::to_wstring(static_cast<int32_t>(static_cast<uint32_t>(status)));
}

// An SDK argument as the field it travels in. A view gives its bytes, NUL bytes included; it
// may be null when empty, and a null pointer with a length is taken as empty rather than read.
// C text gives its bytes up to its NUL, null as empty; a number goes as it is.
std::string FieldValue(PeltoStringView view) {
  if (view.data == nullptr) return std::string();
  return std::string(view.data, view.size);
}
std::string FieldValue(const char* text) {
  return text != nullptr ? std::string(text) : std::string();
}
template <class Number>
Number FieldValue(Number value) {
  return value;
}

}  // namespace

// ---- the exported interface ----

IProcessService::IProcessService() = default;
IProcessService::IProcessService(const IProcessService&) = default;
IProcessService& IProcessService::operator=(const IProcessService&) { return *this; }
IProcessService::~IProcessService() = default;

IProcessService& IProcessService::GetInstance() {
  // Never destroyed: in the in-process mode a Run is still blocked on a thread of the host
  // when the host exits, and the channel and SDK threads call into the service until then.
  static ProcessService* const instance = new ProcessService();
  return *instance;
}

// ---- ProcessService ----

ProcessService::ProcessService() {
  RegisterHandler(static_cast<uint32_t>(IpcMessageType::CloseWindow), &ProcessService::OnCloseWindow);
  RegisterHandler(static_cast<uint32_t>(IpcMessageType::SdkCommand2), &ProcessService::OnCommand2);
  RegisterHandler(static_cast<uint32_t>(IpcMessageType::SdkCommand3), &ProcessService::OnCommand3);
}

ProcessService::~ProcessService() {
  IPeltoLogListener* self = this;
  ModuleLogger::GetInstance()->log_listener_.compare_exchange_strong(self, nullptr);
  UnInitChannel();
}

void ProcessService::SetChannelMakerForTesting(ChannelMaker maker) { g_channel_maker = maker; }

void ProcessService::RegisterHandler(uint32_t type, Handler handler) {
  handlers_.emplace(type, handler);  // a type keeps its first handler
}

int ProcessService::Run() {
  std::lock_guard<std::mutex> run_lock(run_mutex_);
  static_cast<IPeltoLogListener*>(this)->OnLog(PeltoLogLevel::Info, L"Run");
  BindSdk();
  ModuleLogger::GetInstance()->log_listener_.store(static_cast<IPeltoLogListener*>(this));
  {
    // A run serves until its own channel fails; an earlier run's stop does not count.
    std::lock_guard<std::mutex> lock(stop_mutex_);
    stop_ = false;
  }
  int status = InitChannel();
  if (status != 0) {
    UnInitChannel();
    return status;
  }
  {
    std::unique_lock<std::mutex> lock(stop_mutex_);
    stop_cv_.wait(lock, [this] { return stop_; });
  }
  UnInitChannel();
  return 1;
}

void ProcessService::BindSdk() {
  if (g_sdk_module == nullptr) {
    g_sdk_module = GetModuleHandleW(kSdkFile);
    if (g_sdk_module == nullptr) g_sdk_module = LoadLibraryW(kSdkFile);
  }
  if (g_sdk_entry == nullptr) g_sdk_entry = GetProcAddress(g_sdk_module, kSdkEntry);
  sdk_mgr_ = nullptr;
  if (g_sdk_entry == nullptr) return;
  sdk_mgr_ = reinterpret_cast<GetPeltoCommandSdkMgrFn>(reinterpret_cast<void*>(g_sdk_entry))();
  if (sdk_mgr_ == nullptr) return;
  sdk_mgr_->SetDanmuSharedResourceUpdate(static_cast<IPeltoDanmuSharedResourceUpdate*>(this));
  sdk_mgr_->SetDanmuClickMessageCallback(static_cast<IPeltoDanmuClickMessageCallback*>(this));
  sdk_mgr_->SetDanmuGlobalCallback(static_cast<IPeltoDanmuGlobalCallback*>(this));
  sdk_mgr_->SetLogListener(static_cast<IPeltoLogListener*>(this));
  sdk_mgr_->SetDanmuConfigChangeCallback(static_cast<IPeltoDanmuConfigChangeCallback*>(this));
  sdk_mgr_->SetGeneralEventCallback(static_cast<IPeltoGeneralEventCallback*>(this));
  sdk_mgr_->SetDanmuGeneralReportCallback(static_cast<IPeltoDanmuGeneralReportCallback*>(this));
  sdk_mgr_->SetDanmuGeneralMsgCallback(static_cast<IPeltoDanmuGeneralMsgCallback*>(this));
}

int ProcessService::InitChannel() {
  {
    std::lock_guard<std::recursive_mutex> lock(channel_mutex_);
    setting_up_ = true;
  }
  // The set-up runs before the channel is published, outside channel_mutex_: SetListener
  // takes the channel's listener lock, under which a dispatch takes channel_mutex_ (a sink
  // the SDK calls inside a command), so the two locks are never taken the other way round.
  // Meanwhile a sink waits in SendToHost for the outcome, with channel_mutex_ let go.
  std::shared_ptr<IIpcChannel> channel;
  try {
    channel = g_channel_maker != nullptr ? g_channel_maker() : MakeClientChannel();
  } catch (const std::exception&) {
    // Threads or memory the channel needs are not to be had: reported as no channel.
  }
  int status = -1;
  try {
    status = SetUpChannel(channel.get());
  } catch (const std::exception&) {
    // No memory for a log line: the set-up counts as failed, and its end below comes all the
    // same, or the waiting sinks would wait for ever.
  }
  {
    // A channel that failed is stored too, for Run's UnInitChannel, but sends nothing.
    std::lock_guard<std::recursive_mutex> lock(channel_mutex_);
    channel_ = std::move(channel);
    channel_up_ = channel_ && status == 0;
    setting_up_ = false;
  }
  set_up_cv_.notify_all();
  return status;
}

int ProcessService::SetUpChannel(IIpcChannel* channel) {
  IPeltoLogListener* log = this;
  if (channel == nullptr) {
    log->OnLog(PeltoLogLevel::Info, L"nullptr == channel_");
    return -1;
  }
  channel->SetListener(this);
  unsigned long result = channel->Init();
  if (result != 0) {
    log->OnLog(PeltoLogLevel::Info,
               (L"channel_->Init fail, ret=" + SignedStatusDecimal(result)).c_str());
  } else {
    result = channel->ConnectServer();
    if (result != 0) {
      log->OnLog(PeltoLogLevel::Info,
                 (L"ConnectServer fail, ret=" + SignedStatusDecimal(result)).c_str());
    }
  }
  if (result == 0) log->OnLog(PeltoLogLevel::Info, L"InitChannel success");
  return static_cast<int>(static_cast<uint32_t>(result));
}

void ProcessService::UnInitChannel() {
  // The channel leaves channel_ under the lock, and is shut outside it. SetListener waits for
  // a dispatch in progress, and a dispatch can be inside the SDK, whose sink may be waiting
  // for channel_mutex_ in SendToHost: holding the lock here would make the two wait on each
  // other. Once the channel is out, such a sink finds none and returns at once.
  std::shared_ptr<IIpcChannel> channel;
  {
    std::lock_guard<std::recursive_mutex> lock(channel_mutex_);
    channel = std::move(channel_);
    channel_.reset();
    channel_up_ = false;
  }
  if (!channel) return;
  channel->SetListener(nullptr);
  channel->UnInit();
}

IpcMessage ProcessService::SendToHost(const IpcMessage* request) {
  std::unique_lock<std::recursive_mutex> lock(channel_mutex_);
  // A sink that comes while the channel is set up is sent once it is up. The wait lets
  // channel_mutex_ go, so neither the set-up nor a tear-down waits for the sink.
  set_up_cv_.wait(lock, [this] { return !setting_up_; });
  if (!channel_up_) return IpcMessage();
  return channel_->SendSyncMessage(request);
}

IpcMessage ProcessService::OnMessageReceived(const IpcMessage* request) {
  try {
    auto it = handlers_.find(request->type);
    if (it != handlers_.end()) return (this->*(it->second))(request);
    IpcMessageBuilder reply(request->category, request->type, std::string());
    reply.message_.id = request->id;
    return reply.message_;
  } catch (const std::exception&) {
    // Only memory can run out here; the reply the host gets is then the failure reply.
    return IpcMessage();
  }
}

void ProcessService::OnChannelConneted(const IpcMessage* /*hello*/) {}

void ProcessService::OnChannelError(int /*code*/) {
  std::lock_guard<std::mutex> lock(stop_mutex_);
  stop_ = true;
  stop_cv_.notify_one();
}

IpcMessage ProcessService::OnCloseWindow(const IpcMessage* request) {
  IpcMessageBuilder reply(request->category, request->type, request->payload);
  reply.message_.id = request->id;
  uint64_t window = 0;
  try {
    std::tie(window) = ReadFields<IpcMessageType::CloseWindow>(reply);
  } catch (const std::exception&) {
    return reply.message_;
  }
  SendMessageW(reinterpret_cast<HWND>(static_cast<uintptr_t>(window)), WM_CLOSE, 0, 0);
  return reply.message_;
}

IpcMessage ProcessService::OnCommand2(const IpcMessage* request) {
  return OnCommand<IpcMessageType::SdkCommand2>(request, &IPeltoCommandSdkMgr::HandleCommand2);
}

IpcMessage ProcessService::OnCommand3(const IpcMessage* request) {
  return OnCommand<IpcMessageType::SdkCommand3>(request, &IPeltoCommandSdkMgr::HandleCommand3);
}

template <IpcMessageType Type>
IpcMessage ProcessService::OnCommand(const IpcMessage* request, SdkCommand command_slot) {
  IpcMessageBuilder reply(request->category, request->type, request->payload);
  reply.message_.id = request->id;
  std::string command;
  try {
    std::tie(command) = ReadFields<Type>(reply);
  } catch (const std::exception&) {
    return reply.message_;
  }
  // The text is read also without a manager, and then dropped.
  if (sdk_mgr_ != nullptr) {
    (sdk_mgr_->*command_slot)(PeltoStringView{command.data(), command.size()});
  }
  return reply.message_;
}

template <IpcMessageType Type, class... Arguments>
void ProcessService::Forward(const Arguments&... arguments) {
  static_assert(std::is_same_v<IpcFieldsOf<Type>, std::tuple<decltype(FieldValue(arguments))...>>,
                "the callback's arguments are the message's fields, in order");
  try {
    IpcMessageBuilder request(static_cast<uint32_t>(IpcMessageCategory::Process),
                              static_cast<uint32_t>(Type));
    request.message_.id = NextRequestId();
    WriteFields<Type>(request, IpcFieldsOf<Type>(FieldValue(arguments)...));
    SendToHost(&request.message_);
  } catch (const std::exception&) {
    // A field beyond what a payload can carry, or no memory for it: the callback is lost, and
    // nothing is thrown into the SDK.
  }
}

void ProcessService::OnSharedResourceNotify() { Forward<IpcMessageType::SharedResourceNotify>(); }

void ProcessService::OnSharedResourceUpdate(uint64_t a, int32_t b, int32_t c) {
  Forward<IpcMessageType::SharedResourceUpdate>(a, b, c);
}

void ProcessService::OnClickMessage(PeltoStringView message) {
  Forward<IpcMessageType::ClickMessage>(message);
}

void ProcessService::OnGlobalEvent(int event) { Forward<IpcMessageType::GlobalEvent>(event); }

void ProcessService::OnLog(PeltoLogLevel level, const wchar_t* text) {
  SubProcessLog::GetInstance().DoLogW(level, text);
}

void ProcessService::OnConfigChange(PeltoStringView config) {
  Forward<IpcMessageType::ConfigChange>(config);
}

void ProcessService::OnGeneralEvent(int event) { Forward<IpcMessageType::GeneralEvent>(event); }

void ProcessService::OnGeneralReport(PeltoStringView report) {
  Forward<IpcMessageType::GeneralReport>(report);
}

void ProcessService::OnGeneralMsg(const char* name, PeltoStringView message) {
  Forward<IpcMessageType::GeneralMsg>(name, message);
}
