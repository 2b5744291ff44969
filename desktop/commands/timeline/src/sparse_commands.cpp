// The sparse views: grouping requested paths by repository, the preflight of
// what an action would touch, the check that turns it into one decision, the
// state query, and the two changing commands make_sparse and disable_sparse.

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string_view>

#include "command_support.hpp"
#include "tw2/commands/cmd_log.hpp"
#include "tw2/commands/records/view_fields.hpp"
#include "tw2/commands/timeline/changed_entries.hpp"
#include "tw2/commands/timeline/sparse_views.hpp"
#include "tw2/commands/timeline/timeline_commands.hpp"
#include "tw2/git_service/actions/sparse_patterns.hpp"
#include "tw2/dispatch/arg_readers.hpp"
#include "tw2/dispatch/arg_records.hpp"
#include "tw2/git/lfs.hpp"
#include "tw2/git/progress.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/git/service_queries.hpp"
#include "tw2/git/sparse.hpp"
#include "tw2/git/sparse_ignored.hpp"
#include "tw2/git/tree_records.hpp"
#include "tw2/git_service/actions/submodule_actions.hpp"
#include "tw2/git_service/progress_relay.hpp"
#include "tw2/git_service/sparse_helpers.hpp"
#include "tw2/git_service/state_refresh.hpp"
#include "tw2/logging/event.hpp"
#include "tw2/operations/registry.hpp"
#include "tw2/projects/flows/flow_context.hpp"
#include "tw2/projects/nested_repos.hpp"
#include "tw2/settings/application_settings.hpp"
#include "tw2/vcs/progress_channel.hpp"
#include "tw2/vcs/repo_paths.hpp"

namespace tw2::commands::timeline {

using dispatch::CommandArgs;
using dispatch::CommandResult;
using nlohmann::json;
using nlohmann::ordered_json;
using support::fail;
namespace fs = std::filesystem;

namespace {

// Components of a "/"-separated path, empty parts dropped.
std::vector<std::string_view> path_parts(std::string_view path) {
  // The parts are views into the caller's text, so that text must outlive them. "a//b/" gives
  // {"a", "b"}; "" and "/" both give no parts.
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  // The `<=` is safe at the end: with `at` equal to size(), find gives npos, `next` equals `at`
  // and nothing is added, and the following step moves `at` past size() and ends the loop.
  while (at <= path.size()) {
    auto next = path.find('/', at);
    if (next == std::string_view::npos) next = path.size();
    if (next > at) parts.push_back(path.substr(at, next - at));
    at = next + 1;
  }
  return parts;
}

// Comparing by parts makes "libs/a/" and "libs/a" the same path, which a plain text comparison
// would not.
bool same_path(std::string_view a, std::string_view b) { return a == b || path_parts(a) == path_parts(b); }

// `path` lies in `folder` (or is it); every path lies in the empty folder.
bool within(std::string_view folder, std::string_view path) {
  // Whole components are compared, so "src" holds "src/a.c" but not "src2/a.c". The size test must
  // come first: it keeps std::equal from reading past the end of the shorter `p`.
  const auto f = path_parts(folder), p = path_parts(path);
  return f.size() <= p.size() && std::equal(f.begin(), f.end(), p.begin());
}
// The folder itself does not count here. With the empty folder any path of at least one component
// passes.
bool strictly_within(std::string_view folder, std::string_view path) {
  return within(folder, path) && path_parts(folder).size() < path_parts(path).size();
}

std::string mode_text(commands::SparseMode mode) { return commands::sparse_mode_json(mode).get<std::string>(); }
std::string mode_text(std::uint8_t mode) {
  // A byte above 2 is read as 2, so a number out of range still yields a mode text instead of an
  // enum value nobody handles.
  return mode_text(static_cast<commands::SparseMode>(std::min<std::uint8_t>(mode, 2)));
}
// The numbering that current_mode of a report uses: 0 for no sparse view, 1 for cone, 2 for
// patterns. mode_text turns it back into words, so both must change together.
std::uint8_t mode_byte(git::SparseMode mode) {
  return mode == git::SparseMode::Cone ? 1 : mode == git::SparseMode::Patterns ? 2 : 0;
}

// Any kind other than MakeSparse and Download comes out as DisableAll, so a kind added to the enum
// needs its own branch here.
SparseActionKind action_kind(dispatch::SparseAction::Kind kind) {
  return kind == dispatch::SparseAction::Kind::MakeSparse ? SparseActionKind::MakeSparse
         : kind == dispatch::SparseAction::Kind::Download ? SparseActionKind::Download
                                                          : SparseActionKind::DisableAll;
}

// Ties a git service action to the running operation: it shares the operation's cancellation token
// and reports through a relay built from the same context. The origin stays unset when the
// operation has no label.
git_service::ActionContext action_context_of(const commands::OperationContext& context) {
  git_service::ActionContext out;
  out.cancel = context.token;
  out.progress = projects::flow_progress_relay(operations::flow_context_of(context)).sender;
  if (context.label) out.origin = *context.label;
  return out;
}

// Does nothing when the operation has no progress channel, so callers need not test for one. The
// outcome of the send is not looked at: a message that is not taken does not stop the work.
void describe(const commands::OperationContext& context, std::string text) {
  if (context.progress) context.progress->try_send(vcs::progress_updates::Message{std::move(text)});
}

// Hands what the service's git progress relay produced on to the operation as
// soon as it is there. Lock: `mutex_` keeps the operation's order equal to the
// order of the offers.
class OperationProgressPump final : public git::ProgressSink {
 public:
  // `items` must be the channel that `relay` writes into, since offer() drains it right after
  // feeding the relay. git_step_progress builds the two as such a pair.
  OperationProgressPump(git::ProgressSender relay, git_service::GitProgressItemSink items,
                        vcs::ProgressSender operation)
      : relay_(std::move(relay)), items_(std::move(items)), operation_(std::move(operation)) {}
  // One update goes into the relay, which may turn it into several items or none; whatever has
  // gathered is passed on at once. Items that are neither a message nor a percentage are dropped.
  // The result is the relay's own answer to the offer.
  bool offer(git::ProgressUpdate update) override {
    // The lock covers the offer and the drain together. Locking only one of them would let a
    // second thread drain items between the two steps and send them out of order.
    std::lock_guard lock(mutex_);
    const bool taken = relay_->offer(std::move(update));
    for (auto& item : items_->drain()) {
      if (auto* text = std::get_if<git_service::progress_items::Message>(&item))
        operation_.try_send(vcs::progress_updates::Message{std::move(text->text)});
      else if (const auto* percent = std::get_if<git_service::progress_items::Percent>(&item))
        operation_.try_send(vcs::progress_updates::Percent{percent->value});
    }
    return taken;
  }

