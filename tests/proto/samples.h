// One Envelope of every message type with every field set, and its encoding worked out by hand
// from the field numbers and wire types the phone-side programs use.
#pragma once

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "proto/envelope.h"

namespace olvane::proto::test {

struct Sample {
  const char* text;  // the Envelope in protobuf text format
  const char* hex;   // its encoding
};

// Values are small so that the bytes can be checked by eye: strings of one letter, floats with
// exact binary forms (1.0 = 3f800000, 0.5 = 3f000000, 2.0 = 40000000, -1.0 = bf800000, each
// little-endian on the wire), a negative int32 sign-extended to a 10-byte varint.
inline const std::vector<Sample>& samples() {
  static const std::vector<Sample> all = {
      {R"(hello { protocol_version: 1 component_version: "c" role: ROLE_COMPANION
          device_id: "d" device_name: "n" auth_secret: "\001" serial: "s" })",
       "0a13 0801 120163 1803 220164 2a016e 320101 3a0173"},
      {"ping { nonce: 300 }", "1203 08ac02"},
      {"pong { nonce: 1 }", "1a02 0801"},
      {R"(error { message: "m" })", "2203 0a016d"},
      {R"(clipboard_update { text: "t" content_hash: 2 is_sensitive: true })",
       "2a07 0a0174 1002 1801"},
      {"touch { action: ACTION_UP pointer_id: 1 x: 1 y: 0.5 pressure: 2 }",
       "3213 0802 1001 1d0000803f 250000003f 2d00000040"},
      {"scroll { x: 1 y: 0.5 h: -1 v: 2 }", "3a14 0d0000803f 150000003f 1d000080bf 2500000040"},
      {"key { action: ACTION_UP keycode: -1 meta_state: 4096 }",
       "4210 0801 10ffffffffffffffffff01 188020"},
      {R"(inject_text { text: "hi" })", "4a04 0a026869"},
      {R"(notification { key: "k" package: "p" app_name: "a" title: "T" text: "x"
          icon_png: "\211" actions { title: "r" accepts_reply: true }
          actions { title: "o" opens_app: true } posted_at_ms: 1000 category: "c" })",
       "5226 0a016b 120170 1a0161 220154 2a0178 320189 3a05 0a0172 1001 3a05 0a016f 1801 40e807 "
       "4a0163"},
      {R"(notification_removed { key: "k" })", "5a03 0a016b"},
      {R"(notification_snapshot { notifications { key: "k" } notifications { title: "T" } })",
       "620a 0a03 0a016b 0a03 220154"},
      {R"(notification_action { key: "k" action_index: 1 reply_text: "ok" })",
       "6a09 0a016b 1001 1a026f6b"},
      {R"(dismiss_notification { key: "k" })", "7203 0a016b"},
      {R"(pair_request { code: "1" device_id: "d" device_name: "n" serial: "s" })",
       "7a0c 0a0131 120164 1a016e 220173"},
      {R"(pair_result { ok: true error: "e" pc_id: "i" pc_name: "n" secret: "\002" })",
       "82010e 0801 120165 1a0169 22016e 2a0102"},
      {R"(file_start { id: 1 name: "f" size: 10 mime: "m" })", "8a010a 0801 120166 180a 22016d"},
      {R"(file_chunk { id: 1 data: "\000\377" })", "920106 0801 120200ff"},
      {"file_end { id: 1 }", "9a0102 0801"},
      {R"(file_result { id: 1 ok: true error: "e" })", "a20107 0801 1001 1a0165"},
      {"phone_status { notification_access: true post_notifications: true "
       "battery_unrestricted: true sms: true }",
       "aa0108 0801 1001 1801 2001"},
      {"rotate_screen { }", "b20100"},
      {"find_phone { ring: true }", "ba0102 0801"},
  };
  return all;
}

// The Envelope that `text` describes in protobuf text format.
inline Envelope from_text(std::string_view text) {
  Envelope e;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(std::string(text), &e)) << text;
  return e;
}

// The bytes that `hex` spells; blanks are ignored.
inline std::string from_hex(std::string_view hex) {
  std::string out;
  std::string digits;
  for (char c : hex)
    if (c != ' ') digits += c;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  return out;
}

inline std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// A FileChunk envelope whose encoded body is exactly `body_len` bytes (at least 16).
inline Envelope chunk_with_body(std::size_t body_len) {
  // The tags and length varints around the data take at most 11 bytes.
  for (std::size_t overhead = 1; overhead <= 11; ++overhead) {
    FileChunk chunk;
    chunk.set_data(std::string(body_len - overhead, 'z'));
    Envelope e = wrap(std::move(chunk));
    if (e.ByteSizeLong() == body_len) return e;
  }
  ADD_FAILURE() << "no chunk encodes to " << body_len << " bytes";
  return {};
}

}  // namespace olvane::proto::test
