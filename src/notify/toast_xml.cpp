#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "notify/toasts.h"

namespace olvane::notify {

namespace {

// Windows shows at most five buttons on a toast and rejects a document with more.
constexpr std::size_t kMaxButtons = 5;
// The id of the inline reply box; button arguments and the activation read it back by name.
constexpr std::string_view kReplyId = "reply";

// The icon as a file URI: Windows wants forward slashes in it.
std::string file_uri(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return "file:///" + path;
}

void append_text(std::string& xml, std::string_view open, std::string_view value) {
  xml += open;
  xml += escape(value);
  xml += "</text>";
}

void append_actions(std::string& xml, const ToastContent& content) {
  const std::size_t count = std::min(content.actions.size(), kMaxButtons);
  const auto begin = content.actions.begin();
  const auto end = begin + static_cast<std::ptrdiff_t>(count);
  const auto reply = std::find_if(begin, end, [](const ToastAction& a) { return a.reply; });

  xml += "<actions>";
  if (reply != end) {
    xml += "<input id=\"";
    xml += kReplyId;
    xml += "\" type=\"text\" placeHolderContent=\"";
    xml += content.placeholder.empty() ? std::string("…") : escape(content.placeholder);
    xml += "\"/>";
  }
  for (auto it = begin; it != end; ++it) {
    xml += "<action content=\"";
    xml += escape(it->content);
    xml += "\" arguments=\"";
    xml += escape(it->arguments);
    xml += '"';
    if (it == reply) {
      xml += " hint-inputId=\"";
      xml += kReplyId;
      xml += '"';
    }
    xml += "/>";
  }
  xml += "</actions>";
}

}  // namespace

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string toast_xml(const ToastContent& content) {
  std::string xml = "<toast launch=\"open\"";
  // A call toast without buttons could never be answered or closed from the toast itself.
  if (content.call && !content.actions.empty()) xml += " scenario=\"incomingCall\"";
  xml += "><visual><binding template=\"ToastGeneric\">";
  append_text(xml, "<text>", content.title);
  if (!content.body.empty()) append_text(xml, "<text>", content.body);
  append_text(xml, "<text placement=\"attribution\">", content.attribution);
  if (content.icon) {
    xml += "<image placement=\"appLogoOverride\" hint-crop=\"circle\" src=\"";
    xml += escape(file_uri(*content.icon));
    xml += "\"/>";
  }
  xml += "</binding></visual>";
  if (!content.actions.empty()) append_actions(xml, content);
  xml += "</toast>";
  return xml;
}

}  // namespace olvane::notify
