/*
 * Changes which files the view filter keeps on disk: excluding paths, bringing them back, showing
 * dropped items, or downloading everything. The actions share one course: refuse states in which a
 * change is not possible, edit a copy of the rules in memory, unstage, then hand the rules to
 * apply_view_filter_change, which runs the operation and reloads changes and tree. Because the
 * edits stay in memory until then, a refusal on the way leaves the filter and the staged state as
 * they were. An exclusion that stops partway records the files it had affected in the service's
 * state.
 */
#include "tw2/vossel_service/view_filter_actions.hpp"

#include <algorithm>
#include <filesystem>
#include <set>

#include "tw2/vcs/repo_paths.hpp"
#include "tw2/vossel_service/view_filter_document.hpp"
#include "tw2/vossel_service/view_filter_paths.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace tw2::vossel_service {
namespace {

using Done = std::expected<void, vcs::VcsError>;

// A pinned revision means the loaded tree is not that of the checked-out branch, so rules worked
// out from it would not fit the files on disk.
std::optional<vcs::VcsError> refuse_when_viewing_other_branch(const VosselState& state) {
  if (!state.pinned_revision()) return std::nullopt;
  return vcs::VcsError(vcs::vcs_errors::NothingToDo{
      "You are viewing another branch. Go back to your checked-out branch before changing the view filter."});
}

// Rules are tested against the files in the loaded tree, so a tree that is missing or still comes
// from the cache is refused.
std::optional<vcs::VcsError> ensure_tree_ready(const VosselState& state) {
  if (state.loading_from_cache.load() || !state.tree_loaded()) return vcs::VcsError(vcs::vcs_errors::StateNotReady{});
  return std::nullopt;
}

// The status, refused while a merge is pending or a file is conflicted. The
// staged state is left alone: it is emptied only right before applying.
asio::awaitable<std::expected<VosselStatus, vcs::VcsError>> checked_status(ViewFilterChangeProvider& change) {
  auto status = co_await change.working_copy_status();
  if (!status) co_return status;
  const bool conflicted = std::any_of(status->entries.begin(), status->entries.end(),
                                      [](const VosselStatusEntry& e) { return e.status == VosselFileStatus::Conflicted; });
  if (status->merge_in_progress || conflicted)
    co_return std::unexpected(vcs::VcsError(vcs::vcs_errors::MergeInProgress{}));
  co_return status;
}

// Works from the status already fetched by checked_status and skips the engine call when nothing
// is staged.
asio::awaitable<Done> unstage_if_staged(ViewFilterChangeProvider& change, const VosselStatus& status) {
  const bool staged = std::any_of(status.entries.begin(), status.entries.end(),
                                  [](const VosselStatusEntry& e) { return e.staged; });
  if (!staged) co_return Done{};
  auto done = co_await change.unstage_all();
  co_return done;
}

// Returns the operation's own error ahead of a reload error. The context is taken by reference, so
// the calling coroutine must keep it alive until this one ends.
asio::awaitable<Done> apply_view_filter_change(ViewFilterContext& c, std::vector<ViewFilterRule> rules,
                                               std::string progress_text) {
  // From here the work can no longer be cancelled, and the user is told so before the operation
  // starts.
  vcs::try_send_progress(c.progress, vcs::progress_updates::Cancelable{false});
  vcs::try_send_progress(c.progress, vcs::progress_updates::Message{std::move(progress_text)});
  auto changed = co_await c.change.change_view_filter(std::move(rules));
  auto explained = co_await explain_operation_result<void>(c.queries, c.service, std::move(changed));
  // A filter change that went through settles an earlier stopped exclusion, so its record is
  // dropped.
  if (explained) c.service.state().set_stopped_exclusion_paths({});
  // Both reloads run even when the operation failed, since it may have changed files before
  // stopping. service_view_filter_action then reads the reloaded changes to find them.
  auto moves = co_await load_changes(c.service, c.loads, true);
  auto tree = co_await load_tree(c.service, c.loads);
  if (!explained) co_return explained;
  if (!moves) co_return moves;
  co_return tree;
}

// Passes the system error on inside a message fit for the user.
std::expected<std::vector<ViewFilterRule>, vcs::VcsError> read_rules(const std::filesystem::path& root) {
  auto rules = read_view_filter_rules(root);
  if (!rules) return std::unexpected(vcs::VcsError::io(rules.error(), "The view filter cannot be read: " + rules.error().message()));
  return std::move(*rules);
}

}  // namespace

