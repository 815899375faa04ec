#include "sim.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "screen/screen_server.h"
#include "text/text.h"

namespace olvane::sim {

struct Transport {
  std::string serial;
  TransportKind kind = TransportKind::Usb;
  TransportState state = TransportState::Device;
  std::uint64_t id = 0;
  std::string devpath;  // "usb:1-1" for USB
  std::shared_ptr<Phone> phone;
  // Replaced after every kick, so that later connections wait on a fresh one.
  std::shared_ptr<rt::Watch<bool>> kick = std::make_shared<rt::Watch<bool>>(false);

  void kick_connections() {
    kick->set(true);
    kick = std::make_shared<rt::Watch<bool>>(false);
  }
};

struct Sim::ForwardEntry {
  std::shared_ptr<Transport> transport;
  std::string local;   // "tcp:41234"
  std::string remote;  // "localabstract:olvane"
  std::uint16_t port = 0;
  rt::AbortOnDrop listener;
};

namespace {

using Clock = std::chrono::system_clock;

constexpr std::string_view kUnauthorized =
    "device unauthorized.\n"
    "This adb server's $ADB_VENDOR_KEYS is not set\n"
    "Try 'adb kill-server' if that seems wrong.\n"
    "Otherwise check for a confirmation dialog on your device.";
constexpr std::string_view kDefaultAdbPort = "5555";

std::uint32_t now_seconds() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch());
  return static_cast<std::uint32_t>(std::max<std::int64_t>(s.count(), 0));
}

// The server shows the model with every character that is not a letter or digit as '_'.
std::string sanitized(std::string s) {
  std::replace_if(
      s.begin(), s.end(), [](unsigned char c) { return !std::isalnum(c); }, '_');
  return s;
}

// "host" or "host:port" with the default port added.
std::string with_port(std::string_view address) {
  const bool bracketed = !address.empty() && address.front() == '[';
  const auto colon = address.rfind(':');
  const bool has_port = colon != std::string_view::npos &&
                        (!bracketed || colon > address.find(']')) &&
                        (bracketed || address.find(':') == colon);
  return has_port ? std::string(address)
                  : std::string(address) + ":" + std::string(kDefaultAdbPort);
}

bool resolvable(std::string_view host) {
  if (host == "localhost" || (!host.empty() && host.front() == '[')) return true;
  const auto parts = text::split(host, '.');
  return parts.size() == 4 && std::all_of(parts.begin(), parts.end(), [](std::string_view p) {
           return text::parse_number<std::uint8_t>(p).has_value();
         });
}

std::string file_name_for(std::string_view serial) {
  std::string out(serial);
  std::replace_if(
      out.begin(), out.end(),
      [](unsigned char c) { return !std::isalnum(c) && c != '-' && c != '.' && c != '_'; }, '_');
  return out + ".cbor";
}

FileInfo info_of(const Vfs::Node& n) {
  return {n.dir, n.mode, static_cast<std::uint32_t>(n.data.size()), n.mtime};
}

}  // namespace

std::string format_devices(const std::vector<DeviceRow>& rows, bool long_form) {
  std::string out;
  for (const auto& r : rows) {
    if (!long_form) {
      out += r.serial + "\t" + std::string(to_string(r.state)) + "\n";
      continue;
    }
    // The long form pads the serial to 22 columns, as the real server does.
    std::string line = r.serial;
    if (line.size() < 22) line.resize(22, ' ');
    line += " " + std::string(to_string(r.state));
    if (!r.devpath.empty()) line += " " + r.devpath;
    if (!r.product.empty()) line += " product:" + r.product;
    if (!r.model.empty()) line += " model:" + r.model;
    if (!r.device.empty()) line += " device:" + r.device;
    out += line + " transport_id:" + std::to_string(r.id) + "\n";
  }
  return out;
}

std::shared_ptr<Sim> Sim::create(rt::Handle rt, SimConfig config) {
  return std::shared_ptr<Sim>(new Sim(std::move(rt), std::move(config)));
}

Sim::Sim(rt::Handle rt, SimConfig config) : rt_(std::move(rt)), config_(std::move(config)) {}

