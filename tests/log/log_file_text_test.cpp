#include "log/log_file_text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "support/scratch_directory.h"

namespace {

struct TextCase {
  const char* name;
  std::wstring text;
  std::string utf8;
  std::string classic;
};

// L"\U0001F600" is one wchar_t where wchar_t is UTF-32 and a surrogate pair where it is
// UTF-16; either way it is one character, so one replacement in the classic form.
std::vector<TextCase> Cases() {
  std::vector<TextCase> cases = {
      {"ascii", L"[PeltoIpcChannel] 42", "[PeltoIpcChannel] 42", "[PeltoIpcChannel] 42"},
      {"latin1", L"caf\u00e9 \u00ff", "caf\xC3\xA9 \xC3\xBF", "caf\xE9 \xFF"},
      {"bmp", L"\u4e2d\u6587 \u20ac", "\xE4\xB8\xAD\xE6\x96\x87 \xE2\x82\xAC", "?? ?"},
      {"outside_the_basic_plane", L"a\U0001F600b", "a\xF0\x9F\x98\x80" "b", "a?b"},
      {"highest", L"\U0010FFFF", "\xF4\x8F\xBF\xBF", "?"},
      {"lone_high_surrogate", std::wstring{L'a', static_cast<wchar_t>(0xD800), L'b'},
       "a\xEF\xBF\xBD" "b", "a?b"},
      {"lone_low_surrogate_at_end", std::wstring{L'a', static_cast<wchar_t>(0xDC00)},
       "a\xEF\xBF\xBD", "a?"},
      {"high_surrogate_at_end", std::wstring{L'a', static_cast<wchar_t>(0xDBFF)},
       "a\xEF\xBF\xBD", "a?"},
  };
  if constexpr (sizeof(wchar_t) == 4) {
    cases.push_back({"beyond_the_range",
                     std::wstring{static_cast<wchar_t>(0x110000), static_cast<wchar_t>(0x7FFFFFFF)},
                     "\xEF\xBF\xBD\xEF\xBF\xBD", "??"});
  }
  return cases;
}

TEST(LogFileTextTest, EncodesUtf8WithoutAByteOrderMarkOrTheClassicForm) {
  for (const TextCase& c : Cases()) {
    for (LogFileEncoding encoding : {LogFileEncoding::kUtf8, LogFileEncoding::kClassic}) {
      const std::string& expected = encoding == LogFileEncoding::kUtf8 ? c.utf8 : c.classic;
      EXPECT_EQ(EncodeLogText(c.text, encoding), expected) << c.name;
      std::ostringstream stream;
      WriteLogText(stream, c.text.data(), c.text.size(), encoding);
      EXPECT_EQ(stream.str(), expected) << c.name;
    }
  }
  // Runs of ASCII longer than one step of the conversion, with a character between them.
  const std::wstring long_text = std::wstring(150, L'a') + L"é" + std::wstring(70, L'b');
  EXPECT_EQ(EncodeLogText(long_text, LogFileEncoding::kUtf8),
            std::string(150, 'a') + "\xC3\xA9" + std::string(70, 'b'));
}

TEST(LogFileTextTest, OnlyKindEightTakesTheClassicForm) {
  for (int32_t kind = 0; kind <= 12; ++kind) {
    EXPECT_EQ(LogFileEncodingForKind(kind),
              kind == 8 ? LogFileEncoding::kClassic : LogFileEncoding::kUtf8)
        << kind;
  }
}

std::string ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The wide log4cplus writes through a wide file stream imbued with LogFileLocale; the file must
// hold what EncodeLogText gives the narrow one. Small stream buffers split surrogate pairs
// between two conversions.
TEST(LogFileTextTest, ImbuedWideStreamWritesTheSameBytes) {
  pelto::test::ScratchDirectory scratch("log-text");
  std::wstring all;
  for (const TextCase& c : Cases()) all += c.text + L"|";
  for (LogFileEncoding encoding : {LogFileEncoding::kUtf8, LogFileEncoding::kClassic}) {
    for (std::streamsize buffer_size : {1, 2, 3, 0}) {
      const auto path = scratch.path() / ("out-" + std::to_string(buffer_size) + ".txt");
      std::vector<wchar_t> buffer(static_cast<size_t>(buffer_size) + 1);
      {
        std::wofstream out;
        out.imbue(LogFileLocale(encoding));
        if (buffer_size > 0) out.rdbuf()->pubsetbuf(buffer.data(), buffer_size);
        out.open(path, std::ios::binary);
        ASSERT_TRUE(out.is_open());
        // One text at a time, as the layout writes a line in pieces.
        for (const TextCase& c : Cases()) out << c.text << L"|";
        out.close();
        EXPECT_FALSE(out.fail());
      }
      EXPECT_EQ(ReadBytes(path), EncodeLogText(all, encoding))
          << (encoding == LogFileEncoding::kUtf8 ? "utf-8" : "classic") << ", buffer "
          << buffer_size;
    }
  }
}

}  // namespace
