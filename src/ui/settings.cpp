/*
 * Draws the settings window afresh each frame: a navigation column picks page_, and the page's
 * method reads the backend and the configuration, shows them and writes a changed value straight
 * back. Work that may take long runs on detached workers, which put their result into shared_
 * under its mutex, set news and wake the UI. The Bluetooth and diagnostics pages copy that record
 * under the lock and draw from the copy. Adding a phone is a small state machine in pairing_,
 * moved on by buttons here and by the news that on_request receives.
 */
#include "ui/settings.h"

#include <imgui.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <thread>

#include "config/config.h"
#include "core/version.h"
#include "i18n/i18n.h"
#include "log/log.h"
#include "rt/guarded.h"
#include "shell/firewall.h"
#include "shell/pick_file.h"
#include "shell/shell.h"
#include "sys/thread.h"
#include "text/text.h"
#include "ui/inspect.h"
#include "ui/platform_texts.h"
#include "ui/repaint.h"
#include "ui/style.h"

namespace olvane::ui {
namespace {

using i18n::tr;
using i18n::trf;
using Clock = std::chrono::steady_clock;
namespace st = style;

// The pairing panel tells the user "5 minutes" in words, so the two have to change together. The
// value sets when the panel stops showing the code as live.
constexpr auto kLinkPairingLife = std::chrono::seconds(300);

// A worker thread that owns what it touches; a result that arrives after its window closed
// lands in a record nobody reads any more.
template <class F>
void spawn_worker(F&& f) {
  // Nothing joins this thread, so the callable has to hold copies of all it uses; a captured this
  // or a reference to a local could outlive its object.
  sys::spawn_detached("settings-worker", std::forward<F>(f));
}

// Pairing codes are six decimal digits.
bool valid_code(std::string_view code) {
  return code.size() == 6 &&
         std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ImGui calls this for each typed character: 0 keeps it, 1 drops it. It does not check the length,
// which valid_code does on submission.
int digits_only(ImGuiInputTextCallbackData* data) {
  return (data->EventChar >= '0' && data->EventChar <= '9') ? 0 : 1;
}

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  // Text of nothing but blanks becomes empty, which submit_code takes as "no address given".
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// A row of choices: a label, then selectable values; true when the user chose another one.
template <class T>
bool choice_row(const char* label, const std::vector<std::pair<std::string, T>>& choices,
                T& value) {
  // An empty label means the row has no caption; the first value then starts on a line of its own
  // instead of following one.
  const bool labelled = *label != '\0';
  if (labelled) {
    ImGui::AlignTextToFramePadding();
    st::label(label);
  }
  bool changed = false;
  // The label and then the index form the ImGui ids, so equal texts in two rows of one card do not
  // answer each other's clicks.
  ImGui::PushID(label);
  // Values sit close together as one group of pills; the chosen one in the accent.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {4, ImGui::GetStyle().ItemSpacing.y});
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (labelled || i > 0) ImGui::SameLine(0, i == 0 ? 10 : 4);
    // A stored value that is not among the choices highlights none of them and stays as it is
    // until the user picks one. A bit rate of 5000000 in the configuration, for instance, leaves
    // all three pills plain.
    const bool selected = choices[i].second == value;
    ImGui::PushID(static_cast<int>(i));
    const char* text = choices[i].first.c_str();
    const bool clicked = selected ? st::primary_button(text) : st::button(text);
    // A click on the value already chosen is not a change, so callers do not save the
    // configuration or restart a webcam for it.
    if (clicked && !selected) {
      value = choices[i].second;
      changed = true;
    }
    ImGui::PopID();
  }
  ImGui::PopStyleVar();
  ImGui::PopID();
  return changed;
}

void image(const Texture& t) {
  if (t.empty()) return;
  ImGui::Image(t.handle(), {static_cast<float>(t.width()), static_cast<float>(t.height())});
  inspect::note_item("image:qr");
}

Texture qr_texture(const discovery::QrModules& modules, int scale) {
  Texture t;
  const Picture p = qr_of(modules, scale);
  t.upload(p.width, p.height, p.rgba, true);
  return t;
}

void right_aligned(float width) {
  // With the content ending at 600 and a width of 120 the next item starts at 480. If the line
  // already reaches 500 the cursor stays there: the item then runs past the edge rather than over
  // what was drawn before it.
  const float x = st::content_right() - width;
  ImGui::SameLine();
  if (x > ImGui::GetCursorScreenPos().x)
    ImGui::SetCursorScreenPos({x, ImGui::GetCursorScreenPos().y});
}

float button_width(const char* text) {
  // The text has to be measured in the button font, not the current one, or right-aligned buttons
  // would miss the edge. The padding counts once for each side.
  ImGui::PushFont(st::font(st::Font::Button));
  const float w = ImGui::CalcTextSize(text).x + ImGui::GetStyle().FramePadding.x * 2;
  ImGui::PopFont();
  return w;
}

// The Diagnostics page's line for a phone in full mode, and its colour.
std::pair<std::string, ImVec4> adb_line(const std::optional<discovery::DeviceStatus>& status) {
  using K = discovery::DeviceStatus::Kind;
  // A phone without any status is treated like one reported absent, which lets the switch below
  // dereference status freely.
  if (!status || status->kind == K::Absent) return {tr(texts::adb_not_visible()), st::kRed};
  switch (status->kind) {
    case K::Online:
      if (status->transport == adb::TransportKind::Usb)
        return {tr("по кабелю. По Wi-Fi подключится, когда кабель отключат (если телефон виден в "
                   "сети)"),
                st::kGreen};
      return {tr("по Wi-Fi"), st::kGreen};
    case K::Pending:
      return {tr("найден в сети, подключаемся… Если так и висит — телефон не принимает этот "
                 "компьютер: «Добавить телефон» → «Полный режим…» → сопряжение по коду заново"),
              st::kGrey};
    case K::State:
      if (status->state.kind == adb::DeviceState::Kind::Unauthorized)
        return {tr("ждёт разрешения отладки на экране телефона"), st::kRed};
      return {trf("не готов ({})", adb::to_string(status->state)), st::kRed};
    // Already answered above the switch; listed so that the compiler can still warn when a new
    // kind is added and forgotten.
    case K::Absent:
      break;
  }
  return {"", st::kRed};
}

}  // namespace

// Makes text from a phone fit for one line of the window. The limit counts characters, not bytes,
// and the ellipsis comes on top of it: with a limit of 3, "abcd" becomes "abc…" and "abc" stays
// whole.
std::string one_line(std::string_view text, std::size_t limit) {
  const std::string valid = text::lossy_utf8(text);
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < valid.size();) {
    const auto c = static_cast<unsigned char>(valid[i]);
    // The first byte tells the length of a UTF-8 sequence: 0xD0, which starts a Cyrillic letter,
    // is below 0xE0 and means two bytes. This relies on the repair done by lossy_utf8 above.
    const std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    const std::string_view ch(valid.data() + i, std::min(n, valid.size() - i));
    i += ch.size();
    // Direction marks and embeddings: the window draws left to right and has no glyph for
    // them; left in, they would show as boxes or turn the line around elsewhere.
    static constexpr std::string_view kBidi[] = {"\u200E", "\u200F", "\u202A", "\u202B",
                                                 "\u202C", "\u202D", "\u202E", "\u2066",
                                                 "\u2067", "\u2068", "\u2069", "\u061C"};
    // Skipped before the limit is checked, so a mark after the last allowed character neither
    // counts nor causes an ellipsis.
    if (std::find(std::begin(kBidi), std::end(kBidi), ch) != std::end(kBidi)) continue;
    if (chars == limit) {
      out += "…";
      break;
    }
    ++chars;
    // Each control character turns into one space, so "a\r\nb" becomes "a", two spaces, "b". The
    // three longer sequences are Unicode's next line, line separator and paragraph separator.
    const bool control = (ch.size() == 1 && (c < 0x20 || c == 0x7F)) || ch == "\u0085" ||
                         ch == "\u2028" || ch == "\u2029";
    out += control ? std::string_view(" ") : ch;
  }
  return out;
}