Sim::~Sim() {
  // Servers and companion apps still running die with the simulator.
  for (auto& p : phones_) {
    if (p->server) p->server->kill();
    if (p->companion) p->companion->stop();
  }
}

// ---- lookups (under mu_) ----

std::shared_ptr<Phone> Sim::find_phone(std::string_view name) const {
  for (const auto& p : phones_)
    if (p->serial == name) return p;
  if (auto t = find_transport(name)) return t->phone;
  return nullptr;
}

std::shared_ptr<Transport> Sim::find_transport(std::string_view serial) const {
  for (const auto& t : transports_)
    if (t->serial == serial) return t;
  return nullptr;
}

// ---- scripting ----

Sim::Status Sim::add_phone(const PhoneSpec& given) {
  std::lock_guard lk(mu_);
  if (find_phone(given.serial))
    return tl::unexpected("phone '" + given.serial + "' exists already");
  auto phone = std::make_shared<Phone>(given.serial);
  for (const auto& [k, v] : given.props) phone->props[k] = v;
  if (!given.mdns_suffix.empty()) phone->mdns_suffix = given.mdns_suffix;
  load_locked(*phone);
  for (const auto& name : given.packages)
    phone->packages.try_emplace(name,
                                Package{.path = "/data/app/~~sim==/" + name + "-sim==/base.apk"});
  phone->wireless = given.wireless;
  if (given.pairing) phone->pairing = PairingEndpoint{*given.pairing, given.pairing_code};
  phone->faults = given.faults;
  if (given.clipboard) phone->clipboard = *given.clipboard;
  phones_.push_back(phone);
  for (const auto& t : given.transports) {
    if (auto r = add_transport_locked(phone, t); !r) {
      phones_.pop_back();
      for (auto it = transports_.begin(); it != transports_.end();)
        it = (*it)->phone == phone ? transports_.erase(it) : it + 1;
      return r;
    }
  }
  if (given.install_fail) {
    phone->install_incompatible = true;
    phone->packages.try_emplace(
        std::string(kCompanionPackage),
        Package{.path = "/data/app/~~other==/kestrune.olvane.companion-other==/base.apk"});
  }
  phone->companion =
      companion::App::start(rt_, config_.events, phone->serial, companion_access(phone));
  publish_locked();
  return {};
}

companion::PhoneAccess Sim::companion_access(const std::shared_ptr<Phone>& phone) {
  // The app outlives neither the simulator nor the phone: it holds both weakly, and looks at
  // the phone under the simulator's lock.
  const auto with_phone = [weak_sim = weak_from_this(), weak_phone = std::weak_ptr(phone)](auto f) {
    using R = decltype(f(std::declval<Phone&>()));
    auto sim = weak_sim.lock();
    auto p = weak_phone.lock();
    if (!sim || !p) return R();
    std::lock_guard lk(sim->mu_);
    return f(*p);
  };
  companion::PhoneAccess a;
  a.installed = [with_phone] {
    return with_phone([](Phone& p) {
      return p.packages.contains(std::string(kCompanionPackage)) &&
             !p.has_fault(kFaultCompanionNoLink);
    });
  };
  a.identity = [with_phone] {
    return with_phone([](Phone& p) {
      return companion::Identity{p.companion_id, p.display_name(), p.serial};
    });
  };
  a.pairing = [with_phone] {
    return with_phone([](Phone& p) -> std::optional<companion::LinkPairing> {
      if (p.companion_pairings.empty()) return std::nullopt;
      return companion::from_extras(p.companion_pairings.back());
    });
  };
  a.store_pairing = [with_phone, this](const companion::LinkPairing& pairing) {
    with_phone([&](Phone& p) {
      p.companion_pairings.push_back(companion::to_extras(pairing, p.serial));
      save_locked(p);
    });
  };
  a.set_clipboard = [with_phone](const std::string& text) {
    with_phone([&](Phone& p) { p.clipboard = text; });
  };
  a.store_file = [with_phone, this](const std::string& path, std::string data) {
    return with_phone([&](Phone& p) -> tl::expected<void, std::string> {
      const std::string folder = path.substr(0, path.rfind('/'));
      auto r = p.fs.mkdir(folder, true).and_then([&] {
        return p.fs.write(path, std::move(data), 0660, now_seconds());
      });
      if (!r) return tl::unexpected(path + ": " + std::string(to_string(r.error())));
      save_locked(p);
      return {};
    });
  };
  a.read_file = [with_phone](const std::string& path) {
    return with_phone([&](Phone& p) -> std::optional<std::string> {
      auto data = p.fs.read(path);
      if (!data) return std::nullopt;
      return std::move(*data);
    });
  };
  return a;
}

