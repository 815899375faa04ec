/*
 * Handles text going to and coming from the phone's shell, and compares notification lists. The
 * functions are independent and keep no state.
 */
#include "core/companion.h"

namespace olvane::core {

std::string sh_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  for (char c : text) {
    // A quote cannot be escaped inside single quotes, so the string is closed, \' added and the
    // string reopened: it's becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

std::optional<std::string> broadcast_data(std::string_view output) {
  constexpr std::string_view kOpen = "data=\"";
  const std::size_t open = output.find(kOpen);
  if (open == std::string_view::npos) return std::nullopt;
  const std::string_view rest = output.substr(open + kOpen.size());
  // Searching backwards keeps inner quotes: data="a"b" gives a"b.
  const std::size_t close = rest.rfind('"');
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(rest.substr(0, close));
}

SnapshotDiff diff_snapshot(const std::unordered_set<std::string>& shown,
                           const proto::NotificationSnapshot& snapshot) {
  std::unordered_set<std::string_view> current;
  for (const auto& n : snapshot.notifications()) current.insert(n.key());
  SnapshotDiff diff;
  for (const auto& key : shown)
    if (!current.contains(key)) diff.gone_keys.push_back(key);
  // A key listed twice in the snapshot and not yet shown is reported twice.
  for (const auto& n : snapshot.notifications())
    if (!shown.contains(n.key())) diff.new_notifications.push_back(n);
  return diff;
}

}  // namespace olvane::core
