// Helpers for the companion app: shell quoting, broadcast results, notification snapshots.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "proto/envelope.h"

namespace olvane::core {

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
