#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "log/log.h"
#include "notify/notes.h"
#include "text/text.h"

namespace olvane::notify {

namespace {

struct MacFree {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

// Fetched once: the lookup walks OpenSSL's provider tables, and an EVP_MAC is safe to share.
EVP_MAC* siphash_mac() {
  static const std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "SIPHASH", nullptr));
  return mac.get();
}

// FNV-1a 64 over the pieces: stands in for SipHash when OpenSSL lacks it (a FIPS-only
// configuration), since tags and icon names only have to agree within one run.
std::uint64_t fnv1a(std::initializer_list<std::string_view> pieces) {
  std::uint64_t h = text::kFnvBasis;
  for (std::string_view piece : pieces) h = text::fnv1a(piece, h);
  return h;
}

// SipHash-1-3 with both keys 0 over the pieces in order, as the 64-bit value of the
// reference implementation (the MAC's 8 output bytes read little-endian).
std::uint64_t siphash13(std::initializer_list<std::string_view> pieces) {
  static constexpr std::array<unsigned char, 16> kKey{};
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(siphash_mac() ? EVP_MAC_CTX_new(siphash_mac())
                                                             : nullptr);
  size_t size = 8;
  unsigned int c_rounds = 1;
  unsigned int d_rounds = 3;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
      OSSL_PARAM_construct_end(),
  };
  bool ok = ctx && EVP_MAC_init(ctx.get(), kKey.data(), kKey.size(), params) == 1;
  for (std::string_view piece : pieces) {
    ok = ok && EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(piece.data()),
                              piece.size()) == 1;
  }
  std::array<unsigned char, 8> out{};
  std::size_t written = 0;
  ok = ok && EVP_MAC_final(ctx.get(), out.data(), &written, out.size()) == 1 && written == 8;
  if (!ok) {
    static std::once_flag once;
    std::call_once(once, [] { log::error("SipHash is not available in OpenSSL"); });
    return fnv1a(pieces);
  }
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < out.size(); ++i) value |= std::uint64_t{out[i]} << (8 * i);
  return value;
}

std::string hex16(std::uint64_t value) { return fmt::format("{:016x}", value); }

}  // namespace

std::string tag(std::string_view phone_key, std::string_view notification_key) {
  static constexpr std::string_view kEnd("\xff", 1);
  return hex16(siphash13({phone_key, kEnd, notification_key, kEnd}));
}

std::string icon_file_name(std::string_view png) {
  std::array<char, 8> count{};
  const std::uint64_t n = png.size();
  for (std::size_t i = 0; i < count.size(); ++i) count[i] = static_cast<char>(n >> (8 * i));
  return hex16(siphash13({std::string_view(count.data(), count.size()), png})) + ".png";
}

}  // namespace olvane::notify
