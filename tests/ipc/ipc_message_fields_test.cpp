/*
 * Pins the exact payload bytes of the IPC message types and checks that they decode to the same
 * values. ExpectOnTheWire writes values through one builder, compares the payload with
 * hand-written hex, then gives that payload to a second builder to read back. The last test feeds
 * ReadFields payloads that end early or hold too wide a number, and compares the outcome
 * ArchiveOutcome returns.
 */
#include "ipc/ipc_message_fields.h"

#include "../serialization/archive_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kProcess = static_cast<uint32_t>(IpcMessageCategory::Process);

// Writes `values` as a request of `Type` and checks the payload against the value bytes behind
// each field's archive header, stated here independently of the descriptions; then reads the
// payload back as the receiver does.
template <IpcMessageType Type>
void ExpectOnTheWire(const IpcFieldsOf<Type>& values, const std::vector<const char*>& fields) {
  SCOPED_TRACE("type " + std::to_string(static_cast<uint32_t>(Type)));
  IpcMessageBuilder request(kProcess, static_cast<uint32_t>(Type));
  WriteFields<Type>(request, values);
  std::string expected;
  // The archive header is repeated for each field, not once per message, so a type without fields
  // expects an empty payload and length 0.
  for (const char* field : fields) expected += kArchiveHeader + Hex(field);
  EXPECT_EQ(ToHex(request.message_.payload), ToHex(expected));
  EXPECT_EQ(request.message_.length, expected.size());

  IpcMessageBuilder reply(kProcess, static_cast<uint32_t>(Type), request.message_.payload);
  EXPECT_EQ(ReadFields<Type>(reply), values);
}

TEST(IpcMessageFields, EveryTypeGoesOnTheWireInItsFieldOrder) {
  using T = IpcMessageType;
  ExpectOnTheWire<T::CloseWindow>({0x123456789A}, {"05 9A 78 56 34 12"});
  ExpectOnTheWire<T::SdkCommand2>({"abc"}, {"01 03 61 62 63"});
  ExpectOnTheWire<T::SdkCommand3>({""}, {"00"});
  ExpectOnTheWire<T::SharedResourceNotify>({}, {});
  ExpectOnTheWire<T::SharedResourceUpdate>({1, 1920, 1080}, {"01 01", "02 80 07", "02 38 04"});
  // A number is a signed byte count, then its magnitude, lowest byte first. A negative count marks
  // a negative value: INT32_MIN gives FC (-4) and the four bytes of 0x80000000, and -1 gives FF
  // 01.
  ExpectOnTheWire<T::SharedResourceUpdate>({(uint64_t{1} << 32) + 1, INT32_MIN, -1},
                                           {"05 01 00 00 00 01", "FC 00 00 00 80", "FF 01"});
  ExpectOnTheWire<T::ClickMessage>({std::string("a\0b", 3)}, {"01 03 61 00 62"});
  ExpectOnTheWire<T::GlobalEvent>({5}, {"01 05"});
  ExpectOnTheWire<T::ConfigChange>({"x"}, {"01 01 78"});
  ExpectOnTheWire<T::GeneralEvent>({-1}, {"FF 01"});
  ExpectOnTheWire<T::GeneralReport>({"ab"}, {"01 02 61 62"});
  ExpectOnTheWire<T::GeneralMsg>({"abc", ""}, {"01 03 61 62 63", "00"});
}

TEST(IpcMessageFields, ReadingStopsAtTheFirstFieldThatCannotBeDecoded) {
  constexpr IpcMessageType kUpdate = IpcMessageType::SharedResourceUpdate;
  IpcMessageBuilder two_of_three(kProcess, static_cast<uint32_t>(kUpdate));
  two_of_three.WriteUInt64(1).WriteInt32(2);
  // 2^32 does not fit the 32-bit second field. The third field is present, so the failure can only
  // come from the width.
  IpcMessageBuilder wide_second(kProcess, static_cast<uint32_t>(kUpdate));
  wide_second.WriteUInt64(1).WriteUInt64(uint64_t{1} << 32).WriteInt32(3);

  const struct {
    const char* name;
    std::string payload;
    const char* outcome;
  } cases[] = {
      {"third field missing", two_of_three.message_.payload, "input_stream_error"},
      {"second field wider than 32 bits", wide_second.message_.payload, "integer"},
  };
  for (const auto& c : cases) {
    IpcMessageBuilder reply(kProcess, static_cast<uint32_t>(kUpdate), c.payload);
    EXPECT_EQ(ArchiveOutcome([&] { ReadFields<kUpdate>(reply); }), c.outcome) << c.name;
  }
}

}  // namespace
