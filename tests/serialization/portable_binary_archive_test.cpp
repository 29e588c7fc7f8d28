/*
 * Pins down the portable binary archive format byte by byte, and how reading and writing fail.
 * Values go through a serializer into a string stream, and the result is compared with a fixed
 * 27-byte header plus hand-written hex; reading runs the other way, from such bytes into a preset
 * target. Expected failures are turned into one word by ArchiveOutcome, so tables can hold good
 * and bad input side by side. Two small stream buffers stand in for sources that hide their size
 * and sinks that fill up. An archive changes its stream buffer's locale while it lives, so tests
 * give archives their own scope.
 */
#include "serialization/portable_binary_archive.h"

#include "archive_test_support.h"

#include <boost/archive/codecvt_null.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <limits>
#include <locale>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// Gives the whole archive for one value, header included, so expectations must prepend
// kArchiveHeader. The inner scope ends the archive before the bytes are taken.
template <class T>
std::string Written(const T& value) {
  std::ostringstream out;
  {
    PortableBinarySerialize archive(out);
    archive << value;
  }
  return out.str();
}

// Reads one integer of the given magnitude width from the bytes behind a valid header.
std::string ReadInteger(const std::string& value_bytes, int max_size, intmax_t& value) {
  std::istringstream in(kArchiveHeader + value_bytes);
  // The header is parsed inside the lambda too, so a failure there would also come back as an
  // outcome word. On failure the caller must not rely on value.
  return ArchiveOutcome([&] {
    PortableBinaryDeserialize archive(in);
    // load_impl takes the width limit as an argument, which lets one intmax_t target play the part
    // of a 1, 2, 4 or 8 byte integer.
    archive.load_impl(value, static_cast<char>(max_size));
  });
}

TEST(PortableBinaryArchive, HeaderIsTheTwentySevenWireBytes) {
  std::ostringstream out;
  { PortableBinarySerialize archive(out); }
  // The header is the byte 16 hex (22) with its size byte, 22 signature characters, the version 20
  // as 01 14, and one flags byte: 2 + 22 + 2 + 1 = 27.
  EXPECT_EQ(ToHex(out.str()), ToHex(kArchiveHeader));
  EXPECT_EQ(out.str().size(), 27u);
  // 27 + size byte + one magnitude byte = 29. The string below adds a two-byte length and three
  // characters: 27 + 2 + 3 = 32.
  EXPECT_EQ(Written(int64_t{5}).size(), 29u);
  EXPECT_EQ(Written(std::string("abc")).size(), 32u);
}

