// The simulated world: phones and their transports as the ADB server lists them, port
// forwards, wireless connect and pairing, and the changes a test script makes at run time.
// Every method is safe from any thread; none of them waits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "companion/app.h"
#include "events.h"
#include "options.h"
#include "phone.h"
#include "rt/channel.h"
#include "rt/runtime.h"
#include "rt/watch.h"
#include "shell.h"

namespace olvane::sim {

struct SimConfig {
  EventLog events;
  std::filesystem::path clips;      // for the screen servers
  std::filesystem::path state_dir;  // empty: phones start fresh on every run
  bool old_adb = false;
};

// How a request names the transport it wants.
struct Selector {
  enum class Kind { Serial, Any, Usb, Local, Id } kind = Kind::Any;
  std::string serial;
  std::uint64_t id = 0;
};

struct Transport;

// A connection switched to one transport.
struct Attached {
  std::string serial;  // the transport's
  std::string phone;   // the phone's ro.serialno: the event log's "phone"
  std::uint64_t id = 0;
  std::shared_ptr<Transport> transport;
  // Turns true (or closes) when the transport goes or stops being online: every connection
  // on it then closes, as the real server drops them.
  rt::WatchReceiver<bool> kicked;
};

// One line of the device list.
struct DeviceRow {
  std::string serial;
  TransportState state = TransportState::Device;
  std::string devpath;  // "usb:1-1" for USB transports
  std::string product, model, device;
  std::uint64_t id = 0;

  bool operator==(const DeviceRow&) const = default;
};

// The list as "host:devices" (short) or "host:devices-l" (long) answers it.
std::string format_devices(const std::vector<DeviceRow>& rows, bool long_form);

// What a file stat shows.
struct FileInfo {
  bool dir = false;
  std::uint32_t mode = 0;  // permission bits
  std::uint32_t size = 0;
  std::uint32_t mtime = 0;
};

class Sim : public std::enable_shared_from_this<Sim> {
 public:
  using Status = tl::expected<void, std::string>;

  static std::shared_ptr<Sim> create(rt::Handle rt, SimConfig config);
  ~Sim();
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;

  const EventLog& events() const { return config_.events; }
  rt::Handle runtime() const { return rt_; }
  bool old_adb() const { return config_.old_adb; }

  // ---- what a test script changes ----
  // A phone is named by its serial (ro.serialno) or by any of its transports' serials.

  Status add_phone(const PhoneSpec& spec);
  Status remove_phone(std::string_view phone);
  Status add_transport(std::string_view phone, const TransportSpec& spec);
  // Unplugs: every connection on the transport closes and its forwards go.
  Status remove_transport(std::string_view serial);
  // Leaving `device` closes the transport's connections, as the server drops them.
  Status set_state(std::string_view serial, TransportState state);
  // The phone's clipboard changed: a running screen server tells the desktop.
  Status set_clipboard(std::string_view phone, std::string text);
  // The installed companion is signed with another key (installed if it was not).
  Status set_install_fail(std::string_view phone, bool on);
  Status set_fault(std::string_view phone, const std::string& name, bool on);
  Status set_wireless(std::string_view phone, std::optional<std::string> address);
  Status set_pairing(std::string_view phone, std::optional<PairingEndpoint> pairing);
  Status set_prop(std::string_view phone, const std::string& name, std::string value);
  // The screen server dies (a crash).
  Status kill_server(std::string_view phone);
  nlohmann::json status() const;
  // The companion app of a phone (whether installed or not).
  tl::expected<std::shared_ptr<companion::App>, std::string> companion(
      std::string_view phone) const;

  void quit() { quit_.set(true); }
  rt::WatchReceiver<bool> quitting() const { return quit_.subscribe(); }

  // ---- what the ADB server asks ----

  std::vector<DeviceRow> devices() const;
  // The current device list at once, then the list after every change.
  rt::Receiver<std::vector<DeviceRow>> watch_devices();
  // The transport a request selects; with `any_state` also one that is not online. The
  // error is the real server's FAIL text.
  tl::expected<Attached, std::string> attach(const Selector& selector, bool any_state) const;
  std::string state_of(const Attached& at) const;
  std::string devpath_of(const Attached& at) const;

