/*
 * Checks what ModuleLogger hands to its sink: which levels pass, how module, file, line and
 * message are put together, and how narrow text becomes wide. The tests call Log on the
 * process-wide instance, and a RecordingListener set as log_listener_ stores each line for
 * comparison. The fixture installs that listener before a test and removes it afterwards. Expected
 * texts with bytes above 127 are built with the platform's own conversion, and the last test swaps
 * sinks while several threads log.
 */
#include "common/module_logger.h"

#include <gtest/gtest.h>

#include <climits>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/path_separator.h"
#include "platform/win32.h"

namespace {

struct Line {
  PeltoLogLevel level;
  std::wstring text;
};

// Locks around both access paths, because the last test has several threads inside OnLog at once.
// The text is copied into a wstring, so a stored line does not depend on the pointer after OnLog
// returns.
class RecordingListener : public IPeltoLogListener {
 public:
  void OnLog(PeltoLogLevel level, const wchar_t* text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(Line{level, text});
  }

  std::vector<Line> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<Line> lines_;
};

// The logger is one record per process: each test points its sink at its own listener and
// clears it again, which nothing in the library itself ever does.
class ModuleLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { logger_->log_listener_ = &listener_; }
  // listener_ dies with the fixture while the logger lives on, so the pointer must be cleared
  // before then.
  void TearDown() override { logger_->log_listener_ = nullptr; }

  ModuleLogger* logger_ = ModuleLogger::GetInstance();
  RecordingListener listener_;
};

// The wide text the platform makes of `bytes` in the ANSI code page.
std::wstring SystemWide(const std::string& bytes) {
  // The first call has no output buffer and only returns the length needed. The byte count is
  // passed explicitly, so no terminator is counted and a NUL inside the bytes would be converted
  // like any other.
  const int n = MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()),
                                    nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), &wide[0], n);
  return wide;
}

// Changes its own copy of the text. Callers name Char explicitly, which lets a plain character
// pointer convert to the string parameter.
template <typename Char>
std::basic_string<Char> WithSeparator(std::basic_string<Char> text, Char separator) {
  for (Char& c : text) {
    if (c == Char('/')) c = separator;
  }
  return text;
}

TEST_F(ModuleLoggerTest, GetInstanceReturnsOneRecordFromEveryThread) {
  ModuleLogger* elsewhere = nullptr;
  std::thread([&] { elsewhere = ModuleLogger::GetInstance(); }).join();
  EXPECT_EQ(elsewhere, logger_);
  EXPECT_EQ(logger_->min_level_, 2);
}

TEST_F(ModuleLoggerTest, PassesLevelsFromInfoUpUnchangedAndDropsTheRest) {
  // Level 2 is the lowest that passes; the extremes of int show that a level outside the usual
  // range is still compared with the threshold and handed on unchanged.
  const struct {
    int level;
    bool delivered;
  } cases[] = {{INT_MIN, false}, {-1, false}, {0, false}, {1, false}, {2, true},
               {3, true},        {4, true},   {5, true},  {INT_MAX, true}};
  for (const auto& c : cases) {
    logger_->Log(c.level, "M", "f.cpp", 1, "Fn", "level %d", c.level);
  }
  std::vector<Line> lines = listener_.lines();
  // Index of the next line expected: level 2 is found at 0 and INT_MAX at 4. Ending at
  // lines.size() proves that no dropped level left an extra line.
  size_t next = 0;
  for (const auto& c : cases) {
    if (!c.delivered) continue;
    ASSERT_LT(next, lines.size()) << "level " << c.level;
    EXPECT_EQ(static_cast<int>(lines[next].level), c.level);
    EXPECT_EQ(lines[next].text, L"[M][f.cpp:1]level " + std::to_wstring(c.level));
    ++next;
  }
  EXPECT_EQ(next, lines.size());
}

// How the separator in a case's paths (written as '/') appears in the test.
enum class Separators { Native, Foreign };

