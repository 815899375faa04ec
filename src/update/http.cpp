// HTTPS GET with libcurl: the only transport of the update site.
#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>

#include "update/site.h"
#include "update_build_settings.h"

namespace olvane::update {

namespace {

constexpr long kConnectTimeoutMs = 15'000;
constexpr long kTransferTimeoutMs = 600'000;
constexpr long kMaxRedirects = 5;

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

// curl's global set-up is not thread-safe on its own; a function-local static is, and it runs
// once per process. It is never undone: handles may be in use until the process ends.
bool curl_ready() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

// Collects the body and stops the transfer once it would exceed the cap, so that a server
// without (or lying about) a Content-Length cannot fill the memory.
struct Sink {
  std::string body;
  std::size_t cap;
  bool over = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t len = size * count;
  if (len > sink->cap - sink->body.size()) {
    sink->over = true;
    return 0;  // anything short of len makes curl abort with CURLE_WRITE_ERROR
  }
  sink->body.append(data, len);
  return len;
}

// Every request of the updater: HTTPS only (redirects included), peer and host verified,
// bounded in time and size.
CURLcode configure(CURL* c, const Site& site, const std::string& url, Sink& sink, char* errors) {
  static const std::string agent = std::string("Olvane/") + build::kVersion;
  const auto cap = static_cast<curl_off_t>(site.max_body);
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(c, option, value);
  };
  set(CURLOPT_ERRORBUFFER, errors);
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (site.ca_file) {
    set(CURLOPT_CAINFO, site.ca_file->string().c_str());
    // Only the given authority: the system's folder of certificates is not consulted.
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  set(CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  set(CURLOPT_TIMEOUT_MS, kTransferTimeoutMs);
  set(CURLOPT_NOSIGNAL, 1L);  // no SIGALRM from worker threads
  set(CURLOPT_MAXFILESIZE_LARGE, cap);
  set(CURLOPT_USERAGENT, agent.c_str());
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&sink));
  return rc;
}

std::string curl_text(CURLcode rc, const char* errors) {
  return errors[0] != '\0' ? std::string(errors) : std::string(curl_easy_strerror(rc));
}

}  // namespace

Fetched get(const Site& site, const std::string& url) {
  if (!curl_ready()) return tl::unexpected(std::string("curl could not be initialised"));
  Easy easy(curl_easy_init());
  if (!easy) return tl::unexpected(std::string("curl could not be initialised"));
  char errors[CURL_ERROR_SIZE] = {};
  Sink sink{.body = {}, .cap = site.max_body};
  CURLcode rc = configure(easy.get(), site, url, sink, errors);
  if (rc == CURLE_OK) rc = curl_easy_perform(easy.get());
  if (sink.over || rc == CURLE_FILESIZE_EXCEEDED)
    return tl::unexpected(fmt::format("the response is larger than {} bytes", site.max_body));
  if (rc != CURLE_OK) return tl::unexpected(curl_text(rc, errors));
  Response response;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(sink.body);
  return response;
}

}  // namespace olvane::update
