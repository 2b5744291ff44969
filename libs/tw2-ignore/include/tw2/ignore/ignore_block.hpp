#pragma once
// Applying the user's answers to ignore suggestions: accepted rules become
// lines of the program's block in the project's ignore file, declined rules
// are remembered in the project's settings, and the commit selection follows.

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/ignore/ignore_error.hpp"
#include "tw2/ignore/ignore_writer.hpp"

namespace tw2::ignore {

inline constexpr std::string_view kIgnoreBlockBegin = "# Added by Tarnwick";
inline constexpr std::string_view kIgnoreBlockEnd = "# End Added by Tarnwick";

// `current` (an ignore file's text) with `new_lines` added: in front of the
// end marker when the file's last non-blank line closes the program's block,
// else in a new block appended after an empty line. No other line changes.
// Lines end with "\r\n" when the file's first line does, else "\n"; a last
// line that ends in "\r" alone gets just the "\n".
// Requires a non-empty `new_lines`.
std::string add_ignore_lines(std::string_view current, std::span<const std::string> new_lines);

// Applies accepted and declined rule ids (unknown accepted ids are ignored)
// to `project_folder`:
//  - declined ids are appended, once each, to `declined_ignore_rules` of
//    `<project>/.tw/project.ini`;
//  - accepted rules' lines missing from the ignore file are added to its block
//    (the file is replaced atomically, and only when something was added);
//  - the result is `selected_paths` without the paths an accepted rule now
//    ignores, followed by the ignore file and ".tw/project.ini" when they were
//    touched and are not yet selected.
// A read error, a conflicting user line, or a file to write that a symbolic
// link leads outside the project stops everything before any write.
// Thread-safe: one process-wide mutex is held from reading the ignore file to
// replacing it; the settings are updated under the settings-file lock (taken
// after the ignore-file mutex is released).
std::expected<std::vector<std::string>, IgnoreError> apply_ignore_block(
    const std::filesystem::path& project_folder, const IgnoreWriter& writer,
    std::span<const std::string> selected_paths, std::span<const std::string> accepted_ids,
    std::span<const std::string> declined_ids);

}  // namespace tw2::ignore
