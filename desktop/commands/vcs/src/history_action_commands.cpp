// What the history view offers for a selection of commits, and the history
// actions that rewrite unpushed commits: dissolving them into staged changes
// and taking files out of them; plus the LFS files those commits point to.

#include <future>
#include <set>
#include <unordered_set>

#include "commands_internal.hpp"
#include "tw2/command_helpers/lfs_pointers.hpp"
#include "tw2/command_helpers/shared_helpers.hpp"
#include "tw2/commands/vcs/vcs_projects.hpp"
#include "tw2/git/branches.hpp"
#include "tw2/git/output_parsers.hpp"
#include "tw2/git/object_batch.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/git/unpushed.hpp"
#include "tw2/git/unpushed_rewrite.hpp"
#include "tw2/git_service/actions/revert_files.hpp"
#include "tw2/git_service/history_slices.hpp"
#include "tw2/git_service/state_refresh.hpp"
#include "tw2/operations/registry.hpp"
#include "tw2/projects/flows/history_actions.hpp"
#include "tw2/projects/nested_repos.hpp"

namespace tw2::commands::vcs {

using nlohmann::json;
using nlohmann::ordered_json;
using operations::CommandError;
using git_service::SliceKind;

namespace {

// The upper limit on history rows examined for one selection, first and second page taken
// together.
constexpr std::uint32_t kHistoryWindow = 1000;

// Runs git in the root of the repository with a fresh token that nobody else holds, so these runs
// cannot be cancelled from outside. It is used here for short queries that only read; work that
// changes commits goes through run_operation and its token instead.
git::GitExpected<git::GitOutput> run_plain(const git_service::GitRepoService& service, std::vector<std::string> args,
                                           std::optional<std::string> input = std::nullopt) {
  auto command = git::new_git_command(service.provider(), service.root());
  for (auto& a : args) command.args.push_back(std::move(a));
  command.lock_mode = git::GitLockMode::Unserialized;
  if (input) return git::run_git_command_with_stdin(std::move(command), tw2::vcs::CancellationToken{}, *input);
  return git::run_git_command(std::move(command), tw2::vcs::CancellationToken{});
}

// Splits at line feeds, trims spaces, tabs and carriage returns, and drops lines that are then
// empty. Callers can therefore take lines.front() as a value as soon as the list is not empty.
std::vector<std::string> output_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    auto line = text.substr(start, end - start);
    auto b = line.find_first_not_of(" \t\r");
    // For "  ab \r" the first kept character is at 2 and the last at 3, so the length is 3 - 2 + 1
    // = 2. When b is found, find_last_not_of finds a character as well.
    if (b != std::string_view::npos) lines.emplace_back(line.substr(b, line.find_last_not_of(" \t\r") - b + 1));
    start = end + 1;
  }
  return lines;
}

// The answer is whether git succeeded; --quiet merely keeps a missing revision from printing an
// error.
bool revision_exists(const git_service::GitRepoService& service, std::string_view revision) {
  return run_plain(service, {"rev-parse", "--verify", "--quiet", std::string(revision)}).has_value();
}

// The ids of the commits that no remote-tracking branch reaches. The "--"
// keeps a working file named HEAD from making the revision ambiguous.
std::optional<std::unordered_set<std::string>> unpushed_ids(const git_service::GitRepoService& service) {
  auto out = run_plain(service, {"rev-list", "HEAD", "--not", "--remotes", "--"});
  // No value means that the question could not be answered, which differs from an empty set, where
  // every commit of HEAD is on some remote. Callers must not take the first for the second.
  if (!out) return std::nullopt;
  auto lines = output_lines(out->stdout_text);
  return std::unordered_set<std::string>(lines.begin(), lines.end());
}

// --- history actions ---------------------------------------------------------

struct HeadReading {
  std::string id;  // empty when HEAD is unborn or cannot be read
  bool detached = false;
};

