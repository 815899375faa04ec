// The zeroconf peer under the name the link's network tests and the discovery benchmark still
// include it by; the peer lives in tests/support.
#pragma once

#include "../support/zeroconf_peer.h"

namespace olvane {
namespace net_test = test;
}  // namespace olvane
