#include "log/sub_process_log.h"

#include <gtest/gtest.h>

#include <log4cplus/appender.h>
#include <log4cplus/logger.h>
#include <log4cplus/spi/loggingevent.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/path_separator.h"
#include "support/scratch_directory.h"

#ifndef _WIN32
#include <sys/resource.h>

#include <csignal>
#endif

namespace {

namespace fs = std::filesystem;
using pelto::platform::kWidePathSeparator;
using pelto::test::ScratchDirectory;

constexpr char kFlushLine[] = "flush async log queue...";
constexpr int32_t kUtf8Kind = 12;
constexpr int32_t kClassicKind = 8;

SYSTEMTIME FixedTime() {
  SYSTEMTIME time{};
  time.wYear = 2024;
  time.wMonth = 3;
  time.wDay = 5;
  time.wDayOfWeek = 2;
  time.wHour = 7;
  time.wMinute = 8;
  time.wSecond = 9;
  time.wMilliseconds = 45;
  return time;
}

// The path of a wide file name as the library's Win32 calls take it. fs::path's own wide
// conversion follows the C library's locale on POSIX, which has no characters beyond ASCII.
fs::path PathOf(const std::wstring& wide) {
  return fs::u8path(EncodeLogText(wide, LogFileEncoding::kUtf8));
}

std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The file's lines without their ends (log4cplus writes "\r\n" on Windows).
std::vector<std::string> ReadLines(const fs::path& path) {
  std::vector<std::string> lines;
  const std::string bytes = ReadBytes(path);
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find('\n', start);
    if (end == std::string::npos) end = bytes.size();
    std::string line = bytes.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// The message of a line "[MM-DD HH:MM:SS][thread]-message"; the whole line when it has
// another form.
std::string MessageOf(const std::string& line) {
  const size_t end = line.find("]-");
  return end == std::string::npos ? line : line.substr(end + 2);
}

// Whether `line` has the layout's form "[MM-DD HH:MM:SS][thread]-message".
bool HasLayoutForm(const std::string& line) {
  const char* stamp = "[dd-dd dd:dd:dd][";
  const size_t stamp_length = std::strlen(stamp);
  if (line.size() < stamp_length) return false;
  for (size_t i = 0; i < stamp_length; ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (stamp[i] == 'd' ? !digit : line[i] != stamp[i]) return false;
  }
  const size_t end = line.find("]-", stamp_length);
  return end != std::string::npos && end > stamp_length &&
         line.find(']', stamp_length) == end;
}

std::vector<std::string> Messages(const fs::path& path) {
  std::vector<std::string> messages;
  for (const std::string& line : ReadLines(path)) messages.push_back(MessageOf(line));
  return messages;
}

// Records the level of every event the log's logger passes on, beside the file.
class LevelRecorder : public log4cplus::Appender {
 public:
  ~LevelRecorder() override { destructorImpl(); }
  void close() override {}
  std::vector<log4cplus::LogLevel> levels() {
    std::lock_guard<std::mutex> lock(mutex_);
    return levels_;
  }

 protected:
  void append(const log4cplus::spi::InternalLoggingEvent& event) override {
    std::lock_guard<std::mutex> lock(mutex_);
    levels_.push_back(event.getLogLevel());
  }

 private:
  std::mutex mutex_;
  std::vector<log4cplus::LogLevel> levels_;
};

// The log is one per process: every case opens it, and closes it again at the end, so that
// the cases also run one after the other in one process.
class SubProcessLogTest : public ::testing::Test {
 protected:
  void SetUp() override { SubProcessLog::SetVersionKind(kUtf8Kind); }
  void TearDown() override {
    log_.UnInit();
    SubProcessLog::SetVersionKind(0);
  }

  fs::path FilePath() const { return PathOf(log_.log_file_path()); }

  SubProcessLog& log_ = SubProcessLog::GetInstance();
  ScratchDirectory scratch_{"log"};
};

TEST_F(SubProcessLogTest, FileNameCarriesTheLocalTimeAndTheProcessId) {
  EXPECT_EQ(SubProcessLog::LogFileName(FixedTime(), 4321),
            L"/Halvio.exe[PeltoSubProcess][2024-3-5 7-8-9-45][4321].log");

  // A directory that ends with a separator keeps it in front of the name's own slash.
  const std::wstring dir = scratch_.wide() + kWidePathSeparator;
  ASSERT_TRUE(log_.InitAt(dir, FixedTime(), 4321));
  EXPECT_EQ(log_.log_file_path(),
            dir + L"/Halvio.exe[PeltoSubProcess][2024-3-5 7-8-9-45][4321].log");
  EXPECT_TRUE(fs::is_regular_file(FilePath()));
}

TEST_F(SubProcessLogTest, InitTakesTheClockAndTheProcessId) {
  SYSTEMTIME before{};
  GetLocalTime(&before);
  ASSERT_TRUE(log_.Init(scratch_.wide()));
  const std::wstring path = log_.log_file_path();
  const std::wstring expected_start = scratch_.wide() + L"/Halvio.exe[PeltoSubProcess][" +
                                      std::to_wstring(before.wYear) + L"-";
  EXPECT_EQ(path.compare(0, expected_start.size(), expected_start), 0);
  const std::wstring expected_end = L"][" + std::to_wstring(GetCurrentProcessId()) + L"].log";
  ASSERT_GT(path.size(), expected_end.size());
  EXPECT_EQ(path.substr(path.size() - expected_end.size()), expected_end);
  EXPECT_TRUE(fs::is_regular_file(FilePath()));
}

TEST_F(SubProcessLogTest, FullPathOf260CharactersIsAcceptedAnd261Refused) {
  const size_t name_length = SubProcessLog::LogFileName(FixedTime(), 4321).size();
  const std::wstring base = scratch_.wide() + kWidePathSeparator;
  ASSERT_LT(base.size() + name_length, 250u);
  const std::wstring dir260 = base + std::wstring(260 - name_length - base.size(), L'a');
  const std::wstring dir261 = base + std::wstring(261 - name_length - base.size(), L'b');

  ASSERT_TRUE(log_.InitAt(dir260, FixedTime(), 4321));
  EXPECT_EQ(log_.log_file_path().size(), 260u);
  log_.DoLogW(PeltoLogLevel::Info, L"kept");
  log_.UnInit();
  EXPECT_EQ(Messages(FilePath()).front(), "kept");
  const std::wstring accepted = log_.log_file_path();

  EXPECT_FALSE(log_.InitAt(dir261, FixedTime(), 4321));
  // Refused before anything is made; the path of the last file stays.
  EXPECT_FALSE(fs::exists(fs::path(dir261)));
  EXPECT_EQ(log_.log_file_path(), accepted);
  log_.DoLogW(PeltoLogLevel::Info, L"dropped");
  log_.UnInit();
  EXPECT_EQ(Messages(FilePath()).front(), "kept");
  EXPECT_EQ(Messages(FilePath()).size(), 11u);

  // The log is still closed, so a shorter path opens it.
  EXPECT_TRUE(log_.InitAt(base + L"short", FixedTime(), 4321));
}

TEST_F(SubProcessLogTest, MakesTheMissingLevelsOfTheDirectory) {
  const std::wstring dir = scratch_.wide(L"one") + kWidePathSeparator + L"two";
  ASSERT_TRUE(log_.InitAt(dir, FixedTime(), 4321));
  EXPECT_TRUE(fs::is_directory(fs::path(dir)));
  EXPECT_TRUE(fs::is_regular_file(FilePath()));
  EXPECT_EQ(FilePath().parent_path(), fs::path(dir));
}

TEST_F(SubProcessLogTest, LevelThatCannotBeMadeGivesNoFileAndInitStillSucceeds) {
  const std::wstring file = scratch_.wide(L"file.txt");
  std::ofstream(fs::path(file)) << "in the way";
  const std::wstring dir = file + kWidePathSeparator + L"sub";

  EXPECT_TRUE(log_.InitAt(dir, FixedTime(), 4321));
  EXPECT_FALSE(fs::exists(fs::path(dir)));
  EXPECT_FALSE(fs::exists(FilePath()));
  // Lines have nowhere to go and are lost quietly.
  for (int i = 0; i < 100; ++i) log_.DoLogW(PeltoLogLevel::Error, L"lost");
  log_.UnInit();
  EXPECT_EQ(ReadBytes(fs::path(file)), "in the way");
}

TEST_F(SubProcessLogTest, SecondInitChangesNothing) {
  const std::wstring first = scratch_.wide(L"first");
  const std::wstring second = scratch_.wide(L"second");
  ASSERT_TRUE(log_.InitAt(first, FixedTime(), 4321));
  const std::wstring path = log_.log_file_path();
  SubProcessLog::SetVersionKind(kClassicKind);
  EXPECT_TRUE(log_.Init(second));
  EXPECT_EQ(log_.log_file_path(), path);
  log_.DoLogW(PeltoLogLevel::Info, L"caf\u00e9");
  log_.UnInit();

  EXPECT_FALSE(fs::exists(fs::path(second)));
  const std::vector<std::string> messages = Messages(FilePath());
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front(), "caf\xC3\xA9");  // still the first Init's UTF-8
}

TEST_F(SubProcessLogTest, WritesInfoWarnAndErrorInTheLayoutAndDropsTheRest) {
  log_.DoLogW(PeltoLogLevel::Error, L"before Init");
  ASSERT_TRUE(log_.InitAt(scratch_.wide(), FixedTime(), 4321));
  log4cplus::SharedAppenderPtr recorder_owner(new LevelRecorder);
  auto* recorder = static_cast<LevelRecorder*>(recorder_owner.get());
  log4cplus::Logger::getInstance(LOG4CPLUS_TEXT("Halvio.exe[PeltoSubProcess]"))
      .addAppender(recorder_owner);

  for (int level = 0; level <= 5; ++level) {
    const std::wstring text = L"level " + std::to_wstring(level);
    log_.DoLogW(static_cast<PeltoLogLevel>(level), text.c_str());
  }
  log_.DoLogW(PeltoLogLevel::Info, nullptr);
  const std::vector<log4cplus::LogLevel> passed = recorder->levels();
  log_.UnInit();
  log_.DoLogW(PeltoLogLevel::Error, L"after UnInit");

  EXPECT_EQ(passed, (std::vector<log4cplus::LogLevel>{log4cplus::INFO_LOG_LEVEL,
                                                      log4cplus::WARN_LOG_LEVEL,
                                                      log4cplus::ERROR_LOG_LEVEL}));
  const std::vector<std::string> lines = ReadLines(FilePath());
  std::vector<std::string> expected = {"level 2", "level 3", "level 4"};
  expected.insert(expected.end(), 10, kFlushLine);
  ASSERT_EQ(lines.size(), expected.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(HasLayoutForm(lines[i])) << lines[i];
    EXPECT_EQ(MessageOf(lines[i]), expected[i]);
  }
  // The flush lines are INFO lines of the same logger, after the callers' lines.
  EXPECT_EQ(recorder->levels().size(), 13u);
  EXPECT_EQ(recorder->levels().back(), log4cplus::INFO_LOG_LEVEL);
}

TEST_F(SubProcessLogTest, EncodesByTheVersionKind) {
  struct Case {
    int32_t kind;
    const wchar_t* text;
    std::string bytes;
  };
  const Case cases[] = {
      {kUtf8Kind, L"f\u00e4hig \u4e2d\u6587 \U0001F600", "f\xC3\xA4hig \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80"},
      {9, L"\u20ac\u00e9", "\xE2\x82\xAC\xC3\xA9"},
      {kClassicKind, L"caf\u00e9 \u4e2d", "caf\xE9 ?"},
  };
  WORD millisecond = 0;
  for (const Case& c : cases) {
    SubProcessLog::SetVersionKind(c.kind);
    SYSTEMTIME time = FixedTime();
    time.wMilliseconds = ++millisecond;
    ASSERT_TRUE(log_.InitAt(scratch_.wide(), time, 4321));
    log_.DoLogW(PeltoLogLevel::Warn, c.text);
    log_.DoLogW(PeltoLogLevel::Warn, L"next");
    log_.UnInit();

    const std::string bytes = ReadBytes(FilePath());
    EXPECT_EQ(bytes.compare(0, 1, "["), 0) << "kind " << c.kind << ": no byte-order mark";
    const std::vector<std::string> messages = Messages(FilePath());
    ASSERT_EQ(messages.size(), 12u) << "kind " << c.kind;
    EXPECT_EQ(messages[0], c.bytes) << "kind " << c.kind;
    EXPECT_EQ(messages[1], "next") << "kind " << c.kind;
  }
}

TEST_F(SubProcessLogTest, UnInitDeletesAnEmptyFileAndKeepsAWrittenOne) {
  SYSTEMTIME time = FixedTime();
  ASSERT_TRUE(log_.InitAt(scratch_.wide(), time, 4321));
  const fs::path empty = FilePath();
  ASSERT_TRUE(fs::exists(empty));
  log_.DoLogW(static_cast<PeltoLogLevel>(1), L"not a line");
  log_.UnInit();
  EXPECT_FALSE(fs::exists(empty));

  time.wSecond = 10;
  ASSERT_TRUE(log_.InitAt(scratch_.wide(), time, 4321));
  log_.DoLogW(PeltoLogLevel::Info, L"one line");
  log_.UnInit();
  std::vector<std::string> expected = {"one line"};
  expected.insert(expected.end(), 10, kFlushLine);
  EXPECT_EQ(Messages(FilePath()), expected);

  // Closed: UnInit neither writes nor deletes.
  log_.UnInit();
  EXPECT_EQ(Messages(FilePath()), expected);
}

TEST_F(SubProcessLogTest, RollsAtTwentyMebibytesAndKeepsTwoBackups) {
  constexpr uintmax_t kLimit = 20971520;
  ASSERT_TRUE(log_.InitAt(scratch_.wide(), FixedTime(), 4321));
  const std::wstring text(1000, L'r');
  const uintmax_t line_bytes = EncodeLogText(text, LogFileEncoding::kUtf8).size() + 64;
  const uintmax_t lines = 3 * kLimit / 1000 + 2000;
  for (uintmax_t i = 0; i < lines; ++i) log_.DoLogW(PeltoLogLevel::Info, text.c_str());
  log_.UnInit();

  const fs::path path = FilePath();
  for (const char* suffix : {"", ".1", ".2"}) {
    const fs::path file = fs::path(path.native() + fs::path(suffix).native());
    ASSERT_TRUE(fs::exists(file)) << suffix;
    EXPECT_GT(fs::file_size(file), 0u) << suffix;
    EXPECT_LE(fs::file_size(file), kLimit + line_bytes) << suffix;
  }
  EXPECT_FALSE(fs::exists(fs::path(path.native() + fs::path(".3").native())));
  EXPECT_GE(fs::file_size(fs::path(path.native() + fs::path(".1").native())), kLimit);
}

// A directory named outside ASCII, within Windows' ANSI code page or beyond it, holds the file
// and its backups like any other: the file opens, lines arrive, and a roll-over removes and
// renames the backups there. Backups left from before make the one roll-over do all three.
TEST_F(SubProcessLogTest, WritesAndRollsInADirectoryNamedInAnyScript) {
  struct Case {
    const char* script;
    const wchar_t* name;
  };
  const Case cases[] = {
      {"Latin-1", L"journal \u00e9t\u00e9 Z\u00fcrich \u00c5\u00df"},
      {"Chinese", L"\u65e5\u5fd7\u76ee\u5f55"},
      {"Cyrillic and beyond the BMP", L"\u0436\u0443\u0440\u043d\u0430\u043b \U0001F600"},
  };
  constexpr uintmax_t kLimit = 20971520;
  const std::wstring text(1000, L'w');
  WORD millisecond = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    // Two levels of the name, so that the directory step makes both.
    const std::wstring dir =
        scratch_.wide() + kWidePathSeparator + c.name + kWidePathSeparator + c.name;
    SYSTEMTIME time = FixedTime();
    time.wMilliseconds = ++millisecond;
    ASSERT_TRUE(log_.InitAt(dir, time, 4321));
    const fs::path path = FilePath();
    const fs::path backup1(path.native() + fs::path(".1").native());
    const fs::path backup2(path.native() + fs::path(".2").native());
    std::ofstream(backup1, std::ios::binary) << "old one\n";
    std::ofstream(backup2, std::ios::binary) << "old two\n";

    log_.DoLogW(PeltoLogLevel::Info, L"first");
    for (uintmax_t i = 0; i < kLimit / 1000; ++i) log_.DoLogW(PeltoLogLevel::Info, text.c_str());
    log_.DoLogW(PeltoLogLevel::Info, L"last");
    log_.UnInit();

    EXPECT_EQ(path.parent_path(), PathOf(dir));
    ASSERT_TRUE(fs::is_regular_file(path));
    const std::vector<std::string> rolled = Messages(backup1);
    ASSERT_FALSE(rolled.empty());
    EXPECT_EQ(rolled.front(), "first");
    const std::vector<std::string> current = Messages(path);
    ASSERT_GT(current.size(), 10u);
    EXPECT_EQ(current[current.size() - 11], "last");
    EXPECT_EQ(ReadBytes(backup2), "old one\n");
    EXPECT_FALSE(fs::exists(fs::path(path.native() + fs::path(".3").native())));
  }
}