tl::expected<std::shared_ptr<companion::App>, std::string> Sim::companion(
    std::string_view name) const {
  std::lock_guard lk(mu_);
  auto phone = find_phone(name);
  if (!phone) return tl::unexpected("no phone '" + std::string(name) + "'");
  return phone->companion;
}

Sim::Status Sim::add_transport_locked(const std::shared_ptr<Phone>& phone,
                                      const TransportSpec& spec) {
  auto t = std::make_shared<Transport>();
  t->kind = spec.kind;
  t->state = spec.state;
  t->phone = phone;
  switch (spec.kind) {
    case TransportKind::Usb:
      t->serial = phone->serial;
      t->devpath = "usb:1-" + std::to_string(next_usb_port_++);
      break;
    case TransportKind::Tcp:
      t->serial = spec.name;
      break;
    case TransportKind::Mdns:
      t->serial = "adb-" + phone->serial + "-" +
                  (spec.name.empty() ? phone->mdns_suffix : spec.name) + "._adb-tls-connect._tcp";
      break;
  }
  if (find_transport(t->serial))
    return tl::unexpected("transport '" + t->serial + "' exists already");
  t->id = next_transport_id_++;
  transports_.push_back(std::move(t));
  return {};
}

Sim::Status Sim::remove_phone(std::string_view name) {
  std::vector<ForwardEntry> gone;
  std::shared_ptr<ScreenServer> server;
  std::shared_ptr<companion::App> app;
  {
    std::lock_guard lk(mu_);
    auto phone = find_phone(name);
    if (!phone) return tl::unexpected("no phone '" + std::string(name) + "'");
    std::vector<std::shared_ptr<Transport>> its;
    std::copy_if(transports_.begin(), transports_.end(), std::back_inserter(its),
                 [&](const auto& t) { return t->phone == phone; });
    for (const auto& t : its)
      for (auto& f : remove_transport_locked(t)) gone.push_back(std::move(f));
    server = take_server_locked(*phone);
    app = std::move(phone->companion);
    save_locked(*phone);
    std::erase(phones_, phone);
    publish_locked();
  }
  if (server) server->kill();
  if (app) app->stop();
  return {};
}

Sim::Status Sim::add_transport(std::string_view name, const TransportSpec& spec) {
  std::lock_guard lk(mu_);
  auto phone = find_phone(name);
  if (!phone) return tl::unexpected("no phone '" + std::string(name) + "'");
  if (auto r = add_transport_locked(phone, spec); !r) return r;
  publish_locked();
  return {};
}

std::vector<Sim::ForwardEntry> Sim::remove_transport_locked(const std::shared_ptr<Transport>& t) {
  std::erase(transports_, t);
  t->kick_connections();
  std::vector<ForwardEntry> gone;
  for (auto it = forwards_.begin(); it != forwards_.end();) {
    if (it->transport == t) {
      gone.push_back(std::move(*it));
      it = forwards_.erase(it);
    } else {
      ++it;
    }
  }
  return gone;
}

Sim::Status Sim::remove_transport(std::string_view serial) {
  std::vector<ForwardEntry> gone;
  std::lock_guard lk(mu_);
  auto t = find_transport(serial);
  if (!t) return tl::unexpected("no transport '" + std::string(serial) + "'");
  gone = remove_transport_locked(t);
  publish_locked();
  return {};
}

