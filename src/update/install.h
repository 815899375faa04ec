// Installing a downloaded update, which only an installed copy of the program can do.
#pragma once

#include <filesystem>
#include <string>
#include <tl/expected.hpp>

namespace olvane::update {

// Whether this copy was set up by the program's own installer (Windows: "uninstall.exe" beside
// the running program). On Linux the package manager owns the program: always false.
bool installed_copy();

// Starts `installer` silently, detached, and after it the (new) program; the running program
// is left to the installer. The error text for the user when it could not be started.
tl::expected<void, std::string> run_installer(const std::filesystem::path& installer);

}  // namespace olvane::update
