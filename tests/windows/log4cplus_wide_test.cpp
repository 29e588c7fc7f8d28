// The wide log4cplus of the Windows build, as the child log file uses it: its timestamps must
// come out whole. Wine's wcsftime reports a full buffer differently from Windows, which
// log4cplus took for success (patches/log4cplus-wine-wcsftime.patch).
#include <gtest/gtest.h>

#include <log4cplus/helpers/timehelper.h>

#include <string>

namespace {

struct TimestampCase {
  const wchar_t* format;
  const wchar_t* expected;
};

TEST(Log4cplusWide, TimestampsKeepTheirLastCharacter) {
  // 2001-02-03 04:05:06 UTC. The formats are the child log's own ("%m-%d %X") and others whose
  // text is longer than the format, which is what makes log4cplus's first buffer too small.
  const auto when = log4cplus::helpers::from_time_t(981173106);
  const TimestampCase cases[] = {
      {L"%m-%d %X", L"02-03 04:05:06"},
      {L"%Y-%m-%d %H:%M:%S", L"2001-02-03 04:05:06"},
      {L"%X", L"04:05:06"},
      {L"[%H]", L"[04]"},
  };
  for (const TimestampCase& c : cases) {
    EXPECT_EQ(log4cplus::helpers::getFormattedTime(c.format, when, true), std::wstring(c.expected));
  }
}

}  // namespace
