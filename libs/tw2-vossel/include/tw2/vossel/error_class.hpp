#pragma once
// Failures about a locked working file: the engine's texts for a file it
// could not write, delete or read, and the operating-system errors of the
// back end's own file steps, turned into a `CommandFailed` whose
// classification is a `LockedWorkingFile` naming the file and its holders.
//
// "Locked" is decided by POSIX codes: EACCES (13, write-protected), EBUSY (16)
// and ETXTBSY (26, a running program); holders come from lsof. EIO and EPIPE
// are not locking failures here. Nothing in this file fails a second time:
// an unreadable mode gives `read_only` false, a failed probe no holders.
//
// The classifying functions block for at most the holder probe's time limit.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "tw2/vcs/locked_working_file.hpp"
#include "tw2/vcs/vcs_error.hpp"

namespace tw2::vossel {

using vcs::LockedFileKind;
using vcs::LockedWorkingFile;

struct LockedPathMatch {
  LockedFileKind kind = LockedFileKind::Unwritable;
  std::string path;  // trimmed; may be empty

  bool operator==(const LockedPathMatch&) const = default;
};

// The first engine text that matches, in this order:
//  1 "Failed to remove file or directory from local file system " + path   Undeletable
//  2 "Failed to sync file " + path + ": ..."                             Unwritable *
//  3 "Failed writing file " + path + " to immutable store"               Unreadable *
//  4 "Failed to hash local file: " + path + ": ..."                      Unreadable *
//  5 "Failed resetting an existing path: " (else "... a non-existent path: ") + path + ": ..."  Unwritable *
// Rows marked * also need `has_locking_os_error`; a marked row that matches
// without one ends the search with none. Row 3 without the later " to
// immutable store" goes on to rows 4 and 5. Without ": " the rest is the path.
std::optional<LockedPathMatch> parse_locked_path(std::string_view text);

// The text holds "(os error 13)", "(os error 16)" or "(os error 26)".
bool has_locking_os_error(std::string_view text);

// Whether `code` is a raw operating-system code of a locking failure (see
// above). Codes of other categories are never locking failures.
bool is_locking_os_error(const std::error_code& code);

// `true` when the file at `absolute` can be stat'ed and has no write bit.
bool file_is_write_protected(const std::filesystem::path& absolute);

// For a `CommandFailed` with a classification: the classification's user
// text through `parse_locked_path`; a named file gets its absolute path (the
// path itself when it begins with "/", else under `root`), its relative text
// (the absolute path less `root` when below it, else the path; "\" → "/"),
// its holders and its mode. A text with only a locking os error gets a record
// without paths (`Unwritable`, no probe). The message and exit code stay;
// every other error is returned unchanged.
vcs::VcsError classify_locked_working_file(vcs::VcsError error, const std::filesystem::path& root);

// The two halves of it, for callers that find the holders themselves: the
// record the failure names, holders still empty (none when the failure is
// not about a locked file), and the failure with the record as its
// classification.
std::optional<std::shared_ptr<LockedWorkingFile>> find_locked_working_file(const vcs::VcsError& error,
                                                                            const std::filesystem::path& root);
vcs::VcsError with_locked_working_file(vcs::VcsError error, std::shared_ptr<LockedWorkingFile> record);

// The locked-file failure for a back-end file step on `path` (relative to
// `root`, or absolute when it begins with "/"): `CommandFailed` with
// `message`, exit code -1 and a `LockedWorkingFile` {code -1, path text with
// "\" → "/", absolute = root / path, `kind`, holders, read_only}.
vcs::VcsError locked_file_failure(const std::filesystem::path& root, const std::filesystem::path& path,
                                  std::string message, LockedFileKind kind);

// `locked_file_failure` when `os_error` is a locking failure; none otherwise
// (the caller keeps its own error).
std::optional<vcs::VcsError> classify_write_failure(const std::filesystem::path& root,
                                                    const std::filesystem::path& path, std::string message,
                                                    const std::error_code& os_error, LockedFileKind kind);

}  // namespace tw2::vossel
