#include "link/files.h"

#include <fstream>
#include <iterator>

#include "support.h"

namespace olvane::link::test {
namespace {

namespace fs = std::filesystem;

TEST(SafeName, KeepsOnlyAHarmlessFileName) {
  const struct {
    std::string announced, stored;
  } cases[] = {
      {"../../Windows/system32/evil.dll", "evil.dll"},
      {"../../x.so", "x.so"},
      {"C:\\x\\a:b?.txt", "a_b_.txt"},
      {"  ..hidden  ", "hidden"},
      {"...", "file"},
      {"", "file"},
      {".bashrc", "bashrc"},
      {"a\x01\x7f\"*<>|b", "a_______b"},
      {"dir/", "file"},
      {std::string("\xc2\x85x"), "_x"},  // a control character outside ASCII
      // Names Windows would turn into another file or a device.
      {"report.pdf.", "report.pdf"},
      {"report.pdf . .", "report.pdf"},
      {"nul.txt", "_nul.txt"},
      {"CON", "_CON"},
      {"Com1.tar.gz", "_Com1.tar.gz"},
      {"lpt9 .log", "_lpt9 .log"},
      {"conin$", "_conin$"},
      {"COM\xc2\xb9", "_COM\xc2\xb9"},
      {"aux.", "_aux"},
      {"console.txt", "console.txt"},
      {"COM10", "COM10"},
      {"lpt", "lpt"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_name(c.announced), c.stored) << c.announced;
  std::string cyrillic;
  for (int i = 0; i < 200; ++i) cyrillic += "ж";
  EXPECT_EQ(safe_name(cyrillic).size(), 300u);
  // Cut to 150 characters, the name may end in a dot again; that one goes too.
  EXPECT_EQ(safe_name(std::string(149, 'a') + ".txt"), std::string(149, 'a'));
}

TEST(FreePath, NumbersTakenNames) {
  TempDir dir;
  const auto& d = dir.path();
  EXPECT_EQ(free_path(d, "photo.jpg"), d / "photo.jpg");
  std::ofstream(d / "photo.jpg") << "1";
  EXPECT_EQ(free_path(d, "photo.jpg"), d / "photo (1).jpg");
  std::ofstream(d / "photo (1).jpg") << "2";
  EXPECT_EQ(free_path(d, "photo.jpg"), d / "photo (2).jpg");
  std::ofstream(d / "archive.tar.gz") << "3";
  EXPECT_EQ(free_path(d, "archive.tar.gz"), d / "archive.tar (1).gz");
  std::ofstream(d / ".profile") << "4";
  EXPECT_EQ(free_path(d, ".profile"), d / ".profile (1)");
  std::ofstream(d / "README") << "5";
  EXPECT_EQ(free_path(d, "README"), d / "README (1)");
}

TEST(DownloadsFolder, ReadsUserDirs) {
  const fs::path home = "/home/u";
  EXPECT_EQ(download_dir_from_user_dirs("# c\nXDG_DOWNLOAD_DIR=\"$HOME/Загрузки\"\n", home),
            fs::path("/home/u/Загрузки"));
  EXPECT_EQ(download_dir_from_user_dirs("XDG_DOWNLOAD_DIR=\"/data/dl\"", home),
            fs::path("/data/dl"));
  EXPECT_EQ(download_dir_from_user_dirs("XDG_DESKTOP_DIR=\"$HOME/Desktop\"", home), std::nullopt);
  EXPECT_EQ(download_dir_from_user_dirs("XDG_DOWNLOAD_DIR=\"rel\"", home), std::nullopt);

  TempDir dir;
  ::setenv("HOME", dir.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir.path() / "cfg").c_str(), 1);
  EXPECT_EQ(downloads_folder(), dir.path() / "Downloads");
  fs::create_directories(dir.path() / "cfg");
  std::ofstream(dir.path() / "cfg" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/DL\"\n";
  EXPECT_EQ(downloads_folder(), dir.path() / "DL");
}

// The phone's side of `receive`, driven through the same channels a session uses.
class ReceiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto files = rt::channel<proto::Envelope>(64);
    auto answers = rt::unbounded_channel<proto::Envelope>();
    to_desktop = std::move(files.tx);
    from_desktop = std::move(answers.rx);
    task = rt.handle().spawn(receive(std::move(files.rx), control::Sender(std::move(answers.tx)),
                                     dir.path() / "dl", [this](const fs::path& p) {
                                       std::lock_guard lk(mu);
                                       saved.push_back(p);
                                     }));
  }
  // The completion callback runs after the answer the test waits for: the task must end
  // before the members it writes to go.
  void TearDown() override { rt.shutdown(kPatience); }
  void put(proto::Envelope env) { await_within(rt, to_desktop.send(std::move(env))); }
  void start(std::uint64_t id, std::string name, std::uint64_t size) {
    proto::FileStart s;
    s.set_id(id);
    s.set_name(std::move(name));
    s.set_size(size);
    put(proto::wrap(s));
  }
  void chunk(std::uint64_t id, std::string data) {
    proto::FileChunk c;
    c.set_id(id);
    c.set_data(std::move(data));
    put(proto::wrap(c));
  }
  void end(std::uint64_t id) {
    proto::FileEnd e;
    e.set_id(id);
    put(proto::wrap(e));
  }
  proto::FileResult answer() {
    auto env = await_within(rt, from_desktop.recv());
    if (!env || !proto::holds<proto::FileResult>(*env)) throw std::runtime_error("no FileResult");
    return env->file_result();
  }
  std::vector<fs::path> files_in_folder() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir.path() / "dl")) out.push_back(e.path());
    return out;
  }

  rt::Runtime rt;
  TempDir dir;
  rt::Sender<proto::Envelope> to_desktop;
  rt::Receiver<proto::Envelope> from_desktop;
  rt::JoinHandle<> task;
  std::mutex mu;
  std::vector<fs::path> saved;
};

