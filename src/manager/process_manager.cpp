#include "manager/process_manager.h"

#include <chrono>
#include <cwctype>
#include <exception>
#include <memory>
#include <new>
#include <thread>
#include <utility>

#include <pplx/pplxtasks.h>

#include "common/module_logger.h"
#include "common/vd_thread_safe_scheduler.h"
#include "ipc/ipc_message_builder.h"
#include "ipc/ipc_message_fields.h"
#include "platform/child_startup.h"
#include "platform/current_module.h"
#include "platform/path_separator.h"
#include "platform/win32.h"

namespace {

constexpr const char kLogModule[] = "PeltoProcessManager";
// The file name the log lines carry, the same on every build whatever path the compiler saw.
constexpr const char kLogFile[] = "process_manager.cpp";

constexpr wchar_t kChildMutexName[] = L"{1F91C466-648D-4C14-A436-021501150BAF}";
constexpr wchar_t kChildProcessName[] = L"Quillion.exe";
constexpr wchar_t kLibraryFileName[] = L"PeltoMultiProcess.dll";
constexpr char kChildEntryName[] = "MutilProcessMain";
constexpr wchar_t kInProcessCommandLine[] = L"test";
constexpr size_t kReaderBufferSize = 102400;
// One byte stays for the terminator behind the longest read.
constexpr DWORD kReaderReadSize = kReaderBufferSize - 1;
constexpr size_t kModulePathSize = 260;
constexpr auto kConnectWait = std::chrono::milliseconds(5000);

#define MANAGER_LOG(level, ...)                                                         \
  ModuleLogger::GetInstance()->Log(static_cast<int>(PeltoLogLevel::level), kLogModule, \
                                   kLogFile, __LINE__, __func__, __VA_ARGS__)

using ChildEntry = int (*)(const wchar_t*);

constexpr int Status(ProcessErrorCode code) { return static_cast<int>(code); }

PeltoStringView View(const std::string& text) { return PeltoStringView{text.data(), text.size()}; }

bool HasText(const wchar_t* path) { return path != nullptr && path[0] != L'\0'; }

std::shared_ptr<void> OwnHandle(HANDLE handle) {
  if (!handle) return nullptr;
  return std::shared_ptr<void>(handle, [](HANDLE h) { CloseHandle(h); });
}

// _wcsicmp's comparison of whole names, in the characters a process name is made of.
bool EqualIgnoringCase(const wchar_t* a, const wchar_t* b) {
  for (; *a && *b; ++a, ++b) {
    if (std::towlower(static_cast<wint_t>(*a)) != std::towlower(static_cast<wint_t>(*b))) {
      return false;
    }
  }
  return *a == *b;
}

// The child splits its line by CommandLineToArgvW's rules, under which backslashes count only
// before a quote. Those are doubled, the closing quote's as well as an inner quote's, and an
// inner quote takes one more to stand as a literal; every other backslash stays as it is, so
// a value without a quote or a trailing backslash is written as it always was.
void AppendOption(std::wstring& line, const wchar_t* option, const wchar_t* value) {
  line += L" \"";
  line += option;
  size_t backslashes = 0;
  for (const wchar_t* c = value; c && *c; ++c) {
    if (*c == L'\\') {
      ++backslashes;
      continue;
    }
    if (*c == L'"') line.append(backslashes + 1, L'\\');
    line.append(backslashes, L'\\');
    backslashes = 0;
    line += *c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

std::wstring UnsignedDecimal(uint64_t value) {
  wchar_t digits[20];
  size_t count = 0;
  do {
    digits[count++] = static_cast<wchar_t>(L'0' + value % 10);
    value /= 10;
  } while (value != 0);
  std::wstring text;
  while (count > 0) text += digits[--count];
  return text;
}

// The mutex exists while an earlier child runs; that child is then ended so that the new
// one does not meet it on the fixed pipe names. The mutex is only probed, never kept.
void EndStaleChild() {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, kChildMutexName);
  const bool exists = GetLastError() == ERROR_ALREADY_EXISTS;
  if (exists) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot != INVALID_HANDLE_VALUE) {
      PROCESSENTRY32W entry{};
      entry.dwSize = sizeof entry;
      bool found = false;
      for (BOOL more = Process32FirstW(snapshot, &entry); more;
           more = Process32NextW(snapshot, &entry)) {
        found = EqualIgnoringCase(entry.szExeFile, kChildProcessName);
        if (found) break;
      }
      CloseHandle(snapshot);
      if (found) {
        HANDLE stale = OpenProcess(PROCESS_TERMINATE, FALSE, entry.th32ProcessID);
        if (stale) {
          TerminateProcess(stale, 0);
          CloseHandle(stale);
        }
      }
    }
  }
  if (mutex) CloseHandle(mutex);
}

