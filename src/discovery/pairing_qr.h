// The QR code that Android's wireless-debugging pairing screen scans: its name, password and
// modules. Plain types, drawn by the settings window.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace olvane::discovery {

// The characters of QR pairing names and passwords: letters and digits without those that
// are easily mistaken for one another (l, o, B, I, O, 0, 1).
inline constexpr std::string_view kPairingAlphabet =
    "abcdefghijkmnpqrstuvwxyzACDEFGHJKLMNPQRSTUVWXYZ23456789";

// The dark and light modules of a QR code, row by row, without a quiet zone.
struct QrModules {
  std::size_t width = 0;
  std::vector<bool> dark;  // width × width entries

  bool at(std::size_t x, std::size_t y) const { return dark[y * width + x]; }
};

// `text` as a QR code (error correction level M, 8-bit mode, the smallest symbol that holds
// it); empty if it cannot be encoded.
QrModules qr_modules(std::string_view text);

// The name and password of one QR pairing.
class PairingQr {
 public:
  // "olvane-" and 8 random characters, and a password of 12, drawn from a secure source.
  static PairingQr generate();
  PairingQr(std::string name, std::string password);

  const std::string& name() const { return name_; }
  const std::string& password() const { return password_; }

  // "WIFI:T:ADB;S:<name>;P:<password>;;" — the alphabet needs no escaping.
  std::string payload() const;
  // The payload as a QR code (error correction level M, 8-bit mode); empty if it cannot be
  // encoded.
  QrModules modules() const;

 private:
  std::string name_;
  std::string password_;
};

}  // namespace olvane::discovery
