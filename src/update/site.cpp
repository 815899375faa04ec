/*
 * Looks up files on the update site and downloads them. JSON records give a file's name, address
 * and SHA-256; latest() takes them from packages.json when its version is newer than the build's,
 * third_party() from a record of its own. Either way the result ends up as a File, an Update by
 * way of to_file(), and download() fetches it, checks the hash and only then writes it to disk.
 * Each step returns at its first failure with an error text for the caller.
 */
#include "update/site.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "i18n/i18n.h"
#include "sys/sys.h"
#include "update_build_settings.h"

namespace olvane::update {

// The records' JSON form: every listed key must be present, other keys are ignored.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(File, name, sha256, download)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Packages, version, files)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(ThirdParty, url, sha256, file)

namespace {

namespace fs = std::filesystem;
using i18n::tr;
using i18n::trf;

// Bad syntax, a missing key and a value of the wrong type all throw from nlohmann's one exception
// base, so a single catch turns each into an error text.
template <class T>
tl::expected<T, std::string> parse(std::string_view text) {
  try {
    return nlohmann::json::parse(text).get<T>();
  } catch (const nlohmann::json::exception& e) {
    return tl::unexpected(std::string(e.what()));
  }
}

// One piece of a version: decimal digits with an optional leading "+"; anything else is 0.
std::uint64_t version_piece(std::string_view piece) {
  // from_chars accepts no plus sign, so one is taken off here; "++1" still fails and gives 0.
  if (piece.starts_with('+')) piece.remove_prefix(1);
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
  // The end check refuses trailing text: "3-beta" reads 3 but stops at the dash, so the piece
  // counts as 0. A number too large for 64 bits gives 0 as well.
  if (piece.empty() || ec != std::errc() || end != piece.data() + piece.size()) return 0;
  return n;
}

// Returns at least one piece: "1.2." gives 1, 2, 0 and an empty text gives a single 0.
std::vector<std::uint64_t> version_pieces(std::string_view text) {
  std::vector<std::uint64_t> pieces;
  for (;;) {
    const auto dot = text.find('.');
    pieces.push_back(version_piece(text.substr(0, dot)));
    if (dot == std::string_view::npos) return pieces;
    text.remove_prefix(dot + 1);
  }
}

std::string lower(std::string text) {
  // Taken as unsigned char because tolower is undefined for negative values, which a plain char
  // may hold.
  std::ranges::transform(text, text.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// A name from the site must stay inside the download folder.
bool plain_file_name(const std::string& name) {
  // A path equals its own filename() only without a folder part, so "a/b" and "/b" fail; "." and
  // ".." are their own filenames and need tests of their own.
  const fs::path p(name);
  return !name.empty() && p == p.filename() && name != "." && name != "..";
}

// Writes beside the target and renames it into place: the target never holds half a file.
tl::expected<void, std::string> write_file(const fs::path& path, std::string_view bytes) {
  // Appended to the whole name ("a.zip" becomes "a.zip.part") in the same folder, so the rename
  // stays within one file system.
  const fs::path part = fs::path(path).concat(".part");
  auto failed = [&](int err) {
    std::error_code ignored;
    fs::remove(part, ignored);
    return tl::unexpected(
        fmt::format("{}: {}", path.string(), std::generic_category().message(err)));
  };
  // Streams report failure without a reason, so errno is read afterwards; cleared first, it cannot
  // show an older error, and EIO stands in when it stays 0.
  errno = 0;
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closed by hand because buffered bytes may reach the disk only now, and the destructor would
    // hide a failure such as a full disk.
    if (out) out.close();
    if (!out) return failed(errno != 0 ? errno : EIO);
  }
  std::error_code ec;
  fs::rename(part, path, ec);
  if (ec) return failed(ec.value());
  return {};
}

}  // namespace

std::optional<std::string> site_url() {
  std::string base = build::kSite;
  while (base.ends_with('/')) base.pop_back();
  // An address that is empty, or nothing but slashes, means that no site is configured.
  if (base.empty()) return std::nullopt;
  return base;
}

std::optional<Site> configured_site() {
  auto base = site_url();
  if (!base) return std::nullopt;
  return Site{.base = std::move(*base), .ca_file = std::nullopt};
}

std::string_view program_version() { return build::kVersion; }

bool newer(std::string_view a, std::string_view b) {
  const auto pa = version_pieces(a);
  const auto pb = version_pieces(b);
  // Compared as numbers from the left, the shorter version filled up with zeros: "1.10" is newer
  // than "1.9", while "1.2" and "1.2.0" are equal and neither is newer.
  for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const std::uint64_t x = i < pa.size() ? pa[i] : 0;
    const std::uint64_t y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

// Folds a failed transfer and a status outside 200 to 299 into one kind of error, so callers go on
// only with a usable body.
tl::expected<Response, std::string> ok(Fetched fetched, std::string_view context) {
  if (!fetched) return tl::unexpected(fmt::format("{}: {}", context, fetched.error()));
  if (fetched->status < 200 || fetched->status > 299)
    return tl::unexpected(fmt::format("{}: HTTP {}", context, fetched->status));
  return fetched;
}

tl::expected<Packages, std::string> parse_packages(std::string_view text) {
  return parse<Packages>(text);
}

tl::expected<ThirdParty, std::string> parse_third_party(std::string_view text) {
  return parse<ThirdParty>(text);
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1) return {};
  std::string hex;
  hex.reserve(2 * len);
  // Two lower-case digits per byte, 64 in all for SHA-256; download() lowers the record's hash to
  // match.
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

Latest latest(const std::optional<Site>& site, std::string_view name) {
  if (!site) return tl::unexpected(std::string(tr("обновления в этой сборке не настроены")));
  auto response = ok(get(*site, site->base + "/packages/packages.json"), tr("сайт недоступен"));
  if (!response) return tl::unexpected(std::move(response.error()));
  auto packages = parse_packages(response->body);
  if (!packages) return tl::unexpected("packages.json: " + packages.error());
  // Decided before the package is looked up: an up-to-date program gets an empty result, not an
  // error, even when the site has no package under `name`.
  if (!newer(packages->version, program_version())) return std::nullopt;
  const auto file = packages->files.find(std::string(name));
  if (file == packages->files.end()) return tl::unexpected(trf("на сайте нет пакета «{}»", name));
  return Update{.version = packages->version,
                .url = site->base + "/packages/" + file->second.download,
                .sha256 = lower(file->second.sha256),
                .name = file->second.name};
}

Latest latest(std::string_view name) { return latest(configured_site(), name); }

tl::expected<File, std::string> third_party(const std::optional<Site>& site,
                                            std::string_view name) {
  if (!site) return tl::unexpected(std::string(tr("сайт в этой сборке не настроен")));
  const std::string record = std::string(name) + ".json";
  auto response = ok(get(*site, site->base + "/packages/" + record), tr("сайт недоступен"));
  if (!response) return tl::unexpected(std::move(response.error()));
  auto party = parse_third_party(response->body);
  if (!party) return tl::unexpected(record + ": " + party.error());
  // The record's url is used as it stands, whereas latest() builds its address from the site's
  // base.
  return File{.name = party->file, .sha256 = party->sha256, .download = party->url};
}

tl::expected<File, std::string> third_party(std::string_view name) {
  return third_party(configured_site(), name);
}

tl::expected<fs::path, std::string> download(const Site& site, const File& file,
                                             const fs::path& folder) {
  auto response = ok(get(site, file.download), tr("скачивание"));
  if (!response) return tl::unexpected(std::move(response.error()));
  // The whole body is checked in memory before the disk is touched, so a mismatch leaves neither
  // folder nor file behind.
  if (sha256_hex(response->body) != lower(file.sha256))
    return tl::unexpected(
        std::string(tr("контрольная сумма не совпала — файл повреждён или подменён")));
  // Must come before the join below: an absolute name would replace `folder` there, and "../x"
  // would climb out of it.
  if (!plain_file_name(file.name))
    return tl::unexpected(fmt::format("{}: not a plain file name", file.name));
  if (const auto ec = sys::create_private_dirs(folder)) return tl::unexpected(ec.message());
  const fs::path path = folder / file.name;
  if (auto written = write_file(path, response->body); !written)
    return tl::unexpected(std::move(written.error()));
  return path;
}

tl::expected<fs::path, std::string> download(const File& file, const fs::path& folder) {
  // The site's address plays no part: the file carries its own; only the trust is the build's.
  return download(configured_site().value_or(Site{}), file, folder);
}

File to_file(const Update& update) {
  return File{.name = update.name, .sha256 = update.sha256, .download = update.url};
}

}  // namespace olvane::update
