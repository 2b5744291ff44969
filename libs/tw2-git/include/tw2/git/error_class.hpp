#pragma once
// Why a git run failed, in terms the interface can act on: GitErrorKind (48
// kinds, each with a short text, an error class, a retry flag, a sentence for
// the user and a details map), the rules that read a kind from git's standard
// error, and SectionFailure, a classification whose texts are ready-made.
//
// Values are immutable once built and may be shared across threads.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "tw2/vcs/vcs_error.hpp"

namespace tw2::git {

// One file that another user holds locked.
struct LfsLock {
  std::string path;
  std::string owner;
  bool operator==(const LfsLock&) const = default;
};

enum class UnpushedReason : std::uint8_t { NotOnRemote, NotOnBranch, Unverifiable };

// "notOnRemote", "notOnBranch", "unverifiable".
std::string_view unpushed_reason_name(UnpushedReason reason);

// A submodule whose recorded commit is not on its server.
struct UnpushedSubmodule {
  std::string path;
  std::string commit;
  UnpushedReason reason = UnpushedReason::NotOnRemote;
  bool operator==(const UnpushedSubmodule&) const = default;
};

// The 48 kinds, in tag order 0..47.
namespace git_error_kinds {
struct SshKeyFailed { bool operator==(const SshKeyFailed&) const = default; };
struct InvalidCredentials { bool operator==(const InvalidCredentials&) const = default; };
struct SamlSsoRequired { bool operator==(const SamlSsoRequired&) const = default; };
struct RepositoryNotFound { std::string url; bool operator==(const RepositoryNotFound&) const = default; };
struct AccessForbidden { bool operator==(const AccessForbidden&) const = default; };
struct ConnectionRefused { bool operator==(const ConnectionRefused&) const = default; };
struct HostNotFound { std::string host; bool operator==(const HostNotFound&) const = default; };
struct Timeout { bool operator==(const Timeout&) const = default; };
struct ConnectionReset { bool is_azure_ipv6 = false; bool operator==(const ConnectionReset&) const = default; };
struct IndexCorrupted { bool operator==(const IndexCorrupted&) const = default; };
struct IndexLocked { std::filesystem::path lock_path; bool operator==(const IndexLocked&) const = default; };
struct MergeInProgress { bool has_conflicts = false; bool operator==(const MergeInProgress&) const = default; };
struct RebaseInProgress { bool operator==(const RebaseInProgress&) const = default; };
struct DubiousOwnership { std::filesystem::path path; bool operator==(const DubiousOwnership&) const = default; };
struct DetachedHead { bool operator==(const DetachedHead&) const = default; };
struct NoUpstream { bool operator==(const NoUpstream&) const = default; };
struct RemoteGone { bool operator==(const RemoteGone&) const = default; };
struct EmptyCommitMessage { bool operator==(const EmptyCommitMessage&) const = default; };
struct FilesWouldBeOverwritten { std::vector<std::string> paths; bool operator==(const FilesWouldBeOverwritten&) const = default; };
struct UnmergedPaths { std::vector<std::string> paths; bool operator==(const UnmergedPaths&) const = default; };
struct StagedChangesConflict { bool operator==(const StagedChangesConflict&) const = default; };
struct LocalChangesWouldBeOverwritten {
  std::vector<std::string> paths;
  bool operator==(const LocalChangesWouldBeOverwritten&) const = default;
};
struct NonFastForward { bool operator==(const NonFastForward&) const = default; };
struct ProtectedBranch {
  std::optional<std::string> branch;
  std::optional<std::string> owner;
  bool operator==(const ProtectedBranch&) const = default;
};
struct PreReceiveHookDeclined { std::string message; bool operator==(const PreReceiveHookDeclined&) const = default; };
struct FileSizeExceeded {
  std::optional<std::string> file;
  std::uint64_t size_limit_bytes = 0;
  bool operator==(const FileSizeExceeded&) const = default;
};
struct EmailPrivacyRestriction { bool operator==(const EmailPrivacyRestriction&) const = default; };
struct LfsQuotaExceeded { bool operator==(const LfsQuotaExceeded&) const = default; };
struct LfsMissing { std::vector<std::string> files; bool operator==(const LfsMissing&) const = default; };
struct LfsUploadFailed {
  std::optional<std::string> file;
  std::optional<std::string> hash;
  bool is_azure_503 = false;
  bool operator==(const LfsUploadFailed&) const = default;
};
struct LfsDisabled { bool operator==(const LfsDisabled&) const = default; };
struct LfsFileLocked { std::vector<LfsLock> locks; bool operator==(const LfsFileLocked&) const = default; };
struct FileInUse {
  std::filesystem::path path;
  std::optional<std::string> likely_app;
  bool operator==(const FileInUse&) const = default;
};
struct DiskFull { bool operator==(const DiskFull&) const = default; };
struct OutOfMemory { bool operator==(const OutOfMemory&) const = default; };
struct NestedRepositories { std::vector<std::string> paths; bool operator==(const NestedRepositories&) const = default; };
struct SubmoduleFetchFailed {
  std::string submodule;
  std::string expected_commit;
  bool operator==(const SubmoduleFetchFailed&) const = default;
};
struct WorktreeBranchInUse { std::string branch; bool operator==(const WorktreeBranchInUse&) const = default; };
struct BranchNotFullyMerged { std::string branch; bool operator==(const BranchNotFullyMerged&) const = default; };
struct StashConflict { bool operator==(const StashConflict&) const = default; };
struct StashUntrackedConflict { bool operator==(const StashUntrackedConflict&) const = default; };
struct SigningFailed { bool operator==(const SigningFailed&) const = default; };
struct SubmodulesNotPushed {
  std::vector<UnpushedSubmodule> submodules;
  bool operator==(const SubmodulesNotPushed&) const = default;
};
struct SubmoduleCommitMissing {
  std::string submodule;
  std::string commit;
  bool unreachable = false;
  bool operator==(const SubmoduleCommitMissing&) const = default;
};
struct SubmoduleHasLocalChanges { std::string submodule; bool operator==(const SubmoduleHasLocalChanges&) const = default; };
struct SubmodulePushRejected { std::string submodule; bool operator==(const SubmodulePushRejected&) const = default; };
struct InternalServerError { std::string message; bool operator==(const InternalServerError&) const = default; };
struct Unknown { std::string stderr_text; bool operator==(const Unknown&) const = default; };
}  // namespace git_error_kinds

// The classification of one failed git run.
class GitErrorKind final : public vcs::ErrorClassification {
 public:
  using Value = std::variant<
      git_error_kinds::SshKeyFailed, git_error_kinds::InvalidCredentials, git_error_kinds::SamlSsoRequired,
      git_error_kinds::RepositoryNotFound, git_error_kinds::AccessForbidden, git_error_kinds::ConnectionRefused,
      git_error_kinds::HostNotFound, git_error_kinds::Timeout, git_error_kinds::ConnectionReset,
      git_error_kinds::IndexCorrupted, git_error_kinds::IndexLocked, git_error_kinds::MergeInProgress,
      git_error_kinds::RebaseInProgress, git_error_kinds::DubiousOwnership, git_error_kinds::DetachedHead,
      git_error_kinds::NoUpstream, git_error_kinds::RemoteGone, git_error_kinds::EmptyCommitMessage,
      git_error_kinds::FilesWouldBeOverwritten, git_error_kinds::UnmergedPaths,
      git_error_kinds::StagedChangesConflict, git_error_kinds::LocalChangesWouldBeOverwritten,
      git_error_kinds::NonFastForward, git_error_kinds::ProtectedBranch, git_error_kinds::PreReceiveHookDeclined,
      git_error_kinds::FileSizeExceeded, git_error_kinds::EmailPrivacyRestriction, git_error_kinds::LfsQuotaExceeded,
      git_error_kinds::LfsMissing, git_error_kinds::LfsUploadFailed, git_error_kinds::LfsDisabled,
      git_error_kinds::LfsFileLocked, git_error_kinds::FileInUse, git_error_kinds::DiskFull,
      git_error_kinds::OutOfMemory, git_error_kinds::NestedRepositories, git_error_kinds::SubmoduleFetchFailed,
      git_error_kinds::WorktreeBranchInUse, git_error_kinds::BranchNotFullyMerged, git_error_kinds::StashConflict,
      git_error_kinds::StashUntrackedConflict, git_error_kinds::SigningFailed, git_error_kinds::SubmodulesNotPushed,
      git_error_kinds::SubmoduleCommitMissing, git_error_kinds::SubmoduleHasLocalChanges,
      git_error_kinds::SubmodulePushRejected, git_error_kinds::InternalServerError, git_error_kinds::Unknown>;

