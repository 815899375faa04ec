/*
 * Finds the online adb transport for a phone's serial. A transport listed under that very serial
 * wins without a shell call; otherwise each online device is asked for its hardware serial, since
 * one phone can be reachable under another transport name.
 */
#include "session/transport.h"

#include <algorithm>
#include <vector>

#include "log/log.h"
#include "text/text.h"

namespace olvane::session {

std::string TransportError::text() const {
  if (const auto* e = adb()) return e->text();
  return not_online()->serial + " is not online; plug it in via USB or run `olvane connect`";
}

rt::Task<tl::expected<std::string, TransportError>> resolve(adb::AdbServer adb,
                                                            std::string serial) {
  auto listing = adb.devices();
  auto devices = co_await std::move(listing);
  if (!devices) co_return tl::unexpected(TransportError(devices.error()));
  std::vector<adb::Device> online;
  for (adb::Device& d : *devices)
    if (d.is_online()) online.push_back(std::move(d));
  for (const adb::Device& d : online)
    if (d.serial == serial) co_return serial;

  // Points into `online`, which must not change from here on.
  std::vector<const adb::Device*> matches;
  for (const adb::Device& d : online) {
    auto asking = adb.shell(d.serial, "getprop ro.serialno");
    auto out = co_await std::move(asking);
    adb::Result<std::string> hardware =
        out ? adb::Result<std::string>(std::string(text::trim(*out)))
            : adb::Result<std::string>(tl::unexpect, out.error());
    // Turns an empty answer into an error, so it is logged and skipped like a failed shell call.
    if (hardware && hardware->empty())
      hardware = tl::unexpected(adb::AdbError::failed(d.serial + ": empty ro.serialno"));
    if (!hardware) {
      log::debug("ro.serialno lookup failed",
                 {{"serial", d.serial}, {"error", hardware.error().text()}});
      continue;
    }
    if (*hardware == serial) matches.push_back(&d);
  }
  // USB goes first, and the listing order holds within each group: wireless A, USB B, USB C
  // becomes B, C, A, and B is returned.
  std::stable_partition(matches.begin(), matches.end(), [](const adb::Device* d) {
    return d->transport_kind() == adb::TransportKind::Usb;
  });
  if (matches.empty()) co_return tl::unexpected(TransportError(NotOnline{serial}));
  co_return matches.front()->serial;
}

}  // namespace olvane::session
