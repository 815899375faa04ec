// File transfer throughput over the link on loopback, both ways, and the same amount of data
// through a bare asio TLS 1.3 pair with the same certificate and cipher, in the same run: what
// the link's framing, channels and file handling cost over TLS itself. The bare pair runs twice:
// reading only, and writing what it reads to a file as the link's receiving side does.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/ssl.hpp>
#include <asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <optional>

#include "link/files.h"
#include "link/server.h"
#include "proto/framing.h"
#include "rt/rt.h"

namespace olvane::link {
namespace {

namespace fs = std::filesystem;
using asio::ip::tcp;
using Stream = asio::ssl::stream<tcp::socket>;

constexpr std::size_t kSize = 256 << 20;  // 256 MiB

struct Bench {
  Bench() {
    dir = fs::temp_directory_path() / ("olvane-link-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    identity = *Identity::load_or_create(dir / "id", "bench");
    client_ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(client_ctx->native_handle(), TLS1_3_VERSION);
    client_ctx->set_verify_mode(asio::ssl::verify_none);
  }
  ~Bench() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  rt::Task<std::unique_ptr<Stream>> connect(std::uint16_t port) {
    auto s = std::make_unique<Stream>(co_await asio::this_coro::executor, *client_ctx);
    co_await s->lowest_layer().async_connect({asio::ip::address_v4::loopback(), port},
                                             asio::use_awaitable);
    s->lowest_layer().set_option(tcp::no_delay(true));
    co_await s->async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    co_return s;
  }

  rt::Runtime rt{rt::RuntimeOptions{2}};
  fs::path dir;
  Identity identity;
  std::shared_ptr<asio::ssl::context> client_ctx;
};

const std::string& chunk_data() {
  static const std::string data(kChunkSize, 'x');
  return data;
}

// A session with one paired phone: the phone's stream and the backend's side.
struct Linked {
  Server server;
  rt::Receiver<LinkEvent> events;
  std::unique_ptr<Stream> phone;
  Connected c;
};

Linked open_link(Bench& b) {
  auto started = Server::start(b.rt.handle(), b.identity, {}, 0);
  Linked l{std::move(started->server), std::move(started->events), nullptr, {}};
  const Bytes secret = l.server.pair_direct("phone", "phone", std::nullopt);
  (void)b.rt.block_on(l.events.recv());
  l.phone = *b.rt.block_on(b.connect(l.server.port()));
  proto::Hello h;
  h.set_device_id("phone");
  h.set_auth_secret(std::string(secret.begin(), secret.end()));
  (void)b.rt.block_on(proto::write_frame(*l.phone, proto::wrap(h)));
  auto e = b.rt.block_on(l.events.recv());
  l.c = std::move(std::get<Connected>(**e));
  return l;
}

void BM_LinkPhoneToDesktop(benchmark::State& state) {
  Bench b;
  Linked l = open_link(b);
  b.rt.handle().spawn(receive(std::move(l.c.files), l.c.outgoing, b.dir / "in", nullptr));
  std::uint64_t id = 0;
  for (auto _ : state) {
    ++id;
    auto run = [](Stream& s, std::uint64_t id) -> rt::Task<bool> {
      proto::FileStart start;
      start.set_id(id);
      start.set_name("big.bin");
      start.set_size(kSize);
      co_await proto::write_frame(s, proto::wrap(start));
      // The phone writes every chunk from one buffer, as the bare pair does: the figure is the
      // desktop's cost, not a copy of each chunk on the phone's side.
      proto::FileChunk one;
      one.set_id(id);
      one.set_data(chunk_data());
      const auto head = *proto::detail::chunk_head(proto::wrap(std::move(one)));
      for (std::size_t sent = 0; sent < kSize; sent += kChunkSize) {
        const std::array<asio::const_buffer, 2> frame{asio::buffer(head.bytes.data(), head.size),
                                                      asio::buffer(chunk_data())};
        co_await asio::async_write(s, frame, asio::use_awaitable);
      }
      proto::FileEnd end;
      end.set_id(id);
      co_await proto::write_frame(s, proto::wrap(end));
      for (;;) {
        auto r = co_await proto::read_frame(s);
        if (!r || !*r) co_return false;
        if (auto* res = proto::get_if<proto::FileResult>(**r)) co_return res->ok();
      }
    };
    auto ok = b.rt.block_on(run(*l.phone, id));
    if (!ok || !*ok) state.SkipWithError("transfer failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void BM_LinkDesktopToPhone(benchmark::State& state) {
  Bench b;
  Linked l = open_link(b);
  const fs::path file = b.dir / "out.bin";
  {
    std::ofstream out(file, std::ios::binary);
    for (std::size_t n = 0; n < kSize; n += kChunkSize) out << chunk_data();
  }
  for (auto _ : state) {
    auto sending = b.rt.handle().spawn(send(l.c.file_out, file));
    auto read = [](Stream& s) -> rt::Task<std::size_t> {
      std::size_t got = 0;
      std::string spare;  // each chunk is read into the buffer of the one before
      for (;;) {
        auto r = co_await proto::read_frame(s, spare);
        if (!r || !*r) co_return got;
        if ((**r).has_file_chunk()) {
          got += (**r).file_chunk().data().size();
          spare = std::move(*(**r).mutable_file_chunk()->mutable_data());
        }
        if (proto::holds<proto::FileEnd>(**r)) co_return got;
      }
    };
    auto got = b.rt.block_on(read(*l.phone));
    (void)sending.join_blocking();
    if (!got || *got != kSize) state.SkipWithError("transfer failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

// The receiving end of the bare TLS pair: reads until the client's 'E', then answers 'A'. With a
// folder, it writes what it reads into a new file there for each transfer (closed before the
// answer), as `receive` does: the disk's share of the link's receiving figure.
rt::Task<void> plain_sink(tcp::acceptor& a, asio::ssl::context& ctx,
                          std::optional<fs::path> folder) {
  Stream s(co_await a.async_accept(asio::use_awaitable), ctx);
  co_await s.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
  std::vector<char> buf(kChunkSize);
  int fd = -1;
  for (unsigned transfer = 0;;) {
    if (folder && fd < 0) {
      const fs::path file = *folder / ("plain-" + std::to_string(transfer++) + ".bin");
      fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    }
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf),
                                              asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) break;
    if (n == 1 && buf[0] == 'E') {
      if (fd >= 0) ::close(fd);
      fd = -1;
      co_await asio::async_write(s, asio::buffer("A", 1), asio::use_awaitable);
    } else if (fd >= 0) {
      for (std::size_t at = 0; at < n;) {
        const ssize_t w = ::write(fd, buf.data() + at, n - at);
        if (w <= 0) co_return;
        at += static_cast<std::size_t>(w);
      }
    }
  }
  if (fd >= 0) ::close(fd);
}

// The bare TLS pair: the same certificate, TLS 1.3 with the library's default cipher; with
// `to_disk` its receiver stores each transfer in a file in the benchmark's folder.
void plain_tls(benchmark::State& state, bool to_disk) {
  Bench b;
  asio::ssl::context server_ctx(asio::ssl::context::tls_server);
  SSL_CTX* c = server_ctx.native_handle();
  SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
  SSL_CTX_use_certificate_ASN1(c, static_cast<int>(b.identity.cert_der.size()),
                               b.identity.cert_der.data());
  const unsigned char* p = b.identity.key_der.data();
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(b.identity.key_der.size()));
  SSL_CTX_use_PrivateKey(c, key);
  EVP_PKEY_free(key);
  tcp::acceptor acceptor(b.rt.handle().executor(), {asio::ip::address_v4::loopback(), 0});
  std::optional<fs::path> folder;
  if (to_disk) folder = b.dir;
  auto server = b.rt.handle().spawn(plain_sink(acceptor, server_ctx, folder));
  auto client = *b.rt.block_on(b.connect(acceptor.local_endpoint().port()));
  for (auto _ : state) {
    auto run = [](Stream& s) -> rt::Task<void> {
      for (std::size_t sent = 0; sent < kSize; sent += kChunkSize)
        co_await asio::async_write(s, asio::buffer(chunk_data()), asio::use_awaitable);
      co_await asio::async_write(s, asio::buffer("E", 1), asio::use_awaitable);
      char ack;
      co_await asio::async_read(s, asio::buffer(&ack, 1), asio::use_awaitable);
    };
    (void)b.rt.block_on(run(*client));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
  server.abort();
}

void BM_PlainTls13(benchmark::State& state) { plain_tls(state, false); }
void BM_PlainTls13ToDisk(benchmark::State& state) { plain_tls(state, true); }

BENCHMARK(BM_PlainTls13)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PlainTls13ToDisk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_LinkPhoneToDesktop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_LinkDesktopToPhone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace olvane::link

BENCHMARK_MAIN();