TEST_F(ReceiveTest, StoresUnderFreeNamesAndReportsEachFile) {
  for (std::uint64_t id : {1, 2, 3}) {
    start(id, "photo.jpg", 5);
    chunk(id, "ab");
    chunk(id, "cde");
    end(id);
    auto r = answer();
    EXPECT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.id(), id);
  }
  // The completion callback comes after the answer: the receiver's end makes sure it ran.
  to_desktop = {};
  EXPECT_TRUE(await_within(rt, task.join()));
  const auto dl = dir.path() / "dl";
  std::lock_guard lk(mu);
  EXPECT_EQ(saved,
            (std::vector<fs::path>{dl / "photo.jpg", dl / "photo (1).jpg", dl / "photo (2).jpg"}));
}

// Chunks of two files queued in any order end up in their own file, in the order sent.
TEST_F(ReceiveTest, InterleavedTransfersKeepTheirOwnBytes) {
  start(1, "one.txt", 9);
  start(2, "two.txt", 9);
  const std::pair<std::uint64_t, const char*> chunks[] = {{1, "abc"}, {1, "def"}, {2, "123"},
                                                          {1, "ghi"}, {2, "456"}, {2, "789"}};
  for (const auto& [id, data] : chunks) chunk(id, data);
  end(2);
  end(1);
  for (std::uint64_t id : {2, 1}) {
    auto r = answer();
    EXPECT_EQ(r.id(), id);
    EXPECT_TRUE(r.ok()) << r.error();
  }
  const auto text = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(text(dir.path() / "dl" / "one.txt"), "abcdefghi");
  EXPECT_EQ(text(dir.path() / "dl" / "two.txt"), "123456789");
}

TEST_F(ReceiveTest, AShortTransferLeavesNoFileAndStrayMessagesGetNoAnswer) {
  chunk(9, "stray");
  end(9);
  start(1, "a.bin", 10);
  chunk(1, "1234");
  end(1);
  auto r = answer();
  EXPECT_EQ(r.id(), 1u);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "получено 4 из 10 байт");
  EXPECT_TRUE(files_in_folder().empty());
}

TEST_F(ReceiveTest, TheEndOfTheSessionDeletesUnfinishedTransfers) {
  start(1, "big.iso", 100);
  chunk(1, "partial");
  start(2, "done.txt", 1);
  chunk(2, "x");
  end(2);
  EXPECT_TRUE(answer().ok());
  EXPECT_EQ(files_in_folder().size(), 2u);  // done.txt and the hidden part of big.iso
  to_desktop = rt::Sender<proto::Envelope>();
  EXPECT_TRUE(await_within(rt, task.join()));
  EXPECT_EQ(files_in_folder(), (std::vector<fs::path>{dir.path() / "dl" / "done.txt"}));
}

TEST_F(ReceiveTest, AnUnwritableFolderIsReported) {
  std::ofstream(dir.path() / "dl") << "a file where the folder should be";
  start(1, "a.txt", 1);
  auto r = answer();
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("нельзя записать в " + (dir.path() / "dl").string() + ": "))
      << r.error();
}

struct SendCase {
  std::size_t size;
  std::vector<std::size_t> chunks;
};

class SendTest : public ::testing::TestWithParam<SendCase> {};

TEST_P(SendTest, ChunksTheFile) {
  rt::Runtime rt;
  TempDir dir;
  const auto path = dir.path() / "f.bin";
  std::ofstream(path, std::ios::binary) << std::string(GetParam().size, 'q');
  auto ch = rt::channel<proto::Envelope>(4);
  auto& rx = ch.rx;
  auto sending = rt.handle().spawn(send(std::move(ch.tx), path));
  auto first = await_within(rt, rx.recv());
  ASSERT_TRUE(first && proto::holds<proto::FileStart>(*first));
  EXPECT_EQ(first->file_start().name(), "f.bin");
  EXPECT_EQ(first->file_start().size(), GetParam().size);
  std::vector<std::size_t> chunks;
  for (;;) {
    auto env = await_within(rt, rx.recv());
    ASSERT_TRUE(env);
    if (proto::holds<proto::FileEnd>(*env)) break;
    ASSERT_TRUE(proto::holds<proto::FileChunk>(*env));
    EXPECT_EQ(env->file_chunk().id(), first->file_start().id());
    chunks.push_back(env->file_chunk().data().size());
  }
  EXPECT_EQ(chunks, GetParam().chunks);
  auto done = await_within(rt, sending.join());
  ASSERT_TRUE(done);
  EXPECT_TRUE(*done);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SendTest,
                         ::testing::Values(SendCase{0, {}},
                                           SendCase{600000, {262144, 262144, 75712}},
                                           SendCase{262144, {262144}}));

TEST(Send, FailsWhenThePhoneIsGoneOrTheFileIsMissing) {
  rt::Runtime rt;
  TempDir dir;
  const auto path = dir.path() / "f.bin";
  std::ofstream(path) << "data";
  auto ch = rt::channel<proto::Envelope>(4);
  ch.rx = rt::Receiver<proto::Envelope>();
  auto gone = await_within(rt, send(ch.tx, path));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "телефон отключился");
  auto missing = await_within(rt, send(ch.tx, dir.path() / "none"));
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().text().empty());
}

}  // namespace
}  // namespace olvane::link::test
