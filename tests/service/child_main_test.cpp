// The platform's header first: on Windows its winsock2.h must come before the windows.h of
// the header under test.
#include "platform/win32.h"
#include "pelto/child_main.h"

#include <gtest/gtest.h>

#include <locale.h>

#include <cwchar>
#include <string>
#include <vector>

namespace {

#ifdef _WIN32

TEST(ChildCommandLineTest, IsTheLineTheHostWrote) {
  char* argv[] = {const_cast<char*>("ignored")};
  EXPECT_EQ(pelto::ChildCommandLine(1, argv), std::wstring(GetCommandLineW()));
}

#else

std::vector<std::wstring> Split(const std::wstring& line) {
  int count = 0;
  LPWSTR* elements = CommandLineToArgvW(line.c_str(), &count);
  std::vector<std::wstring> arguments;
  if (elements == nullptr) return arguments;
  arguments.assign(elements, elements + count);
  LocalFree(elements);
  return arguments;
}

// What the child's entry splits must be what the program was given: argv, read as UTF-8.
TEST(ChildCommandLineTest, SplitsBackIntoTheArguments) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::vector<std::wstring> expected;
  };
  const Case cases[] = {
      {"plain words", {"/opt/app/Quillion.exe", "-guid=g", "-version=1.0"},
       {L"/opt/app/Quillion.exe", L"-guid=g", L"-version=1.0"}},
      {"blanks, tabs and empty values", {"/a b/Quillion.exe", "-log_dir=/x y", "", "a\tb"},
       {L"/a b/Quillion.exe", L"-log_dir=/x y", L"", L"a\tb"}},
      {"quotes", {"p", "\"", "say \"hi\"", "-guid=\"\""},
       {L"p", L"\"", L"say \"hi\"", L"-guid=\"\""}},
      {"backslashes before a quote and at the end",
       {"p", "a\\\"b", "a\\\\\"b", "-log_dir=C:\\logs\\", "x y\\\\", "\\"},
       {L"p", L"a\\\"b", L"a\\\\\"b", L"-log_dir=C:\\logs\\", L"x y\\\\", L"\\"}},
      {"backslashes elsewhere stay as they are", {"p", "C:\\a\\b", "\\\\server\\share"},
       {L"p", L"C:\\a\\b", L"\\\\server\\share"}},
      {"a program name with a blank and a backslash before its closing quote",
       {"/a b\\", "x"}, {L"/a b\\", L"x"}},
      {"an empty program name", {"", "x"}, {L"", L"x"}},
      {"text beyond ASCII", {"/t\xc3\xa4/Quillion.exe", "-log_dir=/\xe2\x82\xac \xf0\x9f\x98\x80"},
       {L"/t\u00e4/Quillion.exe", L"-log_dir=/\u20ac \U0001F600"}},
      {"ill-formed UTF-8 keeps the rest", {"p", "a\xff" "b", "\xe2\x82"},
       {L"p", L"a\uFFFDb", L"\uFFFD\uFFFD"}},
  };
  for (const Case& c : cases) {
    std::vector<char*> argv;
    for (const std::string& argument : c.argv) argv.push_back(const_cast<char*>(argument.c_str()));
    const std::wstring line = pelto::ChildCommandLine(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(Split(line), c.expected) << c.name;
  }
}

// The arguments read as UTF-8 whatever the locale (a program starts in the classic one, which
// does not decode it), and the call leaves the thread's locale as it found it.
TEST(ChildCommandLineTest, ReadsUtf8WhateverTheLocale) {
  wchar_t c = 0;
  std::mbstate_t state{};
  ASSERT_EQ(std::mbrtowc(&c, "\xc3\xa4", 2, &state), static_cast<size_t>(-1));
  std::string argument = "-log_dir=/\xc3\xa4";
  char* argv[] = {const_cast<char*>("p"), &argument[0]};
  EXPECT_EQ(Split(pelto::ChildCommandLine(2, argv)),
            (std::vector<std::wstring>{L"p", L"-log_dir=/\u00e4"}));
  EXPECT_EQ(uselocale(static_cast<locale_t>(0)), LC_GLOBAL_LOCALE);
}

#endif

}  // namespace