// The suffix makes git accept HEAD only if it leads to a commit. Without an id the branch is not
// looked up, so an unborn branch gives an empty id and detached stays false.
HeadReading read_head(const git_service::GitRepoService& service) {
  HeadReading out;
  if (auto head = run_plain(service, {"rev-parse", "--verify", "--end-of-options", "HEAD^{commit}"})) {
    auto lines = output_lines(head->stdout_text);
    if (!lines.empty()) out.id = lines.front();
  }
  if (!out.id.empty()) out.detached = !git::read_current_branch(service.provider(), service.root());
  return out;
}

// Collects the history rows, corrects their local and remote marks where there is no upstream, and
// lets decide_history_actions judge the selection. An error in loading either page ends the call
// with its text.
std::expected<projects::HistoryActions, std::string> git_history_actions(git_service::GitRepoService& service,
                                                                         const std::vector<std::string>& selected) {
  // Asked on every change of the selection: HEAD is read beside the history
  // rather than after it. The future joins before anything it refers to goes.
  auto head = std::async(std::launch::async, [&service] { return read_head(service); });
  auto rows = git_service::load_history_page(service, 0, kHistoryWindow);
  if (!rows) return std::unexpected(rows.error().display());
  // A second page is loaded only if a selected commit is absent and the first page came back
  // short. With 400 rows loaded, the second request starts at 400 and asks for 600, which keeps
  // the total within the window. After a full first page nothing more is loaded.
  if (projects::any_commit_missing(*rows, selected) && rows->size() < kHistoryWindow) {
    const auto n = static_cast<std::uint32_t>(rows->size());
    auto more = git_service::load_history_page(service, n, kHistoryWindow - n);
    if (!more) return std::unexpected(more.error().display());
    projects::append_missing_commits(*rows, std::move(*more));
  }
  // Without an upstream there is nothing to compare the rows with, so both marks are set anew. On
  // a branch every row counts as local. With HEAD detached, which has no upstream either, only
  // commits that no remote-tracking branch reaches do; if that list cannot be read, no row is
  // marked local.
  if (!revision_exists(service, "@{upstream}")) {
    auto branch = git::read_current_branch(service.provider(), service.root());
    const bool on_branch = branch.has_value();
    std::optional<std::unordered_set<std::string>> local;
    if (!on_branch) local = unpushed_ids(service);
    for (auto& row : *rows) {
      row.is_remote_only = false;
      row.is_local_only = on_branch || (local && local->contains(row.commit.id));
    }
  }
  projects::HistoryActionInput input;
  input.nodes = projects::compact_history_nodes(std::move(*rows));
  input.selected = selected;
  // Waits for the reading started at the top. A HEAD that could not be read arrives as an empty id
  // with no_branch false.
  auto read = head.get();
  input.head_id = std::move(read.id);
  input.no_branch = read.detached;
  return projects::decide_history_actions(input);
}

command_helpers::HistoryBlocker blocker_of(projects::CheckoutBlocker blocker) {
  switch (blocker) {
    case projects::CheckoutBlocker::LocalCommits: return command_helpers::HistoryBlocker::LocalWork;
    case projects::CheckoutBlocker::NoBranch: return command_helpers::HistoryBlocker::NoBranch;
    // Leaving the switch without a default lets the compiler warn when a new blocker is added and
    // not handled here.
    case projects::CheckoutBlocker::None: break;
  }
  return command_helpers::HistoryBlocker::None;
}

// Shared by both kinds of repository, which keeps the shape of the reply the same. The reason is
// always present in the reply, as null when there is none, so a reader need not test for the key.
ordered_json history_actions_reply(const projects::HistoryActions& actions, bool vossel) {
  const auto availability = command_helpers::history_action_availability(
      {actions.can_dissolve, actions.can_undo, actions.can_checkout, blocker_of(actions.checkout_blocker)}, vossel);
  ordered_json r;
  r["canDissolve"] = availability.can_dissolve;
  r["canUndo"] = availability.can_undo;
  r["canCheckout"] = availability.can_checkout;
  r["checkoutDisabledReason"] = availability.reason ? ordered_json(*availability.reason) : ordered_json(nullptr);
  return r;
}

