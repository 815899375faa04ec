// Helpers for the companion app: shell quoting, broadcast results, notification snapshots.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "proto/envelope.h"

namespace olvane::core {

// The companion app's names on the phone: its package, the components the desktop addresses
// and the broadcast actions it sends. The app defines the same names; this is the desktop's
// only copy of them.
namespace companion {
inline constexpr std::string_view kPackage = "kestrune.olvane.companion";
inline constexpr std::string_view kPairReceiver = "kestrune.olvane.companion/.PairReceiver";
inline constexpr std::string_view kWirelessDebugReceiver =
    "kestrune.olvane.companion/.WirelessDebugReceiver";
inline constexpr std::string_view kNotificationService =
    "kestrune.olvane.companion/.NotificationService";
inline constexpr std::string_view kIdentityAction = "kestrune.olvane.companion.IDENTITY";
inline constexpr std::string_view kPairAction = "kestrune.olvane.companion.PAIR";
inline constexpr std::string_view kRegisterAction = "kestrune.olvane.companion.REGISTER";
}  // namespace companion

// `text` as one argument for the phone's shell: inside single quotes, with every single
// quote written as '\'' and everything else unchanged.
std::string sh_quote(std::string_view text);

// The result data that `am broadcast` printed: the text after the first data=" up to the
// last double quote of the output (so the data may hold double quotes); nothing without one.
std::optional<std::string> broadcast_data(std::string_view output);

struct SnapshotDiff {
  std::vector<proto::Notification> new_notifications;  // in the snapshot's order
  std::vector<std::string> gone_keys;                  // in no particular order
};

// Compares a phone's full notification list with the keys already shown: the snapshot's
// notifications whose key is not shown, and the shown keys the snapshot no longer has.
SnapshotDiff diff_snapshot(const std::unordered_set<std::string>& shown,
                           const proto::NotificationSnapshot& snapshot);

}  // namespace olvane::core
