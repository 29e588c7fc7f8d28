#include "service/child_entry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "channel_test_support.h"
#include "log/sub_process_log.h"
#include "pelto/process_service.h"
#include "platform/fault_injection.h"
#include "platform/win32.h"
#include "support/scratch_directory.h"

namespace {

using Options = std::map<std::wstring, std::wstring>;

TEST(ParseCommandLineTest, SplitsEachElementAtItsFirstEquals) {
  struct Case {
    const char* name;
    const wchar_t* line;
    Options options;
  };
  const Case cases[] = {
      {"the in-process mode's line", L"test", {{L"test", L""}}},
      {"the host's line",
       L"\"C:\\a b\\Quillion.exe\" \"-guid=g\" \"-appdata_path=\" \"-version=1.2\" "
       L"\"-log_dir=C:\\logs with blanks\" \"-log_zip=\" \"-current_video_adapter=0\"",
       {{L"C:\\a b\\Quillion.exe", L""},
        {L"-guid", L"g"},
        {L"-appdata_path", L""},
        {L"-version", L"1.2"},
        {L"-log_dir", L"C:\\logs with blanks"},
        {L"-log_zip", L""},
        {L"-current_video_adapter", L"0"}}},
      {"a program path with '=' splits there", L"\"C:\\x=y\\Quillion.exe\"",
       {{L"C:\\x", L"y\\Quillion.exe"}}},
      {"a value keeps its further '='", L"p \"-guid=a=b=\"", {{L"p", L""}, {L"-guid", L"a=b="}}},
      {"a later element wins", L"p -log_dir=first -log_dir=second",
       {{L"p", L""}, {L"-log_dir", L"second"}}},
      {"letter case makes another key", L"p -LOG_DIR=x -log_dir",
       {{L"p", L""}, {L"-LOG_DIR", L"x"}, {L"-log_dir", L""}}},
      // Unescaped, a value ending in a backslash makes the closing quote a literal one, and
      // the next option runs into it; the host doubles such backslashes.
      {"a trailing backslash swallows the next option",
       L"p \"-log_dir=C:\\logs\\\" \"-log_zip=z\"",
       {{L"p", L""}, {L"-log_dir", L"C:\\logs\" -log_zip=z"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseCommandLine(c.line), c.options);
  }
}

TEST(ParseCommandLineTest, AnEmptyLineGivesTheProgramItself) {
  Options options = ParseCommandLine(L"");
  ASSERT_EQ(options.size(), 1u);
  EXPECT_FALSE(options.begin()->first.empty());
  EXPECT_EQ(options.begin()->second, L"");
  EXPECT_EQ(ParseCommandLine(nullptr), options);
}

TEST(FormatStringTest, FormatsWhateverTheLength) {
  EXPECT_EQ(FormatString("WSAStartup failed: err = %d", -10091), "WSAStartup failed: err = -10091");
  std::string long_text(5000, 'x');
  EXPECT_EQ(FormatString("%s!", long_text.c_str()), long_text + "!");
  EXPECT_EQ(FormatString("%s", ""), "");
}

// Standard error pointed at a pipe, or at no handle, while the object lives; Bytes() sets it
// back and reads what was written.
class StandardError {
 public:
  StandardError() : original_(GetStdHandle(STD_ERROR_HANDLE)) {
    EXPECT_TRUE(CreatePipe(&read_end_, &write_end_, nullptr, 0));
    SetStdHandle(STD_ERROR_HANDLE, write_end_);
  }
  explicit StandardError(HANDLE none) : original_(GetStdHandle(STD_ERROR_HANDLE)) {
    SetStdHandle(STD_ERROR_HANDLE, none);
  }
  ~StandardError() {
    Restore();
    if (read_end_ != nullptr) CloseHandle(read_end_);
  }
  StandardError(const StandardError&) = delete;
  StandardError& operator=(const StandardError&) = delete;

  std::string Bytes() {
    Restore();
    std::string bytes;
    char buffer[256];
    DWORD read = 0;
    while (ReadFile(read_end_, buffer, sizeof buffer, &read, nullptr)) bytes.append(buffer, read);
    return bytes;
  }

 private:
  void Restore() {
    SetStdHandle(STD_ERROR_HANDLE, original_);
    if (write_end_ != nullptr) CloseHandle(write_end_);
    write_end_ = nullptr;
  }

  HANDLE original_;
  HANDLE read_end_ = nullptr;
  HANDLE write_end_ = nullptr;
};

// The host's reader takes the NUL as the end of the message.
TEST(WriteToStdErrTest, WritesTheTextWithItsNulAndNothingForAnEmptyText) {
  const std::string text = "WSAStartup failed: err = 10091";
  struct Case {
    std::string text;
    std::string bytes;
  };
  const Case cases[] = {
      {text, text + std::string(1, '\0')},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    StandardError standard_error;
    WriteToStdErr(c.text);
    EXPECT_EQ(standard_error.Bytes(), c.bytes);
  }
}

// A process without a console or redirected error stream: nothing is tried, and the entry's
// failures give their status all the same.
TEST(WriteToStdErrTest, WithoutAStandardErrorWritesNothingAndTheStatusStays) {
  // A write to such a handle fails and leaves its error behind.
  constexpr DWORD kUntouched = 0x2A2A2A2A;
  for (HANDLE none : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
    SCOPED_TRACE(none == nullptr ? "null" : "INVALID_HANDLE_VALUE");
    StandardError standard_error(none);
    SetLastError(kUntouched);
    WriteToStdErr("WSASocket failed: err = 10093");
    EXPECT_EQ(GetLastError(), kUntouched);
    for (const char* function : {"WSAStartup", "WSASocketW"}) {
      SCOPED_TRACE(function);
      pelto::platform::InjectFault(function, 10091);
      EXPECT_EQ(MutilProcessMain(L"test"), static_cast<int>(ProcessErrorCode::SocketInitFailed));
    }
  }
}

// Run gives 1 after an orderly stop and a set-up's non-zero status otherwise, both a run that
// ended; 0 is what no run gives, and the entry reports it as a failed run.
TEST(MutilProcessMainTest, TheStatusFollowsWhatRunGives) {
  class FixedRun : public IProcessService {
   public:
    int Run() override {
      ++calls;
      return result;
    }
    int result = 0;
    int calls = 0;
  };
  struct Case {
    int run;
    int status;
  };
  const Case cases[] = {
      {1, 0},
      {-1, 0},
      {2, 0},
      {0, static_cast<int>(ProcessErrorCode::ServiceRunFailed)},
  };
  FixedRun service;
  SetEntryServiceForTesting(&service);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.run);
    service.result = c.run;
    EXPECT_EQ(MutilProcessMain(L"test"), c.status);
  }
  SetEntryServiceForTesting(nullptr);
  EXPECT_EQ(service.calls, 4);
}

// The failure texts themselves reach the host through the child's standard error; the e2e
// tests read them there.
TEST(MutilProcessMainTest, AWinsockFailureEndsTheEntryWithItsStatus) {
  for (const char* function : {"WSAStartup", "WSASocketW"}) {
    SCOPED_TRACE(function);
    pelto::platform::InjectFault(function, 10091);
    EXPECT_EQ(MutilProcessMain(L"test"), static_cast<int>(ProcessErrorCode::SocketInitFailed));
  }
}

// Without a host the channel cannot be set up: Run returns Init's status, the entry 0, and
// the log file (only where "-log_dir" names one) holds the service's lines.
TEST(MutilProcessMainTest, OpensTheLogOnlyForANonEmptyLogDirAndEndsWithZero) {
  channel_test::UsePrivatePipeDir();
  pelto::test::ScratchDirectory scratch("entry");
  const std::wstring dir = scratch.wide(L"logs");
  struct Case {
    std::wstring line;
    bool logs;
  };
  const Case cases[] = {
      {L"p \"-log_dir=\"", false},
      {L"p -log_dir", false},
      {L"p \"-LOG_DIR=" + dir + L"\"", false},
      {L"p \"-log_dir=" + dir + L"\"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.line.begin(), c.line.end()));
    EXPECT_EQ(MutilProcessMain(c.line.c_str()), 0);
    EXPECT_EQ(std::filesystem::exists(dir), c.logs);
  }
  std::ifstream in(std::filesystem::path(SubProcessLog::GetInstance().log_file_path()));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());  // CR LF on Windows
  EXPECT_NE(text.find("-Run\n"), std::string::npos) << text;
  EXPECT_NE(text.find("-channel_->Init fail, ret=2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("flush async log queue..."), std::string::npos) << text;
}

}  // namespace