// The reader thread: keeps the last read's text until the pipe breaks, then waits for the
// child and logs its exit. The buffer is made once, so the memory does not grow with the
// child's output.
void ReadChildOutput(HANDLE process, HANDLE thread, std::shared_ptr<void> read_end) {
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kReaderBufferSize]());
  if (buffer && read_end) {
    DWORD read = 0;
    while (ReadFile(read_end.get(), buffer.get(), kReaderReadSize, &read, nullptr)) {
      buffer[read] = '\0';
    }
  }
  const std::string text = buffer ? std::string(buffer.get()) : std::string();
  buffer.reset();
  WaitForSingleObject(process, INFINITE);
  DWORD exit_code = 0;
  if (!GetExitCodeProcess(process, &exit_code)) exit_code = 0;
  CloseHandle(process);
  CloseHandle(thread);
  MANAGER_LOG(Info, "Process exit: %d ----%s ", static_cast<int>(exit_code), text.c_str());
}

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

// ---- the child's start ----

std::wstring ProcessManager::BuildCommandLine(bool primary, const ProcessRunParams& params) {
  const wchar_t* exe_path = primary ? params.exe_path : params.backup_exe_path;
  // The program name ends at its next quote and takes no escapes, so the path goes in as it
  // stands: a trailing backslash is read back as written.
  std::wstring line = L"\"";
  if (exe_path) line += exe_path;
  line += L'"';
  AppendOption(line, L"-guid=", params.guid);
  AppendOption(line, L"-appdata_path=", params.appdata_path);
  AppendOption(line, L"-version=", params.version);
  AppendOption(line, L"-log_dir=", params.log_dir);
  AppendOption(line, L"-log_zip=", params.log_zip);
  AppendOption(line, L"-current_video_adapter=",
               UnsignedDecimal(params.current_video_adapter).c_str());
  return line;
}

int ProcessManager::CreateNormalProcess(const std::wstring& command_line) {
  EndStaleChild();

  // Only the child's end is inheritable: the host's read end never reaches a child, and the
  // start-up information hands the write end to this child alone.
  SECURITY_ATTRIBUTES inheritable{};
  inheritable.nLength = sizeof inheritable;
  inheritable.lpSecurityDescriptor = nullptr;
  inheritable.bInheritHandle = TRUE;
  HANDLE read_handle = nullptr;
  HANDLE write_handle = nullptr;
  if (!CreatePipe(&read_handle, &write_handle, &inheritable, 0)) {
    MANAGER_LOG(Error, "Create pipe failed: error_code:%d ", static_cast<int>(GetLastError()));
    read_handle = nullptr;
    write_handle = nullptr;
  } else if (!SetHandleInformation(read_handle, HANDLE_FLAG_INHERIT, 0)) {
    MANAGER_LOG(Error, "Create pipe failed: error_code:%d ", static_cast<int>(GetLastError()));
    CloseHandle(read_handle);
    CloseHandle(write_handle);
    read_handle = nullptr;
    write_handle = nullptr;
  }
  std::shared_ptr<void> read_end = OwnHandle(read_handle);
  std::shared_ptr<void> write_end = OwnHandle(write_handle);

  pelto::platform::ChildStartup startup(write_handle);
  MANAGER_LOG(Info, "Create process: %s", ConvertWideToUtf8(command_line).c_str());
  // CreateProcessW may write into the command line.
  std::wstring writable = command_line;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, &writable[0], nullptr, nullptr, startup.inherit_handles(),
                      startup.creation_flags(), nullptr, nullptr, startup.startup_info(),
                      &info)) {
    MANAGER_LOG(Error, "Create process failed: %d ", static_cast<int>(GetLastError()));
    return static_cast<int>(ProcessErrorCode::CreateProcessFailed);
  }
  MANAGER_LOG(Info, "Create process complete.");
  // The host's copy of the write end goes now, so the pipe breaks once the child is done.
  write_end.reset();
  try {
    std::thread(ReadChildOutput, info.hProcess, info.hThread, read_end).detach();
  } catch (const std::exception&) {
    // The child runs and may still connect; only its exit goes unlogged.
    MANAGER_LOG(Error, "Start reader thread failed.");
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
  }
  return static_cast<int>(ProcessErrorCode::Success);
}

