// The submodules of a Git project: listing, the detail card, the repository
// rows, and the changing commands that run in one operation frame (update,
// connect, disconnect, add, remove, checkout, clear, delete a kept folder).

#include <filesystem>
#include <map>
#include <shared_mutex>

#include "command_support.hpp"
#include "tw2/commands/cmd_log.hpp"
#include "tw2/commands/records/vcs_records.hpp"
#include "tw2/commands/timeline/changed_entries.hpp"
#include "tw2/commands/timeline/sparse_views.hpp"
#include "tw2/commands/timeline/submodules.hpp"
#include "tw2/dispatch/arg_readers.hpp"
#include "tw2/git/git_dir.hpp"
#include "tw2/git/gitmodules.hpp"
#include "tw2/git/local_work.hpp"
#include "tw2/git/service_queries.hpp"
#include "tw2/git/submodule_card.hpp"
#include "tw2/git/submodule_init.hpp"
#include "tw2/git/submodule_queries.hpp"
#include "tw2/git_service/state_refresh.hpp"
#include "tw2/git/submodule_management.hpp"
#include "tw2/git/submodule_ops.hpp"
#include "tw2/git/submodule_rows.hpp"
#include "tw2/git/submodule_rules.hpp"
#include "tw2/git/untracked_repositories.hpp"
#include "tw2/git_service/actions/submodule_actions.hpp"
#include "tw2/git_service/repo_rows.hpp"
#include "tw2/git_service/submodule_json.hpp"
#include "tw2/operations/registry.hpp"
#include "tw2/projects/flows/flow_context.hpp"
#include "tw2/projects/nested_repos.hpp"

namespace tw2::commands::timeline {

using dispatch::CommandArgs;
using dispatch::CommandResult;
using nlohmann::json;
using nlohmann::ordered_json;
using support::fail;
namespace fs = std::filesystem;

std::string submodule_folder_name(std::string_view path) {
  std::string converted(path);
  std::replace(converted.begin(), converted.end(), '\\', '/');
  const std::string last = last_path_part(converted);
  return last.empty() ? converted : last;
}

std::optional<std::vector<git::RepoRow>> RepoRowCache::read(const std::string& project_id,
                                                            const std::shared_ptr<const void>& opening) const {
  std::shared_lock lock(mutex_);
  auto it = rows_.find(project_id);
  if (it == rows_.end()) return std::nullopt;
  // Owner comparison: a new opening's service never matches the old one's,
  // even where the allocator hands out the same address again.
  const auto& stored = it->second.opening;
  if (stored.owner_before(opening) || opening.owner_before(stored)) return std::nullopt;
  return it->second.rows;
}

void RepoRowCache::store(const std::string& project_id, const std::shared_ptr<const void>& opening,
                         std::vector<git::RepoRow> rows) {
  std::unique_lock lock(mutex_);
  rows_[project_id] = Entry{opening, std::move(rows)};
}

std::expected<std::vector<git::SubmoduleListEntry>, tw2::vcs::VcsError> list_submodule_entries(
    const git::GitRunnerHandles& handles, const fs::path& root, std::string_view prefix, std::uint32_t depth) {
  std::vector<git::SubmoduleListEntry> out;
  auto rows = git::list_submodules_with_state(handles, root);
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (auto& row : *rows) {
    git::SubmoduleListEntry entry;
    entry.repo_dir = root;
    entry.path = join_with_slash(prefix, row.entry.path);
    entry.depth = depth;
    entry.row = row;
    const fs::path folder = root / row.entry.path;
    out.push_back(entry);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(folder / ".git", ec))) {
      // A nested repository whose submodules cannot be read fails the whole
      // listing: a list without them would look complete.
      auto nested = list_submodule_entries(handles, folder, entry.path, depth + 1);
      if (!nested) return nested;
      out.insert(out.end(), nested->begin(), nested->end());
    }
  }
  return out;
}

