// The phone's camera as the desktop's webcam, as processes: the simulated phone's camera
// stream → the feeder → the frame channel → olvane-vcam → a PipeWire capture by GStreamer,
// in a private sound server. Pictures are four coloured quadrants, so that where each colour
// lands tells whether the picture was cut, turned, mirrored and fitted right.
#include <gmock/gmock.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "support.h"
#include "support/child_process.h"
#include "support/dbus_session.h"
#include "support/wav.h"

namespace olvane::backend::test {
namespace {

namespace fs = std::filesystem;
using olvane::test::Child;

struct Rgb {
  int r, g, b;
};
// Top left, top right, bottom left, bottom right.
constexpr Rgb kRed{230, 30, 30}, kGreen{30, 200, 30}, kBlue{30, 30, 230}, kWhite{235, 235, 235};
constexpr Rgb kBlack{0, 0, 0};

std::string hex(Rgb c) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%02X%02X%02X", c.r, c.g, c.b);
  return text;
}

// Camera clips of the four quadrants in the sizes the webcam asks for, named as the
// simulator wants; made once for all tests. The back camera has a smaller 4:3 clip too, with
// the colours turned a half turn: the one a camera that changes its picture size switches to.
const fs::path& clips() {
  static const fs::path folder = [] {
    const fs::path dir =
        fs::temp_directory_path() / ("olvane-webcam-clips-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    struct ClipSpec {
      const char* facing;
      int w, h;
      std::array<Rgb, 4> colours;
    };
    std::vector<ClipSpec> specs;
    for (const char* facing : {"camera-back", "camera-front"}) {
      for (auto [w, h] : {std::pair(1280, 720), std::pair(960, 720)}) {
        specs.push_back({facing, w, h, {kRed, kGreen, kBlue, kWhite}});
      }
    }
    specs.push_back({"camera-back", 640, 480, {kWhite, kBlue, kGreen, kRed}});
    for (const auto& [facing, w, h, colours] : specs) {
      const std::string half = std::to_string(w / 2) + "x" + std::to_string(h / 2);
      std::vector<std::string> argv{"ffmpeg",    "-nostdin", "-hide_banner",
                                    "-loglevel", "error",    "-y"};
      for (Rgb c : colours) {
        argv.insert(argv.end(),
                    {"-f", "lavfi", "-i", "color=c=" + hex(c) + ":s=" + half + ":r=30:d=2"});
      }
      argv.insert(argv.end(),
                  {"-filter_complex", "[0][1]hstack[t];[2][3]hstack[b];[t][b]vstack,format=yuv420p",
                   "-c:v", "libx264", "-preset", "ultrafast", "-profile:v", "baseline",
                   "-x264-params", "keyint=30:min-keyint=30:scenecut=0:aud=1", "-f", "h264",
                   (dir / (std::string(facing) + "-" + std::to_string(w) + "x" + std::to_string(h) +
                           "-30fps.h264"))
                       .string()});
      olvane::test::run(argv, "/dev/null");
    }
    return dir;
  }();
  return folder;
}

// One captured NV12 picture.
struct Capture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> bytes;

  // The colour at (x, y), from the BT.601 limited-range equations.
  Rgb at(int x, int y) const {
    const double Y = bytes[static_cast<std::size_t>(y) * width + x] - 16;
    const std::size_t uv = static_cast<std::size_t>(width) * height +
                           static_cast<std::size_t>(y / 2) * width + (x / 2) * 2;
    const double U = bytes[uv] - 128, V = bytes[uv + 1] - 128;
    auto clamp = [](double v) { return static_cast<int>(std::lround(std::clamp(v, 0.0, 255.0))); };
    return {clamp(1.164 * Y + 1.596 * V), clamp(1.164 * Y - 0.392 * U - 0.813 * V),
            clamp(1.164 * Y + 2.017 * U)};
  }
  bool near(int x, int y, Rgb want) const {
    const Rgb got = at(x, y);
    return std::abs(got.r - want.r) < 40 && std::abs(got.g - want.g) < 40 &&
           std::abs(got.b - want.b) < 40;
  }
};