TEST(PortableBinaryArchive, IntegersAreWrittenByteExact) {
  struct Case {
    intmax_t value;
    const char* bytes;
  };
  // The first byte is a signed count of magnitude bytes, negative for a negative value; the
  // magnitude follows, low byte first, without leading zero bytes. 300 is 0x012C, so it gives 02
  // 2C 01, and -300 gives FE (-2) with the same magnitude. Zero is the count alone. 127 and 128
  // both take one byte because the sign sits in the count, not in the magnitude.
  const Case cases[] = {
      {0, "00"},
      {5, "01 05"},
      {-1, "FF 01"},
      {127, "01 7F"},
      {128, "01 80"},
      {255, "01 FF"},
      {256, "02 00 01"},
      {300, "02 2C 01"},
      {-300, "FE 2C 01"},
      {INT32_MAX, "04 FF FF FF 7F"},
      {INT32_MIN, "FC 00 00 00 80"},
      {int64_t{UINT32_MAX}, "04 FF FF FF FF"},
      {INT64_MAX, "08 FF FF FF FF FF FF FF 7F"},
      {INT64_MIN, "F8 00 00 00 00 00 00 00 80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToHex(Written(c.value)), ToHex(kArchiveHeader + Hex(c.bytes))) << c.value;
    // 12345 is none of the cases, so a load that left its target alone would show.
    intmax_t back = 12345;
    EXPECT_EQ(ReadInteger(Hex(c.bytes), 8, back), "ok") << c.value;
    EXPECT_EQ(back, c.value);
  }
  // The width of the caller's type plays no part; unsigned values from 2^63 arrive negative.
  EXPECT_EQ(Written(uint64_t{1} << 63), Written(INT64_MIN));
  EXPECT_EQ(Written(int16_t{-300}), Written(intmax_t{-300}));
  EXPECT_EQ(Written(uint32_t{UINT32_MAX}), kArchiveHeader + Hex("04 FF FF FF FF"));
  EXPECT_EQ(Written(true), kArchiveHeader + Hex("01 01"));
}

TEST(PortableBinaryArchive, StringsAreLengthThenBytes) {
  EXPECT_EQ(ToHex(Written(std::string("abc"))), ToHex(kArchiveHeader + Hex("01 03 61 62 63")));
  EXPECT_EQ(ToHex(Written(std::string())), ToHex(kArchiveHeader + Hex("00")));
  // The explicit length 3 keeps the embedded NUL; built from the literal alone, the string would
  // end after "a".
  const std::string binary("a\0\xFF", 3);
  EXPECT_EQ(Written(binary), kArchiveHeader + Hex("01 03 61 00 FF"));
  // 300 characters push the length itself to two magnitude bytes, 02 2C 01.
  const std::string long_text(300, 'x');
  EXPECT_EQ(Written(long_text), kArchiveHeader + Hex("02 2C 01") + long_text);

  for (const std::string& s : {std::string("abc"), std::string(), binary, long_text}) {
    std::istringstream in(Written(s));
    PortableBinaryDeserialize archive(in);
    // A filled target shows that loading replaces the content, also when the stored string is
    // empty.
    std::string back = "previous content";
    archive >> back;
    EXPECT_EQ(back, s);
  }
}

TEST(PortableBinaryArchive, IntegersReadWithinTheirTargetWidth) {
  struct Case {
    const char* bytes;
    int max_size;
    const char* outcome;
    intmax_t value;
  };
  // The size byte is judged first: its absolute value may not exceed max_size. 80 is -128, whose
  // negation does not fit a signed char, so it is tried at each width; 09 and F7 are 9 and -9, one
  // beyond the widest integer. A size that fits but lacks magnitude bytes, such as 02 2C, is a
  // stream error instead. The value column counts for "ok" rows alone.
  const Case cases[] = {
      {"01 05", 1, "ok", 5},
      {"02 2C 01", 1, "integer", 0},
      {"02 2C 01", 2, "ok", 300},
      {"80", 1, "integer", 0},
      {"80", 2, "integer", 0},
      {"80", 4, "integer", 0},
      {"80", 8, "integer", 0},
      {"09", 8, "integer", 0},
      {"F7", 8, "integer", 0},
      {"7F", 8, "integer", 0},
      {"05 00 00 00 00 01", 4, "integer", 0},
      {"05 00 00 00 00 01", 8, "ok", int64_t{1} << 32},
      {"08 00 00 00 00 00 00 00 80", 8, "ok", INT64_MIN},
      {"F8 00 00 00 00 00 00 00 80", 8, "ok", INT64_MIN},
      {"08 FF FF FF FF FF FF FF FF", 8, "ok", -1},  // magnitude not matched against the sign
      {"00", 1, "ok", 0},
      {"", 8, "input_stream_error", 0},
      {"02 2C", 8, "input_stream_error", 0},
      {"F8 00 00 00", 8, "input_stream_error", 0},
  };
  for (const auto& c : cases) {
    intmax_t value = 99;
    EXPECT_EQ(ReadInteger(Hex(c.bytes), c.max_size, value), c.outcome)
        << c.bytes << " into " << c.max_size;
    if (std::string(c.outcome) == "ok") {
      EXPECT_EQ(value, c.value) << c.bytes;
    }
  }
}

// The limit is on the stored width, not on the value. 04 FF FF FF FF is 4294967295, yet it fits
// four bytes, so an int32_t takes its low 32 bits and becomes -1, the same as from FF 01.
TEST(PortableBinaryArchive, TypedTargetsKeepTheLowOrderBits) {
  const std::string minus_one_wide = kArchiveHeader + Hex("04 FF FF FF FF");
  const std::string minus_one = kArchiveHeader + Hex("FF 01");
  for (const std::string& bytes : {minus_one_wide, minus_one}) {
    std::istringstream in(bytes);
    PortableBinaryDeserialize archive(in);
    int32_t value = 0;
    archive >> value;
    EXPECT_EQ(value, -1);
  }
  {
    std::istringstream in(Written(intmax_t{-1}));
    PortableBinaryDeserialize archive(in);
    // The sign carries over into an unsigned target: -1 turns into 2^64 - 1.
    uint64_t value = 0;
    archive >> value;
    EXPECT_EQ(value, UINT64_MAX);
  }
  {
    // Three magnitude bytes hold 65537. Cut to 16 bits that would be 1, but the width exceeds two
    // bytes, so the read raises rather than truncating.
    std::istringstream in(kArchiveHeader + Hex("03 01 00 01"));
    PortableBinaryDeserialize archive(in);
    int16_t value = 0;
    EXPECT_EQ(ArchiveOutcome([&] { archive >> value; }), "integer");
  }
  {
    // A wide field is refused before its magnitude is read, so nothing else is consumed.
    std::istringstream in(kArchiveHeader + Hex("05 00 00 00 00 01"));
    PortableBinaryDeserialize archive(in);
    int32_t value = 0;
    EXPECT_EQ(ArchiveOutcome([&] { archive >> value; }), "integer");
    // Six bytes follow the header; the size byte is gone and the five magnitude bytes remain.
    EXPECT_EQ(in.rdbuf()->in_avail(), 5);
  }
}

TEST(PortableBinaryArchive, HeaderIsChecked) {
  std::string one_byte_off = kArchiveHeader;
  // Bytes 0 and 1 are the signature's length, so index 10 falls inside the signature text.
  one_byte_off[10] = 'X';
  // Length 15 hex is 21, matched by 21 characters: the field is well formed and just the
  // comparison can refuse it.
  std::string short_signature = Hex("01 15") + kArchiveHeader.substr(2, 21) + Hex("01 14 00");
  struct Case {
    const char* name;
    std::string input;
    const char* outcome;
  };
  // The first 24 bytes are the signature with its length, so rows built on them replace the
  // version and flags. Version 20 is the newest accepted: 21 is refused, while 0 and 1 pass. The
  // three-byte version still means 20 but fails on its width, before any version comparison. The
  // huge length, 2^62 - 1 with two bytes behind it, must end as a short read.
  const Case cases[] = {
      {"valid", kArchiveHeader, "ok"},
      {"version 0", kArchiveHeader.substr(0, 24) + Hex("00 00"), "ok"},
      {"version 1", kArchiveHeader.substr(0, 24) + Hex("01 01 00"), "ok"},
      {"version 21", kArchiveHeader.substr(0, 24) + Hex("01 15 00"), "unsupported_version"},
      {"version 256", kArchiveHeader.substr(0, 24) + Hex("02 00 01 00"), "unsupported_version"},
      {"version -1", kArchiveHeader.substr(0, 24) + Hex("FF 01 00"), "unsupported_version"},
      {"version of three bytes", kArchiveHeader.substr(0, 24) + Hex("03 14 00 00 00"), "integer"},
      {"signature differs in one byte", one_byte_off, "invalid_signature"},
      {"signature one byte short", short_signature, "invalid_signature"},
      {"empty signature", Hex("00 01 14 00"), "invalid_signature"},
      {"empty input", "", "input_stream_error"},
      {"no flags byte", kArchiveHeader.substr(0, 26), "input_stream_error"},
      {"signature cut short", kArchiveHeader.substr(0, 12), "input_stream_error"},
      {"huge signature length", Hex("08 FF FF FF FF FF FF FF 3F 73 65"), "input_stream_error"},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.input);
    EXPECT_EQ(ArchiveOutcome([&] { PortableBinaryDeserialize archive(in); }), c.outcome) << c.name;
  }
}

