/*
 * Turns a classified Git failure into the forms the program needs: an error class with a retry
 * flag, a short text, a sentence for the user, key and value details, and a debug text. The class,
 * flag and debug name come from tables indexed by the kind's tag, while the texts come from
 * visiting the stored variant. Further down, helpers build submodule errors with such a kind
 * attached. The list of unpushed submodules travels as JSON inside the details, and the reader
 * near the end accepts that form back, so writer and reader have to change together.
 */
#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "tw2/git/error_class.hpp"
#include "tw2/git/text.hpp"

namespace tw2::git {
namespace {

namespace k = git_error_kinds;

// Joins several lambdas into one callable by inheriting their call operators, so `std::visit`
// picks the lambda whose parameter fits the stored kind. Without a generic lambda in the set, a
// kind that has no case of its own is a compile error.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// clang 16 does not deduce an aggregate's arguments on its own.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// One row of the table below, found by a kind's tag.
struct ClassRow {
  std::string_view error_class;
  bool retriable;
};

// Position is the only link between a row and its kind, so a kind inserted in the middle needs its
// row at the same index here and in `kNames`. Index 22, for example, is "push_rejection" with
// retry allowed, and `kNames` has NonFastForward there. Surplus rows do not compile, but missing
// ones would silently leave empty rows at the end.
constexpr std::array<ClassRow, 48> kClassRows = {{
    {"authentication", true},     {"authentication", true},    {"authentication", true},
    {"authentication", true},     {"authentication", true},    {"network", false},
    {"network", false},           {"network", false},          {"network", false},
    {"repository_state", true},   {"repository_state", true},  {"repository_state", true},
    {"repository_state", true},   {"repository_state", false}, {"repository_state", false},
    {"no_upstream", false},       {"network", false},          {"invalid_input", false},
    {"file_conflict", false},     {"file_conflict", false},    {"file_conflict", false},
    {"file_conflict", false},     {"push_rejection", true},    {"push_rejection", false},
    {"push_rejection", false},    {"push_rejection", false},   {"push_rejection", false},
    {"lfs", false},               {"lfs", false},              {"lfs", false},
    {"lfs", false},               {"lfs", true},               {"file_system", true},
    {"file_system", false},       {"file_system", false},      {"structural", false},
    {"structural", false},        {"structural", false},       {"branch_not_merged", false},
    {"structural", false},        {"structural", false},       {"signing", false},
    {"submodules", false},        {"submodules", false},       {"uncommitted_changes", false},
    {"submodules", false},        {"server", false},           {"unknown", false},
}};

// The names printed by `debug_text`, in the same order as `kClassRows`. Index 44 reads
// SubmoduleHasLocalChanges here and "uncommitted_changes" there; a swap in one table would still
// compile and mislabel both kinds.
constexpr std::array<std::string_view, 48> kNames = {
    "SshKeyFailed",        "InvalidCredentials",       "SamlSsoRequired",
    "RepositoryNotFound",  "AccessForbidden",          "ConnectionRefused",
    "HostNotFound",        "Timeout",                  "ConnectionReset",
    "IndexCorrupted",      "IndexLocked",              "MergeInProgress",
    "RebaseInProgress",    "DubiousOwnership",         "DetachedHead",
    "NoUpstream",          "RemoteGone",               "EmptyCommitMessage",
    "FilesWouldBeOverwritten", "UnmergedPaths",        "StagedChangesConflict",
    "LocalChangesWouldBeOverwritten", "NonFastForward", "ProtectedBranch",
    "PreReceiveHookDeclined", "FileSizeExceeded",      "EmailPrivacyRestriction",
    "LfsQuotaExceeded",    "LfsMissing",               "LfsUploadFailed",
    "LfsDisabled",         "LfsFileLocked",            "FileInUse",
    "DiskFull",            "OutOfMemory",              "NestedRepositories",
    "SubmoduleFetchFailed", "WorktreeBranchInUse",     "BranchNotFullyMerged",
    "StashConflict",       "StashUntrackedConflict",   "SigningFailed",
    "SubmodulesNotPushed", "SubmoduleCommitMissing",   "SubmoduleHasLocalChanges",
    "SubmodulePushRejected", "InternalServerError",    "Unknown",
};

// Puts the separator between items and not after the last, so an empty list gives an empty text
// and a single item comes back unchanged. Items are not escaped: a path containing ", " cannot be
// told from two paths in the result.
std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// Quotes a path for the short and debug texts. The user messages put the plain path between single
// quotes instead.
std::string quoted_path(const std::filesystem::path& p) { return debug_quote(path_to_text(p)); }

std::string slashes(std::string_view text) { return replace_all(text, "\\", "/"); }

// Submodule paths come from git output as raw bytes; messages must stay valid UTF-8.
std::string shown_path(std::string_view path) { return slashes(utf8_lossy(path)); }

// Capitalised spellings for the debug text. The JSON details use `unpushed_reason_name`, whose
// spellings start with a small letter, so the two functions are not interchangeable. The return
// after the switch covers a value outside the enumerators and treats it as unverifiable.
std::string_view reason_name(UnpushedReason r) {
  switch (r) {
    case UnpushedReason::NotOnRemote: return "NotOnRemote";
    case UnpushedReason::NotOnBranch: return "NotOnBranch";
    case UnpushedReason::Unverifiable: return "Unverifiable";
  }
  return "Unverifiable";
}

// Writes the items between square brackets, each passed through `debug_quote`, which keeps
// separate items distinct where `join` would not. An empty list gives "[]".
std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_quote(items[i]);
  }
  return out + "]";
}