std::ostream& operator<<(std::ostream& out, Rgb c) {
  return out << "(" << c.r << ", " << c.g << ", " << c.b << ")";
}

class WebcamTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    start_sound();
  }

  // The private sound server; its clients find it through the environment.
  void start_sound() {
    sound_ = Child({olvane::test::kSystemPython, OLVANE_SOUND_SERVER, "serve",
                    (dir_.path() / "sound").string()},
                   dir_.path() / "sound.log", true);
    const std::string text = sound_.text_until_line("ready");
    ASSERT_THAT(text, testing::HasSubstr("ready")) << "the sound server did not start";
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) {
        ::setenv(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 1);
      }
    }
  }

  void TearDown() override {
    BackendTest::TearDown();
    sound_.stop();
  }

  BackendOptions webcam_options() {
    auto o = options();
    o.webcam_folder = dir_.path() / "webcam";
    o.camera_host = OLVANE_VCAM_PROGRAM;
    return o;
  }

  Backend& start_phone(config::WebcamConfig webcam = {.mic = false},
                       const std::string& phone_extra = "") {
    start_sim({"--clips", clips().string(), "--phone", "R58M123,usb,model=Pixel 7" + phone_extra});
    config::Config c;
    c.devices["R58M123"] = config::DeviceConfig{{}, true};
    webcam.front = false;
    c.webcam = webcam;
    auto& b = start(std::move(c), webcam_options());
    EXPECT_TRUE(wait_log("Pixel 7: connected"));
    EXPECT_TRUE(eventually([&] { return b.phone("R58M123").has_value(); }));
    return b;
  }

  // One picture from the camera node as a camera application would take it; nothing when
  // none came within a few seconds.
  std::optional<Capture> capture(int width, int height) {
    const fs::path file = dir_.path() / "capture.nv12";
    fs::remove(file);
    const auto out = olvane::test::run({"timeout", "10", "gst-launch-1.0", "-q", "pipewiresrc",
                                        "target-object=olvane_camera", "num-buffers=2", "!",
                                        "video/x-raw,format=NV12,width=" + std::to_string(width) +
                                            ",height=" + std::to_string(height),
                                        "!", "filesink", "location=" + file.string()},
                                       dir_.path() / "gst.log");
    if (out.status != 0) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    Capture c{width, height, {std::istreambuf_iterator<char>(in), {}}};
    const std::size_t one = static_cast<std::size_t>(width) * height * 3 / 2;
    if (c.bytes.size() < one) return std::nullopt;
    // The second picture: the first may be from before the stream settled.
    c.bytes.erase(c.bytes.begin(), c.bytes.end() - static_cast<std::ptrdiff_t>(one));
    return c;
  }

  // Waits for a capture that satisfies `check`; the last capture's colours when none did.
  testing::AssertionResult await_picture(int width, int height,
                                         const std::function<bool(const Capture&)>& check,
                                         const std::vector<std::pair<int, int>>& points) {
    std::optional<Capture> last;
    const bool ok = olvane::test::eventually(
        [&] {
          last = capture(width, height);
          return last && check(*last);
        },
        std::chrono::seconds(30));
    if (ok) return testing::AssertionSuccess();
    std::ostringstream why;
    if (!last) {
      why << "no capture";
    } else {
      for (auto [x, y] : points) why << " (" << x << "," << y << ")=" << last->at(x, y);
    }
    return testing::AssertionFailure() << why.str();
  }

  // What the camera host wrote about itself.
  std::string host_log() const {
    std::ifstream in(dir_.path() / "webcam" / "olvane-vcam.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  Child sound_;
};

// Where each quadrant's colour must land for each way of shaping the picture.
struct ShapeCase {
  const char* name;
  std::uint32_t height;
  bool wide;
  std::uint32_t rotation;
  bool mirror;
  int width_out, height_out;
  // Points of the output and the colour each must have.
  std::vector<std::pair<std::pair<int, int>, Rgb>> expect;
};

TEST_F(WebcamTest, PicturesReachCameraApplicationsShapedAsSet) {
  const std::vector<ShapeCase> cases = {
      {"16:9 as it is",
       720,
       true,
       0,
       false,
       1280,
       720,
       {{{320, 180}, kRed}, {{960, 180}, kGreen}, {{320, 540}, kBlue}, {{960, 540}, kWhite}}},
      {"16:9 mirrored",
       720,
       true,
       0,
       true,
       1280,
       720,
       {{{320, 180}, kGreen}, {{960, 180}, kRed}, {{320, 540}, kWhite}, {{960, 540}, kBlue}}},
      {"4:3",
       720,
       false,
       0,
       false,
       960,
       720,
       {{{240, 180}, kRed}, {{720, 180}, kGreen}, {{240, 540}, kBlue}, {{720, 540}, kWhite}}},
      // Turned clockwise, the 720 × 1280 picture is fitted as 405 × 720 between black bars.
      {"16:9 turned a quarter",
       720,
       true,
       90,
       false,
       1280,
       720,
       {{{100, 360}, kBlack},
        {{1180, 360}, kBlack},
        {{540, 180}, kBlue},
        {{740, 180}, kRed},
        {{540, 540}, kWhite},
        {{740, 540}, kGreen}}},
  };
  auto& b = start_phone();
  ASSERT_EQ(b.webcam_setup(), WebcamSetup::Ready);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    b.config()->with([&](config::Config& cfg) {
      cfg.webcam.height = c.height;
      cfg.webcam.wide = c.wide;
      cfg.webcam.rotation = c.rotation;
      cfg.webcam.mirror = c.mirror;
    });
    if (b.webcam_on("R58M123")) {
      ASSERT_EQ(b.toggle_webcam_now("R58M123"), std::nullopt);
    }
    ASSERT_EQ(b.toggle_webcam_now("R58M123"), std::nullopt) << log_text();
    ASSERT_TRUE(b.webcam_on("R58M123"));
    std::vector<std::pair<int, int>> points;
    for (const auto& [p, colour] : c.expect) points.push_back(p);
    EXPECT_TRUE(await_picture(
        c.width_out, c.height_out,
        [&](const Capture& got) {
          return std::all_of(c.expect.begin(), c.expect.end(), [&](const auto& e) {
            return got.near(e.first.first, e.first.second, e.second);
          });
        },
        points))
        << log_text();
  }
  EXPECT_TRUE(wait_log("webcam: first frame to the virtual camera"));
  EXPECT_TRUE(wait_log("webcam: connected to the camera source"));

  // The phone goes: the camera shows black, and the webcam counts as off.
  EXPECT_EQ(sim_->command("unplug R58M123"), "ok");
  EXPECT_TRUE(eventually([&] { return !b.webcam_on("R58M123"); })) << log_text();
  EXPECT_TRUE(await_picture(
      1280, 720,
      [](const Capture& got) { return got.near(320, 180, kBlack) && got.near(960, 540, kBlack); },
      {{320, 180}, {960, 540}}));
}

