/*
 * Converts DNS messages between packet bytes and structs, and names between wire labels and
 * escaped text. Parsing runs a Reader forward through header, questions and three record sections;
 * writing runs a Writer the same way and patches counts and lengths once they are known. Both
 * sides meet in split_name and join_labels, so a dot inside a label survives the round trip.
 * Failures travel up as tl::expected errors, except that record data which does not read as its
 * type is kept as Opaque.
 */
#include "mdns/dns.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

namespace olvane::mdns::dns {

namespace {

template <class T>
using Result = tl::expected<T, std::string>;

// Real names have at most 127 labels, so a longer chain of pointers can only be a loop.
constexpr int kMaxPointerHops = 128;

// Folds only A to Z, independent of locale, so the bytes of UTF-8 characters pass unchanged.
char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower_ascii);
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Measures the name as it would stand on the wire: one byte for the closing root label, then a
// length byte plus the text of each label. Labels "a" and "local" make 1 + 2 + 6 = 9.
Result<std::vector<std::string>> checked(std::vector<std::string> labels) {
  std::size_t wire = 1;
  for (const auto& l : labels) {
    if (l.empty()) return tl::unexpected(std::string("empty label"));
    if (l.size() > kMaxLabel) return tl::unexpected(std::string("label longer than 63 bytes"));
    wire += l.size() + 1;
  }
  if (wire > kMaxName) return tl::unexpected(std::string("name longer than 255 bytes"));
  return labels;
}

// ---- reading ----

class Reader {
 public:
  // Keeps only a view, so the packet must outlive the Reader and the views that bytes() hands out.
  explicit Reader(std::string_view buf) : buf_(buf) {}

  std::size_t pos() const { return pos_; }
  void seek(std::size_t p) { pos_ = p; }
  // Relies on pos_ never passing the end of the buffer, or the subtraction would wrap. seek does
  // not check this; its caller returns to a position already read.
  std::size_t left() const { return buf_.size() - pos_; }

  Result<std::uint8_t> u8() {
    if (left() < 1) return truncated();
    return static_cast<std::uint8_t>(buf_[pos_++]);
  }
  // Numbers are big-endian: bytes 01 02 give 258. When too few bytes are left, the position stays
  // where it was.
  Result<std::uint16_t> u16() {
    if (left() < 2) return truncated();
    const auto v = static_cast<std::uint16_t>(byte(pos_) << 8 | byte(pos_ + 1));
    pos_ += 2;
    return v;
  }
  Result<std::uint32_t> u32() {
    if (left() < 4) return truncated();
    const std::uint32_t v = static_cast<std::uint32_t>(byte(pos_)) << 24 | byte(pos_ + 1) << 16 |
                            byte(pos_ + 2) << 8 | byte(pos_ + 3);
    pos_ += 4;
    return v;
  }
  Result<std::string_view> bytes(std::size_t n) {
    if (left() < n) return truncated();
    auto v = buf_.substr(pos_, n);
    pos_ += n;
    return v;
  }

  // A name at the current position, following compression pointers anywhere in the message.
  // The position moves past the name's own bytes (up to and with its first pointer).
  Result<std::string> name() {
    std::vector<std::string> labels;
    std::size_t p = pos_;
    // Set at the first pointer only. Later pointers move p around the message, but the caller goes
    // on right after the first one.
    std::optional<std::size_t> resume;
    std::size_t wire = 1;
    int hops = 0;
    for (;;) {
      if (p >= buf_.size()) return tl::unexpected(std::string("truncated name"));
      const std::uint8_t len = byte(p);
      // Both top bits set mark a two-byte pointer whose other 14 bits are an offset from the start
      // of the message: C0 0C leads to offset 12, right behind the header.
      if ((len & 0xC0) == 0xC0) {
        if (p + 1 >= buf_.size()) return tl::unexpected(std::string("truncated name"));
        // Pointers may lead forward as well as back, so this count is what ends a loop made of
        // pointers alone.
        if (++hops > kMaxPointerHops) return tl::unexpected(std::string("compression loop"));
        if (!resume) resume = p + 2;
        p = static_cast<std::size_t>(len & 0x3F) << 8 | byte(p + 1);
        continue;
      }
      // What remains here is 01 or 10 in the top bits, which is neither a plain length nor a
      // pointer.
      if ((len & 0xC0) != 0) return tl::unexpected(std::string("unknown label type"));
      if (len == 0) {
        pos_ = resume ? *resume : p + 1;
        // Joining escapes dots and backslashes inside labels, so the text splits back into the
        // same labels.
        return join_labels(labels);
      }
      if (p + 1 + len > buf_.size()) return tl::unexpected(std::string("truncated name"));
      // Counts the expanded name, so labels reached again and again through pointers also run into
      // the limit.
      wire += len + 1u;
      if (wire > kMaxName) return tl::unexpected(std::string("name longer than 255 bytes"));
      labels.emplace_back(buf_.substr(p + 1, len));
      p += 1 + len;
    }
  }

