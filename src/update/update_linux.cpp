#include "i18n/i18n.h"
#include "update/install.h"
#include "update/site.h"

namespace olvane::update {

std::string_view package_name() { return "linux"; }

bool installed_copy() { return false; }

tl::expected<void, std::string> run_installer(const std::filesystem::path&) {
  // Never reached through the updater (an installed copy is needed); kept so that callers need
  // no platform test.
  return tl::unexpected(
      i18n::trf("установщик не запустился: {}", "the package manager installs updates"));
}

}  // namespace olvane::update