TEST_F(WebcamTest, APictureSizeChangeMidStreamIsCutAndFittedAnew) {
  // One second in, the 16:9 camera switches to its 640 × 480 clip: cut to 640 × 360 and
  // scaled up to the webcam's 1280 × 720, its colours turned as that clip has them.
  auto& b = start_phone({.mic = false}, ",fault=camera-resize");
  ASSERT_EQ(b.toggle_webcam_now("R58M123"), std::nullopt) << log_text();
  const std::vector<std::pair<int, int>> points{{320, 180}, {960, 180}, {320, 540}, {960, 540}};
  EXPECT_TRUE(await_picture(
      1280, 720,
      [](const Capture& got) {
        return got.near(320, 180, kWhite) && got.near(960, 180, kBlue) &&
               got.near(320, 540, kGreen) && got.near(960, 540, kRed);
      },
      points))
      << log_text();
  EXPECT_TRUE(b.webcam_on("R58M123"));
}

TEST_F(WebcamTest, TheCameraGoesToThePhoneSwitchedOnLast) {
  start_sim({"--clips", clips().string(), "--phone", "R58M123,usb,model=Pixel 7", "--phone",
             "R58M456,usb,model=Galaxy S24"});
  config::Config c;
  c.devices["R58M123"] = config::DeviceConfig{{}, true};
  c.devices["R58M456"] = config::DeviceConfig{{}, true};
  c.webcam.mic = false;
  c.webcam.front = false;
  auto& b = start(std::move(c), webcam_options());
  ASSERT_TRUE(eventually([&] { return b.phone("R58M123") && b.phone("R58M456"); })) << log_text();
  ASSERT_EQ(b.toggle_webcam_now("R58M123"), std::nullopt) << log_text();
  auto quadrants = [](const Capture& got) {
    return got.near(240, 180, kRed) && got.near(720, 180, kGreen) && got.near(240, 540, kBlue) &&
           got.near(720, 540, kWhite);
  };

  // The second phone's webcam starts with another size: the first one's ends, and the camera
  // is offered anew at the new size instead of refusing the second phone's pictures.
  b.config()->with([](config::Config& cfg) { cfg.webcam.wide = false; });
  ASSERT_EQ(b.toggle_webcam_now("R58M456"), std::nullopt) << log_text();
  EXPECT_TRUE(b.webcam_on("R58M456"));
  EXPECT_FALSE(b.webcam_on("R58M123"));
  EXPECT_TRUE(wait_log("webcam handed to another phone"));
  EXPECT_TRUE(await_picture(960, 720, quadrants, {{240, 180}, {720, 180}, {240, 540}, {720, 540}}))
      << log_text() << host_log();

  // Switching the first phone on again takes the camera back; off, it leaves nothing running.
  ASSERT_EQ(b.toggle_webcam_now("R58M123"), std::nullopt) << log_text();
  EXPECT_TRUE(b.webcam_on("R58M123"));
  EXPECT_FALSE(b.webcam_on("R58M456"));
  ASSERT_EQ(b.toggle_webcam_now("R58M123"), std::nullopt);
  EXPECT_FALSE(b.webcam_on("R58M123"));
  EXPECT_TRUE(wait_log("webcam removed"));
}