 private:
  static tl::unexpected<std::string> truncated() {
    return tl::unexpected(std::string("truncated"));
  }
  // The cast through uint8_t keeps bytes from 0x80 up from being sign-extended where char is
  // signed, which would spoil the shifts and ors above.
  std::uint32_t byte(std::size_t i) const { return static_cast<std::uint8_t>(buf_[i]); }

  std::string_view buf_;
  std::size_t pos_ = 0;
};

// Unwraps a Result inside a function that returns a Result.
#define OLVANE_TRY(var, expr)                                      \
  auto var##_r = (expr);                                           \
  if (!var##_r) return tl::unexpected(std::move(var##_r.error())); \
  auto var = std::move(*var##_r)

// Lenient where nothing is at stake: python3-zeroconf 0.47 writes an empty block before the
// real one (its window and length fields are 16 bits wide).
Result<std::vector<Type>> read_type_bitmaps(Reader& r, std::size_t end) {
  // The set sorts the types and drops repeats, whatever the order of the blocks.
  std::set<std::uint16_t> types;
  while (r.pos() < end) {
    OLVANE_TRY(window, r.u8());
    OLVANE_TRY(len, r.u8());
    // A window covers 256 types, one bit each, so its bitmap never needs more than 32 bytes.
    if (len > 32) return tl::unexpected(std::string("bad NSEC type bitmap"));
    if (r.pos() + len > end) return tl::unexpected(std::string("truncated NSEC type bitmap"));
    OLVANE_TRY(bits, r.bytes(len));
    for (std::size_t i = 0; i < bits.size(); ++i) {
      for (int b = 0; b < 8; ++b) {
        // The highest bit of a byte stands for the lowest type: in window 0, byte 3 with bit 0x08
        // set has b = 4 and gives type 3 * 8 + 4 = 28.
        if (static_cast<std::uint8_t>(bits[i]) & (0x80 >> b))
          types.insert(static_cast<std::uint16_t>(window << 8 | (i * 8 + b)));
      }
    }
  }
  std::vector<Type> out;
  for (auto t : types) out.push_back(static_cast<Type>(t));
  return out;
}

// Expects the position at the start of the data and not beyond `end`. Reading a name or a number
// is bounded by the packet rather than by `end`, so the caller must compare the final position
// with `end`.
Result<Rdata> read_rdata(Reader& r, std::uint16_t type, std::size_t end) {
  const std::size_t len = end - r.pos();
  switch (static_cast<Type>(type)) {
    case Type::A: {
      if (len != 4) return tl::unexpected(std::string("A record of wrong length"));
      OLVANE_TRY(v, r.u32());
      return A{v};
    }
    case Type::Aaaa: {
      if (len != 16) return tl::unexpected(std::string("AAAA record of wrong length"));
      OLVANE_TRY(b, r.bytes(16));
      Aaaa out;
      std::copy(b.begin(), b.end(), out.address.begin());
      return out;
    }
    case Type::Ptr: {
      OLVANE_TRY(target, r.name());
      return Ptr{std::move(target)};
    }
    case Type::Srv: {
      OLVANE_TRY(priority, r.u16());
      OLVANE_TRY(weight, r.u16());
      OLVANE_TRY(port, r.u16());
      OLVANE_TRY(target, r.name());
      return Srv{priority, weight, port, std::move(target)};
    }
    case Type::Txt: {
      Txt txt;
      while (r.pos() < end) {
        OLVANE_TRY(n, r.u8());
        // Keeps a string inside its own record; r.bytes alone would only stop at the end of the
        // packet.
        if (r.pos() + n > end) return tl::unexpected(std::string("truncated TXT string"));
        OLVANE_TRY(s, r.bytes(n));
        txt.strings.emplace_back(s);
      }
      return txt;
    }
    case Type::Nsec: {
      OLVANE_TRY(next, r.name());
      if (r.pos() > end) return tl::unexpected(std::string("NSEC name beyond its record"));
      OLVANE_TRY(types, read_type_bitmaps(r, end));
      return Nsec{std::move(next), std::move(types)};
    }
    default: {
      OLVANE_TRY(b, r.bytes(len));
      return Opaque{type, std::string(b)};
    }
  }
}

Result<Record> read_record(Reader& r) {
  OLVANE_TRY(name, r.name());
  OLVANE_TRY(type, r.u16());
  OLVANE_TRY(rclass, r.u16());
  OLVANE_TRY(ttl, r.u32());
  OLVANE_TRY(rdlength, r.u16());
  // Checked before any data is read, so that `end` lies within the packet and the fallback read of
  // rdlength bytes below cannot fail.
  if (r.left() < rdlength) return tl::unexpected(std::string("record data beyond the packet"));
  const std::size_t start = r.pos();
  const std::size_t end = start + rdlength;
  // Data that does not read as its type is kept as it came: one bad record does not hide the
  // others of its packet, and nothing uses it.
  auto data = read_rdata(r, type, end);
  // Also catches data that read well but used too few or too many bytes. Going back to the start
  // and taking exactly rdlength bytes leaves the reader at the next record.
  if (!data || r.pos() != end) {
    r.seek(start);
    data = Opaque{type, std::string(*r.bytes(rdlength))};
  }
  Record rec;
  rec.name = std::move(name);
  // Multicast DNS uses the top bit of the class as the cache-flush flag: 0x8001 becomes class 1
  // with the flag set.
  rec.rclass = rclass & 0x7FFF;
  rec.cache_flush = (rclass & 0x8000) != 0;
  rec.ttl = ttl;
  rec.data = std::move(*data);
  return rec;
}

Result<Question> read_question(Reader& r) {
  OLVANE_TRY(name, r.name());
  OLVANE_TRY(type, r.u16());
  OLVANE_TRY(qclass, r.u16());
  // In a question the top bit of the class asks for a unicast response, so it is split off here as
  // well.
  return Question{std::move(name), static_cast<Type>(type),
                  static_cast<std::uint16_t>(qclass & 0x7FFF), (qclass & 0x8000) != 0};
}

Result<std::vector<Record>> read_records(Reader& r, std::uint16_t count) {
  // Nothing is reserved from `count`, which is merely what the packet claims. If it claims too
  // much, reading fails at the first absent record and the whole list is dropped.
  std::vector<Record> out;
  for (std::uint16_t i = 0; i < count; ++i) {
    OLVANE_TRY(rec, read_record(r));
    out.push_back(std::move(rec));
  }
  return out;
}

// ---- writing ----

class Writer {
 public:
  void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u16(std::uint16_t v) {
    u8(static_cast<std::uint8_t>(v >> 8));
    u8(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  void bytes(std::string_view b) { out_.append(b); }

  // Writes `name`, ending in a pointer to an earlier copy of its longest known suffix. Only
  // byte-equal suffixes are shared: names compare without case, but an instance name keeps
  // the case its owner gave it.
  Result<void> name(std::string_view text, bool compress = true) {
    // Splitting undoes the escapes and enforces the length limits, so each label size below fits
    // its length byte and stays clear of the pointer bits.
    OLVANE_TRY(labels, split_name(text));
    for (std::size_t i = 0; i < labels.size(); ++i) {
      // The key is the suffix from label i on in wire form, without the closing zero. Length bytes
      // keep a label "a.b" apart from the two labels "a" and "b".
      std::string key;
      for (std::size_t j = i; j < labels.size(); ++j) {
        key += static_cast<char>(labels[j].size());
        key += labels[j];
      }
      // The suffix has to be registered before its label is written, while out_.size() is still
      // the offset where it starts. Without compression nothing is looked up or registered.
      if (compress) {
        if (auto it = offsets_.find(key); it != offsets_.end()) {
          // The pointer ends the name, so no zero byte follows. A suffix known at offset 12 is
          // written as C0 0C.
          u16(static_cast<std::uint16_t>(0xC000 | it->second));
          return {};
        }
        // A pointer holds 14 bits of offset.
        if (out_.size() < 0x4000) offsets_.emplace(std::move(key), out_.size());
      }
      u8(static_cast<std::uint8_t>(labels[i].size()));
      bytes(labels[i]);
    }
    // The root label closes a name written without a pointer; for the root name it is the only
    // byte.
    u8(0);
    return {};
  }

  std::size_t size() const { return out_.size(); }
  // Takes back everything written from `at` on, with the names it made known.
  void truncate(std::size_t at) {
    out_.resize(at);
    // Forgetting these offsets matters: a later name would otherwise point at bytes that were
    // removed or replaced by something else.
    std::erase_if(offsets_, [at](const auto& kv) { return kv.second >= at; });
  }
  // Overwrites two bytes that must already have been written, usually as a zero placeholder.
  void patch_u16(std::size_t at, std::uint16_t v) {
    out_[at] = static_cast<char>(v >> 8);
    out_[at + 1] = static_cast<char>(v);
  }
  // Moves the buffer out but leaves offsets_ behind, so a new packet needs a new Writer.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
  std::map<std::string, std::size_t> offsets_;
};

void write_type_bitmaps(Writer& w, const std::vector<Type>& types) {
  std::map<int, std::array<std::uint8_t, 32>> windows;
  for (Type t : types) {
    const auto v = static_cast<std::uint16_t>(t);
    // The high byte picks the window and the low byte the bit: type 47 goes to window 0, byte 5,
    // mask 0x80 >> 7 = 0x01. A window's array starts zeroed when the map creates it.
    windows[v >> 8][(v & 0xFF) / 8] |= static_cast<std::uint8_t>(0x80 >> (v % 8));
  }
  for (const auto& [window, bits] : windows) {
    // Trailing zero bytes are left off. A window exists only because some type set a bit in it, so
    // at least one byte remains.
    std::size_t len = 32;
    while (len > 0 && bits[len - 1] == 0) --len;
    w.u8(static_cast<std::uint8_t>(window));
    w.u8(static_cast<std::uint8_t>(len));
    w.bytes(std::string_view(reinterpret_cast<const char*>(bits.data()), len));
  }
}

// Writes the data without its length, which write_record fills in. `compress` affects only the
// names inside; rdata_key turns it off to get plain labels.
Result<void> write_rdata(Writer& w, const Rdata& data, bool compress) {
  struct Visit {
    Writer& w;
    bool compress;
    Result<void> operator()(const A& a) {
      w.u32(a.address);
      return {};
    }
    Result<void> operator()(const Aaaa& a) {
      w.bytes(std::string_view(reinterpret_cast<const char*>(a.address.data()), 16));
      return {};
    }
    Result<void> operator()(const Ptr& p) { return w.name(p.target, compress); }
    Result<void> operator()(const Srv& s) {
      w.u16(s.priority);
      w.u16(s.weight);
      w.u16(s.port);
      return w.name(s.target, compress);
    }
    Result<void> operator()(const Txt& t) {
      for (const auto& s : t.strings) {
        // Each string is preceded by a single length byte, which cannot express more than 255.
        if (s.size() > 255) return tl::unexpected(std::string("TXT string longer than 255 bytes"));
        w.u8(static_cast<std::uint8_t>(s.size()));
        w.bytes(s);
      }
      return {};
    }
    Result<void> operator()(const Nsec& n) {
      if (auto r = w.name(n.next, compress); !r) return r;
      write_type_bitmaps(w, n.types);
      return {};
    }
    Result<void> operator()(const Opaque& o) {
      w.bytes(o.bytes);
      return {};
    }
  };
  return std::visit(Visit{w, compress}, data);
}

Result<void> write_record(Writer& w, const Record& rec) {
  if (auto r = w.name(rec.name); !r) return r;
  w.u16(static_cast<std::uint16_t>(rec.type()));
  // The class is masked first so that the top bit reflects cache_flush alone.
  w.u16(static_cast<std::uint16_t>((rec.rclass & 0x7FFF) | (rec.cache_flush ? 0x8000 : 0)));
  w.u32(rec.ttl);
  // The length is unknown until compression has run, so a zero holds its place. With `at` = 40 and
  // a final size of 46, the length is 46 - 40 - 2 = 4.
  const std::size_t at = w.size();
  w.u16(0);
  if (auto r = write_rdata(w, rec.data, true); !r) return r;
  const std::size_t len = w.size() - at - 2;
  if (len > 0xFFFF) return tl::unexpected(std::string("record data longer than 65535 bytes"));
  w.patch_u16(at, static_cast<std::uint16_t>(len));
  return {};
}

Result<void> write_question(Writer& w, const Question& q) {
  if (auto r = w.name(q.name); !r) return r;
  w.u16(static_cast<std::uint16_t>(q.type));
  w.u16(static_cast<std::uint16_t>((q.qclass & 0x7FFF) | (q.unicast_response ? 0x8000 : 0)));
  return {};
}

// Lays out 12 bytes: id at 0, flags at 2 and the four counts at 4, 6, 8 and 10, the offsets that
// the patching code uses.
void write_header(Writer& w, std::uint16_t id, std::uint16_t flags) {
  w.u16(id);
  w.u16(flags);
  for (int i = 0; i < 4; ++i) w.u16(0);  // the counts, patched when known
}

}  // namespace

// ---- names ----

std::string escape_label(std::string_view label) {
  std::string out;
  for (char c : label) {
    // Unsigned, so that bytes from 0x80 up are not taken for control characters; UTF-8 text stays
    // readable.
    const auto u = static_cast<unsigned char>(c);
    if (c == '.' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7F) {
      out += '\\';
      // Always three digits, as split_name demands: a tab becomes \009.
      out += static_cast<char>('0' + u / 100);
      out += static_cast<char>('0' + u / 10 % 10);
      out += static_cast<char>('0' + u % 10);
    } else {
      out += c;
    }
  }
  return out;
}

tl::expected<std::vector<std::string>, std::string> split_name(std::string_view name) {
  // The empty text and "." both mean the root, which has no labels.
  if (name.empty() || name == ".") return std::vector<std::string>{};
  std::vector<std::string> labels(1);
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '.') {
      // Rejects a leading dot and two dots in a row. The final dot opens no new label, so "a.b"
      // and "a.b." split alike.
      if (labels.back().empty()) return tl::unexpected(std::string("empty label"));
      if (i + 1 < name.size()) labels.emplace_back();
      continue;
    }
    if (c != '\\') {
      labels.back() += c;
      continue;
    }
    if (i + 1 >= name.size()) return tl::unexpected(std::string("name ends in a lone \\"));
    // Three digits give one byte by its decimal value: \046 puts a dot inside the label instead of
    // ending it. The loop's own step then moves past the last digit.
    if (i + 3 < name.size() && is_digit(name[i + 1]) && is_digit(name[i + 2]) &&
        is_digit(name[i + 3])) {
      const int v = (name[i + 1] - '0') * 100 + (name[i + 2] - '0') * 10 + (name[i + 3] - '0');
      if (v > 255) return tl::unexpected(std::string("escape \\DDD above 255"));
      labels.back() += static_cast<char>(v);
      i += 3;
    } else if (is_digit(name[i + 1])) {
      return tl::unexpected(std::string("escape \\DDD needs three digits"));
    } else {
      // Any other character after a backslash is taken literally, which covers the escaped dot and
      // backslash.
      labels.back() += name[++i];
    }
  }
  return checked(std::move(labels));
}

std::string join_labels(const std::vector<std::string>& labels) {
  // Every other name ends in a dot, so the root needs this case to avoid becoming an empty text.
  if (labels.empty()) return ".";
  std::string out;
  for (const auto& l : labels) out += escape_label(l) + '.';
  return out;
}

tl::expected<std::string, std::string> canonical_name(std::string_view name) {
  // Splitting and joining leaves one spelling per name: the final dot is added and needless
  // escapes vanish. Case is kept.
  return split_name(name).map(join_labels);
}

// Only folds case. "a.local" and "a.local." get different keys, so names should be in the form
// join_labels gives before they are compared.
std::string name_key(std::string_view name) { return lower(name); }

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower_ascii(x) == lower_ascii(y);
         });
}

