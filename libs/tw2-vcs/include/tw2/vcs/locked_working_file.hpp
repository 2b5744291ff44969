#pragma once
// The classified failure of a working file that a back end could not write,
// delete or read: another program holds it open, or it is write-protected.
// It rides as the classification of a `CommandFailed` error, so the front end
// shows its user text and gets its holders as tags. Immutable once built.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/vcs/vcs_error.hpp"

namespace tw2::vcs {

// A process that holds a file open.
struct FileHolder {
  std::string name;       // the holding program's command name
  std::uint32_t pid = 0;  // its process id

  bool operator==(const FileHolder&) const = default;
};

// The action that failed; the values are stable.
enum class LockedFileKind : std::uint8_t { Unwritable = 0, Undeletable = 1, Unreadable = 2 };

// "write", "delete", "read".
std::string_view locked_file_verb(LockedFileKind kind);
// "unwritable", "undeletable", "unreadable".
std::string_view locked_file_tag(LockedFileKind kind);

class LockedWorkingFile final : public ErrorClassification {
 public:
  std::int32_t code = 0;                         // the failure's exit code (engine status, or -1)
  std::optional<std::string> path;               // relative to the repository root, "/" separators
  std::optional<std::filesystem::path> absolute; // the file's absolute path
  LockedFileKind kind = LockedFileKind::Unwritable;
  std::vector<FileHolder> holders;               // other processes only, in probe order
  bool read_only = false;                        // no write permission bit for anybody

  // `LockedWorkingFile { code: N, path: Some("..")|None, absolute: .., kind: K,
  // holders: [FileHolder { name: "..", pid: N }, ..], read_only: B }`.
  std::string debug_text() const override;
  // The user message.
  std::string display_text() const override { return user_message(); }
  // "file_locked".
  std::string_view category() const override { return "file_locked"; }
  bool is_retryable() const override { return false; }
  // "Could not {verb} {path} - it is open in another program or write-protected."
  // or, without a path, "Could not {verb} a file - it is open in another
  // program or write-protected.".
  std::string user_message() const override;
  // "kind" = the kind's tag, "read_only" = "true"/"false", "vossel_code" =
  // `code` in decimal, "holders" = JSON array [{"name": .., "pid": ..}, ..]
  // in list order ("[]" when empty).
  ErrorDetails details() const override;
};

// The holders as the "holders" tag writes them.
std::string file_holders_json(const std::vector<FileHolder>& holders);

// True when `mode` has none of the owner, group and others write bits.
bool has_no_write_permission(std::filesystem::perms mode);

}  // namespace tw2::vcs