struct LineCase {
  const char* name;
  const char* module;
  const char* file;  // '/' stands for the separator style of the case
  Separators style;
  int line;
  const wchar_t* expected;  // '/' likewise
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class ModuleLoggerLineTest : public ModuleLoggerTest,
                             public ::testing::WithParamInterface<LineCase> {};

TEST_P(ModuleLoggerLineTest, ComposesModuleBaseNameLineAndMessage) {
  const LineCase& c = GetParam();
  const bool native = c.style == Separators::Native;
  // The foreign separator is whichever slash the platform does not use. Where the native one is
  // '/', the case path becomes src\ipc\ipc_channel.cpp and has to be shown whole, as it then holds
  // no separator.
  const char separator = native ? pelto::platform::kPathSeparator
                         : pelto::platform::kPathSeparator == '/' ? '\\'
                                                                  : '/';
  std::string file;
  // A null file stays null and is passed on as such below, since building a string from it would
  // be undefined.
  if (c.file != nullptr) file = WithSeparator<char>(c.file, separator);

  logger_->Log(2, c.module, c.file != nullptr ? file.c_str() : nullptr, c.line, "Fn",
               "%s: %d", "Connect failed", 5);

  std::vector<Line> lines = listener_.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, PeltoLogLevel::Info);
  EXPECT_EQ(lines[0].text,
            WithSeparator<wchar_t>(c.expected, static_cast<wchar_t>(separator)));
}

// Each case's name becomes part of the test's name, so it must be unique and free of blanks and
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    Lines, ModuleLoggerLineTest,
    ::testing::Values(
        LineCase{"BaseNameBehindTheLastSeparator", "PeltoIpcChannel",
                 "/work/src/ipc/ipc_channel.cpp", Separators::Native, 42,
                 L"[PeltoIpcChannel][ipc_channel.cpp:42]Connect failed: 5"},
        LineCase{"OtherSeparatorIsPartOfTheName", "PeltoIpcChannel", "src/ipc/ipc_channel.cpp",
                 Separators::Foreign, 42,
                 L"[PeltoIpcChannel][src/ipc/ipc_channel.cpp:42]Connect failed: 5"},
        LineCase{"PathWithoutSeparatorShownWhole", "PeltoProcessManager", "process_manager.cpp",
                 Separators::Native, 7,
                 L"[PeltoProcessManager][process_manager.cpp:7]Connect failed: 5"},
        LineCase{"TrailingSeparatorLeavesAnEmptyBaseName", "M", "src/", Separators::Native, 7,
                 L"[M][:7]Connect failed: 5"},
        LineCase{"EmptyModuleAndFile", "", "", Separators::Native, 0,
                 L"[][:0]Connect failed: 5"},
        LineCase{"NullModuleAndFile", nullptr, nullptr, Separators::Native, 0,
                 L"[][:0]Connect failed: 5"},
        LineCase{"NegativeAndLargeLineNumbers", "M", "f.cpp", Separators::Native, INT_MIN,
                 L"[M][f.cpp:-2147483648]Connect failed: 5"}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return info.param.name; });

TEST_F(ModuleLoggerTest, NullFormatAndMissingSinkDeliverNothing) {
  const char* no_format = nullptr;
  logger_->Log(4, "M", "f.cpp", 1, "Fn", no_format);
  EXPECT_TRUE(listener_.lines().empty());

  // Without a sink both Log and EmitLogLine have to return quietly. The single line numbered 3
  // then shows that the earlier ones were dropped, not held back until a sink came.
  logger_->log_listener_ = nullptr;
  logger_->Log(4, "M", "f.cpp", 1, "Fn", "dropped %d", 1);
  logger_->EmitLogLine(4, L"M", L"f.cpp", 2, L"Fn", L"dropped too");
  logger_->log_listener_ = &listener_;
  logger_->Log(4, "M", "f.cpp", 3, "Fn", "kept");

  std::vector<Line> lines = listener_.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, L"[M][f.cpp:3]kept");
}

