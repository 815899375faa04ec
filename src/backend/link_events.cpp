#include "backend/inner.h"
#include "i18n/i18n.h"
#include "link/files.h"
#include "log/log.h"
#include "notify/notes.h"

namespace olvane::backend::detail {
namespace {

config::LinkPaired to_config(const link::Paired& p) {
  return {p.id, p.name, p.secret_sha256, p.serial};
}

void on_paired(Inner& in, const link::Paired& record) {
  in.config->with([&](config::Config& c) { c.link.remember(to_config(record)); });
  in.save_config();
  // Only the first pairing after the panel opened its window is announced to it.
  if (in.pairing_open.exchange(false)) in.ui.send(ui_channel::LinkPaired{record.name});
}

rt::Task<void> forget_when_closed(std::shared_ptr<Inner> in, std::string id,
                                  rt::Receiver<std::monostate> closed, std::uint64_t session) {
  auto op = closed.recv();
  co_await std::move(op);
  // Only this session's entry: a newer session of the same phone may have replaced it.
  in->link_phones.with([&](auto& m) {
    if (auto it = m.find(id); it != m.end() && it->second.session == session) m.erase(it);
  });
  in->refresh_tray();
}

rt::Task<void> on_connected(std::shared_ptr<Inner> in, link::Connected c) {
  const bool changed = in->config->with([&](config::Config& cfg) {
    return cfg.link.connected(c.id,
                              c.serial ? std::optional<std::string_view>(*c.serial) : std::nullopt);
  });
  if (changed) in->save_config();

  const bool configured = c.serial && in->config->with([&](const config::Config& cfg) {
    return cfg.devices.contains(*c.serial);
  });
  const std::string key = configured ? *c.serial : "link:" + c.id;

  in->runtime.spawn(notify::feed(in->notes, key, c.name, c.outgoing, std::move(c.notifications)));

  // Under the phone key: a phone whose screen session is joined too is one member of the
  // hub, so a text reaches it once and never comes back to it.
  auto attach = in->clipboard.attach(key, c.outgoing, std::move(c.clipboard));
  co_await std::move(attach);

  in->runtime.spawn(
      link::receive(std::move(c.files), c.outgoing, in->downloads,
                    [notes = std::weak_ptr(in->notes)](const std::filesystem::path& saved) {
                      if (auto n = notes.lock()) {
                        n->info(i18n::trf("Файл с телефона «{}»", saved.filename().string()),
                                saved.string(), saved);
                      }
                    }));

  std::optional<std::string> serial = c.serial;
  if (!serial) {
    serial = in->config->with([&](const config::Config& cfg) -> std::optional<std::string> {
      for (const auto& p : cfg.link.paired)
        if (p.id == c.id) return p.serial;
      return std::nullopt;
    });
  }
  const std::uint64_t session = ++in->link_sessions;
  in->link_phones.with([&](auto& m) {
    m.insert_or_assign(c.id, LinkPhone{key, c.name, serial, c.outgoing, c.file_out, session});
  });
  in->refresh_tray();
  in->runtime.spawn(forget_when_closed(in, c.id, std::move(c.closed), session));
}

}  // namespace

rt::Task<void> link_events(std::shared_ptr<Inner> in, rt::Receiver<link::LinkEvent> events) {
  // The temporary files of transfers that a killed program left go before the first phone's
  // receiver starts, whose own would look the same. On the blocking pool: the downloads
  // folder may be slow to list (a network share).
  auto sweep = rt::spawn_blocking([folder = in->downloads] { link::remove_stale_parts(folder); });
  co_await std::move(sweep);
  for (;;) {
    auto next = events.recv();
    auto event = co_await std::move(next);
    if (!event) co_return;
    if (auto* paired = std::get_if<link::Paired>(&*event)) {
      on_paired(*in, *paired);
    } else {
      auto op = on_connected(in, std::move(std::get<link::Connected>(*event)));
      co_await std::move(op);
    }
  }
}

}  // namespace olvane::backend::detail