// Returns the untranslated key; nav passes it through tr on each frame, so a new language shows at
// once.
const char* page_title(Page page) {
  switch (page) {
    case Page::Phones:
      return "Телефоны";
    case Page::Notifications:
      return "Уведомления";
    case Page::Video:
      return "Видео";
    case Page::Bluetooth:
      return "Звук по Bluetooth";
    case Page::Webcam:
      return "Веб-камера";
    case Page::General:
      return "Общие";
    case Page::Diagnostics:
      return "Диагностика";
  }
  return "";
}

Picture qr_of(const discovery::QrModules& modules, int scale) {
  Picture p;
  // Without modules or a positive scale the picture stays empty, before any size is computed from
  // them.
  if (scale <= 0 || modules.width == 0) return p;
  const int n = static_cast<int>(modules.width);
  // Eight extra modules make the light border of four on each side that QR readers need. With 25
  // modules and a scale of 5 the side is 5 * 33 = 165 pixels.
  const int side = scale * (n + 8);
  p.width = p.height = side;
  // Starts as opaque white, so the loops below clear the three colour bytes of dark modules and
  // leave alpha at 255.
  p.rgba.assign(static_cast<std::size_t>(side) * static_cast<std::size_t>(side) * 4, 255);
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < n; ++c) {
      if (!modules.at(static_cast<std::size_t>(c), static_cast<std::size_t>(r))) continue;
      for (int y = scale * (r + 4); y < scale * (r + 5); ++y) {
        // Points at the module's first pixel in this row. At a scale of 5, column 2 starts at
        // pixel 30, behind the border's 20 and two modules of 5. The row offset is computed as
        // size_t before it is multiplied up to bytes.
        auto* row = p.rgba.data() + (static_cast<std::size_t>(y) * side + scale * (c + 4)) * 4;
        for (int x = 0; x < scale; ++x) {
          row[x * 4 + 0] = row[x * 4 + 1] = row[x * 4 + 2] = 0;
        }
      }
    }
  }
  return p;
}

// The order is a precedence: a status text from the backend wins over the modes, and a phone with
// both a screen and a link counts as being in full mode.
std::string mode_text(const backend::PhoneEntry& e) {
  if (e.status) return *e.status;
  if (e.screen) return tr("полный режим");
  if (e.link) return tr("базовый режим");
  return tr("не в сети");
}

SettingsWindow::SettingsWindow(backend::Backend backend, ui_channel::UiSender ui,
                               ui_channel::Waker waker)
    : backend_(std::move(backend)), ui_(std::move(ui)), waker_(std::move(waker)) {}

SettingsWindow::~SettingsWindow() = default;

std::string SettingsWindow::title() const { return tr("Olvane — настройки"); }

void SettingsWindow::draw() {
  const float top = ImGui::GetCursorPosY();
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  // The navigation column: the bar frame, 200 points wide.
  ImGui::SetCursorPos({0, top});
  {
    const ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::GetWindowDrawList()->AddRect(p, {p.x + 200, p.y + avail.y},
                                        ImGui::ColorConvertFloat4ToU32(st::kTint15));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {12, 16});
    // ImGui ignores the window padding for a child without a border unless this flag is set, and
    // the entries would then touch the column's edge.
    ImGui::BeginChild("nav", {200, avail.y}, false, ImGuiWindowFlags_AlwaysUseWindowPadding);
    nav();
    ImGui::EndChild();
    ImGui::PopStyleVar();
  }
  // The page keeps 28 points free at its left and right and 20 above and below: an area of 900x600
  // leaves 900 - 256 = 644 by 560.
  ImGui::SetCursorPos({200 + 28, top + 20});
  // ImGui reads a zero or negative child size as "the space that is left", so a very small window
  // gets 10 points instead.
  ImGui::BeginChild("page", {std::max(10.0f, avail.x - 200 - 56), std::max(10.0f, avail.y - 40)},
                    false);
  switch (page_) {
    case Page::Phones:
      phones_page();
      break;
    case Page::Notifications:
      notifications_page();
      break;
    case Page::Video:
      video_page();
      break;
    case Page::Bluetooth:
      bluetooth_page();
      break;
    case Page::Webcam:
      webcam_page();
      break;
    case Page::General:
      general_page();
      break;
    case Page::Diagnostics:
      diagnostics_page();
      break;
  }
  ImGui::EndChild();
}

void SettingsWindow::nav() {
  st::spacing(4);
  for (Page p : kPages) {
    // nav runs before the page is drawn, so a click here already shows the new page in the same
    // frame.
    if (st::nav_item(page_ == p, tr(page_title(p)))) page_ = p;
  }
  st::spacing(10);
  st::version();
  const auto update = backend_.update_state();
  if (update.available) {
    st::spacing(4);
    // Leads to the General page, where the update is installed or its download page opened;
    // nothing is installed from here.
    if (st::primary_button(trf("Обновить до {}", *update.available).c_str())) page_ = Page::General;
  }
}

// ---- Phones ----

void SettingsWindow::phones_page() {
  st::heading(tr("Телефоны"));
  st::muted(
      tr("Базовый режим — уведомления, буфер обмена и файлы через приложение Olvane на телефоне. "
         "Полный режим добавляет экран, управление и звук — через отладку по Wi-Fi."));
  st::spacing(8);
  const auto phones = backend_.phones();
  if (phones.empty()) st::muted(tr("Нет телефонов — добавьте первый."));
  for (const auto& entry : phones) {
    // The cards repeat the same button texts, so the serial has to tell their ids apart.
    ImGui::PushID(entry.serial.c_str());
    phone_card(entry);
    ImGui::PopID();
    st::spacing(8);
  }
  {
    // A worker started by send_file writes this error, so it is read under the lock.
    std::lock_guard lk(shared_->mu);
    if (shared_->file_error) st::colored(trf("Не получилось: {}", *shared_->file_error), st::kRed);
  }
  st::spacing(12);
  pairing_panel();
}

