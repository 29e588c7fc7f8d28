// Feeds arbitrary bytes to the payload readers the way a receiver does. The first byte picks
// the field sequence of one message type; the rest is the payload. Every failure must be one of
// the archives' own errors; anything else escapes and stops the fuzzer.

#include "ipc/ipc_message_builder.h"
#include "serialization/portable_binary_archive.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string payload(reinterpret_cast<const char*>(data) + 1, size - 1);
  IpcMessageBuilder reply(static_cast<uint32_t>(IpcMessageCategory::Process), data[0], payload);
  std::string s;
  uint64_t u = 0;
  int32_t i = 0;
  try {
    switch (data[0] % 5) {
      case 0: reply.ReadUInt64(u).ReadInt32(i).ReadInt32(i); break;  // SharedResourceUpdate
      case 1: reply.ReadString(s); break;                             // the one-string types
      case 2: reply.ReadInt32(i); break;                              // GlobalEvent, GeneralEvent
      case 3: reply.ReadString(s).ReadString(s); break;               // GeneralMsg
      default: reply.ReadUInt64(u); break;                            // CloseWindow
    }
  } catch (const boost::archive::archive_exception&) {
  } catch (const std::length_error&) {
  }
  return 0;
}