CommandResult get_history_actions(const VcsCommandEnv& env, const CommandArgs& a) {
  TW2_VCS_ARG(project_id, dispatch::read_uuid(a, "projectId"));
  TW2_VCS_ARG(repo, dispatch::read_opt_string(a, "repo"));
  TW2_VCS_ARG(selected, dispatch::read_string_list(a, "selected"));
  auto handle = resolve_project_repo(env, *project_id, *repo);
  if (!handle) return reply_plain_error(handle.error());
  // The Vossel branch pages in the same way as git_history_actions but takes the marks of the rows
  // as they come. It identifies the current position by branch name, where the git branch uses the
  // id of HEAD.
  if (handle->is_vossel()) {
    auto rows = env.vossel->history_page(*handle, 0, kHistoryWindow);
    if (!rows) return reply_display_error(rows.error());
    if (projects::any_commit_missing(*rows, *selected) && rows->size() < kHistoryWindow) {
      const auto n = static_cast<std::uint32_t>(rows->size());
      auto more = env.vossel->history_page(*handle, n, kHistoryWindow - n);
      if (!more) return reply_display_error(more.error());
      projects::append_missing_commits(*rows, std::move(*more));
    }
    projects::HistoryActionInput input;
    input.nodes = projects::compact_history_nodes(std::move(*rows));
    input.selected = *selected;
    input.vossel = true;
    input.current_branch = env.vossel->current_branch(*handle);
    return history_actions_reply(projects::decide_history_actions(input), true);
  }
  auto actions = git_history_actions(*handle->git, *selected);
  if (!actions) return reply_error(actions.error());
  return history_actions_reply(*actions, false);
}

// --- dissolve ----------------------------------------------------------------

// The ids must be the newest commits of HEAD's first-parent line, newest
// first, none of them pushed: only then does the reset take back exactly
// these commits. The history view may have changed since it asked.
std::expected<void, std::string> check_dissolvable(const git_service::GitRepoService& service,
                                                   const std::vector<std::string>& ids) {
  constexpr std::string_view refused = "These commits can no longer be dissolved. Reload the history and try again.";
  // An empty id would leave only the "^{commit}" suffix for rev-parse below, and a leading dash
  // marks an option, not a commit.
  for (const auto& id : ids)
    if (id.empty() || id.front() == '-') return std::unexpected(std::string(refused));
  // Asks for exactly as many commits as were selected. With an empty selection the chain would be
  // empty too and the check would pass, so the caller has to deal with that case first, as
  // dissolve_commits does.
  auto line = run_plain(service, {"rev-list", "--first-parent", "-n", std::to_string(ids.size()), "HEAD", "--"});
  if (!line) return std::unexpected(std::string(refused));
  auto chain = output_lines(line->stdout_text);
  auto local = unpushed_ids(service);
  // The chain is shorter than the selection when the first-parent line of HEAD has fewer commits.
  // An unreadable list of unpushed commits also refuses, as nothing then shows that the commits
  // are still local.
  if (chain.size() != ids.size() || !local) return std::unexpected(std::string(refused));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Resolving to the full id lets an abbreviated one match. With a chain of C3, C2, C1, the
    // selection C3, C2 passes; C2, C3 fails at the first place and C3, C1 at the second, because
    // order and gaps both count.
    auto full = run_plain(service, {"rev-parse", "--verify", "--end-of-options", ids[i] + "^{commit}"});
    auto resolved = full ? output_lines(full->stdout_text) : std::vector<std::string>{};
    if (resolved.empty() || resolved.front() != chain[i] || !local->contains(chain[i]))
      return std::unexpected(std::string(refused));
  }
  return {};
}