namespace {

// The exit code of a failed git run; 0 for any other error.
std::int32_t git_exit_code(const vcs::VcsError& error) {
  const auto* failed = error.get_if<vcs::vcs_errors::CommandFailed>();
  return failed ? failed->exit_code : 0;
}

ordered_json submodule_list_row_json(const git::SubmoduleListRow& row) {
  auto opt = [](const std::optional<std::string>& v) { return v ? ordered_json(dispatch::lossy_text(*v)) : ordered_json(); };
  ordered_json o;
  o["path"] = dispatch::lossy_text(row.path);
  o["name"] = dispatch::lossy_text(row.name);
  o["depth"] = row.depth;
  o["url"] = opt(row.url);
  o["webUrl"] = opt(row.web_url);
  o["branch"] = opt(row.branch);
  o["head"] = opt(row.head);
  o["detached"] = row.detached;
  o["state"] = std::string(git::submodule_row_state_text(row.state));
  o["error"] = opt(row.error);
  return o;
}

// The open project's root repository with its Git back end; Vossel projects
// are refused.
std::expected<operations::RepoHandle, json> git_root(const TimelineEnv& env, const std::string& project_id) {
  auto root = support::resolve(env, project_id, std::string());
  if (!root) return std::unexpected(root.error());
  if (root->is_vossel() || !root->git) return fail(std::string(support::kGitOnlyText));
  return root;
}

CommandResult list_submodules(const TimelineEnv& env, const CommandArgs& a) {
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  auto root = git_root(env, *id);
  if (!root) return std::unexpected(root.error());
  auto entries = list_submodule_entries(root->git->provider(), root->git->root(), "", 0);
  if (!entries) return fail(entries.error().display());
  ordered_json out = ordered_json::array();
  for (const auto& row : git::build_submodule_list_rows(root->git->provider(), *entries))
    out.push_back(submodule_list_row_json(row));
  return out;
}

CommandResult get_submodule_card(const TimelineEnv& env, const CommandArgs& a) {
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  auto path = dispatch::read_string(a, "path");
  if (!path) return std::unexpected(path.error());
  auto from = dispatch::read_opt_string(a, "from");
  if (!from) return std::unexpected(from.error());
  auto to = dispatch::read_opt_string(a, "to");
  if (!to) return std::unexpected(to.error());
  auto root = git_root(env, *id);
  if (!root) return std::unexpected(root.error());
  auto card = git::read_submodule_card(root->git->provider(), root->git->root(), *path, *from, *to);
  if (!card) return fail(card.error().display());
  return git_service::submodule_card_json(*card);
}

git::RepoRow root_repo_row(git_service::GitRepoService& service, const std::string& name) {
  git::RepoRow row;
  row.name = name.empty() ? service.root().filename().string() : name;
  row.branch = git::read_head_branch(service.provider(), service.root());
  row.detached = !row.branch.has_value();
  if (row.detached) row.head = git::read_head_commit(service.provider(), service.root());
  if (auto pull = git_service::pull_state(service.state())) {
    row.commits_to_pull = static_cast<std::uint32_t>(std::min<std::uint64_t>(pull->commits_to_pull, UINT32_MAX));
    row.commits_to_push = static_cast<std::uint32_t>(std::min<std::uint64_t>(pull->commits_to_push, UINT32_MAX));
  }
  if (auto changes = git_service::changes_state(service.state())) {
    row.merging = changes->is_merging;
    for (const auto& n : changes->tree.nodes)
      if (is_listed_change(n)) {
        row.has_changes = true;
        break;
      }
  }
  row.has_remote = git::git_remote_get_url(service.provider(), service.root(), "origin").has_value();
  row.section = git::repo_row_needs_attention(row);
  return row;
}

}  // namespace

std::expected<std::vector<git::RepoRow>, std::string> load_project_repo_rows(const TimelineEnv& env,
                                                                            const operations::RepoHandle& root,
                                                                            const std::string& id) {
  if (root.is_vossel() || !root.git) return std::vector<git::RepoRow>{};
  git_service::ProjectRepositories project;
  project.root = root.git->root();
  project.handles = root.git->provider();
  project.registry.emplace_back("", root.git);
  if (env.nested_repos)
    for (const auto& path : env.nested_repos(id))
      if (auto nested = env.ops->repos->resolve_project_repo(id, path); nested && nested->git)
        project.registry.emplace_back(path, nested->git);
  auto rows = git_service::load_repo_rows(project);
  if (!rows) return std::unexpected(rows.error().display());
  // The overview lists the submodules; the project's own repository heads it.
  if (rows->empty() || !rows->front().path.empty()) rows->insert(rows->begin(), root_repo_row(*root.git, root.project_name));
  return std::move(*rows);
}

