/*
 * Turns the arguments of the stacked commands into checked, ordered work per repository. For
 * commit and sync, the arguments are read, the scope is resolved and the sections are handed to
 * the project's stack planner through a small adapter. The other helpers work on single sections:
 * they check that a repository belongs to the scope, rewrite project paths relative to it, order
 * the plans and word the errors. Repository ids are "/"-separated paths below the project, and the
 * empty id stands for the root.
 */
#include "stacked_plans.hpp"

#include <algorithm>

#include "tw2/commands/vcs/vcs_projects.hpp"
#include "tw2/dispatch/arg_readers.hpp"
#include "tw2/git_service/repo_path_helpers.hpp"

namespace tw2::commands::stacked {

// A CommandError holds either finished text, which is passed on unchanged, or a VcsError, which is
// rendered with `display()`.
std::string stacked_error_text(const operations::CommandError& error) {
  if (const auto* text = std::get_if<std::string>(&error)) return *text;
  return std::get<tw2::vcs::VcsError>(error).display();
}

dispatch::ArgResult<StackedCommitArgs> read_stacked_commit_args(const dispatch::CommandArgs& a) {
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  auto page_repo = dispatch::read_opt_string(a, "pageRepo");
  if (!page_repo) return std::unexpected(page_repo.error());
  auto message = dispatch::read_string(a, "message");
  if (!message) return std::unexpected(message.error());
  auto sections = dispatch::read_repo_selections(a, "sections");
  if (!sections) return std::unexpected(sections.error());
  auto accept = dispatch::read_opt_string_list(a, "ignoreAccept");
  if (!accept) return std::unexpected(accept.error());
  auto decline = dispatch::read_opt_string_list(a, "ignoreDecline");
  if (!decline) return std::unexpected(decline.error());
  auto take_versions = dispatch::read_opt_bool(a, "takeVersions");
  if (!take_versions) return std::unexpected(take_versions.error());
  StackedCommitArgs args;
  args.project_id = std::move(*id);
  args.page_repo = std::move(*page_repo);
  args.message = std::move(*message);
  args.sections = std::move(*sections);
  // A missing list and an empty one mean the same from here on, whereas `take_versions` stays
  // optional and leaves its default to the caller.
  args.accepted_ignore_ids = std::move(*accept).value_or(std::vector<std::string>{});
  args.declined_ignore_ids = std::move(*decline).value_or(std::vector<std::string>{});
  args.take_versions = *take_versions;
  if (!a.window.empty()) args.window = a.window;
  return args;
}

std::expected<operations::RepoHandle, std::string> resolve_stacked_scope(const vcs::VcsCommandEnv& env,
                                                                         const StackedCommitArgs& args) {
  std::optional<std::string> scope_arg = args.page_repo;
  // An empty "pageRepo" means the same as a missing one: the project's root repository, and with
  // it the whole project.
  if (scope_arg && scope_arg->empty()) scope_arg.reset();
  auto scope = vcs::resolve_project_repo(env, args.project_id, scope_arg);
  if (!scope) return std::unexpected(stacked_error_text(scope.error()));
  if (auto git = vcs::require_git(*scope); !git) return std::unexpected(std::move(git.error()));
  return std::move(*scope);
}

namespace {

// The project's Git repositories as the commit plan sees them.
class PlanProject final : public projects::StackProject {
 public:
  // Keeps only a reference to `env`, so the object must not outlive it; `plan_commit_stack` uses
  // it as a local for the length of one call.
  PlanProject(const vcs::VcsCommandEnv& env, std::string project_id, std::string name)
      : env_(env), project_id_(std::move(project_id)), name_(std::move(name)) {}
  std::string project_name() const override { return name_; }
  std::expected<std::shared_ptr<git_service::GitRepoService>, std::string> git_repo(const std::string& id) override {
    // The resolver takes no value for the root, where the planner passes an empty id.
    auto handle = vcs::resolve_project_repo(env_, project_id_, id.empty() ? std::nullopt : std::optional(id));
    if (!handle) return std::unexpected(stacked_error_text(handle.error()));
    if (!handle->git) return std::unexpected(std::string(vcs::kGitOnlyText));
    return handle->git;
  }
  std::vector<std::pair<std::string, std::shared_ptr<git_service::GitRepoService>>> git_repositories() override {
    std::vector<std::pair<std::string, std::shared_ptr<git_service::GitRepoService>>> out;
    // If the repositories cannot be listed, the result is an empty list instead of an error.
    // Repositories without a Git service are left out.
    if (auto all = env_.projects->all_repos(project_id_))
      for (auto& r : *all)
        if (r.git) out.emplace_back(r.repo_id, r.git);
    return out;
  }