// ---- records ----

Type Record::type() const {
  struct Visit {
    Type operator()(const A&) { return Type::A; }
    Type operator()(const Aaaa&) { return Type::Aaaa; }
    Type operator()(const Ptr&) { return Type::Ptr; }
    Type operator()(const Srv&) { return Type::Srv; }
    Type operator()(const Txt&) { return Type::Txt; }
    Type operator()(const Nsec&) { return Type::Nsec; }
    // A record whose data failed to read still reports the type it arrived with, so a type of A
    // does not prove that `data` holds an A.
    Type operator()(const Opaque& o) { return static_cast<Type>(o.type); }
  };
  return std::visit(Visit{}, data);
}

std::string rdata_key(const Rdata& data) {
  // Works on a copy, as names in the data compare without case while the record keeps its
  // spelling. TXT strings and opaque bytes stay case-sensitive. The type is not part of the key.
  Rdata lowered = data;
  if (auto* p = std::get_if<Ptr>(&lowered)) p->target = lower(p->target);
  if (auto* s = std::get_if<Srv>(&lowered)) s->target = lower(s->target);
  if (auto* n = std::get_if<Nsec>(&lowered)) n->next = lower(n->next);
  Writer w;
  // A name that does not split leaves its record's key short, which only makes the record
  // unequal to valid ones.
  (void)write_rdata(w, lowered, false);
  return w.take();
}

