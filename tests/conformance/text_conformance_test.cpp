// MultiByteToWideChar and WideCharToMultiByte as the library calls them. Written against the
// Win32 names only, so the same cases hold for the POSIX layer and for the system's own calls.

#include <gtest/gtest.h>

#include <string>

#include "platform/win32.h"

namespace {

// Runs strings through the two Win32 conversion calls and compares the text, counts and error
// codes that come back with fixed expectations. ToWide and ToUtf8 each call the API twice, first
// without a buffer to measure and then to write, and turn a failure or a count mismatch into a
// marker string, so a table of cases needs only one EXPECT_EQ per direction. Tests that check an
// error code call the API directly and clear the last error first.
std::wstring ToWide(UINT code_page, const std::string& bytes, DWORD flags = 0) {
  const int n = MultiByteToWideChar(code_page, flags, bytes.data(),
                                    static_cast<int>(bytes.size()), nullptr, 0);
  // Empty input ends here too, because the API rejects a count of zero, so an empty string yields
  // the marker and not an empty result.
  if (n == 0) return L"<failed>";
  // The explicit byte count leaves out the terminator, so n is exactly the length of the text and
  // an embedded NUL converts like any other character.
  std::wstring wide(static_cast<size_t>(n), L'\0');
  const int written = MultiByteToWideChar(code_page, flags, bytes.data(),
                                          static_cast<int>(bytes.size()), &wide[0], n);
  if (written != n) return L"<measure and write differ>";
  return wide;
}

std::string ToUtf8(const std::wstring& wide, DWORD flags = 0) {
  // The last two arguments, the default character and its used flag, must be null for CP_UTF8, or
  // the Win32 call fails.
  const int n = WideCharToMultiByte(CP_UTF8, flags, wide.data(), static_cast<int>(wide.size()),
                                    nullptr, 0, nullptr, nullptr);
  if (n == 0) return "<failed>";
  std::string bytes(static_cast<size_t>(n), '\0');
  const int written = WideCharToMultiByte(CP_UTF8, flags, wide.data(),
                                          static_cast<int>(wide.size()), &bytes[0], n, nullptr,
                                          nullptr);
  if (written != n) return "<measure and write differ>";
  return bytes;
}

// The strings carry their own length so that a case can hold a NUL. For ill-formed input, wide is
// the expected result of decoding and does not convert back to utf8.
struct TextCase {
  const char* name;
  std::string utf8;
  std::wstring wide;
};

// Well-formed text converts the same way in both directions; L"\U0001F600" is one wchar_t
// where wchar_t is UTF-32 and a surrogate pair where it is UTF-16.
const TextCase kWellFormed[] = {
    {"ascii", "PeltoIpcChannel", L"PeltoIpcChannel"},
    {"two_bytes", "f\xC3\xA4hig", L"f\u00e4hig"},
    {"three_bytes", "\xE2\x82\xAC" "5", L"\u20ac5"},
    {"four_bytes", "\xF0\x9F\x98\x80", L"\U0001F600"},
    {"highest_code_point", "\xF4\x8F\xBF\xBF", L"\U0010FFFF"},
    {"embedded_nul", std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
    {"byte_order_mark_kept", "\xEF\xBB\xBF" "x", L"\ufeffx"},
};

TEST(TextConformanceTest, WellFormedUtf8AndWideTextRoundTrip) {
  for (const TextCase& c : kWellFormed) {
    EXPECT_EQ(ToWide(CP_UTF8, c.utf8), c.wide) << c.name;
    EXPECT_EQ(ToUtf8(c.wide), c.utf8) << c.name;
  }
}

TEST(TextConformanceTest, IllFormedUtf8BecomesReplacementCharacters) {
  // The literals are split before "b" because a hex escape takes in every hex digit that follows.
  // In the overlong case 0xC0 can start no sequence and 0xAF is then a stray continuation byte,
  // hence two replacements.
  const TextCase cases[] = {
      {"invalid_byte", "a\xFF" "b", L"a\ufffdb"},
      {"lone_continuation", "a\x80" "b", L"a\ufffdb"},
      {"truncated_at_end", "ab\xC3", L"ab\ufffd"},
      {"overlong_slash", "\xC0\xAF", L"\ufffd\ufffd"},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(ToWide(CP_UTF8, c.utf8), c.wide) << c.name;
    SetLastError(0);
    // The measuring call alone must report the bad bytes when MB_ERR_INVALID_CHARS is set.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, c.utf8.data(),
                                  static_cast<int>(c.utf8.size()), nullptr, 0),
              0)
        << c.name;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION)) << c.name;
  }
}

TEST(TextConformanceTest, EachMaximalIllFormedSubsequenceBecomesOneReplacement) {
  // E2 82 is a valid beginning of a three-byte sequence, so both bytes become one replacement and
  // the "a" after them survives. F8 can begin nothing, so each of the five bytes gets its own.
  const TextCase cases[] = {
      {"truncated_sequence_before_ascii", "\xE2\x82" "a", L"\ufffda"},
      {"truncated_sequence_at_end", "a\xF0\x9F\x98", L"a\ufffd"},
      {"five_byte_form", "\xF8\x88\x80\x80\x80", L"\ufffd\ufffd\ufffd\ufffd\ufffd"},
  };
  for (const TextCase& c : cases) EXPECT_EQ(ToWide(CP_UTF8, c.utf8), c.wide) << c.name;
}