 private:
  const vcs::VcsCommandEnv& env_;
  std::string project_id_, name_;
};

}  // namespace

std::expected<std::vector<projects::StackPlanEntry>, std::string> plan_commit_stack(
    const vcs::VcsCommandEnv& env, const operations::RepoHandle& scope,
    const std::vector<dispatch::RepoSelectionArg>& sections, bool take_versions) {
  PlanProject project(env, scope.project_id, scope.project_name);
  std::vector<std::string> change_list;
  // The "/" in the prefix keeps siblings out: scope "libs" takes "libs" and "libs/core" but not
  // "libs-old". An empty scope takes every Git repository.
  for (const auto& [repo_id, _] : project.git_repositories())
    if (scope.repo_id.empty() || repo_id == scope.repo_id || repo_id.starts_with(scope.repo_id + "/"))
      change_list.push_back(repo_id);
  std::vector<projects::StackSection> stack;
  // The paths mean opposite things in the two modes: with All they are the exceptions left out of
  // the commit, otherwise they are the files chosen for it.
  for (const auto& s : sections)
    stack.push_back({s.repo, s.selection.mode == dispatch::CommitSelection::Mode::All
                                 ? projects::CommitSelection(projects::SelectionAll{s.selection.paths})
                                 : projects::CommitSelection(projects::SelectionPaths{s.selection.paths})});
  return projects::commit_repository_stack(project, change_list, stack, take_versions, scope.repo_id);
}

// "libs/core" gives "core", and an id without "/" is returned whole.
std::string repo_label(const std::string& repo_id, const std::string& fallback) {
  if (repo_id.empty()) return fallback;
  const auto slash = repo_id.rfind('/');
  return slash == std::string::npos ? repo_id : repo_id.substr(slash + 1);
}

std::string join_labels(const std::vector<std::string>& labels) {
  std::string out;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    // For three labels, i = 1 adds ", " and i = 2, the last, adds " and ", which gives "a, b and
    // c". A single label gets no separator.
    if (i > 0) out += i + 1 == labels.size() ? " and " : ", ";
    out += labels[i];
  }
  return out;
}

// `seen` belongs to the caller and has to be the same set for all sections of one call, otherwise
// repeats go unnoticed. It holds the resolved ids, so two spellings that resolve to one repository
// count as a repeat.
std::expected<operations::RepoHandle, std::string> validate_section_repo(const vcs::VcsCommandEnv& env,
                                                                          const operations::RepoHandle& scope,
                                                                          const std::string& repo_id,
                                                                          std::set<std::string>& seen) {
  auto repo = vcs::resolve_project_repo(env, scope.project_id, repo_id.empty() ? std::nullopt : std::optional(repo_id));
  if (!repo) {
    const auto& e = repo.error();
    if (const auto* text = std::get_if<std::string>(&e)) return std::unexpected(*text);
    return std::unexpected(std::get<tw2::vcs::VcsError>(e).display());
  }
  const std::string label = repo_label(repo->repo_id, scope.project_name);
  // Checked before the insert, so a repository outside the scope never enters `seen`.
  if (!git_service::is_same_or_inside(scope.repo_id, repo->repo_id)) return std::unexpected(label + " is not part of this list of changes.");
  if (!seen.insert(repo->repo_id).second) return std::unexpected(label + " is listed twice.");
  return std::move(*repo);
}

