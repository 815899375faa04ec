/*
 * Checks how files from a phone are stored on the desktop and how the desktop sends its own. The
 * first tests take the steps of storing one by one, on plain strings or in a temporary folder:
 * making a name fit for the disk, finding a free one, moving a file there without replacing
 * anything, clearing leftovers and finding the Downloads folder. The later ones run receive() and
 * send() as they work in a session, with messages passing through channels. A transfer is a
 * FileStart, its chunks and a FileEnd; its bytes wait in a hidden ".name.id.part" file, and one
 * FileResult answers it. Tests wait for that answer before they look at the folder.
 */
#include "link/files.h"

#include <cerrno>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <vector>

#include "support.h"
#include "text/text.h"

namespace olvane::link::test {
namespace {

namespace fs = std::filesystem;

// The count is of pieces and not of bytes: 114 times the two-byte "ж" gives 228 bytes.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// A file that can't be opened reads as an empty string, so a comparison with some text also shows
// that the file exists.
std::string contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The messages of one file's transfer, as a phone sends them.
std::vector<proto::Envelope> transfer(std::uint64_t id, const std::string& name,
                                      const std::string& data) {
  // The announced size is the real one and all the data goes in a single chunk, so these transfers
  // are complete. Tests of short or interleaved transfers build their messages one at a time
  // instead.
  proto::FileStart start;
  start.set_id(id);
  start.set_name(name);
  start.set_size(data.size());
  proto::FileChunk chunk;
  chunk.set_id(id);
  chunk.set_data(data);
  proto::FileEnd end;
  end.set_id(id);
  return {proto::wrap(start), proto::wrap(chunk), proto::wrap(end)};
}

// A phone's id for a transfer: random, so mostly 19 or 20 digits.
constexpr std::uint64_t kLongId = 18'000'000'000'000'000'000u;

TEST(SafeName, KeepsOnlyAHarmlessFileName) {
  // Both kinds of slash separate folders and only the last part counts, so "dir/" leaves nothing
  // and becomes "file". Leading dots and outer spaces go, while a forbidden character turns into
  // one underscore: the seven between a and b give seven. A control character of two bytes still
  // gives one.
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
  // Device names are matched without regard to case and up to the first dot, hence "_Com1.tar.gz",
  // and spaces before that dot don't hide them. The match is on the whole stem: "console", "COM10"
  // and "lpt" stay as they are.
  for (const auto& c : cases) EXPECT_EQ(safe_name(c.announced), c.stored) << c.announced;
  // Cut to 150 characters, the name may end in a dot again; that one goes too (an extension
  // this long is not kept).
  EXPECT_EQ(safe_name(std::string(149, 'a') + "." + std::string(20, 'b')), std::string(149, 'a'));
}

TEST(SafeName, DropsCharactersThatReorderTheName) {
  const struct {
    std::string announced, stored;
  } cases[] = {
      {"\u202Etxt.exe", "txt.exe"},  // would show as "exe.txt"
      {"a\u202Ab\u202Bc\u202Cd\u202De", "abcde"},
      {"x\u2066y\u2067z\u2068w\u2069.pdf", "xyzw.pdf"},
      {"\u200Eleft\u200F\u061C.txt", "left.txt"},
      {"\u202E.bashrc", "bashrc"},
      {"\u202E", "file"},
      {"\u05E9\u05DC\u05D5\u05DD.txt", "\u05E9\u05DC\u05D5\u05DD.txt"},  // Hebrew letters stay
  };
  for (const auto& c : cases) EXPECT_EQ(safe_name(c.announced), c.stored) << c.announced;
}

TEST(SafeName, FitsLongNamesAtWholeCharactersKeepingTheExtension) {
  const std::string zh = "ж";              // 2 bytes
  const std::string euro = "\u20AC";       // 3 bytes
  const std::string smile = "\U0001F600";  // 4 bytes
  // Two limits hold at once, 150 characters and 228 bytes, and the extension is counted in both.
  // For "ж" with ".txt", 224 bytes remain, which is 112 letters; for plain letters with ".jpeg",
  // 145 characters remain. An extension is kept up to 16 characters after the dot, so 133 letters,
  // the dot and 16 more make 150; with 17 it is cut like the rest.
  const struct {
    std::string announced, stored;
  } cases[] = {
      {repeat(zh, 200), repeat(zh, 114)},  // 228 bytes
      {repeat(zh, 120) + ".txt", repeat(zh, 112) + ".txt"},
      {repeat(zh, 114), repeat(zh, 114)},  // fits as it is
      {repeat(euro, 100), repeat(euro, 76)},
      {repeat(smile, 70), repeat(smile, 57)},
      {repeat(smile, 70) + ".png", repeat(smile, 56) + ".png"},
      {"a" + repeat(zh, 150), "a" + repeat(zh, 113)},  // the next letter would end at 229
      {std::string(300, 'a') + ".jpeg", std::string(145, 'a') + ".jpeg"},
      {std::string(300, 'a') + ".tar.gz", std::string(147, 'a') + ".gz"},  // after the last dot
      {std::string(300, 'a'), std::string(150, 'a')},
      {std::string(300, 'a') + ".", std::string(150, 'a')},
      {std::string(150, 'a') + "." + std::string(17, 'b'), std::string(150, 'a')},
      {std::string(150, 'a') + "." + std::string(16, 'b'),
       std::string(133, 'a') + "." + std::string(16, 'b')},
      {std::string(300, 'a') + ". x", std::string(147, 'a') + ". x"},
      // Cut short, it would be a device name.
      {"CON" + std::string(200, ' ') + "x", "_CON"},
      {"nul." + std::string(300, 'a'), "_nul." + std::string(145, 'a')},
  };
  for (const auto& c : cases) {
    // The check for device names has to follow the cut: "CON", 200 spaces and "x" become "CON"
    // with spaces, then "CON", then "_CON". The added underscore counts towards the 150 characters
    // too, so "_nul." leaves room for 145 letters.
    const std::string stored = safe_name(c.announced);
    EXPECT_EQ(stored, c.stored) << c.announced;
    EXPECT_LE(stored.size(), kMaxNameBytes);
    // lossy_utf8 would replace a character cut in half, so an unchanged string has none.
    EXPECT_EQ(text::lossy_utf8(stored), stored) << "whole characters";
    // The temporary name, and the name with a number, fit in a file system's 255 bytes.
    EXPECT_LE(("." + stored + ".18446744073709551615.part").size(), 255u);
    // The number adds at most 13 bytes, which makes 241 for the longest name.
    EXPECT_LE((stored + " (4294967295)").size(), 255u);
  }
  // The limit comes from the temporary name: 255 less 27, which is the leading dot, the dot before
  // the id, the 20 digits of the largest id and the 5 bytes of ".part".
  EXPECT_EQ(kMaxNameBytes, 228u);
}

// free_path() only proposes a path and creates nothing, so the test puts a file there each time
// before asking again. The number goes before the last extension. A leading dot doesn't start an
// extension, so ".profile" gets its number at the end.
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
  // A link to nothing takes its name as well: a file can't be stored there either.
  fs::create_symlink(d / "nowhere", d / "link.txt");
  EXPECT_EQ(free_path(d, "link.txt"), d / "link (1).txt");
  // A folder takes the name just as a file does, and its name is split at the dot in the same way.
  fs::create_directory(d / "folder.txt");
  EXPECT_EQ(free_path(d, "folder.txt"), d / "folder (1).txt");
}

TEST(RenameNoReplace, MovesOnlyToAFreeName) {
  // The call has three outcomes: true when the file was moved, false when something already has
  // the target name, and an error for other failures. A taken name is an expected result, on which
  // a caller can try the next free one.
  const struct {
    const char* what;
    std::function<void(const fs::path&)> make_target;  // puts something at the target
    bool moved;
  } cases[] = {
      {"free", [](const fs::path&) {}, true},
      {"a file", [](const fs::path& t) { std::ofstream(t) << "theirs"; }, false},
      {"a folder", [](const fs::path& t) { fs::create_directory(t); }, false},
      {"a link to nothing", [](const fs::path& t) { fs::create_symlink("nowhere", t); }, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path from = dir.path() / ".a.txt.1.part";
    const fs::path to = dir.path() / "a.txt";
    std::ofstream(from) << "ours";
    c.make_target(to);
    // Looks at the link itself, not at what it points to; following a link to nothing would make
    // the target seem absent.
    const auto status = fs::symlink_status(to).type();
    auto r = detail::rename_no_replace(from, to);
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    EXPECT_EQ(*r, c.moved) << c.what;
    if (c.moved) {
      EXPECT_FALSE(fs::exists(from)) << c.what;
      EXPECT_EQ(contents(to), "ours") << c.what;
    } else {
      // When the name is taken, our file stays under its temporary name with its contents, so
      // another attempt can still use it.
      EXPECT_EQ(contents(from), "ours") << c.what;
      EXPECT_EQ(fs::symlink_status(to).type(), status) << c.what << " left as it was";
      // Only a regular file has text to compare; for the folder and the link the unchanged type is
      // the check.
      if (status == fs::file_type::regular) {
        EXPECT_EQ(contents(to), "theirs");
      }
    }
  }
  TempDir dir;
  // A missing source is an error and not a false, which would wrongly mean that the target name is
  // taken.
  auto missing = detail::rename_no_replace(dir.path() / "none", dir.path() / "b.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::error_code(ENOENT, std::generic_category()).message());
}

TEST(StaleTemporaryFiles, OnlyTheReceiversOwnAreRemoved) {
  TempDir dir;
  const fs::path& d = dir.path();
  // The accepted shape is a dot, a name of at least one character, a dot, 1 to 20 digits and
  // ".part" in small letters. In "..hidden.7.part" the name is ".hidden"; in "..123.part" nothing
  // is left between the two dots, so the file stays.
  const struct {
    std::string name;
    bool removed;
  } files[] = {
      {".a.txt.123.part", true},
      {".photo.jpg.18446744073709551615.part", true},  // the longest id
      {".x.0.part", true},
      {".\u0444\u043E\u0442\u043E.jpg.42.part", true},
      {"..hidden.7.part", true},                     // dots anywhere in the name
      {"photo.jpg.part", false},                     // a browser's
      {".a.txt.part", false},                        // no id
      {"x.123.part", false},                         // not hidden
      {".a.txt.12x.part", false},                    // not a number
      {".a.txt.123456789012345678901.part", false},  // 21 digits
      {"..123.part", false},                         // no name
      {".123.part", false},                          // no name
      {".a.txt.123.part.bak", false},                // another ending
      {".a.txt.123.Part", false},
      {".a.txt.123.parts", false},
      {".part", false},
      {"a.txt", false},
  };
  for (const auto& f : files) std::ofstream(d / f.name) << "x";
  fs::create_directory(d / ".b.1.part");  // a folder of that shape
  // This file has the right shape itself, so it would go if the search went down into folders.
  std::ofstream(d / ".b.1.part" / ".c.2.part") << "inside";
  // A link of that shape to a file of ours: neither goes.
  std::ofstream(d / "target.txt") << "kept";
  // Removing it would delete just the link, but the rule is regular files only; following it would
  // put target.txt at risk.
  fs::create_symlink(d / "target.txt", d / ".link.3.part");

  // Five rows of the table are marked as removed; the folder and the link must not add to the
  // count.
  EXPECT_EQ(remove_stale_parts(d), 5u);
  for (const auto& f : files) EXPECT_EQ(fs::exists(d / f.name), !f.removed) << f.name;
  EXPECT_TRUE(fs::is_directory(d / ".b.1.part"));
  EXPECT_TRUE(fs::exists(d / ".b.1.part" / ".c.2.part")) << "only the folder itself is looked at";
  EXPECT_TRUE(fs::is_symlink(d / ".link.3.part"));
  EXPECT_EQ(contents(d / "target.txt"), "kept");
  // A folder that doesn't exist yet counts as having no leftovers and raises no error.
  EXPECT_EQ(remove_stale_parts(d / "missing"), 0u);
}

TEST(DownloadsFolder, ReadsUserDirs) {
  const fs::path home = "/home/u";
  // The home folder is passed in, so $HOME in the text is replaced without a look at the
  // environment. Comment lines are passed over, and the last line needs no line break.
  EXPECT_EQ(download_dir_from_user_dirs("# c\nXDG_DOWNLOAD_DIR=\"$HOME/Загрузки\"\n", home),
            fs::path("/home/u/Загрузки"));
  EXPECT_EQ(download_dir_from_user_dirs("XDG_DOWNLOAD_DIR=\"/data/dl\"", home),
            fs::path("/data/dl"));
  EXPECT_EQ(download_dir_from_user_dirs("XDG_DESKTOP_DIR=\"$HOME/Desktop\"", home), std::nullopt);
  // A path that is neither absolute nor under $HOME is turned down, as if the entry were not
  // there.
  EXPECT_EQ(download_dir_from_user_dirs("XDG_DOWNLOAD_DIR=\"rel\"", home), std::nullopt);

  // Both variables point into the temporary folder, so the lookup doesn't meet the settings of the
  // user who runs the tests.
  TempDir dir;
  ::setenv("HOME", dir.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir.path() / "cfg").c_str(), 1);
  // There is no user-dirs.dirs yet, so the answer is Downloads under the home folder, even though
  // nobody has created it.
  EXPECT_EQ(downloads_folder(), dir.path() / "Downloads");
  fs::create_directories(dir.path() / "cfg");
  std::ofstream(dir.path() / "cfg" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/DL\"\n";
  // The second call sees the file written after the first one, so the answer is not remembered
  // between calls.
  EXPECT_EQ(downloads_folder(), dir.path() / "DL");
}

// The phone's side of `receive`, driven through the same channels a session uses.
class ReceiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This channel holds 64 messages and makes the sender wait when it is full; the one for
    // answers has no limit, so receive() is not held up by a test that hasn't read them yet.
    auto files = rt::channel<proto::Envelope>(64);
    auto answers = rt::unbounded_channel<proto::Envelope>();
    to_desktop = std::move(files.tx);
    from_desktop = std::move(answers.rx);
    task = rt.handle().spawn(receive(std::move(files.rx), control::Sender(std::move(answers.tx)),
                                     dir.path() / "dl", [this](const fs::path& p) {
                                       // The callback runs inside the receive task, while the test
                                       // reads `saved` from its own thread, hence the lock.
                                       std::lock_guard lk(mu);
                                       saved.push_back(p);
                                     }));
  }
  // The completion callback runs after the answer the test waits for: the task must end
  // before the members it writes to go.
  void TearDown() override { rt.shutdown(kPatience); }
  void put(proto::Envelope env) { await_within(rt, to_desktop.send(std::move(env))); }
  // The size is only what the phone announces. A test can name another number than it then sends,
  // to get a transfer that falls short.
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
  // The next message has to be a FileResult. Tests check its id as well where the order of answers
  // or a missing answer matters.
  proto::FileResult answer() {
    auto env = await_within(rt, from_desktop.recv());
    if (!env || !proto::holds<proto::FileResult>(*env)) throw std::runtime_error("no FileResult");
    return env->file_result();
  }
  // Hidden temporary files are listed too. The order of the entries is not defined, so tests
  // compare the list itself only where at most one file is expected, and otherwise its length.
  std::vector<fs::path> files_in_folder() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir.path() / "dl")) out.push_back(e.path());
    return out;
  }

  // As the first member it would be destroyed last, after the mutex and the list the callback
  // uses; TearDown therefore stops it by hand.
  rt::Runtime rt;
  TempDir dir;
  // Dropping this sender is how a test ends the session: the receiver's channel closes and its
  // loop comes to an end.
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
    // Waiting for each answer before the next file starts means the name is already taken by then,
    // so the numbers come in a fixed order.
    auto r = answer();
    EXPECT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.id(), id);
  }
  // The completion callback comes after the answer: the receiver's end makes sure it ran.
  to_desktop = {};
  EXPECT_TRUE(await_within(rt, task.join()));
  const auto dl = dir.path() / "dl";
  // The task has ended, but the lock keeps to the rule that `saved` is read under the mutex.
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
  // The second file is ended first, so the answers come as 2 and then 1: they follow the FileEnd
  // messages and not the FileStart ones.
  end(2);
  end(1);
  for (std::uint64_t id : {2, 1}) {
    auto r = answer();
    EXPECT_EQ(r.id(), id);
    EXPECT_TRUE(r.ok()) << r.error();
  }
  EXPECT_EQ(contents(dir.path() / "dl" / "one.txt"), "abcdefghi");
  EXPECT_EQ(contents(dir.path() / "dl" / "two.txt"), "123456789");
}