Sim::Status Sim::set_state(std::string_view serial, TransportState state) {
  std::lock_guard lk(mu_);
  auto t = find_transport(serial);
  if (!t) return tl::unexpected("no transport '" + std::string(serial) + "'");
  if (t->state == TransportState::Device && state != TransportState::Device) t->kick_connections();
  t->state = state;
  publish_locked();
  return {};
}

Sim::Status Sim::set_clipboard(std::string_view name, std::string text) {
  std::shared_ptr<ScreenServer> server;
  std::shared_ptr<companion::App> app;
  {
    std::lock_guard lk(mu_);
    auto phone = find_phone(name);
    if (!phone) return tl::unexpected("no phone '" + std::string(name) + "'");
    phone->clipboard = text;
    server = phone->server;
    app = phone->companion;
  }
  if (server) server->phone_clipboard_changed(text);
  if (app) app->clipboard_changed(text);
  return {};
}

Sim::Status Sim::set_install_fail(std::string_view name, bool on) {
  std::lock_guard lk(mu_);
  auto phone = find_phone(name);
  if (!phone) return tl::unexpected("no phone '" + std::string(name) + "'");
  phone->install_incompatible = on;
  if (on)
    phone->packages.try_emplace(
        std::string(kCompanionPackage),
        Package{.path = "/data/app/~~other==/kestrune.olvane.companion-other==/base.apk"});
  return {};
}

Sim::Status Sim::set_fault(std::string_view name, const std::string& fault, bool on) {
  std::lock_guard lk(mu_);
  auto phone = find_phone(name);
  if (!phone) return tl::unexpected("no phone '" + std::string(name) + "'");
  if (on)
    phone->faults.insert(fault);
  else
    phone->faults.erase(fault);
  return {};
}

Sim::Status Sim::set_wireless(std::string_view name, std::optional<std::string> address) {
  std::lock_guard lk(mu_);
  auto phone = find_phone(name);
  if (!phone) return tl::unexpected("no phone '" + std::string(name) + "'");
  phone->wireless = std::move(address);
  return {};
}

Sim::Status Sim::set_pairing(std::string_view name, std::optional<PairingEndpoint> pairing) {
  std::lock_guard lk(mu_);
  auto phone = find_phone(name);
  if (!phone) return tl::unexpected("no phone '" + std::string(name) + "'");
  phone->pairing = std::move(pairing);
  return {};
}

Sim::Status Sim::set_prop(std::string_view name, const std::string& prop, std::string value) {
  std::lock_guard lk(mu_);
  auto phone = find_phone(name);
  if (!phone) return tl::unexpected("no phone '" + std::string(name) + "'");
  phone->props[prop] = std::move(value);
  publish_locked();  // the model shows in the long device list
  return {};
}

std::shared_ptr<ScreenServer> Sim::take_server_locked(Phone& phone) {
  auto server = std::move(phone.server);
  phone.server.reset();
  phone.server_pid = 0;
  return server;
}

Sim::Status Sim::kill_server(std::string_view name) {
  std::shared_ptr<ScreenServer> server;
  std::string serial;
  {
    std::lock_guard lk(mu_);
    auto phone = find_phone(name);
    if (!phone) return tl::unexpected("no phone '" + std::string(name) + "'");
    serial = phone->serial;
    server = take_server_locked(*phone);
  }
  if (!server) return tl::unexpected("no screen server runs on '" + std::string(name) + "'");
  server->kill();
  config_.events.record(serial, "server_exit", {{"reason", "killed"}});
  return {};
}

nlohmann::json Sim::status() const {
  std::vector<std::shared_ptr<companion::App>> apps;
  auto out = status_without_apps(apps);
  // The apps look at their phones under mu_ themselves.
  for (std::size_t i = 0; i < apps.size(); ++i)
    if (apps[i]) out["phones"][i]["companion"] = apps[i]->status();
  return out;
}