// The wrapper keeps a missing value apart from an empty one: the first prints None, the second
// Some(...) around an empty quoted text.
std::string debug_opt(const std::optional<std::string>& v) {
  return v ? "Some(" + debug_quote(*v) + ")" : std::string("None");
}

std::string debug_bool(bool b) { return b ? "true" : "false"; }

}  // namespace

// Indexes the table without a bounds check, so this and `retriable` rely on the tag being below
// 48.
std::string_view GitErrorKind::error_class() const { return kClassRows[tag()].error_class; }
bool GitErrorKind::retriable() const { return kClassRows[tag()].retriable; }

// Gives a lower-case phrase, followed in some cases by the one value that identifies the failure,
// such as the URL, host or lock file. There is no generic case, so a new kind does not compile
// until it has a phrase. Each lambda states `std::string` as its return type because `std::visit`
// needs the same type from all of them and a bare literal would give a pointer.
std::string GitErrorKind::short_text() const {
  return std::visit(
      Overloaded{
          [](const k::SshKeyFailed&) -> std::string { return "SSH key authentication failed"; },
          [](const k::InvalidCredentials&) -> std::string { return "invalid credentials"; },
          [](const k::SamlSsoRequired&) -> std::string { return "SAML SSO authentication required"; },
          [](const k::RepositoryNotFound& v) -> std::string { return "repository not found: " + v.url; },
          [](const k::AccessForbidden&) -> std::string { return "access forbidden"; },
          [](const k::ConnectionRefused&) -> std::string { return "connection refused"; },
          [](const k::HostNotFound& v) -> std::string { return "host not found: " + v.host; },
          [](const k::Timeout&) -> std::string { return "connection timed out"; },
          [](const k::ConnectionReset&) -> std::string { return "connection reset"; },
          [](const k::IndexCorrupted&) -> std::string { return "index corrupted"; },
          [](const k::IndexLocked& v) -> std::string { return "repository locked: " + quoted_path(v.lock_path); },
          [](const k::MergeInProgress&) -> std::string { return "merge in progress"; },
          [](const k::RebaseInProgress&) -> std::string { return "rebase in progress"; },
          [](const k::DubiousOwnership& v) -> std::string { return "dubious ownership: " + quoted_path(v.path); },
          [](const k::DetachedHead&) -> std::string {
            // The escape is a long dash, written this way so that the source line stays plain
            // ASCII.
            return "detached HEAD \u2014 cannot perform this operation";
          },
          [](const k::NoUpstream&) -> std::string { return "no upstream configured for branch"; },
          [](const k::RemoteGone&) -> std::string { return "remote does not appear to be a git repository"; },
          [](const k::EmptyCommitMessage&) -> std::string { return "empty commit message"; },
          [](const k::FilesWouldBeOverwritten&) -> std::string { return "files would be overwritten"; },
          [](const k::UnmergedPaths&) -> std::string { return "unmerged paths"; },
          [](const k::StagedChangesConflict&) -> std::string { return "staged changes conflict"; },
          [](const k::LocalChangesWouldBeOverwritten&) -> std::string { return "local changes would be overwritten"; },
          [](const k::NonFastForward&) -> std::string { return "non-fast-forward push rejected"; },
          [](const k::ProtectedBranch&) -> std::string { return "protected branch"; },
          [](const k::PreReceiveHookDeclined& v) -> std::string { return "pre-receive hook declined: " + v.message; },
          [](const k::FileSizeExceeded&) -> std::string { return "file size exceeded"; },
          [](const k::EmailPrivacyRestriction&) -> std::string { return "email privacy restriction"; },
          [](const k::LfsQuotaExceeded&) -> std::string { return "LFS quota exceeded"; },
          [](const k::LfsMissing&) -> std::string { return "LFS objects missing on server"; },
          [](const k::LfsUploadFailed&) -> std::string { return "LFS upload failed"; },
          [](const k::LfsDisabled&) -> std::string { return "LFS disabled on repository"; },
          [](const k::LfsFileLocked&) -> std::string { return "LFS files locked"; },
          [](const k::FileInUse& v) -> std::string { return "file in use: " + quoted_path(v.path); },
          [](const k::DiskFull&) -> std::string { return "disk full"; },
          [](const k::OutOfMemory&) -> std::string { return "out of memory"; },
          [](const k::NestedRepositories&) -> std::string { return "nested repositories found"; },
          [](const k::SubmoduleFetchFailed& v) -> std::string { return "submodule fetch failed: " + v.submodule; },
          [](const k::WorktreeBranchInUse& v) -> std::string { return "branch in use by worktree: " + v.branch; },
          [](const k::BranchNotFullyMerged& v) -> std::string { return "branch not fully merged: " + v.branch; },
          [](const k::StashConflict&) -> std::string { return "stash conflict"; },
          [](const k::StashUntrackedConflict&) -> std::string { return "stash untracked file conflict"; },
          [](const k::SigningFailed&) -> std::string { return "commit signing failed"; },
          [](const k::SubmodulesNotPushed&) -> std::string { return "submodules have unpushed commits"; },
          [](const k::SubmoduleCommitMissing& v) -> std::string {
            return "submodule commit missing: " + v.submodule + " " + v.commit;
          },
          [](const k::SubmoduleHasLocalChanges& v) -> std::string {
            return "submodule has local changes: " + v.submodule;
          },
          [](const k::SubmodulePushRejected& v) -> std::string { return "submodule push rejected: " + v.submodule; },
          [](const k::InternalServerError& v) -> std::string { return "internal server error: " + v.message; },
          [](const k::Unknown& v) -> std::string { return "unknown git error: " + v.stderr_text; },
      },
      value_);
}

