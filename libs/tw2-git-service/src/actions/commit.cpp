#include "tw2/git_service/actions/commit.hpp"

#include <algorithm>
#include <future>
#include <iterator>
#include <set>
#include <memory>
#include <system_error>

#include "saved_index.hpp"
#include "tw2/git/branches.hpp"
#include "tw2/git/commit_files.hpp"
#include "tw2/git/error_class.hpp"
#include "tw2/git/file_tree.hpp"
#include "tw2/git/large_files.hpp"
#include "tw2/git/remote_url.hpp"
#include "tw2/git/service_queries.hpp"
#include "tw2/git/sparse.hpp"
#include "tw2/git/stage.hpp"
#include "tw2/git/submodule_queries.hpp"
#include "tw2/git/submodule_rules.hpp"
#include "tw2/git/text.hpp"
#include "tw2/git_service/actions/attach_head.hpp"
#include "tw2/git_service/actions/sparse_patterns.hpp"
#include "tw2/git_service/state_refresh.hpp"
#include "tw2/ignore/ignore_block.hpp"
#include "tw2/logging/event.hpp"

namespace tw2::git_service {
namespace {

namespace fs = std::filesystem;
using git::GitExpected;

vcs::VcsError error_of(auto payload) { return vcs::VcsError(std::move(payload)); }

bool is_inside(const std::string& path, const std::string& folder) {
  return path == folder || (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

// The nested repositories among the selection are dropped.
GitExpected<std::vector<std::string>> drop_nested_repositories(GitRepoService& service,
                                                               std::vector<std::string> paths,
                                                               std::vector<std::string>& excluded,
                                                               const git::LargeFileReadAhead* readings) {
  // Only a folder can be a nested repository: a path read ahead as a file
  // (through links, so no link to a folder either) is not looked at again.
  std::vector<fs::path> list;
  list.reserve(paths.size());
  for (const std::string& path : paths) {
    if (readings != nullptr)
      if (const auto it = readings->files.find(path); it != readings->files.end() && it->second.is_folder == false)
        continue;
    list.emplace_back(path);
  }
  auto nested = git::untracked_nested_repositories(service.provider(), service.root(), list);
  if (!nested) return std::unexpected(nested.error());
  for (const auto& repo : *nested) {
    std::string folder = repo.native();
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    std::erase_if(paths, [&](const std::string& p) { return is_inside(p, folder); });
    excluded.push_back(folder);
  }
  return paths;
}

// The submodules under selected folders whose pointer must not move: the
// submodule is at an unreadable commit, or one that does not descend from the
// recorded one. Unread, the index cannot tell which pointers those are, so the
// failure stops the commit rather than letting every pointer in.
GitExpected<std::vector<std::string>> submodules_to_leave(GitRepoService& service,
                                                          const std::vector<std::string>& paths) {
  std::vector<std::string> leave;
  std::error_code ec;
  if (!fs::is_regular_file(service.root() / ".gitmodules", ec)) return leave;
  std::vector<std::string> folders;
  for (const auto& path : paths)
    if (fs::is_directory(service.root() / path, ec)) folders.push_back(path);
  if (folders.empty()) return leave;
  auto index = git::read_index_submodule_commits(service.provider(), service.root(), folders);
  if (!index) return std::unexpected(std::move(index.error()));
  for (const auto& [path, recorded] : index->recorded) {
    const fs::path folder = service.root() / path;
    if (!fs::exists(folder / ".git", ec)) continue;
    bool keep = false;
    if (auto current = git::read_submodule_head(service.provider(), folder)) {
      if (*current == recorded) {
        keep = true;
      } else {
        auto ancestor = git::is_ancestor_commit(service.provider(), folder, recorded, *current);
        keep = ancestor && *ancestor;
      }
    }
    if (!keep && std::find(paths.begin(), paths.end(), path) == paths.end()) leave.push_back(path);
  }
  return leave;
}

// What the index holds that HEAD does not (an unborn HEAD counts as empty):
// the paths, both sides of a rename, and the blobs the index adds. Unlike a
// status, this never compares the working tree, so freshly staged LFS files
// are not run through the clean filter once more.
struct StagedChanges {
  std::vector<std::string> paths;
  std::vector<std::string> new_blobs;
  std::set<std::string> deleted;
  std::string listing;  // git's words, to tell later whether the index still holds this
};

// git's listing of what the index holds that `against` (HEAD when none) does not.
GitExpected<std::string> staged_listing(const git::GitRunnerHandles& handles, const fs::path& root,
                                        const std::optional<std::string>& against,
                                        const vcs::CancellationToken& cancel) {
  git::GitCommand c = git::new_git_command(handles, root);
  c.args = {"diff", "--cached", "--raw", "-z", "--no-abbrev", "--no-renames", "--ignore-submodules=none"};
  if (against) c.add_args({*against, "--"});
  // Bytes: one staged name that is no UTF-8 must not refuse every commit.
  auto out = git::run_git_command_bytes(std::move(c), cancel);
  if (!out) return std::unexpected(git::attach_git_error_class(std::move(out.error())));
  return std::move(out->stdout_bytes);
}

GitExpected<StagedChanges> staged_changes(const git::GitRunnerHandles& handles, const fs::path& root,
                                          const vcs::CancellationToken& cancel) {
  auto out = staged_listing(handles, root, std::nullopt, cancel);
  if (!out) return std::unexpected(std::move(out.error()));
  StagedChanges staged;
  staged.listing = std::move(*out);
  for (git::CommitFileChange& change : git::parse_diff_tree_raw(staged.listing)) {
    using Status = git::CommitFileChange::Status;
    if (change.status != Status::Deleted && !change.is_submodule && change.new_id)
      staged.new_blobs.push_back(std::move(*change.new_id));
    if (change.status == Status::Deleted) staged.deleted.insert(change.path);
    staged.paths.push_back(std::move(change.path));
  }
  return staged;
}

// The staged paths that lie in one of `selection`'s paths.
std::vector<std::string> staged_within(const std::vector<std::string>& staged,
                                       const std::vector<std::string>& selection) {
  const std::set<std::string> selected(selection.begin(), selection.end());
  auto covered = [&](const std::string& path) {
    if (selected.contains(path)) return true;
    for (auto slash = path.rfind('/'); slash != std::string::npos && slash > 0; slash = path.rfind('/', slash - 1))
      if (selected.contains(path.substr(0, slash))) return true;
    return false;
  };
  std::vector<std::string> within;
  std::copy_if(staged.begin(), staged.end(), std::back_inserter(within), covered);
  return within;
}

// Widens the sparse definition (`settings`, as read) to take in committed
// paths it leaves out. True when the definition changed; a failure is logged
// and dropped.
bool widen_sparse_checkout(GitRepoService& service, const std::vector<std::string>& committed,
                           const GitExpected<git::SparseSettings>& settings) {
  if (!settings || settings->mode == git::SparseMode::None) return false;
  const auto outside = paths_outside_sparse(*settings, committed);
  if (outside.empty()) return false;
  GitExpected<git::SparseChange> widened;
  if (settings->mode == git::SparseMode::Cone) {
    const auto dirs = sparse_parent_dirs(outside);
    if (dirs.empty()) return false;
    widened = git::add_sparse_folders(service.provider(), service.root(), dirs);
  } else {
    std::unique_ptr<bool[]> is_file(new bool[outside.size()]);
    std::fill_n(is_file.get(), outside.size(), true);
    const auto patterns = add_sparse_patterns(SparsePatternBase::Given, settings->patterns, outside,
                                              std::span<const bool>(is_file.get(), outside.size()));
    widened = git::set_sparse_patterns(service.provider(), service.root(), patterns, false);
  }
  if (!widened) {
    logging::log(logging::Level::Warn, "app",
                 "commit: could not widen the sparse checkout definition to cover " + std::to_string(outside.size()) +
                     " committed path(s): " + widened.error().display());
    return false;
  }
  return true;
}

// git cleans a -m message of its white space (blank, tab, CR and LF; a
// vertical tab or a no-break space is text to it) and refuses what is left
// empty, but only once the commit runs: by then the ignore block and the LFS
// attributes are written. The same refusal comes before anything is done.
GitExpected<void> message_not_blank(std::string_view message) {
  if (message.find_first_not_of(" \t\r\n") != std::string_view::npos) return {};
  const std::string said = "Aborting commit due to empty commit message.";
  auto kind = std::make_shared<const git::GitErrorKind>(git::classify_git_stderr(said));
  return std::unexpected(vcs::VcsError(vcs::vcs_errors::CommandFailed{1, said, std::move(kind)}));
}

// HEAD's commit, from the git folder's files when they tell it.
std::optional<std::string> head_commit_now(const git::GitRunnerHandles& handles, const fs::path& root) {
  if (auto direct = git::read_head_commit_direct(root)) return std::move(direct->commit);
  return git::read_head_commit(handles, root);
}

// A message as git's whitespace clean-up leaves it: each line without its
// trailing white space, no blank lines at the start or the end, runs of blank
// lines made one, and a final line break.
std::string cleaned_message(std::string_view text) {
  std::string out;
  std::size_t blank_run = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const std::size_t last = line.find_last_not_of(" \t\r\n");
    line = last == std::string_view::npos ? std::string_view() : line.substr(0, last + 1);
    if (line.empty()) {
      ++blank_run;
      continue;
    }
    if (!out.empty() && blank_run > 0) out += '\n';
    blank_run = 0;
    out.append(line);
    out += '\n';
  }
  return out;
}

struct CommitObject {
  std::vector<std::string> parents;
  std::string message;
};

std::optional<CommitObject> read_commit_object(const git::GitRunnerHandles& handles, const fs::path& root,
                                               const std::string& commit) {
  git::GitCommand c = git::new_git_command(handles, root);
  c.args = {"cat-file", "commit", commit};
  auto out = git::run_git_command_bytes(std::move(c), vcs::CancellationToken());
  if (!out) return std::nullopt;
  std::string_view rest = out->stdout_bytes;
  CommitObject object;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    if (line.empty()) break;
    if (line.starts_with("parent ")) object.parents.emplace_back(line.substr(7));
  }
  object.message = rest;
  return object;
}

// What `head_after` changes against `head_before` (against nothing when
// HEAD was unborn); none when git cannot say.
std::optional<std::vector<git::CommitFileChange>> changes_between(const git::GitRunnerHandles& handles,
                                                                  const fs::path& root,
                                                                  const std::optional<std::string>& head_before,
                                                                  const std::string& head_after) {
  git::GitCommand c = git::new_git_command(handles, root);
  c.args = {"diff-tree", "-r", "--raw", "-z", "--no-abbrev", "--no-renames", "--ignore-submodules=none"};
  if (head_before) c.arg(*head_before);
  else c.arg("--root");
  c.add_args({head_after, "--"});
  auto out = git::run_git_command_bytes(std::move(c), vcs::CancellationToken());
  if (!out) return std::nullopt;
  return git::parse_diff_tree_raw(out->stdout_bytes);
}

// The staged changes git commit was to take: all of them, or for a commit of
// chosen paths those within the selection.
std::vector<git::CommitFileChange> what_the_commit_takes(const StagedChanges& staged,
                                                         const std::vector<fs::path>& commit_list,
                                                         const std::vector<std::string>& staged_in_selection) {
  std::vector<git::CommitFileChange> changes = git::parse_diff_tree_raw(staged.listing);
  if (commit_list.empty()) return changes;
  const std::set<std::string> taken(staged_in_selection.begin(), staged_in_selection.end());
  std::erase_if(changes, [&](const git::CommitFileChange& change) { return !taken.contains(change.path); });
  return changes;
}

// Whether `head_after`, found after git commit failed, is the commit this
// commit's git made before it was ended: it stands on what HEAD was (an
// amend on what that stood on) and carries this message, or, when a hook of
// git's rewrote the message, exactly the changes this commit staged
// (`staged`). A commit the person's own git made meanwhile is none of the
// program's.
bool made_by_this_commit(const git::GitRunnerHandles& handles, const fs::path& root, const CommitRequest& request,
                         const std::optional<std::string>& head_before, const std::string& head_after,
                         const std::vector<git::CommitFileChange>& staged) {
  auto made = read_commit_object(handles, root, head_after);
  if (!made) return false;
  std::vector<std::string> parents;
  if (head_before && request.amend) {
    auto amended = read_commit_object(handles, root, *head_before);
    if (!amended) return false;
    parents = std::move(amended->parents);
  } else if (head_before) {
    parents.push_back(*head_before);
  }
  if (made->parents != parents) return false;
  if (cleaned_message(made->message) == cleaned_message(request.message)) return true;
  const auto changes = changes_between(handles, root, head_before, head_after);
  return changes && *changes == staged;
}

}  // namespace

GitExpected<CommitOutcome> commit_changes_action(GitRepoService& service, const CommitRequest& request) {
  const auto& handles = service.provider();
  const fs::path& root = service.root();
  if (state_not_ready(service)) return std::unexpected(error_of(vcs::vcs_errors::StateNotReady{}));
  // The large-file scan's reads change nothing: they are taken beside the
  // state read and the checks. A way out before the scan stops them rather
  // than waiting for them.
  const vcs::CancellationToken read_ahead_cancel = request.progress.cancel.child_token();
  auto read_ahead = std::async(std::launch::async, [&] {
    return git::read_ahead_large_binary_scan(handles, root, request.paths, read_ahead_cancel);
  });
  const struct StopReadAhead {
    const vcs::CancellationToken& token;
    ~StopReadAhead() { token.cancel(); }
  } stop_read_ahead{read_ahead_cancel};

  const bool read_already = request.state_read_at && handles.mutation_counter &&
                           *request.state_read_at == handles.mutation_counter->load(std::memory_order_acquire);
  if (!read_already) {
    // One status read serves both when no changes are stored yet.
    auto r = service.state().changes.is_loaded()
                 ? reload_state_after_head_change(service, {SliceKind::RepoInfo})
                 : reload_state_after_head_change(service, {SliceKind::RepoInfo, SliceKind::Changes});
    if (!r) return std::unexpected(r.error());
  }
  const RepoInfo info = read_repository_info_record(service).value_or(RepoInfo{});
  if (info.has_conflicts) return std::unexpected(error_of(vcs::vcs_errors::ConflictsInIndex{}));
  if (info.is_merging) return std::unexpected(error_of(vcs::vcs_errors::MergeInProgress{}));
  if (info.is_rebasing) return std::unexpected(error_of(vcs::vcs_errors::RebaseInProgress{}));
  if (auto said = message_not_blank(request.message); !said) return std::unexpected(std::move(said.error()));

  if (info.is_detached) {
    // Moving HEAD onto a branch changes what the commit belongs to; only the
    // branch the user confirmed may be attached.
    if (!request.attach_branch) return std::unexpected(error_of(vcs::vcs_errors::DetachedHead{}));
    auto attached = attach_head_to_branch(service, *request.attach_branch);
    if (!attached) return std::unexpected(attached.error());
    logging::log(logging::Level::Info, "app", "attached the detached HEAD to its branch first",
                 {{"repo", root.string()}, {"branch", attached->branch}});
  }

  const ignore::GitIgnoreWriter writer;
  auto selection = ignore::apply_ignore_block(root, writer, request.paths, request.accepted_ignore_ids,
                                              request.declined_ignore_ids);
  if (!selection) return std::unexpected(vcs::VcsError::internal(selection.error().message()));

  // Attaching HEAD may have rewritten files since they were read.
  const git::LargeFileReadAhead readings = read_ahead.get();
  const git::LargeFileReadAhead* read_ahead_now = info.is_detached ? nullptr : &readings;
  std::vector<std::string> excluded;
  const bool had_paths = !selection->empty();
  auto paths = drop_nested_repositories(service, std::move(*selection), excluded, read_ahead_now);
  if (!paths) return std::unexpected(paths.error());
  if (had_paths && paths->empty()) return std::unexpected(error_of(vcs::vcs_errors::NothingToCommit{}));

  const auto scope = git::open_progress_scope(request.progress);
  const auto detect_relay = git::start_progress_relay(git::narrow_progress_scope(scope, 0.0F, 0.1F), request.progress.cancel);
  const auto stage_relay = git::start_progress_relay(git::narrow_progress_scope(scope, 0.1F, 0.8F), request.progress.cancel);
  const auto commit_relay = git::start_progress_relay(git::narrow_progress_scope(scope, 0.9F, 0.1F), request.progress.cancel);

  auto scan = git::detect_large_binary_files(handles, root, *paths, detect_relay, read_ahead_now);
  if (!scan) return std::unexpected(scan.error());
  std::vector<std::string> routed = std::move(scan->paths);

  std::vector<PromptFile> over_limit;
  for (const auto& [path, size] : scan->large_files)
    if (size > kHostedLfsFileLimit)
      over_limit.push_back({git::path_to_text(path.is_absolute() ? path.lexically_relative(root) : path), size});
  if (!over_limit.empty() && info.remote_url &&
      git::hosting_service_of(git::ascii_lower(*info.remote_url)) == git::HostingService::GitHub) {
    FileSizeWarningPrompt prompt{"Large files detected",
                                 "These files exceed GitHub's 2 GB LFS file size limit and will be rejected.",
                                 {},
                                 static_cast<std::uint32_t>(over_limit.size())};
    prompt.files.assign(over_limit.begin(), over_limit.begin() + std::min(over_limit.size(), kSizeWarningListed));
    if (prompt_broker_ask(service, prompt, request.progress.cancel) == PromptAnswer::Cancel)
      return std::unexpected(error_of(vcs::vcs_errors::Cancelled{}));
  }

  auto leave = submodules_to_leave(service, routed);
  if (!leave) return std::unexpected(std::move(leave.error()));
  for (auto& path : *leave) excluded.push_back(std::move(path));

  std::vector<std::string> staging = routed;
  // Until git commit has run, every way out puts the index back as the
  // commit found it: a commit that was not made leaves nothing staged. An
  // index another git wrote since the program's own last write stays as that
  // git made it: what the person staged or committed meanwhile is theirs.
  SavedIndex index_before(handles, root);
  auto stopped = [&](vcs::VcsError error) -> GitExpected<CommitOutcome> {
    index_before.put_back();
    return std::unexpected(std::move(error));
  };
  const auto hooks = service.hooks();
  run_commit_step_hooks(hooks, root, CommitStep::BeforeStaging);
  // A commit of the whole index stages nothing, and a veto holds for it too.
  if (auto r = run_before_commit_hooks(hooks, root); !r) return stopped(r.error());
  if (!staging.empty()) {
    std::vector<fs::path> list(staging.begin(), staging.end());
    if (auto r = git::stage_paths_with_progress(root, list, handles, stage_relay); !r) return stopped(r.error());
    index_before.note_left();
    // Literal path lists take no exclusion magic; what a selected folder
    // brought in from a nested repository or a held-back submodule goes back.
    if (!excluded.empty()) {
      std::vector<fs::path> back(excluded.begin(), excluded.end());
      if (auto r = git::unstage_paths(handles, root, back); !r) return stopped(r.error());
      index_before.note_left();
    }
    run_commit_step_hooks(hooks, root, CommitStep::Staged);
  }

  auto staged = staged_changes(handles, root, request.progress.cancel);
  if (!staged) return stopped(staged.error());
  if (staged->paths.empty()) return stopped(error_of(vcs::vcs_errors::NothingToCommit{}));

  git::try_send_progress(commit_relay.sender, git::ProgressUpdate::message("Committing…"));
  run_commit_step_hooks(hooks, root, CommitStep::BeforeGitCommit);
  // A git commit stopped part way cannot be told made or not made, and a
  // killed git still writes the index and its refs while it dies: once
  // started, git commit runs to its end (hooks included), and the operation
  // stops offering cancel.
  if (request.progress.cancel.is_cancelled()) return stopped(error_of(vcs::vcs_errors::Cancelled{}));
  git::try_send_progress(commit_relay.sender, git::ProgressUpdate{git::ProgressUpdate::Kind::Cancelable, {}, 0, false});
  const std::optional<std::string> head_before = head_commit_now(handles, root);
  // "commit --only" would take a held-back submodule's current commit from
  // the working tree again, so with exclusions the staged index is committed.
  // When everything staged lies in the selection, committing the index is the
  // same commit and spares git cleaning every file (LFS ones too) once more.
  std::vector<fs::path> commit_list;
  // No selection commits the whole index: the ignore file an accepted rule
  // staged joins it rather than becoming the only path committed.
  const bool whole_index = request.paths.empty();
  const std::vector<std::string> staged_in_selection = staged_within(staged->paths, staging);
  if (!whole_index && excluded.empty() && staged_in_selection.size() != staged->paths.size())
    commit_list.assign(staging.begin(), staging.end());
  // The files the commit leaves in the tree, which must stay in view; a
  // selected folder stands for those under it.
  std::vector<std::string> committed_files = commit_list.empty() ? staged->paths : staged_in_selection;
  std::erase_if(committed_files, [&](const std::string& path) { return staged->deleted.contains(path); });
  const vcs::CancellationToken runs_to_its_end;
  // The commit does not change the sparse settings: they are read beside it.
  auto sparse_settings =
      std::async(std::launch::async, [&] { return git::read_sparse_settings(handles, root); });
  // So are the new blobs' sizes: the file tree after the commit then lists
  // without opening a blob. Only a cache fills from them; a failed read is
  // dropped.
  auto new_blob_sizes = std::async(std::launch::async, [&] {
    return git::read_blob_sizes(handles, root, staged->new_blobs, runs_to_its_end);
  });
  auto committed = git::commit_paths(handles, root, request.message, request.amend, commit_list, runs_to_its_end);
  run_commit_step_hooks(hooks, root, CommitStep::GitCommitEnded);
  CommitOutcome outcome;
  const std::optional<std::string> head_after = head_commit_now(handles, root);
  // No hook waits for the abbreviated id: it is asked for beside the refresh.
  std::future<std::string> short_id;
  if (committed) {
    if (head_after && hooks.empty())
      short_id = std::async(std::launch::async, [&] { return git::shorten_commit_id(handles, root, *head_after); });
    else if (head_after)
      outcome.commit_id = git::shorten_commit_id(handles, root, *head_after);
  } else if (head_after == head_before) {
    // git commit may have written the index itself (a refresh, a cache
    // tree) without changing what it holds; the person's git beside the
    // program changes what it holds. Taken before the comparison, so a write
    // after it is still seen as someone else's.
    index_before.note_left();
    auto holds = staged_listing(handles, root, head_before, runs_to_its_end);
    if (holds && *holds == staged->listing) return stopped(committed.error());
    logging::log(logging::Level::Warn, "app", "commit: the index could not be put back",
                 {{"error", "another git changed the index meanwhile; it is left as that git made it"}});
    return std::unexpected(committed.error());
  } else if (!head_after || !made_by_this_commit(handles, root, request, head_before, *head_after,
                                                 what_the_commit_takes(*staged, commit_list, staged_in_selection))) {
    // HEAD moved to a commit of someone else's: the index saved for the old
    // HEAD would undo that commit in the next one.
    logging::log(logging::Level::Warn, "app", "commit: git failed and another git moved HEAD; the index is left",
                 {{"error", committed.error().display()}});
    return std::unexpected(committed.error());
  } else {
    // Ended by someone else after it moved HEAD: the commit is made, and
    // its index stays.
    logging::log(logging::Level::Warn, "app", "commit: git failed after it made the commit",
                 {{"error", committed.error().display()}});
    outcome.commit_id = git::shorten_commit_id(handles, root, *head_after);
  }

  // A failing hook ends the loop; the commit stands.
  (void)run_after_commit_hooks(hooks, root, outcome.commit_id, commit_list.empty() ? staged->paths : staging);
  if (auto sizes = new_blob_sizes.get()) service.blob_sizes.remember(std::move(*sizes));

  // The branch list's ahead count moves with the commit as the pull state does.
  std::vector<SliceKind> slices = {SliceKind::History, SliceKind::Changes, SliceKind::Tree, SliceKind::PullState,
                                   SliceKind::Branches};
  if (widen_sparse_checkout(service, committed_files, sparse_settings.get())) slices.push_back(SliceKind::Sparse);
  auto reloaded = reload_state_after_head_change(service, slices);
  if (short_id.valid()) outcome.commit_id = short_id.get();
  if (!reloaded) {
    // The commit stands; the words say so.
    const std::string message =
        "The commit was made, but the repository view could not be refreshed: " + reloaded.error().user_message();
    return std::unexpected(std::move(reloaded.error()).with_user_message(message));
  }
  return outcome;
}

}  // namespace tw2::git_service