tl::expected<Message, std::string> parse_message(std::string_view bytes) {
  Reader r(bytes);
  // This check covers the six 16-bit reads below, which are therefore unwrapped without a test.
  if (r.left() < 12) return tl::unexpected(std::string("truncated header"));
  Message m;
  m.id = *r.u16();
  m.flags = *r.u16();
  const std::uint16_t qd = *r.u16(), an = *r.u16(), ns = *r.u16(), ar = *r.u16();
  for (std::uint16_t i = 0; i < qd; ++i) {
    OLVANE_TRY(q, read_question(r));
    m.questions.push_back(std::move(q));
  }
  // The sections follow each other without markers, so they must be read in this order. An error
  // in any of them discards the message, while bytes after the last record are ignored.
  OLVANE_TRY(answers, read_records(r, an));
  OLVANE_TRY(authorities, read_records(r, ns));
  OLVANE_TRY(additionals, read_records(r, ar));
  m.answers = std::move(answers);
  m.authorities = std::move(authorities);
  m.additionals = std::move(additionals);
  return m;
}

tl::expected<std::string, std::string> write_message(const Message& m) {
  // The header counts have 16 bits; a larger section would be written in full under a wrapped
  // count.
  if (m.questions.size() > 0xFFFF || m.answers.size() > 0xFFFF || m.authorities.size() > 0xFFFF ||
      m.additionals.size() > 0xFFFF)
    return tl::unexpected(std::string("too many entries"));
  Writer w;
  write_header(w, m.id, m.flags);
  std::size_t at = 4;
  for (std::size_t n :
       {m.questions.size(), m.answers.size(), m.authorities.size(), m.additionals.size()}) {
    w.patch_u16(at, static_cast<std::uint16_t>(n));
    at += 2;
  }
  for (const auto& q : m.questions) {
    if (auto r = write_question(w, q); !r) return tl::unexpected(r.error());
  }
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    for (const auto& rec : *section) {
      if (auto r = write_record(w, rec); !r) return tl::unexpected(r.error());
    }
  }
  return w.take();
}

