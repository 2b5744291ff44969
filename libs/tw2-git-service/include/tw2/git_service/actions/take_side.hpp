#pragma once
// Resolving many conflicted paths at once by keeping one side, "ours" or
// "theirs", in a Git project (path by path, in the repository of the
// command's scope) or a Vossel project (handed to the Vossel service).
//
// Every path's conflict blobs are recorded in the merge store as the path is
// resolved, so a failure part-way leaves each resolved path able to be put
// back into conflict; the analytics event is sent before anything changes
// (so a failure still counts). Blocks on git runs; call from a worker thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/git/conflicts.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/git_service/service.hpp"
#include "tw2/git_service/submodule_steps.hpp"

namespace tw2::git_service {

enum class ConflictSide : std::uint8_t { Ours = 0, Theirs = 1 };
enum class ProjectKind : std::uint8_t { Git, Vossel };

// "ours" / "theirs"; nothing for any other text.
std::optional<ConflictSide> parse_conflict_side(std::string_view text);
std::string_view conflict_side_name(ConflictSide side);

inline constexpr std::string_view kVosselTakeSideUnavailable =
    "taking a side in Vossel projects is not available in this build";

// The records a resolution keeps per path, behind the store's own lock.
class MergeStore {
 public:
  virtual ~MergeStore() = default;
  virtual git::GitExpected<void> store(const std::string& path, const git::ResolvedBlobs& blobs) = 0;
};

// Where the command runs: the project's kind and folder; for a Git project
// the repository's service and, for a nested repository, its folder relative
// to the project (the report's paths get it as prefix).
struct TakeSideScope {
  ProjectKind kind = ProjectKind::Git;
  std::filesystem::path folder;
  GitRepoService* service = nullptr;
  std::optional<std::string> nested_prefix;
};

// What the command needs of the program around it. The defaults: a Vossel
// side that is not available, no merge store, no analytics, the body run
// directly as the operation.
class TakeSideEnvironment {
 public:
  virtual ~TakeSideEnvironment() = default;
  virtual git::GitExpected<TakeSideScope> resolve_scope(std::string_view project_id) = 0;
  // "Another operation is running in this project (...)" while one runs.
  virtual git::GitExpected<void> ensure_no_running_operation(std::string_view /*project_id*/) { return {}; }
  // Runs `body` as the operation "take_side" / "mergeBranch" / `title`.
  virtual git::GitExpected<git::SubmoduleUpdateReport> run_operation(
      std::string_view /*title*/, const std::function<git::GitExpected<git::SubmoduleUpdateReport>()>& body) {
    return body();
  }
  virtual void capture_conflict_resolved(ProjectKind /*kind*/, std::string_view /*resolution*/,
                                         std::uint64_t /*file_count*/) {}
  virtual git::GitExpected<void> vossel_take_side(const std::vector<std::string>& /*paths*/, ConflictSide /*side*/) {
    return std::unexpected(vcs::VcsError(vcs::vcs_errors::NothingToDo{std::string(kVosselTakeSideUnavailable)}));
  }
  // The store of the repository whose absolute git directory is given;
  // nothing when there is none, after the environment's own warning.
  virtual MergeStore* merge_store(const std::filesystem::path& /*git_dir*/) { return nullptr; }
  // After the index changed: re-read the registry of nested repositories.
  virtual void after_write(const TakeSideScope& /*scope*/) {}
};

struct TakeSideRequest {
  std::string project_id;
  std::vector<std::string> paths;
  ConflictSide side = ConflictSide::Ours;
  std::optional<std::map<std::string, git::ResolvedBlobs>> blobs_by_path;
};

// `git rm --cached -- <path>`, then the working file removed (inside the
// repository only; a failed removal is ignored).
git::GitExpected<void> untrack_and_delete_path(const git::GitRunnerHandles& handles, const std::filesystem::path& dir,
                                               std::string_view path);

// Every path of the report becomes "<prefix>/<path>"; no prefix: unchanged.
git::SubmoduleUpdateReport rewrite_change_paths_with_prefix(git::SubmoduleUpdateReport report,
                                                       const std::optional<std::string>& prefix);

// Errors: the scope's; the running-operation refusal; "<path> is not inside
// <folder>" (Internal); the first path's failure (earlier paths stay
// resolved and recorded); the Vossel side's; the reload's.
git::GitExpected<git::SubmoduleUpdateReport> take_side_operation(TakeSideEnvironment& env, const TakeSideRequest& request);

}  // namespace tw2::git_service
