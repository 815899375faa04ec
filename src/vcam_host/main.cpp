// olvane-vcam: the virtual camera's host program on Linux (see vcam_host/host.h).
#include <cstdio>
#include <string_view>
#include <vector>

#include "log/log.h"
#include "sys/sys.h"
#include "vcam_host/host.h"
#include "vcam_host/options.h"

// Turns the command line into options, sets up logging to stderr from the environment, and hands
// over to the host, whose result becomes the exit status.
int main(int argc, char** argv) {
  using namespace olvane;
  // With argc at 0 both ends equal argv, so the list is empty.
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto options = vcam_host::parse_options(args);
  if (!options) {
    std::fprintf(stderr, "olvane-vcam: %s\n%s\n", options.error().c_str(), vcam_host::kUsage);
    return vcam_host::kExitFailed;
  }
  const auto level = sys::env("OLVANE_LOG");
  log::init_stderr(log::parse_level(level.value_or(""), log::Level::Info));
  return vcam_host::run(*options);
}
