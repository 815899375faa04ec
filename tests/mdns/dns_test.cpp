/*
 * Checks the DNS message code from both sides: names between text and labels, messages between
 * structs and bytes, and the keys by which names and record data are compared. Valid input is
 * mostly tested by a round trip, where write_message or write_split makes the bytes and
 * parse_message must give back an equal Message. Malformed input is built by hand from header()
 * and record_head(), so offsets in it count from the start of the packet and the first byte after
 * the header is 12 (0x0c). Damage to the packet's structure fails the whole parse, while damage
 * confined to one record's data leaves that record opaque and the others readable.
 */
#include "mdns/dns.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "packets.h"

namespace olvane::mdns::dns {
namespace {

using namespace std::string_literals;
using test::header;

// ---- names ----

struct NameCase {
  std::string text;
  // The labels hold raw bytes with the escapes undone, and the root name is an empty list.
  std::vector<std::string> labels;
  // The one spelling that joining gives back: it ends in a dot and keeps an escape only where it
  // is needed, so "\065\x" comes back as "Ax" while an escaped dot stays escaped.
  std::string canonical;
};

TEST(DnsNames, TextFormSplitsIntoLabelsAndBack) {
  const NameCase cases[] = {
      {"My PC._olvane._tcp.local.",
       {"My PC", "_olvane", "_tcp", "local"},
       "My PC._olvane._tcp.local."},
      {"local", {"local"}, "local."},
      {".", {}, "."},
      {"", {}, "."},
      {"a\\.b.local.", {"a.b", "local"}, "a\\.b.local."},
      {"back\\\\slash.local.", {"back\\slash", "local"}, "back\\\\slash.local."},
      {"\\009tab.local.", {"\ttab", "local"}, "\\009tab.local."},
      {"\\065\\x.local.", {"Ax", "local"}, "Ax.local."},
      {"Олвейн на столе.local.", {"Олвейн на столе", "local"}, "Олвейн на столе.local."},
      {std::string(63, 'x') + ".local.",
       {std::string(63, 'x'), "local"},
       std::string(63, 'x') + ".local."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto labels = split_name(c.text);
    ASSERT_TRUE(labels) << labels.error();
    EXPECT_EQ(*labels, c.labels);
    EXPECT_EQ(join_labels(*labels), c.canonical);
    // "?" equals none of the expected names, so a refusal shows up as a plain mismatch.
    EXPECT_EQ(canonical_name(c.text).value_or("?"), c.canonical);
  }
}

// In turn: an empty label in the middle and at the start, a backslash with nothing after it, an
// escape above 255, an escape without three digits, and a label of 64 bytes. The last name has
// labels of legal length, but takes 4 * 64 + 1 = 257 bytes on the wire, over the limit of 255.
TEST(DnsNames, InvalidTextIsRefused) {
  const std::string label63(63, 'x');
  const std::string long_name = label63 + "." + label63 + "." + label63 + "." + label63 + ".";
  for (const std::string& bad : {"a..b."s, ".a."s, "x\\"s, "\\256.local."s, "\\12x.local."s,
                                 std::string(64, 'x') + ".local."s, long_name}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(split_name(bad));
  }
}

TEST(DnsNames, KeysIgnoreAsciiCaseOnly) {
  EXPECT_EQ(name_key("Android.LOCAL."), name_key("android.local."));
  EXPECT_NE(name_key("Ж.local."), name_key("ж.local."));
  EXPECT_TRUE(same_name("Android.LOCAL.", "android.local."));
  EXPECT_FALSE(same_name("Ж.local.", "ж.local."));
  EXPECT_FALSE(same_name("android.local.", "android.local.x."));
  // "[" and "{" differ by 0x20, just as "A" and "a" do, so folding case by setting that bit
  // without checking for a letter would make them equal.
  EXPECT_FALSE(same_name("a[.local.", "a{.local.")) << "only letters have a case";
}

// ---- writing and reading ----

Record rec(std::string name, Rdata data, bool flush = false, std::uint32_t ttl = 120) {
  return Record{std::move(name), kClassIn, flush, ttl, std::move(data)};
}

const std::string kType = "_olvane._tcp.local.";
// Ends in the same labels as kType, which gives the writer a suffix to share between the two
// names.
const std::string kFull = "Olvane on desk._olvane._tcp.local.";

// The values reach the corners of the format: an empty TXT string and an empty TXT list, a type
// without a struct of its own, a class other than IN, and escaped names. In the NSEC record, type
// 1234 = 4 * 256 + 210 falls in bitmap window 4 while A and SRV are in window 0, so two windows
// have to be written and read.
std::vector<Record> every_kind() {
  Aaaa six;
  six.address = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return {
      rec(kType, Ptr{kFull}, false, 4500),
      rec(kFull, Srv{1, 2, 27190, "olvane-1a2b.local."}, true),
      rec(kFull, Txt{{"id=1a2b", "fp=ab:cd", "name=Мой ПК", ""}}, true, 4500),
      rec(kFull, Txt{}, true),
      rec("olvane-1a2b.local.", A{0xC0A80105}, true),
      rec("olvane-1a2b.local.", six, true),
      rec("olvane-1a2b.local.", Nsec{"olvane-1a2b.local.", {Type::A, Type::Srv, Type(1234)}}),
      rec("x.local.", Opaque{99, "\x01\x02\x00"s}),
      Record{"dot\\.in\\.label.local.", 0x7F, false, 0, Ptr{"a\\\\b.local."}},
  };
}

TEST(DnsMessages, EveryRecordKindSurvivesARoundTrip) {
  Message all;
  all.id = 0x1234;
  all.flags = kFlagResponse | kFlagAuthoritative;
  all.questions = {{kType, Type::Ptr, kClassIn, true}, {kFull, Type::Any, kClassIn, false}};
  // Each record first travels alone, so that a failure names its type. Then all of them go into
  // all three sections of one message, where names are also compressed across records and
  // sections.
  for (const Record& r : every_kind()) {
    SCOPED_TRACE(to_string(r.type()));
    Message one;
    one.answers = {r};
    auto bytes = write_message(one);
    ASSERT_TRUE(bytes) << bytes.error();
    auto back = parse_message(*bytes);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, one);
    all.answers.push_back(r);
    all.authorities.push_back(r);
    all.additionals.push_back(r);
  }
  auto bytes = write_message(all);
  ASSERT_TRUE(bytes) << bytes.error();
  auto back = parse_message(*bytes);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, all);
}

std::size_t count(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  // Moving on by one byte, not by the needle's length, counts overlapping matches too.
  for (auto at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

TEST(DnsMessages, RepeatedNamesAreWrittenOnceThenPointedTo) {
  Message m;
  m.flags = kFlagResponse;
  // With each repeat written as a two-byte pointer, this takes 12 bytes of header and 47 + 25 + 16
  // + 16 + 21 for the records, 137 in all. That leaves the bound of 140 below no room for another
  // name written out in full.
  m.answers = {rec(kType, Ptr{kFull}), rec(kFull, Srv{0, 0, 1, "host.local."}),
               rec(kFull, Txt{{"a=1"}}), rec("host.local.", A{1}), rec("HOST.local.", A{2})};
  auto bytes = write_message(m);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(count(*bytes, "\x07_olvane\x04_tcp\x05local\x00"s), 1u);
  EXPECT_EQ(count(*bytes, "\x0eOlvane on desk"s), 1u);
  EXPECT_EQ(count(*bytes, "\x04host"s), 1u);
  // Names compare without case but keep their own: a differently cased label is written out,
  // only its suffix is shared.
  EXPECT_EQ(count(*bytes, "\x04HOST"s), 1u);
  EXPECT_EQ(count(*bytes, "\x05local"s), 1u);
  auto back = parse_message(*bytes);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, m);
  // Header, then every name after its first appearance costs two bytes.
  EXPECT_LT(bytes->size(), 140u);
}

TEST(DnsMessages, ReadsWhatAnotherImplementationWrote) {
  // python3-zeroconf 0.47's answer for an ADB wireless-debugging service, compressed its way
  // (NSEC's next name compressed too).
  const auto& bytes = test::kZeroconfResponse;
  auto m = parse_message(bytes);
  ASSERT_TRUE(m) << m.error();
  EXPECT_TRUE(m->is_response());
  ASSERT_EQ(m->answers.size(), 1u);
  ASSERT_EQ(m->additionals.size(), 5u);
  const std::string full = "adb-R58M123-AbCdEf._adb-tls-connect._tcp.local.";
  EXPECT_EQ(m->answers[0], rec("_adb-tls-connect._tcp.local.", Ptr{full}, false, 4500));
  EXPECT_EQ(m->additionals[0], rec(full, Srv{0, 0, 37123, "Android.local."}, true));
  // Compared as a map, so the order of the strings in the packet does not matter.
  EXPECT_EQ(txt_map(std::get<Txt>(m->additionals[1].data)),
            (std::map<std::string, std::string>{{"v", "13"}, {"name", "x"}}));
  // An address is one number with its first byte highest: 0xC0A80114 is 192.168.1.20.
  EXPECT_EQ(m->additionals[2], rec("Android.local.", A{0xC0A80114}, true));
  EXPECT_EQ(m->additionals[3].type(), Type::Aaaa);
  EXPECT_EQ(m->additionals[4], rec(full, Nsec{full, {Type::Txt, Type::Srv}}, true));
  EXPECT_FALSE(parse_message(test::kZeroconfQuery)->is_response());
  EXPECT_EQ(parse_message(test::kZeroconfQuery)->questions,
            (std::vector<Question>{{"_adb-tls-connect._tcp.local.", Type::Ptr, kClassIn, false}}));
}

TEST(DnsMessages, TopBitsOfTheClassAreTheMdnsFlags) {
  // The class on the wire is 0x8001. The top bit becomes unicast_response in a question and the
  // flush flag in a record, and the class itself must read as plain IN.
  const std::string q = header(0, 1, 0, 0) + "\x01x\x00\x00\x0c\x80\x01"s;
  EXPECT_TRUE(parse_message(q)->questions.at(0).unicast_response);
  EXPECT_EQ(parse_message(q)->questions.at(0).qclass, kClassIn);
  const std::string r = header(0x8400, 0, 0, 1) +
                        "\x01x\x00\x00\x01\x80\x01\x00\x00\x00\x78\x00\x04\x7f\x00\x00\x01"s;
  const auto m = parse_message(r);
  ASSERT_TRUE(m) << m.error();
  EXPECT_TRUE(m->answers.empty());
  EXPECT_EQ(m->authorities.at(0), rec("x.", A{0x7F000001}, true));
}

TEST(DnsMessages, APointerMayPointForward) {
  // The question's name is a pointer to a name that only comes later, in the answer.
  const std::string p = header(0x8400, 1, 1, 0) + "\xc0\x12\x00\x0c\x00\x01"s +
                        "\x01y\x00\x00\x01\x00\x01\x00\x00\x00\x01\x00\x04\x01\x02\x03\x04"s;
  auto m = parse_message(p);
  ASSERT_TRUE(m) << m.error();
  // The pointer leads to offset 0x12 = 18: 12 bytes of header, 2 of pointer, 2 of type and 2 of
  // class, which is where the answer's name begins.
  EXPECT_EQ(m->questions.at(0).name, "y.");
}

// ---- hostile packets ----

struct Hostile {
  const char* what;
  std::string bytes;
};

// The name "x." as the first record's owner, then type, class, TTL and data length.
std::string record_head(std::uint16_t type, std::uint16_t rdlength) {
  // The s suffix keeps the zero bytes; as a plain C string the literal would end at the first one.
  return "\x01x\x00"s + test::u16(type) + "\x00\x01\x00\x00\x00\x78"s + test::u16(rdlength);
}

TEST(DnsMessages, MalformedPacketsAreErrorsNotCrashes) {
  // 0x3f is 63, the longest length a label byte can state, so each of these takes 64 bytes of a
  // packet.
  const std::string label63 = "\x3f" + std::string(63, 'a');
  // Some literals are split, as in "\x05" "ab", because a hex escape takes in every hex digit that
  // follows and would swallow the letters. In the name that grows through pointers, the first
  // question is legal with 3 * 64 + 1 = 193 bytes. The second adds a label of its own and points
  // to the first, which makes 64 + 193 = 257.
  const Hostile cases[] = {
      {"empty", ""},
      {"short header", std::string(11, '\0')},
      {"question missing", header(0, 1, 0, 0)},
      {"name cut inside a label", header(0, 1, 0, 0) + "\x05"
                                                       "ab"},
      {"name without its end", header(0, 1, 0, 0) + "\x01x"},
      {"question cut after its name", header(0, 1, 0, 0) + "\x01x\x00\x00"s},
      {"pointer to itself", header(0, 1, 0, 0) + "\xc0\x0c\x00\x01\x00\x01"s},
      {"two pointers in a ring", header(0, 1, 0, 0) + "\xc0\x0e\xc0\x0c\x00\x01\x00\x01"s},
      {"ring with a label in it", header(0, 1, 0, 0) + "\x01"
                                                       "a\xc0\x0c\x00\x01\x00\x01"s},
      {"pointer beyond the packet", header(0, 1, 0, 0) + "\xc0\xff\x00\x01\x00\x01"s},
      {"pointer cut in half", header(0, 1, 0, 0) + "\xc0"s},
      {"label type 01", header(0, 1, 0, 0) + "\x41x\x00\x00\x01\x00\x01"s},
      {"label type 10", header(0, 1, 0, 0) + "\x81x\x00\x00\x01\x00\x01"s},
      {"name of 321 bytes", header(0, 1, 0, 0) + label63 + label63 + label63 + label63 + label63 +
                                "\x00\x00\x01\x00\x01"s},
      {"name past 255 bytes through pointers", header(0, 2, 0, 0) + label63 + label63 + label63 +
                                                   "\x00\x00\x01\x00\x01"s + label63 +
                                                   "\xc0\x0c\x00\x01\x00\x01"s},
      {"65535 questions in a small packet", header(0, 0xFFFF, 0, 0) + "\x00\x00\x01\x00\x01"s},
      {"65535 answers and none there", header(0x8400, 0, 0xFFFF, 0)},
      {"65535 additionals after one answer",
       header(0x8400, 0, 1, 0, 0xFFFF) + record_head(1, 4) + "\x01\x02\x03\x04"s},
      {"record data beyond the packet", header(0x8400, 0, 1, 0) + record_head(1, 4) + "\x01"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = parse_message(c.bytes);
    EXPECT_FALSE(m);
    // EXPECT_FALSE lets the test go on, so the error is read only when there is one.
    if (!m) {
      EXPECT_FALSE(m.error().empty());
    }
  }
}

// Record data that does not read as its type, inside a record whose length fits the packet,
// is kept as it came: the packet's other records still count.
TEST(DnsMessages, RecordDataThatDoesNotReadIsKeptOpaque) {
  // Each stated length matches the bytes that follow, so only the content is wrong. The PTR that
  // points at itself uses 0x19 = 25, the 12 bytes of header plus the 13 of record head. An NSEC
  // window holds at most 32 bytes, hence the bitmap of 33.
  const Hostile cases[] = {
      {"A of 5 bytes", record_head(1, 5) + "\x01\x02\x03\x04\x05"s},
      {"A of 3 bytes", record_head(1, 3) + "\x01\x02\x03"s},
      {"AAAA of 15 bytes", record_head(28, 15) + std::string(15, '\1')},
      {"PTR name longer than its data", record_head(12, 2) + "\x03"
                                                             "a"s},
      {"PTR with bytes after its name", record_head(12, 4) + "\x01"
                                                             "a\x00\x00"s},
      {"PTR name pointing at itself", record_head(12, 2) + "\xc0\x19"s},
      {"SRV cut before its target", record_head(33, 6) + std::string(6, '\0')},
      {"TXT string past its data", record_head(16, 3) + "\x05"
                                                        "ab"s},
      {"NSEC bitmap of length 33", record_head(47, 36) + "\x00\x00\x21"s + std::string(33, '\1')},
      {"NSEC bitmap past its data", record_head(47, 4) + "\x00\x00\x05\x01"s},
  };
  // Follows each bad record, and is found only if the reader goes on from the record's stated
  // length and not from where reading its data stopped.
  const std::string good = record_head(1, 4) + "\x0a\x00\x00\x01"s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto m = parse_message(header(0x8400, 0, 2) + c.bytes + good);
    ASSERT_TRUE(m) << m.error();
    ASSERT_EQ(m->answers.size(), 2u);
    const auto* opaque = std::get_if<Opaque>(&m->answers[0].data);
    ASSERT_NE(opaque, nullptr);
    // The record head takes 13 bytes: 3 of name, 2 of type, 2 of class, 4 of TTL and 2 of length.
    EXPECT_EQ(opaque->bytes, c.bytes.substr(13));
    EXPECT_EQ(m->answers[1], rec("x.", A{0x0A000001}));
  }
}

// The first ring has pointers only, 12 to 14 and back, so the name never grows and the loop itself
// must be noticed. The second gains the label "a" on every turn, so the limit on the name's length
// ends it.
TEST(DnsMessages, PointerLoopsAreNamedAsSuch) {
  EXPECT_EQ(parse_message(header(0, 1, 0, 0) + "\xc0\x0e\xc0\x0c\x00\x01\x00\x01"s).error(),
            "compression loop");
  EXPECT_EQ(parse_message(header(0, 1, 0, 0) + "\x01"
                                               "a\xc0\x0c\x00\x01\x00\x01"s)
                .error(),
            "name longer than 255 bytes");
}

TEST(DnsMessages, InvalidNamesAreNotWritten) {
  Message m;
  m.answers = {rec("a..b.", A{1})};
  EXPECT_FALSE(write_message(m));
  // A TXT string has a single length byte, so 255 bytes is the most it can hold.
  m.answers = {rec("ok.local.", Txt{{std::string(256, 'x')}})};
  EXPECT_FALSE(write_message(m));
}

// A query with many known answers, as a browser that knows many instances sends it.
Message long_query(int instances) {
  Message m;
  m.questions = {{kType, Type::Ptr}};
  for (int i = 0; i < instances; ++i)
    m.answers.push_back(rec(kType, Ptr{"Instance number " + std::to_string(i) + "." + kType}));
  return m;
}

TEST(DnsMessages, ALongMessageIsSplitIntoPacketsWithinTheLimit) {
  const Message m = long_query(100);
  auto packets = write_split(m, 512);
  ASSERT_TRUE(packets) << packets.error();
  ASSERT_GT(packets->size(), 3u);
  Message joined;
  for (std::size_t i = 0; i < packets->size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_LE((*packets)[i].size(), 512u);
    auto back = parse_message((*packets)[i]);
    ASSERT_TRUE(back) << back.error();
    // Every packet but the last carries the truncated flag, which tells the receiver that more
    // known answers follow.
    EXPECT_EQ((back->flags & kFlagTruncated) != 0, i + 1 < packets->size());
    // The question goes out once, in the first packet; the later ones hold only answers.
    EXPECT_EQ(back->questions.size(), i == 0 ? 1u : 0u);
    EXPECT_GT(back->answers.size(), 0u);
    // Each packet is full: the next one's first record would not have fitted.
    if (i + 1 < packets->size()) {
      // One more record would take at most 33 bytes: 2 for the pointer to its owner, 10 of fixed
      // fields, a label of 19 and a 2-byte pointer. A gap of 50 or more would mean that the packet
      // was closed too early.
      EXPECT_GT((*packets)[i].size(), 512u - 50u);
    }
    joined.questions.insert(joined.questions.end(), back->questions.begin(), back->questions.end());
    joined.answers.insert(joined.answers.end(), back->answers.begin(), back->answers.end());
  }
  // Shows that no record was lost, repeated or moved. The flags are not joined, so the truncated
  // bit of the single packets does not count here.
  EXPECT_EQ(joined, m);

  auto one = write_split(m, 65535);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front(), write_message(m).value()) << "what fits is written as it is";
}

TEST(DnsMessages, ARecordTooLongForAnyPacketIsLeftOutOfASplitMessage) {
  Message m = long_query(2);
  // A string of 200 bytes cannot fit the limit of 150 even alone in a packet. It stands between
  // two ordinary records to show that both sides of it survive.
  m.answers.insert(m.answers.begin() + 1, rec(kFull, Txt{{std::string(200, 'x')}}));
  auto packets = write_split(m, 150);
  ASSERT_TRUE(packets) << packets.error();
  Message joined;
  for (const auto& p : *packets) {
    auto back = parse_message(p);
    ASSERT_TRUE(back) << back.error();
    joined.answers.insert(joined.answers.end(), back->answers.begin(), back->answers.end());
  }
  EXPECT_EQ(joined.answers, long_query(2).answers);

  m.answers.push_back(rec("a..b.", A{1}));
  // At this limit the long TXT record fits, so the refusal comes from the empty label: a record
  // too long is dropped, but an invalid name fails the whole call.
  EXPECT_FALSE(write_split(m, 1472));
}

// ---- record data ----

TEST(DnsRecords, DataKeysIgnoreTheCaseOfNamesOnly) {
  EXPECT_EQ(rdata_key(Srv{0, 0, 1, "Android.local."}), rdata_key(Srv{0, 0, 1, "ANDROID.local."}));
  EXPECT_NE(rdata_key(Srv{0, 0, 1, "Android.local."}), rdata_key(Srv{0, 0, 2, "Android.local."}));
  EXPECT_NE(rdata_key(Txt{{"a=1"}}), rdata_key(Txt{{"A=1"}}));
}

// A string is split at its first equals sign, so "eq=a=b" gives "a=b". One without a key is
// dropped, and of keys that differ only in case the first wins, so "ID=2" does not replace "1". A
// bare "flag" and "empty=" both give an empty value.
TEST(DnsRecords, TxtStringsBecomePairs) {
  EXPECT_EQ(txt_map(Txt{{"id=1", "flag", "=orphan", "ID=2", "empty=", "eq=a=b", ""}}),
            (std::map<std::string, std::string>{
                {"id", "1"}, {"flag", ""}, {"empty", ""}, {"eq", "a=b"}}));
}

TEST(DnsRecords, PairsBecomeTxtStrings) {
  EXPECT_EQ(make_txt({{"id", "1a"}, {"name", "Мой ПК"}}).value(), (Txt{{"id=1a", "name=Мой ПК"}}));
  // No pairs still give one empty string, not an empty list.
  EXPECT_EQ(make_txt({}).value(), Txt{{""}});
  EXPECT_FALSE(make_txt({{"", "x"}}));
  // Reading splits at the first equals sign, so a key that holds one would come back as a
  // different pair.
  EXPECT_FALSE(make_txt({{"a=b", "x"}}));
  // Key, equals sign and value share one string of at most 255 bytes: 1 + 1 + 253 just fits, and
  // one more byte is refused.
  EXPECT_TRUE(make_txt({{"k", std::string(253, 'v')}}));
  EXPECT_FALSE(make_txt({{"k", std::string(254, 'v')}}));
}

}  // namespace
}  // namespace olvane::mdns::dns
