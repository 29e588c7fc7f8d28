/*
 * Pins down the byte layout that IpcMessageBuilder writes and the way it reads that layout back.
 * Write calls append to message_.payload and keep message_.length in step, while Read calls
 * consume a separate payload handed to the three-argument constructor, so a round trip takes two
 * builders: one whose payload is written and one built over it. Each field is an archive of its
 * own, header included, and fields must be read in the order they were written. The tests move
 * from exact bytes through round trips to short, damaged and oversized payloads, comparing error
 * names obtained through ArchiveOutcome. Helpers for hex text and the archive header come from the
 * serialization test support.
 */
#include "ipc/ipc_message_builder.h"

#include "../serialization/archive_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The explicit size matters: the header is full of zero bytes, and a string built from the pointer
// alone would stop at the first one.
std::string HeaderBytes(const IpcMessage& m) {
  return std::string(static_cast<const char*>(m.header()), kIpcHeaderSize);
}

constexpr uint32_t kProcess = static_cast<uint32_t>(IpcMessageCategory::Process);

uint32_t TypeOf(IpcMessageType type) { return static_cast<uint32_t>(type); }

TEST(IpcMessageBuilder, ConstructorsStartWithAnEmptyPayload) {
  // Kind, reserved zeros, id -1, category, type, length 0, reserved zeros; never the default
  // value's "Error Message".
  IpcMessageBuilder request(kProcess, TypeOf(IpcMessageType::SharedResourceNotify));
  EXPECT_EQ(ToHex(HeaderBytes(request.message_)),
            "02 00 00 00 00 00 00 00 FF FF FF FF FF FF FF FF 01 00 00 00 04 00 00 00 "
            "00 00 00 00 00 00 00 00");
  EXPECT_EQ(request.message_.payload, "");

  // The third argument is input to read from and is held apart from message_.payload, which starts
  // empty here too. Passing it also changes the first header byte from 2, a request, to 1, a
  // reply.
  IpcMessageBuilder reply(kProcess, TypeOf(IpcMessageType::ClickMessage),
                          kArchiveHeader + Hex("01 03 61 62 63"));
  EXPECT_EQ(ToHex(HeaderBytes(reply.message_)),
            "01 00 00 00 00 00 00 00 FF FF FF FF FF FF FF FF 01 00 00 00 06 00 00 00 "
            "00 00 00 00 00 00 00 00");
  EXPECT_EQ(reply.message_.payload, "");
  std::string text;
  reply.ReadString(text);
  EXPECT_EQ(text, "abc");
  EXPECT_EQ(reply.message_.payload, "");  // reading never touches the reply's own payload
}

using Writes = std::function<void(IpcMessageBuilder&)>;