// Replies true after a reset and false when nothing was done, either for an empty selection or
// because the user did not confirm. Everything else that stops it is an error.
CommandResult dissolve_commits(const VcsCommandEnv& env, const CommandArgs& a) {
  TW2_VCS_ARG(project_id, dispatch::read_uuid(a, "projectId"));
  TW2_VCS_ARG(ids, dispatch::read_string_list(a, "commitIds"));
  TW2_VCS_ARG(repo, dispatch::read_opt_string(a, "repo"));
  const auto window = calling_window(a);
  return with_vcs_command_log("dissolve_commits", [&]() -> CommandResult {
    auto handle = resolve_project_repo(env, *project_id, *repo);
    if (!handle) return reply_ipc_error(handle.error());
    auto record = scoped_record(*handle, "dissolve_commits", "undo", "Dissolve", window);
    record.cancelable = true;  // the reset runs under the operation's token
    if (handle->is_vossel()) return reply_error("Dissolve is not supported on Vossel projects.");
    if (ids->empty()) return json(false);
    // This first check spares the user a question about commits that could not be dissolved
    // anyway.
    if (auto ok = check_dissolvable(*handle->git, *ids); !ok) return reply_error(ok.error());
    commands::prompts::Confirm confirm;
    confirm.title = ids->size() == 1 ? "Dissolve Commit" : "Dissolve Commits";
    confirm.description = ids->size() == 1 ? std::string("This will remove your commit. Your file changes will be kept.")
                                           : "This will remove " + std::to_string(ids->size()) +
                                                 " commits. Your file changes will be kept.";
    confirm.confirm_label = "Dissolve";
    // The question is asked before run_operation, so no operation is open while the user thinks.
    // Any answer other than Continue counts as a refusal.
    if (operations::ask_user(*handle, confirm, window) != commands::PromptResponse::Continue) return json(false);
    auto result = run_operation(env, std::move(record), [&](OperationContext& context) -> std::expected<ordered_json, CommandError> {
      // A reset under a state still coming from its cache would be reloaded
      // over by the cache.
      if (git_service::state_not_ready(*handle->git))
        return std::unexpected(CommandError(tw2::vcs::VcsError(tw2::vcs::vcs_errors::StateNotReady{})));
      // The question waited for the user: look again before rewriting.
      if (auto ok = check_dissolvable(*handle->git, *ids); !ok) return std::unexpected(CommandError(ok.error()));
      git_service::ActionContext action;
      action.cancel = context.token;
      auto done = git_service::dissolve_reset(*handle->git, action, *ids);
      if (!done) return std::unexpected(CommandError(std::move(done.error())));
      return json(true);
    });
    if (!result) return reply_error(result.error());
    env.projects->reconcile_submodules_after_write(*handle);
    return json(true);
  });
}

// --- remove files from unpushed commits --------------------------------------