  GitErrorKind(Value value) : value_(std::move(value)) {}  // NOLINT: implicit from a kind
  template <class K>
    requires(!std::is_same_v<std::decay_t<K>, GitErrorKind> && !std::is_same_v<std::decay_t<K>, Value> &&
             std::is_constructible_v<Value, K>)
  GitErrorKind(K&& kind) : value_(std::forward<K>(kind)) {}  // NOLINT: implicit from a kind

  const Value& value() const { return value_; }
  // The tag, 0..47.
  std::size_t tag() const { return value_.index(); }
  template <class T> bool is() const { return std::holds_alternative<T>(value_); }
  template <class T> const T* get_if() const { return std::get_if<T>(&value_); }
  bool operator==(const GitErrorKind& other) const { return value_ == other.value_; }

  // The short English text (used in logs and as the error's display text).
  std::string short_text() const;
  // Fixed lowercase class name ("authentication", "network", ...).
  std::string_view error_class() const;
  // True when the user can act and then repeat the operation.
  bool retriable() const;

  // ErrorClassification
  std::string debug_text() const override;
  std::string display_text() const override { return short_text(); }
  std::string_view category() const override { return error_class(); }
  bool is_retryable() const override { return retriable(); }
  std::string user_message() const override;
  vcs::ErrorDetails details() const override;

