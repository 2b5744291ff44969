#pragma once
// Failure of applying ignore answers to a project.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "tw2/settings/settings_error.hpp"

namespace tw2::ignore {

struct IgnoreError {
  enum class Kind {
    CreateSettingsFolder,  // the folder of `.tw/project.ini` could not be created
    ReadIgnoreFile,        // an existing ignore file could not be read; nothing was written
    Conflict,              // a user line conflicts with the program's lines; nothing was written
    WriteIgnoreFile,       // the new ignore file could not be written; the old one is intact
    SaveSettings,          // the declined ids could not be saved
    LinkOutsideProject,    // the file is reached through a link leading outside the project; nothing was written
  };
  Kind kind;
  std::filesystem::path path{};  // the folder, ignore file or settings file concerned
  std::error_code code{};      // the file-system error, when there is one
  // Conflict: the user's line (whitespace removed) and its 1-based number.
  std::string line{};
  std::size_t line_number = 0;
  // SaveSettings: the settings library's error, and the files already changed
  // (the ignore file's relative path when it was rewritten).
  std::optional<settings::SettingsError> settings_error{};
  std::vector<std::string> changed_files{};

  // One line for logs and the front end.
  std::string message() const;
};

}  // namespace tw2::ignore