void SettingsWindow::phone_card(const backend::PhoneEntry& e) {
  st::card([&] {
    st::status_dot(e.online);
    ImGui::SameLine();
    st::label(one_line(e.name));
    ImGui::SameLine();
    ImGui::PushStyleColor(ImGuiCol_Text, st::kSecondary);
    st::label(one_line(e.serial, 40));
    ImGui::PopStyleColor();
    const std::string mode = one_line(mode_text(e), 120);
    // right_aligned needs the full width before anything is drawn: the mode text, plus the remove
    // button and one gap when that button is there. It has to match the items drawn just below.
    float right = ImGui::CalcTextSize(mode.c_str()).x;
    if (e.known) right += button_width(tr("Удалить")) + ImGui::GetStyle().ItemSpacing.x;
    right_aligned(right);
    // The card is drawn from the page's own copy of the list, so the entry stays readable for the
    // rest of this frame after the removal.
    if (e.known && st::danger_button(tr("Удалить"))) backend_.remove_phone(e.serial);
    if (e.known) ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    st::muted(mode);

    bool first = true;
    // Called before each group of buttons: the first group that exists begins the line and later
    // ones join it, whichever of the three are missing.
    auto next = [&] {
      if (!first) ImGui::SameLine();
      first = false;
    };
    if (e.screen) {
      next();
      if (st::primary_button(tr("Показать экран"))) ui_.send(ui_channel::Mirror{e.serial});
    }
    if (e.link) {
      next();
      if (st::button(tr("Найти телефон"))) backend_.find_phone(e.serial, true);
      st::tooltip(tr("Громкий сигнал на телефоне 30 секунд — даже в беззвучном режиме"));
      ImGui::SameLine();
      if (st::button(tr("Стоп"))) backend_.find_phone(e.serial, false);
      st::tooltip(tr("Выключить сигнал"));
      ImGui::SameLine();
      if (st::button(tr("Отправить файл…"))) send_file(e.serial);
    }
    if (e.known) {
      next();
      // The checkbox edits a local copy. The card reads full_mode from the backend again on the
      // next frame, so no second record of it is kept here.
      bool full = e.full_mode;
      if (st::checkbox(tr("Полный режим (через отладку)"), &full))
        backend_.set_full_mode(e.serial, full);
      if (e.full_mode) {
        ImGui::SameLine();
        if (st::button(tr("Перезапустить на телефоне"))) backend_.restart_phone(e.serial);
      }
    }
    if (!e.known) st::muted(tr("Экран, управление и звук — «Добавить телефон» → «Полный режим»."));
  });
}

void SettingsWindow::send_file(const std::string& serial) {
  {
    std::lock_guard lk(shared_->mu);
    // An error from an earlier attempt disappears as soon as a new one starts.
    shared_->file_error.reset();
  }
  // The file dialog waits for the user, which would freeze the window on the UI thread. The worker
  // takes copies, as the settings window may be closed while the dialog is open.
  spawn_worker([backend = backend_, serial, shared = shared_, waker = waker_] {
    auto picked = shell::pick_file();
    // There are three outcomes: an error to show, an empty result when no file was chosen, which
    // passes silently, and a path to send.
    if (!picked) {
      std::lock_guard lk(shared->mu);
      shared->file_error = picked.error();
    } else if (*picked) {
      backend.send_file(serial, **picked);
    }
    // Set before the wake, so that the woken UI thread already finds the news.
    shared->news = true;
    (void)waker.wake();
  });
}

void SettingsWindow::start_pairing() {
  // Pairing with the phone's app comes first; without an offer from the backend the panel goes
  // straight to wireless debugging.
  if (auto offer = backend_.open_link_pairing()) {
    start_link_pairing(*offer);
  } else {
    start_wireless_pairing();
  }
}

void SettingsWindow::start_link_pairing(const link::PairingOffer& offer) {
  LinkPairing p;
  p.qr = qr_texture(discovery::qr_modules(offer.url), 5);
  p.code = offer.code;
  // The steady clock keeps the countdown right when the system time is changed.
  p.deadline = Clock::now() + kLinkPairingLife;
  pairing_ = std::move(p);
}

void SettingsWindow::start_wireless_pairing() {
  // This is also reached from the link panel's full mode button, so the offer that may still be
  // open is withdrawn first.
  backend_.close_link_pairing();
  const auto qr = discovery::PairingQr::generate();
  WirelessPairing w;
  w.qr = qr_texture(qr.modules(), 6);
  // Stored before the backend starts pairing, since apply_pairing_news drops a status that finds
  // no wireless state.
  pairing_ = std::move(w);
  backend_.pair(qr);
}

void SettingsWindow::submit_code(WirelessPairing& w) {
  // A wrong code is answered here and never reaches the backend; the panel stays open for
  // correction.
  if (!valid_code(w.code_field)) {
    w.error = tr("Код — 6 цифр с экрана телефона.");
    return;
  }
  const std::string address = trim(w.address_field);
  backend::PairCode code{w.code_field,
                         address.empty() ? std::nullopt : std::optional<std::string>(address)};
  // Stays set until a failed code attempt is reported or the panel gives way to an outcome.
  // Meanwhile the fields are disabled and a second submission is not possible.
  w.busy = true;
  w.error.reset();
  backend_.pair(std::move(code));
}