TEST_F(ReceiveTest, AShortTransferLeavesNoFileAndStrayMessagesGetNoAnswer) {
  // No FileStart came for id 9. Messages are handled in order, so an answer to them would arrive
  // before the one for id 1, and the check of the id below would fail.
  chunk(9, "stray");
  end(9);
  start(1, "a.bin", 10);
  chunk(1, "1234");
  end(1);
  auto r = answer();
  EXPECT_EQ(r.id(), 1u);
  EXPECT_FALSE(r.ok());
  // The announced size is compared with the bytes that arrived, 4 against 10, and both numbers go
  // into the message for the phone.
  EXPECT_EQ(r.error(), "получено 4 из 10 байт");
  // The folder has been created by now, but the temporary file of the failed transfer is gone from
  // it.
  EXPECT_TRUE(files_in_folder().empty());
}

TEST_F(ReceiveTest, TheEndOfTheSessionDeletesUnfinishedTransfers) {
  start(1, "big.iso", 100);
  chunk(1, "partial");
  start(2, "done.txt", 1);
  chunk(2, "x");
  end(2);
  EXPECT_TRUE(answer().ok());
  // Messages are handled in order, so the answer for the second file shows that big.iso has been
  // started as well.
  EXPECT_EQ(files_in_folder().size(), 2u);  // done.txt and the hidden part of big.iso
  to_desktop = rt::Sender<proto::Envelope>();
  EXPECT_TRUE(await_within(rt, task.join()));
  // Closing the channel lets receive() finish normally, and the transfer still open is removed
  // with it.
  EXPECT_EQ(files_in_folder(), (std::vector<fs::path>{dir.path() / "dl" / "done.txt"}));
}

