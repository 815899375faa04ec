/*
 * Reads flag and value pairs from left to right into an Options that starts with its defaults, and
 * stops at the first error. A repeated flag overwrites the earlier value.
 */
#include "vcam_host/options.h"

#include <charconv>

namespace olvane::vcam_host {

tl::expected<Options, std::string> parse_options(std::span<const std::string_view> args) {
  Options o;
  bool have_dir = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view flag = args[i];
    // Checked before the value is looked for, so an unknown flag at the very end is reported as
    // unknown, not as missing its value.
    if (flag != "--mode-dir" && flag != "--watch-pid" && flag != "--node-name" &&
        flag != "--description" && flag != "--channel")
      return tl::unexpected("unknown option " + std::string(flag));
    if (i + 1 >= args.size()) return tl::unexpected("missing value after " + std::string(flag));
    // Whatever follows a flag is its value, even if it looks like a flag itself.
    const std::string_view value = args[++i];
    if (flag == "--mode-dir") {
      if (value.empty()) return tl::unexpected(std::string("empty --mode-dir"));
      o.mode_dir = std::filesystem::path(value);
      have_dir = true;
    } else if (flag == "--watch-pid") {
      int pid = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), pid);
      // from_chars stops at the first non-digit: "12x" gives 12 with end at the x, hence the end
      // check. A number too big for int sets ec.
      if (ec != std::errc{} || end != value.data() + value.size() || pid <= 0)
        return tl::unexpected("bad --watch-pid: " + std::string(value));
      o.watch_pid = pid;
    } else if (flag == "--node-name") {
      if (value.empty()) return tl::unexpected(std::string("empty --node-name"));
      o.node_name = value;
    } else if (flag == "--description") {
      o.description = value;
    } else {
      // A POSIX shared memory name: one leading slash, none after it.
      if (value.size() < 2 || value[0] != '/' || value.substr(1).find('/') != value.npos)
        return tl::unexpected("bad --channel: " + std::string(value));
      o.channel = value;
    }
  }
  if (!have_dir) return tl::unexpected(std::string("--mode-dir is required"));
  return o;
}

}  // namespace olvane::vcam_host