void SettingsWindow::pairing_panel() {
  // Each state draws its own panel and returns; what is left at the end is the outcome.
  if (std::holds_alternative<std::monostate>(pairing_)) {
    if (st::primary_button(tr("Добавить телефон"))) start_pairing();
    return;
  }
  if (auto* link = std::get_if<LinkPairing>(&pairing_)) {
    // The card only notes the choice. Acting on it inside would replace pairing_ while link still
    // points into it.
    bool to_wireless = false, cancel = false;
    st::card([&] {
      st::strong(tr("Подключение телефона"));
      st::muted(
          tr("Установите на телефон приложение Olvane и наведите камеру на код — или "
             "откройте в приложении «Добавить компьютер» и введите цифры. Телефон и "
             "компьютер — в одной сети Wi-Fi."));
      st::spacing(8);
      image(link->qr);
      std::string spaced;
      // Puts a space between the digits for easier reading: "123456" is shown as "1 2 3 4 5 6".
      // The stored code is not changed.
      for (char c : link->code) {
        if (!spaced.empty()) spaced += ' ';
        spaced += c;
      }
      ImGui::PushFont(st::font(st::Font::Code));
      st::label(spaced);
      ImGui::PopFont();
      const auto now = Clock::now();
      if (now < link->deadline) {
        st::spinner();
        ImGui::SameLine();
        st::muted(tr("Ждём телефон… (код действует 5 минут)"));
        // No event marks the moment the code expires, so the panel redraws once a second and swaps
        // the waiting line for the button in time.
        request_frame(1.0);
      } else if (st::button(tr("Новый код"))) {
        if (auto offer = backend_.open_link_pairing()) {
          // Starts the state anew with a fresh code and deadline; the card ends at once because
          // link referred to the old one.
          start_link_pairing(*offer);
          return;
        }
      }
      st::spacing(8);
      if (st::button(tr("Полный режим (экран, управление, звук)…"))) to_wireless = true;
      ImGui::SameLine();
      if (st::button(tr("Отмена"))) cancel = true;
    });
    if (to_wireless) {
      // Closes the link offer itself, whereas cancelling has to do so explicitly.
      start_wireless_pairing();
    } else if (cancel) {
      backend_.close_link_pairing();
      pairing_ = std::monostate{};
    }
    return;
  }
  if (auto* w = std::get_if<WirelessPairing>(&pairing_)) {
    st::card([&] {
      st::strong(tr("Сопряжение по QR-коду"));
      st::muted(
          tr("На телефоне: Настройки → Для разработчиков → Отладка по Wi-Fi → «Подключить "
             "устройство с помощью QR-кода», и наведите камеру на код. Телефон и компьютер "
             "— в одной сети."));
      st::spacing(8);
      image(w->qr);
      st::spinner();
      ImGui::SameLine();
      st::muted(tr("Ждём сканирования… (до 2 минут)"));
    });
    st::spacing(8);
    st::card([&] {
      st::strong(tr("Или по коду"));
      st::muted(
          tr("На телефоне: Отладка по Wi-Fi → «Подключить устройство с помощью кода» и "
             "введите 6 цифр. Адрес можно не указывать — телефон найдётся в сети сам."));
      st::spacing(8);
      bool submit = false;
      if (w->busy) ImGui::BeginDisabled();
      // Six digits and the terminating zero, so ImGui accepts no seventh. The buffer is refilled
      // from the state each frame and copied back after the field is drawn.
      char code[7] = {};
      std::snprintf(code, sizeof code, "%s", w->code_field.c_str());
      ImGui::SetNextItemWidth(80);
      ImGui::InputTextWithHint("##code", tr("Код"), code, sizeof code,
                               ImGuiInputTextFlags_CallbackCharFilter, digits_only);
      inspect::note_item("field:code");
      w->code_field = code;
      ImGui::SameLine();
      char address[256] = {};
      std::snprintf(address, sizeof address, "%s", w->address_field.c_str());
      ImGui::SetNextItemWidth(220);
      if (ImGui::InputTextWithHint("##address", tr("IP-адрес и порт, необязательно"), address,
                                   sizeof address, ImGuiInputTextFlags_EnterReturnsTrue))
        submit = true;
      inspect::note_item("field:address");
      // Copied on each frame, not just on Enter, or text typed before a click on the connect
      // button would be lost.
      w->address_field = address;
      ImGui::SameLine();
      if (st::primary_button(tr("Подключить"), !w->busy)) submit = true;
      // The flag must be the same here as at BeginDisabled, or ImGui's calls would not pair up.
      // That is why the submission, which sets busy, waits until after this line.
      if (w->busy) ImGui::EndDisabled();
      if (submit && !w->busy) submit_code(*w);
      // Checked after the submission, so the spinner or the error about a malformed code appears
      // in the same frame.
      if (w->busy) {
        st::spinner();
        ImGui::SameLine();
        st::muted(tr("Подключаемся…"));
      } else if (w->error) {
        st::colored(trf("Не получилось: {}", *w->error), st::kRed);
      }
    });
    return;
  }
  // The earlier states have returned, so the variant holds an outcome. A further state added to it
  // needs its own branch above, because std::get throws on a mismatch.
  const auto& outcome = std::get<PairingOutcome>(pairing_);
  if (outcome.failed) {
    st::colored(trf("Не получилось: {}", outcome.text), st::kRed);
  } else {
    st::colored(
        trf("Подключено: {}. Телефон появится в списке через несколько секунд.", outcome.text),
        st::kGreen);
  }
  if (st::button(tr("Готово"))) pairing_ = std::monostate{};
}

// Moves the pairing state on by one message and leaves it alone when the message does not fit the
// state. It works on the variant passed in, without the window or the backend.
void apply_pairing_news(Pairing& pairing, const ui_channel::UiRequest& news) {
  if (const auto* s = std::get_if<ui_channel::PairStatus>(&news)) {
    auto* w = std::get_if<WirelessPairing>(&pairing);
    // A wireless result that comes when another panel is open is dropped, so it cannot replace
    // that panel.
    if (w == nullptr) return;
    // Success by either way ends the pairing, even if the other is still waiting.
    if (s->ok) {
      pairing = PairingOutcome{false, s->text};
    } else if (s->method == 1) {
      // A failed code attempt keeps the panel open: the fields become usable again and the QR code
      // goes on waiting. A failed QR attempt during a code attempt changes nothing, and the code's
      // own result decides.
      w->busy = false;
      w->error = s->text;
    } else if (!w->busy) {
      // The QR attempt failed while no code attempt runs: nothing is left waiting.
      pairing = PairingOutcome{true, s->text};
    }
  } else if (const auto* l = std::get_if<ui_channel::LinkPaired>(&news)) {
    // Counts only while the link panel is open; a phone that pairs at another time does not
    // disturb the page.
    if (std::holds_alternative<LinkPairing>(pairing))
      pairing = PairingOutcome{false, "«" + one_line(l->name) + "»"};
  }
}

void SettingsWindow::on_request(const ui_channel::UiRequest& request) {
  // Each request is passed on unfiltered; kinds other than the two pairing messages have no effect
  // there.
  apply_pairing_news(pairing_, request);
}

// ---- Notifications ----

void SettingsWindow::notifications_page() {
  st::heading(tr("Уведомления"));
  st::muted(
      tr("Приложения, от которых приходили уведомления. Выключенные не показываются на "
         "компьютере."));
  st::spacing(8);
  auto config = backend_.config();
  std::map<std::string, std::string> apps;  // package → name
  for (auto& [package, name] : backend_.seen_apps()) apps[package] = name;
  const auto muted = config->with([](const config::Config& c) { return c.notifications.muted; });
  // A muted app that is not among the seen ones still needs a row, or it could not be switched on
  // again. It goes by its package name; try_emplace keeps a real name that is already there.
  for (const auto& package : muted) apps.try_emplace(package, package);
  std::vector<std::pair<std::string, std::string>> rows(apps.begin(), apps.end());
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
  };
  // The rows come out of the map ordered by package, and a stable sort keeps that order among apps
  // of the same name, so rows do not swap between frames.
  std::stable_sort(rows.begin(), rows.end(),
                   [&](const auto& a, const auto& b) { return lower(a.second) < lower(b.second); });
  if (rows.empty()) st::muted(tr("Пока не было ни одного уведомления."));
  bool changed = false;
  for (const auto& row : rows) {
    // Plain references: clang 14 cannot capture structured bindings in a lambda.
    const std::string& package = row.first;
    const std::string& name = row.second;
    ImGui::PushID(package.c_str());
    st::card([&] {
      st::label(one_line(name));
      ImGui::SameLine();
      ImGui::PushStyleColor(ImGuiCol_Text, st::kSecondary);
      st::label(one_line(package));
      ImGui::PopStyleColor();
      // A checkbox without a visible label is a square of the frame's height, which is therefore
      // the width to reserve.
      right_aligned(ImGui::GetFrameHeight());
      // The checkbox shows the opposite of what is stored: the configuration lists muted packages,
      // so switching on removes one. The rows test a copy of that list taken before the loop.
      bool on = !muted.contains(package);
      if (st::checkbox("##on", &on)) {
        config->with([&](config::Config& c) {
          if (on) {
            c.notifications.muted.erase(package);
          } else {
            c.notifications.muted.insert(package);
          }
        });
        changed = true;
      }
    });
    ImGui::PopID();
    st::spacing(8);
  }
  // One save after the loop covers whatever the rows changed, and a frame without a click writes
  // nothing.
  if (changed) backend_.save_config();
}

