/*
 * Describes a working file that could not be written, deleted or read, in three forms: a debug
 * text with every field, a sentence for the user, and string details for a program to read. The
 * kind selects the words in each form through small lookup functions.
 */
#include "tw2/vcs/locked_working_file.hpp"

#include <nlohmann/json.hpp>

namespace tw2::vcs {

namespace {

// Only quotes and backslashes are escaped, so a"b becomes "a\"b"; line breaks and other control
// characters pass through unchanged.
std::string quoted_debug(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string_view kind_debug_name(LockedFileKind kind) {
  switch (kind) {
    case LockedFileKind::Unwritable: return "Unwritable";
    case LockedFileKind::Undeletable: return "Undeletable";
    case LockedFileKind::Unreadable: return "Unreadable";
  }
  return "Unwritable";
}

}  // namespace

std::string_view locked_file_verb(LockedFileKind kind) {
  switch (kind) {
    case LockedFileKind::Unwritable: return "write";
    case LockedFileKind::Undeletable: return "delete";
    case LockedFileKind::Unreadable: return "read";
  }
  // Values outside the enumerators are treated as Unwritable here, as in the two other lookups, so
  // the forms agree with each other.
  return "write";
}

std::string_view locked_file_tag(LockedFileKind kind) {
  switch (kind) {
    case LockedFileKind::Unwritable: return "unwritable";
    case LockedFileKind::Undeletable: return "undeletable";
    case LockedFileKind::Unreadable: return "unreadable";
  }
  return "unwritable";
}

std::string LockedWorkingFile::debug_text() const {
  std::string out = "LockedWorkingFile { code: " + std::to_string(code) + ", path: ";
  out += path ? "Some(" + quoted_debug(*path) + ")" : std::string("None");
  out += ", absolute: ";
  // An absent value prints as None without quotes, which keeps it distinct from a path whose text
  // is "None".
  out += absolute ? "Some(" + quoted_debug(absolute->string()) + ")" : std::string("None");
  out += ", kind: ";
  out += kind_debug_name(kind);
  out += ", holders: [";
  for (std::size_t i = 0; i < holders.size(); ++i) {
    if (i != 0) out += ", ";
    out += "FileHolder { name: " + quoted_debug(holders[i].name) + ", pid: " + std::to_string(holders[i].pid) + " }";
  }
  out += "], read_only: ";
  out += read_only ? "true" : "false";
  out += " }";
  return out;
}

std::string LockedWorkingFile::user_message() const {
  std::string out = "Could not ";
  out += locked_file_verb(kind);
  // The leading space belongs to each branch, because the verb before it ends without one.
  out += path ? " " + *path : std::string(" a file");
  out += " - it is open in another program or write-protected.";
  return out;
}

ErrorDetails LockedWorkingFile::details() const {
  // Each detail value is a string: the flag and the code are text, and holders is JSON inside a
  // string, which a reader has to parse a second time.
  return ErrorDetails{{"kind", std::string(locked_file_tag(kind))},
                      {"read_only", read_only ? "true" : "false"},
                      {"vossel_code", std::to_string(code)},
                      {"holders", file_holders_json(holders)}};
}

std::string file_holders_json(const std::vector<FileHolder>& holders) {
  try {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& holder : holders) array.push_back({{"name", holder.name}, {"pid", holder.pid}});
    // Replacement keeps a name that is not UTF-8 writable.
    return array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception&) {
    // An exception while building or writing the list gives an empty list, so the rest of the
    // error details still reaches the caller.
    return "[]";
  }
}

bool has_no_write_permission(std::filesystem::perms mode) {
  using std::filesystem::perms;
  // True only when all three write bits are clear: mode 0444 gives true, while 0464 gives false
  // because the group may write. It looks at the mode bits alone, not at who is asking.
  return (mode & (perms::owner_write | perms::group_write | perms::others_write)) == perms::none;
}

}  // namespace tw2::vcs