 private:
  git::ProgressSender relay_;
  git_service::GitProgressItemSink items_;
  vcs::ProgressSender operation_;
  std::mutex mutex_;
};

// Progress of a git step that fills [start, start + span] of the operation's
// bar. Every percentage is passed on, a lower one too: git-lfs starts each of
// its phases again at 0.
git::ProgressRelay git_step_progress(const commands::OperationContext& context, float start, float span) {
  // Without a progress channel the step runs silently, but the token is still handed on, so it can
  // be cancelled all the same.
  if (!context.progress) return git::ProgressRelay{context.token, nullptr, nullptr};
  auto items = std::make_shared<git_service::GitProgressItemChannel>();
  // The relay gets its own copy of `items` here, before the line below moves the pointer into the
  // pump. Swapping the two steps would give the relay an empty pointer.
  const auto relay = git_service::report_git_progress({items, start, span}, context.token);
  auto pump = std::make_shared<OperationProgressPump>(relay.progress, std::move(items), *context.progress);
  return git::ProgressRelay{relay.cancel, std::move(pump), nullptr};
}

}  // namespace

// Tells which targets are files, using the node kinds of the loaded tree. The callers read the
// answer by position, entry i belonging to paths[i], when they choose between a file and a folder
// pattern.
std::vector<bool> sparse_target_is_file(const git_service::GitRepoService& service,
                                        const std::vector<std::string>& paths) {
  std::vector<bool> out;
  const bool loaded = service.state().tree.with_value([&](const git_service::ArenaTree& tree) {
    // A path the tree does not know is answered with nullopt rather than a guessed kind, which
    // leaves the choice for it to paths_are_files.
    out = git::paths_are_files(paths, [&](std::string_view path) -> std::optional<git::TreeNodeKind> {
      if (const auto* node = git_service::arena_tree_lookup_path(tree, path)) return node->kind;
      return std::nullopt;
    });
  });
  // Without a loaded tree there is nothing to look kinds up in, so paths_are_files has to decide
  // from the paths alone.
  if (!loaded) out = git::paths_are_files(paths, nullptr);
  return out;
}

// --- grouping and preflight ---------------------------------------------------------

std::expected<std::pair<std::string, std::string>, std::string> find_repo_holding_path(const TimelineEnv& env,
                                                                                       const std::string& project_id,
                                                                                       std::string_view path) {
  // The first text of the result is the key of the repository and the second the path inside it;
  // group_sparse_targets uses them as group key and relative path. Without a source of nested
  // repositories an empty list is searched.
  auto held = projects::find_repo_holding_path(
      env.nested_repos ? env.nested_repos(project_id) : std::vector<std::string>{}, path);
  if (!held) return std::unexpected(held.error().display());
  return std::move(*held);
}

// Each path ends in one of two places: in `submodules`, by its path from the project root, when it
// names a submodule itself, or in the group of the repository that holds it, by its path inside
// that repository. The first path that cannot be resolved fails the whole request.
std::expected<SparseTargets, std::string> group_sparse_targets(const TimelineEnv& env, const std::string& project_id,
                                                               const std::vector<std::string>& paths) {
  if (!env.ops || !env.ops->repos) return std::unexpected(not_open_text(project_id));
  // Checked before the paths: a request without any would otherwise pass
  // for a project that is not open.
  if (auto open = env.ops->repos->resolve_project_repo(project_id, std::string()); !open)
    return std::unexpected(support::error_text(open.error()));
  const std::vector<std::string> registered = env.nested_repos ? env.nested_repos(project_id) : std::vector<std::string>{};
  SparseTargets out;
  std::map<std::string, SparseGroup> groups;
  for (const auto& raw : paths) {
    const std::string path = dispatch::lossy_text(raw);
    std::string key, rel;
    // An empty path stands for the project root: key and relative path both stay empty, and it
    // lands in the group of the project's own repository.
    if (!path.empty()) {
      auto holding = find_repo_holding_path(env, project_id, path);
      if (!holding) return std::unexpected(holding.error());
      key = holding->first, rel = holding->second;
    }
    auto handle = env.ops->repos->resolve_project_repo(project_id, key);
    if (!handle) return std::unexpected(support::error_text(handle.error()));
    // A path that names a registered nested repository as a whole is a submodule target, not
    // content of some group. The registered spelling is stored, so "libs/a/" and "libs/a" both
    // give the text the registry uses.
    if (auto reg = std::find_if(registered.begin(), registered.end(),
                                [&](const std::string& r) { return same_path(r, path); });
        reg != registered.end()) {
      out.submodules.push_back(*reg);
      continue;
    }
    // The second way to recognise a submodule: the tree of the holding repository marks the path
    // as one although the registered list did not match. This needs a loaded tree; without it the
    // path is treated as ordinary content.
    if (!handle->is_vossel() && handle->git) {
      if (auto tree = git_service::tree(handle->git->state()))
        if (const auto* node = git_service::arena_tree_lookup_path(*tree, rel);
            node && node->kind == git::TreeNodeKind::Submodule) {
          // `rel` is relative to the holding repository, so the key is put in front: key "libs/a"
          // with rel "sub" is listed as "libs/a/sub".
          out.submodules.push_back(join_with_slash(key, rel));
          continue;
        }
    }
    // The first path of a repository creates its group, and later ones with the same key only add
    // to it, so a group keeps its paths in the order requested.
    auto [it, inserted] = groups.try_emplace(key, SparseGroup{*handle, key, {}});
    it->second.paths.push_back(rel);
  }
  // The map hands the groups out sorted by key. The empty key sorts first, so the project's own
  // repository, when it is among them, comes before the nested ones; preflight_sparse_action and
  // the commands work through them in that order.
  for (auto& [key, group] : groups) out.groups.push_back(std::move(group));
  return out;
}

// Collects facts and refuses nothing itself: sparse_check_decision and git_make_sparse decide what
// they mean. Targets are paths relative to this repository. An error means that a fact could not
// be read, not that the action is forbidden.
std::expected<SparsePreflightReport, std::string> git_sparse_preflight(git_service::GitRepoService& service,
                                                                       SparseActionKind kind,
                                                                       const std::vector<std::string>& targets) {
  SparsePreflightReport report;
  const auto settings = git_service::load_sparse_state(service);
  report.current_mode = mode_byte(settings.mode);
  // Downloading everything depends on no target, so the current mode is all that is needed and the
  // costlier loading of the changes is skipped.
  if (kind == SparseActionKind::DisableAll) return report;

  // Must come before the scan below, which reads the changes from the service's state and finds
  // nothing in a state that has not been loaded.
  if (auto loaded = git_service::ensure_changes_state_loaded(service); !loaded)
    return std::unexpected(loaded.error().display());
  if (auto changes = git_service::changes_state(service.state()))
    for (const auto& node : changes->tree.nodes)
      if (is_listed_change(node))
        for (const auto& t : targets)
          if (within(t, node.path)) {
            // The break after this line lists a change once even when targets overlap: with "src"
            // and "src/ui" requested, src/ui/a.c matches the first and is not counted again for
            // the second. The count shown to the user depends on that.
            report.pending_changes_in_target.push_back(node.path);
            break;
          }
  // Protected, untracked and ignored paths matter only when something leaves the working copy, so
  // a download leaves these three lists empty.
  if (kind == SparseActionKind::MakeSparse) {
    std::vector<fs::path> requested(targets.begin(), targets.end());
    for (const auto& p : vcs::protected_project_folder_paths(vcs::SparseActionKind::MakeSparse, requested))
      report.protected_paths_in_target.push_back(p.generic_string());
    // Git is asked once per target, because the answer has to name the targets that hold nothing;
    // one listing for all of them together would not tell which.
    for (const auto& t : targets) {
      git::GitCommand tracked = git::new_git_command(service.provider(), service.root());
      // Literal pathspecs keep a name with `*` or `[` from matching other files. The root target
      // is given as ".", since Git does not take an empty pathspec.
      tracked.args = {"--literal-pathspecs", "ls-files", "-z", "--", t.empty() ? "." : t};
      // Bytes: only whether anything is listed counts, whatever names it lists.
      auto listed = git::run_git_command_bytes(std::move(tracked), vcs::CancellationToken());
      if (!listed) return std::unexpected(git::attach_git_error_class(std::move(listed.error())).display());
      // No output means that the index holds no file at or below the target, so an exclusion
      // pattern for it would change nothing.
      if (listed->stdout_bytes.empty()) report.untracked_targets.push_back(t);
    }
    // Only a sample is taken: enough to know that ignored files exist and to show some of them,
    // not a full list to act on.
    report.ignored_in_target = git_service::ignored_files_sample(service, targets);
    // Taking paths out needs exclusion patterns, which only the non-cone form has.
    report.cone_safety = settings.mode == git::SparseMode::Patterns ? 1 : 2;
  } else {
    // Values for a download: 1 when the view already is a pattern list, 2 when a cone view is
    // asked for a single file, since cone mode selects whole folders. With folders only, or with
    // no sparse view, the report's initial value stays.
    if (settings.mode == git::SparseMode::Patterns) {
      report.cone_safety = 1;
    } else if (settings.mode == git::SparseMode::Cone) {
      const auto kinds = sparse_target_is_file(service, targets);
      for (bool is_file : kinds)
        if (is_file) report.cone_safety = 2;
    }
  }
  return report;
}

namespace {

std::expected<SparsePreflightReport, std::string> repository_preflight(const TimelineEnv& env,
                                                                       const operations::RepoHandle& repo,
                                                                       SparseActionKind kind,
                                                                       const std::vector<std::string>& paths) {
  // Picks the source of the report by repository type. env.vossel may be absent, and that is
  // answered as an error here, before it is used.
  if (repo.is_vossel()) {
    if (!env.vossel) return std::unexpected(std::string(kNoVosselSeamText));
    return env.vossel->preflight_sparse(repo, kind, paths);
  }
  // Relies on a handle that is not a Vossel one carrying a Git service; the pointer is not tested.
  return git_sparse_preflight(*repo.git, kind, paths);
}

// Does work only for nested Git repositories: the empty key and Vossel groups return at once.
std::expected<void, std::string> ensure_group_changes_loaded(const SparseGroup& group) {
  if (group.key.empty() || group.repo.is_vossel()) return {};
  if (auto loaded = git_service::ensure_changes_state_loaded(*group.repo.git); !loaded)
    return std::unexpected(loaded.error().display());
  // A load that succeeds yet leaves no changes state must not pass, because git_sparse_preflight
  // skips its scan in that case and would report no pending changes at all.
  if (!git_service::changes_state(group.repo.git->state()))
    return std::unexpected(std::string("changes unavailable after load"));
  return {};
}

}  // namespace

// Runs the preflight of every group and merges the results into one report whose paths all count
// from the project root. The first group that fails ends it with that error, so there is no
// partial report.
std::expected<SparsePreflightReport, std::string> preflight_sparse_action(const TimelineEnv& env,
                                                                          const std::string& project_id,
                                                                          const dispatch::SparseAction& action) {
  const auto kind = action_kind(action.kind);
  // The action's paths are not used here: disabling concerns the project's own repository, and
  // only that one is asked.
  if (kind == SparseActionKind::DisableAll) {
    if (!env.ops || !env.ops->repos) return std::unexpected(not_open_text(project_id));
    auto root = env.ops->repos->resolve_project_repo(project_id, std::string());
    if (!root) return std::unexpected(support::error_text(root.error()));
    return repository_preflight(env, *root, kind, {});
  }
  auto targets = group_sparse_targets(env, project_id, action.paths);
  if (!targets) return std::unexpected(targets.error());
  SparsePreflightReport total;
  bool first = true;
  for (const auto& group : targets->groups) {
    if (kind == SparseActionKind::MakeSparse)
      if (auto loaded = ensure_group_changes_loaded(group); !loaded) return std::unexpected(loaded.error());
    auto report = repository_preflight(env, group.repo, kind, group.paths);
    if (!report) return std::unexpected(report.error());
    // The mode shown is that of the first group. Groups come sorted by key, so this is the
    // project's own repository whenever one of the paths lies in it.
    if (first) total.current_mode = report->current_mode, first = false;
    // The strictest answer wins: groups answering 1 and 2 give 2, so one repository that needs
    // approval makes the whole action need it.
    total.cone_safety = std::max(total.cone_safety, report->cone_safety);
    // Puts the group's key back in front of each path: "x.c" from the group "libs/a" becomes
    // "libs/a/x.c". Without it, files of the same name in two repositories could not be told
    // apart.
    auto append = [&](std::vector<std::string>& to, const std::vector<std::string>& from) {
      for (const auto& p : from) to.push_back(dispatch::lossy_text(join_with_slash(group.key, p)));
    };
    append(total.pending_changes_in_target, report->pending_changes_in_target);
    append(total.protected_paths_in_target, report->protected_paths_in_target);
    append(total.untracked_targets, report->untracked_targets);
    append(total.ignored_in_target, report->ignored_in_target);
  }
  // Submodule targets belong to no group, so the loop above has not looked at their ignored files.
  // They are sampled here, for MakeSparse only, since ignored files do not matter to a download.
  if (kind == SparseActionKind::MakeSparse && !targets->submodules.empty()) {
    auto root = env.ops->repos->resolve_project_repo(project_id, std::string());
    if (!root) return std::unexpected(support::error_text(root.error()));
    if (!root->is_vossel() && root->git)
      for (const auto& sub : targets->submodules) {
        // The submodule is its own repository: list inside its folder, as the
        // groups' sample does, with the same cap of three.
        auto listed = git::list_ignored_files(root->git->provider(), root->git->root() / sub, {});
        // An unreadable submodule folder costs only its part of the sample: it is logged, and the
        // other submodules are still listed.
        if (!listed) {
          logging::log(logging::Level::Warn, "app", "ignored files unreadable: " + listed.error().display(), {});
          continue;
        }
        // The cap holds per submodule, so two submodules with five ignored files each add six
        // entries.
        if (listed->size() > 3) listed->resize(3);
        for (const auto& path : *listed)
          total.ignored_in_target.push_back(dispatch::lossy_text(join_with_slash(sub, path)));
      }
  }
  return total;
}

ordered_json sparse_report_json(const SparsePreflightReport& r) {
  // The position in this table is the cone_safety number: 0, 1, 2. Reordering it would change what
  // the user interface is told; a number above 2 is read as "would_violate".
  static constexpr std::string_view safety[] = {"safe", "already_non_cone", "would_violate"};
  ordered_json o;
  o["cone_safety"] = std::string(safety[std::min<std::uint8_t>(r.cone_safety, 2)]);
  o["current_mode"] = mode_text(r.current_mode);
  o["pending_changes_in_target"] = r.pending_changes_in_target;
  o["protected_paths_in_target"] = r.protected_paths_in_target;
  o["untracked_targets"] = r.untracked_targets;
  o["ignored_in_target"] = r.ignored_in_target;
  return o;
}

// The first condition that holds decides, so the order of the tests is the order of importance: a
// report with both untracked targets and pending changes answers "nothingToExclude". Cone safety
// never blocks here; it is only passed along as proceedNonCone for the caller to get approval.
ordered_json sparse_check_decision(const SparsePreflightReport& r, SparseActionKind kind, bool yes,
                                   std::optional<bool> clear_ignored_setting) {
  const bool non_cone = r.cone_safety == 2;
  const bool make = kind == SparseActionKind::MakeSparse;
  if (!r.protected_paths_in_target.empty()) return {{"type", "protected"}};
  if (make && !r.untracked_targets.empty()) return {{"type", "nothingToExclude"}, {"targets", r.untracked_targets}};
  // Applies to a download as well as to making sparse, as both reports list pending changes. Only
  // the number is given, not the paths.
  if (!r.pending_changes_in_target.empty())
    return {{"type", "pendingChanges"}, {"count", r.pending_changes_in_target.size()}};
  if (kind == SparseActionKind::DisableAll && !yes) return {{"type", "confirmDownloadAll"}};
  // The test is whether the setting holds any answer, not whether it is true. Unset asks the user;
  // a stored false counts as an answer and goes on to "proceed" with clearIgnored false.
  if (make && !r.ignored_in_target.empty() && !clear_ignored_setting)
    return {{"type", "askIgnored"}, {"files", r.ignored_in_target}, {"proceedNonCone", non_cone}};
  // True only when all three hold: something is being taken out, ignored files were found, and the
  // setting says yes. Otherwise the user's ignored files are left alone.
  const bool clear = make && !r.ignored_in_target.empty() && clear_ignored_setting.value_or(false);
  return {{"type", "proceed"}, {"proceedNonCone", non_cone}, {"clearIgnored", clear}};
}

// Finds the nested Git repositories below the given scopes that have a sparse view of their own.
// They need a separate step because a sparse change in the outer repository does not alter theirs.
std::vector<std::string> list_sparse_submodules(const TimelineEnv& env, const std::string& project_id,
                                                const std::vector<std::string>& scopes) {
  if (!env.nested_repos || !env.ops || !env.ops->repos) return {};
  std::vector<std::string> kept;
  for (const auto& path : env.nested_repos(project_id)) {
    // Strictly below: with scope "libs" the submodule "libs/a" is found, but scope "libs/a" does
    // not find "libs/a" itself. group_sparse_targets already lists a submodule named directly. The
    // scope "" takes in all of them.
    const bool in_scope =
        std::any_of(scopes.begin(), scopes.end(), [&](const std::string& s) { return strictly_within(s, path); });
    if (!in_scope) continue;
    auto handle = env.ops->repos->resolve_project_repo(project_id, path);
    // A submodule that cannot be opened, or is not a Git one, is passed over without failing the
    // rest.
    if (!handle || handle->is_vossel() || !handle->git) continue;
    if (!git_service::is_sparse_loaded(handle->git->state())) {
      // A failed load is only logged. If no settings are there afterwards, the test below skips
      // the submodule.
      auto loaded = git_service::load_sparse_settings(*handle->git);
      if (!loaded)
        logging::log(logging::Level::Warn, "app",
                     "sparse state of a submodule unreadable: " + loaded.error().display(), {});
    }
    auto settings = git_service::sparse_settings(handle->git->state());
    if (!settings || settings->mode == git::SparseMode::None) continue;
    // Drops a submodule inside one already kept: after "libs/a", "libs/a/sub" adds nothing. This
    // catches the inner one when the list names the outer one first.
    if (std::any_of(kept.begin(), kept.end(), [&](const std::string& k) { return within(k, path); })) continue;
    kept.push_back(path);
  }
  return kept;
}

// Quotes only the first failure in full and counts the rest. Three failures end in "(and 2 more
// submodules)"; no failures give an empty text.
std::string submodule_failure_text(const std::vector<std::pair<std::string, std::string>>& failures) {
  if (failures.empty()) return {};
  std::string text = dispatch::lossy_text(failures[0].first) + " could not be downloaded: " + failures[0].second;
  if (failures.size() == 2) text += " (and 1 more submodule)";
  else if (failures.size() > 2) text += " (and " + std::to_string(failures.size() - 1) + " more submodules)";
  return text;
}

// The verb follows the repository type and the count is left out for a single item: "Offloading"
// for one, "Offloading 3 items" for three.
std::string make_sparse_title(bool vossel, std::size_t count) {
  const std::string verb = vossel ? "Excluding" : "Offloading";
  if (count == 1) return verb;
  return verb + " " + std::to_string(count) + " items";
}

// Accepts two shapes, an array by position and an object by name. The error texts go back to the
// caller as they are, so changing a word changes the command's visible answer.
std::expected<MakeSparseOptions, std::string> make_sparse_options_from_json(const json& v) {
  MakeSparseOptions out;
  // By position the first element is proceed_non_cone and the optional second is clear_ignored:
  // [true] sets only the first, [true, false] sets both.
  if (v.is_array()) {
    if (v.empty())
      return std::unexpected(std::string("invalid length 0, expected struct MakeSparseOptions with 2 elements"));
    if (v.size() > 2)
      return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
    // All elements are checked before one is read, so the get<bool>() calls below cannot throw.
    for (std::size_t i = 0; i < v.size(); ++i)
      if (!v[i].is_boolean()) return std::unexpected(dispatch::type_error_text(v[i], "a boolean"));
    out.proceed_non_cone = v[0].get<bool>();
    if (v.size() == 2) out.clear_ignored = v[1].get<bool>();
    return out;
  }
  if (!v.is_object()) return std::unexpected(dispatch::type_error_text(v, "struct MakeSparseOptions"));
  auto proceed = v.find("proceed_non_cone");
  if (proceed == v.end()) return std::unexpected(std::string("missing field `proceed_non_cone`"));
  if (!proceed->is_boolean()) return std::unexpected(dispatch::type_error_text(*proceed, "a boolean"));
  out.proceed_non_cone = proceed->get<bool>();
  // In the object form a missing clear_ignored and an explicit null mean the same and leave the
  // default in place. In the array form null is refused as not being a boolean.
  if (auto clear = v.find("clear_ignored"); clear != v.end() && !clear->is_null()) {
    if (!clear->is_boolean()) return std::unexpected(dispatch::type_error_text(*clear, "a boolean"));
    out.clear_ignored = clear->get<bool>();
  }
  return out;
}

// --- the Git work ------------------------------------------------------------------

std::expected<void, vcs::VcsError> git_make_sparse(git_service::GitRepoService& service,
                                                   const std::vector<std::string>& targets, const MakeSparseOptions& options,
                                                   const commands::OperationContext& context) {
  // The preflight runs again although the caller may have used sparse_check before: that was a
  // separate command, and files may have changed since. From here to the clean step nothing is
  // altered, so each refusal below leaves the repository as it was.
  auto report = git_sparse_preflight(service, SparseActionKind::MakeSparse, targets);
  if (!report) return std::unexpected(vcs::VcsError::internal(report.error()));
  if (!report->protected_paths_in_target.empty())
    return std::unexpected(vcs::VcsError(vcs::vcs_errors::ProtectedPath{report->protected_paths_in_target[0]}));
  if (!report->pending_changes_in_target.empty())
    return std::unexpected(
        vcs::VcsError(vcs::vcs_errors::PendingChangesInSparseTarget{report->pending_changes_in_target.size()}));
  // For this action the value is 2 unless the view already is a pattern list, so the first
  // exclusion in a repository always needs proceed_non_cone.
  if (report->cone_safety == 2 && !options.proceed_non_cone)
    return std::unexpected(vcs::VcsError(vcs::vcs_errors::ConeViolationNotApproved{}));
  if (!report->untracked_targets.empty()) {
    // A single empty target is called by its last path component; several are only counted.
    if (report->untracked_targets.size() == 1)
      return std::unexpected(vcs::VcsError::internal(last_path_part(report->untracked_targets[0]) +
                                                     " holds no files of the repository, so there is nothing to exclude."));
    return std::unexpected(vcs::VcsError::internal(std::to_string(report->untracked_targets.size()) +
                                                   " items hold no files of the repository, so there is nothing to exclude."));
  }
  const auto settings = git_service::load_sparse_state(service);
  std::vector<std::string> patterns =
      settings.mode == git::SparseMode::Patterns ? settings.patterns : std::vector<std::string>{"/*"};
  const auto is_file = sparse_target_is_file(service, targets);
  for (std::size_t i = 0; i < targets.size(); ++i) {
    std::string t = targets[i];
    std::replace(t.begin(), t.end(), '\\', '/');
    // The index test keeps a shorter answer from being read past its end; a target without an
    // answer is treated as a folder.
    const bool file = i < is_file.size() && is_file[i];
    t = git_service::literal_sparse_path(t);
    const std::string include = file ? "/" + t : "/" + t + "/";
    // Earlier patterns for the same path are removed, whether they included or excluded it, and
    // the exclusion goes to the end. The last matching pattern wins in Git, and repeated commands
    // do not make the list grow.
    std::erase_if(patterns, [&](const std::string& p) { return p == include || p == "!" + include; });
    patterns.push_back("!" + include);
  }
  // Deletes the ignored files in the targets for good: `-X` limits the clean to ignored files,
  // `-d` takes in folders. It runs before the view changes, so a failure here returns with the
  // sparse patterns untouched.
  if (options.clear_ignored) {
    std::vector<std::string> args = {"--literal-pathspecs", "clean", "-f", "-X", "-d", "--"};
    args.insert(args.end(), targets.begin(), targets.end());
    if (auto cleaned = git::run_git_capture_stdout(service.provider(), service.root(), args); !cleaned)
      return std::unexpected(std::move(cleaned.error()));
  }
  describe(context, "Restoring files to working tree…");
  // `set` replaces the whole pattern list, which is why `patterns` carries the old entries too.
  // The `--` keeps a pattern from being read as an option, and exclusions like these need the
  // non-cone form.
  std::vector<std::string> args = {"sparse-checkout", "set", "--no-cone", "--"};
  args.insert(args.end(), patterns.begin(), patterns.end());
  if (auto set = git::run_git_capture_stdout(service.provider(), service.root(), args); !set)
    return std::unexpected(std::move(set.error()));
  // The new patterns change three things held in memory: the sparse settings, the sparse marks in
  // the tree and the list of changes. Leaving one out would show the state from before the
  // command.
  return git_service::reload_state_after_head_change(
      service, {git_service::SliceKind::Sparse, git_service::SliceKind::Tree, git_service::SliceKind::Changes},
      context.token);
}

// Works in two Git calls: ls-files lists the index, which is narrowed to the wanted paths, and
// check-attr then tells which of those have the filter "lfs". The result keeps the order of the
// index. An empty `paths` means the whole repository, so a caller with nothing to look up must not
// call this.
std::expected<std::vector<std::string>, vcs::VcsError> lfs_files_within(const git_service::GitRepoService& service,
                                                                      const std::vector<std::string>& paths,
                                                                      const vcs::CancellationToken& cancel) {
  // The whole index, narrowed here: tens of thousands of paths as arguments
  // would pass the system's limit on a command line.
  // Names as bytes: one file name that is not UTF-8 must not fail the lookup.
  auto listing = git::run_git_command_bytes(
      git::git_command_args(git::new_git_command(service.provider(), service.root()), "ls-files", "-z"), cancel);
  if (!listing) return std::unexpected(git::attach_git_error_class(std::move(listing.error())));
  const std::string* all = &listing->stdout_bytes;
  std::string listed_text;
  {
    // The transparent comparison lets the set be searched with a string_view, so testing each file
    // and its folders builds no strings.
    std::set<std::string, std::less<>> wanted;
    bool everything = paths.empty();
    for (std::string p : paths) {
      while (p.size() > 1 && p.back() == '/') p.pop_back();
      // "" and "." both name the repository root and switch the narrowing off.
      if (p.empty() || p == ".") everything = true;
      wanted.insert(std::move(p));
    }
    // A file is wanted when it or one of its folders was named.
    auto named = [&](std::string_view file) {
      if (everything || wanted.contains(file)) return true;
      // Tries each folder above the file: for "a/b/c.png" first "a", then "a/b". The cut at a
      // slash keeps "a" from matching "ab/c.png", and the cost grows with the depth of the file
      // rather than with the number of wanted paths.
      for (auto slash = file.find('/'); slash != std::string_view::npos; slash = file.find('/', slash + 1))
        if (wanted.contains(file.substr(0, slash))) return true;
      return false;
    };
    for (std::size_t at = 0; at < all->size();) {
      auto end = all->find('\0', at);
      // Takes a last name that has no closing NUL instead of losing it.
      if (end == std::string::npos) end = all->size();
      const std::string_view file(all->data() + at, end - at);
      // Each kept name gets its NUL back, as the text becomes the `-z` input of check-attr below.
      if (!file.empty() && named(file)) listed_text.append(file).push_back('\0');
      at = end + 1;
    }
  }
  // With no wanted file in the index, the second Git call is not made.
  if (listed_text.empty()) return std::vector<std::string>{};
  auto run = git::run_git_command_with_stdin_bytes(
      git::git_command_args(git::new_git_command(service.provider(), service.root()), "check-attr", "-z", "--stdin",
                            "filter"),
      cancel, listed_text);
  if (!run) return std::unexpected(git::attach_git_error_class(std::move(run.error())));
  const std::string* attrs = &run->stdout_bytes;
  // -z output: path NUL attribute NUL value NUL, per file.
  std::vector<std::string> fields;
  for (std::size_t at = 0; at < attrs->size();) {
    auto end = attrs->find('\0', at);
    if (end == std::string::npos) end = attrs->size();
    // Empty fields are kept, unlike in the loop over the index: dropping one would shift every
    // later triple.
    fields.push_back(attrs->substr(at, end - at));
    at = end + 1;
  }
  std::vector<std::string> out;
  // The bound skips an incomplete triple at the end. The fields "a.png", "filter", "lfs" yield
  // a.png; a file without the attribute has another value in the third field and is left out.
  for (std::size_t i = 0; i + 2 < fields.size(); i += 3)
    if (fields[i + 2] == "lfs") out.push_back(fields[i]);
  return out;
}

// The order matters: the offloaded files are noted while the tree still marks them, their LFS
// content is fetched, the sparse view is lifted, the state is reloaded, and only then do the
// submodules follow. An error from the submodules therefore arrives when the main repository is
// already complete.
std::expected<void, vcs::VcsError> git_disable_sparse(git_service::GitRepoService& service,
                                                      const std::vector<std::string>& submodules,
                                                      const std::string& project_id, const TimelineEnv& env,
                                                      const commands::OperationContext& context) {
  if (git_service::state_not_ready(service)) return std::unexpected(vcs::VcsError(vcs::vcs_errors::StateNotReady{}));
  // The offloaded files are read off the tree's sparse marks, which a sparse
  // state not yet loaded leaves unset: the pre-fetch would find none. Read
  // leniently: a broken sparse definition is what disabling repairs.
  if (!git_service::is_sparse_loaded(service.state())) (void)git_service::refresh_sparse(service);
  // Comes after the sparse refresh, so that a tree loaded here can already carry the sparse marks
  // read below.
  if (!git_service::is_tree_loaded(service.state()))
    if (auto loaded = git_service::load_changes_tree(service, context.token); !loaded)
      return std::unexpected(std::move(loaded.error()));
  std::vector<std::string> offloaded_files;
  if (auto tree = git_service::tree(service.state()))
    for (const auto& n : tree->nodes)
      if (n.kind == git::TreeNodeKind::File && n.is_sparse) offloaded_files.push_back(n.path);
  const std::size_t offloaded = offloaded_files.size();
  // An unreachable LFS server, or a lookup of the LFS files that fails, must
  // not keep the files away: they come back (as pointers where the content is
  // missing) and a later fetch fills them in. A cancellation still stops.
  auto prefetch_failed = [&](vcs::VcsError error) -> std::expected<void, vcs::VcsError> {
    // The token is tested besides the error type, because a step stopped by a cancellation may
    // report some other error.
    if (error.is<vcs::vcs_errors::Cancelled>() || context.token.is_cancelled()) return std::unexpected(std::move(error));
    logging::log(logging::Level::Warn, "app",
                 "disable_sparse: LFS pre-fetch failed; disabling anyway: " + error.display() +
                     " (working tree may hold LFS pointers until `git lfs fetch` is rerun)",
                 {});
    return {};
  };
  std::vector<std::string> offloaded_lfs;
  if (!offloaded_files.empty()) {
    auto lfs = lfs_files_within(service, offloaded_files, context.token);
    if (lfs) offloaded_lfs = std::move(*lfs);
    else if (auto go_on = prefetch_failed(std::move(lfs.error())); !go_on) return go_on;
  }
  // Counts all the offloaded files, not only the LFS ones, as the checkout brings back every one
  // of them.
  if (offloaded > 0) describe(context, "Downloading " + std::to_string(offloaded) + " offloaded file(s)…");
  if (!offloaded_lfs.empty()) {
    // The fetch may fill the whole bar here; prefetch_download_lfs leaves the last tenth for the
    // sparse change.
    const auto relay = git_step_progress(context, 0.0F, 1.0F);
    if (auto fetched = git::lfs_fetch_paths(service.root(), offloaded_lfs, false, service.provider(), relay); !fetched)
      if (auto go_on = prefetch_failed(std::move(fetched.error())); !go_on) return go_on;
  }
  describe(context, "Restoring files to working tree…");
  if (auto disabled = git::run_git_capture_stdout(service.provider(), service.root(), {"sparse-checkout", "disable"});
      !disabled)
    return std::unexpected(std::move(disabled.error()));
  if (auto reloaded = git_service::reload_state_after_head_change(
          service, {git_service::SliceKind::Sparse, git_service::SliceKind::Tree, git_service::SliceKind::Changes},
          context.token);
      !reloaded)
    return std::unexpected(std::move(reloaded.error()));
  std::vector<std::pair<std::string, std::string>> failures;
  for (const auto& sub : submodules) {
    auto report = git_service::checkout_submodule_folder_action(
        service, sub, projects::flow_progress_relay(operations::flow_context_of(context)));
    // An error of the action itself stops at once, while the failed paths inside a report are
    // gathered, so the remaining submodules are still tried.
    if (!report) return std::unexpected(std::move(report.error()));
    for (const auto& [path, error] : report->failed) failures.emplace_back(path, error);
  }
  (void)project_id;
  (void)env;
  // The command fails if any submodule did, although everything else has been restored by now; the
  // text says which one is missing.
  if (!failures.empty()) return std::unexpected(vcs::VcsError::internal(submodule_failure_text(failures)));
  return {};
}

// Takes the same two shapes as make_sparse_options_from_json, with one field: [true] and
// {"proceed_non_cone": true} give the same options, and an array of two is refused.
std::expected<DownloadOptions, std::string> download_options_from_json(const json& v) {
  DownloadOptions out;
  if (v.is_array()) {
    if (v.empty())
      return std::unexpected(std::string("invalid length 0, expected struct DownloadOptions with 1 element"));
    if (v.size() > 1)
      return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
    if (!v[0].is_boolean()) return std::unexpected(dispatch::type_error_text(v[0], "a boolean"));
    out.proceed_non_cone = v[0].get<bool>();
    return out;
  }
  if (!v.is_object()) return std::unexpected(dispatch::type_error_text(v, "struct DownloadOptions"));
  auto proceed = v.find("proceed_non_cone");
  if (proceed == v.end()) return std::unexpected(std::string("missing field `proceed_non_cone`"));
  if (!proceed->is_boolean()) return std::unexpected(dispatch::type_error_text(*proceed, "a boolean"));
  out.proceed_non_cone = proceed->get<bool>();
  return out;
}

namespace {

// An unreachable LFS server, or a lookup of the LFS files that fails, must not
// keep the folders away: the files come back (as pointers where the content is
// missing) and a later LFS pull fills them in. Only a cancellation stops here.
std::expected<void, vcs::VcsError> prefetch_download_lfs(const git_service::GitRepoService& service,
                                                         const std::vector<std::string>& paths,
                                                         const commands::OperationContext& context) {
  // Separates a cancellation, which must end the download, from any other failure, which is only
  // logged. The token counts as well, since a stopped Git call may return a different error.
  auto stopped = [&](const vcs::VcsError& error) {
    return error.is<vcs::vcs_errors::Cancelled>() || context.token.is_cancelled();
  };
  auto warn = [&](std::size_t count, const vcs::VcsError& error) {
    logging::log(logging::Level::Warn, "app",
                 "download: LFS pre-fetch failed for " + std::to_string(count) + " path(s): " + error.display() +
                     " (sparse-checkout will still apply; LFS blobs may need a manual retry)",
                 {});
  };
  auto lfs = lfs_files_within(service, paths, context.token);
  if (!lfs) {
    if (stopped(lfs.error())) return std::unexpected(std::move(lfs.error()));
    // The lookup failed, so the number of LFS files is unknown and the requested paths are counted
    // instead; the warning for a failed fetch further down counts the LFS files.
    warn(paths.size(), lfs.error());
    return {};
  }
  // Without LFS files there is nothing to fetch, and the progress bar is not touched.
  if (lfs->empty()) return {};
  // The pre-fetch fills the first nine tenths of the bar; the sparse change
  // the rest.
  const auto relay = git_step_progress(context, 0.0F, 0.9F);
  if (auto fetched = git::lfs_fetch_paths(service.root(), *lfs, false, service.provider(), relay); !fetched) {
    if (stopped(fetched.error())) return std::unexpected(std::move(fetched.error()));
    warn(lfs->size(), fetched.error());
  }
  return {};
}

}  // namespace

// Brings paths back by widening the sparse view instead of lifting it. `paths` are relative to
// this repository, and `is_file` is kept parallel to them for widen_sparse_view.
std::expected<void, vcs::VcsError> git_download(git_service::GitRepoService& service,
                                                const std::vector<std::string>& paths, bool proceed_non_cone,
                                                const commands::OperationContext& context) {
  if (git_service::state_not_ready(service)) return std::unexpected(vcs::VcsError(vcs::vcs_errors::StateNotReady{}));
  // An unreadable sparse state is not "disabled": that would answer success
  // while the paths stay out of the working copy.
  if (!git_service::is_sparse_loaded(service.state()))
    if (auto loaded = git_service::load_sparse_settings(service); !loaded)
      return std::unexpected(std::move(loaded.error()));
  const auto settings = git_service::sparse_settings(service.state()).value_or(git_service::SparseSettings{});
  if (settings.mode == git::SparseMode::None) return {};  // everything is in the working copy already
  const auto is_file = sparse_target_is_file(service, paths);
  // Patterns are used when the caller approved them or the view already consists of them; only a
  // cone view without approval remains a cone.
  const bool non_cone = proceed_non_cone || settings.mode == git::SparseMode::Patterns;
  // A cone cannot name a single file, so a file target is refused here. The test stands before the
  // LFS fetch, so a refused request downloads nothing.
  if (!non_cone && std::find(is_file.begin(), is_file.end(), true) != is_file.end())
    return std::unexpected(vcs::VcsError(vcs::vcs_errors::ConeViolationNotApproved{}));
  // The content is fetched first so that the checkout caused by the widened view finds it locally.
  // An error returned here is a cancellation; other failures have been logged and passed over.
  if (auto fetched = prefetch_download_lfs(service, paths, context); !fetched) return fetched;
  if (auto widened = git_service::widen_sparse_view(service, settings, paths, is_file, non_cone,
                                                    action_context_of(context));
      !widened)
    return std::unexpected(std::move(widened.error()));
  return git_service::reload_state_after_head_change(
      service, {git_service::SliceKind::Sparse, git_service::SliceKind::Changes}, context.token);
}

namespace {

// Announces one slice of one repository's state; the empty repo key means the project's own. Does
// nothing without the operations context.
void publish(const TimelineEnv& env, const std::string& project, const std::string& repo, git_service::SliceKind slice) {
  if (env.ops) operations::publish_state_slice(*env.ops, project, repo, slice);
}

// --- the commands -------------------------------------------------------------------

CommandResult preflight_sparse(const TimelineEnv& env, const CommandArgs& a) {
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  auto action = dispatch::read_sparse_action(a, "action");
  if (!action) return std::unexpected(action.error());
  auto report = preflight_sparse_action(env, *id, *action);
  if (!report) return fail(report.error());
  return sparse_report_json(*report);
}

// Runs the same preflight as preflight_sparse but answers with one decision. It changes nothing,
// so a caller can ask again with `yes` set once the user has confirmed.
CommandResult sparse_check(const TimelineEnv& env, const CommandArgs& a) {
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  auto action = dispatch::read_sparse_action(a, "action");
  if (!action) return std::unexpected(action.error());
  auto yes = dispatch::read_bool(a, "yes");
  if (!yes) return std::unexpected(yes.error());
  auto report = preflight_sparse_action(env, *id, *action);
  if (!report) return fail(report.error());
  const fs::path data = env.ops ? env.ops->data_dir : fs::path();
  // The settings file is read at each check, so a changed answer about ignored files counts from
  // the next check on.
  const auto settings = settings::load_application_settings(data / "application.ini");
  return sparse_check_decision(*report, action_kind(action->kind), *yes, settings.clear_ignored_on_remove);
}

CommandResult get_sparse_state(const TimelineEnv& env, const CommandArgs& a) {
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  auto repo_arg = dispatch::read_opt_string(a, "repo");
  if (!repo_arg) return std::unexpected(repo_arg.error());
  auto repo = support::resolve(env, *id, *repo_arg);
  if (!repo) return std::unexpected(repo.error());
  if (repo->is_vossel()) {
    std::vector<std::string> rules;
    if (env.vossel) {
      // A filter that cannot be read may still be in force: never "disabled".
      auto read = env.vossel->view_filter_rules(*repo);
      if (!read) return fail(read.error());
      rules = std::move(*read);
    }
    // For a Vossel repository the mode is derived from the rules: any rule at all makes it
    // non-cone, none makes it disabled.
    if (!rules.empty()) return json{{"mode", mode_text(commands::SparseMode::Noncone)}, {"patterns", rules}};
    return json{{"mode", mode_text(commands::SparseMode::Disabled)}, {"patterns", json::array()}};
  }
  auto& service = *repo->git;
  // Only a nested repository is loaded on demand. For the project's own, a state that is not there
  // yet is answered with null below.
  if (!repo->repo_id.empty() && !git_service::is_sparse_loaded(service.state()))
    if (auto loaded = git_service::load_sparse_settings(service); !loaded) return fail(loaded.error().display());
  auto settings = git_service::sparse_settings(service.state());
  // Null means "not known yet" and must stay distinct from the mode "disabled", which says that
  // everything is in the working copy.
  if (!settings) return json(nullptr);
  return json{{"mode", mode_text(mode_byte(settings->mode))}, {"patterns", settings->patterns}};
}

// The work after the arguments are read: an argument error opens no log entry.
CommandResult make_sparse_in_entry(const TimelineEnv& env, const CommandArgs& a, const std::string& id,
                                   const std::vector<std::string>& paths, const MakeSparseOptions& options) {
  auto root = support::resolve(env, id, std::string());
  if (!root) return std::unexpected(root.error());
  auto targets = group_sparse_targets(env, id, paths);
  if (!targets) return fail(targets.error());
  // These tests run for all groups before the operation record is made, so a failure here shows no
  // operation and leaves every repository unchanged.
  for (const auto& group : targets->groups) {
    if (auto loaded = ensure_group_changes_loaded(group); !loaded) return fail(loaded.error());
    if (group.repo.is_vossel() && !env.vossel) return fail(std::string(kNoVosselSeamText));
  }
  // The title counts the paths as requested, submodules included, and takes its verb from the
  // project's own repository even if the paths lie in others.
  auto record = operations::new_operation_record("make_sparse", "remove_folder",
                                                 make_sparse_title(root->is_vossel(), paths.size()), id,
                                                 root->project_name);
  record = operations::with_operation_detail(std::move(record), a.window);
  // The groups run one after another and the first failure ends the run; groups finished before it
  // keep their new view. The callback refers to local variables, and the result is needed right
  // below.
  auto ran = env.ops->registry->run(std::move(record), [&](commands::OperationContext& context)
                                                           -> std::expected<ordered_json, commands::CommandError> {
    for (const auto& group : targets->groups) {
      if (group.repo.is_vossel()) {
        auto done = env.vossel->make_sparse(group.repo, group.paths, options.clear_ignored, context);
        if (!done) return std::unexpected(std::move(done.error()));
      } else {
        auto done = git_make_sparse(*group.repo.git, group.paths, options, context);
        if (!done) return std::unexpected(commands::CommandError(std::move(done.error())));
      }
    }
    return json(nullptr);
  });
  if (!targets->submodules.empty()) {
    env.ops->repos->refresh_scope_repos(*root, targets->submodules);
    for (const auto& sub : targets->submodules) {
      publish(env, id, sub, git_service::SliceKind::Sparse);
      publish(env, id, sub, git_service::SliceKind::Tree);
    }
  }
  // Published whether or not the run succeeded, so that the views do not keep showing an old state
  // after a run that stopped halfway.
  if (root->is_vossel()) {
    publish(env, id, "", git_service::SliceKind::Tree);
    publish(env, id, "", git_service::SliceKind::Changes);
  }
  if (root->is_vossel() || ran)
    for (const auto& group : targets->groups) publish(env, id, group.key, git_service::SliceKind::Sparse);
  if (!ran) return fail(ran.error());
  return json(nullptr);
}

// The project id, the paths and the options record of a sparse command, all
// read before its command-log entry opens.
template <class Options>
struct SparseCommandArgs {
  std::string id;
  std::vector<std::string> paths;
  Options options;
};

// Reads in a fixed order, so with several bad arguments the first of project id, paths and options
// is the one reported. `parse` returns the options or an error text, which is wrapped here as an
// error of the "options" argument.
template <class Options, class Parse>
std::expected<SparseCommandArgs<Options>, json> read_sparse_command_args(const CommandArgs& a, Parse parse) {
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  auto paths = dispatch::read_path_list(a, "paths");
  if (!paths) return std::unexpected(paths.error());
  const json* options_value = a.get("options");
  if (!options_value) return std::unexpected(dispatch::arg_error(a, "options", "missing required key options"));
  auto options = parse(*options_value);
  if (!options) return std::unexpected(dispatch::arg_error(a, "options", options.error()));
  return SparseCommandArgs<Options>{std::move(*id), std::move(*paths), std::move(*options)};
}

CommandResult make_sparse(const TimelineEnv& env, const CommandArgs& a) {
  auto args = read_sparse_command_args<MakeSparseOptions>(a, make_sparse_options_from_json);
  if (!args) return std::unexpected(args.error());
  return with_command_log("make_sparse",
                          [&] { return make_sparse_in_entry(env, a, args->id, args->paths, args->options); });
}

CommandResult disable_sparse(const TimelineEnv& env, const CommandArgs& a) {
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  auto root = support::resolve(env, *id, std::string());
  if (!root) return std::unexpected(root.error());
  if (root->is_vossel() && !env.vossel) return fail(std::string(kNoVosselSeamText));
  // Taken before the run, while the submodules still show a sparse mode; list_sparse_submodules
  // would leave them out once they are restored. The scope "" covers every nested repository.
  const auto submodules = root->is_vossel() ? std::vector<std::string>{} : list_sparse_submodules(env, *id, {""});
  auto record = operations::new_operation_record("disable_sparse", "download", "Downloading All Files", *id,
                                                 root->project_name);
  record = operations::with_operation_detail(std::move(record), a.window);
  auto ran = env.ops->registry->run(std::move(record), [&](commands::OperationContext& context)
                                                           -> std::expected<ordered_json, commands::CommandError> {
    // A Vossel repository is handled wholly by its own implementation; the submodule list is empty
    // for it, so the steps after the run that use it are skipped.
    if (root->is_vossel()) {
      auto done = env.vossel->disable_sparse(*root, context);
      if (!done) return std::unexpected(std::move(done.error()));
      return json(nullptr);
    }
    auto done = git_disable_sparse(*root->git, submodules, *id, env, context);
    if (!done) return std::unexpected(commands::CommandError(std::move(done.error())));
    return json(nullptr);
  });
  // Done after a failure too: some submodules may have been checked out before another one failed,
  // and their new state has to be picked up.
  if (!submodules.empty()) {
    env.ops->repos->reconcile_submodules_after_write(*root);
    env.ops->repos->refresh_scope_repos(*root, submodules);
    for (const auto& sub : submodules) {
      publish(env, *id, sub, git_service::SliceKind::Sparse);
      publish(env, *id, sub, git_service::SliceKind::Tree);
    }
  }
  if (root->is_vossel()) {
    publish(env, *id, "", git_service::SliceKind::Tree);
    publish(env, *id, "", git_service::SliceKind::Changes);
  }
  // A Vossel project announces its sparse state in any case, a Git one only after success.
  if (root->is_vossel() || ran) publish(env, *id, "", git_service::SliceKind::Sparse);
  if (!ran) return fail(ran.error());
  return json(nullptr);
}

CommandResult download_in_entry(const TimelineEnv& env, const CommandArgs& a, const std::string& id,
                                const std::vector<std::string>& paths, const DownloadOptions& options) {
  auto root = support::resolve(env, id, std::string());
  if (!root) return std::unexpected(root.error());
  auto targets = group_sparse_targets(env, id, paths);
  if (!targets) return fail(targets.error());
  std::vector<std::string> scopes;
  // The scopes get the same text conversion that group_sparse_targets gives its paths, so both are
  // matched in the same form.
  for (const auto& p : paths) scopes.push_back(dispatch::lossy_text(p));
  std::vector<std::string> submodules = targets->submodules;
  // Joins the submodules named directly with the sparse ones below the requested folders, without
  // repeating one: a request for "libs" adds the sparse submodule "libs/a", while one for "libs/a"
  // has it already.
  for (const auto& s : list_sparse_submodules(env, id, scopes))
    if (std::find(submodules.begin(), submodules.end(), s) == submodules.end()) submodules.push_back(s);
  for (const auto& group : targets->groups)
    if (group.repo.is_vossel() && !env.vossel) return fail(std::string(kNoVosselSeamText));
  auto record = operations::new_operation_record("download", "download", "Downloading Files", id, root->project_name);
  record = operations::with_operation_detail(std::move(record), a.window);
  // Any failed step answers with its display text; the operation's failure
  // event carries the whole error record.
  std::optional<std::string> failure_text;
  // Kept apart from the call to the registry so that every early return in it passes through one
  // place, where the failure text is noted.
  auto work = [&](commands::OperationContext& context) -> std::expected<ordered_json, commands::CommandError> {
    for (const auto& group : targets->groups) {
      if (group.repo.is_vossel()) {
        // A copy is changed, because the groups are used again after the run.
        std::vector<std::string> slashed = group.paths;
        for (auto& p : slashed) std::replace(p.begin(), p.end(), '\\', '/');
        auto done = env.vossel->download(group.repo, slashed, context);
        if (!done) return std::unexpected(std::move(done.error()));
      } else {
        auto done = git_download(*group.repo.git, group.paths, options.proceed_non_cone, context);
        if (!done) return std::unexpected(commands::CommandError(std::move(done.error())));
      }
    }
    // Submodules come after the groups, so the folders around them are back first. They are
    // checked out through the project's own repository, by their path from its root.
    if (!submodules.empty() && root->git) {
      std::vector<std::pair<std::string, std::string>> failures;
      for (const auto& sub : submodules) {
        auto report = git_service::checkout_submodule_folder_action(*root->git, sub, projects::flow_progress_relay(
                                                                                        operations::flow_context_of(context)));
        if (!report) return std::unexpected(commands::CommandError(std::move(report.error())));
        // Failures are gathered over all submodules, so one that cannot be reached does not keep
        // the others away; the error is raised after the loop.
        for (const auto& [path, error] : report->failed) failures.emplace_back(path, error);
      }
      if (!failures.empty()) return std::unexpected(commands::CommandError(submodule_failure_text(failures)));
    }
    return json(nullptr);
  };
  auto ran = env.ops->registry->run(std::move(record), [&](commands::OperationContext& context) {
    auto done = work(context);
    // The text must be taken here, before the error is handed to the registry, as the answer to
    // the caller is built from it afterwards.
    if (!done) failure_text = support::error_text(done.error());
    return done;
  });
  // Not tied to success: submodules finished before a failure have changed and need their state
  // read again.
  if (!submodules.empty()) {
    env.ops->repos->reconcile_submodules_after_write(*root);
    env.ops->repos->refresh_scope_repos(*root, submodules);
    for (const auto& sub : submodules) {
      publish(env, id, sub, git_service::SliceKind::Sparse);
      publish(env, id, sub, git_service::SliceKind::Tree);
    }
  }
  const bool git_root = !root->is_vossel() && root->git;
  // Announced after a failure as well, since the groups run one by one and an earlier one may
  // already have its files back.
  if (git_root) {
    publish(env, id, "", git_service::SliceKind::Tree);
    publish(env, id, "", git_service::SliceKind::Changes);
  }
  if (git_root || ran)
    for (const auto& group : targets->groups) publish(env, id, group.key, git_service::SliceKind::Sparse);
  // failure_text is empty when the run failed without the work itself returning an error; the
  // registry's own error is the answer then.
  if (!ran) return fail(failure_text.value_or(ran.error()));
  return json(nullptr);
}

CommandResult download(const TimelineEnv& env, const CommandArgs& a) {
  auto args = read_sparse_command_args<DownloadOptions>(a, download_options_from_json);
  if (!args) return std::unexpected(args.error());
  return with_command_log("download", [&] { return download_in_entry(env, a, args->id, args->paths, args->options); });
}

}  // namespace

// Each body holds its own shared pointer to `env`, so the environment lives as long as the
// dispatcher keeps the commands.
void install_sparse_commands(dispatch::Dispatcher& d, std::shared_ptr<const TimelineEnv> env) {
  auto bind = [&](const char* name, CommandResult (*body)(const TimelineEnv&, const CommandArgs&)) {
    d.set_body(name, [env, body](const CommandArgs& a) { return body(*env, a); });
  };
  bind("preflight_sparse", preflight_sparse);
  bind("sparse_check", sparse_check);
  bind("get_sparse_state", get_sparse_state);
  bind("make_sparse", make_sparse);
  bind("download", download);
  // Here the log entry wraps the whole command, reading of arguments included. make_sparse and
  // download open their entry themselves once the arguments are read, and the three queries open
  // none.
  d.set_body("disable_sparse",
             support::logged("disable_sparse", [env](const CommandArgs& a) { return disable_sparse(*env, a); }));
}

}  // namespace tw2::commands::timeline