// ---- Video ----

void SettingsWindow::video_page() {
  st::heading(tr("Видео"));
  st::muted(tr("Качество трансляции экрана. Применяется к окнам, открытым после изменения."));
  st::spacing(8);
  auto config = backend_.config();
  const auto before = config->with([](const config::Config& c) { return c.video; });
  auto video = before;
  st::card([&] {
    // The original size is stored as 0, a value of its own rather than a length in pixels.
    choice_row<std::uint32_t>(tr("Размер (длинная сторона)"),
                              {{"1280", 1280}, {"1920", 1920}, {"2560", 2560}, {tr("Исходный"), 0}},
                              video.max_size);
  });
  st::spacing(8);
  st::card([&] {
    choice_row<std::uint32_t>(
        tr("Битрейт"),
        {{tr("4 Мбит/с"), 4000000}, {tr("8 Мбит/с"), 8000000}, {tr("16 Мбит/с"), 16000000}},
        video.bit_rate);
  });
  st::spacing(8);
  st::card([&] {
    choice_row<std::uint32_t>(tr("Частота кадров"), {{"30", 30}, {"60", 60}}, video.max_fps);
  });
  // The page runs on each frame, so without this comparison with the copy taken at the start it
  // would write the configuration all the time.
  if (video.max_size != before.max_size || video.bit_rate != before.bit_rate ||
      video.max_fps != before.max_fps) {
    // Writes just the three fields offered here; other video settings keep their current values.
    config->with([&](config::Config& c) {
      c.video.max_size = video.max_size;
      c.video.bit_rate = video.bit_rate;
      c.video.max_fps = video.max_fps;
    });
    backend_.save_config();
  }
}

// ---- General ----

void SettingsWindow::general_page() {
  st::heading(tr("Общие"));
  st::spacing(8);
  st::card([&] {
    // Asked from the system on each frame and not kept in the configuration, so a change made
    // outside the program shows up too.
    bool autostart = shell::autostart_on();
    if (st::checkbox(tr(texts::autostart()), &autostart)) shell::set_autostart(autostart);
    st::muted(tr(texts::tray_hint()));
  });
  st::spacing(8);
  auto config = backend_.config();
  st::card([&] {
    st::strong(tr("Язык"));
    std::string language = config->with([](const config::Config& c) { return c.ui.language; });
    if (choice_row<std::string>(
            "", {{tr("Как в системе"), "auto"}, {"Русский", "ru"}, {"English", "en"}}, language)) {
      // Loads the new language at once, so texts drawn after this line already use it; "auto" is
      // resolved with the system's language, given as the second argument.
      i18n::init(language, shell::ui_language());
      config->with([&](config::Config& c) { c.ui.language = language; });
      backend_.save_config();
    }
    st::muted(tr("Полностью — после перезапуска Olvane."));
  });
  // Without a configured update site the page ends here, and the whole updates card is left out.
  if (!backend_.update_site_configured()) return;
  st::spacing(8);
  st::card([&] {
    st::strong(tr("Обновления"));
    st::label(trf("Установлена версия {}.", core::version_label()));
    bool check = config->with([](const config::Config& c) { return c.update.check; });
    if (st::checkbox(tr("Проверять обновления раз в день"), &check)) {
      config->with([&](config::Config& c) { c.update.check = check; });
      backend_.save_config();
    }
    const auto state = backend_.update_state();
    // Tells whether a button is already on this line, so that the check button joins it instead of
    // starting a new line.
    bool row = false;
    // An installed copy can update itself; any other copy is told about the version and gets a
    // button to the download page.
    if (state.available && state.installed) {
      if (st::primary_button(trf("Обновить до {}", *state.available).c_str(), !state.busy))
        backend_.install_update();
      row = true;
    } else if (state.available) {
      st::label(trf("Доступна версия {}.", *state.available));
      ImGui::SameLine();
      if (st::button(tr("Открыть страницу загрузки")) && state.download_page) {
        // The address is copied into the worker, since state ends with this frame. A failure goes
        // to the log and not to the page.
        spawn_worker([page = *state.download_page] {
          if (auto opened = shell::open_uri(page); !opened) log::warn("open: " + opened.error());
        });
      }
      row = true;
    }
    if (row) ImGui::SameLine();
    if (st::button(tr("Проверить сейчас"), !state.busy)) backend_.check_update_now();
    if (state.busy) {
      ImGui::SameLine();
      st::spinner();
    }
    if (state.message) st::muted(*state.message);
  });
}

// ---- Bluetooth and Webcam ----

void SettingsWindow::bt_refresh() {
  {
    std::lock_guard lk(shared_->mu);
    // Marked before the worker starts: the page scans when nothing is loaded yet, and a next frame
    // would otherwise begin a second scan.
    shared_->bt.devices = BtView::Loading{};
  }
  spawn_worker([backend = backend_, shared = shared_, waker = waker_] {
    auto found = backend.bt_devices();
    {
      std::lock_guard lk(shared->mu);
      if (found) {
        // The variant holds either the list or the error text, so the page can tell a failed scan
        // from an empty list.
        shared->bt.devices = std::move(*found);
      } else {
        shared->bt.devices = std::move(found.error());
      }
    }
    shared->news = true;
    (void)waker.wake();
  });
}

void SettingsWindow::bt_switch(const std::string& id, bool enable) {
  {
    std::lock_guard lk(shared_->mu);
    // Holds the id of the one device being switched. The page puts the spinner on that row and
    // disables the buttons of all rows.
    shared_->bt.busy = id;
    shared_->bt.result.reset();
  }
  spawn_worker([backend = backend_, shared = shared_, waker = waker_, id, enable] {
    // Starts as the answer for switching off; the branches for switching on replace its text, or
    // the whole result on an error.
    BtView::Result result{true, tr("Выключено.")};
    if (enable) {
      auto connected = backend.bt_audio_enable(id);
      if (!connected) {
        result = {false, connected.error()};
      } else if (*connected) {
        result.text = tr("Подключено — включите музыку на телефоне.");
      } else {
        result.text =
            tr("Включено, но телефон не ответил: включите на нём Bluetooth или "
               "подключите его из меню Bluetooth телефона.");
      }
    } else {
      backend.bt_audio_disable(id);
    }
    {
      std::lock_guard lk(shared->mu);
      // Cleared under the same lock that stores the result, so no frame sees the device idle with
      // its result still missing.
      shared->bt.busy.reset();
      shared->bt.result = std::move(result);
    }
    shared->news = true;
    (void)waker.wake();
  });
}

