// The message record, its wire header and the rules by which a receiver sorts what it read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum class IpcMessageKind : uint8_t {
  None = 0,      // ignored by the receiver; the kind of the default value
  Response = 1,  // a reply
  Request = 2,   // a request; a receiver takes every value but 0 and 1 for one
};

enum class IpcMessageCategory : uint32_t {
  Handshake = 0,  // the hello only
  Process = 1,    // every other message
};

enum class IpcMessageType : uint32_t {
  CloseWindow = 0,  // host to child; also the type of the hello (category Handshake)
  SdkCommand2 = 2,
  SdkCommand3 = 3,
  SharedResourceNotify = 4,
  SharedResourceUpdate = 5,
  ClickMessage = 6,
  GlobalEvent = 7,
  ConfigChange = 8,
  GeneralEvent = 9,
  GeneralReport = 10,
  GeneralMsg = 11,
};

constexpr size_t kIpcHeaderSize = 32;
// The most bytes a payload may hold: the length field is unsigned 32-bit, but peers built
// with other standard libraries cannot place more than this into a string stream.
constexpr size_t kMaxPayloadSize = 0x7FFFFFFF;

// One message. The first 32 bytes of the record are the wire header exactly as it goes over
// the pipe (little endian), so the header is sent and received as one block.
struct IpcMessage {
  uint8_t kind;           // an IpcMessageKind value
  uint8_t reserved1[7];   // zero when sent, ignored on receipt
  int64_t id;             // request id; a reply carries the id of its request
  uint32_t category;      // an IpcMessageCategory value
  uint32_t type;          // an IpcMessageType value
  uint32_t length;        // payload bytes that go over the pipe
  uint32_t reserved2;     // zero when sent, ignored on receipt
  std::string payload;

  // The default value is also the reply of every failed or timed-out request. Its length is
  // 0 although the payload holds text, so sending it puts only the header on the pipe.
  IpcMessage();

  IpcMessage(const IpcMessage&) = default;
  IpcMessage& operator=(const IpcMessage&) = default;
  IpcMessage(IpcMessage&&) = default;
  IpcMessage& operator=(IpcMessage&&) = default;

  // The header block as it goes over the wire.
  const void* header() const { return &kind; }
  void* header() { return &kind; }
};

static_assert(offsetof(IpcMessage, kind) == 0, "wire header layout");
static_assert(offsetof(IpcMessage, reserved1) == 1, "wire header layout");
static_assert(offsetof(IpcMessage, id) == 8, "wire header layout");
static_assert(offsetof(IpcMessage, category) == 16, "wire header layout");
static_assert(offsetof(IpcMessage, type) == 20, "wire header layout");
static_assert(offsetof(IpcMessage, length) == 24, "wire header layout");
static_assert(offsetof(IpcMessage, reserved2) == 28, "wire header layout");
static_assert(offsetof(IpcMessage, payload) == kIpcHeaderSize, "wire header layout");

extern const char kIpcDefaultPayload[];  // "Error Message"

// What a receiver does with a message it has read; the first rule that matches decides.
enum class IpcReceivedAs {
  Hello,    // category 0 and type 0, whatever the kind and id
  Ignored,  // id 0, or kind None
  Reply,    // kind Response
  Request,  // any other kind
};

IpcReceivedAs ClassifyReceived(const IpcMessage& message);

// Ids of the two process-wide counters: 1, 2, 3, ... each, modulo 0x7FFFFFFFFFFFFFFF.
int64_t NextRequestId();  // requests of the manager and the service
int64_t NextHelloId();    // the hello only