TEST(IpcMessageBuilder, WorkedSizesAreByteExact) {
  struct Case {
    const char* name;
    Writes write;
    std::vector<const char*> fields;  // value bytes behind each field's archive header
    size_t size;
  };
  // A number is a count byte followed by that many magnitude bytes, lowest first; zero is the
  // single byte 00, and a negative count marks a negative value. So 1920, which is 0x0780, becomes
  // 02 80 07, and INT32_MIN becomes FC (-4) and 00 00 00 80. Unsigned 64-bit values go through the
  // signed form, which is why UINT64_MAX is stored as -1 in two bytes and 2^63 as F8 with eight
  // bytes. A string is its length in this form, then its characters.
  const Case cases[] = {
      {"no field", [](IpcMessageBuilder&) {}, {}, 0},
      {"abc", [](IpcMessageBuilder& b) { b.WriteString("abc"); }, {"01 03 61 62 63"}, 32},
      {"empty string", [](IpcMessageBuilder& b) { b.WriteString(""); }, {"00"}, 28},
      {"int32 5", [](IpcMessageBuilder& b) { b.WriteInt32(5); }, {"01 05"}, 29},
      {"int32 -1", [](IpcMessageBuilder& b) { b.WriteInt32(-1); }, {"FF 01"}, 29},
      {"int32 min", [](IpcMessageBuilder& b) { b.WriteInt32(INT32_MIN); }, {"FC 00 00 00 80"}, 32},
      {"uint64 max", [](IpcMessageBuilder& b) { b.WriteUInt64(UINT64_MAX); }, {"FF 01"}, 29},
      {"uint64 2^32", [](IpcMessageBuilder& b) { b.WriteUInt64(uint64_t{1} << 32); },
       {"05 00 00 00 00 01"}, 33},
      {"uint64 2^63", [](IpcMessageBuilder& b) { b.WriteUInt64(uint64_t{1} << 63); },
       {"F8 00 00 00 00 00 00 00 80"}, 36},
      {"shared resource update",
       [](IpcMessageBuilder& b) { b.WriteUInt64(1).WriteInt32(1920).WriteInt32(1080); },
       {"01 01", "02 80 07", "02 38 04"}, 89},
      {"two strings", [](IpcMessageBuilder& b) { b.WriteString("abc").WriteString(""); },
       {"01 03 61 62 63", "00"}, 60},
  };
  for (const auto& c : cases) {
    IpcMessageBuilder builder(kProcess, TypeOf(IpcMessageType::GeneralMsg));
    c.write(builder);
    std::string expected;
    // The archive header is repeated for each field, not once per message. With its 27 bytes the
    // shared resource update comes to 29 + 30 + 30 = 89.
    for (const char* field : c.fields) expected += kArchiveHeader + Hex(field);
    EXPECT_EQ(builder.message_.payload, expected) << c.name;
    EXPECT_EQ(builder.message_.payload.size(), c.size) << c.name;
    EXPECT_EQ(builder.message_.length, c.size) << c.name;
  }
}

TEST(IpcMessageBuilder, GlobalEventRequestAndReplyOnTheWire) {
  IpcMessageBuilder request(kProcess, TypeOf(IpcMessageType::GlobalEvent));
  // The builder leaves the id at -1, so a sender that wants another one sets it on the message
  // itself.
  request.message_.id = 1;
  request.WriteInt32(5);
  // The length field 1D is 29: 27 bytes of archive header plus the two bytes 01 05.
  EXPECT_EQ(HeaderBytes(request.message_),
            Hex("02 00 00 00 00 00 00 00  01 00 00 00 00 00 00 00  01 00 00 00  07 00 00 00 "
                "1D 00 00 00  00 00 00 00"));
  EXPECT_EQ(request.message_.payload, kArchiveHeader + Hex("01 05"));

  IpcMessageBuilder reply(request.message_.category, request.message_.type,
                          request.message_.payload);
  // The constructor takes category, type and payload but no id. Without this copy the reply would
  // go out with -1 and could not be matched to its request by id.
  reply.message_.id = request.message_.id;
  int32_t value = 0;
  reply.ReadInt32(value);
  EXPECT_EQ(value, 5);
  EXPECT_EQ(HeaderBytes(reply.message_),
            Hex("01 00 00 00 00 00 00 00  01 00 00 00 00 00 00 00  01 00 00 00  07 00 00 00 "
                "00 00 00 00  00 00 00 00"));
  EXPECT_EQ(reply.message_.payload, "");
}