TEST_F(WebcamTest, TheCameraComesBackWhenTheSoundServerDoes) {
  auto& b = start_phone();
  ASSERT_EQ(b.toggle_webcam_now("R58M123"), std::nullopt) << log_text();
  auto red_top_left = [](const Capture& got) { return got.near(320, 180, kRed); };
  ASSERT_TRUE(await_picture(1280, 720, red_top_left, {{320, 180}}));

  // The sound server stops and starts again; the host ends with it and is started again.
  sound_.stop();
  EXPECT_TRUE(eventually([&] { return b.webcam_setup() == WebcamSetup::Unsupported; }));
  start_sound();
  EXPECT_TRUE(await_picture(1280, 720, red_top_left, {{320, 180}})) << log_text() << host_log();
  EXPECT_TRUE(wait_log("virtual camera host ended, starting it again")) << log_text();

  // Killed, the host leaves its channel behind: the next one makes a fresh one, which the
  // feeder opens (not the old one it replaces).
  const int restarts = count(log_text(), "virtual camera host ended");
  olvane::test::run(
      {"pkill", "-KILL", "-f", "olvane-vcam --mode-dir " + (dir_.path() / "webcam").string()},
      "/dev/null");
  EXPECT_TRUE(wait_log("virtual camera host ended", restarts + 1)) << log_text();
  EXPECT_TRUE(await_picture(1280, 720, red_top_left, {{320, 180}})) << log_text() << host_log();
}