CommandResult remove_files_from_unpushed_commits(const VcsCommandEnv& env, const CommandArgs& a) {
  TW2_VCS_ARG(project_id, dispatch::read_uuid(a, "projectId"));
  TW2_VCS_ARG(paths, dispatch::read_string_list(a, "paths"));
  TW2_VCS_ARG(repo, dispatch::read_opt_string(a, "repo"));
  const auto window = calling_window(a);
  return with_vcs_command_log("remove_files_from_unpushed_commits", [&]() -> CommandResult {
    auto handle = resolve_project_repo(env, *project_id, *repo);
    if (!handle) return reply_ipc_error(handle.error());
    if (handle->is_vossel()) return reply_error("Removing files from commits is not supported on Vossel projects.");
    auto& service = *handle->git;
    // All paths are converted and checked before the operation starts. One bad path ends the
    // command with no commit touched, rather than after part of the list.
    std::vector<std::string> inner;
    for (const auto& p : *paths) {
      auto r = relative_to_repo(handle->repo_id, p);
      if (!r) return reply_error(r.error());
      // An empty result names no file within the repository and is refused even if the validator
      // accepts it. The message must test for empty first: in that case valid may hold no error,
      // and reading one would be undefined.
      if (auto valid = projects::validate_project_relative_path(*r); !valid || r->empty())
        return reply_error(r->empty() ? p + " is not inside the repository" : valid.error().display());
      inner.push_back(std::move(*r));
    }
    auto record = scoped_record(*handle, "remove_files_from_unpushed_commits", "undo", "Remove files from commits", window);
    record.cancelable = true;  // every git run of the rewrite stops on a cancel
    auto result = run_operation(env, std::move(record), [&](OperationContext& context) -> std::expected<ordered_json, CommandError> {
      // Refused for the same reason as in dissolve_commits: a state still loading from its cache
      // could replace what is reloaded after the rewrite.
      if (git_service::state_not_ready(service))
        return std::unexpected(CommandError(tw2::vcs::VcsError(tw2::vcs::vcs_errors::StateNotReady{})));
      {
        // The guard lives to the end of this inner block, so it covers the whole rewrite and is
        // released before the reload begins.
        auto guard = git_service::acquire_action_guard(service);
        auto removed = git::remove_paths_from_unpushed_commits(service.provider(), service.root(), inner, context.token);
        if (!removed) return std::unexpected(CommandError(std::move(removed.error())));
      }
      // The rewrite gives commits new ids, so the history held in memory no longer matches the
      // repository. Changes and tree are reloaded along with it.
      auto reloaded = git_service::reload_state_after_head_change(service, {SliceKind::History, SliceKind::Changes, SliceKind::Tree});
      if (!reloaded) return std::unexpected(CommandError(std::move(reloaded.error())));
      return json(nullptr);
    });
    if (!result) return reply_error(result.error());
    env.projects->reconcile_submodules_after_write(*handle);
    return json(nullptr);
  });
}

// --- LFS files of unpushed commits -------------------------------------------