int ProcessManager::CreateFakeProcess() {
  wchar_t module_path[kModulePathSize] = {};
  const DWORD length =
      GetModuleFileNameW(pelto::platform::CurrentModule(), module_path, kModulePathSize);
  // A path that fills the buffer has been cut, and its last separator then names some parent
  // directory, from which no library may be loaded. The cut fills the buffer whether or not
  // it leaves room for a terminator, and not every system sets an error code for it.
  if (length == 0 || length >= kModulePathSize) {
    const DWORD error = length == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER;
    MANAGER_LOG(Error, "LoadLibrary failed: %d ", static_cast<int>(error));
    return static_cast<int>(ProcessErrorCode::LoadLibraryFailed);
  }
  std::wstring path(module_path, length);
  const size_t separator = path.rfind(pelto::platform::kWidePathSeparator);
  if (separator != std::wstring::npos) path.erase(separator);
  path += pelto::platform::kWidePathSeparator;
  path += kLibraryFileName;

  // Never freed: the entry's thread runs in it for as long as the child side lives.
  HMODULE library = LoadLibraryW(path.c_str());
  if (!library) {
    MANAGER_LOG(Error, "LoadLibrary failed: %d ", static_cast<int>(GetLastError()));
    return static_cast<int>(ProcessErrorCode::LoadLibraryFailed);
  }
  FARPROC address = GetProcAddress(library, kChildEntryName);
  if (!address) return static_cast<int>(ProcessErrorCode::GetProcAddressFailed);
  // Through the generic function pointer type, which converts to any other without warnings.
  auto entry = reinterpret_cast<ChildEntry>(reinterpret_cast<void (*)()>(address));
  try {
    std::thread([entry] {
      const std::wstring command_line = kInProcessCommandLine;
      entry(command_line.c_str());
    }).detach();
  } catch (const std::exception&) {
    return static_cast<int>(ProcessErrorCode::ServiceRunFailed);
  }
  return static_cast<int>(ProcessErrorCode::Success);
}

std::string ConvertWideToUtf8(const std::wstring& text) {
  if (text.empty() || text[0] == L'\0') return std::string();
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return std::string();
  std::string result(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, &result[0], size, nullptr, nullptr);
  while (!result.empty() && result.back() == '\0') result.pop_back();
  return result;
}

// ---- launch, connection and tear-down ----

template <class Body>
void ProcessManager::QueueTask(Body body) {
  try {
    // The handle is dropped at once: nobody reads the result, and nothing may escape the task.
    pplx::create_task(
        [body]() -> int {
          try {
            body();
          } catch (const std::exception& e) {
            MANAGER_LOG(Error, "task failed: %s", e.what());
          }
          return 0;
        },
        pplx::task_options(scheduler_));
  } catch (const std::exception& e) {
    MANAGER_LOG(Error, "task not queued: %s", e.what());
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
    QueueTask([this] { LaunchTask(); });
  } catch (const std::exception& e) {
    MANAGER_LOG(Error, "LaunchSubProcess failed: %s", e.what());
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
      MANAGER_LOG(Error, "InitChannel failed: error_code:%d ", result);
      DestroyProcessData(settings.generation);
      return;
    }
    result = StartChild(settings);
    if (result != 0) {
      MANAGER_LOG(Error, "CreateProcess failed: error_code:%d ", result);
      DestroyProcessData(settings.generation);
      return;
    }
    if (WaitConnected() != 0) {
      MANAGER_LOG(Error, "WaitConnected time out");
      DestroyProcessData(settings.generation);
    }
  } catch (const std::exception& e) {
    // A launch that cannot go on must not stay half set up: the host hears false as for
    // any other failed launch.
    MANAGER_LOG(Error, "LaunchTask failed: %s", e.what());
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
      channel_ = std::make_shared<IpcChannel>(kIpcPipeBaseName, true);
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
  MANAGER_LOG(Info, "OnChannelConneted");
  SetConnectStatus(true);
  try {
    connected_promise_.set_value(0);
  } catch (const std::future_error&) {
    // A repeated hello: the launch has its signal already.
  }
}

void ProcessManager::SetConnectStatus(bool connected) {
  MANAGER_LOG(Info, "SetConnectStatus: %d", connected ? 1 : 0);
  std::lock_guard<std::mutex> lock(listener_mutex_);
  IProcessManagerListener* listener = listener_.load();
  if (listener != nullptr) listener->OnConnectStatus(connected);
}

void ProcessManager::OnChannelError(int /*code*/) {
  MANAGER_LOG(Error, "OnChannelError");
  DestroySubProcess();
}

int ProcessManager::DestroySubProcess() {
  // Never torn down here: the tear-down waits for the channel's listener lock, which this
  // thread holds, and UnInit stops this very thread.
  std::lock_guard<std::mutex> lock(launch_mutex_);
  const uint64_t generation = launch_generation_;
  QueueTask([this, generation] { DestroyTask(generation); });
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
  MANAGER_LOG(Info, "DestroyProcessData");
}

void ProcessManager::SendCommand2(PeltoStringView text) {
  SendCommand<IpcMessageType::SdkCommand2>(text);
}

