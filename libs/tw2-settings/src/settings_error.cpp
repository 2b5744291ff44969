/*
 * Builds the readable text of a settings error from its kind, its detail and, where one is set,
 * the system error code.
 */
#include "tw2/settings/settings_error.hpp"

namespace tw2::settings {

std::string SettingsError::message() const {
  std::string text;
  switch (kind) {
    case Kind::Read:
      text = "failed to read settings file " + detail;
      break;
    case Kind::CreateFolder:
      text = "failed to create settings folder " + detail;
      break;
    case Kind::Write:
      text = "failed to write settings file " + detail;
      break;
    case Kind::InvalidValue:
      // Refused values return at once, since no system error code belongs to them.
      return "settings value for " + detail + " contains a line break; nothing was saved";
    case Kind::CutByComment:
      return "settings value for " + detail +
             " holds \";\" or \"#\" after a blank, which the file reads as a comment; nothing was saved";
  }
  if (code) text += ": " + code.message();
  return text;
}

}  // namespace tw2::settings
