#include "shell/pick_file.h"

#include "text/text.h"

namespace olvane::shell {
std::optional<std::filesystem::path> file_uri_path(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  if (uri.size() < kScheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    // The scheme is case-insensitive.
    const char c = uri[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kScheme[i])
      return std::nullopt;
  }
  std::string_view rest = uri.substr(kScheme.size());
  // "file:///path" or "file://localhost/path"; any other host is another machine.
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view host = rest.substr(0, slash);
  if (!host.empty() && host != "localhost") return std::nullopt;
  rest = rest.substr(slash);
  rest = rest.substr(0, rest.find_first_of("?#"));
  auto path = text::percent_decode(rest);
  // A NUL would end the path early wherever it is handed on.
  if (!path || path->find('\0') != std::string::npos) return std::nullopt;
  return std::filesystem::path(*path);
}

std::filesystem::path zenity_path(std::string_view output) {
  if (!output.empty() && output.back() == '\n') output.remove_suffix(1);
  return std::filesystem::path(std::string(output));
}

}  // namespace olvane::shell