nlohmann::json Sim::status_without_apps(std::vector<std::shared_ptr<companion::App>>& apps) const {
  std::lock_guard lk(mu_);
  nlohmann::json phones = nlohmann::json::array();
  for (const auto& p : phones_) {
    nlohmann::json transports = nlohmann::json::array();
    for (const auto& t : transports_)
      if (t->phone == p)
        transports.push_back({{"serial", t->serial},
                              {"kind", to_string(t->kind)},
                              {"state", to_string(t->state)},
                              {"transport_id", t->id}});
    nlohmann::json packages = nlohmann::json::array();
    for (const auto& [name, pkg] : p->packages) packages.push_back(name);
    phones.push_back({{"serial", p->serial},
                      {"name", p->display_name()},
                      {"transports", transports},
                      {"server_running", p->server_running()},
                      {"clipboard", p->clipboard},
                      {"packages", packages},
                      {"faults", p->faults},
                      {"install_fail", p->install_incompatible},
                      {"wireless", p->wireless.value_or("")},
                      {"pairing", p->pairing ? p->pairing->address : ""}});
    apps.push_back(p->companion);
  }
  nlohmann::json forwards = nlohmann::json::array();
  for (const auto& f : forwards_)
    forwards.push_back({{"serial", f.transport->serial}, {"local", f.local}, {"remote", f.remote}});
  return {{"phones", phones}, {"forwards", forwards}};
}

// ---- device lists ----

std::vector<DeviceRow> Sim::devices() const {
  std::lock_guard lk(mu_);
  return rows_locked();
}