TEST_F(WebcamTest, ThePhonesMicrophonePlaysInTheVirtualMicrophone) {
  // The settings keep the virtual microphone: it is made at start.
  auto& b = start_phone({.mic = true, .virtual_mic = true});
  EXPECT_TRUE(eventually([&] { return b.cable_present() == CablePresence::Present; }))
      << log_text();
  ASSERT_EQ(b.toggle_webcam_now("R58M123"), std::nullopt) << log_text();
  EXPECT_TRUE(wait_log("webcam: phone microphone → Olvane microphone")) << log_text();

  const fs::path wav = dir_.path() / "mic.wav";
  {
    Child recorder({"pw-record", "--target", "olvane_microphone", "--rate", "48000", "--channels",
                    "2", "--format", "s16", wav.string()},
                   dir_.path() / "pw-record.log");
    // Two seconds of the phone's 660 Hz tone, as the recorder's file grows.
    EXPECT_TRUE(eventually([&] {
      std::error_code ec;
      return fs::file_size(wav, ec) > 2 * 48000 * 4 && !ec;
    }));
  }
  auto [left, right] = olvane::test::read_wav(wav);
  ASSERT_GT(left.size(), 48000u);
  // Without the first half second, which may hold silence before the tone arrived.
  left.erase(left.begin(), left.begin() + 24000);
  right.erase(right.begin(), right.begin() + 24000);
  EXPECT_NEAR(olvane::test::pitch(left), 660, 3);
  EXPECT_NEAR(olvane::test::pitch(right), 660, 3);

  // Removed from the settings: the running webcam starts again without it, and it is gone
  // from the sound server.
  b.remove_cable();
  EXPECT_TRUE(
      eventually([&] { return !b.cable_setup_state().running && !b.webcam_job_state().running; }));
  EXPECT_FALSE(b.config()->with([](const config::Config& c) { return c.webcam.virtual_mic; }));
  EXPECT_TRUE(b.webcam_on("R58M123"));
  EXPECT_TRUE(eventually([&] { return b.cable_present() == CablePresence::Absent; }));

  // Made again from the settings window: the running webcam takes it at once.
  const int playing = count(log_text(), "webcam: phone microphone → Olvane microphone");
  b.install_cable();
  EXPECT_TRUE(eventually([&] { return !b.cable_setup_state().running; }));
  EXPECT_EQ(b.cable_setup_state().message, std::nullopt);
  EXPECT_TRUE(eventually([&] { return b.cable_present() == CablePresence::Present; }));
  EXPECT_TRUE(b.config()->with([](const config::Config& c) { return c.webcam.virtual_mic; }));
  EXPECT_TRUE(wait_log("webcam: phone microphone → Olvane microphone", playing + 1)) << log_text();
}

TEST_F(WebcamTest, TogglingWithoutWhatItNeedsSaysWhy) {
  auto& b = start_phone();
  EXPECT_EQ(b.toggle_webcam_now("NO-SUCH-PHONE"), "телефон не подключён в полном режиме");

  // Jobs: one at a time; a toggle while one runs is dropped, not queued.
  b.toggle_webcam("R58M123");
  b.toggle_webcam("R58M123");
  EXPECT_TRUE(eventually([&] { return !b.webcam_job_state().running; }));
  EXPECT_EQ(b.webcam_job_state().message, std::nullopt);
  EXPECT_TRUE(b.webcam_on("R58M123"));
  b.toggle_webcam("R58M123");
  EXPECT_TRUE(eventually([&] { return !b.webcam_job_state().running; }));
  EXPECT_FALSE(b.webcam_on("R58M123"));
  EXPECT_TRUE(wait_log("webcam removed"));

  // Without a sound server there is no camera to offer.
  sound_.stop();
  EXPECT_TRUE(eventually([&] { return b.webcam_setup() == WebcamSetup::Unsupported; }));
  EXPECT_EQ(b.toggle_webcam_now("R58M123"),
            "виртуальная камера не создалась: нет поддержки виртуальной камеры: не запущен "
            "PipeWire");
  EXPECT_FALSE(b.webcam_on("R58M123"));
}

}  // namespace
}  // namespace olvane::backend::test
