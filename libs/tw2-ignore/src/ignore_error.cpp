/*
 * Builds the one-line English text for a failed attempt to apply ignore rules. The kind picks the
 * wording, and the path is joined by whatever that kind carries: a system error code, a line
 * number with its text, or a nested settings error.
 */
#include "tw2/ignore/ignore_error.hpp"

namespace tw2::ignore {

std::string IgnoreError::message() const {
  const std::string p = path.string();
  switch (kind) {
    case Kind::CreateSettingsFolder:
      return "failed to create settings folder " + p + ": " + code.message();
    case Kind::ReadIgnoreFile:
      return "failed to read ignore file " + p + ": " + code.message();
    case Kind::Conflict:
      return "ignore file " + p + " line " + std::to_string(line_number) +
             " re-includes paths that the new ignore rules would exclude: " + line;
    case Kind::WriteIgnoreFile:
      return "failed to write ignore file " + p + ": " + code.message();
    case Kind::LinkOutsideProject:
      return p + " leads outside the project through a symbolic link; nothing was written";
    case Kind::SaveSettings: {
      std::string text = "failed to save project settings " + p;
      if (settings_error) text += ": " + settings_error->message();
      // With one changed file ".gitignore", the text ends in " (already changed: .gitignore)".
      if (!changed_files.empty()) {
        text += " (already changed:";
        for (const std::string& f : changed_files) text += " " + f;
        text += ")";
      }
      return text;
    }
  }
  // Catches a kind value that matches no case.
  return "ignore rules could not be applied";
}

}  // namespace tw2::ignore