TEST_F(ReceiveTest, AnAbortedReceiverLeavesNoTemporaryFile) {
  start(1, "big.iso", 100);
  chunk(1, "partial");
  start(2, "done.txt", 1);
  chunk(2, "x");
  end(2);
  EXPECT_TRUE(answer().ok());
  ASSERT_EQ(files_in_folder().size(), 2u);  // done.txt and the hidden file of big.iso
  // As at shutdown: the task's frame goes without reaching the end of its loop.
  task.abort();
  // join() gives a false result for an aborted task, but waiting for it still matters: the
  // temporary file goes when the task's frame is destroyed, and the folder is read after that.
  EXPECT_FALSE(await_within(rt, task.join()));
  EXPECT_EQ(files_in_folder(), (std::vector<fs::path>{dir.path() / "dl" / "done.txt"}));
}

TEST_F(ReceiveTest, APhoneStartingAnIdOverGetsTheNewFileStored) {
  start(kLongId, "again.txt", 5);
  chunk(kLongId, "12");
  // The second FileStart with the same id throws away the first transfer and its two bytes. The
  // first answer to arrive is already the one for the new file of three bytes.
  start(kLongId, "again.txt", 3);
  chunk(kLongId, "abc");
  end(kLongId);
  auto r = answer();
  EXPECT_EQ(r.id(), kLongId);
  EXPECT_TRUE(r.ok()) << r.error();
  // One entry means that the abandoned attempt left neither a temporary file nor a taken name that
  // would have turned this one into "again (1).txt".
  EXPECT_EQ(files_in_folder(), (std::vector<fs::path>{dir.path() / "dl" / "again.txt"}));
  EXPECT_EQ(contents(dir.path() / "dl" / "again.txt"), "abc");
}

