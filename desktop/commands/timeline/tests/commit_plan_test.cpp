/*
 * Checks how counts of checked files and rows of repositories turn into a commit plan, first in
 * build_commit_plan alone, then through the get_commit_plan command. A table of cases fixes which
 * submodules each repository's commit takes, whether it commits and what blocks it. The command
 * tests add the JSON reply, the refusal of bad ids and counts, and the row cache in
 * timeline->row_cache, which the command fills when it holds no rows for the current opening of
 * the project.
 */
#include <gtest/gtest.h>

#include "timeline_fixture.hpp"
#include "tw2/commands/timeline/submodules.hpp"

namespace tw2::commands::timeline::test {
namespace {

using Strings = std::vector<std::string>;
using Rel = git::SubmoduleRelation;

// The defaults describe a loaded submodule in step with its parent, so a case spells out just what
// differs. The root is a row too, with an empty path.
git::RepoRow row(std::string path, Rel relation = Rel::Same, bool merging = false,
                 git::SubmoduleRowState state = git::SubmoduleRowState::Loaded) {
  git::RepoRow r;
  r.path = std::move(path);
  r.relation = relation;
  r.merging = merging;
  r.state = state;
  return r;
}

CommitPlanStep step(Strings takes, bool commits, Strings blocked = {}) { return {std::move(takes), commits, std::move(blocked)}; }

TEST(CommitPlanRules, TheCasesOfThePlan) {
  struct Case {
    const char* name;
    CommitPlanInput input;
    std::vector<git::RepoRow> rows;
    // True in these cases when a repository below the page's own commits as well, or when `first`
    // is set, even with the root alone.
    bool stacked;
    // A loaded repository at or below the page gets an entry even if it has nothing to do. Rows
    // that are not loaded, and the root when the page is "a", get none.
    std::map<std::string, CommitPlanStep> steps;
  };
  auto in = [](std::map<std::string, std::uint64_t> checked, bool take = true, bool stuck = false, bool first = false,
               std::string page = "") {
    return CommitPlanInput{std::move(page), std::move(checked), take, stuck, first};
  };
  // Take "nested": a/b has 1 checked file, so it commits. Its parent a is Same with nothing
  // checked, yet commits because it takes a/b. The root then takes a, which is about to move, and
  // c, which is already ahead, while c itself commits nothing.
  const std::vector<Case> cases = {
      {"root only", in({{"", 3}}), {row("")}, false, {{"", step({}, true)}}},
      {"pushes first", in({{"", 3}}, true, false, true), {row("")}, true, {{"", step({}, true)}}},
      {"nothing checked", in({{"", 0}}), {row("")}, false, {{"", step({}, false)}}},
      {"ahead submodule", in({}), {row(""), row("lib", Rel::Ahead)}, false,
       {{"", step({"lib"}, true)}, {"lib", step({}, false)}}},
      {"ahead and checked", in({{"lib", 2}}), {row(""), row("lib", Rel::Ahead)}, true,
       {{"", step({"lib"}, true)}, {"lib", step({}, true)}}},
      {"same and checked", in({{"lib", 1}}), {row(""), row("lib")}, true,
       {{"", step({"lib"}, true)}, {"lib", step({}, true)}}},
      {"same, nothing", in({}), {row(""), row("lib")}, false, {{"", step({}, false)}, {"lib", step({}, false)}}},
      {"behind never taken", in({{"lib", 1}}), {row(""), row("lib", Rel::Behind)}, true,
       {{"", step({}, false)}, {"lib", step({}, true)}}},
      {"take off", in({{"lib", 1}}, false), {row(""), row("lib", Rel::Ahead)}, true,
       {{"", step({}, false)}, {"lib", step({}, true)}}},
      {"page stuck", in({}, true, true), {row(""), row("lib", Rel::Ahead)}, false,
       {{"", step({}, false, {"lib"})}, {"lib", step({}, false)}}},
      {"merging submodule", in({}), {row(""), row("a", Rel::Ahead, true), row("a/b", Rel::Ahead)}, false,
       {{"", step({"a"}, true)}, {"a", step({}, false, {"a/b"})}, {"a/b", step({}, false)}}},
      {"nested", in({{"a/b", 1}}), {row(""), row("a", Rel::Same), row("a/b", Rel::Ahead), row("c", Rel::Ahead)}, true,
       {{"", step({"a", "c"}, true)}, {"a", step({"a/b"}, true)}, {"a/b", step({}, true)}, {"c", step({}, false)}}},
      {"page inside", in({}, true, false, false, "a"), {row(""), row("a"), row("a/b", Rel::Ahead)}, false,
       {{"a", step({"a/b"}, true)}, {"a/b", step({}, false)}}},
      {"not loaded", in({}), {row(""), row("lib", Rel::Ahead, false, git::SubmoduleRowState::NotLoaded)}, false,
       {{"", step({}, false)}}},
  };
  for (const auto& c : cases) {
    auto plan = build_commit_plan(c.input, c.rows);
    EXPECT_EQ(plan.stacked, c.stacked) << c.name;
    EXPECT_EQ(plan.steps, c.steps) << c.name;
  }
}

TEST_F(TimelineTest, TheCommitPlanCommand) {
  auto root = add_repo(make_repo(tmp.path() / "repo"));
  // Starts empty, so the first plan has to load the rows itself; the read after it proves that
  // they were stored.
  timeline->row_cache = std::make_shared<RepoRowCache>();
  json plan = h.ok("get_commit_plan", args({{"checked", {{"", 3}}}}));
  EXPECT_EQ(plan, (json{{"route", "single"}, {"steps", {{"", {{"takes", json::array()}, {"commits", true}, {"blocked", json::array()}}}}}}));
  EXPECT_TRUE(timeline->row_cache->read(kGitProject, root));
  EXPECT_EQ(h.error("get_commit_plan", args({{"checked", {{"../x", 1}}}})), "Invalid repository id: ../x");
  EXPECT_EQ(h.error("get_commit_plan", args({{"checked", json::object()}, {"pageRepo", "a//b"}})),
            "Invalid repository id: a//b");
  // A negative count is a wrong value of the right type; anything but an integer is a wrong type.
  const struct {
    json value;
    const char* reason;
  } bad_counts[] = {
      {json(-1), "invalid value: integer `-1`, expected u64"},
      {json(1.5), "invalid type: floating point `1.5`, expected u64"},
      {json("x"), "invalid type: string \"x\", expected u64"},
  };
  for (const auto& c : bad_counts)
    EXPECT_EQ(h.error("get_commit_plan", args({{"checked", {{"", c.value}}}})),
              std::string("invalid args `checked` for command `get_commit_plan`: ") + c.reason)
        << c.value.dump();
  // A backslash-separated name counts for the repository with "/" in its place.
  timeline->row_cache->store(kGitProject, root, {row(""), row("a/b", Rel::Ahead)});
  // The repository on disk has no submodule, so a step for a/b can come only from the rows stored
  // just above.
  plan = h.ok("get_commit_plan", args({{"checked", {{"a\\b", 1}}}}));
  EXPECT_EQ(plan["route"], "stacked");
  EXPECT_EQ(plan["steps"]["a/b"]["commits"], true);
}

// The rows belong to one opening of the project: opened again (here over a
// folder that now holds a submodule), the plan loads them afresh instead of
// reading what the earlier opening stored.
TEST_F(TimelineTest, TheCommitPlanReadsNoRowsOfAnEarlierOpening) {
  // Git by default refuses to clone a submodule over the file transport, which `submodule add`
  // with a local path needs.
  git_ok(tmp.path(), {"config", "--global", "protocol.file.allow", "always"});
  timeline->row_cache = std::make_shared<RepoRowCache>();
  add_repo(make_repo(tmp.path() / "plain"));
  // Leaves a single root row in the cache. The same cache object serves both openings, so a plan
  // that reused this row would lack "lib".
  EXPECT_EQ(h.ok("get_repo_rows", args()).size(), 1u);
  const fs::path lib = make_repo(tmp.path() / "lib");
  const fs::path super = make_repo(tmp.path() / "super");
  git_ok(super, {"submodule", "add", "-q", lib.string(), "lib"});
  commit_all(super, "add lib");
  auto reopened = add_repo(super);
  json plan = h.ok("get_commit_plan", args({{"checked", {{"lib", 1}}}}));
  EXPECT_TRUE(plan["steps"].contains("lib")) << plan.dump();
  auto cached = timeline->row_cache->read(kGitProject, reopened);
  ASSERT_TRUE(cached);
  // The root and lib.
  EXPECT_EQ(cached->size(), 2u);
}

}  // namespace
}  // namespace tw2::commands::timeline::test