tl::expected<std::vector<std::string>, std::string> write_split(const Message& m,
                                                                std::size_t limit) {
  // Entries are written one after another into the current packet; one that overflows it is taken
  // back and written again at the start of the next. Every packet but the last is marked
  // truncated, which tells the receiver that more follows.
  std::vector<std::string> out;
  Writer w;
  std::array<std::uint16_t, 4> counts{};  // entries of each section in the packet being written
  auto begin_packet = [&] {
    // A fresh Writer also drops the known names, since pointers cannot reach into another packet.
    // The `write` callbacks hold `w` by reference and so see the new one.
    w = Writer();
    write_header(w, m.id, static_cast<std::uint16_t>(m.flags & ~kFlagTruncated));
    counts = {};
  };
  auto end_packet = [&](bool more) {
    if (more) w.patch_u16(2, static_cast<std::uint16_t>(m.flags | kFlagTruncated));
    for (std::size_t i = 0; i < counts.size(); ++i) w.patch_u16(4 + 2 * i, counts[i]);
    out.push_back(w.take());
  };
  // Writes one entry of section `section`, into a new packet when the current one is full.
  auto put = [&](std::size_t section, auto&& write) -> Result<void> {
    for (int attempt = 0; attempt < 2; ++attempt) {
      // With a limit of 1200, an 80-byte entry begun at 1150 ends at 1230, so the packet is cut
      // back to 1150 and closed. The second attempt encodes the entry anew, because its
      // compression pointers referred to the old packet.
      const std::size_t mark = w.size();
      if (auto r = write(); !r) return r;
      if (w.size() <= limit && counts[section] < 0xFFFF) {
        ++counts[section];
        return {};
      }
      w.truncate(mark);
      // An entry too large for an empty packet is left out, and the call still succeeds.
      const bool empty = std::all_of(counts.begin(), counts.end(), [](auto n) { return n == 0; });
      if (empty) return {};  // does not fit even alone
      end_packet(true);
      begin_packet();
    }
    return {};
  };
  begin_packet();
  for (const auto& q : m.questions) {
    if (auto r = put(0, [&] { return write_question(w, q); }); !r) return tl::unexpected(r.error());
  }
  // Slot 0 counts the questions; 1 to 3 follow the order of the header counts.
  std::size_t section = 1;
  for (const auto* records : {&m.answers, &m.authorities, &m.additionals}) {
    for (const auto& rec : *records) {
      if (auto r = put(section, [&] { return write_record(w, rec); }); !r)
        return tl::unexpected(r.error());
    }
    ++section;
  }
  // Runs even when nothing was put, so a message without entries still yields one packet holding
  // just a header.
  end_packet(false);
  return out;
}

