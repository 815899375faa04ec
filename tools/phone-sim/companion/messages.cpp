/*
 * Turns link messages into JSON for the event log and builds outgoing messages from files, JSON or
 * hexadecimal text. The logging side uses protobuf reflection, so a new schema field shows up
 * without a change here: fields_of walks the set fields, value_of converts each one and calls
 * fields_of again for nested messages. describe puts the message's name beside those fields.
 */
#include "companion/messages.h"

#include <google/protobuf/util/json_util.h>

#include "companion/pairing.h"

namespace olvane::sim::companion {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// `i` counts only for repeated fields; for a single field it is ignored and the caller passes 0.
nlohmann::json value_of(const Message& m, const Reflection& r, const FieldDescriptor& f, int i) {
  const bool rep = f.is_repeated();
  switch (f.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return rep ? r.GetRepeatedInt32(m, &f, i) : r.GetInt32(m, &f);
    case FieldDescriptor::CPPTYPE_INT64:
      return rep ? r.GetRepeatedInt64(m, &f, i) : r.GetInt64(m, &f);
    case FieldDescriptor::CPPTYPE_UINT32:
      return rep ? r.GetRepeatedUInt32(m, &f, i) : r.GetUInt32(m, &f);
    case FieldDescriptor::CPPTYPE_UINT64:
      return rep ? r.GetRepeatedUInt64(m, &f, i) : r.GetUInt64(m, &f);
    case FieldDescriptor::CPPTYPE_FLOAT:
      return rep ? r.GetRepeatedFloat(m, &f, i) : r.GetFloat(m, &f);
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return rep ? r.GetRepeatedDouble(m, &f, i) : r.GetDouble(m, &f);
    case FieldDescriptor::CPPTYPE_BOOL:
      return rep ? r.GetRepeatedBool(m, &f, i) : r.GetBool(m, &f);
    case FieldDescriptor::CPPTYPE_ENUM: {
      const int v = rep ? r.GetRepeatedEnumValue(m, &f, i) : r.GetEnumValue(m, &f);
      // A number the schema has no name for, such as one from a newer peer, is logged as the
      // number itself.
      const auto* named = f.enum_type()->FindValueByNumber(v);
      return named ? nlohmann::json(named->name()) : nlohmann::json(v);
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      const std::string s = rep ? r.GetRepeatedString(m, &f, i) : r.GetString(m, &f);
      // Bytes share the C++ type of strings, so the declared type tells them apart. Only the
      // length is logged, which keeps the content out of the log.
      if (f.type() == FieldDescriptor::TYPE_BYTES) return s.size();
      return s;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return fields_of(rep ? r.GetRepeatedMessage(m, &f, i) : r.GetMessage(m, &f));
  }
  return nullptr;
}

}  // namespace

// ListFields leaves out unset fields and empty lists, so a plain proto3 number that is 0 does not
// appear either. A bytes field `data` holding 5 bytes becomes "data_size": 5, and a repeated one
// becomes a list of sizes.
nlohmann::json fields_of(const Message& m) {
  const Reflection& r = *m.GetReflection();
  std::vector<const FieldDescriptor*> set;
  r.ListFields(m, &set);
  nlohmann::json out = nlohmann::json::object();
  for (const FieldDescriptor* f : set) {
    const std::string name =
        f->type() == FieldDescriptor::TYPE_BYTES ? f->name() + "_size" : f->name();
    if (!f->is_repeated()) {
      out[name] = value_of(m, r, *f, 0);
      continue;
    }
    nlohmann::json list = nlohmann::json::array();
    for (int i = 0; i < r.FieldSize(m, f); ++i) list.push_back(value_of(m, r, *f, i));
    out[name] = std::move(list);
  }
  return out;
}

nlohmann::json describe(const proto::Envelope& env) {
  nlohmann::json out = {{"type", std::string(proto::msg_name(env))}};
  if (env.msg_case() == proto::Envelope::MSG_NOT_SET) return out;
  // The envelope's only set field is the message itself.
  nlohmann::json fields = fields_of(env);
  // Lifts the inner message's fields up beside "type", dropping the level named after the
  // envelope's field. A message with nothing set adds nothing.
  if (!fields.empty()) out.update(fields.begin().value());
  return out;
}

// The messages share `id` and must be sent in this order. For 600000 bytes the result is a start,
// chunks of 262144, 262144 and 75712 bytes, and an end: five messages. Empty data gives a start
// with size 0 followed directly by the end. The chunks copy the data, so the result does not
// depend on `data` staying alive.
std::vector<proto::Envelope> file_messages(std::uint64_t id, const std::string& name,
                                           std::string_view data) {
  std::vector<proto::Envelope> out;
  proto::FileStart start;
  start.set_id(id);
  start.set_name(name);
  start.set_size(data.size());
  out.push_back(proto::wrap(std::move(start)));
  for (std::size_t at = 0; at < data.size(); at += kChunkSize) {
    proto::FileChunk chunk;
    chunk.set_id(id);
    // substr stops at the end of the data, which is what makes the last chunk shorter.
    chunk.set_data(std::string(data.substr(at, kChunkSize)));
    out.push_back(proto::wrap(std::move(chunk)));
  }
  proto::FileEnd end;
  end.set_id(id);
  out.push_back(proto::wrap(std::move(end)));
  return out;
}

// Defined here rather than in the header, so it links only for the types instantiated below;
// another message type needs its own line there.
template <class M>
tl::expected<M, std::string> from_json(std::string_view json) {
  M m;
  // With the default options a field name unknown to the schema is an error, so a misspelt key in
  // a script is reported instead of ignored.
  const auto status = google::protobuf::util::JsonStringToMessage(
      google::protobuf::StringPiece(json.data(), json.size()), &m);
  if (!status.ok())
    return tl::unexpected("bad JSON for " + M::descriptor()->name() + ": " + status.ToString());
  return m;
}

template tl::expected<proto::Envelope, std::string> from_json(std::string_view);
template tl::expected<proto::Notification, std::string> from_json(std::string_view);
template tl::expected<proto::PhoneStatus, std::string> from_json(std::string_view);

// Spaces and colons are dropped wherever they stand, so "0a:0b 0c" gives three bytes. Empty input
// gives an empty string, not an error, and the error quotes the text as it was typed.
tl::expected<std::string, std::string> bytes_from_hex(std::string_view hex) {
  std::string compact;
  for (char c : hex)
    if (c != ' ' && c != ':') compact += c;
  auto bytes = from_hex(compact);
  if (!bytes) return tl::unexpected("not hexadecimal bytes: '" + std::string(hex) + "'");
  return *bytes;
}

}  // namespace olvane::sim::companion