void ProcessManager::SendCommand3(PeltoStringView text) {
  SendCommand<IpcMessageType::SdkCommand3>(text);
}

template <IpcMessageType Type>
void ProcessManager::SendCommand(PeltoStringView text) {
  try {
    IpcMessageBuilder request(static_cast<uint32_t>(IpcMessageCategory::Process),
                              static_cast<uint32_t>(Type));
    request.message_.id = NextRequestId();
    // The view's length decides, so NUL bytes go whole; a view without data is empty text.
    WriteFields<Type>(request,
                      {text.data != nullptr ? std::string(text.data, text.size) : std::string()});
    std::lock_guard<std::mutex> lock(channel_mutex_);
    // Held for the whole wait, so a tear-down never runs UnInit beside this send.
    if (channel_) channel_->SendSyncMessage(&request.message_);
  } catch (const std::exception& e) {
    // A text beyond what a payload can carry, or a send that could not be queued.
    MANAGER_LOG(Error, "SendCommand failed: %s", e.what());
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

// Reads the fields of a request of `Type`. False, logged once, when one cannot be decoded;
// the bytes themselves stay out of the log.
template <IpcMessageType Type>
bool ReadRequestFields(const IpcMessage& request, IpcFieldsOf<Type>& fields) {
  try {
    IpcMessageBuilder reader(request.category, request.type, request.payload);
    fields = ReadFields<Type>(reader);
    return true;
  } catch (const std::exception&) {
    MANAGER_LOG(Warn, "Request fields cannot be decoded: type:%u id:%lld",
                static_cast<unsigned>(request.type), static_cast<long long>(request.id));
    return false;
  }
}

// A decoded field as the host's slot takes it: a number as it is, a string as a view of the
// decoded text, or as that text in C form where the slot takes one, so it ends at its first
// NUL. A field that does not fit its parameter has no overload and does not compile.
template <class Parameter>
struct As {};
template <class Number>
Number HostArgument(As<Number>, const Number& value) {
  return value;
}
PeltoStringView HostArgument(As<PeltoStringView>, const std::string& text) { return View(text); }
const char* HostArgument(As<const char*>, const std::string& text) { return text.c_str(); }

// One row of the dispatch: a request of `Type` becomes a call of the target's slot with the
// request's fields, which live until the call returns. False for a request of another type.
// The target is loaded once, so a setter running meanwhile never splits the test from the
// call; without a target nothing is read.
template <IpcMessageType Type, class Target, class... Parameters>
bool Serve(const IpcMessage& request, const std::atomic<Target*>& target_slot,
           void (Target::*slot)(Parameters...)) {
  if (request.type != static_cast<uint32_t>(Type)) return false;
  Target* target = target_slot.load();
  if (target == nullptr) return true;
  IpcFieldsOf<Type> fields;
  if (!ReadRequestFields<Type>(request, fields)) return true;
  std::apply(
      [&](const auto&... field) { (target->*slot)(HostArgument(As<Parameters>{}, field)...); },
      fields);
  return true;
}

}  // namespace

IpcMessage ProcessManager::OnMessageReceived(const IpcMessage* request) {
  if (request == nullptr) return IpcMessage();
  using T = IpcMessageType;
  const IpcMessage& r = *request;
  const bool served =
      Serve<T::SharedResourceNotify>(r, shared_resource_update_,
                                     &IPeltoDanmuSharedResourceUpdate::OnSharedResourceNotify) ||
      Serve<T::SharedResourceUpdate>(r, shared_resource_update_,
                                     &IPeltoDanmuSharedResourceUpdate::OnSharedResourceUpdate) ||
      Serve<T::ClickMessage>(r, click_message_callback_,
                             &IPeltoDanmuClickMessageCallback::OnClickMessage) ||
      Serve<T::GlobalEvent>(r, listener_, &IProcessManagerListener::OnGlobalEvent) ||
      Serve<T::ConfigChange>(r, config_change_callback_,
                             &IPeltoDanmuConfigChangeCallback::OnConfigChange) ||
      Serve<T::GeneralEvent>(r, general_event_callback_,
                             &IPeltoGeneralEventCallback::OnGeneralEvent) ||
      Serve<T::GeneralReport>(r, general_report_callback_,
                              &IPeltoDanmuGeneralReportCallback::OnGeneralReport) ||
      Serve<T::GeneralMsg>(r, general_msg_callback_, &IPeltoDanmuGeneralMsgCallback::OnGeneralMsg);
  // Not a request of the child's; the default reply has kind None, which the child ignores.
  if (!served) return IpcMessage();
  // The reply's own payload is empty: the request's bytes were read by a builder of their own.
  IpcMessageBuilder reply(request->category, request->type, std::string());
  reply.message_.id = request->id;
  return reply.message_;
}