// ---- TXT ----

std::map<std::string, std::string> txt_map(const Txt& txt) {
  std::map<std::string, std::string> out;
  // The result map tells "Path" from "path", so repeats are tracked separately in lower case. The
  // first one wins: "Path=a" then "path=b" leaves only Path with value a.
  std::set<std::string> seen;
  for (const auto& s : txt.strings) {
    const auto eq = s.find('=');
    // Without '=' the whole string is the key and its value is empty, the same result as for
    // "key=". Strings that start with '=' have no key and are skipped.
    std::string key = s.substr(0, eq);
    if (key.empty() || !seen.insert(lower(key)).second) continue;
    out.emplace(std::move(key), eq == std::string::npos ? std::string() : s.substr(eq + 1));
  }
  return out;
}

tl::expected<Txt, std::string> make_txt(const std::map<std::string, std::string>& pairs) {
  Txt txt;
  for (const auto& [key, value] : pairs) {
    // Readers split at the first '=', so a key containing one would come back shortened.
    if (key.empty() || key.find('=') != std::string::npos)
      return tl::unexpected("invalid TXT key \"" + key + "\"");
    std::string s = key + '=' + value;
    if (s.size() > 255) return tl::unexpected("TXT entry \"" + key + "\" longer than 255 bytes");
    txt.strings.push_back(std::move(s));
  }
  // TXT data must hold at least one string, so an empty map becomes one empty string, a single
  // zero byte on the wire.
  if (txt.strings.empty()) txt.strings.emplace_back();
  return txt;
}

std::string to_string(Type type) {
  switch (type) {
    case Type::A:
      return "A";
    case Type::Ptr:
      return "PTR";
    case Type::Txt:
      return "TXT";
    case Type::Aaaa:
      return "AAAA";
    case Type::Srv:
      return "SRV";
    case Type::Nsec:
      return "NSEC";
    case Type::Any:
      return "ANY";
  }
  // Reached by types without a case above, since Type can hold any 16-bit number from a packet: 65
  // gives "TYPE65".
  return "TYPE" + std::to_string(static_cast<std::uint16_t>(type));
}

#undef OLVANE_TRY

}  // namespace olvane::mdns::dns
