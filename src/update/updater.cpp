/*
 * Runs update checks and installations as runtime tasks over one shared record, whose busy flag
 * admits a single job at a time. A check claims the flag itself, asks the site on the blocking
 * pool and settles the outcome in the record. An installation starts with the flag already claimed
 * by its caller, then downloads and launches the installer on that pool. Tasks hold the state by
 * shared pointer, so they can outlive the handle that started them, and hooks are called outside
 * the record's lock.
 */
#include "update/updater.h"

#include <exception>
#include <system_error>
#include <utility>

#include "i18n/i18n.h"
#include "log/log.h"
#include "rt/guarded.h"

namespace olvane::update {

namespace {

using i18n::tr;
using i18n::trf;

// The shared record behind the "update" mutex.
struct Record {
  std::optional<Update> available;
  std::optional<std::string> message;
  bool busy = false;
};

void call(const std::function<void()>& hook) {
  if (hook) hook();
}

// Runs blocking work and turns anything it throws into its error text, so that a failing
// worker is reported like any other failure.
template <class F>
auto contained(F f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    return tl::unexpected(std::string(e.what()));
  } catch (...) {
    return tl::unexpected(std::string("unknown failure"));
  }
}

}  // namespace

struct Updater::Inner {
  Inner(rt::Handle r, UpdaterHooks h, UpdaterOptions o)
      : runtime(std::move(r)), hooks(std::move(h)), options(std::move(o)) {}

  // Claims the busy flag; false when a check or an installation already holds it.
  bool claim() {
    // Testing and setting under one lock keeps two starters from both seeing the flag clear.
    return record.with([](Record& r) {
      if (r.busy) return false;
      r.busy = true;
      return true;
    });
  }

  rt::Handle runtime;
  UpdaterHooks hooks;
  // Const, so pool threads read it without the lock.
  const UpdaterOptions options;
  rt::Guarded<Record> record{"update"};
};

namespace {

using Inner = Updater::Inner;

// A task that is torn down mid-way (the runtime shutting down) must not leave the state busy.
class BusyRelease {
 public:
  // Construct it only once the flag is claimed, or it would clear another job's claim.
  explicit BusyRelease(Inner& in) : in_(in) {}
  ~BusyRelease() {
    if (armed_) in_.record.with([](Record& r) { r.busy = false; });
  }
  BusyRelease(const BusyRelease&) = delete;
  BusyRelease& operator=(const BusyRelease&) = delete;
  void disarm() { armed_ = false; }

 private:
  Inner& in_;
  bool armed_ = true;
};

// Applies a check's outcome under the lock; true when a version not seen before was found.
bool settle_check(Inner& in, const Latest& found, bool manual) {
  return in.record.with([&](Record& r) {
    r.busy = false;
    // A failed check leaves `available` alone, so a version found earlier can still be installed.
    if (!found) {
      r.message = found.error();
      return false;
    }
    if (!*found) {
      r.available.reset();
      r.message =
          manual ? std::optional<std::string>(tr("Установлена последняя версия.")) : std::nullopt;
      return false;
    }
    const Update& u = **found;
    // Compared before the record is overwritten: finding "1.3" twice gives true, then false, and
    // "1.4" after it gives true again.
    const bool fresh = !r.available || r.available->version != u.version;
    r.available = u;
    r.message.reset();
    return fresh;
  });
}

rt::Task<void> check_task(std::shared_ptr<Inner> in, bool manual) {
  if (!in->claim()) co_return;
  BusyRelease release(*in);
  call(in->hooks.refresh_tray);
  // The site and package are copied into the job, so it needs nothing from this coroutine's frame.
  auto op = in->runtime.spawn_blocking([site = in->options.site, package = in->options.package] {
    return contained([&] { return latest(site, package); });
  });
  const Latest found = co_await std::move(op);
  // From here settle_check clears the flag. A guard still armed at the end could clear the claim
  // of a job started in the meantime.
  release.disarm();
  const bool fresh = settle_check(*in, found, manual);
  if (!found) {
    log::warn("update check: " + found.error());
  } else if (*found) {
    log::info("update available", {{"version", (*found)->version}});
    if (fresh && in->hooks.update_available) in->hooks.update_available((*found)->version);
  }
  // The tray's menu shows the outcome (a found version, or no longer busy).
  call(in->hooks.refresh_tray);
}

rt::Task<void> install_task(std::shared_ptr<Inner> in, Update update) {
  BusyRelease release(*in);
  auto op = in->runtime.spawn_blocking([in, update]() -> tl::expected<void, std::string> {
    return contained([&]() -> tl::expected<void, std::string> {
      // The update carries an absolute address, so an empty Site still works, with the default
      // body cap and the system's certificates.
      const Site site = in->options.site.value_or(Site{});
      auto saved = download(site, to_file(update), in->options.download_folder);
      if (!saved) return tl::unexpected(std::move(saved.error()));
      return in->options.run_installer(*saved);
    });
  });
  const auto done = co_await std::move(op);
  release.disarm();
  if (!done) log::warn("update: " + done.error());
  // `available` stays set, so a failed installation can be tried again.
  in->record.with([&](Record& r) {
    r.busy = false;
    r.message = done ? std::string(tr("Устанавливается — Olvane перезапустится."))
                     : trf("Не получилось: {}", done.error());
  });
  call(in->hooks.refresh_tray);
}

rt::Task<void> periodic_task(std::shared_ptr<Inner> in) {
  if (!in->options.site) co_return;
  co_await rt::sleep(in->options.first_wait);
  for (;;) {
    // Asked anew each round, so a changed setting counts from the next round without a restart.
    if (!in->hooks.check_enabled || in->hooks.check_enabled()) {
      auto check = check_task(in, false);
      co_await std::move(check);
    }
    // The period runs from the end of a check: by default the first comes after 90 s, the next 24
    // h after that one finished. A round that finds the updater busy is skipped, not queued.
    co_await rt::sleep(in->options.period);
  }
}

}  // namespace

std::filesystem::path default_download_folder() {
  std::error_code ec;
  const std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  return (ec ? std::filesystem::path(".") : temp) / "Olvane-update";
}

Updater::Updater(rt::Handle runtime, UpdaterHooks hooks, UpdaterOptions options)
    : inner_(std::make_shared<Inner>(std::move(runtime), std::move(hooks), std::move(options))) {}

UpdateState Updater::state() const {
  UpdateState s = inner_->record.with([](const Record& r) {
    UpdateState out;
    if (r.available) out.available = r.available->version;
    out.message = r.message;
    out.busy = r.busy;
    return out;
  });
  s.installed = inner_->options.installed;
  if (!s.installed && inner_->options.site) s.download_page = inner_->options.site->base + "/";
  return s;
}

void Updater::check_now() { inner_->runtime.spawn(check_task(inner_, true)); }

void Updater::install() {
  if (!inner_->options.installed) return;
  // The flag is claimed here, not in the task, so a second call is turned away even before the
  // task first runs. The copy taken under the same lock is the version that gets installed.
  const auto update = inner_->record.with([](Record& r) -> std::optional<Update> {
    if (!r.available || r.busy) return std::nullopt;
    r.busy = true;
    r.message = trf("Скачивание {}…", r.available->version);
    return r.available;
  });
  if (!update) return;
  call(inner_->hooks.refresh_tray);
  inner_->runtime.spawn(install_task(inner_, *update));
}

rt::Task<void> Updater::run_periodic() { return periodic_task(inner_); }

rt::Task<void> Updater::check(bool manual) { return check_task(inner_, manual); }

}  // namespace olvane::update