// Excludes the paths from the view and, with clear_ignored, also removes the ignored files left
// below them. The context and paths are taken by value so that they live in the coroutine's frame
// across the awaits.
asio::awaitable<Done> service_view_filter_action(ViewFilterContext c, std::vector<std::string> paths,
                                                 bool clear_ignored) {
  VosselState& state = c.service.state();
  if (auto refused = refuse_when_viewing_other_branch(state)) co_return std::unexpected(std::move(*refused));
  // The checks that need no engine call come first, so a protected path or an empty choice is
  // refused before a status is requested.
  std::vector<std::filesystem::path> as_paths(paths.begin(), paths.end());
  const auto protected_paths = vcs::protected_project_folder_paths(vcs::SparseActionKind::MakeSparse, as_paths);
  if (!protected_paths.empty())
    co_return std::unexpected(vcs::VcsError(vcs::vcs_errors::ProtectedPath{protected_paths.front().generic_string()}));
  if (auto not_ready = ensure_tree_ready(state)) co_return std::unexpected(std::move(*not_ready));
  if (auto nothing = nothing_to_exclude_error(paths_holding_no_files(state, paths)))
    co_return std::unexpected(std::move(*nothing));

  auto status = co_await checked_status(c.change);
  if (!status) co_return std::unexpected(std::move(status.error()));
  // Folder entries are left out: the check below, and the number in its message, concern files.
  std::vector<std::string> changed;
  for (const VosselStatusEntry& e : status->entries)
    if (e.kind != VosselNodeKind::Directory) changed.push_back(e.path);
  // Excluding removes files from disk, so a pending change would be lost. The paths of an earlier
  // stopped exclusion are passed along so that they can be told from the user's own changes.
  const auto pending = pending_changes_in_paths(c.service.root(), paths, changed, state.stopped_exclusion_paths());
  if (!pending.empty())
    co_return std::unexpected(vcs::VcsError::internal("Cannot exclude — " + std::to_string(pending.size()) +
                                                      " file(s) have pending changes. Commit or revert them first."));

  auto rules = read_rules(c.service.root());
  if (!rules) co_return std::unexpected(std::move(rules.error()));
  // Each path is applied to the same rules in turn, so a later path sees the effect of the earlier
  // ones. One failure ends the action with nothing written.
  for (const std::string& p : paths) {
    std::vector<std::string> files;
    state.tree.with_value([&](const ArenaTree& tree) { files = files_under_path(tree, p); });
    if (auto excluded = exclude_in_view_filter(*rules, p, files); !excluded)
      co_return std::unexpected(vossel::view_filter_failure(excluded.error()));
  }

  // Comes after the last refusal, so a rejected request does not cost the user the staged state.
  if (auto unstaged = co_await unstage_if_staged(c.change, *status); !unstaged) co_return unstaged;
  auto applied = co_await apply_view_filter_change(c, std::move(*rules), "Removing files from disk…");
  if (!applied) {
    // The changes were reloaded after the failure, so changed files inside the requested paths are
    // the ones the stopped operation had reached.
    std::vector<std::string> removed;
    for (const std::string& f : changed_file_paths(state))
      if (std::any_of(paths.begin(), paths.end(), [&](const std::string& p) { return lies_in_requested_path(f, p); }))
        removed.push_back(f);
    state.set_stopped_exclusion_paths(std::move(removed));
    // With no such file the plain error is returned; otherwise a note about the stopped exclusion
    // is added.
    if (state.stopped_exclusion_paths().empty()) co_return applied;
    co_return std::unexpected(with_stopped_exclusion_note(applied.error()));
  }
  if (!clear_ignored) co_return Done{};
  // Read after the reload, so the ignored files are told apart using the current tree.
  const std::set<std::string> known = known_file_set(state);
  std::vector<std::string> ignored;
  // An empty path is skipped, so ignored files are not gathered from the project root.
  for (const std::string& p : paths)
    if (!p.empty()) collect_ignored_files(c.service.root(), p, known, std::nullopt, ignored);
  co_return remove_ignored_files(c.service.root(), ignored, paths);
}