TEST(IpcMessageBuilder, EveryMessageTypeReadsBackWhatWasWritten) {
  IpcMessageBuilder update(kProcess, TypeOf(IpcMessageType::SharedResourceUpdate));
  update.WriteUInt64(UINT64_MAX - 1).WriteInt32(INT32_MIN).WriteInt32(INT32_MAX);
  uint64_t handle = 0;
  int32_t width = 0, height = 0;
  // The temporary builder lives until the end of the full statement, so the chained reads may all
  // use it. The variables they fill are declared outside and keep their values.
  IpcMessageBuilder(kProcess, update.message_.type, update.message_.payload)
      .ReadUInt64(handle)
      .ReadInt32(width)
      .ReadInt32(height);
  EXPECT_EQ(handle, UINT64_MAX - 1);
  EXPECT_EQ(width, INT32_MIN);
  EXPECT_EQ(height, INT32_MAX);

  // The explicit 13 keeps the embedded zero byte and what follows it; without a length the string
  // would end after "first".
  const std::string binary("first\0second\xFF", 13);
  IpcMessageBuilder general(kProcess, TypeOf(IpcMessageType::GeneralMsg));
  general.WriteString("name").WriteString(binary);
  // Both start non-empty so that a read which appends, or leaves its target alone, shows up in the
  // comparison.
  std::string first = "stale", second = "stale";
  IpcMessageBuilder(kProcess, general.message_.type, general.message_.payload)
      .ReadString(first)
      .ReadString(second);
  EXPECT_EQ(first, "name");
  EXPECT_EQ(second, binary);

  for (int32_t event : {0, 5, -5, INT32_MIN}) {
    IpcMessageBuilder global(kProcess, TypeOf(IpcMessageType::GlobalEvent));
    global.WriteInt32(event);
    // Starts at 1 because none of the events is 1, so a read that stores nothing cannot pass, even
    // for event 0.
    int32_t back = 1;
    IpcMessageBuilder(kProcess, global.message_.type, global.message_.payload).ReadInt32(back);
    EXPECT_EQ(back, event);
  }
}

TEST(IpcMessageBuilder, ReadErrorsReachTheCaller) {
  IpcMessageBuilder two_strings(kProcess, 11);
  two_strings.WriteString("abc").WriteString("");
  IpcMessageBuilder wide(kProcess, 5);
  wide.WriteUInt64(uint64_t{1} << 32);
  std::string bad_signature = wide.message_.payload;
  // Byte 5 lies inside the first field's 27-byte archive header, so the read fails before it
  // reaches the value.
  bad_signature[5] ^= 1;
  std::string bad_version = wide.message_.payload;
  bad_version[25] = 0x15;

  struct Case {
    const char* name;
    std::string payload;
    std::function<void(IpcMessageBuilder&)> read;
    const char* outcome;
  };
  // Shared targets for the lambdas below, which capture them by reference. Their contents are not
  // checked; the outcome is what counts.
  std::string s;
  uint64_t u = 0;
  int32_t i = 0;
  // Leftover fields are no error, but reading past the last one is. An integer read compares the
  // count byte with the width of its target: 2^32 has count 5, too many for four bytes but fine
  // for eight, and a count of 9 is too many even for uint64. Reading that same 2^32 field as a
  // string takes the number for a length, and no characters follow it.
  const Case cases[] = {
      {"third string of two", two_strings.message_.payload,
       [&](IpcMessageBuilder& b) { b.ReadString(s).ReadString(s).ReadString(s); },
       "input_stream_error"},
      {"one string of two", two_strings.message_.payload,
       [&](IpcMessageBuilder& b) { b.ReadString(s); }, "ok"},
      {"empty payload", "", [&](IpcMessageBuilder& b) { b.ReadInt32(i); }, "input_stream_error"},
      {"int32 of a 2^32 field", wide.message_.payload,
       [&](IpcMessageBuilder& b) { b.ReadInt32(i); }, "integer"},
      {"uint64 of a 2^32 field", wide.message_.payload,
       [&](IpcMessageBuilder& b) { b.ReadUInt64(u); }, "ok"},
      {"uint64 of nine bytes", kArchiveHeader + Hex("09 01 02 03 04 05 06 07 08 09"),
       [&](IpcMessageBuilder& b) { b.ReadUInt64(u); }, "integer"},
      {"damaged signature", bad_signature, [&](IpcMessageBuilder& b) { b.ReadUInt64(u); },
       "invalid_signature"},
      {"version 21", bad_version, [&](IpcMessageBuilder& b) { b.ReadUInt64(u); },
       "unsupported_version"},
      {"string of an integer field", wide.message_.payload,
       [&](IpcMessageBuilder& b) { b.ReadString(s); }, "input_stream_error"},
  };
  for (const auto& c : cases) {
    // Reading consumes the payload, so each case gets a fresh reply. The type is 0 throughout
    // because the caller, not the type, picks the reader.
    IpcMessageBuilder reply(kProcess, 0, c.payload);
    EXPECT_EQ(ArchiveOutcome([&] { c.read(reply); }), c.outcome) << c.name;
  }
}