namespace {

CommandResult get_repo_rows(const TimelineEnv& env, const CommandArgs& a) {
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  auto root = support::resolve(env, *id, std::string());
  if (!root) return std::unexpected(root.error());
  auto rows = load_project_repo_rows(env, *root, *id);
  if (!rows) return fail(rows.error());
  if (env.row_cache) env.row_cache->store(*id, root->git, *rows);
  ordered_json out = ordered_json::array();
  for (const auto& row : *rows) out.push_back(git_service::repo_row_json(row));
  return out;
}

// --- the operation frame --------------------------------------------------------------

git::ProgressRelay relay_of(const commands::OperationContext& context) {
  return projects::flow_progress_relay(operations::flow_context_of(context));
}

using Work = std::function<std::expected<ordered_json, commands::CommandError>(const operations::RepoHandle& root,
                                                                               commands::OperationContext& context)>;
struct Frame {
  std::string kind, icon, title;
  bool cancelable = true;
  bool needs_git = true;  // the Git back-end check before the operation
  Work work;
  // After the operation (also after a refused start): the outcome is ok or not.
  std::function<void(const operations::RepoHandle& root, bool ok, const json& value)> refresh;
};

CommandResult run_frame(const TimelineEnv& env, const CommandArgs& a, const std::string& project_id, Frame frame) {
  auto root = frame.needs_git ? git_root(env, project_id) : support::resolve(env, project_id, std::string());
  if (!root) return std::unexpected(root.error());
  auto record = operations::new_operation_record(frame.kind, frame.icon, frame.title, project_id, root->project_name);
  record = operations::with_operation_detail(std::move(record), a.window);
  record.cancelable = frame.cancelable && !root->is_vossel();
  auto ran = env.ops->registry->run(std::move(record), [&](commands::OperationContext& context) {
    return frame.work(*root, context);
  });
  if (frame.refresh) frame.refresh(*root, ran.has_value(), ran ? json(*ran) : json());
  if (!ran) return fail(ran.error());
  return *ran;
}

void refresh_nested(const TimelineEnv& env, const operations::RepoHandle& root) {
  env.ops->repos->refresh_project_submodule_repos(root);
}

std::expected<ordered_json, commands::CommandError> vcs_failure(vcs::VcsError error) {
  return std::unexpected(commands::CommandError(std::move(error)));
}

// --- update, connect, disconnect, add ---------------------------------------------

CommandResult update_submodule(const TimelineEnv& env, const CommandArgs& a) {
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  auto path = dispatch::read_string(a, "path");
  if (!path) return std::unexpected(path.error());
  return with_command_log("update_submodule", [&]() -> CommandResult {
    Frame f{"update_submodule", "download", "Update " + submodule_folder_name(*path), true, true, nullptr, nullptr};
    f.work = [&](const operations::RepoHandle& root, commands::OperationContext& context)
        -> std::expected<ordered_json, commands::CommandError> {
      auto report = git_service::update_submodule_action(*root.git, *path, relay_of(context));
      if (!report) return vcs_failure(std::move(report.error()));
      return submodule_update_report_json(*report);
    };
    f.refresh = [&](const operations::RepoHandle& root, bool ok, const json&) {
      // The action takes a backslash as a separator too; the registry's ids
      // use "/" only, and a scope matching none of them would leave the
      // moved submodule's state stale.
      std::string scope = *path;
      std::replace(scope.begin(), scope.end(), '\\', '/');
      if (ok) env.ops->repos->refresh_scope_repos(root, {scope});
    };
    return run_frame(env, a, *id, std::move(f));
  });
}

CommandResult connect_submodule(const TimelineEnv& env, const CommandArgs& a) {
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  auto path = dispatch::read_string(a, "path");
  if (!path) return std::unexpected(path.error());
  auto sparse = dispatch::read_opt_bool(a, "sparse");
  if (!sparse) return std::unexpected(sparse.error());
  return with_command_log("connect_submodule", [&]() -> CommandResult {
    Frame f{"connect_submodule", "download", "Load " + submodule_folder_name(*path), true, true, nullptr, nullptr};
    f.work = [&](const operations::RepoHandle& root, commands::OperationContext& context)
        -> std::expected<ordered_json, commands::CommandError> {
      auto report = git_service::connect_submodule_action(*root.git, *path, *sparse, relay_of(context));
      if (!report) return vcs_failure(std::move(report.error()));
      return submodule_update_report_json(*report);
    };
    f.refresh = [&](const operations::RepoHandle& root, bool, const json&) { refresh_nested(env, root); };
    return run_frame(env, a, *id, std::move(f));
  });
}

CommandResult disconnect_submodule(const TimelineEnv& env, const CommandArgs& a) {
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  auto path = dispatch::read_string(a, "path");
  if (!path) return std::unexpected(path.error());
  return with_command_log("disconnect_submodule", [&]() -> CommandResult {
    Frame f{"disconnect_submodule", "trash", "Unload " + submodule_folder_name(*path), true, true, nullptr, nullptr};
    f.work = [&](const operations::RepoHandle& root, commands::OperationContext& context)
        -> std::expected<ordered_json, commands::CommandError> {
      auto done = git_service::disconnect_submodule_action(*root.git, *path, context.token);
      if (!done) return vcs_failure(std::move(done.error()));
      return json(nullptr);
    };
    f.refresh = [&](const operations::RepoHandle& root, bool, const json&) { refresh_nested(env, root); };
    return run_frame(env, a, *id, std::move(f));
  });
}

}  // namespace

