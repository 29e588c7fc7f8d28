// How the receive loop turns the pipe messages of a peer into one IpcMessage: a header of
// exactly kIpcHeaderSize bytes, then, when its length is not 0, a payload of exactly that many
// bytes as the next pipe message. Kept apart from the channel so that the fuzz target drives
// the very checks the loop makes, with pipe reads of its own.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>

#include "ipc/ipc_message.h"

enum class IpcPartRead { kWhole, kPart, kFailed };
enum class IpcFrameResult {
  kMessage,  // `message` holds one whole message
  kBroken,   // the peer broke the framing (or the payload could not be held): a read failure
  kStopped,  // a read failed; the reader has dealt with it
};

// The first read of a payload; each further read takes as much as has arrived so far, so the
// memory of a payload grows with its bytes, never with what its header promises.
constexpr size_t kIpcFirstPayloadRead = 64 * 1024;

// `read_part(buffer, size, transferred)` reads at most `size` bytes of the current pipe
// message: kWhole when that ended the message, kPart when the message goes on.
template <class ReadPart>
IpcFrameResult ReadIpcFrame(ReadPart&& read_part, IpcMessage& message) {
  message.payload.clear();
  size_t transferred = 0;
  IpcPartRead result = read_part(message.header(), kIpcHeaderSize, transferred);
  if (result == IpcPartRead::kFailed) return IpcFrameResult::kStopped;
  // A message shorter or longer than the framing says is a peer breaking the framing; none of
  // its bytes may become part of a message.
  if (result != IpcPartRead::kWhole || transferred != kIpcHeaderSize) return IpcFrameResult::kBroken;
  if (message.length == 0) return IpcFrameResult::kMessage;
  // Refused before any allocation: no peer of ours can send more than the codec allows.
  if (message.length > kMaxPayloadSize) return IpcFrameResult::kBroken;

  const size_t total = message.length;
  size_t have = 0;
  size_t part = std::min<size_t>(total, kIpcFirstPayloadRead);
  for (;;) {
    try {
      message.payload.resize(have + part);
    } catch (const std::exception&) {
      return IpcFrameResult::kBroken;
    }
    transferred = 0;
    result = read_part(&message.payload[have], part, transferred);
    if (result == IpcPartRead::kFailed) return IpcFrameResult::kStopped;
    have += transferred;
    if (result == IpcPartRead::kWhole && have == total) return IpcFrameResult::kMessage;
    if (result == IpcPartRead::kWhole || have == total) return IpcFrameResult::kBroken;
    part = std::min(total - have, have);
  }
}