namespace {

// Plain names only; the rest after the repository's parts.
std::optional<std::string> path_within_repo(const std::string& path, const std::string& repo_id) {
  // Only project-relative paths are accepted; an empty or absolute one yields no value.
  if (path.empty() || path.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  bool first = true;
  // The bound is inclusive so that a trailing "/" ends in one last empty part, which is dropped
  // below. After the final part `start` is size + 1 and the loop ends.
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    // Refused wherever it stands, because the parts are compared by name and ".." could lead back
    // out of the repository.
    if (part == "..") return std::nullopt;
    // A leading "." is refused, while a later one is skipped along with empty parts: "a/./b//c"
    // becomes a, b, c, but "./a" yields no value.
    if (part == "." && first) return std::nullopt;
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    first = false;
    start = end + 1;
  }
  if (parts.empty()) return std::nullopt;
  std::vector<std::string> prefix;
  for (std::size_t s = 0; !repo_id.empty() && s <= repo_id.size();) {
    auto e = repo_id.find('/', s);
    if (e == std::string::npos) e = repo_id.size();
    prefix.push_back(repo_id.substr(s, e - s));
    s = e + 1;
  }
  // Whole parts are compared, so for "libs/core" the path "libs/core/src/a.c" passes and
  // "libs/core2/a.c" does not. The path "libs/core" itself fails the size test, as nothing would
  // remain after the prefix. That test also comes first to keep std::equal from reading past the
  // end of `parts`.
  if (parts.size() <= prefix.size() || !std::equal(prefix.begin(), prefix.end(), parts.begin())) {
    if (!prefix.empty()) return std::nullopt;
  }
  std::string rest;
  for (std::size_t i = prefix.size(); i < parts.size(); ++i) rest += (rest.empty() ? "" : "/") + parts[i];
  // Converted only after the comparison, which therefore works on the bytes as they came in.
  return dispatch::lossy_text(rest);
}

}  // namespace

// The two modes treat a path outside the repository differently. A chosen file that cannot be
// committed here must be reported, so the first one ends the call with an error; an exception that
// lies elsewhere has no effect on this repository and is skipped.
std::expected<projects::CommitSelection, std::string> scope_selection_to_repo(const dispatch::CommitSelection& selection,
                                                                              const std::string& repo_id) {
  std::vector<std::string> out;
  if (selection.mode == dispatch::CommitSelection::Mode::Paths) {
    for (const auto& p : selection.paths) {
      auto inside = path_within_repo(p, repo_id);
      if (!inside) return std::unexpected(p + " is not inside " + repo_label(repo_id, "the project") + ".");
      out.push_back(std::move(*inside));
    }
    return projects::SelectionPaths{std::move(out)};
  }
  for (const auto& p : selection.paths)
    if (auto inside = path_within_repo(p, repo_id)) out.push_back(std::move(*inside));
  return projects::SelectionAll{std::move(out)};
}

// Plans without paths are dropped first. The ids "", "b", "a" and "a/x" have depths 0, 1, 1 and 2
// and come out as "a/x", "a", "b", "", so a nested repository is handled before its parents.
std::vector<StackedPlan> processing_order(std::vector<StackedPlan> plans) {
  std::erase_if(plans, [](const StackedPlan& p) { return p.paths.empty(); });
  auto depth = [](const std::string& id) {
    return id.empty() ? std::size_t{0} : static_cast<std::size_t>(std::count(id.begin(), id.end(), '/')) + 1;
  };
  std::stable_sort(plans.begin(), plans.end(), [&](const StackedPlan& a, const StackedPlan& b) {
    if (depth(a.repo_id) != depth(b.repo_id)) return depth(a.repo_id) > depth(b.repo_id);
    return a.repo_id < b.repo_id;
  });
  return plans;
}

// For "libs" with the message "Disk full.", `done` {"a", "b"} and `already` "Already stashed", the
// text becomes "libs: Disk full. Already stashed: a and b.". A root failure gets no id in front.
tw2::vcs::VcsError stacked_step_error(const std::string& repo_id, tw2::vcs::VcsError error,
                                      const std::vector<std::string>& done, std::string_view already) {
  // A root failure with nothing done before it has nothing to add, so the error goes back
  // untouched.
  if (repo_id.empty() && done.empty()) return error;
  std::string message = error.user_message();
  if (!repo_id.empty()) message = repo_id + ": " + message;
  if (!done.empty()) message += " " + std::string(already) + ": " + join_labels(done) + ".";
  // The error is moved from only here, after its sentence has been copied into `message`.
  return std::move(error).with_user_message(std::move(message));
}

}  // namespace tw2::commands::stacked
