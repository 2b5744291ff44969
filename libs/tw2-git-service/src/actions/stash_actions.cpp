#include "tw2/git_service/actions/stash_actions.hpp"

#include <unistd.h>

#include <atomic>
#include <system_error>
#include <utility>

#include "tw2/git/error_class.hpp"
#include "tw2/git/git_dir.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/git/service_queries.hpp"
#include "tw2/git/stage.hpp"
#include "tw2/git/text.hpp"
#include "tw2/git_service/action_helpers.hpp"
#include "tw2/git_service/state_refresh.hpp"

namespace tw2::git_service {
namespace {

using git::GitExpected;

vcs::VcsError stash_error(vcs::VcsError::Value value) { return vcs::VcsError(std::move(value)); }

GitExpected<std::optional<std::string>> current_stash(const GitRepoService& service) {
  git::GitCommand command = git::new_git_command(service.provider(), service.root());
  command.args = {"rev-parse", "-q", "--verify", "refs/stash"};
  command = git::git_command_accept_exit_code(std::move(command), {1});
  auto out = git::run_git_command(std::move(command), vcs::CancellationToken());
  if (!out) return std::unexpected(git::attach_git_error_class(std::move(out.error())));
  const std::string_view id = git::trim(out->stdout_text);
  if (out->exit_code != 0 || id.empty()) return std::optional<std::string>{};
  return std::optional<std::string>(std::string(id));
}

// Bytes: the stash push reports the new stash under the branch's name, which
// need not be UTF-8, and a stash that was made must not read as a failure.
// A non-empty `index` is the index git works on instead of the repository's.
GitExpected<void> run_checked(const GitRepoService& service, std::initializer_list<std::string_view> args,
                              const std::filesystem::path& index = {}) {
  git::GitCommand command = git::new_git_command(service.provider(), service.root());
  command.add_args(args);
  if (!index.empty()) command.env("GIT_INDEX_FILE", index.native());
  auto out = git::run_git_command_bytes(std::move(command), vcs::CancellationToken());
  if (!out) return std::unexpected(git::attach_git_error_class(std::move(out.error())));
  return {};
}

// A copy of the repository's index under a name of its own in the git
// folder, removed when the holder ends. The copy keeps the index file's
// modification time: git trusts an entry's stat data only when the entry is
// older than the index file, and a fresh time would make a file changed in
// the same second as its staging look unchanged.
class ScratchIndex {
 public:
  static GitExpected<ScratchIndex> copy_of(const std::filesystem::path& work_tree) {
    namespace fs = std::filesystem;
    static std::atomic<unsigned> serial{0};
    const fs::path git_dir = git::resolve_git_dir(work_tree);
    ScratchIndex scratch(git_dir / ("index.tw2-stash." + std::to_string(::getpid()) + "." +
                                    std::to_string(serial.fetch_add(1))));
    const fs::path index = git_dir / "index";
    std::error_code ec;
    const fs::file_status there = fs::status(index, ec);
    // No index is an empty one to git, and so is a copy that does not exist.
    if (there.type() == fs::file_type::not_found) return scratch;
    if (!ec) fs::copy_file(index, scratch.path_, fs::copy_options::overwrite_existing, ec);
    fs::file_time_type modified{};
    if (!ec) modified = fs::last_write_time(index, ec);
    if (!ec) fs::last_write_time(scratch.path_, modified, ec);
    if (ec) return std::unexpected(vcs::VcsError::io(ec, "copying " + index.string() + ": " + ec.message()));
    return scratch;
  }
  ScratchIndex(ScratchIndex&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ScratchIndex& operator=(ScratchIndex&&) = delete;
  ~ScratchIndex() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit ScratchIndex(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// A git that writes the repository's index holds "index.lock"; the stash
// then refuses as a locked index, as git itself would, rather than change
// the working copy beside it on a copy of the index. The lock is only
// looked at, not taken: a process killed while holding it would leave the
// repository locked.
GitExpected<void> index_not_locked(const std::filesystem::path& work_tree) {
  const std::filesystem::path lock = git::resolve_git_dir(work_tree) / "index.lock";
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(lock, ec))) return {};
  const std::string said = "fatal: Unable to create '" + lock.string() + "': File exists.";
  auto kind = std::make_shared<const git::GitErrorKind>(git::classify_git_stderr(said));
  return std::unexpected(vcs::VcsError(vcs::vcs_errors::CommandFailed{128, said, std::move(kind)}));
}

// A stash of exactly the chosen paths, made in a copy of the index: the copy
// is emptied, the paths are staged into it (literally, so untracked ones come
// along) and its staged state is stashed; once a stash was made, the chosen
// paths' entries in the repository's own index follow their working copies
// back to HEAD. The own index is never emptied, so what was staged outside
// the selection stays staged however the stash ends, a killed process
// included.
GitExpected<void> push_selected_stash(const GitRepoService& service, const std::vector<std::filesystem::path>& paths,
                                      const std::optional<std::string>& message, const ActionContext& context) {
  const std::string text = message ? *message : git::default_stash_message(service.provider(), service.root());
  auto before = current_stash(service);
  if (!before) return std::unexpected(std::move(before.error()));
  if (auto free = index_not_locked(service.root()); !free) return free;
  auto scratch = ScratchIndex::copy_of(service.root());
  if (!scratch) return std::unexpected(std::move(scratch.error()));
  if (auto r = run_checked(service, {"reset", "-q", "HEAD", "--"}, scratch->path()); !r) return r;
  if (auto r = git::stage_paths_with_progress(service.root(), paths, service.provider(), context.step_relay(),
                                              scratch->path());
      !r)
    return r;
  if (auto r = run_checked(service, {"stash", "push", "--staged", "-m", text}, scratch->path()); !r) return r;
  auto after = current_stash(service);
  if (!after) return std::unexpected(std::move(after.error()));
  if (*after == *before) return {};  // no stash: git took nothing from the index
  return git::unstage_paths(service.provider(), service.root(), paths);
}

template <class Step>
GitExpected<git::StashApplyOutcome> apply_or_pop(GitRepoService& service, Step&& step) {
  if (state_not_ready(service)) return std::unexpected(stash_error(vcs::vcs_errors::StateNotReady{}));
  if (auto clean = ensure_no_index_conflicts(service); !clean) return std::unexpected(std::move(clean.error()));
  GitExpected<git::StashApplyOutcome> applied;
  {
    ActionGuard guard = acquire_action_guard(service);
    applied = step();
  }
  auto reloaded = reload_after_stash(service);
  if (!applied) return applied;
  if (!reloaded) return std::unexpected(std::move(reloaded.error()));
  return applied;
}

}  // namespace

std::string_view stash_nothing_reason_name(StashNothingReason reason) {
  switch (reason) {
    case StashNothingReason::OnlySubmodules: return "only_submodules";
    case StashNothingReason::EmptySelection: return "empty_selection";
    case StashNothingReason::NothingSaved: return "nothing_saved";
  }
  return "nothing_saved";
}

std::string_view stash_nothing_reason_message(StashNothingReason reason) {
  switch (reason) {
    case StashNothingReason::OnlySubmodules: return "Stashes cannot hold submodule changes.";
    case StashNothingReason::EmptySelection: return "There is nothing to stash in the selection.";
    case StashNothingReason::NothingSaved: return "There is nothing to stash.";
  }
  return "There is nothing to stash.";
}

GitExpected<std::vector<StashEntry>> list_stashes(const GitRepoService& service) {
  return git::list_stashes(service.provider(), service.root());
}

GitExpected<void> stash_push_action(GitRepoService& service, const StashPushRequest& request,
                                    const ActionContext& context) {
  if (state_not_ready(service)) return std::unexpected(stash_error(vcs::vcs_errors::StateNotReady{}));
  GitExpected<void> pushed;
  {
    ActionGuard guard = acquire_action_guard(service);
    const std::vector<std::filesystem::path> paths(request.paths.begin(), request.paths.end());
    if (!paths.empty() && !request.keep_index)
      pushed = push_selected_stash(service, paths, request.message, context);
    else
      pushed = git::push_stash(service.provider(), service.root(), paths, request.message, request.include_untracked,
                               request.keep_index);
  }
  // Also after a failure: git may have reset or staged before it stopped.
  auto reloaded = reload_after_stash(service);
  if (!pushed) return pushed;
  return reloaded;
}

GitExpected<StashSaveOutcome> stash_save_action(GitRepoService& service,
                                                const std::optional<std::vector<std::string>>& paths,
                                                const std::optional<std::string>& message, bool include_untracked,
                                                const ActionContext& context) {
  if (paths && paths->empty()) return stash_save::Nothing{StashNothingReason::EmptySelection, false};
  bool untracked_left = false;
  if (!paths && !include_untracked) {
    auto changes = get_or_load_changes_state(service);
    if (!changes) return std::unexpected(std::move(changes.error()));
    for (const TreeNode& node : changes->tree.nodes)
      if (node.kind == git::TreeNodeKind::File && node.status == NodeStatus::Untracked) untracked_left = true;
  }
  auto before = current_stash(service);
  if (!before) return std::unexpected(std::move(before.error()));
  StashPushRequest request{paths.value_or(std::vector<std::string>{}), message, include_untracked, false};
  if (auto r = stash_push_action(service, request, context); !r) return std::unexpected(std::move(r.error()));
  auto after = current_stash(service);
  if (!after) return std::unexpected(std::move(after.error()));
  if (!*after || *after == *before) return stash_save::Nothing{StashNothingReason::NothingSaved, untracked_left};

  git::GitCommand listing = git::new_git_command(service.provider(), service.root());
  listing.args = {"stash", "list", "--format=%H"};
  auto ids = git::run_git_command(std::move(listing), vcs::CancellationToken());
  if (!ids) return std::unexpected(git::attach_git_error_class(std::move(ids.error())));
  std::optional<std::uint64_t> index;
  std::uint64_t at = 0;
  for (std::string_view line : git::lines(ids->stdout_text)) {
    if (git::trim(line) == **after) {
      index = at;
      break;
    }
    ++at;
  }
  if (index) {
    auto entries = list_stashes(service);
    if (!entries) return std::unexpected(std::move(entries.error()));
    for (const StashEntry& e : *entries)
      if (e.index == *index) return stash_save::Saved{e.index, e.message};
  }
  return stash_save::Saved{0, message.value_or("")};
}

GitExpected<void> ensure_no_index_conflicts(const GitRepoService& service) {
  // A status git cannot read is no proof of a clean index.
  auto conflicted = git::list_conflicted_files(service.provider(), service.root());
  if (!conflicted) return std::unexpected(std::move(conflicted.error()));
  if (!conflicted->empty()) return std::unexpected(stash_error(vcs::vcs_errors::ConflictsInIndex{}));
  return {};
}

GitExpected<git::StashApplyOutcome> stash_apply_action(GitRepoService& service, std::uint32_t index) {
  return apply_or_pop(service, [&] { return git::apply_stash(service.provider(), service.root(), index); });
}

GitExpected<git::StashApplyOutcome> stash_pop_action(GitRepoService& service, std::uint32_t index) {
  return apply_or_pop(service, [&] { return git::pop_stash(service.provider(), service.root(), index); });
}

GitExpected<void> reload_after_stash(GitRepoService& service) {
  return reload_state_after_head_change(service, {SliceKind::History, SliceKind::Changes, SliceKind::Tree},
                                        vcs::CancellationToken());
}

}  // namespace tw2::git_service
