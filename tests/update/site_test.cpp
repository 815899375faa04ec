/*
 * Checks the updater from its pure helpers (version comparison, record parsing, status filtering,
 * hashing) up to requests over real TLS. A network test takes its own prefix from
 * env().fresh_site(), writes a record or file into the returned packages folder, then calls
 * latest, third_party or download with that Site and compares the value or error text. The HTTPS
 * server and the certificates behind env() are shared by the whole program and created on the
 * first call, while the separate prefixes keep one test's files out of another's requests. Error
 * texts are compared literally, so a change of wording in the updater has to be repeated here.
 */
#include "update/site.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support.h"

namespace olvane::update {
namespace {

using test::env;
using test::read_text;
using test::write_text;

// Only the start of the message is fixed; the TLS tests compare this prefix and leave the reason
// after it open.
constexpr const char* kUnreachable = "сайт недоступен: ";
constexpr const char* kDigestMismatch =
    "контрольная сумма не совпала — файл повреждён или подменён";

std::string upper(std::string text) {
  // The cast to unsigned char is required: std::toupper is undefined for negative values other
  // than EOF, which a signed char can hold.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The packages.json of a site that offers `version` as package `package`.
std::string offer(const std::string& version, const std::string& package,
                  const std::string& digest) {
  // Starts as JSON null; indexing it with a string key turns it into an object.
  nlohmann::json files;
  // nlohmann reads a braced list of pairs that each begin with a string as an object, so this
  // gives {"name": ..., "sha256": ..., "download": ...}. The download address is relative on
  // purpose, so that latest has to complete it.
  files[package] = {{"name", "olvane-setup.exe"}, {"sha256", digest}, {"download", "a/setup.exe"}};
  return nlohmann::json{{"version", version}, {"files", files}, {"notes", "ignored"}}.dump();
}

TEST(Newer, ComparesDotSeparatedNumbers) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  // A missing or unreadable part counts as 0. So "1.2" equals "1.2.0", "1..1" reads as 1.0.1 and
  // beats 1.0.0, and "1.x" reads as 1.0. One leading plus is accepted ("+2.0" beats "1.9"), but a
  // minus, a double plus or a leading space makes the part unreadable. Parts compare as numbers,
  // not text, so 10.0 is above 9.99.
  const Case cases[] = {
      {"0.1.0.111", "0.1.0.110", true},
      {"0.1.0.110", "0.1.0.111", false},
      {"0.1.0.110", "0.1.0.110", false},
      {"1.2", "1.2.0", false},
      {"1.2.0", "1.2", false},
      {"1.2.0.1", "1.2", true},
      {"0.2", "0.1.9", true},
      {"0.1.9", "0.2", false},
      {"10.0", "9.99", true},
      {"+2.0", "1.9", true},
      {"1.x", "1.0", false},
      {"1..1", "1.0.0", true},
      {"", "0", false},
      {"1.-1", "1.0", false},
      {"1.++1", "1.0", false},
      {"18446744073709551615", "18446744073709551614", true},
      {"18446744073709551616", "1", false},  // beyond 64 bits: unreadable, so 0
      {" 1", "0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

TEST(Records, ParseWithEveryListedKeyAndIgnoreOthers) {
  auto packages = parse_packages(R"({"version":"1.0","extra":1,
      "files":{"linux":{"name":"n","sha256":"AB","download":"d","size":3}}})");
  // The streamed text is evaluated only when the assertion fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(packages) << packages.error();
  EXPECT_EQ(packages->version, "1.0");
  ASSERT_EQ(packages->files.count("linux"), 1u);
  EXPECT_EQ(packages->files.at("linux").name, "n");
  EXPECT_EQ(packages->files.at("linux").sha256, "AB");
  EXPECT_EQ(packages->files.at("linux").download, "d");

  auto party = parse_third_party(R"({"url":"https://x/y.zip","sha256":"00","file":"y.zip"})");
  ASSERT_TRUE(party) << party.error();
  EXPECT_EQ(party->url, "https://x/y.zip");
  EXPECT_EQ(party->file, "y.zip");
}

TEST(Records, RejectMissingKeysWrongTypesAndBrokenText) {
  const char* broken[] = {
      R"({"files":{}})",                                                 // no version
      R"({"version":"1"})",                                              // no files
      R"({"version":1,"files":{}})",                                     // version not text
      R"({"version":"1","files":{"linux":{"name":"n","sha256":"x"}}})",  // file without download
      R"({"version":"1","files":[]})",                                   // files not an object
      R"({"version":"1",)",                                              // cut short
      "",
  };
  for (const char* text : broken) {
    auto parsed = parse_packages(text);
    EXPECT_FALSE(parsed) << text;
    // error() may be read only when there is no value; the guard keeps a wrongly accepted text a
    // plain test failure.
    if (!parsed) {
      EXPECT_FALSE(parsed.error().empty());
    }
  }
  // The third key, "file", is missing.
  EXPECT_FALSE(parse_third_party(R"({"url":"u","sha256":"s"})"));
}

TEST(Ok, PassesOnly2xxAndNamesTheContext) {
  struct Case {
    Fetched fetched;
    std::string error;  // empty: passed on
  };
  // 199, 299 and 301 probe the edges of the accepted range. The 404 row has a body to show that it
  // does not leak into the error, and the last row has no response at all, only a transport error
  // that gets the same context prefix.
  const std::vector<Case> cases = {
      {Response{200, "body"}, ""},
      {Response{204, ""}, ""},
      {Response{299, ""}, ""},
      {Response{199, ""}, "ctx: HTTP 199"},
      {Response{301, ""}, "ctx: HTTP 301"},
      {Response{404, "not here"}, "ctx: HTTP 404"},
      {Response{500, ""}, "ctx: HTTP 500"},
      {tl::unexpected(std::string("Could not resolve host")), "ctx: Could not resolve host"},
  };
  for (const auto& c : cases) {
    auto r = ok(c.fetched, "ctx");
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->body, c.fetched->body);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(Sha256, IsLowerCaseHex) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Site, WithoutAddressNothingIsAsked) {
  // Without a site the answer must come before any request, so this test does not touch env() and
  // starts no server.
  auto found = latest(std::nullopt, "linux");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), "обновления в этой сборке не настроены");
  auto party = third_party(std::nullopt, "vbcable");
  ASSERT_FALSE(party);
  EXPECT_EQ(party.error(), "сайт в этой сборке не настроен");
}

TEST(Latest, SameVersionIsNothingNewer) {
  auto [site, packages] = env().fresh_site();
  write_text(packages / "packages.json", offer(std::string(program_version()), "linux", "00"));
  auto found = latest(site, "linux");
  ASSERT_TRUE(found) << found.error();
  // Two layers: the outer result says the site was read, the inner one is empty when there is
  // nothing to install. Being up to date is therefore a success, not an error.
  EXPECT_FALSE(*found);
  // An older offer is not newer either, and the missing package does not matter then.
  write_text(packages / "packages.json", offer("0.1.0.109", "windows", "00"));
  found = latest(site, "linux");
  ASSERT_TRUE(found) << found.error();
  EXPECT_FALSE(*found);
}

TEST(Latest, NewerVersionGivesAbsoluteAddressAndLowerCaseDigest) {
  auto [site, packages] = env().fresh_site();
  const std::string digest = sha256_hex("installer");
  write_text(packages / "packages.json", offer("0.1.0.111", "linux", upper(digest)));
  auto found = latest(site, "linux");
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(*found);
  const Update& u = **found;
  EXPECT_EQ(u.version, "0.1.0.111");
  // The relative "a/setup.exe" from the record is resolved below the site's "/packages/".
  EXPECT_EQ(u.url, site.base + "/packages/a/setup.exe");
  EXPECT_EQ(u.sha256, digest);
  EXPECT_EQ(u.name, "olvane-setup.exe");
}

TEST(Latest, SiteFailuresBecomeTheirTexts) {
  auto [site, packages] = env().fresh_site();

  auto missing = latest(site, "linux");  // no packages.json yet
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "сайт недоступен: HTTP 404");

  // 9.0 is newer than the running program, so the lookup goes on to the package, and only then
  // does the missing "linux" entry become an error.
  write_text(packages / "packages.json", offer("9.0", "windows", "00"));
  auto no_package = latest(site, "linux");
  ASSERT_FALSE(no_package);
  EXPECT_EQ(no_package.error(), "на сайте нет пакета «linux»");

  write_text(packages / "packages.json", R"({"version": "9.0", "files": )");
  auto malformed = latest(site, "linux");
  ASSERT_FALSE(malformed);
  EXPECT_TRUE(malformed.error().starts_with("packages.json: ")) << malformed.error();
  // Something must follow the prefix, so that the message also says what was wrong with the text.
  EXPECT_GT(malformed.error().size(), std::string("packages.json: ").size());

  write_text(packages / "packages.json", R"({"version": "9.0"})");
  auto incomplete = latest(site, "linux");
  ASSERT_FALSE(incomplete);
  EXPECT_TRUE(incomplete.error().starts_with("packages.json: ")) << incomplete.error();
}

TEST(Tls, RefusesServersTheGivenAuthorityDidNotVouchFor) {
  auto [site, packages] = env().fresh_site();
  write_text(packages / "packages.json", offer("9.0", "linux", "00"));
  // Shows that the site works as set up, so the refusals below can only come from the changed
  // authority.
  ASSERT_TRUE(latest(site, "linux"));  // the right authority: accepted

  Site stranger = site;
  stranger.ca_file = env().authorities().stranger();
  auto refused = latest(stranger, "linux");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with(kUnreachable)) << refused.error();