  // Replies of host:connect, host:disconnect (FAIL text as the error), host:pair and
  // host:mdns:services.
  std::string connect(std::string_view address);
  tl::expected<std::string, std::string> disconnect(std::string_view address);
  std::string pair(std::string_view code, std::string_view address);
  std::string mdns_services() const;

  // Port forwards. `rebind` changes an existing forward of `local` (nothing when there is
  // none); `put_forward` keeps a new one with the task that accepts its connections.
  std::optional<Status> rebind_forward(const Attached& at, const std::string& local,
                                       const std::string& remote, bool norebind);
  void put_forward(const Attached& at, const std::string& local, const std::string& remote,
                   std::uint16_t port, rt::JoinHandle<> listener);
  Status kill_forward(const Attached& at, const std::string& local);
  void kill_all_forwards();
  std::string list_forwards() const;
  // Where a connection accepted on a forwarded port goes: the transport (if still online)
  // and the remote ("localabstract:olvane").
  tl::expected<std::pair<Attached, std::string>, std::string> forward_target(
      std::uint16_t port) const;

  // ---- on a transport ----

  // Runs a shell command on the phone; recorded as "shell". A server the command killed is
  // killed here.
  ShellResult shell(const Attached& at, std::string_view command, bool raw);
  // Starts the screen server that `launch` asked for; it becomes the phone's server.
  std::shared_ptr<ScreenServer> start_server(const Attached& at, const ServerLaunch& launch);
  // The shell session that ran `server` ends (for `reason`): the server dies with it.
  void server_ended(const Attached& at, const std::shared_ptr<ScreenServer>& server,
                    std::string_view reason);
  std::shared_ptr<ScreenServer> server_of(const Attached& at) const;

  // File sync.
  std::optional<FileInfo> stat(const Attached& at, std::string_view path) const;
  FsResult<> can_push(const Attached& at, std::string_view path) const;
  FsResult<> push(const Attached& at, std::string_view path, std::uint32_t mode, std::string data,
                  std::uint32_t mtime);
  FsResult<std::string> read_file(const Attached& at, std::string_view path) const;
  FsResult<std::vector<std::pair<std::string, FileInfo>>> list(const Attached& at,
                                                               std::string_view path) const;

  // An event about what the desktop did on a transport ("serial" added).
  void record(const Attached& at, std::string_view event,
              nlohmann::json fields = nlohmann::json::object()) const;

 private:
  struct ForwardEntry;

  Sim(rt::Handle rt, SimConfig config);

  // Under mu_.
  std::shared_ptr<Phone> find_phone(std::string_view name) const;
  std::shared_ptr<Transport> find_transport(std::string_view serial) const;
  Status add_transport_locked(const std::shared_ptr<Phone>& phone, const TransportSpec& spec);
  // Takes a transport out: kicks its connections, and hands back its forwards, which the
  // caller drops after letting go of mu_.
  std::vector<ForwardEntry> remove_transport_locked(const std::shared_ptr<Transport>& t);
  std::vector<DeviceRow> rows_locked() const;
  // status() but the companion apps, which it collects into `apps` (one per phone).
  nlohmann::json status_without_apps(std::vector<std::shared_ptr<companion::App>>& apps) const;
  // Sends the device list to every tracker.
  void publish_locked();
  void save_locked(const Phone& phone) const;
  void load_locked(Phone& phone) const;
  std::shared_ptr<ScreenServer> take_server_locked(Phone& phone);
  // The companion app's view of `phone`.
  companion::PhoneAccess companion_access(const std::shared_ptr<Phone>& phone);

  rt::Handle rt_;
  SimConfig config_;
  rt::Watch<bool> quit_{false};

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Phone>> phones_;
  std::vector<std::shared_ptr<Transport>> transports_;  // in the order the server lists them
  std::vector<ForwardEntry> forwards_;
  std::vector<rt::UnboundedSender<std::vector<DeviceRow>>> trackers_;
  std::uint64_t next_transport_id_ = 1;
  int next_usb_port_ = 1;
};

}  // namespace olvane::sim
