/*
 * Turns a receive error into readable text; the lagged case alone carries a number, so `missed` =
 * 3 gives "lagged by 3".
 */
#include "tw2/logging/broadcast.hpp"

namespace tw2::logging {

std::string RecvError::message() const {
  switch (kind) {
    case Kind::Empty: return "no record available";
    case Kind::Timeout: return "timed out waiting for a record";
    case Kind::Lagged: return "lagged by " + std::to_string(missed);
    case Kind::Closed: return "channel closed";
  }
  return "receive failed";
}

}  // namespace tw2::logging
