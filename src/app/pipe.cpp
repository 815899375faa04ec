/*
 * Both directions of the instance pipe's text format: what request_text builds from a command
 * line, parse_request turns back into a request.
 */
#include "app/pipe.h"

#include "text/text.h"

namespace olvane::app::pipe {

UiRequest parse_request(std::string_view bytes) {
  const std::string decoded = text::lossy_utf8(bytes);
  const std::string_view t = text::trim(decoded);
  // A "mirror " sent without a serial lost its space in the trim and matches here.
  if (t == "mirror") return ui_channel::Mirror{};
  if (t.starts_with("mirror ")) return ui_channel::Mirror{std::string(text::trim(t.substr(7)))};
  return ui_channel::Settings{};
}

std::string request_text(const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "mirror") return "mirror " + (args.size() > 1 ? args[1] : "");
  return "settings";
}

}  // namespace olvane::app::pipe
