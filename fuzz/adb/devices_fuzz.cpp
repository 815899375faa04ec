// Feeds arbitrary server replies to the parsers of device lists, connect replies and mDNS
// services, and to the text helpers they share.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "adb/devices.h"
#include "text/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace olvane::adb;
  using namespace olvane::text;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  // Replies reach the parsers as lossy UTF-8; the raw bytes are tried too.
  const std::string text = lossy_utf8(raw);
  for (const std::string_view input : {raw, std::string_view(text)}) {
    for (const Device& d : parse_devices_long(input)) {
      if (d.serial.empty()) __builtin_trap();  // a row always has its serial
      (void)d.transport_kind();
      (void)d.is_online();
      (void)to_string(d.state);
    }
    (void)parse_connect_reply(input);
    for (const MdnsService& s : parse_mdns_services(input)) {
      if (s.type.ends_with('.')) __builtin_trap();
    }
  }
  (void)debug_quote(raw);
  if (lossy_utf8(text) != text) __builtin_trap();  // lossy output is valid UTF-8
  return 0;
}
