// The desktop's lasting link identity (id, certificate, key), paired phones, and the digest
// helpers that pin certificates and check pairing secrets.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "link/error.h"

namespace olvane::link {

using Bytes = std::vector<std::uint8_t>;

struct Identity {
  std::string id;           // 16 lower-case hexadecimal digits
  std::string name;         // the desktop's display name
  std::string fingerprint;  // hex SHA-256 of cert_der
  Bytes cert_der;           // self-signed X.509, DER
  Bytes key_der;            // PKCS#8, DER

  // Reads link-id, link-cert.der and link-key.der from `folder` (made private first: mode
  // 0700); when one is missing, the id is blank or the key cannot serve the certificate, makes
  // a new identity and writes all three (the key privately, atomically). An unusable key is
  // moved aside to link-key.der.broken, with a warning that paired phones must pair again.
  static tl::expected<Identity, LinkError> load_or_create(const std::filesystem::path& folder,
                                                          std::string name);
};

// One paired companion app.
struct Paired {
  std::string id;
  std::string name;
  std::string secret_sha256;  // lower-case hexadecimal
  std::optional<std::string> serial;

  bool operator==(const Paired&) const = default;
};

// Lower-case hexadecimal, two digits per byte.
std::string hex(std::span<const std::uint8_t> bytes);
// hex of the SHA-256 digest: the certificate's fingerprint.
std::string fingerprint(std::span<const std::uint8_t> bytes);
// The same digest, used for pairing secrets.
std::string secret_hash(std::span<const std::uint8_t> secret);
// True when secret_hash(secret) equals `stored` exactly; the time taken does not depend on
// where the texts differ.
bool secret_matches(std::string_view stored, std::span<const std::uint8_t> secret);

// Texts of equal length compared in constant time; false for different lengths.
bool equal_constant_time(std::string_view a, std::string_view b);

// `n` bytes from a cryptographically secure generator.
Bytes random_bytes(std::size_t n);

namespace detail {
// A new self-signed ECDSA P-256 certificate (SHA-256, SAN DNS "olvane") and its PKCS#8 key.
struct Generated {
  Bytes cert_der;
  Bytes key_der;
};
tl::expected<Generated, LinkError> generate_certificate();

// Writes `data` to `path` through a temporary file beside it and a rename, readable only by
// the user (mode 0600 on Linux). A crash never leaves a half-written file under `path`.
std::error_code write_private_file(const std::filesystem::path& path,
                                   std::span<const std::uint8_t> data);
}  // namespace detail

}  // namespace olvane::link
