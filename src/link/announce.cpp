/*
 * Gives each announcement its own mDNS responder and ties the two into one object, so dropping
 * that object ends the registration first and the responder after it. A failure in either step is
 * returned as its error text.
 */
#include "link/announce.h"

#include "mdns/mdns.h"

namespace olvane::link {

namespace {

// The responder must outlive the registration, which says goodbye through it.
class MdnsAnnouncement final : public Announcement {
 public:
  MdnsAnnouncement(std::unique_ptr<mdns::Daemon> daemon,
                   std::unique_ptr<mdns::Registration> registration)
      : daemon_(std::move(daemon)), registration_(std::move(registration)) {}
  // Reverse member destruction gives the same order; the explicit reset keeps it even if the
  // fields are rearranged.
  ~MdnsAnnouncement() override { registration_.reset(); }

 private:
  std::unique_ptr<mdns::Daemon> daemon_;
  std::unique_ptr<mdns::Registration> registration_;
};

class MdnsAnnouncer final : public Announcer {
 public:
  explicit MdnsAnnouncer(rt::Handle runtime) : runtime_(std::move(runtime)) {}

  tl::expected<std::unique_ptr<Announcement>, std::string> announce(
      const mdns::ServiceInfo& info) override {
    using R = tl::expected<std::unique_ptr<Announcement>, std::string>;
    // The handle is passed without a move, so runtime_ remains for later calls.
    auto daemon = mdns::Daemon::start(runtime_);
    if (!daemon) return R(tl::unexpect, daemon.error());
    auto registration = (*daemon)->announce(info);
    // On this path the local daemon is destroyed on return, so no responder is left without a
    // registration.
    if (!registration) return R(tl::unexpect, registration.error());
    return std::make_unique<MdnsAnnouncement>(std::move(*daemon), std::move(*registration));
  }

 private:
  rt::Handle runtime_;
};

}  // namespace

std::shared_ptr<Announcer> mdns_announcer(rt::Handle runtime) {
  return std::make_shared<MdnsAnnouncer>(std::move(runtime));
}

}  // namespace olvane::link