TEST_F(ReceiveTest, LongNamesInAnyScriptAreStored) {
  const struct {
    std::string announced, stored;
  } cases[] = {
      {repeat("ж", 120), repeat("ж", 114)},
      {repeat("ж", 120) + ".txt", repeat("ж", 112) + ".txt"},
      {repeat("\U0001F600", 70), repeat("\U0001F600", 57)},
      // The same name again gets a number, within the file system's limit too.
      {repeat("ж", 120), repeat("ж", 114) + " (1)"},
      {repeat("ж", 120) + ".txt", repeat("ж", 112) + " (1).txt"},
  };
  // Ids from here up have 20 digits, so with a name of 228 bytes the temporary name reaches 255
  // bytes exactly.
  std::uint64_t id = kLongId;
  for (const auto& c : cases) {
    ++id;
    // The data is the expected name itself, so the contents show which transfer ended up in which
    // file. The order of the table matters: the last two rows get their number because the first
    // two are already stored.
    for (auto& env : transfer(id, c.announced, c.stored)) put(std::move(env));
    auto r = answer();
    EXPECT_EQ(r.id(), id);
    EXPECT_TRUE(r.ok()) << c.stored << ": " << r.error();
    EXPECT_EQ(contents(dir.path() / "dl" / c.stored), c.stored);
  }
  EXPECT_EQ(files_in_folder().size(), std::size(cases));
}