TEST_F(ModuleLoggerTest, LongMessagesArriveWholeAndANulCutsTheMessage) {
  // 65539 characters, just past 64 KiB. Every 97th one is replaced by a varying letter (a, t, m,
  // ...), so a piece lost, repeated or moved would show in the comparison.
  std::string long_text(64 * 1024 + 3, 'x');
  for (size_t i = 0; i < long_text.size(); i += 97) long_text[i] = static_cast<char>('a' + i % 26);
  logger_->Log(4, "M", "f.cpp", 1, "Fn", "<%s>", long_text.c_str());
  // %c writes a real NUL into the formatted message, and what follows it must not reach the sink.
  logger_->Log(4, "M", "f.cpp", 2, "Fn", "before%cafter", '\0');

  std::vector<Line> lines = listener_.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text,
            L"[M][f.cpp:1]<" + std::wstring(long_text.begin(), long_text.end()) + L">");
  EXPECT_EQ(lines[1].text, L"[M][f.cpp:2]before");
}

TEST_F(ModuleLoggerTest, BytesAbove127AreConvertedWithTheAnsiCodePage) {
  const std::string module = "Modul\xC3\xA9";
  const std::string file = "f\xC3\xA4.cpp";
  const std::string message = "\xE2\x82\xAC \xFF!";
  logger_->Log(2, module.c_str(), file.c_str(), 9, "Fn", "%s", message.c_str());

  std::vector<Line> lines = listener_.lines();
  ASSERT_EQ(lines.size(), 1u);
  // Holds under any ANSI code page because the expectation uses the same system conversion; the
  // literal text further down is valid for UTF-8 only.
  EXPECT_EQ(lines[0].text, L"[" + SystemWide(module) + L"][" + SystemWide(file) + L":9]" +
                               SystemWide(message));
  if (GetACP() == CP_UTF8) {
    // An ill-formed byte is replaced, not dropped, and does not take its neighbours along.
    EXPECT_EQ(lines[0].text, L"[Modul\u00e9][f\u00e4.cpp:9]\u20ac \ufffd!");
  }
}

TEST(ModuleLoggerAnsiToWideTest, EmptyNullAndNonPositiveLengthsGiveEmptyText) {
  // A NUL in first place makes the result empty whatever the length, while a later one within the
  // length is kept: "a\0b" with 3 gives three characters. That expectation needs an explicit
  // count, as a bare literal would end at the NUL.
  const struct {
    const char* text;
    int length;
    std::wstring expected;
  } cases[] = {
      {nullptr, 3, L""},
      {"", 1, L""},
      {"abc", 0, L""},
      {"abc", -1, L""},
      {"\0bc", 3, L""},
      {"abc", 2, L"ab"},
      {"a\0b", 3, std::wstring(L"a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ModuleLogger::AnsiToWide(c.text, c.length), c.expected)
        << (c.text ? c.text : "(null)") << " / " << c.length;
  }
  EXPECT_EQ(ModuleLogger::AnsiToWide(std::string("a\0b", 3)), std::wstring(L"a\0b", 3));
  EXPECT_EQ(ModuleLogger::AnsiToWide(std::string()), L"");
}

TEST_F(ModuleLoggerTest, ThreadsLogAtOnceWhileTheSinkIsReplaced) {
  RecordingListener other;
  constexpr int kThreads = 4;
  constexpr int kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kLines; ++i) logger_->Log(4, "M", "f.cpp", t, "Fn", "%d", i);
    });
  }
  for (int i = 0; i < 200; ++i) {
    // The sink is never null here, so each line must land in one of the two listeners. The last
    // round, 199, is odd and leaves listener_ in place, so the logger no longer points at other
    // when that is destroyed.
    logger_->log_listener_ = (i % 2 == 0) ? static_cast<IPeltoLogListener*>(&other) : &listener_;
    std::this_thread::yield();
  }
  // Joined before either list is read, so no call is still on its way to a listener.
  for (std::thread& thread : threads) thread.join();

  std::vector<Line> lines = listener_.lines();
  std::vector<Line> more = other.lines();
  lines.insert(lines.end(), more.begin(), more.end());
  // 4 threads with 500 lines each make 2000 across both listeners; fewer would mean a line lost
  // during a swap.
  EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  for (const Line& line : lines) {
    // rfind with position 0 can match only at the start, which makes this a prefix check.
    ASSERT_EQ(line.text.rfind(L"[M][f.cpp:", 0), 0u) << std::string(line.text.begin(),
                                                                     line.text.end());
  }
}

}  // namespace
