// The error of every operation on the ADB server, and the result type that carries it.
#pragma once

#include <string>
#include <tl/expected.hpp>

namespace olvane::adb {

struct AdbError {
  enum class Kind {
    Unreachable,  // the server does not accept connections
    Failed,       // the server answered FAIL, or a local step failed (told in words)
    Protocol,     // a reply that breaks the framing
    Io,           // a read or write on an open connection failed, end of stream included
    TimedOut,     // the server did not answer within the request's time limit
  };

  Kind kind;
  // Unreachable: the server's address as ip:port. Failed, Protocol: the message. Io: the
  // I/O error's text. TimedOut: the request ("host:mdns:services").
  std::string message;

  static AdbError unreachable(std::string address) {
    return {Kind::Unreachable, std::move(address)};
  }
  static AdbError failed(std::string message) { return {Kind::Failed, std::move(message)}; }
  static AdbError protocol(std::string message) { return {Kind::Protocol, std::move(message)}; }
  static AdbError io(std::string message) { return {Kind::Io, std::move(message)}; }
  static AdbError timed_out(std::string request) { return {Kind::TimedOut, std::move(request)}; }

  // "adb server is not reachable at 127.0.0.1:5037", "adb: …", "adb protocol: …", "i/o: …",
  // "adb server did not answer host:mdns:services in time".
  std::string text() const;

  bool operator==(const AdbError&) const = default;
};

template <class T>
using Result = tl::expected<T, AdbError>;

}  // namespace olvane::adb
