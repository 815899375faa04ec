// The server's side of pairing: answering a PairRequest and storing a new pairing.
#include "i18n/i18n.h"
#include "link/shared.h"
#include "log/log.h"
#include "text/text.h"

namespace olvane::link::detail {

namespace {

proto::PairResult refused(std::string reason) {
  proto::PairResult result;
  result.set_ok(false);
  result.set_error(std::move(reason));
  return result;
}

// A peer's text made fit for one log field: valid UTF-8, of bounded length.
std::string shown(const std::string& peer_text) {
  // The cut counts bytes and may split a character, so the UTF-8 repair comes after it.
  return text::lossy_utf8(std::string_view(peer_text).substr(0, 64));
}

}  // namespace

// Returns the secret itself, of which just the digest is kept. Pairing a known id again replaces
// its record, and the old secret stops matching.
Bytes add_paired(Shared& shared, std::string id, std::string name,
                 std::optional<std::string> serial, bool logged) {
  Bytes secret = random_bytes(kSecretLen);
  Paired record{std::move(id), std::move(name), secret_hash(secret), std::move(serial)};
  if (logged)
    log::info("link: phone paired", {{"id", shown(record.id)}, {"name", shown(record.name)}});
  {
    std::lock_guard lk(shared.paired_mu);
    shared.paired.insert_or_assign(record.id, record);
  }
  // Sent after the lock is released; the map already holds its own copy, so the record can be
  // moved.
  shared.events.send(LinkEvent(std::move(record)));
  return secret;
}

proto::PairResult pair(Shared& shared, const proto::PairRequest& request) {
  {
    // Held from the check to the reset, so two requests cannot both use one window.
    std::lock_guard lk(shared.pairing_mu);
    if (auto refusal = check_refusal(shared.pairing, request.code(), rt::Clock::now())) {
      const std::string reason = refusal_text(*refusal);
      log::info("link pairing refused: " + reason, {{"device", shown(request.device_name())}});
      // With a limit of 10, the tenth wrong code closes the window and the next request gets
      // NoWindow. A code sent to an expired window is not counted.
      if (*refusal == Refusal::WrongCode && ++shared.pairing->wrong_codes >= kMaxWrongCodes) {
        shared.pairing.reset();
        log::info("link pairing window closed after too many wrong codes");
      }
      return refused(reason);
    }
    // Tested before the reset, so a request with a bad id leaves the window open for another try.
    if (request.device_id().empty() || request.device_id().size() > kMaxPhoneIdLen)
      return refused(i18n::tr("неверный id телефона"));
    shared.pairing.reset();  // a window pairs one phone
  }
  std::optional<std::string> serial;
  if (!request.serial().empty()) serial = request.serial();
  const std::string name = request.device_name().empty() ? "Android" : request.device_name();
  Bytes secret = add_paired(shared, request.device_id(), name, std::move(serial), true);

  proto::PairResult result;
  result.set_ok(true);
  result.set_pc_id(shared.id);
  result.set_pc_name(shared.name);
  result.set_secret(std::string(secret.begin(), secret.end()));
  return result;
}

}  // namespace olvane::link::detail
