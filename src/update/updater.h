// The backend's updater: the update state the UI shows, the daily and the manual check, and the
// installation of a found update.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "rt/rt.h"
#include "update/install.h"
#include "update/site.h"
#include "update/state.h"

namespace olvane::update {

// How the updater reaches the rest of the program. Any of them may be left empty.
struct UpdaterHooks {
  std::function<void()> refresh_tray;
  std::function<void(const std::string& version)> update_available;  // shows the toast
  std::function<bool()> check_enabled;  // the configuration's update.check; empty: enabled
};

// The system's temporary folder joined with "Olvane-update".
std::filesystem::path default_download_folder();

using Installer = std::function<tl::expected<void, std::string>(const std::filesystem::path&)>;

struct UpdaterOptions {
  std::optional<Site> site = configured_site();
  std::string package = std::string(package_name());
  rt::Duration first_wait = std::chrono::seconds(90);
  rt::Duration period = std::chrono::hours(24);
  bool installed = installed_copy();
  Installer run_installer = update::run_installer;
  std::filesystem::path download_folder = default_download_folder();
};

// A cheap handle over the shared update state: copies and the tasks it starts share one state.
class Updater {
 public:
  Updater(rt::Handle runtime, UpdaterHooks hooks, UpdaterOptions options = {});

  UpdateState state() const;

  // Starts a manual check as a task; ignored while a check or an installation runs.
  void check_now();

  // Downloads the available update, checks it and starts its installer, as a task. Does
  // nothing without an available update, while busy, or when this copy is not installed.
  void install();

  // The periodic check: waits `first_wait`, then checks every `period` while the hook allows.
  // Ends at once when no site is configured.
  rt::Task<void> run_periodic();

  // One check of the site. `manual` asks for a message also when nothing newer exists.
  rt::Task<void> check(bool manual);

  struct Inner;

 private:
  std::shared_ptr<Inner> inner_;
};

}  // namespace olvane::update