namespace {

// The shared course for bringing paths back. It has no pending-changes check, as including does
// not take files off the disk.
asio::awaitable<Done> include_paths(ViewFilterContext& c, const std::vector<std::string>& paths,
                                    std::string progress_text) {
  VosselState& state = c.service.state();
  if (auto refused = refuse_when_viewing_other_branch(state)) co_return std::unexpected(std::move(*refused));
  if (auto not_ready = ensure_tree_ready(state)) co_return std::unexpected(std::move(*not_ready));
  auto status = co_await checked_status(c.change);
  if (!status) co_return std::unexpected(std::move(status.error()));
  auto rules = read_rules(c.service.root());
  if (!rules) co_return std::unexpected(std::move(rules.error()));
  // Uses the tree's files below each path to test that the new rules really show them.
  for (const std::string& p : paths) {
    std::vector<std::string> files;
    state.tree.with_value([&](const ArenaTree& tree) { files = files_under_path(tree, p); });
    if (auto included = include_in_view_filter(*rules, p, files); !included)
      co_return std::unexpected(vossel::view_filter_failure(included.error()));
  }
  if (auto unstaged = co_await unstage_if_staged(c.change, *status); !unstaged) co_return unstaged;
  auto applied = co_await apply_view_filter_change(c, std::move(*rules), std::move(progress_text));
  co_return applied;
}

}  // namespace

// Owns the context and paths, which include_paths borrows by reference until it is done.
asio::awaitable<Done> download_view_filter_paths(ViewFilterContext c, std::vector<std::string> paths) {
  auto done = co_await include_paths(c, paths, "Downloading files…");
  co_return done;
}

// Adds rules for just those dropped items that the filter would hide; when none are hidden it
// succeeds without touching the workspace.
asio::awaitable<Done> include_dropped_in_view_filter(ViewFilterContext c, std::vector<std::string> paths,
                                                     std::vector<bool> is_dir) {
  // The two lists are read by the same index, so a difference in length would read past the
  // shorter one.
  if (paths.size() != is_dir.size())
    co_return std::unexpected(vcs::VcsError::internal("paths and is_dir must be the same length"));
  // A filter that cannot be read may hide the dropped items: no answer that
  // they show.
  auto rules = read_rules(c.service.root());
  if (!rules) co_return std::unexpected(std::move(rules.error()));
  // Without a rule that can exclude, nothing is hidden, and load_view_filter would return no
  // filter either. Testing this first means that an empty filter below stands for a failed read.
  if (!has_effective_rule(*rules)) co_return Done{};
  const auto filter = load_view_filter(c.service.root());
  if (!filter) co_return std::unexpected(vcs::VcsError::internal("The view filter cannot be read"));
  std::vector<std::string> hidden;
  for (std::size_t i = 0; i < paths.size(); ++i)
    if (is_excluded_by_view_filter(*filter, paths[i], is_dir[i])) hidden.push_back(paths[i]);
  if (hidden.empty()) co_return Done{};
  auto done = co_await include_paths(c, hidden, "Adding dropped files…");
  co_return done;
}

// Applies an empty rule list. It needs neither the old rules nor the loaded tree, so it does not
// ask for the tree to be ready.
asio::awaitable<Done> download_all_view_filter(ViewFilterContext c) {
  if (auto refused = refuse_when_viewing_other_branch(c.service.state())) co_return std::unexpected(std::move(*refused));
  auto status = co_await checked_status(c.change);
  if (!status) co_return std::unexpected(std::move(status.error()));
  if (auto unstaged = co_await unstage_if_staged(c.change, *status); !unstaged) co_return unstaged;
  auto applied = co_await apply_view_filter_change(c, {}, "Downloading all files…");
  co_return applied;
}

}  // namespace tw2::vossel_service