// Bit 0x40 of the last header byte selects high byte first: 02 01 2C and 02 2C 01 are both 300.
// Bit 0x80 makes no difference, as C0 reads like 40 and 80 like 00.
TEST(PortableBinaryArchive, FlagsByteChoosesTheMagnitudeOrder) {
  struct Case {
    const char* flags;
    const char* value;
  };
  const Case cases[] = {
      {"40", "02 01 2C"}, {"C0", "02 01 2C"}, {"00", "02 2C 01"}, {"80", "02 2C 01"},
  };
  for (const auto& c : cases) {
    std::istringstream in(kArchiveHeader.substr(0, 26) + Hex(c.flags) + Hex(c.value));
    PortableBinaryDeserialize archive(in);
    intmax_t value = 0;
    archive.load_impl(value, 8);
    EXPECT_EQ(value, 300) << "flags " << c.flags;
  }
}

TEST(PortableBinaryArchive, HostileStringLengthsEndInAnErrorNotAnAbort) {
  struct Case {
    const char* name;
    const char* length;
    const char* outcome;
  };
  // Three stages can refuse a string: the size byte of its length ("integer"), a length that is
  // negative or larger than a string can be ("length_error"), and missing content
  // ("input_stream_error"). 03 01 00 01 announces 65537 bytes against the three supplied.
  const Case cases[] = {
      // 2^61 bytes announced, three present: no allocation of the announced size.
      {"length far beyond the input", "08 00 00 00 00 00 00 00 20", "input_stream_error"},
      {"length beyond any string", "08 FF FF FF FF FF FF FF 7F", "length_error"},
      {"length just beyond a chunk", "03 01 00 01", "input_stream_error"},
      {"negative length", "FF 01", "length_error"},
      {"most negative length", "F8 00 00 00 00 00 00 00 80", "length_error"},
      {"size byte 80", "80", "integer"},
      {"length of nine bytes", "09 01 00 00 00 00 00 00 00 00", "integer"},
  };
  for (const auto& c : cases) {
    std::istringstream in(kArchiveHeader + Hex(c.length) + "abc");
    PortableBinaryDeserialize archive(in);
    std::string s;
    EXPECT_EQ(ArchiveOutcome([&] { archive >> s; }), c.outcome) << c.name;
  }
}

