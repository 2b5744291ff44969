#pragma once
// The one place where the version-control commands meet a Vossel project's
// service. Every method has a default that fails with
// `vossel_unavailable_text`, so a build without the Vossel service answers
// every Vossel path with that text; the service connects by overriding them
// (and by handing out its operation bodies' side). Implementations must be
// thread-safe: commands call them from their own tasks.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tw2/git/branches.hpp"
#include "tw2/git/conflicts.hpp"
#include "tw2/git/history.hpp"
#include "tw2/git/merge_preview.hpp"
#include "tw2/git_service/arena_tree.hpp"
#include "tw2/git_service/working_copy_status.hpp"
#include "tw2/operations/environment.hpp"
#include "tw2/vcs/file_history.hpp"

namespace tw2::commands::vcs {

inline constexpr std::string_view vossel_unavailable_text = kNoVosselBackendText;

class VosselCommandSide {
 public:
  using Handle = operations::RepoHandle;
  template <class T>
  using Result = std::expected<T, tw2::vcs::VcsError>;

  virtual ~VosselCommandSide() = default;

  // The side the operation bodies use (commit, push, pull, working-copy
  // sync, revert, restore, undo, checkout); null while it is not connected.
  virtual std::shared_ptr<operations::VosselOperations> operations() const { return nullptr; }

  // A file at a revision: the whole content up to `limit` bytes, else its
  // size and first `head` bytes.
  struct CappedRead {
    std::optional<std::string> whole;
    std::uint64_t size = 0;
    std::string head;
  };
  virtual Result<CappedRead> read_file_at_revision(const Handle&, const std::string& /*revision*/,
                                                   const std::string& /*path*/, std::uint64_t /*limit*/,
                                                   std::size_t /*head*/) {
    return unavailable<CappedRead>();
  }
  // The blob address of a file at a revision.
  virtual Result<std::string> resolve_blob_address(const Handle&, const std::string& /*revision*/,
                                                   const std::string& /*path*/) {
    return unavailable<std::string>();
  }
  // One page of a file's history.
  virtual Result<tw2::vcs::FileHistoryPage> file_history(const Handle&, const std::string& /*path*/,
                                                         const tw2::vcs::FileHistoryAnchor& /*window*/,
                                                         std::uint32_t /*limit*/,
                                                         const tw2::vcs::CancellationToken& /*cancel*/) {
    return unavailable<tw2::vcs::FileHistoryPage>();
  }
  // Writes a version's content to the target: (restored, skipped). The
  // restore reports its progress and looks at cancellation through the
  // operation it runs in.
  virtual Result<std::pair<std::uint64_t, std::uint64_t>> restore_version(const Handle&, const std::string& /*revision*/,
                                                                          const std::string& /*source*/,
                                                                          const std::string& /*target*/,
                                                                          bool /*keep_original*/,
                                                                          OperationContext& /*context*/) {
    return unavailable<std::pair<std::uint64_t, std::uint64_t>>();
  }
  // Who made a revision, when, with which message, on which branch.
  struct RevisionInfo {
    std::string sha, author, date, message, branch;
  };
  virtual Result<RevisionInfo> revision_info(const Handle&, const std::string& /*revision*/) {
    return unavailable<RevisionInfo>();
  }
  // A page of the project's history (the viewed branch's while one is
  // viewed; each revision with the name of its branch), and the working
  // copy's branch as the engine's status names it: none while another branch
  // is viewed or when the status cannot be read.
  virtual Result<std::vector<git::TimelineCommit>> history_page(const Handle&, std::uint32_t /*offset*/,
                                                                std::uint32_t /*limit*/) {
    return unavailable<std::vector<git::TimelineCommit>>();
  }
  virtual std::optional<std::string> current_branch(const Handle&) { return std::nullopt; }
  // Settles one conflicted file; the engine calls run under the operation's
  // token and report to its progress.
  virtual Result<git::ResolvedBlobs> resolve_conflict(const Handle&, const std::string& /*path*/,
                                                      const git::ConflictResolution& /*resolution*/,
                                                      OperationContext& /*context*/) {
    return unavailable<git::ResolvedBlobs>();
  }
  // The changed files of the working copy as ignore candidates: path, size, new.
  struct ChangedFile {
    std::string path;
    std::uint64_t size = 0;
    bool is_new = false;
  };
  virtual Result<std::vector<ChangedFile>> changed_files(const Handle&) { return unavailable<std::vector<ChangedFile>>(); }