  // Without ca_file nothing vouches for the test authority, so the same server must now be
  // refused.
  Site system_store = site;
  system_store.ca_file.reset();
  EXPECT_FALSE(latest(system_store, "linux"));
}

TEST(Tls, RefusesACertificateForAnotherHost) {
  const auto& auth = env().authorities();
  // Same folder and same signing authority as the shared server, but the certificate names
  // elsewhere.invalid while the request goes to 127.0.0.1. The host name is the only thing left to
  // refuse.
  test::HttpsServer elsewhere(env().www(), auth.cert("elsewhere"), auth.key("elsewhere"));
  auto [site, packages] = env().fresh_site();
  write_text(packages / "packages.json", offer("9.0", "linux", "00"));
  const std::string prefix = site.base.substr(site.base.rfind('/'));
  const Site other{.base = elsewhere.base() + prefix, .ca_file = auth.ca()};
  auto refused = latest(other, "linux");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with(kUnreachable)) << refused.error();
}

TEST(Tls, RefusesPlainHttp) {
  // The port belongs to the running HTTPS server, so the failure is not just a closed port.
  Site plain{.base = "http://127.0.0.1:" + std::to_string(env().server().port()),
             .ca_file = env().authorities().ca()};
  auto refused = latest(plain, "linux");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with(kUnreachable)) << refused.error();
}