// A source that never tells how many bytes it holds (no get area), like a pipe or a file.
class OpaqueSource : public std::streambuf {
 public:
  explicit OpaqueSource(std::string bytes) : bytes_(std::move(bytes)) {}

 protected:
  // Serves bulk reads straight from bytes_. at_ does not pass bytes_.size(), so the subtraction
  // cannot wrap, and a short count signals the end.
  std::streamsize xsgetn(char* s, std::streamsize n) override {
    const size_t take = std::min(bytes_.size() - at_, static_cast<size_t>(n));
    bytes_.copy(s, take, at_);
    at_ += take;
    return static_cast<std::streamsize>(take);
  }
  // Peeks without moving at_. to_int_type keeps a 0xFF byte apart from eof.
  int_type underflow() override {
    return at_ < bytes_.size() ? traits_type::to_int_type(bytes_[at_]) : traits_type::eof();
  }
  // Needed beside underflow: the inherited uflow takes the character from the get area, which this
  // class does not have.
  int_type uflow() override {
    return at_ < bytes_.size() ? traits_type::to_int_type(bytes_[at_++]) : traits_type::eof();
  }

 private:
  std::string bytes_;
  size_t at_ = 0;
};

TEST(PortableBinaryArchive, StringsBeyondWhatTheBufferShowsAreReadPiecewise) {
  // An odd length is no multiple of an even piece size, so the last piece has to be a partial one.
  std::string text(200 * 1024 + 7, '\0');
  // Steps of 31 pass through all 256 byte values before repeating, so NUL and 0xFF occur in the
  // text.
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 31);
  {
    OpaqueSource source(Written(text) + "next");
    std::istream in(&source);
    PortableBinaryDeserialize archive(in);
    std::string back;
    archive >> back;
    EXPECT_EQ(back, text);
    char next[4];
    // Reads from the source itself, so anything the archive had taken beyond the string would be
    // missing here.
    EXPECT_EQ(source.sgetn(next, 4), 4);
    EXPECT_EQ(std::string(next, 4), "next");
  }
  {
    // 2^40 bytes announced, a few present: the error comes without the announced allocation.
    OpaqueSource source(kArchiveHeader + Hex("06 00 00 00 00 00 01") + text);
    std::istream in(&source);
    PortableBinaryDeserialize archive(in);
    std::string back;
    EXPECT_EQ(ArchiveOutcome([&] { archive >> back; }), "input_stream_error");
  }
}