TEST(IpcMessageBuilder, ReadersOfAnotherWidthKeepTheBits) {
  IpcMessageBuilder minus_one(kProcess, 7);
  minus_one.WriteInt32(-1);
  uint64_t wide = 0;
  IpcMessageBuilder(kProcess, 7, minus_one.message_.payload).ReadUInt64(wide);
  EXPECT_EQ(wide, UINT64_MAX);

  // These values need four magnitude bytes, which an int32 read still accepts, and the top bit
  // ends up as the sign. For example 0xFFFFFFFF is stored as 04 FF FF FF FF and reads back as -1.
  for (uint64_t value : {uint64_t{1} << 31, uint64_t{0xFFFFFFFF}, uint64_t{0x89ABCDEF}}) {
    IpcMessageBuilder builder(kProcess, 5);
    builder.WriteUInt64(value);
    int32_t narrow = 0;
    IpcMessageBuilder(kProcess, 5, builder.message_.payload).ReadInt32(narrow);
    EXPECT_EQ(static_cast<uint32_t>(narrow), static_cast<uint32_t>(value));
  }
}

// Valid payloads of every message type with fields.
std::vector<std::pair<std::string, std::function<void(IpcMessageBuilder&)>>> ValidPayloads() {
  // The names are keys that ReadAs compares against. An entry added here needs a branch there, or
  // nothing is read, the outcome is "ok" and the truncation test fails at its first cut.
  return {
      {"SharedResourceUpdate",
       [](IpcMessageBuilder& b) { b.WriteUInt64(0x1122334455667788).WriteInt32(-1920).WriteInt32(1080); }},
      {"ClickMessage", [](IpcMessageBuilder& b) { b.WriteString("{\"click\":1}"); }},
      {"GlobalEvent", [](IpcMessageBuilder& b) { b.WriteInt32(5); }},
      {"GeneralMsg", [](IpcMessageBuilder& b) { b.WriteString("name").WriteString(""); }},
      {"CloseWindow", [](IpcMessageBuilder& b) { b.WriteUInt64(UINT64_MAX); }},
  };
}

// Reads a payload the way its receiver would: every field of its type, in order.
void ReadAs(const std::string& name, IpcMessageBuilder& b) {
  // The values are thrown away, so one variable can serve several fields; callers look at whether
  // the reads fail.
  std::string s;
  uint64_t u = 0;
  int32_t i = 0;
  if (name == "SharedResourceUpdate") b.ReadUInt64(u).ReadInt32(i).ReadInt32(i);
  if (name == "ClickMessage") b.ReadString(s);
  if (name == "GlobalEvent") b.ReadInt32(i);
  if (name == "GeneralMsg") b.ReadString(s).ReadString(s);
  if (name == "CloseWindow") b.ReadUInt64(u);
}

TEST(IpcMessageBuilder, TruncatedPayloadsFailAtEveryBytePosition) {
  for (const auto& [name, write] : ValidPayloads()) {
    IpcMessageBuilder request(kProcess, 0);
    write(request);
    const std::string& payload = request.message_.payload;
    {
      // Reading the uncut payload first shows that the failures below come from the cut and not
      // from a wrong reader.
      IpcMessageBuilder whole(kProcess, 0, payload);
      EXPECT_EQ(ArchiveOutcome([&] { ReadAs(name, whole); }), "ok") << name;
    }
    // Starts at an empty payload and stops one byte short of the full one. Cuts on a field
    // boundary count as well: GeneralMsg cut at 33 still holds all of "name", and the second read
    // fails for want of any bytes.
    for (size_t cut = 0; cut < payload.size(); ++cut) {
      IpcMessageBuilder reply(kProcess, 0, payload.substr(0, cut));
      EXPECT_EQ(ArchiveOutcome([&] { ReadAs(name, reply); }), "input_stream_error")
          << name << " cut at " << cut;
    }
  }
}

