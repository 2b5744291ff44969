// The commit plan: whether a commit from one repository's page is a single
// commit or a stack from the deepest repositories upwards, and what each
// repository records of its submodules.

#include <algorithm>

#include "command_support.hpp"
#include "tw2/commands/timeline/submodules.hpp"
#include "tw2/dispatch/arg_readers.hpp"
#include "tw2/git_service/repo_path_helpers.hpp"
#include "tw2/settings/application_settings.hpp"
#include "tw2/vcs/repo_paths.hpp"

namespace tw2::commands::timeline {

using dispatch::CommandArgs;
using dispatch::CommandResult;
using nlohmann::json;
using support::fail;

// Plans the nested repositories from the deepest up and the page's repository last. Each step
// looks up the finished steps of its children, so the order is what makes the result right: a
// child planned after its parent would look as if it did not commit.
CommitPlan build_commit_plan(const CommitPlanInput& input, const std::vector<git::RepoRow>& rows) {
  std::vector<git_service::NestedRow> subs;
  auto row_pos = rows.cbegin();
  while (auto sub = git_service::next_nested_row_inside(row_pos, rows.cend(), input.page_repo))
    subs.push_back(std::move(*sub));
  std::vector<std::string> order;
  for (const auto& s : subs) order.push_back(s.id);
  // More path parts come first, and equal depths are ordered by bytes: "libs/a/b", then "apps/x",
  // then "libs/a". The fixed tie-break keeps the plan independent of the order of the rows.
  std::stable_sort(order.begin(), order.end(), [](const std::string& a, const std::string& b) {
    const auto pa = vcs::count_path_parts(a), pb = vcs::count_path_parts(b);
    return pa != pb ? pa > pb : a < b;
  });
  // The page's repository is planned last: it holds all the others.
  order.push_back(input.page_repo);
  auto checked = [&](const std::string& id) {
    // An id that is missing and one with a count of 0 both mean that nothing is checked.
    auto it = input.checked.find(id);
    return it != input.checked.end() && it->second > 0;
  };
  CommitPlan plan;
  for (const auto& x : order) {
    // Stays null when no row has this path; the repository then counts as not merging.
    const git::RepoRow* own = nullptr;
    for (const auto& row : rows)
      if (row.path == x) {
        own = &row;
        break;
      }
    // The caller's pageStuck flag applies to the page's repository alone; a nested one is stuck
    // only through its own row.
    const bool stuck = (own && own->merging) || (x == input.page_repo && input.page_stuck);
    std::vector<std::string> children;
    if (input.take) {
      auto commits = [&](const std::string& id) {
        // A repository without a step yet reads as not committing.
        auto step = plan.steps.find(id);
        return step != plan.steps.end() && step->second.commits;
      };
      // The scan starts again at the first nested row for each repository, as each one looks for
      // its own children.
      auto pos = subs.cbegin();
      while (auto child = git_service::next_taken_child(pos, subs.cend(), order, x, commits))
        children.push_back(std::move(*child));
    }
    CommitPlanStep step;
    if (stuck) {
      // The children a stuck repository would have taken are listed as blocked, and commits keeps
      // its default value.
      step.blocked = std::move(children);
    } else {
      // Taking a child is reason enough to commit. With only files in "a/b" checked and take on,
      // "a/b" commits, so "a" takes it and commits, and then the page's repository does the same.
      step.commits = checked(x) || !children.empty();
      step.takes = std::move(children);
    }
    plan.steps[x] = std::move(step);
  }
  // Three things make the route stacked: a push that goes first, a checked file outside the page's
  // repository, or a nested repository that commits. Checked counts of {"": 3, "a": 0} on the root
  // page, with no push first, stay single.
  plan.stacked = input.pushes_first;
  for (const auto& [id, count] : input.checked)
    if (id != input.page_repo && count > 0) plan.stacked = true;
  for (const auto& [id, step] : plan.steps)
    if (id != input.page_repo && step.commits) plan.stacked = true;
  return plan;
}

nlohmann::ordered_json commit_plan_json(const CommitPlan& plan) {
  nlohmann::ordered_json out;
  out["route"] = plan.stacked ? "stacked" : "single";
  nlohmann::ordered_json steps = nlohmann::ordered_json::object();
  for (const auto& [id, step] : plan.steps) {
    nlohmann::ordered_json s;
    s["takes"] = step.takes;
    s["commits"] = step.commits;
    s["blocked"] = step.blocked;
    steps[id] = std::move(s);
  }
  out["steps"] = std::move(steps);
  return out;
}

namespace {

// Validates the arguments before it resolves the project, so a malformed request gets its argument
// error even when the project is not open.
CommandResult get_commit_plan(const TimelineEnv& env, const CommandArgs& a) {
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  auto page = dispatch::read_opt_string(a, "pageRepo");
  if (!page) return std::unexpected(page.error());
  const json* checked_value = a.get("checked");
  if (!checked_value) return std::unexpected(dispatch::arg_error(a, "checked", "missing required key checked"));
  auto take = dispatch::read_opt_bool(a, "take");
  if (!take) return std::unexpected(take.error());
  auto stuck = dispatch::read_opt_bool(a, "pageStuck");
  if (!stuck) return std::unexpected(stuck.error());
  auto first = dispatch::read_opt_bool(a, "pushesFirst");
  if (!first) return std::unexpected(first.error());
  // A missing map was reported above, but its type is looked at only here, after the optional
  // flags have been read.
  if (!checked_value->is_object())
    return std::unexpected(dispatch::arg_error(a, "checked", dispatch::type_error_text(*checked_value, "a map")));
  std::map<std::string, std::uint64_t> raw;
  for (auto it = checked_value->begin(); it != checked_value->end(); ++it) {
    if (auto fault = dispatch::unsigned_fault(it.value(), UINT64_MAX, "u64"))
      return std::unexpected(dispatch::arg_error(a, "checked", *fault));
    raw[it.key()] = it.value().get<std::uint64_t>();
  }
  CommitPlanInput input;
  auto page_id = vcs::parse_repository_id(page->value_or(""));
  if (!page_id) return fail(page_id.error().display());
  input.page_repo = *page_id;
  for (const auto& [name, count] : raw) {  // bytewise order: a later name wins a clash
    auto key = vcs::parse_repository_id(name);
    if (!key) return fail(key.error().display());
    input.checked[*key] = count;
  }
  // An absent take differs from false: only then is the user's setting read, and a setting that is
  // not there counts as true.
  input.take = take->has_value()
                   ? **take
                   : settings::load_application_settings(env.ops->data_dir / "application.ini").link_submodules.value_or(true);
  input.page_stuck = stuck->value_or(false);
  input.pushes_first = first->value_or(false);
  // The root is resolved whichever page asked, because the rows are loaded and cached for the
  // project as a whole.
  auto root = support::resolve(env, *id, std::string());
  if (!root) return std::unexpected(root.error());
  std::optional<std::vector<git::RepoRow>> rows = env.row_cache ? env.row_cache->read(*id, root->git) : std::nullopt;
  if (!rows) {
    auto loaded = load_project_repo_rows(env, *root, *id);
    if (!loaded) return fail(loaded.error());
    // Stored before the next statement moves the rows out of loaded.
    if (env.row_cache) env.row_cache->store(*id, root->git, *loaded);
    rows = std::move(*loaded);
  }
  return commit_plan_json(build_commit_plan(input, *rows));
}

}  // namespace

void install_commit_plan_command(dispatch::Dispatcher& d, std::shared_ptr<const TimelineEnv> env) {
  d.set_body("get_commit_plan", [env](const CommandArgs& a) { return get_commit_plan(*env, a); });
}

}  // namespace tw2::commands::timeline
