// The settings window: a column of pages on the left, the chosen page on the right. Every
// frame rebuilds the page from the backend's quick queries; anything slow runs on a worker
// thread that fills a small shared record and wakes the UI thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "backend/backend.h"
#include "discovery/pairing_qr.h"
#include "ui/texture.h"
#include "ui/window.h"
#include "ui_channel/ui_request.h"
#include "ui_channel/waker.h"

namespace olvane::ui {

enum class Page { Phones, Notifications, Video, Bluetooth, Webcam, General, Diagnostics };
inline constexpr Page kPages[] = {Page::Phones,     Page::Notifications, Page::Video,
                                  Page::Bluetooth,  Page::Webcam,        Page::General,
                                  Page::Diagnostics};
// The page's heading (untranslated).
const char* page_title(Page page);

// A QR code as an opaque RGBA picture: white, dark modules as scale × scale black squares,
// a quiet zone of four modules on every side.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};
Picture qr_of(const discovery::QrModules& modules, int scale);

// Text from outside (a phone's name, an app's package) as one readable line of at most `limit`
// characters: invalid UTF-8 repaired, line breaks and control characters as spaces, direction
// marks dropped, a longer text cut with "…".
std::string one_line(std::string_view text, std::size_t limit = 80);

// The phone's connection text: its status, or full mode, basic mode or offline (translated).
std::string mode_text(const backend::PhoneEntry& entry);

// The add-phone panel of the Phones page.
struct LinkPairing {
  Texture qr;
  std::string code;
  std::chrono::steady_clock::time_point deadline;
};
struct WirelessPairing {
  Texture qr;
  std::string code_field;
  std::string address_field;
  std::optional<std::string> error;
  bool busy = false;
};
struct PairingOutcome {
  bool failed = false;
  std::string text;
};
using Pairing = std::variant<std::monostate, LinkPairing, WirelessPairing, PairingOutcome>;

// What a pairing result (PairStatus, LinkPaired) does to the panel; other requests and results
// that do not fit the panel's state change nothing.
void apply_pairing_news(Pairing& pairing, const ui_channel::UiRequest& news);

// What the diagnostics worker found.
struct Diag {
  enum class Adb { Unknown, Yes, No };
  enum class Firewall { None, Present, Missing, Unknown, NoFirewall };
  std::optional<std::vector<std::string>> networks = std::vector<std::string>{};
  std::optional<std::string> port_message;
  bool toasts_known = false;
  std::optional<std::string> toasts_problem;
  bool checking = false;
  Adb adb = Adb::Unknown;
  Firewall firewall = Firewall::None;
  std::string firewall_name;
};

// The Bluetooth page's device list and its last enable or disable.
struct BtView {
  struct NotLoaded {};
  struct Loading {};
  std::variant<NotLoaded, Loading, std::vector<backend::BtDevice>, std::string> devices;
  struct Result {
    bool ok = false;
    std::string text;
  };
  std::optional<Result> result;
  std::optional<std::string> busy;  // the device whose enable or disable runs
};

class SettingsWindow final : public View {
 public:
  SettingsWindow(backend::Backend backend, ui_channel::UiSender ui, ui_channel::Waker waker);
  ~SettingsWindow() override;

  std::string title() const override;
  void draw() override;
  void on_request(const ui_channel::UiRequest& request) override;
  bool take_news() override { return shared_->news.exchange(false); }

  // For tests: the page shown and the pairing panel.
  Page page() const { return page_; }
  void select(Page page) { page_ = page; }
  const Pairing& pairing() const { return pairing_; }

 private:
  void nav();
  void phones_page();
  void phone_card(const backend::PhoneEntry& entry);
  void pairing_panel();
  void notifications_page();
  void video_page();
  void general_page();
  void bluetooth_page();
  void webcam_page();
  void diagnostics_page();

  void start_pairing();
  void start_link_pairing(const link::PairingOffer& offer);
  void start_wireless_pairing();
  void submit_code(WirelessPairing& w);
  void recheck(bool open_port);
  void bt_refresh();
  void bt_switch(const std::string& id, bool enable);
  void webcam_setup_card();
  void webcam_camera_card();
  void webcam_mic();
  void webcam_phones();
  void send_file(const std::string& serial);

  backend::Backend backend_;
  ui_channel::UiSender ui_;
  ui_channel::Waker waker_;
  Page page_ = Page::Phones;
  Pairing pairing_;
  std::optional<std::uint16_t> port_;
  std::optional<backend::WebcamSetup> webcam_setup_;
  double webcam_checked_at_ = 0;  // toolkit time of the last check

  // Shared with worker threads, which outlive nothing they touch: each holds these records.
  struct Shared {
    std::mutex mu;
    Diag diag;
    BtView bt;
    std::optional<std::string> file_error;
    std::atomic<bool> news{false};  // a worker changed what the page shows
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace olvane::ui