  // The working copy's branches (loaded when the state holds none), and a
  // fresh load of them.
  virtual Result<std::vector<git::BranchInfo>> branches(const Handle&) {
    return unavailable<std::vector<git::BranchInfo>>();
  }
  virtual Result<void> reload_branches(const Handle&) { return unavailable<void>(); }
  // What merging `source` would bring in: the source side's changes since
  // the merge base, and the files both sides changed (binary ones counted
  // as conflicts).
  virtual Result<git::MergePreview> merge_preview(const Handle&, const std::string& /*source*/) {
    return unavailable<git::MergePreview>();
  }
  // Deletes a branch; the server's failure when only the local store let it
  // go (the server's branch stays).
  virtual Result<std::optional<tw2::vcs::VcsError>> delete_branch(const Handle&, const std::string& /*name*/) {
    return unavailable<std::optional<tw2::vcs::VcsError>>();
  }
  // Settles conflicted paths with one side, or returns resolved paths to the
  // conflicted state; the latter's engine calls look at the cancellation of
  // the operation it runs in and report their progress there.
  virtual Result<void> take_side(const Handle&, const std::vector<std::string>& /*paths*/, bool /*theirs*/) {
    return unavailable<void>();
  }
  virtual Result<void> mark_unresolved(const Handle&, const std::vector<std::string>& /*paths*/,
                                       OperationContext& /*context*/) {
    return unavailable<void>();
  }
  // The working copy's changes, branch and interrupted operation as the
  // conflict views read them.
  virtual Result<git_service::ProjectWorkingCopyStatus> working_copy_status(const Handle&) {
    return unavailable<git_service::ProjectWorkingCopyStatus>();
  }
  // Runs `read` on the working copy's loaded file tree under its read lock;
  // false when no tree is loaded (nothing is loaded here).
  virtual bool with_file_tree(const Handle&, const std::function<void(const git_service::ArenaTree&)>& /*read*/) {
    return false;
  }
  // Abandons the merge in progress (`AbortBlocked` when that would lose
  // changes outside it), or commits it: the paths still conflicted, none
  // when it was committed. Both run under the operation's token and report
  // into its progress.
  virtual Result<void> abort_merge(const Handle&, OperationContext& /*context*/) { return unavailable<void>(); }
  virtual Result<std::vector<std::string>> continue_merge(const Handle&, OperationContext& /*context*/) {
    return unavailable<std::vector<std::string>>();
  }

  // File locks on the project's server, for the working copy's current
  // branch. `mine`: the holder is the project's own identity. Locking takes
  // every path or none: a path another holds fails it with "{path} is
  // locked by {owner}"; unlocking releases the caller's own locks and fails
  // the same way for another's.
  struct FileLock {
    std::string path;
    std::string owner;
    std::uint64_t locked_at_ms = 0;
    bool mine = false;
  };
  virtual Result<std::vector<FileLock>> lock_files(const Handle&, const std::vector<std::string>& /*paths*/) {
    return unavailable<std::vector<FileLock>>();
  }
  virtual Result<void> unlock_files(const Handle&, const std::vector<std::string>& /*paths*/) {
    return unavailable<void>();
  }
  virtual Result<std::vector<FileLock>> list_locks(const Handle&) { return unavailable<std::vector<FileLock>>(); }

 protected:
  template <class T>
  static Result<T> unavailable() {
    return std::unexpected(tw2::vcs::VcsError(tw2::vcs::vcs_errors::NothingToDo{std::string(vossel_unavailable_text)}));
  }
};

}  // namespace tw2::commands::vcs
