// Access to the update site: package descriptions, version comparison and checked downloads.
// Every call here blocks on the network; the backend runs them on the runtime's blocking pool.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace olvane::update {

// Largest response body read into memory (512 MiB): a download is held whole so that its
// digest is checked before anything reaches the disk.
inline constexpr std::size_t kMaxBody = std::size_t{512} * 1024 * 1024;

// Where requests go and whom to trust. Production uses the build's site and the system's
// certificate store; tests point it at a local server with a certificate authority of their own.
struct Site {
  std::string base;                              // "https://host[:port]", no trailing "/"
  std::optional<std::filesystem::path> ca_file;  // only this CA when set, else the system's
  std::size_t max_body = kMaxBody;
};

// One entry of `Packages::files`. After `third_party`, `download` holds an absolute address.
struct File {
  std::string name;      // file name to save the download under
  std::string sha256;    // expected digest, hexadecimal
  std::string download;  // path below "/packages/"
};

struct Packages {
  std::string version;
  std::map<std::string, File> files;
};

struct ThirdParty {
  std::string url;
  std::string sha256;
  std::string file;
};

// A newer version found on the site.
struct Update {
  std::string version;
  std::string url;     // absolute download address
  std::string sha256;  // lower case
  std::string name;    // file name
};

// A completed HTTP exchange (any status).
struct Response {
  long status = 0;
  std::string body;
};

// The transport's outcome: a response, or the transport error's text.
using Fetched = tl::expected<Response, std::string>;

// The build's site address with any trailing "/" removed; nothing when the build has none.
std::optional<std::string> site_url();

// The build's site with the system's certificate store; nothing when not configured.
std::optional<Site> configured_site();

// The version of this program ("0.1.0.110").
std::string_view program_version();

// The package this platform asks the site for: "linux" or "windows".
std::string_view package_name();

// Whether version `a` is newer than `b`: dot-separated unsigned numbers compared from the
// left, a missing or unreadable piece counting as 0 (so "1.2" equals "1.2.0").
bool newer(std::string_view a, std::string_view b);

// GET `url` over HTTPS with the site's trust and body cap; verification is never turned off.
Fetched get(const Site& site, const std::string& url);

// The response when it arrived with a 2xx status; otherwise "{context}: {error}" or
// "{context}: HTTP {status}".
tl::expected<Response, std::string> ok(Fetched fetched, std::string_view context);

// The records read from JSON text; the error is the parser's text.
tl::expected<Packages, std::string> parse_packages(std::string_view text);
tl::expected<ThirdParty, std::string> parse_third_party(std::string_view text);

// The lower-case hexadecimal SHA-256 digest of `bytes`.
std::string sha256_hex(std::string_view bytes);

// The update offered for package `name`, nothing when the site offers no newer version, or
// the error text for the user.
using Latest = tl::expected<std::optional<Update>, std::string>;
Latest latest(const std::optional<Site>& site, std::string_view name);
Latest latest(std::string_view name);

// Another vendor's package described on the site, with `download` set to its absolute address.
tl::expected<File, std::string> third_party(const std::optional<Site>& site, std::string_view name);
tl::expected<File, std::string> third_party(std::string_view name);

// Fetches `file.download` (an absolute address), checks its digest and only then writes it as
// `folder`/`file.name`, creating the folder. The saved path or the error text for the user.
tl::expected<std::filesystem::path, std::string> download(const Site& site, const File& file,
                                                          const std::filesystem::path& folder);
tl::expected<std::filesystem::path, std::string> download(const File& file,
                                                          const std::filesystem::path& folder);

// The download description of a found update.
File to_file(const Update& update);

}  // namespace olvane::update
