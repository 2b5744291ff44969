#pragma once
// Failure of reading a settings file for an update, or of saving one.

#include <string>
#include <system_error>

namespace tw2::settings {

struct SettingsError {
  enum class Kind {
    Read,          // an existing file could not be read (or is not UTF-8); nothing was written
    CreateFolder,  // the parent folder could not be created
    Write,         // writing, syncing or renaming the new file failed; the old file is intact
    InvalidValue,  // a value holds a line break (it would inject keys); nothing was written
    CutByComment,  // a text holds ";" or "#" after a blank and would read back cut there; nothing was written
  };
  Kind kind;
  std::error_code code;  // the file-system error, when there is one
  std::string detail;    // the path, or "section.key" for InvalidValue and CutByComment

  // One line for logs and the front end, e.g. "failed to write settings file /x/application.ini: No space left on device".
  std::string message() const;
};

}  // namespace tw2::settings