// Eight threads log while the entry's thread closes the log: what a thread finished before
// UnInit began is in the file, in order, before the flush lines; nothing breaks.
TEST_F(SubProcessLogTest, LinesRacingUnInitAreWrittenOrDroppedWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 10000;
  ASSERT_TRUE(log_.InitAt(scratch_.wide(), FixedTime(), 4321));
  std::atomic<bool> closing{false};
  std::atomic<int> logged{0};
  std::vector<int> last_before(kThreads, -1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        const std::wstring text = L"t" + std::to_wstring(t) + L" " + std::to_wstring(i);
        log_.DoLogW(PeltoLogLevel::Info, text.c_str());
        if (!closing.load()) last_before[t] = i;
        logged.fetch_add(1);
      }
    });
  }
  while (logged.load() < kThreads * kLines / 5) std::this_thread::yield();
  closing = true;
  log_.UnInit();
  for (std::thread& thread : threads) thread.join();

  const std::vector<std::string> messages = Messages(FilePath());
  ASSERT_GE(messages.size(), 10u);
  std::vector<int> next(kThreads, 0);
  for (size_t i = 0; i + 10 < messages.size(); ++i) {
    int t = -1, n = -1;
    char tail = 0;
    ASSERT_EQ(std::sscanf(messages[i].c_str(), "t%d %d%c", &t, &n, &tail), 2) << messages[i];
    ASSERT_TRUE(t >= 0 && t < kThreads) << messages[i];
    ASSERT_EQ(n, next[t]) << "thread " << t << ": lines of one thread arrive in order";
    ++next[t];
  }
  for (size_t i = messages.size() - 10; i < messages.size(); ++i) {
    EXPECT_EQ(messages[i], kFlushLine);
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_GT(next[t], last_before[t]) << "thread " << t;
  }
}