void SettingsWindow::bluetooth_page() {
  st::heading(tr("Звук по Bluetooth"));
  st::muted(tr(texts::bluetooth_intro()));
  st::spacing(8);
  BtView bt;
  {
    std::lock_guard lk(shared_->mu);
    // Copied so that the drawing below, which asks the backend about each device, does not hold up
    // a worker. The lock is also free again before bt_refresh takes it.
    bt = shared_->bt;
  }
  if (std::holds_alternative<BtView::NotLoaded>(bt.devices)) {
    bt_refresh();
    // bt_refresh changed the shared record, not this copy; without this line the first frame would
    // show neither a spinner nor a list.
    bt.devices = BtView::Loading{};
  }
  st::card([&] {
    st::strong(tr("1. Сопрягите телефон с компьютером"));
    st::muted(tr(texts::bluetooth_step1()));
    if (shell::bluetooth_settings_available() && st::button(tr("Открыть настройки Bluetooth"))) {
      shell::open_bluetooth_settings();
    }
  });
  st::spacing(8);
  // Clicks are collected while drawing and carried out at the end, so the whole page shows one and
  // the same state.
  std::optional<std::pair<std::string, bool>> request;
  bool refresh = false;
  st::card([&] {
    st::strong(tr("2. Включите звук с телефона"));
    if (std::holds_alternative<BtView::Loading>(bt.devices)) {
      st::spinner();
      ImGui::SameLine();
      st::muted(tr("Ищем сопряжённые устройства…"));
    } else if (const auto* error = std::get_if<std::string>(&bt.devices)) {
      st::colored(trf("Недоступно: {}", *error), st::kRed);
    } else if (const auto* list = std::get_if<std::vector<backend::BtDevice>>(&bt.devices)) {
      if (list->empty()) {
        st::muted(
            tr("Нет сопряжённых устройств, которые умеют передавать звук. Сопрягите "
               "телефон (шаг 1) и нажмите «Обновить»."));
      }
      for (const auto& device : *list) {
        ImGui::PushID(device.id.c_str());
        const auto [enabled, playing] = backend_.bt_audio_state(device.id);
        st::status_dot(playing, true);
        ImGui::SameLine();
        ImGui::AlignTextToFramePadding();
        st::label(one_line(device.name, 60));
        ImGui::SameLine();
        ImGui::PushStyleColor(ImGuiCol_Text, st::kSecondary);
        st::label(playing   ? tr("звук идёт сюда")
                  : enabled ? tr("включено, ждёт телефон")
                            : tr("выключено"));
        ImGui::PopStyleColor();
        const bool any_busy = bt.busy.has_value();
        // An empty optional equals no id, so the spinner appears on no row while nothing is being
        // switched.
        if (bt.busy == device.id) {
          right_aligned(ImGui::GetTextLineHeight());
          st::spinner();
        } else if (enabled) {
          // Adds up the buttons drawn below: always the one for switching off, and before it the
          // connect button with its gap while the phone is not playing.
          float right = button_width(tr("Выключить"));
          if (!playing) right += button_width(tr("Подключить")) + ImGui::GetStyle().ItemSpacing.x;
          right_aligned(right);
          if (!playing) {
            if (st::button(tr("Подключить"), !any_busy)) request.emplace(device.id, true);
            ImGui::SameLine();
          }
          if (st::button(tr("Выключить"), !any_busy)) request.emplace(device.id, false);
        } else {
          right_aligned(button_width(tr("Включить")));
          if (st::primary_button(tr("Включить"), !any_busy)) request.emplace(device.id, true);
        }
        ImGui::PopID();
      }
      // Whether a phone plays changes without an event here.
      request_frame(2.0);
    }
    if (bt.result) {
      if (bt.result->ok) {
        st::colored(bt.result->text, st::kGreen);
      } else {
        st::colored(trf("Не получилось: {}", bt.result->text), st::kRed);
      }
    }
    st::spacing(4);
    // Disabled during a scan and during a switch, so that a second worker does not overwrite the
    // record of the first.
    refresh = st::button(tr("Обновить"), !bt.busy.has_value() &&
                                             !std::holds_alternative<BtView::Loading>(bt.devices));
  });
  st::spacing(8);
  st::muted(
      tr("Включённые устройства Olvane подключает сам при запуске. Если телефон был далеко "
         "— подключите его из меню Bluetooth телефона или кнопкой «Подключить»."));
  if (refresh) bt_refresh();
  if (request) bt_switch(request->first, request->second);
}

void SettingsWindow::webcam_page() {
  st::heading(tr("Веб-камера"));
  st::muted(tr(texts::webcam_intro()));
  st::spacing(8);
  const double now = ImGui::GetTime();
  // Asks the backend about once a second at most, however often the page is drawn. The first visit
  // fills the value, which the setup card dereferences, so this has to stay ahead of the cards.
  if (!webcam_setup_ || now - webcam_checked_at_ > 1.0) {
    webcam_setup_ = backend_.webcam_setup();
    webcam_checked_at_ = now;
  }
  // The camera service may come or go while the page is open.
  request_frame(1.0);
  webcam_setup_card();
  st::spacing(8);
  webcam_camera_card();
  st::spacing(8);
  webcam_mic();
  st::spacing(8);
  webcam_phones();
}

void SettingsWindow::webcam_setup_card() {
  const auto job = backend_.webcam_setup_state();
  st::card([&] {
    using S = backend::WebcamSetup;
    switch (*webcam_setup_) {
      case S::Unsupported:
        st::colored(tr(texts::webcam_unavailable()), st::kRed);
        st::muted(tr(texts::webcam_unavailable_why()));
        break;
      case S::NotInstalled:
      case S::NeedsInstall:
        // Both states share one card and one install action; the heading alone tells a first
        // installation from a renewal.
        st::strong(*webcam_setup_ == S::NotInstalled ? tr("Виртуальная камера не установлена")
                                                     : tr("Виртуальную камеру нужно обновить"));
        st::muted(tr(texts::webcam_install_hint()));
        // A running job disables the button, so the installation cannot be started twice.
        if (st::primary_button(tr("Установить"), !job.running)) {
          backend_.install_webcam();
          webcam_checked_at_ = -10;  // checked again on the next frame
        }
        if (job.running) {
          ImGui::SameLine();
          st::spinner();
        }
        break;
      case S::Ready:
        st::colored(tr("Виртуальная камера установлена"), st::kGreen);
        break;
    }
    if (job.message) st::colored(*job.message, st::kRed);
  });
}

