/*
 * Recognises failures caused by a locked or write-protected working file and attaches a record
 * naming the file, the kind of lock and the processes holding it. For a failed command, the user
 * message is matched against fixed phrases to extract the path, which is then resolved against the
 * root. For a failed local write, the system error code decides instead. Either way the result is
 * a CommandFailed carrying the record as its classification. Looking for holders blocks the caller
 * here; the asynchronous path reuses the same search and attachment steps.
 */
#include "tw2/vossel/error_class.hpp"

#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "tw2/git/text.hpp"
#include "tw2/vossel/file_lock.hpp"

namespace tw2::vossel {

namespace {

namespace fs = std::filesystem;
using vcs::vcs_errors::CommandFailed;

constexpr std::string_view kRemovePrefix = "Failed to remove file or directory from local file system ";
constexpr std::string_view kSyncPrefix = "Failed to sync file ";
constexpr std::string_view kWritingPrefix = "Failed writing file ";
constexpr std::string_view kWritingSuffix = " to immutable store";
constexpr std::string_view kHashPrefix = "Failed to hash local file: ";
constexpr std::string_view kResetExistingPrefix = "Failed resetting an existing path: ";
constexpr std::string_view kResetMissingPrefix = "Failed resetting a non-existent path: ";

// POSIX codes of a file that is write-protected or busy. The same numbers as
// the engine writes them, "(os error N)".
constexpr int kLockingCodes[] = {EACCES, EBUSY, ETXTBSY};

std::string_view trim_locked_text(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// Cuts at the first colon followed by a space, which separates the path from the cause. A colon
// without a space stays in the path, and text without the separator is returned whole.
std::string_view up_to_colon(std::string_view rest) {
  const auto colon = rest.find(": ");
  return colon == std::string_view::npos ? rest : rest.substr(0, colon);
}

// Finds the prefix anywhere, so context in front of the phrase does no harm. The result is a view
// into text and must not outlive it.
std::optional<std::string_view> rest_after(std::string_view text, std::string_view prefix) {
  const auto at = text.find(prefix);
  if (at == std::string_view::npos) return std::nullopt;
  return text.substr(at + prefix.size());
}

LockedPathMatch make_match(LockedFileKind kind, std::string_view path) {
  return LockedPathMatch{kind, std::string(trim_locked_text(path))};
}

// The record's path is shown and sent as text, so a name that is not UTF-8
// is decoded lossily.
std::string relative_slash_text(const fs::path& path) {
  std::string text = git::path_to_text(path);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

// Keeps the exit code and stderr and replaces only the classification.
vcs::VcsError with_locked_source(const CommandFailed& failed, std::shared_ptr<LockedWorkingFile> record) {
  return CommandFailed{failed.exit_code, failed.stderr_text, std::move(record)};
}

// The absolute path less `root` when it lies below it; none otherwise.
std::optional<fs::path> below_root(const fs::path& absolute, const fs::path& root) {
  const fs::path a = absolute.lexically_normal();
  const fs::path r = root.lexically_normal();
  auto ai = a.begin();
  for (auto ri = r.begin(); ri != r.end(); ++ri) {
    // Iterating a path that ends in "/" yields a final empty element. Without this stop, root
    // "/w/" would not match "/w/a.txt".
    if (ri->empty() && std::next(ri) == r.end()) break;  // a trailing "/" of the root
    // Whole components are compared, so "/work/a" does not count as lying below "/w". A path equal
    // to the root gives an empty remainder.
    if (ai == a.end() || *ai != *ri) return std::nullopt;
    ++ai;
  }
  fs::path rest;
  for (; ai != a.end(); ++ai) rest /= *ai;
  return rest;
}

}  // namespace

// The closing parenthesis is part of the search text, so code 13 does not match "(os error 130)".
bool has_locking_os_error(std::string_view text) {
  for (int code : kLockingCodes) {
    if (text.find("(os error " + std::to_string(code) + ")") != std::string_view::npos) return true;
  }
  return false;
}

// Tries the phrases in a fixed order, and the first that applies sets the kind. For example,
// "Failed to sync file a/b.txt: denied (os error N)", with N one of the locking codes, gives
// Unwritable and "a/b.txt". Without such a code it gives nullopt, since the failure had another
// cause.
std::optional<LockedPathMatch> parse_locked_path(std::string_view text) {
  // A failed removal counts even without a locking code, and the path is everything after the
  // prefix.
  if (auto rest = rest_after(text, kRemovePrefix)) return make_match(LockedFileKind::Undeletable, *rest);
  const bool locking = has_locking_os_error(text);
  if (auto rest = rest_after(text, kSyncPrefix)) {
    if (!locking) return std::nullopt;
    return make_match(LockedFileKind::Unwritable, up_to_colon(*rest));
  }
  if (auto rest = rest_after(text, kWritingPrefix)) {
    const auto suffix = rest->find(kWritingSuffix);
    // Without the closing phrase the end of the path is unknown, so the text falls through to the
    // remaining prefixes.
    if (suffix != std::string_view::npos) {
      if (!locking) return std::nullopt;
      return make_match(LockedFileKind::Unreadable, rest->substr(0, suffix));
    }
  }
  if (auto rest = rest_after(text, kHashPrefix)) {
    if (!locking) return std::nullopt;
    return make_match(LockedFileKind::Unreadable, up_to_colon(*rest));
  }
  auto reset = rest_after(text, kResetExistingPrefix);
  if (!reset) reset = rest_after(text, kResetMissingPrefix);
  if (reset) {
    if (!locking) return std::nullopt;
    return make_match(LockedFileKind::Unwritable, up_to_colon(*reset));
  }
  return std::nullopt;
}

// The numbers are errno values only in the system and generic categories; the same number in
// another category means something else.
bool is_locking_os_error(const std::error_code& code) {
  if (!code) return false;
  if (code.category() != std::system_category() && code.category() != std::generic_category()) return false;
  for (int locking : kLockingCodes) {
    if (code.value() == locking) return true;
  }
  return false;
}

// Answers false when the status cannot be read, the file is missing or its permissions are
// unknown, so true always rests on permissions actually read.
bool file_is_write_protected(const fs::path& absolute) {
  std::error_code error;
  const fs::file_status status = fs::status(absolute, error);
  if (error || status.type() == fs::file_type::not_found || status.permissions() == fs::perms::unknown) return false;
  return vcs::has_no_write_permission(status.permissions());
}

// Returns a non-null record or nullopt, and leaves the holders to the caller, which may look them
// up blocking or asynchronously.
std::optional<std::shared_ptr<LockedWorkingFile>> find_locked_working_file(const vcs::VcsError& error,
                                                                            const fs::path& root) {
  const auto* failed = error.get_if<CommandFailed>();
  if (failed == nullptr || failed->classification == nullptr) return std::nullopt;
  const std::string text = failed->classification->user_message();

  if (auto match = parse_locked_path(text)) {
    const fs::path given(match->path);
    const fs::path absolute = match->path.starts_with('/') ? given : root / given;
    const auto relative = below_root(absolute, root);
    auto record = std::make_shared<LockedWorkingFile>();
    record->code = failed->exit_code;
    // With root "/w", the message path "/w/a/b.txt" is shown as "a/b.txt"; a path outside the root
    // is shown as given.
    record->path = relative_slash_text(relative ? *relative : given);
    record->absolute = absolute;
    record->kind = match->kind;
    record->read_only = file_is_write_protected(absolute);
    return record;
  }
  // The message tells of a lock but names no file in a known form. The record then has no absolute
  // path, and callers skip the holder search.
  if (has_locking_os_error(text)) {
    auto record = std::make_shared<LockedWorkingFile>();
    record->code = failed->exit_code;
    return record;
  }
  return std::nullopt;
}

// An error that is not a CommandFailed comes back unchanged and the record is dropped.
vcs::VcsError with_locked_working_file(vcs::VcsError error, std::shared_ptr<LockedWorkingFile> record) {
  const auto* failed = error.get_if<CommandFailed>();
  if (failed == nullptr) return error;
  return with_locked_source(*failed, std::move(record));
}

// The search must finish before error is moved into the result.
vcs::VcsError classify_locked_working_file(vcs::VcsError error, const fs::path& root) {
  auto found = find_locked_working_file(error, root);
  if (!found) return error;
  if ((*found)->absolute) (*found)->holders = probe_lock_holders({*(*found)->absolute});
  return with_locked_working_file(std::move(error), std::move(*found));
}

// Builds the failure for a file the caller already knows to be locked. No command ran, so the exit
// code is -1 and the message takes the place of stderr.
vcs::VcsError locked_file_failure(const fs::path& root, const fs::path& path, std::string message,
                                  LockedFileKind kind) {
  const fs::path absolute = path.string().starts_with('/') ? path : root / path;
  auto record = std::make_shared<LockedWorkingFile>();
  record->code = -1;
  record->path = relative_slash_text(path);
  record->absolute = absolute;
  record->kind = kind;
  record->holders = probe_lock_holders({absolute});
  record->read_only = file_is_write_protected(absolute);
  return CommandFailed{-1, std::move(message), std::move(record)};
}

// Nullopt means the code is not a locking one, and the caller has to report the failure itself.
std::optional<vcs::VcsError> classify_write_failure(const fs::path& root, const fs::path& path, std::string message,
                                                    const std::error_code& os_error, LockedFileKind kind) {
  if (!is_locking_os_error(os_error)) return std::nullopt;
  return locked_file_failure(root, path, std::move(message), kind);
}

}  // namespace tw2::vossel