bool url_carries_password(std::string_view url) { return git_service::submodule_url_has_password(url); }

namespace {

CommandResult add_submodule(const TimelineEnv& env, const CommandArgs& a) {
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  auto url = dispatch::read_string(a, "url");
  if (!url) return std::unexpected(url.error());
  auto path = dispatch::read_string(a, "path");
  if (!path) return std::unexpected(path.error());
  auto download = dispatch::read_bool(a, "download");
  if (!download) return std::unexpected(download.error());
  return with_command_log("add_submodule", [&]() -> CommandResult {
    Frame f{"add_submodule", "download", "Add " + submodule_folder_name(*path), true, true, nullptr, nullptr};
    f.work = [&](const operations::RepoHandle& root, commands::OperationContext& context)
        -> std::expected<ordered_json, commands::CommandError> {
      auto added = git_service::add_submodule_action(*root.git, *url, *path, *download, relay_of(context));
      if (!added) return vcs_failure(std::move(added.error()));
      return json(nullptr);
    };
    f.refresh = [&](const operations::RepoHandle& root, bool, const json&) { refresh_nested(env, root); };
    return run_frame(env, a, *id, std::move(f));
  });
}

// --- the folder commands ---------------------------------------------------------

CommandResult checkout_submodule_folder(const TimelineEnv& env, const CommandArgs& a) {
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  auto path = dispatch::read_string(a, "path");
  if (!path) return std::unexpected(path.error());
  return with_command_log("checkout_submodule_folder", [&]() -> CommandResult {
    Frame f{"checkout_submodule_folder", "download", "Download " + submodule_folder_name(*path), true, true, nullptr,
            nullptr};
    f.work = [&](const operations::RepoHandle& root, commands::OperationContext& context)
        -> std::expected<ordered_json, commands::CommandError> {
      auto report = git_service::checkout_submodule_folder_action(*root.git, *path, relay_of(context));
      if (!report) return vcs_failure(std::move(report.error()));
      return submodule_update_report_json(*report);
    };
    f.refresh = [&](const operations::RepoHandle& root, bool, const json&) { refresh_nested(env, root); };
    return run_frame(env, a, *id, std::move(f));
  });
}

CommandResult clear_submodule_folder(const TimelineEnv& env, const CommandArgs& a) {
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  auto path = dispatch::read_string(a, "path");
  if (!path) return std::unexpected(path.error());
  return with_command_log("clear_submodule_folder", [&]() -> CommandResult {
    Frame f{"clear_submodule_folder", "trash", "Clear " + submodule_folder_name(*path), true, true, nullptr, nullptr};
    f.work = [&](const operations::RepoHandle& root, commands::OperationContext& context)
        -> std::expected<ordered_json, commands::CommandError> {
      auto done = git_service::clear_submodule_folder_action(*root.git, *path, context.token);
      if (!done) return vcs_failure(std::move(done.error()));
      return json(nullptr);
    };
    return run_frame(env, a, *id, std::move(f));
  });
}

CommandResult remove_submodule(const TimelineEnv& env, const CommandArgs& a) {
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  auto path = dispatch::read_string(a, "path");
  if (!path) return std::unexpected(path.error());
  return with_command_log("remove_submodule", [&]() -> CommandResult {
    Frame f{"remove_submodule", "trash", "Delete " + submodule_folder_name(*path), true, true, nullptr, nullptr};
    f.work = [&](const operations::RepoHandle& root, commands::OperationContext& context)
        -> std::expected<ordered_json, commands::CommandError> {
      auto done = git_service::remove_submodule_action(*root.git, *path, relay_of(context));
      if (!done) return vcs_failure(std::move(done.error()));
      return json(nullptr);
    };
    f.refresh = [&](const operations::RepoHandle& root, bool, const json&) { refresh_nested(env, root); };
    return run_frame(env, a, *id, std::move(f));
  });
}

CommandResult delete_kept_submodule_folder(const TimelineEnv& env, const CommandArgs& a) {
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  auto path = dispatch::read_string(a, "path");
  if (!path) return std::unexpected(path.error());
  return with_command_log("delete_kept_submodule_folder", [&]() -> CommandResult {
    Frame f{"delete_kept_submodule_folder", "trash", "Delete " + submodule_folder_name(*path), false, false, nullptr,
            nullptr};
    f.work = [&](const operations::RepoHandle&, commands::OperationContext&)
        -> std::expected<ordered_json, commands::CommandError> {
      // The lookup's own error, so its kind reaches "op:failed" and the reply.
      auto holding = projects::find_repo_holding_path(
          env.nested_repos ? env.nested_repos(*id) : std::vector<std::string>{}, *path);
      if (!holding) return vcs_failure(std::move(holding.error()));
      auto repo = env.ops->repos->resolve_project_repo(*id, holding->first);
      if (!repo) return std::unexpected(repo.error());
      if (repo->is_vossel() || !repo->git) return std::unexpected(commands::CommandError(std::string(support::kGitOnlyText)));
      auto done = delete_kept_folder_work(*repo->git, holding->second);
      if (!done) return vcs_failure(std::move(done.error()));
      return json(*path);
    };
    f.refresh = [&](const operations::RepoHandle& root, bool ok, const json& value) {
      if (ok && value.is_string() && !value.get<std::string>().empty()) {
        auto holding = find_repo_holding_path(env, *id, value.get<std::string>());
        const std::string key = holding ? holding->first : std::string();
        operations::publish_state_slice(*env.ops, *id, key, git_service::SliceKind::Tree);
      }
      refresh_nested(env, root);
    };
    auto out = run_frame(env, a, *id, std::move(f));
    if (out) return json(nullptr);
    return out;
  });
}

}  // namespace