// Gives whole sentences for display, in most cases with a hint on what to do next. As in
// `short_text`, a kind without a case here does not compile. Where a kind carries a list, one item
// is named and more are counted, which keeps the message short however long the list is. The
// complete lists are available from `details`.
std::string GitErrorKind::user_message() const {
  return std::visit(
      Overloaded{
          [](const k::SshKeyFailed&) -> std::string {
            return "SSH key authentication failed. Please check that your SSH key is added to your Git account.";
          },
          [](const k::InvalidCredentials&) -> std::string {
            return "Your Git credentials are invalid. Please update them and try again.";
          },
          [](const k::SamlSsoRequired&) -> std::string {
            return "Your organization requires SAML SSO authentication. Please re-authenticate.";
          },
          [](const k::RepositoryNotFound& v) -> std::string {
            return "The repository '" + v.url + "' was not found. Check that the URL is correct and you have access.";
          },
          [](const k::AccessForbidden&) -> std::string {
            return "You don't have permission to access this repository. Check your access rights.";
          },
          [](const k::ConnectionRefused&) -> std::string {
            return "Can't reach the server. Check your internet connection.";
          },
          [](const k::HostNotFound& v) -> std::string {
            return "Can't reach '" + v.host + "'. Check your internet connection or the repository URL.";
          },
          [](const k::Timeout&) -> std::string {
            return "The connection timed out. Check your internet connection and try again.";
          },
          [](const k::ConnectionReset& v) -> std::string {
            // The flag is set by whoever classified the failure; here it just selects the wording
            // that points to IPv6.
            return v.is_azure_ipv6 ? "Connection to Azure DevOps was reset. This may be caused by an IPv6 issue."
                                   : "The connection was reset. Check your internet connection and try again.";
          },
          [](const k::IndexCorrupted&) -> std::string {
            return "The Git index is corrupted. It can be rebuilt safely without affecting your files.";
          },
          [](const k::IndexLocked&) -> std::string {
            return "A Git process seems to be running in this repository. Close other tools that use Git and try "
                   "again. If the problem persists, remove the index.lock file in the project's .git folder.";
          },
          [](const k::MergeInProgress& v) -> std::string {
            // The two states need different actions: with conflicts the user has to resolve them
            // first, without them a commit or an abort is enough.
            return v.has_conflicts
                       ? "A merge is in progress with unresolved conflicts. Resolve the conflicts to continue."
                       : "A merge is in progress. Commit your changes or abort the merge to continue.";
          },
          [](const k::RebaseInProgress&) -> std::string {
            return "A rebase is in progress. Complete or abort the rebase to continue.";
          },
          [](const k::DubiousOwnership&) -> std::string {
            return "Git detected that the repository owner differs from the current user. You can mark it as safe if "
                   "this is expected.";
          },
          [](const k::DetachedHead&) -> std::string {
            return "You're in detached-HEAD state. Checkout a branch first.";
          },
          [](const k::NoUpstream&) -> std::string {
            return "This branch has no upstream configured. Set one with `git branch "
                   "--set-upstream-to=<remote>/<branch>`.";
          },
          [](const k::RemoteGone&) -> std::string {
            return "The remote repository can't be reached. Check that the remote URL is correct and still exists.";
          },
          [](const k::EmptyCommitMessage&) -> std::string {
            return "Commit message is empty. Provide a non-empty message with `-m`.";
          },
          [](const k::FilesWouldBeOverwritten& v) -> std::string {
            // A single path is named. Other sizes are counted, so three paths read "3 files would
            // be overwritten".
            if (v.paths.size() == 1)
              return "The file '" + v.paths[0] + "' would be overwritten. Commit or stash your changes first.";
            return std::to_string(v.paths.size()) + " files would be overwritten. Commit or stash your changes first.";
          },
          [](const k::UnmergedPaths&) -> std::string {
            return "There are unresolved conflicts. Resolve them before continuing.";
          },
          [](const k::StagedChangesConflict&) -> std::string {
            return "You have staged changes that conflict. Unstage them and try again.";
          },
          [](const k::LocalChangesWouldBeOverwritten& v) -> std::string {
            if (v.paths.size() == 1)
              return "Local changes to '" + v.paths[0] + "' would be overwritten. Commit or stash first.";
            return "Local changes to " + std::to_string(v.paths.size()) +
                   " files would be overwritten. Commit or stash first.";
          },
          [](const k::NonFastForward&) -> std::string {
            return "The remote has new commits. Pull the latest changes before pushing.";
          },
          [](const k::ProtectedBranch& v) -> std::string {
            // The branch is optional because the server's answer may not name it; the second
            // wording does without it.
            if (v.branch) return "The branch '" + *v.branch + "' is protected. Contact your administrator.";
            return "This branch is protected. Contact your administrator.";
          },
          [](const k::PreReceiveHookDeclined& v) -> std::string {
            return "The server rejected the push: " + v.message;
          },
          [](const k::FileSizeExceeded& v) -> std::string {
            // The limit is shown in decimal megabytes with the remainder dropped: 100000000 bytes
            // read as 100 MB and 104857600 as 104 MB. Without a file name the limit is left out as
            // well.
            if (v.file)
              return "The file '" + *v.file + "' exceeds the size limit (" +
                     std::to_string(v.size_limit_bytes / 1000000) + " MB). Remove it or use Git LFS.";
            return "A file exceeds the server's size limit. Remove it or use Git LFS.";
          },
          [](const k::EmailPrivacyRestriction&) -> std::string {
            return "Push blocked by email privacy settings. Update your Git email configuration.";
          },
          [](const k::LfsQuotaExceeded&) -> std::string {
            return "Your Git LFS storage quota has been exceeded. Check your hosting provider's billing page.";
          },
          [](const k::LfsMissing& v) -> std::string {
            // The same closing sentence serves the three cases below: no file known, one file
            // named, several counted. It is wrapped in `std::string` because a string and a
            // string_view cannot be joined with `+` here. The empty list is tested first, so that
            // it gets a wording without a count.
            static constexpr std::string_view kTail =
                " This often occurs when team members use Git clients that aren't configured for LFS.";
            if (v.files.empty()) return "Git LFS files are missing on the server." + std::string(kTail);
            if (v.files.size() == 1)
              return "The Git LFS file '" + v.files[0] + "' is missing on the server." + std::string(kTail);
            return std::to_string(v.files.size()) + " Git LFS files are missing on the server." + std::string(kTail);
          },
          [](const k::LfsUploadFailed& v) -> std::string {
            // Tested before the file name, so this case wins even when the file is known: the
            // cause lies with the server, and advice about the local LFS cache would mislead.
            if (v.is_azure_503)
              return "Azure DevOps stopped the upload of a large file. Your commits are saved locally.";
            if (v.file)
              return "Failed to upload the LFS file '" + *v.file +
                     "'. The file may be missing from the local LFS cache.";
            return "An LFS file upload failed. The file may be missing from the local LFS cache.";
          },
          [](const k::LfsDisabled&) -> std::string {
            return "Git LFS is disabled for this repository on the server. Ask your administrator to enable it.";
          },
          [](const k::LfsFileLocked& v) -> std::string {
            // The owner is named for a single lock only, since several locks may belong to
            // different people.
            if (v.locks.size() == 1)
              return "The file '" + v.locks[0].path + "' is locked by " + v.locks[0].owner + ".";
            return std::to_string(v.locks.size()) + " files are locked by other users.";
          },
          [](const k::FileInUse& v) -> std::string {
            // Converted once for both wordings. The application is a guess held in an optional;
            // without it the message says "another application".
            const std::string path = path_to_text(v.path);
            if (v.likely_app)
              return "The file '" + path + "' is locked by " + *v.likely_app + ". Close it and try again.";
            return "The file '" + path + "' is locked by another application. Close it and try again.";
          },
          [](const k::DiskFull&) -> std::string { return "No space left on disk."; },
          [](const k::OutOfMemory&) -> std::string { return "Out of memory. Close some applications and try again."; },
          [](const k::NestedRepositories& v) -> std::string {
            return "Found " + std::to_string(v.paths.size()) +
                   " nested Git repositories that are not submodules. They should be converted to submodules or "
                   "removed.";
          },
          [](const k::SubmoduleFetchFailed& v) -> std::string {
            // Shows the first 8 characters of the commit, so "0123456789abcdef" reads as
            // "01234567". The details keep the full id.
            return "The submodule '" + v.submodule + "' could not be updated to commit " +
                   first_chars(v.expected_commit, 8) + ". Check that you have access to the submodule repository.";
          },
          [](const k::WorktreeBranchInUse& v) -> std::string {
            return "The branch '" + v.branch + "' is already used by another worktree.";
          },
          [](const k::BranchNotFullyMerged&) -> std::string {
            return "This branch has commits that are not merged anywhere.";
          },
          [](const k::StashConflict&) -> std::string {
            return "Cannot apply stash \u2014 it conflicts with your current changes. Commit your changes first.";
          },
          [](const k::StashUntrackedConflict&) -> std::string {
            return "Cannot restore stash \u2014 some untracked files already exist. Delete or rename the conflicting "
                   "files and try again.";
          },
          [](const k::SigningFailed&) -> std::string {
            return "Commit signing failed. Check your GPG key configuration.";
          },
          [](const k::SubmodulesNotPushed& v) -> std::string {
            // The stored path is still the raw bytes from git, so `shown_path` makes it valid
            // UTF-8 with forward slashes. The submodule kinds below need no such step for errors
            // built in this document, because their builders convert the path before storing it.
            if (v.submodules.size() == 1)
              return shown_path(v.submodules[0].path) + " has commits that are not on the server yet. Push it first.";
            return std::to_string(v.submodules.size()) +
                   " submodules have commits that are not on the server yet. Push them first.";
          },
          [](const k::SubmoduleCommitMissing& v) -> std::string {
            const std::string commit = first_chars(v.commit, 8);
            // Separates two causes with different remedies. If the commit could not be downloaded,
            // the user checks connection and access; otherwise it is absent from the server and
            // somebody has to push it from the submodule.
            if (v.unreachable)
              return v.submodule + ": could not download commit " + commit +
                     ". Check your connection and your access to " + v.submodule + ", then try again.";
            return v.submodule + ": commit " + commit + " is not on the server. It has to be pushed in " +
                   v.submodule + " first.";
          },
          [](const k::SubmoduleHasLocalChanges& v) -> std::string {
            return v.submodule + " has local changes. Commit or revert them first.";
          },
          [](const k::SubmodulePushRejected& v) -> std::string {
            return v.submodule + " has newer commits on its server. Pull " + v.submodule + " first, then sync again.";
          },
          [](const k::InternalServerError&) -> std::string {
            return "The server returned an internal error. Try again later or contact your server administrator.";
          },
          [](const k::Unknown& v) -> std::string {
            // Takes the first line that holds "fatal:" or "error:" anywhere in it. From "warning:
            // x", "fatal: bad object" and "error: y" the user sees "fatal: bad object". A new
            // string is returned because `line` is a view into the stored text. If no line fits,
            // or the text is empty, the general sentence is used.
            for (auto line : lines(v.stderr_text))
              if (contains(line, "fatal:") || contains(line, "error:")) return std::string(trim(line));
            return "An unexpected error occurred.";
          },
      },
      value_);
}

