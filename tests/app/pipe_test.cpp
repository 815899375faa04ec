#include "app/pipe.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/write.hpp>

#include "rt/rt.h"
#include "temp_env.h"

namespace olvane::app {
namespace {
using namespace std::chrono_literals;
using ui_channel::name_of;
using ui_channel::UiRequest;
using ui_channel::UiSender;
using ui_channel::Waker;

std::string describe(const UiRequest& r) {
  if (const auto* m = std::get_if<ui_channel::Mirror>(&r)) return "mirror[" + m->serial + "]";
  return std::string(name_of(r));
}

TEST(PipeRequest, TextSelectsTheRequest) {
  struct Case {
    std::string bytes;
    std::string want;
  } cases[] = {
      {"mirror ABC", "mirror[ABC]"},
      {"mirror", "mirror[]"},
      {"mirror ", "mirror[]"},
      {"  mirror  ABC \n", "mirror[ABC]"},
      {"mirror 192.168.1.5:5555", "mirror[192.168.1.5:5555]"},
      {"mirror a b", "mirror[a b]"},  // only the first space splits
      {"Mirror ABC", "settings"},
      {"mirrorABC", "settings"},
      {"settings", "settings"},
      {"", "settings"},
      {"\xff\xfe garbage \x80", "settings"},
      {"mirror \xff", "mirror[\xEF\xBF\xBD]"},  // invalid bytes are replaced, not dropped
      {"mirror \xd0\x9f", "mirror[\xd0\x9f]"},  // valid UTF-8 passes
      // An encoded surrogate is invalid; each byte that cannot start or continue a sequence
      // is replaced on its own, as Unicode recommends.
      {"mirror \xed\xa0\x80", "mirror[\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD]"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(pipe::parse_request(c.bytes)), c.want) << c.bytes;
}

TEST(PipeRequest, CommandLineBecomesTheText) {
  using V = std::vector<std::string>;
  EXPECT_EQ(pipe::request_text(V{}), "settings");
  EXPECT_EQ(pipe::request_text(V{"mirror"}), "mirror ");
  EXPECT_EQ(pipe::request_text(V{"mirror", "ABC", "extra"}), "mirror ABC");
  EXPECT_EQ(pipe::request_text(V{"MIRROR", "ABC"}), "settings");
  EXPECT_EQ(pipe::request_text(V{"--help"}), "settings");
}

class PipeServer : public ::testing::Test {
 protected:
  PipeServer() {
    server_ = rt_.handle().spawn(pipe::serve(UiSender(channel_.tx, waker_), address_));
  }
  ~PipeServer() override { server_.abort(); }

  // The next request the server passed on, or nothing within the limit.
  std::optional<std::string> next() {
    auto got = rt_.block_on([](rt::Receiver<UiRequest>& rx) -> rt::Task<std::optional<UiRequest>> {
      auto r = co_await rt::timeout(10s, rx.recv());
      co_return r ? *r : std::nullopt;
    }(channel_.rx));
    if (!got || !*got) return std::nullopt;
    return describe(**got);
  }

  // Sends once the server listens (it starts on the runtime, in parallel with the test).
  void send(std::string_view text) {
    auto deadline = rt::Clock::now() + 10s;
    while (!pipe::send(text, address_)) {
      ASSERT_LT(rt::Clock::now(), deadline) << "the pipe server never listened";
      std::this_thread::yield();
    }
  }

  test::TempDir dir_;
  std::filesystem::path address_ = dir_ / "run/olvane.sock";
  rt::Runtime rt_{{.workers = 2}};
  rt::UnboundedChannel<UiRequest> channel_ = rt::unbounded_channel<UiRequest>();
  Waker waker_ = Waker::for_current_thread();
  rt::JoinHandle<> server_;
};

TEST_F(PipeServer, HandsEveryClientsTextToTheUiInOrder) {
  send("mirror ABC");
  send("mirror");
  send("");
  send("\x01\x02\xff");
  EXPECT_EQ(next(), "mirror[ABC]");
  EXPECT_EQ(next(), "mirror[]");
  EXPECT_EQ(next(), "settings");
  EXPECT_EQ(next(), "settings");
  EXPECT_TRUE(waker_.wait(0s)) << "sending a request wakes the UI thread";
}

TEST_F(PipeServer, TakesOverTheSocketOfADeadInstanceAndIsPrivate) {
  send("settings");
  EXPECT_EQ(next(), "settings");
  struct stat st {};
  ASSERT_EQ(::stat(address_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second server on the same name (as after a crash that left the file) replaces it.
  server_.abort();
  (void)server_.join_blocking();
  server_ = rt_.handle().spawn(pipe::serve(UiSender(channel_.tx, waker_), address_));
  send("mirror X");
  EXPECT_EQ(next(), "mirror[X]");
}

TEST_F(PipeServer, KeepsOnlyTheStartOfAnEndlessStream) {
  std::string huge(pipe::kMaxRequest * 4, 'x');
  send("mirror " + huge);
  auto got = next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), std::string("mirror[]").size() + pipe::kMaxRequest - 7);
  send("mirror after");
  EXPECT_EQ(next(), "mirror[after]");
}

// A client that connects and writes `text` but leaves its end open until told.
class OpenClient {
 public:
  OpenClient(const std::filesystem::path& address, std::string_view text) {
    s_.connect(asio::local::stream_protocol::endpoint(address.string()));
    asio::write(s_, asio::buffer(text.data(), text.size()));
  }
  void finish(std::string_view more = {}) {
    std::error_code ec;
    asio::write(s_, asio::buffer(more.data(), more.size()), ec);
    s_.shutdown(asio::local::stream_protocol::socket::shutdown_send, ec);
  }

 private:
  asio::io_context io_;
  asio::local::stream_protocol::socket s_{io_};
};

TEST_F(PipeServer, ASilentClientHoldsUpNoOneAndIsDroppedAfterItsTime) {
  send("settings");  // once the server listens
  ASSERT_EQ(next(), "settings");
  OpenClient silent(address_, "");
  send("mirror B");
  EXPECT_EQ(next(), "mirror[B]") << "the request behind a silent client is served";
  // Its time is up: what it says now is not taken.
  silent.finish("mirror late");
  send("mirror C");
  EXPECT_EQ(next(), "mirror[C]");
}

TEST_F(PipeServer, RequestsKeepTheOrderTheirClientsConnectedIn) {
  send("settings");
  ASSERT_EQ(next(), "settings");
  OpenClient first(address_, "mirror ");
  send("mirror second");  // ends before the first one does
  first.finish("first");
  EXPECT_EQ(next(), "mirror[first]");
  EXPECT_EQ(next(), "mirror[second]");
}

TEST(PipeClient, ReportsAnAbsentServer) {
  test::TempDir dir;
  auto r = pipe::send("settings", dir / "olvane.sock");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
}

TEST(PipeServerSetup, RefusesAFolderOthersCanReach) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "shared");
  std::filesystem::permissions(dir / "shared", std::filesystem::perms::all);
  rt::Runtime rt({.workers = 1});
  auto ch_tx = rt::unbounded_channel<UiRequest>();
  auto& tx = ch_tx.tx;
  auto r = rt.block_on(
      pipe::serve(UiSender(tx, Waker::for_current_thread()), dir / "shared/olvane.sock"));
  EXPECT_TRUE(r) << "the server ends instead of listening";
  EXPECT_FALSE(std::filesystem::exists(dir / "shared/olvane.sock"));
}

}  // namespace
}  // namespace olvane::app
