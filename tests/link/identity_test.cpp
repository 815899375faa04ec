/*
 * Runs identity creation against real folders on disk and checks what it leaves there: the id, the
 * certificate, the key and their permissions. The main pattern is to load once, damage or change
 * one file, load again and compare ids and fingerprints, so a kept identity can be told from a
 * renewed one. The certificate tests parse the DER output with OpenSSL instead of relying on the
 * generator's own view. Tests share nothing, as those that touch the disk make their own TempDir.
 */
#include "link/identity.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <memory>

#include "support.h"

namespace olvane::link::test {
namespace {

// Binary mode keeps line ends as they are, so a stray newline in a file shows in a comparison. A
// file that cannot be opened reads as an empty string.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The mask drops the file type bits: a regular file's 0100600 becomes 0600. The struct starts
// zeroed, so a failed stat gives 0, which matches none of the expected modes.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(Digests, HexFingerprintAndSecretMatches) {
  EXPECT_EQ(hex(Bytes{0x00, 0x0f, 0xa0}), "000fa0");
  EXPECT_EQ(hex(Bytes{}), "");
  EXPECT_EQ(fingerprint(Bytes{}),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const Bytes secret = random_bytes(32);
  const std::string stored = secret_hash(secret);
  EXPECT_TRUE(secret_matches(stored, secret));
  std::string upper = stored;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  Bytes other = secret;
  // Index 31 is the last of the 32 bytes, so a single changed bit at the very end must already
  // spoil the match.
  other[31] ^= 0x80;
  EXPECT_FALSE(secret_matches(upper, secret));
  EXPECT_FALSE(secret_matches(stored, other));
  EXPECT_FALSE(secret_matches(stored.substr(1), secret));
  // An empty stored hash matches nothing, not even an empty secret.
  EXPECT_FALSE(secret_matches("", Bytes{}));
}

TEST(Identity, CreatesOnceAndLoadsAfterwards) {
  TempDir dir;
  const auto folder = dir.path() / "a" / "Olvane";
  auto first = Identity::load_or_create(folder, "desk");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->id.size(), 16u);
  EXPECT_EQ(first->id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(first->fingerprint, fingerprint(first->cert_der));
  // The id is stored bare, with no line end after it.
  EXPECT_EQ(read_text(folder / "link-id"), first->id);
  EXPECT_EQ(mode_of(folder / "link-key.der"), 0600u);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_FALSE(std::filesystem::exists(folder / "link-key.der.tmp"));

  // The temporary stream closes at the end of the statement, so the file is complete before the
  // next load. Trailing line ends, as an editor may add, must not change the id.
  std::ofstream(folder / "link-id") << first->id << "\r\n";
  auto second = Identity::load_or_create(folder, "other");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(second->fingerprint, first->fingerprint);
  // The name comes from the argument of the current call, not from what the first call was given.
  EXPECT_EQ(second->name, "other");

  // An id of blanks counts as no id, and the certificate is renewed along with it although its
  // files are still present.
  std::ofstream(folder / "link-id") << "   ";
  auto renewed = Identity::load_or_create(folder, "desk");
  ASSERT_TRUE(renewed);
  EXPECT_NE(renewed->id, first->id);
  EXPECT_NE(renewed->fingerprint, first->fingerprint);
  EXPECT_EQ(read_text(folder / "link-id"), renewed->id);

  // Losing the certificate alone also costs the id: the parts are replaced together, never mixed
  // old with new.
  std::filesystem::remove(folder / "link-cert.der");
  auto again = Identity::load_or_create(folder, "desk");
  ASSERT_TRUE(again);
  EXPECT_NE(again->id, renewed->id);
}

// A key file that cannot serve the certificate: the identity is made anew (the link would
// otherwise stay down for good) and the old key is kept aside.
struct BrokenKey {
  // Becomes part of the test's name, so GoogleTest allows only letters, digits and underscores
  // here.
  const char* name;
  // Gets the valid key so that a case can derive its damage from it, as cut_short does with the
  // first 20 bytes.
  std::function<Bytes(const Bytes& key)> content;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// BrokenKey.
void PrintTo(const BrokenKey& c, std::ostream* os) { *os << c.name; }

const BrokenKey kBrokenKeys[] = {
    {"empty", [](const Bytes&) { return Bytes{}; }},
    {"garbage", [](const Bytes&) { return Bytes{'n', 'o', 't', ' ', 'a', ' ', 'k', 'e', 'y'}; }},
    {"cut_short", [](const Bytes& key) { return Bytes(key.begin(), key.begin() + 20); }},
    {"of_another_certificate",
     [](const Bytes&) {
       // This key parses without error; only comparing it with the certificate reveals that it is
       // the wrong one.
       auto other = detail::generate_certificate();
       return other ? other->key_der : Bytes{};
     }},
};

class BrokenKeyTest : public ::testing::TestWithParam<BrokenKey> {};

TEST_P(BrokenKeyTest, IsMovedAsideAndANewIdentityMade) {
  TempDir dir;
  const auto folder = dir.path() / "Olvane";
  auto first = Identity::load_or_create(folder, "desk");
  ASSERT_TRUE(first) << first.error().text();
  const Bytes broken = GetParam().content(first->key_der);
  {
    // The enclosing block closes the stream, so the bytes are on file before the next load reads
    // them.
    std::ofstream out(folder / "link-key.der", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(broken.data()),
              static_cast<std::streamsize>(broken.size()));
  }

  auto renewed = Identity::load_or_create(folder, "desk");

  ASSERT_TRUE(renewed) << renewed.error().text();
  EXPECT_NE(renewed->id, first->id);
  EXPECT_NE(renewed->fingerprint, first->fingerprint);
  const std::string aside = read_text(folder / "link-key.der.broken");
  EXPECT_EQ(aside, std::string(broken.begin(), broken.end()));
  EXPECT_EQ(mode_of(folder / "link-key.der"), 0600u);
  // The new key serves the new certificate, so the server can start with them.
  const unsigned char* c = renewed->cert_der.data();
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      d2i_X509(nullptr, &c, static_cast<long>(renewed->cert_der.size())), X509_free);
  const unsigned char* k = renewed->key_der.data();
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      d2i_AutoPrivateKey(nullptr, &k, static_cast<long>(renewed->key_der.size())), EVP_PKEY_free);
  ASSERT_TRUE(cert && key);
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
  // And it is what the next start loads.
  auto third = Identity::load_or_create(folder, "desk");
  ASSERT_TRUE(third);
  // A matching id shows that the renewed identity was saved, and that the repair does not repeat
  // at the next start.
  EXPECT_EQ(third->id, renewed->id);
  EXPECT_EQ(third->key_der, renewed->key_der);
}

INSTANTIATE_TEST_SUITE_P(Keys, BrokenKeyTest, ::testing::ValuesIn(kBrokenKeys),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Identity, OpenFolderIsMadePrivate) {
  TempDir dir;
  const auto folder = dir.path() / "Olvane";
  auto first = Identity::load_or_create(folder, "desk");
  ASSERT_TRUE(first) << first.error().text();
  // Simulates a folder others can list. The next load must tighten it to 0700 without renewing the
  // identity.
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);

