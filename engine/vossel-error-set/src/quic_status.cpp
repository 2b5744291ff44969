/*
 * Formats a status as its code's name, with the numeric value added for the three codes that show
 * one.
 */
#include "vossel/error_set/quic_status.hpp"

#include <array>
#include <string_view>

namespace vossel::error_set {

std::string QuicStatus::debug() const {
  static constexpr std::array<std::string_view, 17> kNames{
      "StreamOpen", "ClientMessageTooBig", "WriteChunks",   "ReadChunks", "ServerError", "Write",
      "Read",       "CrytpoError",         "InvalidResponse", "UnexpectedCommand", "Terminated", "Permit",
      "SlowDown",   "NotAuthorized",       "NotFound",      "Oversized",  "StaleSession"};
  const auto index = static_cast<std::size_t>(code);
  // The name table is indexed by code, so its order must follow the enum; a code of 20 gives
  // "Unknown(20)".
  if (index >= kNames.size()) return "Unknown(" + std::to_string(index) + ")";
  std::string out(kNames[index]);
  // A ServerError with value 5 reads "ServerError(5)".
  if (code == QuicStatusCode::ServerError || code == QuicStatusCode::InvalidResponse ||
      code == QuicStatusCode::UnexpectedCommand) {
    out += "(" + std::to_string(value) + ")";
  }
  return out;
}

}  // namespace vossel::error_set