TEST(IpcMessageBuilder, DamagedPayloadsOnlyEverRaiseArchiveErrors) {
  // Every byte of every valid payload set to every value: each read either succeeds or ends
  // in one of the archives' own errors, never in a crash or anything the callers don't expect.
  const std::vector<std::string> expected = {
      "ok", "integer", "input_stream_error", "invalid_signature", "unsupported_version",
      "length_error"};
  for (const auto& [name, write] : ValidPayloads()) {
    IpcMessageBuilder request(kProcess, 0);
    write(request);
    for (size_t at = 0; at < request.message_.payload.size(); ++at) {
      for (int value = 0; value < 256; ++value) {
        // A fresh copy each time, so exactly one position is damaged and changes do not pile up.
        std::string damaged = request.message_.payload;
        damaged[at] = static_cast<char>(value);
        IpcMessageBuilder reply(kProcess, 0, damaged);
        const std::string outcome = ArchiveOutcome([&] { ReadAs(name, reply); });
        EXPECT_NE(std::find(expected.begin(), expected.end(), outcome), expected.end())
            << name << " byte " << at << " = " << value << ": " << outcome;
      }
    }
  }
}

TEST(IpcMessageBuilder, BoundedOutputRefusesWritesPastItsLimit) {
  BoundedOutputStream out(10);
  // Eight bytes leave room for two. The three that follow are refused without storing a part, so
  // the next two single bytes still fit and the content ends at exactly ten.
  EXPECT_EQ(out.rdbuf()->sputn("12345678", 8), 8);
  EXPECT_EQ(out.rdbuf()->sputn("abc", 3), 0);  // refused whole
  EXPECT_EQ(out.rdbuf()->sputc('9'), '9');
  EXPECT_EQ(out.rdbuf()->sputn("0", 1), 1);  // exactly at the limit
  EXPECT_EQ(out.rdbuf()->sputc('x'), std::char_traits<char>::eof());
  EXPECT_EQ(out.str(), "1234567890");

  // An archive over a full stream reports the refusal.
  BoundedOutputStream tight(27 + 4);
  // "abc" needs 27 + 5 = 32 bytes and the limit is 31, so the stream runs out within the
  // characters, after the header and length have gone through.
  EXPECT_EQ(ArchiveOutcome([&] { PortableBinarySerialize(tight) << std::string("abc"); }),
            "output_stream_error");
}

#if !defined(__SANITIZE_THREAD__)
// Needs two gigabytes; the thread sanitizer's shadow memory would multiply that.
TEST(IpcMessageBuilder, PayloadLimitIsTwoToThe31MinusOne) {
  {
    IpcMessageBuilder builder(kProcess, TypeOf(IpcMessageType::ClickMessage));
    // A small field goes in first, so the limit is tested against the whole payload and not just
    // the newest field.
    builder.WriteInt32(7);
    const std::string before = builder.message_.payload;
    // 27 header bytes and 5 length bytes come with the string: one byte too many.
    const size_t too_long = kMaxPayloadSize - before.size() - 32 + 1;
    // With 29 bytes already present the string has 2147483587 characters. Adding its 32 bytes of
    // overhead and those 29 gives 2147483648, one more than the limit.
    EXPECT_EQ(ArchiveOutcome([&] { builder.WriteString(std::string(too_long, 'x')); }),
              "output_stream_error");
    // A refused write must leave the message as it was, with no partial field and no changed
    // length, so the earlier field can still be sent.
    EXPECT_EQ(builder.message_.payload, before);
    EXPECT_EQ(builder.message_.length, before.size());
  }
  // A payload handed in for reading has the same limit, but going over it surfaces as
  // std::bad_alloc from the construction and not as an archive error.
  EXPECT_THROW(IpcMessageBuilder(kProcess, 6, std::string(kMaxPayloadSize + 1, 'x')),
               std::bad_alloc);
}
#endif

}  // namespace