// Collects a kind's values as text under fixed keys. Kinds share keys where the meaning is the
// same, such as "paths", "branch" and "submodule", so a reader can handle them alike. The generic
// lambda at the end takes the kinds without a case, which yield an empty result. Because of it a
// new kind compiles without an entry here, unlike in the two text functions above.
vcs::ErrorDetails GitErrorKind::details() const {
  vcs::ErrorDetails d;
  std::visit(
      Overloaded{
          [&](const k::RepositoryNotFound& v) { d["url"] = v.url; },
          [&](const k::HostNotFound& v) { d["host"] = v.host; },
          [&](const k::IndexLocked& v) { d["lock_path"] = path_to_text(v.lock_path); },
          [&](const k::DubiousOwnership& v) { d["path"] = path_to_text(v.path); },
          [&](const k::FilesWouldBeOverwritten& v) { d["paths"] = join(v.paths, ", "); },
          [&](const k::UnmergedPaths& v) { d["paths"] = join(v.paths, ", "); },
          [&](const k::LocalChangesWouldBeOverwritten& v) { d["paths"] = join(v.paths, ", "); },
          [&](const k::NestedRepositories& v) { d["paths"] = join(v.paths, ", "); },
          [&](const k::ProtectedBranch& v) {
            // A missing optional leaves its key out instead of storing an empty text, so readers
            // should test for the key.
            if (v.branch) d["branch"] = *v.branch;
            if (v.owner) d["owner"] = *v.owner;
          },
          [&](const k::FileSizeExceeded& v) {
            if (v.file) d["file"] = *v.file;
            // The exact byte count, unlike the rounded megabytes in the user message.
            d["size_limit_bytes"] = std::to_string(v.size_limit_bytes);
          },
          [&](const k::LfsMissing& v) { d["files"] = join(v.files, ", "); },
          [&](const k::LfsUploadFailed& v) {
            if (v.file) d["file"] = *v.file;
            if (v.hash) d["hash"] = *v.hash;
            // Written only when true, so a missing key means false. The "unreachable" key further
            // down is written in both cases.
            if (v.is_azure_503) d["azure_503"] = "true";
          },
          [&](const k::LfsFileLocked& v) {
            std::vector<std::string> items;
            // Each lock becomes "path: owner", so two locks read "a.psd: ann, b.psd: bob".
            for (const auto& l : v.locks) items.push_back(l.path + ": " + l.owner);
            d["locks"] = join(items, ", ");
          },
          [&](const k::FileInUse& v) {
            d["path"] = path_to_text(v.path);
            if (v.likely_app) d["app"] = *v.likely_app;
          },
          [&](const k::SubmoduleFetchFailed& v) {
            d["submodule"] = v.submodule;
            d["expected_commit"] = v.expected_commit;
          },
          [&](const k::WorktreeBranchInUse& v) { d["branch"] = v.branch; },
          [&](const k::BranchNotFullyMerged& v) { d["branch"] = v.branch; },
          [&](const k::SubmodulesNotPushed& v) {
            // Created explicitly as an array, since a default JSON value is null and an empty list
            // would then be written as "null" instead of "[]". The ordered type keeps the fields
            // in the order they are set:
            // [{"path":"libs/a","commit":"12ab","reason":"notOnRemote"}].
            nlohmann::ordered_json array = nlohmann::ordered_json::array();
            for (const auto& s : v.submodules) {
              nlohmann::ordered_json item;
              // `dump` throws on text that is not valid UTF-8, and these values can hold raw bytes
              // from git, so they are converted first. A path with invalid bytes therefore does
              // not come back from the JSON exactly as it was.
              item["path"] = utf8_lossy(s.path);
              item["commit"] = utf8_lossy(s.commit);
              item["reason"] = std::string(unpushed_reason_name(s.reason));
              array.push_back(std::move(item));
            }
            d["submodules"] = array.dump();
          },
          [&](const k::SubmoduleCommitMissing& v) {
            d["submodule"] = v.submodule;
            d["commit"] = v.commit;
            d["unreachable"] = v.unreachable ? "true" : "false";
          },
          [&](const k::SubmoduleHasLocalChanges& v) { d["submodule"] = v.submodule; },
          [&](const k::SubmodulePushRejected& v) { d["submodule"] = v.submodule; },
          [&](const k::InternalServerError& v) { d["server_message"] = v.message; },
          [](const auto&) {},
      },
      value_);
  return d;
}

