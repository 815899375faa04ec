/*
 * Puts an error into words: the kind picks the phrase, and `message` fills in the address, request
 * or explanation which that kind carries.
 */
#include "adb/error.h"

namespace olvane::adb {

std::string AdbError::text() const {
  switch (kind) {
    case Kind::Unreachable:
      return "adb server is not reachable at " + message;
    case Kind::Failed:
      return "adb: " + message;
    case Kind::Protocol:
      return "adb protocol: " + message;
    case Kind::Io:
      return "i/o: " + message;
    case Kind::TimedOut:
      return "adb server did not answer " + message + " in time";
  }
  return message;
}

}  // namespace olvane::adb
