// Types shared by the host application, the child executable, the SDK and the library.
// Everything here has one layout on every compiler, so only plain types cross the boundary.
#pragma once

#include <cstddef>
#include <cstdint>

// Log levels shared with the host and the SDK.
enum class PeltoLogLevel : int {
  Info = 2,
  Warn = 3,
  Error = 4,
};

// A narrow string passed by value: pointer, then length. Not NUL-terminated in general.
struct PeltoStringView {
  const char* data;
  size_t size;
};

// The SDK's callback interfaces. They are plain slot tables without a destructor slot, so
// nobody deletes through them. On the child side the library implements all eight and the SDK
// calls them from any thread of its own; each call but OnLog is sent to the host and returns
// once the host's object has returned (at most one second later). On the host side the host
// implements them (the global event reaches IProcessManagerListener instead) and the library
// calls them one at a time on one thread of its own. String views and the message name are
// valid only during the call; copy what must outlive it.
struct IPeltoDanmuSharedResourceUpdate {
  virtual void OnSharedResourceNotify() = 0;
  virtual void OnSharedResourceUpdate(uint64_t a, int32_t b, int32_t c) = 0;
};

struct IPeltoDanmuClickMessageCallback {
  virtual void OnClickMessage(PeltoStringView message) = 0;
};

struct IPeltoDanmuGlobalCallback {
  virtual void OnGlobalEvent(int event) = 0;
};

// Log lines: on the host side the library's own, on the child side the SDK's, which go to the
// child's log file. `text` is valid only during the call.
struct IPeltoLogListener {
  virtual void OnLog(PeltoLogLevel level, const wchar_t* text) = 0;
};

struct IPeltoDanmuConfigChangeCallback {
  virtual void OnConfigChange(PeltoStringView config) = 0;
};

struct IPeltoGeneralEventCallback {
  virtual void OnGeneralEvent(int event) = 0;
};

struct IPeltoDanmuGeneralReportCallback {
  virtual void OnGeneralReport(PeltoStringView report) = 0;
};

struct IPeltoDanmuGeneralMsgCallback {
  virtual void OnGeneralMsg(const char* name, PeltoStringView message) = 0;
};

// How LaunchSubProcess starts the child side.
enum class ProcessRunMode : uint32_t {
  Normal = 0,  // a separate process
  Fake = 1,    // the child entry on a thread of the host
};

// The host's launch record; the host owns it and its strings, which LaunchSubProcess reads
// during the call only. Only the two executable paths may be null. The strings after them go
// to the child's command line, of which the child itself reads only log_dir; they may hold
// blanks and double quotes and end in backslashes ("C:\logs\"), and the child reads each
// back exactly. The executable paths must not hold a double quote.
struct ProcessRunParams {
  uint32_t run_mode;  // a ProcessRunMode value; any other starts nothing and only waits
  const wchar_t* backup_exe_path;  // tried second; may be null
  const wchar_t* exe_path;         // tried first; may be null
  const wchar_t* log_dir;  // where the child writes its log file; empty for none
  const wchar_t* log_zip;
  const wchar_t* version;
  uint64_t reserved;  // never read
  const wchar_t* guid;
  const wchar_t* appdata_path;
  uint64_t current_video_adapter;
};

static_assert(sizeof(void*) == 8, "the launch record is laid out for 64-bit targets");
static_assert(offsetof(ProcessRunParams, run_mode) == 0, "ProcessRunParams layout");
static_assert(offsetof(ProcessRunParams, backup_exe_path) == 8, "ProcessRunParams layout");
static_assert(offsetof(ProcessRunParams, exe_path) == 16, "ProcessRunParams layout");
static_assert(offsetof(ProcessRunParams, log_dir) == 24, "ProcessRunParams layout");
static_assert(offsetof(ProcessRunParams, log_zip) == 32, "ProcessRunParams layout");
static_assert(offsetof(ProcessRunParams, version) == 40, "ProcessRunParams layout");
static_assert(offsetof(ProcessRunParams, reserved) == 48, "ProcessRunParams layout");
static_assert(offsetof(ProcessRunParams, guid) == 56, "ProcessRunParams layout");
static_assert(offsetof(ProcessRunParams, appdata_path) == 64, "ProcessRunParams layout");
static_assert(offsetof(ProcessRunParams, current_video_adapter) == 72, "ProcessRunParams layout");
static_assert(sizeof(ProcessRunParams) == 80, "ProcessRunParams layout");

// Status codes of the launch work and the child entry.
enum class ProcessErrorCode : int {
  Success = 0,
  ServiceRunFailed = 11090001,
  SocketInitFailed = 11090011,
  InitChannelFailed = 11090012,
  WaitConnectedTimeout = 11090013,
  CreateProcessFailed = 11090014,
  LoadLibraryFailed = 11090015,
  GetProcAddressFailed = 11090016,
};
