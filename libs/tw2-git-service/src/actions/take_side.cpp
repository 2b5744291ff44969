/*
 * Settles conflicted files by taking one side, for Git projects and for the Vossel kind.
 * take_side_operation checks the scope and every path first, then runs the work inside the
 * environment's operation: take_side_for_path handles one path at a time, staging that side's
 * content, moving a submodule, or dropping the path where that side has none. The blobs behind
 * each settled path go to the merge store, and submodule changes collect in one report. A failing
 * path stops the loop, but paths done before it stay resolved, so the state is reloaded either
 * way.
 */
#include "tw2/git_service/actions/take_side.hpp"

#include "tw2/git/failure_helpers.hpp"
#include "tw2/git/service_queries.hpp"
#include "tw2/git/submodule_forget.hpp"
#include "tw2/git/text.hpp"
#include "tw2/git_service/state_refresh.hpp"
#include "tw2/logging/event.hpp"

namespace tw2::git_service {
namespace {

namespace fs = std::filesystem;
using git::GitExpected;

// Store problems are only warnings (the index change stands), logged where
// every other merge store warning goes.
void warn_store(std::string message) {
  logging::log(logging::Level::Warn, "tw2_desktop::commands::merge_store", message);
}

// `path` relative to `folder`, or nothing when it lies outside.
std::optional<std::string> relative_to(const fs::path& folder, const std::string& path) {
  // Both branches normalise by text alone, without touching the disk. With folder /repo, the path
  // /repo/a/../b.txt gives b.txt, while /other/x gives ../other/x and is turned away by its
  // leading dots.
  const fs::path p(path);
  if (p.is_relative()) {
    const fs::path normal = p.lexically_normal();
    if (normal.empty() || *normal.begin() == "..") return std::nullopt;
    return normal.generic_string();
  }
  const fs::path rel = p.lexically_normal().lexically_relative(folder.lexically_normal());
  if (rel.empty() || *rel.begin() == ".." || rel == ".") return std::nullopt;
  return rel.generic_string();
}

// Resolves one path; `recorded` receives the blobs to keep for it.
GitExpected<void> take_side_for_path(const git::GitRunnerHandles& h, const fs::path& dir, const std::string& path,
                                     ConflictSide side, const git::ResolvedBlobs* given, git::ResolvedBlobs& recorded,
                                     git::SubmoduleUpdateReport& report) {
  if (auto refused = git::require_single_path(path); !refused) return refused;
  if (auto folder = git::require_nothing_indexed_beneath(h, dir, path); !folder) return folder;
  git::GitCommand staged = git::git_command_literal_pathspecs(git::new_git_command(h, dir));
  staged.args = {"ls-files", "--stage", "--", path};
  staged.lock_mode = git::GitLockMode::SerializedNoOptionalLocks;
  // Bytes: the listing names the path, which need not be UTF-8.
  auto stages = git::run_git_command_bytes(std::move(staged), vcs::CancellationToken());
  if (!stages) return std::unexpected(git::attach_git_error_class(std::move(stages.error())));
  const git::ResolvedBlobs present = git::parse_stage_blobs(stages->stdout_bytes);
  // Blobs supplied by the caller win over the index stages, which are gone once a path has been
  // resolved.
  recorded = given ? *given : present;

  // With supplied blobs the side picks the id directly, without the rebase swap used further down.
  // A missing id means that side has no such file, so the path is removed.
  if (given) {
    const std::optional<std::string>& id = side == ConflictSide::Ours ? given->ours_oid : given->theirs_oid;
    if (id && !git::is_hex_object_id(*id))
      return std::unexpected(vcs::VcsError::internal("not an object id: " + *id));
    auto submodule = git::is_submodule_path(h, dir, path);
    if (!submodule) return std::unexpected(std::move(submodule.error()));
    if (*submodule && id) {
      auto moved = git::move_submodule_to_side(h, dir, path, *id);
      if (!moved) return std::unexpected(std::move(moved.error()));
      git::merge_path_list_record(report, *moved);
      return {};
    }
    // Taking a side without the submodule just drops its index entry; unlike the file case below,
    // no deletion of the working copy is requested.
    if (*submodule) return git::remove_path_from_index(h, dir, path);
    if (id) {
      if (auto restored = git::restore_filtered_blob(h, dir, path, *id); !restored) return restored;
      return git::add_path(h, dir, path);
    }
    return untrack_and_delete_path(h, dir, path);
  }

  // A path with no conflict stages (resolved already, or never in conflict)
  // has no side to take; treating it as "that side deleted it" would drop a
  // tracked file and its working copy.
  if (!present.base_oid && !present.ours_oid && !present.theirs_oid)
    return std::unexpected(vcs::VcsError(vcs::vcs_errors::NothingToDo{path + " is not in conflict."}));
  const auto rebase = git::rebase_in_progress(h, dir);
  if (!rebase) return std::unexpected(std::move(rebase.error()));
  // In a rebase Git's stages are the other way round: stage 2 is the branch being rebased onto and
  // stage 3 the user's own commit. Ours therefore gives true != true, which is false, and picks
  // theirs; outside a rebase it gives true != false and picks ours.
  const bool git_ours = (side == ConflictSide::Ours) != *rebase;
  auto gitlinks = git::unmerged_gitlink_entries(h, dir, path);
  if (!gitlinks) return std::unexpected(std::move(gitlinks.error()));
  if (*gitlinks) {
    auto resolved = git::resolve_submodule_conflict(h, dir, path, **gitlinks, git_ours ? 2 : 3);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    // An empty result means the submodule step did not settle the path, so the ordinary file
    // handling below takes over.
    if (*resolved) {
      git::merge_path_list_record(report, **resolved);
      return {};
    }
  }
  // Git cannot check out a side whose stage is absent, so a side that deleted the file is honoured
  // by deleting it here.
  const bool side_present = git_ours ? present.ours_oid.has_value() : present.theirs_oid.has_value();
  if (!side_present) return untrack_and_delete_path(h, dir, path);
  if (auto checked = git::checkout_conflict_side(h, dir, git_ours ? "--ours" : "--theirs", path); !checked)
    return checked;
  return git::add_path(h, dir, path);
}

}  // namespace

std::optional<ConflictSide> parse_conflict_side(std::string_view text) {
  if (text == "ours") return ConflictSide::Ours;
  if (text == "theirs") return ConflictSide::Theirs;
  return std::nullopt;
}

std::string_view conflict_side_name(ConflictSide side) { return side == ConflictSide::Ours ? "ours" : "theirs"; }

// git rm --cached leaves the working file in place, so it is deleted as a second step, after the
// index change has succeeded.
GitExpected<void> untrack_and_delete_path(const git::GitRunnerHandles& handles, const fs::path& dir,
                                          std::string_view path) {
  if (auto refused = git::require_single_path(path); !refused) return refused;
  git::GitCommand rm = git::git_command_literal_pathspecs(git::new_git_command(handles, dir));
  rm.args = {"rm", "--cached", "-q", "--", std::string(path)};
  if (auto out = git::run_git_command(std::move(rm), vcs::CancellationToken()); !out)
    return std::unexpected(git::attach_git_error_class(std::move(out.error())));
  if (auto target = git::safe_worktree_target(dir, path)) {
    std::error_code ec;
    // symlink_status looks at the link itself, so a link to a folder is removed as a link while a
    // real folder stays. Errors go to ec and do not undo the successful untracking.
    if (!fs::is_directory(fs::symlink_status(*target, ec))) fs::remove(*target, ec);
  }
  return {};
}

// Without a prefix, as for a project that is not nested, the report passes through unchanged.
git::SubmoduleUpdateReport rewrite_change_paths_with_prefix(git::SubmoduleUpdateReport report,
                                                            const std::optional<std::string>& prefix) {
  if (!prefix) return report;
  return git::prefix_report_paths(std::move(report), *prefix);
}

GitExpected<git::SubmoduleUpdateReport> take_side_operation(TakeSideEnvironment& env, const TakeSideRequest& request) {
  auto scope = env.resolve_scope(request.project_id);
  if (!scope) return std::unexpected(std::move(scope.error()));
  if (auto running = env.ensure_no_running_operation(request.project_id); !running)
    return std::unexpected(std::move(running.error()));

  // All paths are made relative before anything changes, so one path outside the folder refuses
  // the whole request.
  std::vector<std::string> paths;
  for (const auto& path : request.paths) {
    auto rel = relative_to(scope->folder, path);
    if (!rel) return std::unexpected(vcs::VcsError::internal(path + " is not inside " + scope->folder.string()));
    paths.push_back(std::move(*rel));
  }
  std::map<std::string, git::ResolvedBlobs> blobs;
  if (request.blobs_by_path) {
    for (const auto& [path, entry] : *request.blobs_by_path) {
      auto rel = relative_to(scope->folder, path);
      if (!rel) return std::unexpected(vcs::VcsError::internal(path + " is not inside " + scope->folder.string()));
      // Keyed by the same normalised form as paths, so the find in the loop below matches however
      // the caller spelled the path.
      blobs[*rel] = entry;
    }
  }

  // Counted before the operation starts: a resolution that fails part-way
  // still counts, one refused above does not.
  env.capture_conflict_resolved(scope->kind, conflict_side_name(request.side), request.paths.size());
  const std::string title = scope->nested_prefix
                                ? fs::path(*scope->nested_prefix).filename().string() + ": Resolve Conflict"
                                : "Resolve Conflict";
  // The lambda captures by reference and reads paths and blobs in place, so run_operation has to
  // finish it before returning.
  auto result = env.run_operation(title, [&]() -> GitExpected<git::SubmoduleUpdateReport> {
    if (scope->kind == ProjectKind::Vossel) {
      if (auto taken = env.vossel_take_side(paths, request.side); !taken) return std::unexpected(taken.error());
      return git::SubmoduleUpdateReport{};
    }
    if (!scope->service) return std::unexpected(vcs::VcsError::internal("no Git repository for this project"));
    GitRepoService& service = *scope->service;
    const auto& h = service.provider();
    const fs::path& dir = service.root();

    MergeStore* store = nullptr;
    if (auto git_dir = git::absolute_git_dir(h, dir)) {
      store = env.merge_store(fs::path(*git_dir));  // it warns when it finds none
    } else {
      warn_store("merge store not found: " + git_dir.error().display());
    }

    git::SubmoduleUpdateReport report;
    GitExpected<void> failed;
    for (const auto& path : paths) {
      const auto found = blobs.find(path);
      git::ResolvedBlobs recorded;
      auto done = take_side_for_path(h, dir, path, request.side, found == blobs.end() ? nullptr : &found->second,
                                     recorded, report);
      if (!done) {
        failed = std::move(done);
        break;
      }
      // Kept as soon as the path is resolved: a later failure must not lose it.
      // The first failed write ends the recording; the sides are still taken.
      if (store)
        if (auto kept = store->store(path, recorded); !kept) {
          warn_store("merge store not written: " + kept.error().display());
          store = nullptr;
        }
    }
    // Runs after a failure too, because earlier paths in the loop may already have changed the
    // index.
    auto reloaded =
        reload_state_after_head_change(service, {SliceKind::Changes, SliceKind::Tree, SliceKind::RepoInfo});
    env.after_write(*scope);
    // The path's own error is reported ahead of a reload error.
    if (!failed) return std::unexpected(std::move(failed.error()));
    if (!reloaded) return std::unexpected(std::move(reloaded.error()));
    return rewrite_change_paths_with_prefix(std::move(report), scope->nested_prefix);
  });
  return result;
}

}  // namespace tw2::git_service