// Both arguments are taken by value, since the coroutine goes on running after the loop that
// started it has moved on. Each send waits for room in the channel, and a failed one means the
// receiver has gone, so the rest is not sent.
rt::Task<void> feed(rt::Sender<proto::Envelope> to_desktop, std::vector<proto::Envelope> messages) {
  for (auto& env : messages) {
    auto op = to_desktop.send(std::move(env));
    if (!co_await std::move(op)) co_return;
  }
}

// Phones store files of one name at once: every file is kept under a name of its own. (The
// moment between finding a free name and taking it is short: the more phones, the likelier a
// clash, were it possible.)
TEST(ReceiveTogether, NoFileReplacesAnother) {
  rt::Runtime rt;
  TempDir dir;
  const fs::path dl = dir.path() / "dl";
  constexpr int kPhones = 4;
  constexpr int kFiles = 150;
  // The test's ends of one phone's two channels, with the receive task that works at the other
  // ends. All the sessions store into the same folder.
  struct Session {
    rt::Sender<proto::Envelope> files;
    rt::Receiver<proto::Envelope> answers;
    rt::JoinHandle<> task;
  };
  std::vector<Session> sessions;
  for (int s = 0; s < kPhones; ++s) {
    auto files = rt::channel<proto::Envelope>(64);
    auto answers = rt::unbounded_channel<proto::Envelope>();
    auto task = rt.handle().spawn(
        receive(std::move(files.rx), control::Sender(std::move(answers.tx)), dl, nullptr));
    sessions.push_back({std::move(files.tx), std::move(answers.rx), std::move(task)});
  }
  // Each phone's messages from a task of its own, so that the sessions store at the same time.
  std::multiset<std::string> sent;
  std::vector<rt::JoinHandle<>> feeders;
  for (std::uint64_t s = 0; s < sessions.size(); ++s) {
    std::vector<proto::Envelope> messages;
    for (int i = 0; i < kFiles; ++i) {
      const std::string data = "phone " + std::to_string(s) + ", file " + std::to_string(i);
      // Ids don't repeat across phones: phone 3 and file 149 give kLongId + 599. The data names
      // the phone and the file, so each text occurs once.
      for (auto& env : transfer(kLongId + s * kFiles + i, "same.txt", data))
        messages.push_back(std::move(env));
      sent.insert(data);
    }
    // The feeder gets a copy of the sender. The session keeps its own, so the channel stays open
    // after the feeder is done.
    feeders.push_back(rt.handle().spawn(feed(sessions[s].files, std::move(messages))));
  }
  for (std::uint64_t s = 0; s < sessions.size(); ++s) {
    for (int i = 0; i < kFiles; ++i) {
      auto env = await_within(rt, sessions[s].answers.recv());
      ASSERT_TRUE(env && proto::holds<proto::FileResult>(*env));
      // Within one session the answers come in the order the files were sent. Between sessions no
      // order is assumed, and answers not yet read wait in their unlimited channels.
      EXPECT_EQ(env->file_result().id(), kLongId + s * kFiles + i);
      EXPECT_TRUE(env->file_result().ok()) << env->file_result().error();
    }
  }
  // The feeders have to end first: their copies of the senders go with them, and only then does
  // clearing the session's own sender close the channel.
  for (auto& f : feeders) EXPECT_TRUE(await_within(rt, f.join()));
  for (auto& s : sessions) {
    s.files = {};
    EXPECT_TRUE(await_within(rt, s.task.join()));
  }
  std::multiset<std::string> stored;
  // Hidden files are read as well, so a temporary file left behind would show up as one too many.
  for (const auto& e : fs::directory_iterator(dl)) stored.insert(contents(e.path()));
  EXPECT_EQ(stored.size(), std::size_t{kPhones} * kFiles);
  // A multiset keeps duplicates, so a file stored twice or replaced by another would make the two
  // differ even if the count of 600 were right.
  EXPECT_TRUE(stored == sent) << "every file's own data, once";
}

