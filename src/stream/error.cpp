/*
 * Words each stream error by its kind, adding the system's text or the stored message.
 */
#include "stream/error.h"

namespace olvane::stream {

std::string VideoError::text() const {
  switch (kind_) {
    case Kind::Io:
      return "video: " + io_.message();
    case Kind::Protocol:
      return "video protocol: " + message_;
    case Kind::PhoneClosed:
      return "video stream closed by the phone";
  }
  // Reached only by a value outside the enum, as each kind returns above.
  return {};
}

std::string AudioError::text() const {
  switch (kind_) {
    case Kind::Io:
      return "audio: " + io_.message();
    case Kind::PhoneClosed:
      return "audio stream closed by the phone";
  }
  return {};
}

}  // namespace olvane::stream
