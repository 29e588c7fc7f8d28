// Making requests and replies, and the payload codec: every field is one complete portable
// binary archive (its own header, then one value), and a payload is the row of its fields'
// archives in the order written.
#pragma once

#include "ipc/ipc_message.h"

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>

// A write-only string buffer that refuses any write that would take it past its limit, so the
// archive writing into it raises output_stream_error instead of growing a payload beyond what
// the wire can carry.
class BoundedStringBuf : public std::streambuf {
 public:
  explicit BoundedStringBuf(std::size_t limit) : limit_(limit) {}
  const std::string& str() const { return text_; }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int_type overflow(int_type c) override;

 private:
  std::string text_;
  std::size_t limit_;
};

class BoundedOutputStream : public std::ostream {
 public:
  explicit BoundedOutputStream(std::size_t limit = kMaxPayloadSize);
  const std::string& str() const { return buffer_.str(); }

 private:
  BoundedStringBuf buffer_;
};

class IpcMessageBuilder {
 public:
  // A request: kind Request, id -1 for the sender to set, empty payload.
  IpcMessageBuilder(uint32_t category, uint32_t type);
  // A reply to a request with this payload: kind Response, id -1 for the receiver to copy from
  // the request, empty payload of its own; the given payload is what the readers read.
  // A payload beyond kMaxPayloadSize raises std::bad_alloc.
  IpcMessageBuilder(uint32_t category, uint32_t type, std::string payload);

  IpcMessageBuilder(const IpcMessageBuilder&) = delete;
  IpcMessageBuilder& operator=(const IpcMessageBuilder&) = delete;

  // Each writer appends one field. On an error the archive's exception leaves the writer and
  // message_ keeps the payload of the fields written before.
  IpcMessageBuilder& WriteString(std::string value);
  IpcMessageBuilder& WriteUInt64(uint64_t value);
  IpcMessageBuilder& WriteInt32(int32_t value);

  // Each reader consumes the next field; bytes behind the last field read are never looked at.
  IpcMessageBuilder& ReadString(std::string& value);
  IpcMessageBuilder& ReadUInt64(uint64_t& value);
  IpcMessageBuilder& ReadInt32(int32_t& value);

  IpcMessage message_;

 private:
  void TakeOutput();

  std::istringstream input_;
  BoundedOutputStream output_;
};
