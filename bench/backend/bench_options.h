// What the backend benchmarks share: a free local port, and options that keep a backend to
// itself (files in one folder, no mDNS, no desktop clipboard or notifications, no updates).
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <filesystem>

#include "backend/options.h"
#include "clipboard/memory_clipboard.h"

namespace olvane::backend::bench {

inline std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

inline BackendOptions quiet_options(const std::filesystem::path& dir) {
  BackendOptions o;
  o.config_file = dir / "config.toml";
  o.downloads = dir / "Downloads";
  o.icon_folder = dir / "icons";
  o.computer_name = "Bench PC";
  o.announce = false;
  o.supervisor.browser = [] {
    return tl::expected<discovery::Browser, std::string>(tl::unexpect, "none");
  };
  o.pc_clipboard = [] { return std::make_unique<clipboard::MemoryClipboard>(); };
  o.toasts = [](rt::UnboundedSender<notify::ToastEvent>) -> notify::ToastsResult {
    return tl::unexpected(std::string("none"));
  };
  o.updater.site = std::nullopt;
  return o;
}

}  // namespace olvane::backend::bench