TEST(TextConformanceTest, EncodedSurrogatesAndValuesAboveTheRangeDecodeToReplacementsOnly) {
  // How many replacements these give differs between implementations; what matters is that
  // no surrogate and no value beyond U+10FFFF comes out of ill-formed input.
  for (const std::string& bytes : {std::string("\xED\xA0\x80"), std::string("\xF4\x90\x80\x80")}) {
    const std::wstring wide = ToWide(CP_UTF8, bytes);
    // An empty string would also pass the npos check below, so it is ruled out first.
    EXPECT_FALSE(wide.empty());
    EXPECT_EQ(wide.find_first_not_of(L'\ufffd'), std::wstring::npos);
  }
}

TEST(TextConformanceTest, WideValuesThatAreNoCharactersBecomeReplacements) {
  // 0xD800 is followed by "b", not by a low surrogate, so it is ill-formed in UTF-16 as well as in
  // UTF-32.
  std::wstring values{L'a', static_cast<wchar_t>(0xD800), L'b'};
  // Where wchar_t is UTF-32 a surrogate pair is two values that are no characters, and
  // values beyond U+10FFFF exist too.
  if constexpr (sizeof(wchar_t) == 4) {
    values += {static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00),
               static_cast<wchar_t>(0x110000), static_cast<wchar_t>(-1)};
  }
  // EF BF BD is U+FFFD in UTF-8. With a four-byte wchar_t, the four values added above each give
  // one more after the "b".
  std::string expected = "a\xEF\xBF\xBD" "b";
  if constexpr (sizeof(wchar_t) == 4) {
    for (int i = 0; i < 4; ++i) expected += "\xEF\xBF\xBD";
  }
  EXPECT_EQ(ToUtf8(values), expected);

  SetLastError(0);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, values.data(),
                                static_cast<int>(values.size()), nullptr, 0, nullptr, nullptr),
            0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
}

TEST(TextConformanceTest, CountOfMinusOneIncludesTheTerminator) {
  wchar_t wide[8] = {};
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", -1, nullptr, 0), 4);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", -1, wide, 8), 4);
  EXPECT_EQ(std::wstring(wide, 4), std::wstring(L"abc\0", 4));

  // The filler shows that the call wrote the terminator itself: bytes[2] would still be "x"
  // otherwise.
  char bytes[8] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
  // Two bytes for the letter and one for the terminator.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"\u00e4", -1, nullptr, 0, nullptr, nullptr), 3);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"\u00e4", -1, bytes, 8, nullptr, nullptr), 3);
  EXPECT_EQ(std::string(bytes, 3), std::string("\xC3\xA4\0", 3));
}

TEST(TextConformanceTest, FailuresReturnZeroWithTheirErrorCode) {
  // The lambdas capture nothing, so they convert to plain function pointers, and each brings its
  // own output buffer.
  const struct {
    const char* name;
    DWORD error;
    int (*call)();
  } cases[] = {
      {"empty input", ERROR_INVALID_PARAMETER,
       [] {
         wchar_t out[2];
         return MultiByteToWideChar(CP_UTF8, 0, "abc", 0, out, 2);
       }},
      {"null input", ERROR_INVALID_PARAMETER,
       [] {
         wchar_t out[2];
         return MultiByteToWideChar(CP_UTF8, 0, nullptr, 3, out, 2);
       }},
      {"wide buffer too small", ERROR_INSUFFICIENT_BUFFER,
       [] {
         // Three characters meet two slots; a size of zero would ask for a measurement instead.
         wchar_t out[2];
         return MultiByteToWideChar(CP_UTF8, 0, "abc", 3, out, 2);
       }},
      {"empty wide input", ERROR_INVALID_PARAMETER,
       [] {
         char out[2];
         return WideCharToMultiByte(CP_UTF8, 0, L"a", 0, out, 2, nullptr, nullptr);
       }},
      {"byte buffer too small", ERROR_INSUFFICIENT_BUFFER,
       [] {
         char out[1];
         return WideCharToMultiByte(CP_UTF8, 0, L"\u00e4", 1, out, 1, nullptr, nullptr);
       }},
  };
  for (const auto& c : cases) {
    // Cleared before each case so that a code left by the previous one cannot match.
    SetLastError(0);
    EXPECT_EQ(c.call(), 0) << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
  }
}

TEST(TextConformanceTest, AnsiCodePageIsTheOneGetAcpNames) {
  const std::string bytes = "caf\xC3\xA9 \xE2\x82\xAC";
  // The code page depends on the system, so the two results are compared with each other and not
  // with fixed text.
  EXPECT_EQ(ToWide(CP_ACP, bytes), ToWide(GetACP(), bytes));
  EXPECT_EQ(ToWide(CP_ACP, "plain ascii"), L"plain ascii");
}

}  // namespace