// Prints the kind's name followed by its fields in braces, for example MergeInProgress {
// has_conflicts: true }. Kinds without a case fall to the generic lambda and print the bare name,
// so a new field does not show up until a case is added. Labels need not equal the member names:
// `stderr_text` is printed as "stderr".
std::string GitErrorKind::debug_text() const {
  const std::string name(kNames[tag()]);
  return std::visit(
      Overloaded{
          [&](const k::RepositoryNotFound& v) { return name + " { url: " + debug_quote(v.url) + " }"; },
          [&](const k::HostNotFound& v) { return name + " { host: " + debug_quote(v.host) + " }"; },
          [&](const k::ConnectionReset& v) { return name + " { is_azure_ipv6: " + debug_bool(v.is_azure_ipv6) + " }"; },
          [&](const k::IndexLocked& v) { return name + " { lock_path: " + quoted_path(v.lock_path) + " }"; },
          [&](const k::MergeInProgress& v) { return name + " { has_conflicts: " + debug_bool(v.has_conflicts) + " }"; },
          [&](const k::DubiousOwnership& v) { return name + " { path: " + quoted_path(v.path) + " }"; },
          [&](const k::FilesWouldBeOverwritten& v) { return name + " { paths: " + debug_list(v.paths) + " }"; },
          [&](const k::UnmergedPaths& v) { return name + " { paths: " + debug_list(v.paths) + " }"; },
          [&](const k::LocalChangesWouldBeOverwritten& v) { return name + " { paths: " + debug_list(v.paths) + " }"; },
          [&](const k::ProtectedBranch& v) {
            return name + " { branch: " + debug_opt(v.branch) + ", owner: " + debug_opt(v.owner) + " }";
          },
          [&](const k::PreReceiveHookDeclined& v) { return name + " { message: " + debug_quote(v.message) + " }"; },
          [&](const k::FileSizeExceeded& v) {
            return name + " { file: " + debug_opt(v.file) + ", size_limit_bytes: " + std::to_string(v.size_limit_bytes) +
                   " }";
          },
          [&](const k::LfsMissing& v) { return name + " { files: " + debug_list(v.files) + " }"; },
          [&](const k::LfsUploadFailed& v) {
            return name + " { file: " + debug_opt(v.file) + ", hash: " + debug_opt(v.hash) +
                   ", is_azure_503: " + debug_bool(v.is_azure_503) + " }";
          },
          [&](const k::LfsFileLocked& v) {
            // The list is written by hand because `debug_list` handles plain strings, while a lock
            // has two fields. The separator goes before each lock except the first.
            std::string out = name + " { locks: [";
            for (std::size_t i = 0; i < v.locks.size(); ++i) {
              if (i > 0) out += ", ";
              out += "LfsLock { path: " + debug_quote(v.locks[i].path) + ", owner: " + debug_quote(v.locks[i].owner) +
                     " }";
            }
            return out + "] }";
          },
          [&](const k::FileInUse& v) {
            return name + " { path: " + quoted_path(v.path) + ", likely_app: " + debug_opt(v.likely_app) + " }";
          },
          [&](const k::NestedRepositories& v) { return name + " { paths: " + debug_list(v.paths) + " }"; },
          [&](const k::SubmoduleFetchFailed& v) {
            return name + " { submodule: " + debug_quote(v.submodule) + ", expected_commit: " +
                   debug_quote(v.expected_commit) + " }";
          },
          [&](const k::WorktreeBranchInUse& v) { return name + " { branch: " + debug_quote(v.branch) + " }"; },
          [&](const k::BranchNotFullyMerged& v) { return name + " { branch: " + debug_quote(v.branch) + " }"; },
          [&](const k::SubmodulesNotPushed& v) {
            // Uses the stored path without `shown_path`, so backslashes are not turned into
            // slashes as they are in the user message. The reason is printed in its capitalised
            // form.
            std::string out = name + " { submodules: [";
            for (std::size_t i = 0; i < v.submodules.size(); ++i) {
              if (i > 0) out += ", ";
              out += "UnpushedSubmodule { path: " + debug_quote(v.submodules[i].path) +
                     ", commit: " + debug_quote(v.submodules[i].commit) +
                     ", reason: " + std::string(reason_name(v.submodules[i].reason)) + " }";
            }
            return out + "] }";
          },
          [&](const k::SubmoduleCommitMissing& v) {
            return name + " { submodule: " + debug_quote(v.submodule) + ", commit: " + debug_quote(v.commit) +
                   ", unreachable: " + debug_bool(v.unreachable) + " }";
          },
          [&](const k::SubmoduleHasLocalChanges& v) { return name + " { submodule: " + debug_quote(v.submodule) + " }"; },
          [&](const k::SubmodulePushRejected& v) { return name + " { submodule: " + debug_quote(v.submodule) + " }"; },
          [&](const k::InternalServerError& v) { return name + " { message: " + debug_quote(v.message) + " }"; },
          [&](const k::Unknown& v) { return name + " { stderr: " + debug_quote(v.stderr_text) + " }"; },
          [&](const auto&) { return name; },
      },
      value_);
}

