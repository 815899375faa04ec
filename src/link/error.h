// The link's error type: why setting up the identity, the TLS server or the announcement failed.
#pragma once

#include <string>

namespace olvane::link {

class LinkError {
 public:
  enum class Kind { Io, Tls, Cert, Mdns };

  static LinkError io(std::string cause) { return {Kind::Io, std::move(cause)}; }
  static LinkError tls(std::string cause) { return {Kind::Tls, std::move(cause)}; }
  static LinkError cert(std::string cause) { return {Kind::Cert, std::move(cause)}; }
  static LinkError mdns(std::string cause) { return {Kind::Mdns, std::move(cause)}; }

  Kind kind() const { return kind_; }
  // The wrapped error's own text.
  const std::string& cause() const { return cause_; }
  // Io: the cause as it is; the others with their prefix ("TLS: …", "certificate: …", "mDNS: …").
  std::string text() const;

  bool operator==(const LinkError&) const = default;

 private:
  LinkError(Kind kind, std::string cause) : kind_(kind), cause_(std::move(cause)) {}

  Kind kind_;
  std::string cause_;
};

}  // namespace olvane::link