  auto again = Identity::load_or_create(folder, "desk");

  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(mode_of(folder), 0700u);
}

TEST(Identity, CertificateIsSelfSignedP256WithTheSanOlvane) {
  auto generated = detail::generate_certificate();
  ASSERT_TRUE(generated) << generated.error().text();
  const unsigned char* p = generated->cert_der.data();
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      d2i_X509(nullptr, &p, static_cast<long>(generated->cert_der.size())), X509_free);
  ASSERT_TRUE(cert);
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  ASSERT_NE(key, nullptr);
  EXPECT_TRUE(EVP_PKEY_is_a(key, "EC"));
  // Zeroed, so a failed name query leaves an empty string and the comparison below fails.
  char group[64] = {};
  std::size_t len = 0;
  EVP_PKEY_get_group_name(key, group, sizeof group, &len);
  EXPECT_STREQ(group, "prime256v1");
  // Verifying with the certificate's own public key is what proves it self-signed.
  EXPECT_EQ(X509_verify(cert.get(), key), 1);
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);
  EXPECT_EQ(X509_check_host(cert.get(), "olvane", 0, 0, nullptr), 1);
  // The key file is PKCS#8 and belongs to the certificate.
  const unsigned char* k = generated->key_der.data();
  // This parser takes only the PKCS#8 wrapping, whereas d2i_AutoPrivateKey would accept a bare EC
  // key too.
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> p8(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &k, static_cast<long>(generated->key_der.size())),
      PKCS8_PRIV_KEY_INFO_free);
  ASSERT_TRUE(p8);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> priv(EVP_PKCS82PKEY(p8.get()), EVP_PKEY_free);
  EXPECT_EQ(X509_check_private_key(cert.get(), priv.get()), 1);
}

TEST(LinkError, TextsCarryTheirPrefix) {
  EXPECT_EQ(LinkError::io("denied").text(), "denied");
  EXPECT_EQ(LinkError::tls("bad key").text(), "TLS: bad key");
  EXPECT_EQ(LinkError::cert("x").text(), "certificate: x");
  EXPECT_EQ(LinkError::mdns("y").text(), "mDNS: y");
}

}  // namespace
}  // namespace olvane::link::test