#ifndef _WIN32
// Everything is written on the appender's thread; a failing disk costs lines there, and
// neither the callers nor the process notice.
TEST_F(SubProcessLogTest, RemovedDirectoryLosesLinesNotTheProcess) {
  const std::wstring dir = scratch_.wide(L"gone");
  ASSERT_TRUE(log_.InitAt(dir, FixedTime(), 4321));
  log_.DoLogW(PeltoLogLevel::Info, L"before");
  fs::remove_all(fs::path(dir));
  // Enough to roll over, which renames and opens files in the missing directory.
  const std::wstring text(1000, L'g');
  for (int i = 0; i < 22000; ++i) log_.DoLogW(PeltoLogLevel::Info, text.c_str());
  log_.UnInit();
  EXPECT_FALSE(fs::exists(fs::path(dir)));
}

TEST_F(SubProcessLogTest, FullDiskLosesLinesNotTheProcess) {
  // A file size limit makes writes fail as a full disk does (with SIGXFSZ ignored).
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);

  ASSERT_TRUE(log_.InitAt(scratch_.wide(), FixedTime(), 4321));
  const std::wstring text(1000, L'f');
  for (int i = 0; i < 1000; ++i) log_.DoLogW(PeltoLogLevel::Info, text.c_str());
  log_.UnInit();

  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  EXPECT_LE(fs::file_size(FilePath()), small.rlim_cur);
}
#endif

}  // namespace
