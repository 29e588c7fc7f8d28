#include "ipc/ipc_message.h"

#include <atomic>

const char kIpcDefaultPayload[] = "Error Message";

IpcMessage::IpcMessage()
    : kind(static_cast<uint8_t>(IpcMessageKind::None)),
      reserved1{},
      id(-1),
      category(0xFFFFFFFFu),
      type(0xFFFFFFFFu),
      length(0),
      reserved2(0),
      payload(kIpcDefaultPayload) {}

IpcReceivedAs ClassifyReceived(const IpcMessage& message) {
  if (message.category == static_cast<uint32_t>(IpcMessageCategory::Handshake) && message.type == 0) {
    return IpcReceivedAs::Hello;
  }
  if (message.id == 0) return IpcReceivedAs::Ignored;
  if (message.kind == static_cast<uint8_t>(IpcMessageKind::None)) return IpcReceivedAs::Ignored;
  if (message.kind == static_cast<uint8_t>(IpcMessageKind::Response)) return IpcReceivedAs::Reply;
  return IpcReceivedAs::Request;
}

namespace {

// Plain atomics need no run-time construction, so they are ready before any static
// initialiser of a host could draw an id.
std::atomic<int64_t> g_request_id_counter{0};
std::atomic<int64_t> g_hello_id_counter{0};

int64_t Draw(std::atomic<int64_t>& counter) {
  // Atomic arithmetic wraps; the pre-incremented value is recomputed in unsigned arithmetic
  // so that the step past INT64_MAX is defined too, and the remainder is the signed one.
  int64_t previous = counter.fetch_add(1, std::memory_order_relaxed);
  int64_t current = static_cast<int64_t>(static_cast<uint64_t>(previous) + 1u);
  return current % 0x7FFFFFFFFFFFFFFFll;
}

}  // namespace

int64_t NextRequestId() { return Draw(g_request_id_counter); }

int64_t NextHelloId() { return Draw(g_hello_id_counter); }
