/*
 * Creates, checks and stores the desktop's TLS identity, and holds the digest, comparison and
 * random helpers used along with it. Identity::load_or_create reads three files and lets key_fault
 * test the certificate against the key; if anything is missing or unusable, generate_certificate
 * builds a new pair and write_private_file stores it. Neither the fingerprint nor the display name
 * is kept on disk: the first is computed from the certificate bytes and the second comes from the
 * caller. OpenSSL objects stay inside owning pointers and leave as DER bytes.
 */
#include "link/identity.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <iterator>
#include <memory>

#include "log/log.h"
#include "sys/sys.h"
#include "text/text.h"

namespace olvane::link {

namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Deleter<T, Free>>;

using PKey = Owned<EVP_PKEY, EVP_PKEY_free>;
using Cert = Owned<X509, X509_free>;
using Name = Owned<X509_NAME, X509_NAME_free>;
using Ext = Owned<X509_EXTENSION, X509_EXTENSION_free>;
using Pkcs8 = Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;

// The text of OpenSSL's most recent error, for messages.
std::string ssl_error(std::string_view step) {
  // ERR_get_error takes the oldest entry of the thread's error queue. The rest is cleared so that
  // it cannot turn up in the message of a later, unrelated failure.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(step);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(step) + ": " + buf;
}

template <class T, int (*Encode)(const T*, unsigned char**)>
Bytes to_der(const T* object) {
  // The first call, without a buffer, returns the length and the second writes the bytes. An
  // encoding failure comes back as an empty vector, which generate_certificate checks for.
  const int len = Encode(object, nullptr);
  if (len <= 0) return {};
  Bytes out(static_cast<std::size_t>(len));
  unsigned char* p = out.data();
  Encode(object, &p);
  return out;
}

// An existing but empty file gives an empty vector, not nullopt; load_or_create and key_fault
// treat the two differently.
std::optional<Bytes> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // The extra parentheses keep this from being read as a function declaration.
  Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

Bytes as_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Why the stored key cannot serve the stored certificate; nothing when it can. An empty or
// cut-off key file would otherwise only show when the server fails to start.
std::optional<std::string> key_fault(const Bytes& cert_der, const Bytes& key_der) {
  const unsigned char* c = cert_der.data();
  Cert cert(d2i_X509(nullptr, &c, static_cast<long>(cert_der.size())));
  if (!cert) return ssl_error("certificate unreadable");
  const unsigned char* k = key_der.data();
  PKey key(d2i_AutoPrivateKey(nullptr, &k, static_cast<long>(key_der.size())));
  // Decoding zero bytes fails too, so the empty file is told apart here and the decoder's queued
  // error is dropped.
  if (!key && key_der.empty()) {
    ERR_clear_error();
    return "key file empty";
  }
  if (!key) return ssl_error("key unreadable");
  if (X509_check_private_key(cert.get(), key.get()) != 1)
    return ssl_error("key does not belong to the certificate");
  return std::nullopt;
}

}  // namespace

std::string LinkError::text() const {
  switch (kind_) {
    case Kind::Io:
      return cause_;
    case Kind::Tls:
      return "TLS: " + cause_;
    case Kind::Cert:
      return "certificate: " + cause_;
    case Kind::Mdns:
      return "mDNS: " + cause_;
  }
  return cause_;
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The high half of the byte goes first: 0xa7 gives index 10 and then 7, so a7.
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::string fingerprint(std::span<const std::uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // SHA-256 sets len to 32, so the text has 64 digits; digest is sized for the longest hash
  // OpenSSL supports.
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  return hex({digest, len});
}

std::string secret_hash(std::span<const std::uint8_t> secret) { return fingerprint(secret); }

bool equal_constant_time(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same count from both texts, so the lengths must match first. The early
  // return reveals the length alone.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool secret_matches(std::string_view stored, std::span<const std::uint8_t> secret) {
  const std::string computed = secret_hash(secret);
  // A record without a digest matches no secret.
  if (stored.empty()) return false;
  return equal_constant_time(stored, computed);
}

// n must fit in an int, the type RAND_bytes takes. Zero gives an empty vector without asking the
// generator.
Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  // RAND_bytes only fails when the system's entropy source is broken; nothing weaker may
  // stand in for it, since these bytes become secrets.
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) std::abort();
  return out;
}

