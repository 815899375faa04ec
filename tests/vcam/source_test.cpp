// The virtual camera's source: its mode, its states, and samples from a real frame channel.
#include "vcam/source.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "frame/shared_frame.h"

namespace olvane::vcam {
namespace {

namespace fs = std::filesystem;

class SourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = fs::temp_directory_path() / ("olvane-vcam-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    frame::Mapping::remove(name);
  }
  void TearDown() override {
    fs::remove_all(folder);
    frame::Mapping::remove(name);
  }
  void write_mode(const std::string& text) {
    std::ofstream(folder / "vcam-mode.txt", std::ios::binary) << text;
  }
  // Opens this test's channel, counting the attempts; fails while `refuse` is set.
  Source::OpenChannel opener() {
    return [this]() -> tl::expected<frame::Mapping, std::string> {
      ++opens;
      if (refuse) return tl::unexpected(std::string("refused"));
      return frame::Mapping::open(name, true);
    };
  }

  fs::path folder;
  const std::string name = frame::Mapping::channel_name() + "-vcam-" + std::to_string(::getpid());
  int opens = 0;
  bool refuse = false;
};

TEST_F(SourceTest, TheModeFileSetsSizeRateAndSampleLength) {
  const struct {
    const char* file;  // nullptr: none
    frame::Mode mode;
    std::uint64_t duration;
  } cases[] = {
      {"640 480 15\n", {640, 480, 15}, 666'666},
      {"1920 1088 30\n", {1280, 720, 30}, 333'333},  // over 1080: ignored
      {"garbage", {1280, 720, 30}, 333'333},
      {nullptr, {1280, 720, 30}, 333'333},
      {"1920 1080 60 and more", {1920, 1080, 60}, 166'666},
  };
  for (const auto& c : cases) {
    fs::remove(folder / "vcam-mode.txt");
    if (c.file != nullptr) write_mode(c.file);
    const Source source(folder, opener());
    EXPECT_EQ(source.mode(), c.mode) << (c.file ? c.file : "(none)");
    EXPECT_EQ(source.sample_duration(), c.duration);
    EXPECT_EQ(source.sample_size(), std::size_t{c.mode.width} * c.mode.height * 3 / 2);
  }
}

TEST_F(SourceTest, SamplesAreThePictureWhileFreshAndBlackOtherwise) {
  write_mode("64 48 30\n");
  Source source(folder, opener());
  std::vector<std::uint8_t> out(source.sample_size(), 7);
  EXPECT_EQ(source.request_sample(out, 1000), tl::unexpected(SampleError::NotRunning));
  EXPECT_EQ(opens, 0);

  source.start();
  // No channel yet (refused): black, and the next sample tries again.
  refuse = true;
  EXPECT_EQ(source.request_sample(out, 1000), Sample::Black);
  EXPECT_EQ(out.front(), 16);
  EXPECT_EQ(out.back(), 128);
  refuse = false;
  EXPECT_EQ(source.request_sample(out, 1000), Sample::Black);  // open, but no picture yet
  EXPECT_EQ(opens, 2);

  // The feeder writes a picture: it is the sample while fresh.
  auto writer = frame::Mapping::open(name, false);
  ASSERT_TRUE(writer) << writer.error();
  std::vector<std::uint8_t> picture(source.sample_size());
  for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<std::uint8_t>(i % 200);
  frame::SharedFrame::write(writer->bytes(), picture, 64, 48, 10'000);
  EXPECT_EQ(source.request_sample(out, 11'000), Sample::Picture);
  EXPECT_EQ(out, picture);
  EXPECT_EQ(source.request_sample(out, 11'501), Sample::Black);  // stale
  EXPECT_EQ(opens, 2);                                           // the channel stays open

  // A picture of another size than the mode is black too.
  std::vector<std::uint8_t> other(32 * 24 * 3 / 2, 50);
  frame::SharedFrame::write(writer->bytes(), other, 32, 24, 12'000);
  EXPECT_EQ(source.request_sample(out, 12'000), Sample::Black);

  std::vector<std::uint8_t> wrong(10);
  EXPECT_EQ(source.request_sample(wrong, 12'000), tl::unexpected(SampleError::WrongSize));

  source.stop();
  EXPECT_EQ(source.request_sample(out, 12'000), tl::unexpected(SampleError::NotRunning));
  source.start();
  EXPECT_TRUE(source.request_sample(out, 12'000));
  source.shutdown();
  EXPECT_EQ(source.request_sample(out, 12'000), tl::unexpected(SampleError::ShutDown));
  source.start();  // a shut-down source stays down
  EXPECT_FALSE(source.running());
}

}  // namespace
}  // namespace olvane::vcam