 private:
  Value value_;
};

// A classification whose texts were computed already (a multi-step operation
// puts one in place of a failed step's classification).
class SectionFailure final : public vcs::ErrorClassification {
 public:
  SectionFailure(std::string message, std::string category, bool retriable, vcs::ErrorDetails metadata)
      : message_(std::move(message)),
        category_(std::move(category)),
        retriable_(retriable),
        metadata_(std::move(metadata)) {}

  std::string debug_text() const override;
  std::string display_text() const override { return message_; }
  std::string_view category() const override { return category_; }
  bool is_retryable() const override { return retriable_; }
  std::string user_message() const override { return message_; }
  vcs::ErrorDetails details() const override { return metadata_; }

 private:
  std::string message_;
  std::string category_;
  bool retriable_;
  vcs::ErrorDetails metadata_;
};

// The kind of a failure from git's standard error, by 49 ordered rules (the
// first that applies wins; Unknown when none does). The rules test the text
// as given; the fields they take (and Unknown's text) are read after the
// log's redaction rules. Pure; never fails.
GitErrorKind classify_git_stderr(std::string_view stderr_text);

// The rest of each line after its first tab, for every line that has one.
std::vector<std::string> tab_indented_paths(std::string_view stderr_text);

// The paths of git-lfs's "error downloading object: <path> (<oid>): ..." lines.
std::vector<std::string> lfs_download_error_paths(std::string_view stderr_text);

// The application that likely holds a file open, judged by its extension.
std::optional<std::string> likely_app_for_path(std::string_view path);

// Complete CommandFailed errors (exit code 1) for submodule failures. Backslashes
// of submodule paths become slashes and bytes that are not UTF-8 become U+FFFD,
// in the text and in the kind (the list of the first keeps its paths unchanged
// in the kind).
vcs::VcsError submodules_not_pushed_error(std::vector<UnpushedSubmodule> submodules);

// The records of a "submodules" detail read back: a JSON array whose elements
// are objects with "path", "commit" and "reason" (any order, other keys
// skipped, none of the three missing or repeated) or arrays [path, commit,
// reason]; a reason is its JSON name, as a string or as an object's single
// key. Nothing when the text is not of that form. Pure.
std::optional<std::vector<UnpushedSubmodule>> read_unpushed_submodules_json(std::string_view text);
vcs::VcsError submodule_commit_missing_error(std::string_view path, std::string_view commit, bool unreachable);
vcs::VcsError submodule_has_local_changes_error(std::string_view path);

}  // namespace tw2::git
