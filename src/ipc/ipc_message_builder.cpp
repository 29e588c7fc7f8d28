/*
 * Turns values into payload bytes and back. Each writer runs a fresh archive over output_, which
 * keeps the bytes of all earlier fields, and then TakeOutput refreshes message_. Readers draw on
 * input_, whose read position carries over from call to call, so they must run in the order the
 * fields were written.
 */
#include "ipc/ipc_message_builder.h"

#include "serialization/portable_binary_archive.h"

#include <new>
#include <utility>

std::streamsize BoundedStringBuf::xsputn(const char* s, std::streamsize n) {
  if (n <= 0) return 0;
  // The size never exceeds limit_, so the subtraction cannot wrap, whereas adding count to the
  // size could.
  const std::size_t count = static_cast<std::size_t>(n);
  // All or nothing: a write that does not fit is refused whole, and the archive reports it.
  if (count > limit_ - text_.size()) return 0;
  text_.append(s, count);
  return n;
}

BoundedStringBuf::int_type BoundedStringBuf::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  if (text_.size() >= limit_) return traits_type::eof();
  text_.push_back(traits_type::to_char_type(c));
  return c;
}

BoundedOutputStream::BoundedOutputStream(std::size_t limit)
    : std::ostream(nullptr), buffer_(limit) {
  // The base is constructed before buffer_, so the buffer is attached only here; rdbuf also clears
  // the badbit that the null buffer set.
  rdbuf(&buffer_);
}

namespace {

void StartMessage(IpcMessage& message, IpcMessageKind kind, uint32_t category, uint32_t type) {
  message.kind = static_cast<uint8_t>(kind);
  message.id = -1;
  message.category = category;
  message.type = type;
  message.length = 0;
  // A default IpcMessage holds text in its payload, which must not stay in a new message.
  message.payload.clear();
}

std::string CheckedInput(std::string payload) {
  if (payload.size() > kMaxPayloadSize) throw std::bad_alloc();
  return payload;
}

}  // namespace

IpcMessageBuilder::IpcMessageBuilder(uint32_t category, uint32_t type) {
  StartMessage(message_, IpcMessageKind::Request, category, type);
}

IpcMessageBuilder::IpcMessageBuilder(uint32_t category, uint32_t type, std::string payload)
    : input_(CheckedInput(std::move(payload))) {
  StartMessage(message_, IpcMessageKind::Response, category, type);
}

void IpcMessageBuilder::TakeOutput() {
  // Copies the whole output, not just the new field: after fields of 10 and 5 bytes, length is 15.
  // The stream's limit keeps the size within 32 bits.
  message_.payload = output_.str();
  message_.length = static_cast<uint32_t>(message_.payload.size());
}

IpcMessageBuilder& IpcMessageBuilder::WriteString(std::string value) {
  PortableBinarySerialize archive(output_);
  archive << value;
  TakeOutput();
  return *this;
}

IpcMessageBuilder& IpcMessageBuilder::WriteUInt64(uint64_t value) {
  PortableBinarySerialize archive(output_);
  archive << value;
  TakeOutput();
  return *this;
}

IpcMessageBuilder& IpcMessageBuilder::WriteInt32(int32_t value) {
  PortableBinarySerialize archive(output_);
  archive << static_cast<int64_t>(value);
  TakeOutput();
  return *this;
}

IpcMessageBuilder& IpcMessageBuilder::ReadString(std::string& value) {
  PortableBinaryDeserialize archive(input_);
  archive >> value;
  return *this;
}

IpcMessageBuilder& IpcMessageBuilder::ReadUInt64(uint64_t& value) {
  PortableBinaryDeserialize archive(input_);
  archive >> value;
  return *this;
}

IpcMessageBuilder& IpcMessageBuilder::ReadInt32(int32_t& value) {
  PortableBinaryDeserialize archive(input_);
  // Extracts into 32 bits although WriteInt32 passes the archive a 64-bit value.
  archive >> value;
  return *this;
}
