// Drives the receive loop's framing (ReadIpcFrame) with the pipe messages of a peer: the input
// is a run of pipe messages, each a 2-byte little-endian length and that many bytes, read
// with the message-mode rules of the pipes (a read smaller than the message gives the first
// part, the rest on the next read). Every message the framing accepts must be a 32-byte header
// followed by a pipe message of exactly its length, and nothing the framing holds may grow
// beyond the bytes that arrived.

#include "ipc/ipc_frame_reader.h"
#include "ipc/ipc_message.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

class MessagePipe {
 public:
  MessagePipe(const uint8_t* data, size_t size) {
    size_t at = 0;
    while (at + 2 <= size) {
      size_t length = data[at] | (static_cast<size_t>(data[at + 1]) << 8);
      at += 2;
      if (length > size - at) length = size - at;
      messages_.emplace_back(reinterpret_cast<const char*>(data) + at, length);
      at += length;
    }
  }

  IpcPartRead Read(void* buffer, size_t size, size_t& transferred) {
    transferred = 0;
    if (next_ == messages_.size()) return IpcPartRead::kFailed;  // the peer has gone
    const std::string& message = messages_[next_];
    const size_t left = message.size() - offset_;
    transferred = left < size ? left : size;
    std::memcpy(buffer, message.data() + offset_, transferred);
    offset_ += transferred;
    if (offset_ < message.size()) return IpcPartRead::kPart;
    ++next_;
    offset_ = 0;
    return IpcPartRead::kWhole;
  }

  const std::vector<std::string>& messages() const { return messages_; }
  size_t next() const { return next_; }

 private:
  std::vector<std::string> messages_;
  size_t next_ = 0;
  size_t offset_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MessagePipe pipe(data, size);
  for (;;) {
    const size_t first = pipe.next();
    IpcMessage message;
    const IpcFrameResult result = ReadIpcFrame(
        [&pipe](void* buffer, size_t part, size_t& transferred) {
          return pipe.Read(buffer, part, transferred);
        },
        message);
    if (result != IpcFrameResult::kMessage) break;
    if (message.payload.capacity() > size + 64 * 1024) std::abort();
    const auto& messages = pipe.messages();
    if (messages[first].size() != kIpcHeaderSize ||
        std::memcmp(messages[first].data(), message.header(), kIpcHeaderSize) != 0) {
      std::abort();
    }
    if (message.length == 0) {
      if (!message.payload.empty() || pipe.next() != first + 1) std::abort();
    } else if (pipe.next() != first + 2 || messages[first + 1] != message.payload ||
               message.payload.size() != message.length) {
      std::abort();
    }
    (void)ClassifyReceived(message);
  }
  return 0;
}
