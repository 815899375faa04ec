// The mirror window: one phone's screen, live, with a toolbar of the phone's buttons; the
// user's mouse, wheel and keys become the phone's touch, scroll, key and text input.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "backend/backend.h"
#include "ui/mirror_input.h"
#include "ui/texture.h"
#include "ui/window.h"
#include "ui_channel/ui_request.h"
#include "ui_channel/waker.h"

namespace olvane::ui {

class MirrorWindow final : public View {
 public:
  // Starts streaming the screen of the running session `serial`. `sound_on` tells whether the
  // phone's sound plays on the desktop; the sound button asks the UI thread to switch it.
  MirrorWindow(const backend::Backend& backend, std::string serial, ui_channel::UiSender ui,
               ui_channel::Waker waker, std::function<bool()> sound_on);
  ~MirrorWindow() override;

  std::string title() const override { return title_; }
  bool can_maximise() const override { return true; }
  // Narrow enough for a tall phone's picture on a small monitor, with the toolbar's icons.
  std::pair<int, int> min_size() const override { return {240, 240}; }
  void draw() override;
  void on_event(const SDL_Event& event) override;
  bool take_news() override { return news_->exchange(false); }
  bool ended() const override;

 private:
  void show_newest();
  void toolbar();
  void screen();
  void key(int keycode);  // pressed and released at once
  void touch(const std::optional<mirror::TouchMessage>& m) const;

  std::string serial_;
  std::string title_;
  control::Sender control_;
  ui_channel::UiSender ui_;
  std::function<bool()> sound_on_;
  std::shared_ptr<std::atomic<bool>> news_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<backend::ScreenFeed> feed_;  // none when the phone was gone already
  Texture texture_;
  std::optional<mirror::Size> last_size_;
  // Where the last frame drew the picture area and the picture in it.
  mirror::Rect area_;
  mirror::Rect picture_;
  mirror::Touch touch_;
  float wheel_h_ = 0;
  float wheel_v_ = 0;
  bool first_scroll_logged_ = false;
  std::optional<std::string> problem_;  // why the picture cannot show
  // Per picture shown, in microseconds: from its access unit's arrival to its texture
  // uploaded, and the decoding, conversion and upload parts of that.
  struct Timing {
    long long latency = 0;
    long long decode = 0;
    long long convert = 0;
    long long upload = 0;
  };
  std::deque<Timing> timings_;
  long long pictures_ = 0;
};

}  // namespace olvane::ui