TEST(PortableBinaryArchive, ArchivesFollowEachOtherOnOneBuffer) {
  std::ostringstream out;
  { PortableBinarySerialize(out) << intmax_t{300}; }
  { PortableBinarySerialize(out) << std::string("abc"); }
  { PortableBinarySerialize(out) << intmax_t{-7}; }
  // Each temporary archive writes its own header: 27 + 3 for 300, 27 + 5 for "abc", 27 + 2 for -7.
  EXPECT_EQ(out.str().size(), 30u + 32u + 29u);

  std::istringstream in(out.str() + "trailing");
  intmax_t first = 0, third = 0;
  std::string second;
  { PortableBinaryDeserialize(in) >> first; }
  { PortableBinaryDeserialize(in) >> second; }
  { PortableBinaryDeserialize(in) >> third; }
  EXPECT_EQ(first, 300);
  EXPECT_EQ(second, "abc");
  EXPECT_EQ(third, -7);
  EXPECT_EQ(in.rdbuf()->in_avail(), 8);  // nothing read ahead, nothing consumed after
}

TEST(PortableBinaryArchive, StreamLocaleIsRestored) {
  std::ostringstream out;
  const std::locale before = out.rdbuf()->getloc();
  {
    PortableBinarySerialize archive(out);
    // While the archive lives, the buffer's locale carries Boost's codecvt_null facet, which
    // passes bytes through unconverted.
    EXPECT_TRUE(std::has_facet<boost::archive::codecvt_null<char>>(out.rdbuf()->getloc()));
  }
  EXPECT_FALSE(std::has_facet<boost::archive::codecvt_null<char>>(out.rdbuf()->getloc()));
  EXPECT_TRUE(out.rdbuf()->getloc() == before);

  // The input announces 22 signature bytes and holds one. The archive's own destructor does not
  // run when its constructor raises, so the locale must come back by another way.
  std::istringstream in(Hex("01 16 00"));  // a constructor that raises gives the locale back too
  EXPECT_EQ(ArchiveOutcome([&] { PortableBinaryDeserialize archive(in); }), "input_stream_error");
  EXPECT_FALSE(std::has_facet<boost::archive::codecvt_null<char>>(in.rdbuf()->getloc()));
}

// Takes at most `room` bytes, then refuses every write.
class TightBuffer : public std::streambuf {
 public:
  explicit TightBuffer(size_t room) : room_(room) {}
  std::string text;

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    // Both write paths stop at room_, so text never outgrows it and the subtraction cannot wrap.
    // The short count returned is how the writer learns of the refusal.
    const size_t take = std::min(room_ - text.size(), static_cast<size_t>(n));
    text.append(s, take);
    return static_cast<std::streamsize>(take);
  }
  // Single-character writes arrive here, since no put area is set; they obey the same limit as
  // xsputn.
  int_type overflow(int_type c) override {
    if (text.size() >= room_) return traits_type::eof();
    text.push_back(traits_type::to_char_type(c));
    return c;
  }

 private:
  size_t room_;
};

