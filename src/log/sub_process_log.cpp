#include "log/sub_process_log.h"

#include <log4cplus/asyncappender.h>
#include <log4cplus/config.hxx>
#include <log4cplus/fileappender.h>
#include <log4cplus/layout.h>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <cstring>
#include <cwchar>
#include <memory>
#include <type_traits>
#include <vector>

#include "log/windows_version.h"
#include "platform/path_separator.h"

namespace {

using pelto::platform::kWidePathSeparator;

constexpr char kLogName[] = "Halvio.exe[PeltoSubProcess]";
constexpr long kMaxFileSize = 20971520;
constexpr int kMaxBackupIndex = 2;
constexpr unsigned kQueueLength = 77;
constexpr size_t kMaxPathLength = 260;
constexpr int kFlushLines = 10;

// Narrow log4cplus (Debian's build): each line arrives as the file's bytes, which the narrow
// stream passes on unchanged.
struct NarrowText {
  using Char = char;
  static std::string Path(const std::wstring& path) {
    // The narrow file functions take the ANSI code page (UTF-8 on POSIX).
    const int n = WideCharToMultiByte(CP_ACP, 0, path.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return std::string();
    std::string narrow(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, path.c_str(), -1, &narrow[0], n, nullptr, nullptr);
    narrow.pop_back();
    return narrow;
  }
  static void Imbue(log4cplus::FileAppenderBase& file, LogFileEncoding) {
    file.imbue(std::locale::classic());
  }
  template <typename Stream>
  static void Put(Stream& stream, const wchar_t* text, LogFileEncoding encoding) {
    WriteLogText(stream, text, std::wcslen(text), encoding);
  }
};

// Wide log4cplus (the Windows build): the text goes in as it is; the imbued conversion makes
// the same bytes.
struct WideText {
  using Char = wchar_t;
  static const std::wstring& Path(const std::wstring& path) { return path; }
  static void Imbue(log4cplus::FileAppenderBase& file, LogFileEncoding encoding) {
    file.imbue(LogFileLocale(encoding));
  }
  template <typename Stream>
  static void Put(Stream& stream, const wchar_t* text, LogFileEncoding) {
    stream << text;
  }
};

// log4cplus's own configuration tells the two builds apart, here alone.
#if defined(UNICODE)
using Log4cplusText = WideText;
#else
using Log4cplusText = NarrowText;
#endif
static_assert(std::is_same_v<Log4cplusText::Char, log4cplus::tchar>,
              "the text branch follows log4cplus's character type");

const log4cplus::tstring& LogName() {
  static const log4cplus::tstring name(kLogName, kLogName + std::strlen(kLogName));
  return name;
}

// The process-wide version kind: set by SetVersionKind, or by Init from GetWindowsVersionKind
// while it is still 0; read only by Init.
std::atomic<int32_t> g_version_kind{0};

bool IsDirectory(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Every prefix that ends just after a separator, from the shortest, then the directory
// itself; the appender makes no directory of its own.
void MakeDirectoryLevels(const std::wstring& log_dir) {
  std::vector<std::wstring> levels;
  for (size_t i = 0; i < log_dir.size(); ++i) {
    if (log_dir[i] == kWidePathSeparator) levels.push_back(log_dir.substr(0, i + 1));
  }
  levels.push_back(log_dir);
  for (const std::wstring& level : levels) {
    if (IsDirectory(level)) continue;
    // A level that another process made since the test serves as well.
    if (!CreateDirectoryW(level.c_str(), nullptr) && !IsDirectory(level)) return;
  }
}

// Logs as log4cplus's macros do, without a source file or line.
void ForcedLog(const log4cplus::Logger& logger, log4cplus::LogLevel level,
               log4cplus::tostringstream& text, const char* function) {
  log4cplus::detail::macro_forced_log(logger, level, text.str(), nullptr, -1, function);
}

}  // namespace

// A DoLogW call inside the log: admitted unless UnInit has begun or the log is closed.
// UnInit stores closing_ and then reads in_flight_; a call adds to in_flight_ and then reads
// closing_. Both are sequentially consistent, so at least one side sees the other: UnInit
// waits for the call, or the call stays out.
class SubProcessLog::InFlight {
 public:
  explicit InFlight(SubProcessLog& log) : log_(log) {
    log_.in_flight_.fetch_add(1);
    admitted_ = !log_.closing_.load() && log_.inited_.load();
  }
  ~InFlight() {
    if (log_.in_flight_.fetch_sub(1) == 1 && log_.closing_.load()) {
      std::lock_guard<std::mutex> lock(log_.drained_mutex_);
      log_.drained_.notify_all();
    }
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

  bool admitted() const { return admitted_; }

 private:
  SubProcessLog& log_;
  bool admitted_;
};

SubProcessLog& SubProcessLog::GetInstance() {
  static SubProcessLog instance;
  return instance;
}

std::wstring SubProcessLog::LogFileName(const SYSTEMTIME& now, DWORD process_id) {
  auto n = [](unsigned long value) { return std::to_wstring(value); };
  std::wstring name = L"/";
  name.append(kLogName, kLogName + std::strlen(kLogName));
  name += L"[" + n(now.wYear) + L"-" + n(now.wMonth) + L"-" + n(now.wDay) + L" " +
          n(now.wHour) + L"-" + n(now.wMinute) + L"-" + n(now.wSecond) + L"-" +
          n(now.wMilliseconds) + L"][" + n(process_id) + L"].log";
  return name;
}

void SubProcessLog::SetVersionKind(int32_t kind) { g_version_kind = kind; }

bool SubProcessLog::Init(const std::wstring& log_dir) {
  if (inited_) return true;
  SYSTEMTIME now{};
  GetLocalTime(&now);
  return InitAt(log_dir, now, GetCurrentProcessId());
}

bool SubProcessLog::InitAt(const std::wstring& log_dir, const SYSTEMTIME& now,
                           DWORD process_id) {
  std::lock_guard<std::mutex> lifecycle(lifecycle_mutex_);
  if (inited_) return true;
  log4cplus::initialize();

  const std::wstring path = log_dir + LogFileName(now, process_id);
  if (path.size() > kMaxPathLength) return false;
  log_file_path_ = path;

  MakeDirectoryLevels(log_dir);

  log4cplus::SharedAppenderPtr file(new log4cplus::RollingFileAppender(
      Log4cplusText::Path(path), kMaxFileSize, kMaxBackupIndex, false, false));
  if (g_version_kind == 0) g_version_kind = GetWindowsVersionKind();
  encoding_ = LogFileEncodingForKind(g_version_kind);
  Log4cplusText::Imbue(static_cast<log4cplus::FileAppenderBase&>(*file), encoding_);
  file->setLayout(std::unique_ptr<log4cplus::Layout>(
      new log4cplus::PatternLayout(LOG4CPLUS_TEXT("[%D{%m-%d %X}][%t]-%m%n"))));

  log4cplus::SharedAppenderPtr async(new log4cplus::AsyncAppender(file, kQueueLength));
  async->setName(LogName());
  log4cplus::Logger::getInstance(LogName()).addAppender(async);
  log4cplus::Logger::getInstance(LogName()).setLogLevel(log4cplus::TRACE_LOG_LEVEL);

  closing_ = false;
  logged_ = false;
  inited_ = true;
  return true;
}

void SubProcessLog::UnInit() {
  std::lock_guard<std::mutex> lifecycle(lifecycle_mutex_);
  if (!inited_) return;

  closing_ = true;
  {
    std::unique_lock<std::mutex> lock(drained_mutex_);
    drained_.wait(lock, [this] { return in_flight_.load() == 0; });
  }

  // The flush lines go only behind lines of the callers', so that a file that got none is
  // still empty below.
  if (logged_) {
    for (int i = 0; i < kFlushLines; ++i) {
      log4cplus::Logger logger = log4cplus::Logger::getInstance(LogName());
      if (logger.isEnabledFor(log4cplus::INFO_LOG_LEVEL)) {
        log4cplus::tostringstream& text = log4cplus::detail::get_macro_body_oss();
        text << LOG4CPLUS_TEXT("flush async log queue...");
        ForcedLog(logger, log4cplus::INFO_LOG_LEVEL, text, "SubProcessLog::UnInit");
      }
    }
  }

  inited_ = false;
  log4cplus::Logger::shutdown();

  // Only a closed file tells its size (the stream buffers what it has not written yet), and
  // only a closed file can be deleted on Windows.
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!log_file_path_.empty() &&
      GetFileAttributesExW(log_file_path_.c_str(), GetFileExInfoStandard, &data) &&
      data.nFileSizeHigh == 0 && data.nFileSizeLow == 0) {
    DeleteFileW(log_file_path_.c_str());
  }
}

void SubProcessLog::DoLogW(PeltoLogLevel level, const wchar_t* text) {
  if (!inited_.load(std::memory_order_acquire) || text == nullptr) return;
  log4cplus::LogLevel mapped;
  switch (level) {
    case PeltoLogLevel::Info: mapped = log4cplus::INFO_LOG_LEVEL; break;
    case PeltoLogLevel::Warn: mapped = log4cplus::WARN_LOG_LEVEL; break;
    case PeltoLogLevel::Error: mapped = log4cplus::ERROR_LOG_LEVEL; break;
    default: return;
  }

  InFlight call(*this);
  if (!call.admitted()) return;
  try {
    log4cplus::Logger logger = log4cplus::Logger::getInstance(LogName());
    if (!logger.isEnabledFor(mapped)) return;
    log4cplus::tostringstream& stream = log4cplus::detail::get_macro_body_oss();
    Log4cplusText::Put(stream, text, encoding_);
    ForcedLog(logger, mapped, stream, "SubProcessLog::DoLogW");
    if (!logged_.load(std::memory_order_relaxed)) logged_.store(true, std::memory_order_relaxed);
  } catch (...) {
    // The callers are the SDK's and the channel's threads: a line is lost, never the thread.
  }
}