std::string normalised_oid(std::string_view id) {
  while (id.starts_with("sha256:")) id.remove_prefix(7);
  // Lowers only A to Z, independent of the locale. Together with the loop above, which cuts the 7
  // characters of each leading "sha256:", this turns "sha256:AB12" into "ab12".
  std::string out(id);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Narrows step by step from cheap to costly: the raw log names the changed blobs, a batch query
// gives their sizes, and only the small ones are read and parsed as pointers. Each step that
// leaves nothing replies with an empty array, so later git runs are never started without input.
CommandResult lfs_files_in_unpushed_commits(const VcsCommandEnv& env, const CommandArgs& a) {
  TW2_VCS_ARG(project_id, dispatch::read_uuid(a, "projectId"));
  TW2_VCS_ARG(oids, dispatch::read_string_list(a, "oids"));
  TW2_VCS_ARG(repo, dispatch::read_opt_string(a, "repo"));
  return with_vcs_command_log("lfs_files_in_unpushed_commits", [&]() -> CommandResult {
    auto handle = resolve_project_repo(env, *project_id, *repo);
    if (!handle) return reply_plain_error(handle.error());
    auto git = require_git(*handle);
    if (!git) return reply_error(git.error());
    std::unordered_set<std::string> wanted;
    for (const auto& id : *oids) wanted.insert(normalised_oid(id));
    if (wanted.empty()) return json::array();
    // Paths in the raw log are bytes as committed, not necessarily UTF-8.
    auto log_command = git::new_git_command((*git)->provider(), (*git)->root());
    // The options give the parser a fixed form whatever the user's configuration. --no-abbrev
    // yields full object ids that can be passed on to cat-file, -z leaves paths unquoted, and the
    // empty format removes the commit headers. Merges are compared with their first parent, and
    // --no-renames shows a moved file as a removal and an addition. The range is the same as in
    // unpushed_ids.
    log_command.add_args({"-c", "log.follow=false", "log", "--no-show-signature", "--no-renames",
                          "--diff-merges=first-parent", "--raw", "--no-abbrev", "-z", "--format=", "HEAD", "--not",
                          "--remotes", "--"});
    log_command.lock_mode = git::GitLockMode::Unserialized;
    auto log = git::run_git_command_bytes(std::move(log_command), tw2::vcs::CancellationToken{});
    if (!log) return reply_display_error(git::attach_git_error_class(std::move(log).error()));
    auto candidates = git::lfs_candidates_from_raw_log(log->stdout_bytes);
    if (candidates.empty()) return json::array();
    std::vector<std::string> blobs;
    std::unordered_set<std::string> seen;
    std::string input;
    // A blob that occurs under several paths or in several commits is queried once. The input
    // carries one id per line, as --batch-check expects.
    for (const auto& c : candidates)
      if (seen.insert(c.object_id).second) {
        blobs.push_back(c.object_id);
        input += c.object_id + "\n";
      }
    auto sizes_out = run_plain(**git, {"cat-file", "--batch-check"}, input);
    if (!sizes_out) return reply_display_error(git::attach_git_error_class(std::move(sizes_out).error()));
    auto sizes = git::parse_batch_check_sizes(sizes_out->stdout_text);
    std::vector<std::string> small;
    // A blob without a reported size is left out, as is one above the limit; a blob exactly at the
    // limit stays in.
    for (const auto& b : blobs)
      if (auto s = sizes.find(b); s != sizes.end() && s->second <= command_helpers::kPointerCandidateMaxSize)
        small.push_back(b);
    if (small.empty()) return json::array();
    // Small blobs are any content, binary files included: read as bytes.
    auto contents = git::read_objects_batch((*git)->provider(), (*git)->root(), small);
    if (!contents) return reply_display_error(contents.error());
    std::unordered_map<std::string, command_helpers::LfsPointer> pointers;
    for (const auto& object : git::parse_cat_file_batch(*contents))
      if (auto p = command_helpers::parse_lfs_pointer(object.content)) {
        // Both sides of the comparison go through normalised_oid, so prefix and letter case cannot
        // hide a match. The map is keyed by the blob's id, not by the LFS oid, because the
        // candidates below know only the blob.
        p->oid = normalised_oid(p->oid);
        if (wanted.contains(p->oid)) pointers.emplace(object.id, *p);
      }
    ordered_json out = ordered_json::array();
    std::unordered_set<std::string> reported;
    for (const auto& c : candidates) {
      auto p = pointers.find(c.object_id);
      // The order of the two tests matters: a path is marked as reported only once a wanted
      // pointer was found for it. If "a.bin" comes first with an unwanted blob and later with a
      // wanted one, the later one is reported. Further matches for that path are skipped, so each
      // path appears at most once.
      if (p == pointers.end() || !reported.insert(c.path).second) continue;
      ordered_json f;
      // JSON text has to be UTF-8, so the path is converted only here; the test for duplicates
      // above compares the original bytes.
      f["path"] = dispatch::lossy_text(c.path);
      f["oid"] = p->second.oid;
      f["size"] = p->second.size;
      out.push_back(std::move(f));
    }
    return out;
  });
}

}  // namespace

// Registers the four commands under the names by which the dispatcher finds them; the handlers
// themselves are not visible outside this source.
void install_history_action_commands(dispatch::Dispatcher& d, const Env& env) {
  install(d, "get_history_actions", env, get_history_actions);
  install(d, "dissolve_commits", env, dissolve_commits);
  install(d, "remove_files_from_unpushed_commits", env, remove_files_from_unpushed_commits);
  install(d, "lfs_files_in_unpushed_commits", env, lfs_files_in_unpushed_commits);
}

}  // namespace tw2::commands::vcs