TEST_F(ReceiveTest, AnUnwritableFolderIsReported) {
  std::ofstream(dir.path() / "dl") << "a file where the folder should be";
  // The answer comes for the FileStart alone, with no chunk or FileEnd sent: a phone learns at
  // once that the file can't be stored.
  start(1, "a.txt", 1);
  auto r = answer();
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("нельзя записать в " + (dir.path() / "dl").string() + ": "))
      << r.error();
}

struct SendCase {
  // The file's length in bytes, followed by the lengths of the chunks it must be cut into, in
  // order.
  std::size_t size;
  std::vector<std::size_t> chunks;
};

class SendTest : public ::testing::TestWithParam<SendCase> {};

TEST_P(SendTest, ChunksTheFile) {
  rt::Runtime rt;
  TempDir dir;
  const auto path = dir.path() / "f.bin";
  std::ofstream(path, std::ios::binary) << std::string(GetParam().size, 'q');
  // The channel holds 4 messages, while 600000 bytes need 5: a start, three chunks and an end.
  // send() has to wait for the reader, so it runs as a task of its own.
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
    // The channel must not end before a FileEnd has come.
    ASSERT_TRUE(env);
    if (proto::holds<proto::FileEnd>(*env)) break;
    ASSERT_TRUE(proto::holds<proto::FileChunk>(*env));
    // The id is chosen by send(), so the test takes it from the FileStart and expects it on the
    // chunks.
    EXPECT_EQ(env->file_chunk().id(), first->file_start().id());
    chunks.push_back(env->file_chunk().data().size());
  }
  EXPECT_EQ(chunks, GetParam().chunks);
  auto done = await_within(rt, sending.join());
  // Two results are nested here: the outer one tells whether the task ran to its end, the inner
  // one whether the file was sent.
  ASSERT_TRUE(done);
  EXPECT_TRUE(*done);
}

// An empty file gives no chunk at all, only a start and an end. A file of exactly 262144 bytes
// gives one chunk with no empty one after it, and 600000 is 2 × 262144 + 75712.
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
  // Replacing the receiver drops the only one there is, which is what send() sees when the phone
  // has disconnected.
  ch.rx = rt::Receiver<proto::Envelope>();
  // The sender is passed as a copy here, so it can be used again for the missing file below.
  auto gone = await_within(rt, send(ch.tx, path));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "телефон отключился");
  auto missing = await_within(rt, send(ch.tx, dir.path() / "none"));
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().text().empty());
}

}  // namespace
}  // namespace olvane::link::test