void SettingsWindow::webcam_camera_card() {
  auto config = backend_.config();
  const auto before = config->with([](const config::Config& c) { return c.webcam; });
  auto cam = before;
  st::card([&] {
    if (choice_row<bool>(tr("Камера:"), {{tr("Фронтальная"), true}, {tr("Основная"), false}},
                         cam.front)) {
      // Unlike the rows below, the choice of camera is stored, saved and applied on its own, and
      // it writes just this field.
      config->with([&](config::Config& c) { c.webcam.front = cam.front; });
      backend_.save_config();
      backend_.restart_webcams();
    }
    bool changed = false;
    // The rows are joined with |= and not ||, which would stop evaluating after a change and leave
    // the remaining rows undrawn for that frame.
    changed |= choice_row<std::uint32_t>(
        tr("Разрешение:"), {{"480p", 480}, {"720p", 720}, {"1080p", 1080}}, cam.height);
    changed |= choice_row<bool>(tr("Формат кадра:"), {{"16:9", true}, {"4:3", false}}, cam.wide);
    changed |= choice_row<std::uint32_t>(tr("Частота кадров:"),
                                         {{"15", 15}, {"30", 30}, {"60", 60}}, cam.max_fps);
    changed |= choice_row<std::uint32_t>(
        tr("Поворот:"), {{"0°", 0}, {"90°", 90}, {"180°", 180}, {"270°", 270}}, cam.rotation);
    changed |= st::checkbox(tr("Отразить по горизонтали (как в зеркале)"), &cam.mirror);
    if (changed) {
      config->with([&](config::Config& c) {
        c.webcam.height = cam.height;
        c.webcam.wide = cam.wide;
        c.webcam.max_fps = cam.max_fps;
        c.webcam.rotation = cam.rotation;
        c.webcam.mirror = cam.mirror;
      });
      backend_.save_config();
      // Follows the writing of the fields, so that a restarted webcam can find the new settings.
      backend_.restart_webcams();
    }
    st::muted(tr("Если веб-камера уже включена, она сразу перезапустится с новой камерой."));
  });
}

void SettingsWindow::webcam_mic() {
  const auto job = backend_.cable_setup_state();
  const auto present = backend_.cable_present();
  st::card([&] {
    st::strong(tr("Микрофон телефона"));
    // Any other answer than Present leads to the offer to create the microphone.
    if (present == backend::CablePresence::Present) {
      auto config = backend_.config();
      bool mic = config->with([](const config::Config& c) { return c.webcam.mic; });
      if (st::checkbox(tr("Передавать вместе с камерой"), &mic)) {
        config->with([&](config::Config& c) { c.webcam.mic = mic; });
        // The setting is stored first and the webcams restarted after it, in the same order as on
        // the camera card.
        backend_.save_config();
        backend_.restart_webcams();
      }
      st::muted(tr("В Zoom, Teams, Telegram и браузере выберите микрофон «Olvane microphone»."));
      if (st::button(tr("Удалить микрофон"), !job.running)) backend_.remove_cable();
    } else {
      st::muted(
          tr("В системе нет микрофона, в который можно передать звук телефона. Olvane "
             "создаст виртуальный микрофон «Olvane microphone» в звуковом сервере "
             "PipeWire: пока работает веб-камера, в нём звучит микрофон телефона, и "
             "любое приложение может его выбрать. Он есть, пока работает Olvane."));
      // Without a sound server there is nothing to make it in; the setup card says why.
      const bool server = webcam_setup_ != backend::WebcamSetup::Unsupported;
      if (st::primary_button(tr("Создать микрофон"), server && !job.running))
        backend_.install_cable();
    }
    if (job.running) {
      ImGui::SameLine();
      st::spinner();
    }
    if (job.message) st::muted(*job.message);
  });
}

void SettingsWindow::webcam_phones() {
  const auto job = backend_.webcam_job_state();
  std::vector<backend::PhoneEntry> phones;
  for (auto& e : backend_.phones()) {
    // Moves the wanted entries out of the backend's answer; phones without a screen, those in
    // basic mode for example, are not listed here.
    if (e.screen) phones.push_back(std::move(e));
  }
  if (phones.empty()) st::muted(tr("Нет телефонов в полном режиме."));
  for (const auto& e : phones) {
    ImGui::PushID(e.serial.c_str());
    st::card([&] {
      st::strong(one_line(e.name));
      if (backend_.webcam_on(e.serial)) {
        // A click during a running job is ignored. The same toggle call serves both directions, so
        // a second one could undo the first.
        if (st::button(tr("Выключить")) && !job.running) backend_.toggle_webcam(e.serial);
        if (job.running) {
          ImGui::SameLine();
          st::spinner();
        }
        if (shell::camera_app_available()) {
          ImGui::SameLine();
          if (st::button(tr("Проверить камеру"))) shell::open_camera_app();
          st::tooltip(tr(texts::webcam_check_hint()));
        }
        ImGui::SameLine();
        ImGui::AlignTextToFramePadding();
        st::colored(tr("работает"), st::kGreen);
      } else {
        // A webcam can be started when the setup is ready, while one already on can be stopped
        // whatever the setup says, as the other branch does not test it.
        const bool ready = webcam_setup_ == backend::WebcamSetup::Ready;
        if (st::primary_button(tr("Включить"), ready) && !job.running) {
          backend_.toggle_webcam(e.serial);
        }
        if (job.running) {
          ImGui::SameLine();
          st::spinner();
        }
      }
    });
    ImGui::PopID();
    st::spacing(8);
  }
  if (job.message) st::colored(*job.message, st::kRed);
}

// ---- Diagnostics ----

void SettingsWindow::recheck(bool open_port) {
  {
    std::lock_guard lk(shared_->mu);
    // Disables the check buttons until the worker replaces the whole record. The previous findings
    // stay visible meanwhile, since just this flag and the port message are touched.
    shared_->diag.checking = true;
    shared_->diag.port_message.reset();
  }
  // Prefers the port in use over the configured one. They differ after a new port was saved and
  // before the restart, and the firewall has to be checked for the one now listening.
  const std::uint16_t port = backend_.link_port().value_or(
      backend_.config()->with([](const config::Config& c) { return c.link.port; }));
  spawn_worker([backend = backend_, shared = shared_, waker = waker_, open_port, port] {
    Diag found;
    // Opening comes before the check, so the result shown already includes the new rule. A failure
    // is kept as a message and the check goes on.
    if (open_port) {
      if (auto opened = shell::firewall::open(port); !opened) found.port_message = opened.error();
    }
    const auto fw = shell::firewall::check(port);
    using R = shell::firewall::FirewallRule;
    // The mapping never yields None, which is thus left to mean that no check has finished yet; an
    // unexpected answer becomes Unknown.
    found.firewall = fw.rule == R::Present      ? Diag::Firewall::Present
                     : fw.rule == R::Missing    ? Diag::Firewall::Missing
                     : fw.rule == R::NoFirewall ? Diag::Firewall::NoFirewall
                                                : Diag::Firewall::Unknown;
    found.firewall_name = fw.firewall;
    found.networks = shell::firewall::network_categories();
    found.adb = backend.adb_answers() ? Diag::Adb::Yes : Diag::Adb::No;
    found.toasts_problem = backend.notifications_problem();
    found.toasts_known = true;
    found.checking = false;
    {
      std::lock_guard lk(shared->mu);
      // Replaces the record in one step, so the page sees either the old findings or the complete
      // new ones. This also ends the checking state.
      shared->diag = std::move(found);
    }
    shared->news = true;
    (void)waker.wake();
  });
}

