// The payload of each message type, stated once: IpcMessageFields<type> lists its fields in
// wire order. The sender writes a request with WriteFields and the receiver reads it with
// ReadFields, both from the same description, so the two sides cannot come to disagree on a
// field's order or width.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>

#include "ipc/ipc_message.h"
#include "ipc/ipc_message_builder.h"

// A field's type picks its codec: uint64_t the 64-bit integer (read with at most 8 bytes),
// int32_t the 32-bit one (at most 4), std::string a string.
template <class... FieldTypes>
struct IpcFields {
  using Tuple = std::tuple<FieldTypes...>;
};

// Only the types below have a description: the hello and the replies carry no fields.
template <IpcMessageType Type>
struct IpcMessageFields;

// Host to child.
template <>  // the window handle
struct IpcMessageFields<IpcMessageType::CloseWindow> : IpcFields<uint64_t> {};
template <>
struct IpcMessageFields<IpcMessageType::SdkCommand2> : IpcFields<std::string> {};
template <>
struct IpcMessageFields<IpcMessageType::SdkCommand3> : IpcFields<std::string> {};

// Child to host, one type per SDK callback, its arguments in the callback's order.
template <>
struct IpcMessageFields<IpcMessageType::SharedResourceNotify> : IpcFields<> {};
template <>
struct IpcMessageFields<IpcMessageType::SharedResourceUpdate>
    : IpcFields<uint64_t, int32_t, int32_t> {};
template <>
struct IpcMessageFields<IpcMessageType::ClickMessage> : IpcFields<std::string> {};
template <>
struct IpcMessageFields<IpcMessageType::GlobalEvent> : IpcFields<int32_t> {};
template <>
struct IpcMessageFields<IpcMessageType::ConfigChange> : IpcFields<std::string> {};
template <>
struct IpcMessageFields<IpcMessageType::GeneralEvent> : IpcFields<int32_t> {};
template <>
struct IpcMessageFields<IpcMessageType::GeneralReport> : IpcFields<std::string> {};
template <>  // the name, then the message
struct IpcMessageFields<IpcMessageType::GeneralMsg> : IpcFields<std::string, std::string> {};

template <IpcMessageType Type>
using IpcFieldsOf = typename IpcMessageFields<Type>::Tuple;

// Every described type, for code that goes through them all (the fuzzer, the tests).
template <IpcMessageType... Types>
struct IpcMessageTypeList {};
using IpcDescribedTypes =
    IpcMessageTypeList<IpcMessageType::CloseWindow, IpcMessageType::SdkCommand2,
                       IpcMessageType::SdkCommand3, IpcMessageType::SharedResourceNotify,
                       IpcMessageType::SharedResourceUpdate, IpcMessageType::ClickMessage,
                       IpcMessageType::GlobalEvent, IpcMessageType::ConfigChange,
                       IpcMessageType::GeneralEvent, IpcMessageType::GeneralReport,
                       IpcMessageType::GeneralMsg>;

// One field with the builder's matching writer or reader.
inline void WriteField(IpcMessageBuilder& builder, uint64_t value) { builder.WriteUInt64(value); }
inline void WriteField(IpcMessageBuilder& builder, int32_t value) { builder.WriteInt32(value); }
inline void WriteField(IpcMessageBuilder& builder, std::string&& value) {
  builder.WriteString(std::move(value));
}
inline void ReadField(IpcMessageBuilder& builder, uint64_t& value) { builder.ReadUInt64(value); }
inline void ReadField(IpcMessageBuilder& builder, int32_t& value) { builder.ReadInt32(value); }
inline void ReadField(IpcMessageBuilder& builder, std::string& value) {
  builder.ReadString(value);
}

// Appends the fields of a request of `Type`, in order. The builder's errors pass through.
template <IpcMessageType Type>
void WriteFields(IpcMessageBuilder& request, IpcFieldsOf<Type> values) {
  std::apply([&](auto&... value) { (WriteField(request, std::move(value)), ...); }, values);
}

// Reads the fields of a request of `Type` from a reply builder made from its payload, in order;
// the first field that cannot be decoded raises the archive's error.
template <IpcMessageType Type>
IpcFieldsOf<Type> ReadFields(IpcMessageBuilder& reply) {
  IpcFieldsOf<Type> values;
  std::apply([&](auto&... value) { (ReadField(reply, value), ...); }, values);
  return values;
}