// --- the work of remove and delete-kept -----------------------------------------

namespace {

std::unexpected<vcs::VcsError> nothing_to_do(std::string text) {
  return std::unexpected(vcs::VcsError(vcs::vcs_errors::NothingToDo{std::move(text)}));
}

constexpr std::string_view kOnlyKeptFolders = "Only the folder of a submodule that was removed from the project can be deleted here.";

}  // namespace

git::GitExpected<void> remove_submodule_work(git_service::GitRepoService& service, std::string_view path) {
  return git_service::remove_submodule_action(service, path, git::ProgressRelay{});
}

git::GitExpected<void> delete_kept_folder_work(git_service::GitRepoService& service, std::string_view rel) {
  // Plain names only: the folder is found below the repository, never above.
  if (rel.empty() || !git::is_safe_relative_path(rel)) return nothing_to_do(std::string(kOnlyKeptFolders));
  std::string relative(rel);
  while (relative.ends_with("/")) relative.pop_back();
  // The enclosing repository: the nearest ancestor folder holding ".git".
  fs::path ancestor = fs::path(relative).parent_path();
  std::optional<fs::path> enclosing;
  for (;;) {
    std::error_code ec;
    if (fs::exists(service.root() / ancestor / ".git", ec)) {
      enclosing = ancestor;
      break;
    }
    if (ancestor.empty()) break;
    ancestor = ancestor.parent_path();
  }
  if (!enclosing) return nothing_to_do(std::string(kOnlyKeptFolders));
  const fs::path d = service.root() / *enclosing;
  const std::string r = fs::path(relative).lexically_relative(*enclosing).generic_string();
  if (r.empty() || r == ".") return nothing_to_do(std::string(kOnlyKeptFolders));

  git::GitCommand others = git::new_git_command(service.provider(), d);
  others.args = {"ls-files", "--others", "--exclude-standard", "-z", "--"};
  // Bytes: another untracked name that is not UTF-8 must not fail the lookup.
  auto raw = git::run_git_command_bytes(std::move(others), vcs::CancellationToken());
  if (!raw) return std::unexpected(git::attach_git_error_class(std::move(raw.error())));
  const std::string* untracked = &raw->stdout_bytes;
  bool listed = false;
  for (std::size_t at = 0; at < untracked->size();) {
    auto end = untracked->find('\0', at);
    if (end == std::string::npos) end = untracked->size();
    std::string entry = untracked->substr(at, end - at);
    while (entry.ends_with("/")) entry.pop_back();
    if (entry == r) listed = true;
    at = end + 1;
  }
  if (!listed) return nothing_to_do(std::string(kOnlyKeptFolders));
  const fs::path folder = d / r;
  std::error_code ec;
  // A nested repository: its ".git" names a Git directory that is there.
  auto git_dir_resolves = [&folder] {
    std::error_code e;
    return fs::exists(folder / ".git", e) && fs::is_directory(git::resolve_git_dir(folder), e);
  };
  // Only a folder that was once part of the project: a repository whose path HEAD's history touches.
  if (git::check_untracked_nested_repository(service.provider(), d, r) != git::NestedRepoCheck::Tracked)
    return nothing_to_do(std::string(kOnlyKeptFolders));

  // The kept repository's own work would go with the folder: refuse while it,
  // or a submodule of it, holds changes, or commits or stashes no remote has.
  auto work = git::check_submodule_local_work(service.provider(), folder, submodule_folder_name(r), vcs::CancellationToken());
  if (!work) return std::unexpected(std::move(work.error()));
  if (*work) return nothing_to_do(std::move(**work));

  git::GitExpected<void> outcome{};
  {
    auto guard = git_service::acquire_action_guard(service);
    // Checked again under the guard: the folder may have changed meanwhile.
    if (!git_dir_resolves()) {
      outcome = nothing_to_do(r + " is not the folder of a submodule");
    } else if (!git::gitmodules_path_inside_repository(relative, service.root())) {
      // The repository was found through links on purpose, but a folder they
      // lead outside the project may be someone's only copy: it stays.
      outcome = nothing_to_do(relative + " leads outside the project through a link; its folder is not deleted");
    } else {
      const fs::path own_git_dir = fs::weakly_canonical(git::resolve_git_dir(folder), ec);
      const fs::path module_dir = fs::weakly_canonical(git::resolve_git_dir(d) / "modules" / r, ec);
      fs::remove_all(folder, ec);
      if (ec) {
        outcome = std::unexpected(vcs::VcsError::io(ec));
      } else {
        if (own_git_dir == module_dir) fs::remove_all(module_dir, ec);
        if (ec) {
          // The kept repository is still there: not reported as deleted.
          outcome = std::unexpected(vcs::VcsError::io(ec));
        } else {
          auto section = git::run_git_capture_stdout(service.provider(), d,
                                                     {"config", "--remove-section", "submodule." + r});
          if (!section && git_exit_code(section.error()) != 1 && git_exit_code(section.error()) != 128)
            outcome = std::unexpected(std::move(section.error()));
        }
      }
    }
  }
  if (auto reloaded = git_service::finish_submodule_action(service); !reloaded)
    return std::unexpected(std::move(reloaded.error()));
  return outcome;
}

void install_submodule_commands(dispatch::Dispatcher& d, std::shared_ptr<const TimelineEnv> env) {
  auto bind = [&](const char* name, CommandResult (*body)(const TimelineEnv&, const CommandArgs&), bool log) {
    if (log)
      d.set_body(name, support::logged(name, [env, body](const CommandArgs& a) { return body(*env, a); }));
    else
      d.set_body(name, [env, body](const CommandArgs& a) { return body(*env, a); });
  };
  bind("list_submodules", list_submodules, true);
  bind("get_submodule_card", get_submodule_card, true);
  bind("get_repo_rows", get_repo_rows, false);
  bind("update_submodule", update_submodule, false);
  bind("connect_submodule", connect_submodule, false);
  bind("disconnect_submodule", disconnect_submodule, false);
  bind("add_submodule", add_submodule, false);
  bind("checkout_submodule_folder", checkout_submodule_folder, false);
  bind("clear_submodule_folder", clear_submodule_folder, false);
  bind("remove_submodule", remove_submodule, false);
  bind("delete_kept_submodule_folder", delete_kept_submodule_folder, false);
}

}  // namespace tw2::commands::timeline