TEST(ThirdParty, GivesTheFileWithItsAbsoluteAddress) {
  auto [site, packages] = env().fresh_site();
  write_text(packages / "vbcable.json",
             R"({"url":"https://vendor.invalid/pack.zip","sha256":"AB12","file":"pack.zip"})");
  auto file = third_party(site, "vbcable");
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->name, "pack.zip");
  // The digest is handed on as written, unlike in latest, which lowers its case.
  EXPECT_EQ(file->sha256, "AB12");
  EXPECT_EQ(file->download, "https://vendor.invalid/pack.zip");

  auto missing = third_party(site, "nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "сайт недоступен: HTTP 404");

  // The prefix of a parse error follows the requested name, here broken.json.
  write_text(packages / "broken.json", R"({"url":"u"})");
  auto broken = third_party(site, "broken");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("broken.json: ")) << broken.error();
}

// Gives each download test a fresh site that already serves setup.bin and an empty output folder
// that is deleted afterwards. The helpers build a File record with a chosen digest, and addresses
// for the same bytes by the plain and the streaming route.
class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    std::tie(site, packages) = env().fresh_site();
    write_text(packages / "setup.bin", content);
  }
  File file(const std::string& digest, const std::string& path = "/packages/setup.bin") const {
    return File{.name = "setup.bin", .sha256 = digest, .download = site.base + path};
  }
  std::string stream_path() const {
    // The server's streaming paths name a file below its root folder.
    return "/stream/" + site.base.substr(site.base.rfind('/') + 1) + "/packages/setup.bin";
  }
  std::string stream_url() const {
    return "https://127.0.0.1:" + std::to_string(env().server().port()) + stream_path();
  }

  Site site;
  std::filesystem::path packages;
  test::TempDir out;
  // 2013 bytes: 2000 filler characters and 13 of text. The cap test relies on this being more than
  // 1000.
  const std::string content = std::string(2000, 'x') + "the installer";
};

