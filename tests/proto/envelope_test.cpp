/*
 * Pins down how protobuf messages look as bytes, as typed C++ values and as text. Most inputs are
 * written in text form, turned into an Envelope by from_text, and compared with hex bytes, with
 * another Envelope or with the line debug_string gives. Typed messages go in through wrap and come
 * back through get_if, with holds and msg_name telling which one is inside. The enumeration tests
 * check names against numbers in both directions. No test leaves state for another, so their order
 * does not matter.
 */
#include "proto/envelope.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>

#include "samples.h"

namespace olvane::proto {
namespace {

using test::from_hex;
using test::from_text;
using test::samples;
using test::to_hex;

// The wire form is shared with the phone-side programs: every message type encodes to exactly
// the bytes its field numbers and wire types give, and decodes back to an equal value.
TEST(Envelope, EveryMessageHasItsWireForm) {
  // A type added to AllMsgs without a sample stops the test here. Together with the count of
  // distinct cases at the end it proves full coverage: two samples of one type would leave that
  // set one short.
  ASSERT_EQ(samples().size(), std::tuple_size_v<AllMsgs>) << "one sample per message type";
  std::set<MsgCase> seen;
  for (const auto& s : samples()) {
    SCOPED_TRACE(s.text);
    const Envelope e = from_text(s.text);
    seen.insert(e.msg_case());
    // Sending the expected hex through from_hex and to_hex drops its spacing, and a mismatch
    // prints as readable hex instead of raw bytes.
    EXPECT_EQ(to_hex(e.SerializeAsString()), to_hex(from_hex(s.hex)));
    Envelope back;
    // Decoding starts from the sample's bytes, not from the output above, so an encoder and
    // decoder that err alike cannot hide each other's mistake.
    ASSERT_TRUE(back.ParseFromString(from_hex(s.hex)));
    EXPECT_EQ(back, e);
  }
  EXPECT_EQ(seen.size(), samples().size()) << "every sample holds a different message";
}

// A chosen message is written even when all its fields are default: its tag and a zero length
// remain. For rotate_screen the tag is 22 * 8 + 2 = 178, which as a varint is b2 01, followed by
// 00. ACTION_DOWN is 0, so that touch has an empty body too.
TEST(Envelope, DefaultValuesAreNotWritten) {
  const struct {
    const char* text;
    const char* hex;
  } cases[] = {
      {"", ""},                                         // no message: an empty body
      {"rotate_screen { }", "b20100"},                  // field 22, length 0
      {"find_phone { ring: false }", "ba0100"},         // field 23, length 0
      {"find_phone { ring: true }", "ba0102 0801"},     // field 23, body 08 01
      {R"(notification { key: "k" })", "5203 0a016b"},  // no actions: no field 7
      {"hello { role: ROLE_UNSPECIFIED protocol_version: 1 }", "0a02 0801"},  // no field 3
      {"ping { nonce: 0 }", "1200"},  // the link's keep-alive ping
      {"touch { action: ACTION_DOWN x: 0 }", "3200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(to_hex(from_text(c.text).SerializeAsString()), to_hex(from_hex(c.hex)));
  }
}

TEST(Envelope, DecodingFollowsProtobufMerging) {
  Envelope e;
  // A later member of the oneof replaces an earlier one.
  ASSERT_TRUE(e.ParseFromString(from_hex("1202 0805 1a02 0807")));
  // Field 2 carries a Ping with nonce 5, then field 3 a Pong with nonce 7; the Pong remains.
  ASSERT_TRUE(holds<Pong>(e));
  EXPECT_EQ(get_if<Pong>(e)->nonce(), 7u);
  // The same member twice merges field by field.
  ASSERT_TRUE(e.ParseFromString(from_hex("2a03 0a0174 2a02 1802")));
  // The first part holds only the text "t", the second only field 3 with the varint 2, and any
  // nonzero varint reads as true for a bool. Parsing clears the Envelope first, so nothing of the
  // Pong survives.
  EXPECT_EQ(e, from_text(R"(clipboard_update { text: "t" is_sensitive: true })"));
}

// The case list that wrap/get_if are built on matches the schema's oneof one to one.
TEST(Msg, EveryOneofMemberHasItsType) {
  const auto* oneof = Envelope::descriptor()->FindOneofByName("msg");
  ASSERT_NE(oneof, nullptr);
  // Equal counts, plus the check below that every listed type has its own field in this oneof,
  // leave no member without a type.
  EXPECT_EQ(oneof->field_count(), static_cast<int>(std::tuple_size_v<AllMsgs>));
  std::apply(
      [&](auto... m) {
        // Only the type of the argument matters, not its value. A failed ASSERT returns from this
        // lambda alone, so the remaining types are still checked.
        auto check = [&](const auto& msg) {
          using M = std::remove_cvref_t<decltype(msg)>;
          // kCase serves as the field number as well, since protobuf numbers the cases of a oneof
          // by their fields.
          const auto* field = Envelope::descriptor()->FindFieldByNumber(MsgTraits<M>::kCase);
          ASSERT_NE(field, nullptr) << M::descriptor()->name();
          EXPECT_EQ(field->containing_oneof(), oneof);
          EXPECT_EQ(field->message_type(), M::descriptor());
          const Envelope e = wrap(M());
          EXPECT_TRUE(holds<M>(e));
          EXPECT_EQ(msg_name(e), M::descriptor()->name());
        };
        (check(m), ...);
      },
      AllMsgs());
}

TEST(Msg, WrapAndMatch) {
  Touch touch;
  touch.set_action(Touch::ACTION_MOVE);
  touch.set_x(3.5f);
  const Envelope e = wrap(touch);
  EXPECT_TRUE(holds<Touch>(e));
  EXPECT_FALSE(holds<Key>(e));
  // Asking for a type that is not inside gives a null pointer, so callers can test and fetch in
  // one step.
  EXPECT_EQ(get_if<Key>(e), nullptr);
  ASSERT_NE(get_if<Touch>(e), nullptr);
  EXPECT_EQ(*get_if<Touch>(e), touch);
  EXPECT_EQ(msg_name(e), "Touch");

  const Envelope empty;
  EXPECT_EQ(get_if<Touch>(empty), nullptr);
  EXPECT_EQ(msg_name(empty), "none");
}

TEST(Msg, ALargeMessageMovesInAndOut) {
  FileChunk chunk;
  // One MiB is far too big for a string's inline buffer, so the text lives on the heap and its
  // address can show whether it was moved or copied.
  chunk.set_data(std::string(1 << 20, 'x'));
  // The address must be taken before the move, which gives up the chunk's content.
  const char* data = chunk.data().data();
  Envelope e = wrap(std::move(chunk));
  ASSERT_NE(get_if<FileChunk>(e), nullptr);
  EXPECT_EQ(get_if<FileChunk>(e)->data().data(), data) << "wrapping moved, not copied";
  FileChunk out = std::move(*get_if<FileChunk>(e));
  EXPECT_EQ(out.data().data(), data) << "taking it out moved, not copied";
}

TEST(Msg, EqualityComparesValues) {
  EXPECT_EQ(from_text("ping { nonce: 1 }"), from_text("ping { nonce: 1 }"));
  EXPECT_NE(from_text("ping { nonce: 1 }"), from_text("ping { nonce: 2 }"));
  EXPECT_NE(from_text("ping { nonce: 1 }"), from_text("pong { nonce: 1 }"));
  EXPECT_NE(from_text("ping { }"), Envelope()) << "an empty Ping is still a message";
}

TEST(DebugString, NamesEnumerationValues) {
  EXPECT_EQ(debug_string(from_text("touch { action: ACTION_CANCEL pointer_id: 2 x: 1.5 }")),
            "touch { action: ACTION_CANCEL pointer_id: 2 x: 1.5 }");
  EXPECT_EQ(debug_string(from_text("key { action: ACTION_UP keycode: 4 }")),
            "key { action: ACTION_UP keycode: 4 }");
  EXPECT_EQ(debug_string(from_text("hello { role: ROLE_COMPANION }")),
            "hello { role: ROLE_COMPANION }");
  // A number the schema does not name (a newer peer) shows as the number.
  Hello hello;
  // The cast makes a value outside the named ones, which the field keeps as it is.
  hello.set_role(static_cast<Hello::Role>(9));
  EXPECT_EQ(debug_string(wrap(hello)), "hello { role: 9 }");
  EXPECT_EQ(debug_string(Envelope()), "");
}

TEST(DebugString, ShowsBytesOnlyBySizeAndKeepsText) {
  Hello hello;
  hello.set_device_name("Телефон \"Ваня\"");
  // The field's content must not appear in the line, just its length; the device name is shown in
  // full, with its quotes escaped and its Cyrillic letters untouched.
  hello.set_auth_secret(std::string(32, '\x5a'));
  const std::string line = debug_string(wrap(hello));
  EXPECT_EQ(line, R"(hello { device_name: "Телефон \"Ваня\"" auth_secret: <32 bytes> })");
  EXPECT_EQ(debug_string(from_text(R"(pair_result { ok: true secret: "abc" })")),
            "pair_result { ok: true secret: <3 bytes> }");
}

TEST(EnumNames, FromName) {
  EXPECT_EQ(enum_from_name<Hello::Role>("ROLE_UNSPECIFIED"), Hello::ROLE_UNSPECIFIED);
  EXPECT_EQ(enum_from_name<Hello::Role>("ROLE_DAEMON"), Hello::ROLE_DAEMON);
  EXPECT_EQ(enum_from_name<Hello::Role>("ROLE_SERVER"), Hello::ROLE_SERVER);
  // Plain numbers pin the values that travel on the wire, which a comparison with the generated
  // constants would not. The same name can differ by enumeration: ACTION_UP is 2 for a touch and 1
  // for a key.
  EXPECT_EQ(enum_from_name<Hello::Role>("ROLE_COMPANION"), 3);
  EXPECT_EQ(enum_from_name<Touch::Action>("ACTION_DOWN"), 0);
  EXPECT_EQ(enum_from_name<Touch::Action>("ACTION_MOVE"), 1);
  EXPECT_EQ(enum_from_name<Touch::Action>("ACTION_UP"), 2);
  EXPECT_EQ(enum_from_name<Touch::Action>("ACTION_CANCEL"), 3);
  EXPECT_EQ(enum_from_name<Key::Action>("ACTION_DOWN"), 0);
  EXPECT_EQ(enum_from_name<Key::Action>("ACTION_UP"), 1);
}

TEST(EnumNames, UnknownNamesHaveNoValue) {
  EXPECT_EQ(enum_from_name<Hello::Role>("ROLE_PHONE"), std::nullopt);
  // Matching is exact: neither another letter case nor a name without its prefix is accepted.
  EXPECT_EQ(enum_from_name<Hello::Role>("role_companion"), std::nullopt);
  EXPECT_EQ(enum_from_name<Hello::Role>("Companion"), std::nullopt);
  EXPECT_EQ(enum_from_name<Hello::Role>(""), std::nullopt);
  // Each enumeration has only its own names: a touch's MOVE is no key action.
  EXPECT_EQ(enum_from_name<Key::Action>("ACTION_MOVE"), std::nullopt);
  EXPECT_EQ(enum_from_name<Touch::Action>("ROLE_DAEMON"), std::nullopt);
}

TEST(EnumNames, ToNameAndBack) {
  const auto round_trip = [](auto tag) {
    using E = decltype(tag);
    // The values come from the schema's descriptor, so one added to these enumerations is covered
    // without touching the test.
    const auto* d = google::protobuf::GetEnumDescriptor<E>();
    for (int i = 0; i < d->value_count(); ++i) {
      // The index is a position in the list, not the value, so the number has to be looked up.
      const auto value = static_cast<E>(d->value(i)->number());
      EXPECT_EQ(enum_from_name<E>(enum_name(value)), value) << d->value(i)->name();
    }
  };
  round_trip(Hello::Role());
  round_trip(Touch::Action());
  round_trip(Key::Action());
  EXPECT_EQ(enum_name(Hello::ROLE_COMPANION), "ROLE_COMPANION");
  EXPECT_EQ(enum_name(Key::ACTION_UP), "ACTION_UP");
  // A value without a name gives an empty string here, unlike debug_string, which prints the
  // number.
  EXPECT_EQ(enum_name(static_cast<Touch::Action>(17)), "");
}

}  // namespace
}  // namespace olvane::proto
