// The link messages as the companion's event log shows them, and the messages it builds:
// files cut into chunks, messages read from protobuf JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "proto/envelope.h"

namespace olvane::sim::companion {

// The most data one FileChunk carries, as the real app sends.
inline constexpr std::size_t kChunkSize = 262144;

// The message's set fields by their schema names; enumerations by name, bytes fields as
// "<name>_size" (the number of bytes: they carry secrets and file data).
nlohmann::json fields_of(const google::protobuf::Message& m);

// {"type": "Notification", …fields of the message}; "type" is "none" for an empty envelope.
nlohmann::json describe(const proto::Envelope& env);

// FileStart, the chunks of at most kChunkSize bytes, FileEnd: one file as it goes out.
std::vector<proto::Envelope> file_messages(std::uint64_t id, const std::string& name,
                                           std::string_view data);

// A message from protobuf JSON ({"key": "k1", "title": "Hi"}); the error is the parser's.
template <class M>
tl::expected<M, std::string> from_json(std::string_view json);

// "0a0b…" to bytes; the error names the problem.
tl::expected<std::string, std::string> bytes_from_hex(std::string_view hex);

}  // namespace olvane::sim::companion
