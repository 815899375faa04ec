// The messages of package olvane.v1 and the Envelope's oneof `msg` used as a tagged union.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>
#include <google/protobuf/message.h>

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "olvane/v1/envelope.pb.h"

// Every case of Envelope's oneof `msg`: the message type and the oneof field's name.
#define OLVANE_PROTO_MESSAGES(X)                 \
  X(Hello, hello)                                \
  X(Ping, ping)                                  \
  X(Pong, pong)                                  \
  X(Error, error)                                \
  X(ClipboardUpdate, clipboard_update)           \
  X(Touch, touch)                                \
  X(Scroll, scroll)                              \
  X(Key, key)                                    \
  X(InjectText, inject_text)                     \
  X(Notification, notification)                  \
  X(NotificationRemoved, notification_removed)   \
  X(NotificationSnapshot, notification_snapshot) \
  X(NotificationAction, notification_action)     \
  X(DismissNotification, dismiss_notification)   \
  X(PairRequest, pair_request)                   \
  X(PairResult, pair_result)                     \
  X(FileStart, file_start)                       \
  X(FileChunk, file_chunk)                       \
  X(FileEnd, file_end)                           \
  X(FileResult, file_result)                     \
  X(PhoneStatus, phone_status)                   \
  X(RotateScreen, rotate_screen)                 \
  X(FindPhone, find_phone)

namespace olvane::proto::detail {
bool messages_equal(const google::protobuf::Message& a, const google::protobuf::Message& b);
}  // namespace olvane::proto::detail

namespace olvane::v1 {

// Value equality for every message of the package (protobuf's C++ code has none of its own).
template <class M>
requires std::derived_from<M, google::protobuf::Message>
bool operator==(const M& a, const M& b) { return proto::detail::messages_equal(a, b); }

}  // namespace olvane::v1

namespace olvane::proto {

using v1::Envelope;
using v1::NotificationActionInfo;
#define OLVANE_PROTO_USING(Type, field) using v1::Type;
OLVANE_PROTO_MESSAGES(OLVANE_PROTO_USING)
#undef OLVANE_PROTO_USING

// Which case of `msg` an Envelope holds (Envelope::kTouch, …, Envelope::MSG_NOT_SET).
using MsgCase = Envelope::MsgCase;

// Maps a message type to its case of `msg`; only the types of OLVANE_PROTO_MESSAGES have one.
template <class M>
struct MsgTraits;

#define OLVANE_PROTO_TRAITS(Type, field)                                  \
  template <>                                                             \
  struct MsgTraits<Type> {                                                \
    static constexpr MsgCase kCase = Envelope::k##Type;                   \
    static const Type& get(const Envelope& e) { return e.field(); }       \
    static Type* get_mutable(Envelope& e) { return e.mutable_##field(); } \
  };
OLVANE_PROTO_MESSAGES(OLVANE_PROTO_TRAITS)
#undef OLVANE_PROTO_TRAITS

// A type that can be a case of `msg`.
template <class M>
concept EnvelopeMsg = requires {
  MsgTraits<std::remove_cvref_t<M>>::kCase;
};

namespace detail {
template <class First, class... Rest>
struct DropFirst {
  using type = std::tuple<Rest...>;
};
}  // namespace detail

// Every case of `msg`, in field-number order (for generic code and tests).
#define OLVANE_PROTO_TYPE(Type, field) , Type
using AllMsgs = detail::DropFirst<void OLVANE_PROTO_MESSAGES(OLVANE_PROTO_TYPE)>::type;
#undef OLVANE_PROTO_TYPE

// An Envelope holding `m`:  write_frame(sock, wrap(std::move(touch))).
template <EnvelopeMsg M>
Envelope wrap(M&& m) {
  using T = std::remove_cvref_t<M>;
  Envelope e;
  *MsgTraits<T>::get_mutable(e) = std::forward<M>(m);
  return e;
}

}  // namespace olvane::proto

namespace olvane::v1 {

// `wrap` where only a forward declaration of Envelope is in sight (control::Sender's typed
// send): argument-dependent lookup finds it through the message's own namespace.
template <proto::EnvelopeMsg M>
Envelope wrap_in_envelope(M&& m) {
  return proto::wrap(std::forward<M>(m));
}

}  // namespace olvane::v1

namespace olvane::proto {

// True when `e` holds an M.
template <EnvelopeMsg M>
bool holds(const Envelope& e) {
  return e.msg_case() == MsgTraits<M>::kCase;
}

// The M that `e` holds, or null when it holds another message or none:
//   if (const auto* t = get_if<Touch>(env)) inject(*t);
// The non-const form lets a caller move a large message (a file chunk) out.
template <EnvelopeMsg M>
const M* get_if(const Envelope& e) {
  return holds<M>(e) ? &MsgTraits<M>::get(e) : nullptr;
}
template <EnvelopeMsg M>
M* get_if(Envelope& e) {
  return holds<M>(e) ? MsgTraits<M>::get_mutable(e) : nullptr;
}

// The name of the message `e` holds ("Touch", "FileChunk"), or "none".
std::string_view msg_name(const Envelope& e);

// Sends the protobuf library's own complaints (a string field that is not UTF-8, say) to the
// program's log at debug level instead of stderr: a desktop program's stderr goes nowhere, a
// phone could flood it, and the caller reports the rejected message itself. Call once at
// start-up, before other threads parse messages.
void route_library_log();

// One line for logs: fields by name, enumeration values by name (ACTION_DOWN), strings quoted.
// Bytes fields show only their size ("<32 bytes>"): they carry secrets and file data.
std::string debug_string(const google::protobuf::Message& m);

// A protobuf enumeration of this package (Hello::Role, Touch::Action, Key::Action).
template <class E>
concept ProtoEnum = google::protobuf::is_proto_enum<E>::value;

// The value named `name` as the schema spells it ("ROLE_COMPANION" → Hello::ROLE_COMPANION);
// nothing for an unknown name.
template <ProtoEnum E>
std::optional<E> enum_from_name(std::string_view name) {
  const auto* value = google::protobuf::GetEnumDescriptor<E>()->FindValueByName(std::string(name));
  if (value == nullptr) return std::nullopt;
  return static_cast<E>(value->number());
}

// The schema's name of `value`; empty for a number the schema does not list (proto3 keeps
// such numbers when it decodes them).
template <ProtoEnum E>
std::string_view enum_name(E value) {
  const auto* v = google::protobuf::GetEnumDescriptor<E>()->FindValueByNumber(value);
  return v == nullptr ? std::string_view() : std::string_view(v->name());
}

}  // namespace olvane::proto