std::vector<DeviceRow> Sim::rows_locked() const {
  std::vector<DeviceRow> rows;
  for (const auto& t : transports_) {
    DeviceRow r{.serial = t->serial, .state = t->state, .devpath = t->devpath, .id = t->id};
    // The server learns the product names from the phone's greeting, which only an online
    // phone has sent.
    if (t->state == TransportState::Device) {
      r.product = t->phone->prop("ro.product.name");
      r.model = sanitized(t->phone->prop("ro.product.model"));
      r.device = t->phone->prop("ro.product.device");
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

rt::Receiver<std::vector<DeviceRow>> Sim::watch_devices() {
  auto ch = rt::unbounded_channel<std::vector<DeviceRow>>();
  std::lock_guard lk(mu_);
  ch.tx.send(rows_locked());
  trackers_.push_back(std::move(ch.tx));
  return std::move(ch.rx);
}

void Sim::publish_locked() {
  const auto rows = rows_locked();
  std::erase_if(trackers_, [&](const auto& tx) { return !tx.send(rows); });
}

// ---- selection ----

tl::expected<Attached, std::string> Sim::attach(const Selector& s, bool any_state) const {
  std::lock_guard lk(mu_);
  std::vector<std::shared_ptr<Transport>> matches;
  for (const auto& t : transports_) {
    switch (s.kind) {
      case Selector::Kind::Serial:
        if (t->serial == s.serial || (!t->devpath.empty() && t->devpath == s.serial))
          matches.push_back(t);
        break;
      case Selector::Kind::Any:
        matches.push_back(t);
        break;
      case Selector::Kind::Usb:
        if (t->kind == TransportKind::Usb) matches.push_back(t);
        break;
      case Selector::Kind::Local:
        if (t->kind != TransportKind::Usb) matches.push_back(t);
        break;
      case Selector::Kind::Id:
        if (t->id == s.id) matches.push_back(t);
        break;
    }
  }
  if (matches.empty()) {
    switch (s.kind) {
      case Selector::Kind::Serial:
        return tl::unexpected("device '" + s.serial + "' not found");
      case Selector::Kind::Usb:
        return tl::unexpected(std::string("no devices found"));
      case Selector::Kind::Local:
        return tl::unexpected(std::string("no emulators found"));
      case Selector::Kind::Id:
        return tl::unexpected("no device with transport id '" + std::to_string(s.id) + "'");
      case Selector::Kind::Any:
        return tl::unexpected(std::string("no devices/emulators found"));
    }
  }
  if (matches.size() > 1 && s.kind != Selector::Kind::Serial) {
    if (s.kind == Selector::Kind::Usb) return tl::unexpected(std::string("more than one device"));
    if (s.kind == Selector::Kind::Local)
      return tl::unexpected(std::string("more than one emulator"));
    return tl::unexpected(std::string("more than one device/emulator"));
  }
  const auto& t = matches.front();
  if (!any_state) {
    switch (t->state) {
      case TransportState::Device:
        break;
      case TransportState::Offline:
        return tl::unexpected(std::string("device offline"));
      case TransportState::Unauthorized:
        return tl::unexpected(std::string(kUnauthorized));
      case TransportState::Authorizing:
        return tl::unexpected(std::string("device still authorizing"));
      case TransportState::Connecting:
        return tl::unexpected(std::string("device still connecting"));
    }
  }
  return Attached{t->serial, t->phone->serial, t->id, t, t->kick->subscribe()};
}

std::string Sim::state_of(const Attached& at) const {
  std::lock_guard lk(mu_);
  return std::string(to_string(at.transport->state));
}

std::string Sim::devpath_of(const Attached& at) const {
  std::lock_guard lk(mu_);
  return at.transport->devpath.empty() ? "unknown" : at.transport->devpath;
}

// ---- wireless debugging ----

std::string Sim::connect(std::string_view raw) {
  if (raw.empty()) return "empty address";
  const std::string address = with_port(raw);
  const std::string host = address.substr(0, address.rfind(':'));
  if (!resolvable(host)) return "failed to resolve host: '" + host + "': Name or service not known";
  std::lock_guard lk(mu_);
  if (find_transport(address)) return "already connected to " + address;
  std::shared_ptr<Phone> phone;
  for (const auto& p : phones_)
    if (p->wireless == address) phone = p;
  if (!phone) return "failed to connect to '" + address + "': Connection refused";
  // A new connection shows as offline until the phone's greeting arrives.
  (void)add_transport_locked(phone, {TransportKind::Tcp, address, TransportState::Offline});
  publish_locked();
  if (auto t = find_transport(address)) t->state = TransportState::Device;
  publish_locked();
  return "connected to " + address;
}

tl::expected<std::string, std::string> Sim::disconnect(std::string_view raw) {
  std::vector<ForwardEntry> gone;
  std::lock_guard lk(mu_);
  const auto wireless = [](const std::shared_ptr<Transport>& t) {
    return t->kind != TransportKind::Usb;
  };
  if (raw.empty()) {
    std::vector<std::shared_ptr<Transport>> all;
    std::copy_if(transports_.begin(), transports_.end(), std::back_inserter(all), wireless);
    for (const auto& t : all)
      for (auto& f : remove_transport_locked(t)) gone.push_back(std::move(f));
    publish_locked();
    return "disconnected everything";
  }
  auto t = find_transport(raw);
  if (!t) t = find_transport(with_port(raw));
  if (!t || !wireless(t)) return tl::unexpected("no such device '" + with_port(raw) + "'");
  gone = remove_transport_locked(t);
  publish_locked();
  return "disconnected " + t->serial;
}

std::string Sim::pair(std::string_view code, std::string_view address) {
  std::lock_guard lk(mu_);
  for (const auto& p : phones_) {
    if (!p->pairing || p->pairing->address != address) continue;
    if (p->pairing->code != code) break;
    p->pairing.reset();  // the phone's pairing dialog closes
    return "Successfully paired to " + std::string(address) + " [guid=" + p->mdns_instance() + "]";
  }
  return "Failed: Wrong password or connection was dropped.";
}

std::string Sim::mdns_services() const {
  std::lock_guard lk(mu_);
  std::string out;
  for (const auto& p : phones_) {
    if (p->wireless) out += p->mdns_instance() + "\t_adb-tls-connect._tcp.\t" + *p->wireless + "\n";
    if (p->pairing)
      out += p->mdns_instance() + "\t_adb-tls-pairing._tcp.\t" + p->pairing->address + "\n";
  }
  return out;
}

// ---- forwards ----

std::optional<Sim::Status> Sim::rebind_forward(const Attached& at, const std::string& local,
                                               const std::string& remote, bool norebind) {
  std::lock_guard lk(mu_);
  for (auto& f : forwards_) {
    if (f.local != local) continue;
    if (norebind) return Status(tl::unexpected(std::string("cannot rebind existing socket")));
    f.transport = at.transport;
    f.remote = remote;
    return Status();
  }
  return std::nullopt;
}

void Sim::put_forward(const Attached& at, const std::string& local, const std::string& remote,
                      std::uint16_t port, rt::JoinHandle<> listener) {
  std::lock_guard lk(mu_);
  forwards_.push_back(
      ForwardEntry{at.transport, local, remote, port, rt::AbortOnDrop(std::move(listener))});
}

Sim::Status Sim::kill_forward(const Attached& at, const std::string& local) {
  std::optional<ForwardEntry> gone;
  std::lock_guard lk(mu_);
  for (auto it = forwards_.begin(); it != forwards_.end(); ++it) {
    if (it->local == local && it->transport == at.transport) {
      gone = std::move(*it);
      forwards_.erase(it);
      return {};
    }
  }
  return tl::unexpected("listener '" + local + "' not found");
}

void Sim::kill_all_forwards() {
  std::vector<ForwardEntry> gone;
  std::lock_guard lk(mu_);
  gone.swap(forwards_);
}

std::string Sim::list_forwards() const {
  std::lock_guard lk(mu_);
  std::string out;
  for (const auto& f : forwards_)
    out += f.transport->serial + " " + f.local + " " + f.remote + "\n";
  return out;
}

tl::expected<std::pair<Attached, std::string>, std::string> Sim::forward_target(
    std::uint16_t port) const {
  std::shared_ptr<Transport> t;
  std::string remote;
  {
    std::lock_guard lk(mu_);
    for (const auto& f : forwards_)
      if (f.port == port) t = f.transport, remote = f.remote;
  }
  if (!t) return tl::unexpected("no forward on port " + std::to_string(port));
  Selector s{Selector::Kind::Id, "", t->id};
  auto at = attach(s, false);
  if (!at) return tl::unexpected(at.error());
  return std::pair{std::move(*at), std::move(remote)};
}

// ---- on a transport ----

ShellResult Sim::shell(const Attached& at, std::string_view command, bool raw) {
  ShellResult result;
  std::shared_ptr<companion::App> app;
  {
    std::lock_guard lk(mu_);
    Phone& phone = *at.transport->phone;
    result = run_shell(phone, command, config_.events, now_seconds());
    record(at, "shell",
           {{"command", command},
            {"raw", raw},
            {"output", result.output.substr(0, 4096)},
            {"status", result.status}});
    save_locked(phone);
    app = phone.companion;
  }
  // An install or a PAIR broadcast may have given the companion a session to open.
  if (app) app->poke();
  for (const auto& s : result.killed) {
    s->kill();
    record(at, "server_exit", {{"reason", "killed by a new start"}});
  }
  return result;
}

std::shared_ptr<ScreenServer> Sim::start_server(const Attached& at, const ServerLaunch& launch) {
  ScreenServer::Options options;
  {
    std::lock_guard lk(mu_);
    options.faults = at.transport->phone->faults;
  }
  options.phone = at.phone;
  options.version = launch.version;
  options.events = config_.events;
  options.clips = config_.clips;
  options.on_clipboard = [weak = weak_from_this(),
                          phone = std::weak_ptr(at.transport->phone)](const std::string& text) {
    auto sim = weak.lock();
    auto p = phone.lock();
    if (!sim || !p) return;
    std::lock_guard lk(sim->mu_);
    p->clipboard = text;
  };
  auto server = ScreenServer::start(rt_, std::move(options));
  std::shared_ptr<ScreenServer> old;
  int pid = 0;
  {
    std::lock_guard lk(mu_);
    Phone& phone = *at.transport->phone;
    old = take_server_locked(phone);
    phone.server = server;
    phone.server_pid = pid = phone.next_pid++;
  }
  if (old) {
    old->kill();
    record(at, "server_exit", {{"reason", "killed by a new start"}});
  }
  record(at, "server_start",
         {{"version", launch.version}, {"classpath", launch.classpath}, {"pid", pid}});
  return server;
}

void Sim::server_ended(const Attached& at, const std::shared_ptr<ScreenServer>& server,
                       std::string_view reason) {
  bool was_current = false;
  {
    std::lock_guard lk(mu_);
    Phone& phone = *at.transport->phone;
    if (phone.server == server) {
      take_server_locked(phone);
      was_current = true;
    }
  }
  server->kill();
  if (was_current) record(at, "server_exit", {{"reason", reason}});
}

std::shared_ptr<ScreenServer> Sim::server_of(const Attached& at) const {
  std::lock_guard lk(mu_);
  return at.transport->phone->server;
}

std::optional<FileInfo> Sim::stat(const Attached& at, std::string_view path) const {
  std::lock_guard lk(mu_);
  const Vfs::Node* n = at.transport->phone->fs.find(path);
  if (n == nullptr) return std::nullopt;
  return info_of(*n);
}

FsResult<> Sim::can_push(const Attached& at, std::string_view path) const {
  std::lock_guard lk(mu_);
  return at.transport->phone->fs.can_write(path);
}

FsResult<> Sim::push(const Attached& at, std::string_view path, std::uint32_t mode,
                     std::string data, std::uint32_t mtime) {
  nlohmann::json fields = {{"path", Vfs::normalize(path)},
                           {"mode", mode},
                           {"size", data.size()},
                           {"mtime", mtime},
                           {"fnv1a", hex16(fnv1a(data))}};
  // Small files (version files) are shown whole: tests compare what was written.
  if (data.size() <= 1024) fields["text"] = data;
  std::lock_guard lk(mu_);
  Phone& phone = *at.transport->phone;
  auto r = phone.fs.write(path, std::move(data), mode, mtime);
  fields["ok"] = r.has_value();
  if (!r) fields["error"] = to_string(r.error());
  record(at, "push", std::move(fields));
  if (r) save_locked(phone);
  return r;
}

FsResult<std::string> Sim::read_file(const Attached& at, std::string_view path) const {
  std::lock_guard lk(mu_);
  return at.transport->phone->fs.read(path);
}

FsResult<std::vector<std::pair<std::string, FileInfo>>> Sim::list(const Attached& at,
                                                                  std::string_view path) const {
  std::lock_guard lk(mu_);
  const Vfs& fs = at.transport->phone->fs;
  auto names = fs.list(path);
  if (!names) return tl::unexpected(names.error());
  std::vector<std::pair<std::string, FileInfo>> out;
  const std::string dir = Vfs::normalize(path);
  for (const auto& n : *names)
    if (const Vfs::Node* node = fs.find(dir + "/" + n)) out.emplace_back(n, info_of(*node));
  return out;
}

void Sim::record(const Attached& at, std::string_view event, nlohmann::json fields) const {
  fields["serial"] = at.serial;
  config_.events.record(at.phone, event, std::move(fields));
}

// ---- keeping phones across runs ----

void Sim::save_locked(const Phone& phone) const {
  if (config_.state_dir.empty()) return;
  const auto path = config_.state_dir / file_name_for(phone.serial);
  const auto tmp = path.string() + ".tmp";
  const auto bytes = nlohmann::json::to_cbor(phone.saved_state());
  std::error_code ec;
  std::filesystem::create_directories(config_.state_dir, ec);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      std::fprintf(stderr, "phone-sim: can't write %s\n", tmp.c_str());
      return;
    }
  }
  std::filesystem::rename(tmp, path, ec);
  if (ec)
    std::fprintf(stderr, "phone-sim: can't write %s: %s\n", path.c_str(), ec.message().c_str());
}

void Sim::load_locked(Phone& phone) const {
  if (config_.state_dir.empty()) return;
  const auto path = config_.state_dir / file_name_for(phone.serial);
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
  const auto state = nlohmann::json::from_cbor(bytes, true, false);
  try {
    if (state.is_discarded() || !state.is_object()) throw std::runtime_error("not a saved phone");
    phone.restore_state(state);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "phone-sim: ignoring %s: %s\n", path.c_str(), e.what());
  }
}

}  // namespace olvane::sim