// Prints the four fields in a fixed order, with the metadata pairs in the order the container
// yields them. The text starts as "{", so a length above 1 means that a pair has already been
// added and a comma is due; with no pairs the result is "{}".
std::string SectionFailure::debug_text() const {
  std::string metadata = "{";
  for (const auto& [key, value] : metadata_) {
    if (metadata.size() > 1) metadata += ", ";
    metadata += debug_quote(key) + ": " + debug_quote(value);
  }
  metadata += "}";
  return "SectionFailure { message: " + debug_quote(message_) + ", category: " + debug_quote(category_) +
         ", retriable: " + (retriable_ ? std::string("true") : std::string("false")) + ", metadata: " + metadata +
         " }";
}

namespace {

// Wraps a failure found by this program's own checks in the form used for a failed command, with 1
// as a fixed exit code. The kind is attached ready made, so nobody has to derive it from the text.
// It is held by a shared pointer to const, so copies of the error can share it without one
// changing it for the others.
vcs::VcsError failure_with(std::string text, GitErrorKind kind) {
  return vcs::VcsError(
      vcs::vcs_errors::CommandFailed{1, std::move(text), std::make_shared<const GitErrorKind>(std::move(kind))});
}

}  // namespace

// Takes over the list. The readable paths are gathered first, and the message is built from that
// separate list, so it does not matter whether the compiler evaluates the message or the move of
// `submodules` first. The stored records keep their original path bytes.
vcs::VcsError submodules_not_pushed_error(std::vector<UnpushedSubmodule> submodules) {
  std::vector<std::string> paths;
  for (const auto& s : submodules) paths.push_back(shown_path(s.path));
  return failure_with("submodules have unpushed commits: " + join(paths, ", "),
                      k::SubmodulesNotPushed{std::move(submodules)});
}