void SettingsWindow::diagnostics_page() {
  st::heading(tr("Диагностика"));
  st::muted(tr("Проверка того, что нужно для связи с телефонами, и кнопки, которые это чинят."));
  st::spacing(8);
  Diag d;
  {
    std::lock_guard lk(shared_->mu);
    d = shared_->diag;
  }
  // The first visit starts a check by itself. The flag is set on the local copy too, which
  // disables the buttons in this very frame.
  if (d.firewall == Diag::Firewall::None && !d.checking) {
    recheck(false);
    d.checking = true;
  }
  bool open_port = false, again = false;
  st::card([&] {
    st::strong(tr("Свой канал (базовый режим)"));
    if (auto port = backend_.link_port()) {
      st::muted(trf("Слушает порт TCP {}.", *port));
    } else {
      st::colored(tr("Не запущен: порт занят другой программой — смените порт ниже."), st::kRed);
    }
    switch (d.firewall) {
      case Diag::Firewall::None:
        st::colored(tr(texts::firewall_checking()), st::kGreen);
        break;
      case Diag::Firewall::Present:
        st::colored(trf(texts::firewall_present(), d.firewall_name), st::kGreen);
        break;
      case Diag::Firewall::Missing:
        st::colored(trf(texts::firewall_missing(), d.firewall_name), st::kRed);
        break;
      case Diag::Firewall::Unknown:
        st::colored(tr(texts::firewall_unknown()), st::kRed);
        break;
      case Diag::Firewall::NoFirewall:
        st::colored(tr(texts::firewall_none()), st::kGreen);
        break;
    }
    if (!d.networks) {
      // Before the first check has finished the list is missing as well, and that is not yet a
      // reason to report it as unknown.
      if (d.firewall != Diag::Firewall::None) st::muted(tr(texts::networks_unknown()));
    } else {
      for (const auto& category : *d.networks)
        if (category == "Public") st::colored(tr(texts::public_network()), st::kRed);
    }
    // With no firewall there is nothing to open, so the button is not drawn at all; during a check
    // it is drawn but disabled.
    if (d.firewall != Diag::Firewall::NoFirewall &&
        st::button(tr("Открыть порт (нужны права администратора)"), !d.checking))
      open_port = true;
    if (d.port_message) st::colored(trf("Не получилось: {}", *d.port_message), st::kRed);
    st::spacing(6);
    // Taken from the configuration once and then kept as the user's draft, so later frames do not
    // overwrite an edit that has not been saved.
    if (!port_)
      port_ = backend_.config()->with([](const config::Config& c) { return c.link.port; });
    int value = *port_;
    ImGui::AlignTextToFramePadding();
    st::label(tr("Порт:"));
    ImGui::SameLine();
    ImGui::SetNextItemWidth(100);
    // The clamp also applies to typed numbers, so the value stays within 1024 to 65535 and fits 16
    // bits without loss.
    if (ImGui::DragInt("##port", &value, 0.25f, 1024, 65535, "%d", ImGuiSliderFlags_AlwaysClamp))
      port_ = static_cast<std::uint16_t>(value);
    ImGui::SameLine();
    if (st::button(tr("Сохранить"))) {
      // Stores the draft only; the link goes on listening on its present port, which the line at
      // the top of the card keeps showing.
      backend_.config()->with([&](config::Config& c) { c.link.port = *port_; });
      backend_.save_config();
    }
    st::muted(tr("Новый порт — после перезапуска Olvane; телефоны найдут его сами."));
  });
  st::spacing(8);
  st::card([&] {
    st::strong(tr("Отладка (полный режим)"));
    switch (d.adb) {
      case Diag::Adb::Unknown:
        st::colored(tr("ADB: проверяется…"), st::kGreen);
        break;
      case Diag::Adb::Yes:
        st::colored(tr("ADB работает"), st::kGreen);
        break;
      case Diag::Adb::No:
        st::colored(tr("ADB не отвечает — переустановите Olvane"), st::kRed);
        break;
    }
  });
  st::spacing(8);
  st::card([&] {
    st::strong(tr("Полный режим: кабель и Wi-Fi"));
    const auto statuses = backend_.adb_statuses();
    if (statuses.empty()) st::muted(tr("Нет телефонов в полном режиме."));
    for (const auto& [serial, status] : statuses) {
      // The answer for each phone depends on how it is reached, so text and colour come as a pair
      // from adb_line.
      const auto [text, color] = adb_line(status);
      st::colored(one_line(serial, 60) + ": " + text, color);
    }
  });
  st::spacing(8);
  st::card([&] {
    st::strong(tr("Уведомления"));
    // An absent problem means "all well" only after a check, so this flag has to be asked first.
    if (!d.toasts_known) {
      st::colored(tr(texts::toasts_checking()), st::kGrey);
    } else if (!d.toasts_problem) {
      st::colored(tr(texts::toasts_ok()), st::kGreen);
    } else {
      st::colored(trf("Уведомления не показываются: {}", *d.toasts_problem), st::kRed);
    }
    for (const auto& row : backend_.link_statuses()) {
      const std::string label = trf("Приложение на «{}»{}", one_line(row.key),
                                    row.connected ? "" : " (не в сети, последняя проверка)");
      // A phone whose app has not reported yet has no permissions to judge, so its row ends here
      // in grey.
      if (!row.status) {
        st::colored(trf("{}: проверки ещё не было — обновите и откройте Olvane на телефоне", label),
                    st::kGrey);
        continue;
      }
      std::vector<std::string> problems;
      if (!row.status->notification_access)
        problems.emplace_back(tr("нет доступа к уведомлениям — уведомления не приходят"));
      if (!row.status->battery_unrestricted)
        problems.emplace_back(tr("ограничена работа в фоне — связь будет рваться"));
      if (!row.status->post_notifications)
        problems.emplace_back(tr("приложению запрещено показывать свои уведомления"));
      if (!row.status->sms)
        problems.emplace_back(tr("нет разрешения на SMS — ответить на SMS нельзя"));
      if (problems.empty()) {
        st::colored(trf("{}: всё разрешено", label), st::kGreen);
      } else {
        std::string joined;
        // The separator goes before each item except the first: two problems read "a; b".
        for (const auto& p : problems) joined += (joined.empty() ? "" : "; ") + p;
        // Missing access to notifications turns the line red because none can arrive without it;
        // the other gaps cost single functions and stay grey.
        st::colored(trf("{}: {} (исправить — в Olvane на телефоне)", label, joined),
                    row.status->notification_access ? st::kGrey : st::kRed);
      }
    }
  });
  st::spacing(8);
  st::card([&] {
    st::strong(tr("Телефоны"));
    for (const auto& e : backend_.phones()) st::label(one_line(e.name) + " — " + mode_text(e));
  });
  st::spacing(8);
  if (st::button(tr("Проверить снова"), !d.checking)) again = true;
  // Carried out after all cards are drawn. Opening the port includes a full check, so a simple one
  // is not started as well.
  if (open_port) {
    recheck(true);
  } else if (again) {
    recheck(false);
  }
}

}  // namespace olvane::ui
