#include "tw2/desktop/main_commands.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "tw2/git/branches.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/git/working_copy_status.hpp"
#include "tw2/logging/event.hpp"

namespace tw2::desktop {
namespace {

namespace fs = std::filesystem;
using dispatch::CommandArgs;
using dispatch::CommandResult;
using nlohmann::json;

std::unexpected<json> error(std::string text) { return std::unexpected(json(std::move(text))); }

std::optional<std::string> optional_text(const CommandArgs& a, std::string_view key) {
  const json* v = a.get(key);
  return v && v->is_string() ? std::optional(v->get<std::string>()) : std::nullopt;
}

std::string project_id(const CommandArgs& a) { return a.get("projectId")->get<std::string>(); }

// The open project and the folder of the repository that `repo` names in it.
struct Target {
  std::shared_ptr<const OpenProject> project;
  fs::path dir;
};

std::expected<Target, std::string> find_target(AppState& state, const std::string& id,
                                               const std::optional<std::string>& repo) {
  auto project = state.get_open_project(id);
  if (!project) return std::unexpected("project " + id + " is not open");
  fs::path dir = project->root;
  if (repo && !repo->empty()) {
    // A nested repository is a folder inside the project, never outside it.
    fs::path rel(*repo);
    bool inside = rel.is_relative();
    for (const auto& part : rel)
      if (part == "..") inside = false;
    if (!inside) return std::unexpected("repository " + *repo + " is not inside the project");
    dir /= rel;
  }
  return Target{std::move(project), std::move(dir)};
}

void log_info(std::string_view message) { tw2::logging::log(tw2::logging::Level::Info, "git", message, {}); }

// Carries an interrupted operation on once no conflict is left; true when it did.
std::expected<bool, std::string> finalize_git(const OpenProject& project, const fs::path& dir) {
  namespace ops = tw2::git::in_progress_ops;
  tw2::vcs::CancellationToken cancel;
  auto status = tw2::git::get_working_copy_status(project.git_handles, dir, cancel);
  if (!status) return std::unexpected(status.error().display());
  const tw2::git::InProgressOp op = status->in_progress.value_or(ops::None{});
  if (std::holds_alternative<ops::None>(op) || std::holds_alternative<ops::Stale>(op)) {
    log_info("finalize_if_resolved: no in-progress op, nothing to finalize");
    return false;
  }
  const bool conflicted = std::visit(
      [](const auto& o) {
        if constexpr (requires { o.conflict_paths; })
          return !o.conflict_paths.empty();
        else
          return false;
      },
      op);
  if (conflicted) {
    log_info("finalize_if_resolved: still conflicted, skipping");
    return false;
  }
  std::vector<std::string> args;
  if (std::holds_alternative<ops::Merge>(op)) {
    log_info("finalize_if_resolved: dispatching finalize_merge");
    args = {"commit", "--no-edit"};
  } else if (std::holds_alternative<ops::Rebase>(op)) {
    log_info("finalize_if_resolved: dispatching continue_rebase");
    args = {"rebase", "--continue"};
  } else if (std::holds_alternative<ops::CherryPick>(op)) {
    log_info("finalize_if_resolved: dispatching continue_cherry_pick");
    args = {"cherry-pick", "--continue"};
  } else {
    log_info("finalize_if_resolved: dispatching continue_revert");
    args = {"revert", "--continue"};
  }
  // The prepared messages stand: no editor may wait for a user.
  auto command = tw2::git::git_command_env(
      tw2::git::git_command_args_from_vec(tw2::git::new_git_command(project.git_handles, dir), std::move(args)),
      "GIT_EDITOR", "true");
  auto ran = tw2::git::run_git_command(std::move(command), cancel);
  if (!ran) return std::unexpected(ran.error().display());
  return true;
}

}  // namespace

std::vector<std::string> clone_target_findings(const std::string& path) {
  std::vector<std::string> findings;
  const fs::path target(path);
  if (path.empty() || target.is_relative()) return {"the target folder must be an absolute path: " + path};
  std::error_code ec;
  auto status = fs::symlink_status(target, ec);
  if (fs::exists(status)) {
    if (fs::is_symlink(status))
      findings.push_back("the target is a symbolic link: " + path);
    else if (!fs::is_directory(status))
      findings.push_back("the target is a file: " + path);
    else if (!fs::is_empty(target, ec))
      findings.push_back("the target folder is not empty: " + path);
    return findings;
  }
  const fs::path parent = target.parent_path();
  if (!fs::is_directory(parent, ec))
    findings.push_back("the parent folder does not exist: " + parent.string());
  else if (::access(parent.c_str(), W_OK | X_OK) != 0)
    findings.push_back("the parent folder is not writable: " + parent.string());
  return findings;
}

void install_main_commands(dispatch::Dispatcher& d, AppState& state) {
  d.set_body("set_viewed_branch", [&state](const CommandArgs& a) -> CommandResult {
    const std::string id = project_id(a);
    auto branch = optional_text(a, "branch");
    auto repo = optional_text(a, "repo");
    auto target = find_target(state, id, repo);
    if (!target) return error(target.error());
    if (target->project->kind != ProjectKind::Git)
      return error(dispatch::Dispatcher::not_available_text("set_viewed_branch"));
    if (branch) {
      auto branches = tw2::git::list_git_branches(target->project->git_handles, target->dir);
      if (!branches) return error(branches.error().display());
      bool known = std::any_of(branches->begin(), branches->end(), [&](const auto& b) { return b.name == *branch; });
      if (!known) return error("branch `" + *branch + "` not found");
    }
    state.set_viewed_branch(id, repo, std::move(branch));
    return nullptr;
  });
  d.set_body("finalize_if_resolved", [&state](const CommandArgs& a) -> CommandResult {
    auto target = find_target(state, project_id(a), optional_text(a, "repo"));
    if (!target) return error(target.error());
    if (target->project->kind != ProjectKind::Git)
      return error(dispatch::Dispatcher::not_available_text("finalize_if_resolved"));
    auto done = finalize_git(*target->project, target->dir);
    if (!done) return error(done.error());
    return *done;
  });
  d.set_body("preflight_vossel_clone", [](const CommandArgs& a) -> CommandResult {
    // Without a sign-in store and a server link in this build, the freshness
    // step and the dry run cannot run; like their failures, that only logs.
    tw2::logging::log(tw2::logging::Level::Warn, "vossel",
                      "vossel ensure_fresh before clone preflight failed (continuing): not signed in", {});
    tw2::logging::log(tw2::logging::Level::Warn, "vossel",
                      "vossel clone preflight could not run (continuing): no server connection in this build", {});
    return clone_target_findings(a.get("path")->get<std::string>());
  });
  d.set_body("get_browser_page", [&state](const CommandArgs& a) -> CommandResult {
    const std::string id = project_id(a);
    auto project = state.get_open_project(id);
    if (!project) return error("project " + id + " is not open");
    if (!project->browser_tree) return error("the project's tree is not loaded");
    tw2::command_helpers::BrowserQuery q;
    q.path = a.get("path")->get<std::string>();
    q.drill_down = a.get("drillDown")->get<bool>();
    q.folder_sort_field = a.get("folderSortField")->get<std::string>();
    q.folder_sort_direction = a.get("folderSortDirection")->get<std::string>();
    q.file_sort_field = a.get("fileSortField")->get<std::string>();
    q.file_sort_direction = a.get("fileSortDirection")->get<std::string>();
    q.filter_text = a.get("filterText")->get<std::string>();
    q.hide_hidden = a.get("hideHidden")->get<bool>();
    q.offset = a.get("offset")->get<std::uint64_t>();
    q.limit = a.get("limit")->get<std::uint64_t>();
    auto page = tw2::command_helpers::browse_page(*project->browser_tree, q);
    if (!page) return error(page.error());
    return tw2::command_helpers::browser_page_json(*page);
  });
}

}  // namespace tw2::desktop