namespace {

// Accepts a plain string or an object with exactly one key, whose name is then the reason and
// whose value is ignored: "notOnBranch" and {"notOnBranch": null} mean the same. The size test
// also ensures that `begin` has an element to give. The comparison is case-sensitive, and an
// unknown name gives nothing rather than falling back to unverifiable.
std::optional<UnpushedReason> reason_from_json(const nlohmann::json& value) {
  std::string name;
  if (value.is_string()) {
    name = value.get<std::string>();
  } else if (value.is_object() && value.size() == 1) {
    name = value.begin().key();
  } else {
    return std::nullopt;
  }
  for (const auto reason : {UnpushedReason::NotOnRemote, UnpushedReason::NotOnBranch, UnpushedReason::Unverifiable})
    if (unpushed_reason_name(reason) == name) return reason;
  return std::nullopt;
}

// Reads a record in either of two shapes: an array of exactly path, commit and reason in that
// order, or an object with those keys, where additional keys are ignored. The three pointers refer
// into `value` and are not used after the call. Both shapes then go through the same type checks.
std::optional<UnpushedSubmodule> record_from_json(const nlohmann::json& value) {
  const nlohmann::json* path = nullptr;
  const nlohmann::json* commit = nullptr;
  const nlohmann::json* reason = nullptr;
  if (value.is_array()) {
    if (value.size() != 3) return std::nullopt;
    path = &value[0];
    commit = &value[1];
    reason = &value[2];
  } else if (value.is_object()) {
    auto field = [&](const char* key) -> const nlohmann::json* {
      const auto it = value.find(key);
      return it == value.end() ? nullptr : &*it;
    };
    path = field("path");
    commit = field("commit");
    reason = field("reason");
    if (!path || !commit || !reason) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // Has to come before the `get` calls below, which throw when the value is not a string.
  if (!path->is_string() || !commit->is_string()) return std::nullopt;
  const auto read_reason = reason_from_json(*reason);
  if (!read_reason) return std::nullopt;
  return UnpushedSubmodule{path->get<std::string>(), commit->get<std::string>(), *read_reason};
}

}  // namespace

// Reads back the list that `details` stores under "submodules". The answer is all or nothing: text
// that is not JSON, a value that is not an array, or one bad record gives no list at all. That
// differs from "[]", which gives an empty list.
std::optional<std::vector<UnpushedSubmodule>> read_unpushed_submodules_json(std::string_view text) {
  // The parser skips a leading byte-order mark as if it were whitespace; it
  // is not, and such a detail is no list this code wrote.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // A parsed object keeps only the last of repeated keys, so a record's
  // repeated field is caught while parsing: the records' keys sit at depth 2.
  bool repeated = false;
  // Holds the field names met so far in the current record. It is emptied when an object opens at
  // depth 1, directly inside the outer array, so the same field in the next record is not taken
  // for a repeat. For [{"path":"a","path":"b"}] the second key finds the first one here and sets
  // `repeated`.
  std::vector<std::string> seen;
  const nlohmann::json::parser_callback_t watch = [&](int depth, nlohmann::json::parse_event_t event,
                                                      nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::object_start && depth == 1) seen.clear();
    if (event == nlohmann::json::parse_event_t::key && depth == 2) {
      const auto& key = parsed.get_ref<const std::string&>();
      // Repeats of other keys do not matter, because `record_from_json` never reads them.
      if (key == "path" || key == "commit" || key == "reason") {
        if (std::ranges::find(seen, key) != seen.end()) repeated = true;
        seen.push_back(key);
      }
    }
    // Returning false would make the parser discard the value; the callback only watches, so
    // everything is kept.
    return true;
  };
  // With exceptions off, a syntax error yields a discarded value, which the next line tests along
  // with the findings of the callback.
  const auto parsed = nlohmann::json::parse(text, watch, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || repeated || !parsed.is_array()) return std::nullopt;
  std::vector<UnpushedSubmodule> records;
  for (const auto& element : parsed) {
    auto record = record_from_json(element);
    // One unreadable record rejects the list, so a caller cannot mistake a partial list for the
    // complete one.
    if (!record) return std::nullopt;
    records.push_back(std::move(*record));
  }
  return records;
}

// The path is converted once and used in both the text and the kind, so the messages can print it
// as it stands. `unreachable` does not alter the text passed here; it changes the user message and
// the details. The commit is stored at full length and shortened when shown.
vcs::VcsError submodule_commit_missing_error(std::string_view path, std::string_view commit, bool unreachable) {
  const std::string p = shown_path(path);
  return failure_with("submodule " + p + ": commit " + std::string(commit) + " is missing",
                      k::SubmoduleCommitMissing{p, std::string(commit), unreachable});
}

vcs::VcsError submodule_has_local_changes_error(std::string_view path) {
  const std::string p = shown_path(path);
  return failure_with("submodule " + p + " has local changes", k::SubmoduleHasLocalChanges{p});
}

// The spellings used in the JSON details. `details` writes them and `reason_from_json` compares
// against them through this same function, so a renamed reason still makes the round trip, but
// text written with the old name would no longer be read.
std::string_view unpushed_reason_name(UnpushedReason reason) {
  switch (reason) {
    case UnpushedReason::NotOnRemote: return "notOnRemote";
    case UnpushedReason::NotOnBranch: return "notOnBranch";
    case UnpushedReason::Unverifiable: return "unverifiable";
  }
  return "unverifiable";
}

}  // namespace tw2::git
