// Feeds arbitrary bytes to the payload readers the way a receiver does. The first byte picks
// one of the described message types (its place in IpcDescribedTypes, modulo their number);
// the rest is the payload. Every failure must be one of the archives' own errors; anything
// else escapes and stops the fuzzer. Fields that decode must come back the same after the
// sender's writer and the receiver's reader.

#include "ipc/ipc_message_fields.h"
#include "serialization/portable_binary_archive.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

constexpr uint32_t kProcess = static_cast<uint32_t>(IpcMessageCategory::Process);

template <IpcMessageType Type>
void ReadAs(const std::string& payload) {
  const uint32_t type = static_cast<uint32_t>(Type);
  IpcFieldsOf<Type> fields;
  try {
    IpcMessageBuilder reply(kProcess, type, payload);
    fields = ReadFields<Type>(reply);
  } catch (const boost::archive::archive_exception&) {
    return;
  } catch (const std::length_error&) {
    return;
  }
  IpcMessageBuilder request(kProcess, type);
  WriteFields<Type>(request, fields);
  IpcMessageBuilder back(kProcess, type, request.message_.payload);
  if (ReadFields<Type>(back) != fields) std::abort();
}

template <IpcMessageType... Types>
void ReadAsPicked(IpcMessageTypeList<Types...>, size_t pick, const std::string& payload) {
  size_t place = 0;
  ((place++ == pick % sizeof...(Types) ? ReadAs<Types>(payload) : void()), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string payload(reinterpret_cast<const char*>(data) + 1, size - 1);
  ReadAsPicked(IpcDescribedTypes{}, data[0], payload);
  return 0;
}
