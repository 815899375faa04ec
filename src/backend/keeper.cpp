#include "backend/inner.h"
#include "log/log.h"
#include "rt/time.h"
#include "session/session.h"

namespace olvane::backend::detail {
namespace {

rt::Task<void> close_session(session::Session session) {
  auto op = session.close();
  co_await std::move(op);
}

// A session the keeper holds. When the keeper is aborted (the phone was removed, restarted or
// switched to basic mode) the session is closed in a task of its own, so that its port
// forwards do not outlive it on the ADB server.
class HeldSession {
 public:
  HeldSession(rt::Handle runtime, session::Session s)
      : runtime_(std::move(runtime)), session_(std::move(s)) {}
  HeldSession(const HeldSession&) = delete;
  HeldSession& operator=(const HeldSession&) = delete;
  ~HeldSession() {
    if (session_) runtime_.spawn(close_session(std::move(*session_)));
  }

  session::Session& operator*() { return *session_; }
  session::Session* operator->() { return &*session_; }
  // Closes it here and now.
  rt::Task<void> close() {
    auto s = std::move(*session_);
    session_.reset();
    auto op = s.close();
    co_await std::move(op);
  }

 private:
  rt::Handle runtime_;
  std::optional<session::Session> session_;
};

// Waits until the session ends and says why.
rt::Task<std::string> session_end(session::Session& s) {
  auto race = rt::first_of(s.closed().ended(), s.server_exited());
  auto end = co_await std::move(race);
  if (end.index() == 1) co_return "server on the phone exited";
  const auto& task_end = std::get<0>(end);
  if (task_end) co_return "control connection closed";
  co_return task_end.error().text();
}

// The status of a failed start that the user has to act on; nothing for the others, which
// the next attempt may get past.
std::optional<std::string> start_failure_status(const session::SessionError& error) {
  const auto* boot = std::get_if<bootstrap::BootstrapError>(&error.error());
  if (boot != nullptr && boot->missing() != nullptr)
    return "полный режим: нет файла server.jar рядом с программой";
  return std::nullopt;
}

bool online(const discovery::StatusMap& m, const std::string& serial) {
  auto it = m.find(serial);
  return it != m.end() && it->second.is_online();
}

}  // namespace

rt::Task<void> keep_phone(std::shared_ptr<Inner> in, std::string serial) {
  auto statuses = in->statuses;
  // A phone that fails the same way at every attempt is warned about once; the repeats go to
  // the debug level until a session starts or the failure changes.
  std::optional<std::string> last_failure;
  for (;;) {
    auto wait =
        statuses.wait_for([&serial](const discovery::StatusMap& m) { return online(m, serial); });
    if (!co_await std::move(wait)) co_return;  // the supervisor is gone

    auto start = session::Session::start(in->adb, serial, *in->artifacts, in->clipboard,
                                         in->bootstrap_limits);
    auto started = co_await std::move(start);
    if (!started) {
      std::string text = "can't start session: " + started.error().text();
      if (text == last_failure) {
        log::debug(text, {{"serial", serial}});
      } else {
        log::warn(text, {{"serial", serial}});
        last_failure = std::move(text);
      }
      if (auto status = start_failure_status(started.error())) {
        in->start_failures.with([&](auto& m) { m[serial] = std::move(*status); });
        in->refresh_tray();
      }
    } else {
      in->start_failures.with([&](auto& m) { m.erase(serial); });
      last_failure.reset();
      HeldSession session(in->runtime, std::move(*started));
      const std::string name = session->name();
      log::info(name + ": connected");
      if (in->link) {
        auto op = in->link->pair_over_adb(in->adb, session->serial());
        co_await std::move(op);
      }
      const PhonePorts ports{
          session->port(session::Port::Video), session->port(session::Port::Audio),
          session->port(session::Port::Camera), session->port(session::Port::Mic)};
      in->registry.with([&](auto& m) { m[serial] = Phone{name, session->control(), ports}; });
      in->refresh_tray();

      auto watch = session_end(*session);
      const std::string reason = co_await std::move(watch);
      in->registry.with([&](auto& m) { m.erase(serial); });
      in->refresh_tray();
      log::info(name + ": disconnected (" + reason + ")");
      auto close = session.close();
      co_await std::move(close);
    }
    co_await rt::sleep(in->keeper_pause);
  }
}

}  // namespace olvane::backend::detail
