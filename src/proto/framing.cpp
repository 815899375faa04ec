#include "proto/framing.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <string>
#include <string_view>
#include <utility>

namespace olvane::proto {

std::string FrameError::text() const {
  switch (kind_) {
    case Kind::Io:
      return "i/o: " + io_.message();
    case Kind::TooLarge:
      return "frame of " + std::to_string(length_) + " bytes exceeds limit of " +
             std::to_string(MAX_FRAME);
    case Kind::Decode:
      return "decode: " + decode_;
  }
  return {};
}

tl::expected<std::vector<std::uint8_t>, FrameError> encode_frame(const Envelope& envelope) {
  const std::size_t length = envelope.ByteSizeLong();
  if (length > MAX_FRAME) return tl::unexpected(FrameError::too_large(length));
  std::vector<std::uint8_t> frame(PREFIX_LEN + length);
  for (std::size_t i = 0; i < PREFIX_LEN; ++i)
    frame[i] = static_cast<std::uint8_t>(length >> (8 * (PREFIX_LEN - 1 - i)));
  // ByteSizeLong above cached every nested size; serialising reuses them.
  envelope.SerializeWithCachedSizesToArray(frame.data() + PREFIX_LEN);
  return frame;
}

namespace {

using google::protobuf::internal::WireFormatLite;

bool read_varint(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64 && p < end; shift += 7) {
    const std::uint8_t b = *p++;
    v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

// Whether every length-delimited field in [p, end) declares no more bytes than are left, in
// the fields of message type `type` and, through the schema, in every message inside them.
// The decoder sets aside a string's declared length before it finds the bytes missing: a
// 23-byte body could make it allocate 32 MiB. A body this refuses fails to decode anyway.
bool lengths_fit(const google::protobuf::Descriptor* type, const std::uint8_t* p,
                 const std::uint8_t* end, int depth) {
  using google::protobuf::FieldDescriptor;
  if (depth > 64) return true;  // deeper than any message of ours: the decoder decides
  while (p < end) {
    std::uint64_t key = 0;
    std::uint64_t value = 0;
    if (!read_varint(p, end, key)) return false;
    switch (key & 7) {
      case WireFormatLite::WIRETYPE_VARINT:
        if (!read_varint(p, end, value)) return false;
        break;
      case WireFormatLite::WIRETYPE_FIXED64:
        if (end - p < 8) return false;
        p += 8;
        break;
      case WireFormatLite::WIRETYPE_FIXED32:
        if (end - p < 4) return false;
        p += 4;
        break;
      case WireFormatLite::WIRETYPE_LENGTH_DELIMITED: {
        if (!read_varint(p, end, value) || value > static_cast<std::uint64_t>(end - p))
          return false;
        const FieldDescriptor* field =
            type ? type->FindFieldByNumber(static_cast<int>(key >> 3)) : nullptr;
        if (field && field->type() == FieldDescriptor::TYPE_MESSAGE &&
            !lengths_fit(field->message_type(), p, p + value, depth + 1))
          return false;
        p += value;
        break;
      }
      default:
        return true;  // groups and the like: the decoder decides
    }
  }
  return true;
}

}  // namespace

tl::expected<Envelope, FrameError> decode_envelope(std::span<const std::uint8_t> body) {
  if (!lengths_fit(Envelope::descriptor(), body.data(), body.data() + body.size(), 0))
    return tl::unexpected(FrameError::decode("invalid Envelope"));
  Envelope envelope;
  // MAX_FRAME keeps every body far below the int the decoder takes.
  if (!envelope.ParseFromArray(body.data(), static_cast<int>(body.size())))
    return tl::unexpected(FrameError::decode("invalid Envelope"));
  // A newer peer's extra fields mean nothing here; keeping them would only hold memory.
  envelope.DiscardUnknownFields();
  return envelope;
}

namespace detail {

namespace {

using google::protobuf::internal::WireFormatLite;
using google::protobuf::io::CodedInputStream;
using google::protobuf::io::CodedOutputStream;

constexpr std::uint32_t kChunkKey = WireFormatLite::MakeTag(
    Envelope::kFileChunkFieldNumber, WireFormatLite::WIRETYPE_LENGTH_DELIMITED);
constexpr std::uint32_t kIdKey =
    WireFormatLite::MakeTag(FileChunk::kIdFieldNumber, WireFormatLite::WIRETYPE_VARINT);
constexpr std::uint32_t kDataKey =
    WireFormatLite::MakeTag(FileChunk::kDataFieldNumber, WireFormatLite::WIRETYPE_LENGTH_DELIMITED);

}  // namespace

std::optional<ChunkHead> chunk_head(const Envelope& envelope) {
  if (!holds<FileChunk>(envelope)) return std::nullopt;
  const FileChunk& chunk = envelope.file_chunk();
  const auto no_unknown = [](const google::protobuf::Message& m) {
    return m.GetReflection()->GetUnknownFields(m).empty();
  };
  if (chunk.data().empty() || !no_unknown(envelope) || !no_unknown(chunk)) return std::nullopt;
  const std::uint64_t data_size = chunk.data().size();
  const std::uint64_t id_size =
      chunk.id() == 0 ? 0 : 1 + CodedOutputStream::VarintSize64(chunk.id());
  const std::uint64_t chunk_size =
      id_size + 1 + CodedOutputStream::VarintSize64(data_size) + data_size;
  ChunkHead head;
  head.body_length = CodedOutputStream::VarintSize32(kChunkKey) +
                     CodedOutputStream::VarintSize64(chunk_size) + chunk_size;
  std::uint8_t* p = head.bytes.data();
  for (std::size_t i = 0; i < PREFIX_LEN; ++i)
    *p++ = static_cast<std::uint8_t>(head.body_length >> (8 * (PREFIX_LEN - 1 - i)));
  p = CodedOutputStream::WriteVarint32ToArray(kChunkKey, p);
  p = CodedOutputStream::WriteVarint64ToArray(chunk_size, p);
  if (chunk.id() != 0) {
    p = CodedOutputStream::WriteVarint32ToArray(kIdKey, p);
    p = CodedOutputStream::WriteVarint64ToArray(chunk.id(), p);
  }
  p = CodedOutputStream::WriteVarint32ToArray(kDataKey, p);
  p = CodedOutputStream::WriteVarint64ToArray(data_size, p);
  head.size = static_cast<std::size_t>(p - head.bytes.data());
  return head;
}

// The body's keys and lengths as encode_frame writes a chunk with data: the envelope's key
// and length, the id (left out when 0), the data's key and length, the data up to the end.
// Anything else is left to the full decoder.
std::optional<std::pair<std::size_t, std::uint64_t>> chunk_layout(
    std::span<const std::uint8_t> head, std::size_t body_length) {
  CodedInputStream in(head.data(), static_cast<int>(head.size()));
  const auto rest = [&] { return body_length - static_cast<std::size_t>(in.CurrentPosition()); };
  std::uint64_t length = 0;
  if (in.ReadTag() != kChunkKey || !in.ReadVarint64(&length) || length != rest())
    return std::nullopt;
  std::uint32_t key = in.ReadTag();
  std::uint64_t id = 0;
  if (key == kIdKey) {
    if (!in.ReadVarint64(&id)) return std::nullopt;
    key = in.ReadTag();
  }
  if (key != kDataKey || !in.ReadVarint64(&length)) return std::nullopt;
  if (length == 0 || length != rest()) return std::nullopt;
  return std::pair(static_cast<std::size_t>(in.CurrentPosition()), id);
}

Envelope chunk_envelope(std::uint64_t id, std::string data) {
  Envelope envelope;
  FileChunk* chunk = envelope.mutable_file_chunk();
  chunk->set_id(id);
  chunk->set_data(std::move(data));
  return envelope;
}

tl::expected<Envelope, FrameError> decode_body(std::string body) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(body.data()),
                                            body.size());
  const auto layout = chunk_layout(bytes, body.size());
  if (!layout) return decode_envelope(bytes);
  // Shifting the data to the front of its own buffer is cheaper than a fresh copy of it.
  body.erase(0, layout->first);
  return chunk_envelope(layout->second, std::move(body));
}

}  // namespace detail

std::uint32_t prefix_length(const std::array<std::uint8_t, PREFIX_LEN>& prefix) {
  std::uint32_t length = 0;
  for (std::uint8_t byte : prefix) length = (length << 8) | byte;
  return length;
}

}  // namespace olvane::proto