TEST(PortableBinaryArchive, ShortWritesRaiseOutputStreamError) {
  const std::string full_int = Written(INT64_MIN);
  const std::string full_string = Written(std::string("abc"));
  // Tries each size short of the full 32 bytes. Rooms 0 to 26 run out within the header, 27 and 28
  // within the length, 29 to 31 within the text.
  for (size_t room = 0; room < full_string.size(); ++room) {
    TightBuffer buffer(room);
    std::ostream out(&buffer);
    EXPECT_EQ(ArchiveOutcome([&] { PortableBinarySerialize(out) << std::string("abc"); }),
              "output_stream_error")
        << room;
    // What was taken stays in the buffer.
    EXPECT_EQ(buffer.text, full_string.substr(0, room));
  }
  // INT64_MIN takes 27 + 1 + 8 = 36 bytes, so rooms 28 to 35 cut its magnitude at each possible
  // place.
  for (size_t room = 0; room < full_int.size(); ++room) {
    TightBuffer buffer(room);
    std::ostream out(&buffer);
    EXPECT_EQ(ArchiveOutcome([&] { PortableBinarySerialize(out) << INT64_MIN; }),
              "output_stream_error")
        << room;
  }
}

TEST(PortableBinaryArchive, ClassLayerItems) {
  namespace ba = boost::archive;
  std::ostringstream out;
  // 127 characters plus the NUL. class_name_type holds a pointer to these characters, so the array
  // has to outlive the writes.
  char name127[128];
  std::string long_name(127, 'n');
  std::copy(long_name.begin(), long_name.end(), name127);
  name127[127] = '\0';
  {
    PortableBinarySerialize archive(out);
    archive << ba::tracking_type(true) << ba::class_id_type(-2) << ba::class_id_reference_type(ba::class_id_type(3))
            << ba::class_id_optional_type(ba::class_id_type(9)) << ba::object_id_type(70000u)
            << ba::object_reference_type(ba::object_id_type(1u)) << ba::version_type(4u)
            << ba::class_name_type(name127);
  }
  // Sixteen bytes follow the header before the name's text. After 01 03 for the reference comes 03
  // 70 11 01, which is 70000: the optional class id 9 between them leaves no bytes. The closing 01
  // 7F is the name's length, 127.
  EXPECT_EQ(ToHex(out.str().substr(0, 27 + 16)),
            ToHex(kArchiveHeader + Hex("01 01 FF 02 01 03 03 70 11 01 01 01 01 04 01 7F")));

  std::istringstream in(out.str());
  PortableBinaryDeserialize archive(in);
  ba::tracking_type tracking(false);
  ba::class_id_type id, reference;
  ba::class_id_optional_type optional(ba::class_id_type(0));
  ba::object_id_type object, object_reference;
  ba::version_type version;
  char buffer[BOOST_SERIALIZATION_MAX_KEY_SIZE];
  ba::class_name_type name(buffer);
  // Must follow the order of writing, as the bytes carry no field tags. If reading the optional id
  // consumed anything, the fields after it would shift and fail their checks.
  archive >> tracking >> id >> reference >> optional >> object >> object_reference >> version >> name;
  EXPECT_TRUE(tracking);
  EXPECT_EQ(static_cast<int_least16_t>(id), -2);
  EXPECT_EQ(static_cast<int_least16_t>(reference), 3);
  EXPECT_EQ(static_cast<uint_least32_t>(object), 70000u);
  EXPECT_EQ(static_cast<uint_least32_t>(object_reference), 1u);
  EXPECT_EQ(static_cast<uint_least32_t>(version), 4u);
  EXPECT_EQ(std::string(buffer), long_name);

  // 128 characters would fill the key buffer and leave no place for the NUL, so the longest name
  // accepted is 127.
  std::istringstream too_long(kArchiveHeader + Hex("01 80") + std::string(128, 'n'));
  PortableBinaryDeserialize long_archive(too_long);
  EXPECT_EQ(ArchiveOutcome([&] { long_archive >> name; }), "invalid_class_name");
}

TEST(PortableBinaryArchive, ExceptionNamesItsReason) {
  PortableBinaryDeserializeException e;
  EXPECT_STREQ(e.what(), "integer cannot be represented");
  EXPECT_EQ(e.code, boost::archive::archive_exception::other_exception);
  EXPECT_EQ(e.exception_code(), 0);
  // what() is checked through the standard base as well, since a handler for std::exception must
  // get the same text.
  const std::exception& base = e;
  EXPECT_STREQ(base.what(), "integer cannot be represented");
}

}  // namespace