namespace detail {

tl::expected<Generated, LinkError> generate_certificate() {
  using R = tl::expected<Generated, LinkError>;
  PKey key(EVP_EC_gen("P-256"));
  if (!key) return R(tl::unexpect, LinkError::cert(ssl_error("key generation")));
  Cert cert(X509_new());
  if (!cert) return R(tl::unexpect, LinkError::cert(ssl_error("X509_new")));

  // The serial number is 128 random bits, so successive certificates under the same issuer name
  // are not expected to share one.
  const Bytes serial = random_bytes(16);
  Owned<BIGNUM, BN_free> bn(BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr));
  Name name(X509_NAME_new());
  Ext san(X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "DNS:olvane"));
  // The chain stops at the first failing step, and the pointers are tested before they are used.
  // Version 2 is how X.509 encodes v3, which extensions need. Subject and issuer are the same name
  // because the certificate signs itself, and X509_sign comes last because the signature covers
  // the fields set before it.
  bool ok = bn && name && san && X509_set_version(cert.get(), 2) == 1 &&
            BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) != nullptr &&
            X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) != nullptr &&
            // The desktop relies only on the fingerprint, so the certificate never expires
            // in practice.
            X509_time_adj_ex(X509_getm_notAfter(cert.get()), 36500, 0, nullptr) != nullptr &&
            X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>("olvane"), -1, -1,
                                       0) == 1 &&
            X509_set_subject_name(cert.get(), name.get()) == 1 &&
            X509_set_issuer_name(cert.get(), name.get()) == 1 &&
            X509_add_ext(cert.get(), san.get(), -1) == 1 &&
            X509_set_pubkey(cert.get(), key.get()) == 1 &&
            X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  if (!ok) return R(tl::unexpect, LinkError::cert(ssl_error("signing")));

  Pkcs8 p8(EVP_PKEY2PKCS8(key.get()));
  if (!p8) return R(tl::unexpect, LinkError::cert(ssl_error("PKCS#8")));
  Generated out{to_der<X509, i2d_X509>(cert.get()),
                to_der<PKCS8_PRIV_KEY_INFO, i2d_PKCS8_PRIV_KEY_INFO>(p8.get())};
  if (out.cert_der.empty() || out.key_der.empty())
    return R(tl::unexpect, LinkError::cert(ssl_error("DER encoding")));
  return out;
}

}  // namespace detail

tl::expected<Identity, LinkError> Identity::load_or_create(const std::filesystem::path& folder,
                                                           std::string name) {
  using R = tl::expected<Identity, LinkError>;
  namespace fs = std::filesystem;
  const auto id_path = folder / "link-id";
  const auto cert_path = folder / "link-cert.der";
  const auto key_path = folder / "link-key.der";
  // The folder holds the private key: one made by hand or by an older version with mode 0755
  // is closed first.
  if (auto ec = sys::make_private_dir(folder))
    log::warn("link folder not private: " + ec.message(), {{"folder", folder.string()}});
  auto id_text = read_bytes(id_path);
  auto cert = read_bytes(cert_path);
  auto key = read_bytes(key_path);
  std::string id;
  if (id_text) {
    // White space around the id, such as a final newline, is not part of it. A blank file leaves
    // id empty and so counts as missing.
    id = text::trim(
        std::string_view(reinterpret_cast<const char*>(id_text->data()), id_text->size()));
  }
  if (!id.empty() && cert && key) {
    if (auto fault = key_fault(*cert, *key); !fault) {
      // Computed before the certificate is moved into the result.
      std::string fp = link::fingerprint(*cert);
      return Identity{std::move(id), std::move(name), std::move(fp), std::move(*cert),
                      std::move(*key)};
    } else {
      // Kept for whoever wants to look into it; the identity below replaces it.
      fs::path aside = key_path;
      // This appends to the file name, where /= would add a path component: link-key.der becomes
      // link-key.der.broken.
      aside += ".broken";
      std::error_code ec;
      fs::rename(key_path, aside, ec);
      log::warn(
          "link key unusable, moved aside: a new link identity is made and paired phones "
          "must pair again",
          {{"reason", *fault}, {"file", aside.string()}, {"moved", ec ? ec.message() : "yes"}});
    }
  } else if (id_text || cert || key) {
    log::warn("link identity incomplete: a new one is made and paired phones must pair again",
              {{"folder", folder.string()}});
  }

  // Eight bytes give the 16 digits of the id. A failure in the generation that follows returns
  // before any of the three files is written.
  id = hex(random_bytes(8));
  auto generated = detail::generate_certificate();
  if (!generated) return R(tl::unexpect, generated.error());
  if (auto ec = sys::create_private_dirs(folder))
    return R(tl::unexpect, LinkError::io(ec.message()));
  // On a first run, stopping partway leaves at least one file missing, and the next start then
  // makes a complete new set.
  for (const auto& [path, data] :
       {std::pair{id_path, as_bytes(id)}, std::pair{cert_path, generated->cert_der},
        std::pair{key_path, generated->key_der}}) {
    if (auto ec = detail::write_private_file(path, data))
      return R(tl::unexpect, LinkError::io(ec.message()));
  }
  log::info("link identity created", {{"id", id}});
  std::string fp = link::fingerprint(generated->cert_der);
  return Identity{std::move(id), std::move(name), std::move(fp), std::move(generated->cert_der),
                  std::move(generated->key_der)};
}

}  // namespace olvane::link
