/*
 * Wires the phone services together at start, then answers the UI's queries and commands from the
 * state they share. Backend::start builds one detail::Inner, which Backend copies, phone keepers
 * and the pairing and link tasks hold through a shared_ptr. The phone queries copy what they need
 * out of its guarded maps and the settings, so a caller gets values and holds no lock. Commands
 * change the settings, ask for a save and start or stop keepers. Pairing and file transfers run on
 * the runtime and report back through the UiSender or a note.
 */
#include "backend/backend.h"

#include <algorithm>
#include <set>
#include <thread>

#include "backend/inner.h"
#include "bluetooth/bt_audio.h"
#include "clipboard/memory_clipboard.h"
#include "i18n/i18n.h"
#include "link/announce.h"
#include "link/files.h"
#include "log/log.h"
#include "notify/toasts.h"
#include "rt/time.h"
#include "sys/sys.h"
#include "sys/thread.h"
#include "update/site.h"
#include "vcam/host_lock.h"

namespace olvane::backend {
namespace fs = std::filesystem;
using detail::Inner;

namespace {

// The values are positional and must follow the member order of link::Paired.
link::Paired to_link(const config::LinkPaired& p) {
  return {p.id, p.name, p.secret_sha256, p.serial};
}

// The computer's clipboard, or one in memory when the desktop has none (no X display): the
// phones then still share their clipboards with each other.
std::unique_ptr<clipboard::PcClipboard> pc_clipboard(const BackendOptions& o) {
  // A factory in the options wins over the system clipboard, which is then not even opened.
  if (o.pc_clipboard) return o.pc_clipboard();
  auto system = clipboard::system_clipboard();
  if (system) return std::move(*system);
  log::warn("clipboard: " + system.error().text());
  // Nothing but the hub changes it, and the hub knows when it does: never polled.
  return std::make_unique<clipboard::MemoryClipboard>(
      clipboard::MemoryClipboard::LineEndings::Lf, clipboard::MemoryClipboard::Changes::Announced);
}

// Pairing has three outcomes: an error, success without a serial, and success with one. Each path
// ends in exactly one PairStatus, whose kind (0 for a QR code, 1 for a typed code) tells the UI
// which form of pairing it answers. `method` is taken by value so that it lives in the coroutine
// frame: `qr` and `code` point into it across the awaits.
rt::Task<void> pair_task(std::shared_ptr<Inner> in, PairMethod method) {
  const unsigned char kind = std::holds_alternative<discovery::PairingQr>(method) ? 0 : 1;
  discovery::PairResult result;
  if (const auto* qr = std::get_if<discovery::PairingQr>(&method)) {
    auto op = discovery::pair_with_qr(in->adb, *qr);
    result = co_await std::move(op);
  } else {
    const auto& code = std::get<PairCode>(method);
    auto op = discovery::pair_with_code_auto(in->adb, code.code, code.address);
    result = co_await std::move(op);
  }
  if (!result) {
    in->ui.send(ui_channel::PairStatus{false, result.error().text(), kind});
    co_return;
  }
  log::info("adb pairing succeeded", {{"serial", result->value_or("")}});
  // Without a serial there is no key to store the phone under, so this is reported as a failure
  // although adb paired.
  if (!*result) {
    in->ui.send(
        ui_channel::PairStatus{false, "paired, but adb didn't report the phone's serial", kind});
    co_return;
  }
  const std::string serial = **result;
  const bool added =
      in->config->with([&](config::Config& c) { return c.remember(serial, std::nullopt); });
  in->save_config();
  // A phone that was already remembered has been announced to the supervisor before, so only a new
  // one is sent on `known` and given a keeper.
  if (added) {
    auto op = in->known.send(serial);
    co_await std::move(op);
    in->handle().start_phone(serial);
  }
  in->ui.send(ui_channel::PairStatus{true, serial, kind});
}

// Holds the notes and the phone's file channel, not Inner, for as long as the transfer takes. A
// failure note shows the error text where a success note shows the file name.
rt::Task<void> send_file_task(std::shared_ptr<notify::Notes> notes,
                              rt::Sender<proto::Envelope> files, std::string phone, fs::path path) {
  std::string announced = path.filename().string();
  // A path ending in a separator has no file name: "/a/b.txt" gives "b.txt", while "/a/" gives ""
  // and is announced as "file".
  if (announced.empty()) announced = "file";
  auto op = link::send(std::move(files), path);
  auto sent = co_await std::move(op);
  if (sent) {
    notes->info(i18n::trf("Файл отправлен на «{}»", phone), announced, std::nullopt);
  } else {
    notes->info(i18n::tr("Файл не отправлен"), sent.error().text(), std::nullopt);
  }
}

}  // namespace

// A stored failure shows only while adb reports the phone online. With a failure kept from an
// earlier start, a Pending phone still reads as connecting and an absent or unlisted one as
// waiting for Wi-Fi debugging.
std::string status_text(const std::optional<discovery::DeviceStatus>& status,
                        const std::optional<std::string>& failure) {
  using Kind = discovery::DeviceStatus::Kind;
  if (!status || status->kind == Kind::Absent) return "полный режим: ждёт отладку по Wi-Fi";
  switch (status->kind) {
    case Kind::Online:
      if (failure) return *failure;
      return "полный режим: запуск на телефоне…";
    case Kind::Pending:
      return "полный режим: подключение…";
    default:
      // An unauthorized phone gets its own text because the user can act on it, by accepting the
      // debugging prompt on the phone.
      return status->state.kind == adb::DeviceState::Kind::Unauthorized
                 ? "полный режим: разрешите отладку на телефоне"
                 : "полный режим: телефон не готов";
  }
}

namespace detail {

void Inner::save_config() { config_writer->save(); }

// Ends the keeper of `serial` and forgets its session and its failed start. The handle is moved
// out under the lock and aborted after it is released. A serial without a keeper yields an empty
// handle, so abort() has to accept one. The two erases come after the abort, so that an entry the
// keeper had already written goes as well.
void Inner::stop_keeper(const std::string& serial) {
  auto keeper = tasks.with([&](auto& m) {
    rt::JoinHandle<> h;
    if (auto it = m.find(serial); it != m.end()) {
      h = std::move(it->second);
      m.erase(it);
    }
    return h;
  });
  keeper.abort();
  registry.with([&](auto& m) { m.erase(serial); });
  start_failures.with([&](auto& m) { m.erase(serial); });
}

}  // namespace detail

// A separate overload rather than a default argument: the header only declares BackendOptions, and
// BackendOptions{} needs the full type.
Backend Backend::start(rt::Handle runtime, adb::AdbServer adb, config::Config config,
                       std::shared_ptr<const core::OwnedArtifacts> artifacts,
                       ui_channel::UiSender ui) {
  return start(std::move(runtime), std::move(adb), std::move(config), std::move(artifacts),
               std::move(ui), BackendOptions{});
}

// The order matters. `config` is read for the serials, the paired phones and the port before it is
// moved into its guarded home, and tasks that take `in` or its notes are spawned only once those
// members are set. A link that cannot start is logged and leaves `in->link` empty; the rest of the
// backend comes up without it.
Backend Backend::start(rt::Handle runtime, adb::AdbServer adb, config::Config config,
                       std::shared_ptr<const core::OwnedArtifacts> artifacts,
                       ui_channel::UiSender ui, BackendOptions o) {
  // The supervisor learns of phones added later through `known`, and publishes on `statuses`.
  auto known = rt::channel<std::string>(4);
  rt::Watch<discovery::StatusMap> statuses{discovery::StatusMap{}};
  // Copied now because `config` is moved away below, while the keepers are started from this list
  // at the end.
  std::vector<std::string> serials;
  for (const auto& entry : config.devices) serials.push_back(entry.first);
  // The supervisor is given every configured phone, also those with full mode off; only the
  // keepers further down depend on that flag.
  runtime.spawn(discovery::run(adb, std::set<std::string>(serials.begin(), serials.end()),
                               std::move(known.rx), statuses, o.supervisor));

  auto in = std::make_shared<Inner>(runtime, ui, statuses.subscribe());
  in->adb = adb;
  in->artifacts = std::move(artifacts);
  in->known = std::move(known.tx);
  in->downloads = o.downloads;
  in->keeper_pause = o.keeper_pause;
  in->bootstrap_limits = o.bootstrap_limits;
  // An empty path in the options means the default place; this holds for the camera host and the
  // icon folder too.
  in->webcam_folder = o.webcam_folder.empty() ? sys::data_base() / "Olvane" : o.webcam_folder;
  in->camera_host_program =
      o.camera_host.empty() ? sys::program_folder() / "olvane-vcam" : o.camera_host;
  in->bt = std::make_shared<bluetooth::BtAudio>();
  // A camera host killed with the program left its frame channel behind.
  vcam::remove_stale_channel();

  // The link's identity lives beside the settings file.
  std::optional<rt::Receiver<link::LinkEvent>> link_events;
  // A bare file name has no parent: "conf/a.toml" gives "conf", while "a.toml" gives ".", the
  // working directory.
  const fs::path folder =
      o.config_file.has_parent_path() ? o.config_file.parent_path() : fs::path(".");
  const std::string computer = o.computer_name.empty() ? sys::host_name() : o.computer_name;
  if (auto identity = link::Identity::load_or_create(folder, computer); !identity) {
    log::warn("own link unavailable: " + identity.error().text());
  } else {
    std::vector<link::Paired> paired;
    for (const auto& p : config.link.paired) paired.push_back(to_link(p));
    auto options = o.link;
    // An announcer set by the caller is kept; the mDNS one is added only when announcing is asked
    // for and none was given.
    if (!options.announcer && o.announce) options.announcer = link::mdns_announcer(runtime);
    auto started =
        link::Server::start(runtime, *identity, std::move(paired), config.link.port, options);
    if (!started) {
      // Only a socket that cannot be bound hints at the port; a TLS set-up fault does not.
      const bool socket = started.error().kind() == link::LinkError::Kind::Io;
      log::warn(
          std::string(socket ? "own link unavailable (port busy?): " : "own link unavailable: ") +
              started.error().text(),
          {{"port", config.link.port}});
    } else {
      // The events are set aside here and handled only after the settings, notes, clipboard and
      // updater exist, since the handler works on `in`.
      in->link = std::make_shared<link::Server>(std::move(started->server));
      link_events = std::move(started->events);
    }
  }

  // Notes gets the sending end; the receiving end goes to the handler, which is spawned once Notes
  // exists.
  auto toast_events = rt::unbounded_channel<notify::ToastEvent>();
  // Icons come from the phones: they go to a folder only this user can reach (a shared
  // temporary folder could hold a trap laid by another user).
  fs::path icons = o.icon_folder;
  if (icons.empty()) icons = sys::runtime_dir() / "icons";
  (void)sys::ensure_private_dir(icons);

  in->config = std::make_shared<rt::Guarded<config::Config>>("config", std::move(config));
  // The writer fetches the settings through this function instead of being handed a copy with each
  // save, so a write takes the state of that moment, not the one at the request.
  in->config_writer =
      std::make_unique<config::Writer>(o.config_file, [cfg = in->config] { return cfg->get(); });
  notify::NotesOptions notes_options;
  notes_options.icon_folder = icons;
  notes_options.toasts = o.toasts;
  // Weak, so the hook does not keep the settings alive. Once they are gone the answer is false and
  // nothing counts as muted.
  notes_options.muted = [cfg = std::weak_ptr(in->config)](const std::string& package) {
    auto c = cfg.lock();
    return c && c->with([&](const config::Config& v) {
      return v.notifications.muted.contains(package);
    });
  };
  in->notes = std::make_shared<notify::Notes>(ui, toast_events.tx, std::move(notes_options));
  in->clipboard = clipboard::Hub::spawn(runtime, o.clipboard_poll, pc_clipboard(o));

  update::UpdaterHooks hooks;
  hooks.refresh_tray = [ui] { ui.send(ui_channel::RefreshTray{}); };
  hooks.update_available = [notes = std::weak_ptr(in->notes)](const std::string& v) {
    if (auto n = notes.lock()) n->update_available(v);
  };
  // With the settings gone the answer is no, so a late check is not allowed.
  hooks.check_enabled = [cfg = std::weak_ptr(in->config)] {
    auto c = cfg.lock();
    return c && c->with([](const config::Config& v) { return v.update.check; });
  };
  in->updater.emplace(runtime, std::move(hooks), o.updater);

  if (link_events) runtime.spawn(detail::link_events(in, std::move(*link_events)));
  runtime.spawn(notify::handle_toast_events(in->notes, std::move(toast_events.rx)));

  Backend backend(in);
  // A configured phone gets a keeper only in full mode; a serial that has no entry any more counts
  // as being in it.
  for (const auto& serial : serials) {
    const bool full = in->config->with([&](const config::Config& c) {
      auto it = c.devices.find(serial);
      return it == c.devices.end() || it->second.full_mode;
    });
    if (full) backend.start_phone(serial);
  }
  runtime.spawn(in->updater->run_periodic());  // ends at once when no site is configured
  // The sound server and BlueZ may take seconds to answer: never at the caller's expense.
  sys::spawn_detached("restore-devices", [in] { detail::restore_devices(in); });
  return backend;
}

// Hands out the live settings, not a snapshot. A change made through it is seen by the whole
// backend at once but reaches the file only after save_config().
std::shared_ptr<rt::Guarded<config::Config>> Backend::config() const { return inner_->config; }
void Backend::save_config() const { inner_->save_config(); }
rt::Handle Backend::runtime() const { return inner_->runtime; }
std::shared_ptr<notify::Notes> Backend::notes() const { return inner_->notes; }

std::optional<std::uint16_t> Backend::link_port() const {
  if (!inner_->link) return std::nullopt;
  return inner_->link->port();
}

// The result has three layers: the task may not finish, the query may run into the 5 second limit,
// and the server may answer with a failure. Only a version at the innermost layer counts as yes.
// `adb` is a parameter and not a capture because a coroutine copies its parameters into its frame,
// while captures die with the temporary lambda.
bool Backend::adb_answers() const {
  // A server that takes the connection and never answers must not hold the check forever.
  auto answered = inner_->runtime
                      .spawn([](adb::AdbServer adb) -> rt::Task<bool> {
                        auto version =
                            co_await rt::timeout(std::chrono::seconds(5), adb.server_version());
                        co_return version && version->has_value();
                      }(inner_->adb))
                      .join_blocking();
  return answered && *answered;
}

std::optional<std::string> Backend::notifications_problem() const {
  return notify::check_enabled();
}

// Builds one row per configured phone, then one per connected companion app that matched none of
// them. The failures are copied first; the guarded values are then nested as registry, config,
// link_phones. Code that nests the same ones must keep this order, or two threads can block each
// other.
std::vector<PhoneEntry> Backend::phones() const {
  auto& in = *inner_;
  const auto failures = in.start_failures.get();
  auto list = in.registry.with([&](const std::map<std::string, Phone>& registry) {
    return in.config->with([&](const config::Config& cfg) {
      return in.link_phones.with([&](const std::map<std::string, LinkPhone>& links) {
        const auto statuses = in.current_statuses();
        std::vector<PhoneEntry> out;
        out.reserve(cfg.devices.size() + links.size());
        std::set<std::string> matched;  // link ids shown in a configured phone's row
        for (const auto& [serial, device] : cfg.devices) {
          PhoneEntry e;
          e.serial = serial;
          e.known = true;
          e.full_mode = device.full_mode;
          const auto session = registry.find(serial);
          e.screen = session != registry.end();
          const LinkPhone* link = nullptr;
          for (const auto& [id, lp] : links) {
            // An app belongs to the phone when its key or its reported serial equals the
            // configured serial. The first match supplies the name, but every match is recorded,
            // so a second link to the same phone does not get a row of its own below.
            if (lp.key == serial || (lp.serial && *lp.serial == serial)) {
              if (link == nullptr) link = &lp;
              matched.insert(id);
            }
          }
          e.link = link != nullptr;
          // Either connection is enough: a phone with only its companion app connected is online
          // while `screen` stays false.
          e.online = e.screen || e.link;
          // The name comes from the running session, then the settings, then the companion app;
          // the serial is the last resort, so a row is never left without a source for its name.
          if (e.screen) {
            e.name = session->second.name;
          } else if (device.name) {
            e.name = *device.name;
          } else if (link != nullptr) {
            e.name = link->name;
          } else {
            e.name = serial;
          }
          // Only a full-mode phone without a session has something to explain. This includes one
          // that is online through its app: the row can say online and still carry the text about
          // waiting for adb.
          if (!e.screen && e.full_mode) {
            const auto st = statuses.find(serial);
            const auto failed = failures.find(serial);
            e.status = status_text(
                st == statuses.end() ? std::nullopt
                                     : std::optional<discovery::DeviceStatus>(st->second),
                failed == failures.end() ? std::nullopt
                                         : std::optional<std::string>(failed->second));
          }
          out.push_back(std::move(e));
        }
        for (const auto& [id, lp] : links) {
          // The rows made here leave `known` and `full_mode` false, which tells them apart from
          // configured phones.
          if (matched.contains(id)) continue;
          PhoneEntry e;
          e.serial = lp.key;
          e.name = lp.name;
          e.online = true;
          e.link = true;
          out.push_back(std::move(e));
        }
        return out;
      });
    });
  });
  // Names compare byte by byte, so "Zoe" comes before "anna". Stability keeps equal names in build
  // order: configured phones by serial, then the link-only ones.
  std::stable_sort(list.begin(), list.end(),
                   [](const PhoneEntry& a, const PhoneEntry& b) { return a.name < b.name; });
  return list;
}

// Returns a copy of the entry, which stays usable after the lock is released but does not follow
// later changes: the session may have ended by the time the caller uses it.
std::optional<std::pair<std::string, Phone>> Backend::phone(std::string_view serial) const {
  return inner_->registry.with(
      [&](const std::map<std::string, Phone>& m) -> std::optional<std::pair<std::string, Phone>> {
        if (serial.empty()) {
          // With no session or with several, an empty serial is ambiguous and finds nothing.
          if (m.size() != 1) return std::nullopt;
          return *m.begin();
        }
        // This map's find() takes a std::string, so the view has to be copied into one.
        auto it = m.find(std::string(serial));
        if (it == m.end()) return std::nullopt;
        return *it;
      });
}

// Lists the phones with a running screen session; one connected only through its companion app is
// not among them.
std::vector<std::string> Backend::connected() const {
  return inner_->registry.with([](const std::map<std::string, Phone>& m) {
    std::vector<std::string> out;
    for (const auto& entry : m) out.push_back(entry.first);
    return out;  // std::map keeps them sorted byte-wise
  });
}

// Follows the settings, not the supervisor: a configured phone without a status still gets a row,
// and a status for a serial that is not configured is dropped.
std::vector<std::pair<std::string, std::optional<discovery::DeviceStatus>>> Backend::adb_statuses()
    const {
  const auto statuses = inner_->current_statuses();
  return inner_->config->with([&](const config::Config& cfg) {
    std::vector<std::pair<std::string, std::optional<discovery::DeviceStatus>>> out;
    for (const auto& entry : cfg.devices) {
      auto it = statuses.find(entry.first);
      out.emplace_back(entry.first, it == statuses.end()
                                        ? std::nullopt
                                        : std::optional<discovery::DeviceStatus>(it->second));
    }
    return out;
  });
}

// Empty when the link server did not start. The paired list is copied first, so the settings are
// not locked while link_phones and the server are asked about each phone.
std::vector<LinkStatus> Backend::link_statuses() const {
  auto& in = *inner_;
  if (!in.link) return {};
  const auto paired = in.config->with([](const config::Config& c) { return c.link.paired; });
  std::vector<link::LinkEntry> rows;
  for (const auto& p : paired) {
    link::LinkEntry row;
    row.key = p.name;
    // The lookup goes by id; the name serves only as the key shown.
    row.connected = in.link_phones.with(
        [&](const std::map<std::string, LinkPhone>& m) { return m.contains(p.id); });
    row.status = in.link->phone_status(p.id);
    rows.push_back(std::move(row));
  }
  std::vector<LinkStatus> out;
  for (auto& row : link::without_stale(std::move(rows))) {
    LinkStatus& o = out.emplace_back();
    o.key = std::move(row.key);
    o.connected = row.connected;
    if (row.status)
      o.status = AppPermissions{row.status->notification_access(), row.status->post_notifications(),
                                row.status->battery_unrestricted(), row.status->sms()};
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> Backend::seen_apps() const {
  return inner_->notes->seen_apps();
}

// The new keeper takes the older one's place in a single step under the lock, so each serial has
// one handle on record. A first start finds an empty handle there, and aborting it does nothing.
void Backend::start_phone(const std::string& serial) const {
  auto keeper = inner_->runtime.spawn(detail::keep_phone(inner_, serial));
  auto older = inner_->tasks.with([&](auto& m) { return std::exchange(m[serial], keeper); });
  older.abort();
}

// The keeper is stopped before the settings entry goes, so it is not left running for a phone that
// is no longer configured.
void Backend::remove_phone(const std::string& serial) const {
  inner_->stop_keeper(serial);
  inner_->config->with([&](config::Config& c) { c.devices.erase(serial); });
  inner_->save_config();
  log::info("phone removed", {{"serial", serial}});
}

// The flag is stored before the keeper starts or stops, so whatever reads the settings from then
// on sees the new mode.
void Backend::set_full_mode(const std::string& serial, bool on) const {
  inner_->config->with([&](config::Config& c) {
    if (auto it = c.devices.find(serial); it != c.devices.end()) it->second.full_mode = on;
  });
  inner_->save_config();
  if (on) {
    start_phone(serial);
  } else {
    inner_->stop_keeper(serial);
  }
  inner_->refresh_tray();
}

void Backend::restart_phone(const std::string& serial) const {
  // Dropping the session first makes phones() show the phone as down at once, without waiting for
  // the new keeper.
  inner_->registry.with([&](auto& m) { m.erase(serial); });
  start_phone(serial);
  inner_->refresh_tray();
}

// Only asks the UI to open the mirror window; whether a session runs for `serial` is not checked
// here.
void Backend::show_screen(const std::string& serial) const {
  inner_->ui.send(ui_channel::Mirror{serial});
}

// True means that a connected phone matched `id` and the message was handed to its channel, not
// that the phone rang. Only the first match is told; `ring` false goes out the same way.
bool Backend::find_phone(std::string_view id, bool ring) const {
  return inner_->link_phones.with([&](const std::map<std::string, LinkPhone>& m) {
    for (const auto& [link_id, lp] : m) {
      if (!lp.is(id)) continue;
      proto::FindPhone f;
      f.set_ring(ring);
      lp.out.send(proto::wrap(std::move(f)));
      log::info("find phone", {{"phone", lp.key}, {"ring", ring}});
      return true;
    }
    return false;
  });
}

// The outcome arrives later as a PairStatus request to the UI.
void Backend::pair(PairMethod method) const {
  inner_->runtime.spawn(pair_task(inner_, std::move(method)));
}

// Nothing is offered without a link server, and `pairing_open` then stays as it was.
std::optional<link::PairingOffer> Backend::open_link_pairing() const {
  if (!inner_->link) return std::nullopt;
  auto offer = inner_->link->open_pairing();
  inner_->pairing_open = true;
  return offer;
}

void Backend::close_link_pairing() const {
  if (inner_->link) inner_->link->close_pairing();
  inner_->pairing_open = false;
}

// Copies the name and the file channel out under the lock, so link_phones is free during the
// transfer. When no connected phone matches `id`, nothing is sent and no note appears.
void Backend::send_file(std::string_view id, fs::path path) const {
  auto found = inner_->link_phones.with(
      [&](const std::map<std::string, LinkPhone>& m)
          -> std::optional<std::pair<std::string, rt::Sender<proto::Envelope>>> {
        for (const auto& entry : m) {
          if (entry.second.is(id)) return std::pair(entry.second.name, entry.second.files);
        }
        return std::nullopt;
      });
  if (!found) return;
  inner_->runtime.spawn(
      send_file_task(inner_->notes, std::move(found->second), found->first, std::move(path)));
}

// The updater is created in start() before any Backend exists, so these calls can dereference it
// without a check.
update::UpdateState Backend::update_state() const { return inner_->updater->state(); }
bool Backend::update_site_configured() const { return update::site_url().has_value(); }
void Backend::check_update_now() const { inner_->updater->check_now(); }
void Backend::install_update() const { inner_->updater->install(); }

}  // namespace olvane::backend