TEST_F(Download, WritesTheCheckedFileIntoANewFolder) {
  const auto folder = out.path() / "a" / "Olvane-update";
  // The second pass uses the upper-case digest and finds the folder and file already there, so it
  // also covers overwriting an earlier download.
  for (const std::string& digest : {sha256_hex(content), upper(sha256_hex(content))}) {
    auto saved = download(site, file(digest), folder);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, folder / "setup.bin");
    EXPECT_EQ(read_text(*saved), content);
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);  // no leftovers
}

TEST_F(Download, OneChangedByteIsRejectedAndNothingWritten) {
  std::string changed = content;
  // The length stays the same, so only the digest can reveal the change.
  changed[100] = 'y';
  write_text(packages / "setup.bin", changed);
  const auto folder = out.path() / "Olvane-update";
  auto saved = download(site, file(sha256_hex(content)), folder);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), kDigestMismatch);
  // Even the folder must be absent: the digest is checked before anything is created on disk.
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(Download, FailuresBecomeTheirTexts) {
  const auto folder = out.path() / "Olvane-update";
  auto missing = download(site, file(sha256_hex(content), "/packages/none.bin"), folder);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "скачивание: HTTP 404");

  // A name from the site never leads outside the folder.
  File escaping = file(sha256_hex(content));
  // Joined to the folder, this name would land in out/escaped.bin, which is the path checked
  // below.
  escaping.name = "../escaped.bin";
  EXPECT_FALSE(download(site, escaping, folder));
  EXPECT_FALSE(std::filesystem::exists(out.path() / "escaped.bin"));

  // A folder that cannot be made (a file is in the way).
  write_text(out.path() / "blocker", "");
  // A regular file as parent blocks creation for every user, root included, which a permission bit
  // would not.
  auto blocked = download(site, file(sha256_hex(content)), out.path() / "blocker" / "sub");
  ASSERT_FALSE(blocked);
  EXPECT_FALSE(blocked.error().empty());
}

TEST_F(Download, BodiesOverTheCapAreRefused) {
  const auto folder = out.path() / "Olvane-update";
  site.max_body = 1000;
  const std::string expected = "скачивание: the response is larger than 1000 bytes";
  // Announced by its Content-Length, and sent without one (only counting can stop it).
  for (const std::string& url : {site.base + "/packages/setup.bin", stream_url()}) {
    File f = file(sha256_hex(content));
    f.download = url;
    auto saved = download(site, f, folder);
    ASSERT_FALSE(saved) << url;
    EXPECT_EQ(saved.error(), expected) << url;
  }
  EXPECT_FALSE(std::filesystem::exists(folder));

  // At the cap exactly, both ways are fine.
  site.max_body = content.size();
  for (const std::string& url : {site.base + "/packages/setup.bin", stream_url()}) {
    File f = file(sha256_hex(content));
    f.download = url;
    auto saved = download(site, f, folder);
    EXPECT_TRUE(saved) << url << ": " << saved.error();
  }
}

}  // namespace
}  // namespace olvane::update
