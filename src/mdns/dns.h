// DNS messages as multicast DNS uses them: reading (safe against hostile packets), writing
// with name compression, and the text form of domain names.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

namespace olvane::mdns::dns {

// Record types handled by name; any other value passes through as Opaque.
enum class Type : std::uint16_t {
  A = 1,
  Ptr = 12,
  Txt = 16,
  Aaaa = 28,
  Srv = 33,
  Nsec = 47,
  Any = 255
};

inline constexpr std::uint16_t kClassIn = 1;
inline constexpr std::uint16_t kClassAny = 255;
inline constexpr std::uint16_t kFlagResponse = 0x8000;
inline constexpr std::uint16_t kFlagAuthoritative = 0x0400;
inline constexpr std::uint16_t kFlagTruncated = 0x0200;

// Limits of the wire format (RFC 1035): a label's and a whole name's length in bytes.
inline constexpr std::size_t kMaxLabel = 63;
inline constexpr std::size_t kMaxName = 255;

// Names are text: labels joined by "." with a final "." ("My PC._olvane._tcp.local."). In a
// label, "." is written "\.", "\" is written "\\", and control bytes as "\DDD" (decimal);
// every other byte, UTF-8 included, stands as it is. The root name is ".".

// One label in text form.
std::string escape_label(std::string_view label);
// The raw labels of a name in text form, or why it is not a valid name.
tl::expected<std::vector<std::string>, std::string> split_name(std::string_view name);
// The text form of `labels`.
std::string join_labels(const std::vector<std::string>& labels);
// `name` in its canonical text form (escapes as escape_label writes them, a final ".").
tl::expected<std::string, std::string> canonical_name(std::string_view name);
// The key under which names compare: DNS compares names without regard to ASCII case.
std::string name_key(std::string_view name);
// Whether two names in text form are the same name, as name_key would tell, without copying.
bool same_name(std::string_view a, std::string_view b);

struct Question {
  std::string name;
  Type type = Type::Ptr;
  std::uint16_t qclass = kClassIn;
  bool unicast_response = false;  // the QU bit: the asker would take a unicast answer
  bool operator==(const Question&) const = default;
};

struct A {
  std::uint32_t address = 0;  // 192.168.1.5 = 0xC0A80105
  bool operator==(const A&) const = default;
};
struct Aaaa {
  std::array<std::uint8_t, 16> address{};
  bool operator==(const Aaaa&) const = default;
};
struct Ptr {
  std::string target;
  bool operator==(const Ptr&) const = default;
};
struct Srv {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  std::string target;
  bool operator==(const Srv&) const = default;
};
struct Txt {
  std::vector<std::string> strings;  // each at most 255 bytes
  bool operator==(const Txt&) const = default;
};
// mDNS uses NSEC to say which types a name has (and so, which it has not).
struct Nsec {
  std::string next;
  std::vector<Type> types;  // ascending, no repeats
  bool operator==(const Nsec&) const = default;
};
struct Opaque {
  std::uint16_t type = 0;
  std::string bytes;
  bool operator==(const Opaque&) const = default;
};
using Rdata = std::variant<A, Aaaa, Ptr, Srv, Txt, Nsec, Opaque>;

struct Record {
  std::string name;
  std::uint16_t rclass = kClassIn;
  bool cache_flush = false;  // the record is unique: replaces older ones of its name and type
  std::uint32_t ttl = 0;     // seconds; 0 is a goodbye
  Rdata data;

  Type type() const;
  bool operator==(const Record&) const = default;
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;

  bool is_response() const { return (flags & kFlagResponse) != 0; }
  int opcode() const { return (flags >> 11) & 0xF; }
  int rcode() const { return flags & 0xF; }
  bool operator==(const Message&) const = default;
};

// Reads one message. Anything malformed (truncation, a compression loop, a name or label too
// long, counts that do not fit the packet, record data that does not fit its length) is an
// error, never a crash or an allocation beyond the packet's size.
tl::expected<Message, std::string> parse_message(std::string_view bytes);

// Writes one message, compressing repeated names; an error when a name is not valid.
tl::expected<std::string, std::string> write_message(const Message& message);

// Writes `message` as packets of at most `limit` bytes each, its entries in order (questions,
// then answers, authorities and additionals), as many as fit in each packet. Every packet but
// the last carries the TC bit: a querier's known answers that do not fit in one packet follow
// in further ones (RFC 6762 section 7.2). A record too long for a packet of its own is left
// out. An error when a name is not valid.
tl::expected<std::vector<std::string>, std::string> write_split(const Message& message,
                                                                std::size_t limit);

// The record data uncompressed, names in lower case: equal for records that DNS treats as
// equal, and ordered as mDNS orders records when two probes meet (RFC 6762 section 8.2).
std::string rdata_key(const Rdata& data);

// The key=value pairs of TXT strings (RFC 6763 section 6): a string without "=" is a key with
// an empty value, strings with an empty key are skipped, and the first of equal keys (in any
// ASCII case) wins.
std::map<std::string, std::string> txt_map(const Txt& txt);
// TXT strings for `pairs`; an error when a key is empty or holds "=", or a pair is longer
// than 255 bytes. No pairs give the single empty string that DNS-SD asks for.
tl::expected<Txt, std::string> make_txt(const std::map<std::string, std::string>& pairs);

std::string to_string(Type type);

}  // namespace olvane::mdns::dns
