// Each write action on a real repository whose slices are all loaded: it
// announces the slices it changed (and only slices of its reload list), and
// the slices it left behind agree with what git itself reports.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "service_fixture.hpp"
#include "tw2/git/text.hpp"
#include "tw2/git_service/actions/abort_in_progress.hpp"
#include "tw2/git_service/actions/branch_flow.hpp"
#include "tw2/git_service/actions/commit.hpp"
#include "tw2/git_service/actions/merge_into_current.hpp"
#include "tw2/git_service/actions/push_fetch.hpp"
#include "tw2/git_service/actions/restore_from_commit.hpp"
#include "tw2/git_service/actions/revert_files.hpp"
#include "tw2/git_service/actions/stash_actions.hpp"
#include "tw2/git_service/actions/submodule_actions.hpp"
#include "tw2/git_service/state_refresh.hpp"

namespace tw2::git_service::test {
namespace {

// load_all loads all of these before an action runs, and the push case loads them once more.
// expect_slices_match_git reads its slices from this set; only Sparse is loaded without being
// compared there.
constexpr SliceKind kEverySlice[] = {SliceKind::History,  SliceKind::Changes,   SliceKind::Branches, SliceKind::Tree,
                                     SliceKind::RepoInfo, SliceKind::PullState, SliceKind::Sparse};

// A clone of a bare origin with a second branch, and a second clone that
// moves the origin on; every slice of the clone's service loaded.
struct PublicationRepo {
  // Declared first so that it is destroyed last: the service below must be gone before the folders
  // it works in are removed.
  TempDir tmp;
  fs::path origin, repo, other;
  std::string first;  // the commit before the clone's last one
  // Shared with the service, which publishes into it while the tests read it. take() hands over
  // what was published so far, so where it is called decides which events a test sees.
  std::shared_ptr<PublishedEvents> events = std::make_shared<PublishedEvents>();
  std::unique_ptr<GitRepoService> service;

  // Leaves repo and other as equal clones of origin, with main tracking origin/main and nothing to
  // pull or push. A case that needs a difference makes it in its before step.
  PublicationRepo() {
    const fs::path seed = make_repo(tmp.path() / "seed");
    write_file(seed / "art/hero.png", "v1");
    first = commit_all(seed, "hero v1");
    write_file(seed / "art/hero.png", "v2");
    write_file(seed / "docs/guide.md", "guide");
    commit_all(seed, "hero v2");
    // side stops one commit before main, without docs/guide.md and with art/hero.png still at
    // "v1". Switching from main to side therefore changes the files, the history and the HEAD
    // commit at once.
    git_ok(seed, {"branch", "side", first});
    origin = make_bare_clone(seed, tmp.path() / "origin.git");
    repo = tmp.path() / "repo";
    other = tmp.path() / "other";
    git_ok(tmp.path(), {"clone", "-q", origin.string(), repo.string()});
    git_ok(tmp.path(), {"clone", "-q", origin.string(), other.string()});
    service = make_service(repo, events);
  }

  ::testing::AssertionResult load_all() {
    if (auto r = reload_state_after_head_change(*service, kEverySlice); !r)
      return ::testing::AssertionFailure() << r.error().display();
    // Loading publishes events of its own. They are discarded here, so that what is taken after
    // the action comes from the action alone.
    events->take();
    return ::testing::AssertionSuccess();
  }

  std::set<std::string> git_set(std::vector<std::string> args, bool status_lines = false) {
    std::set<std::string> out;
    const std::string text = git_ok(repo, std::move(args));
    for (auto line : git::lines(text)) {
      if (status_lines && line.size() > 3) line = line.substr(3);
      std::string_view t = git::trim(line);
      if (!t.empty()) out.emplace(t);
    }
    return out;
  }
};

// Returns void because the ASSERT macros need that. A fatal failure here leaves only this
// function, so the calling loop still goes on to its next case.
void expect_slices_match_git(PublicationRepo& r) {
  GitRepoState& state = r.service->state();
  auto changes = read_state_slice_clone(*r.service);
  ASSERT_TRUE(changes);
  EXPECT_EQ(changes_listed_paths(*changes), r.git_set({"status", "--porcelain", "--untracked-files=all"}, true));
  EXPECT_EQ(changes->head_commit, git_line(r.repo, {"rev-parse", "HEAD"}));

  auto tree = state.tree.read();
  ASSERT_TRUE(tree);
  // The expected names come from the HEAD commit, not from the index. A file that is added but not
  // committed, such as .gitmodules after adding a submodule, must therefore not show up as a File
  // node.
  std::set<std::string> tree_files;
  for (const TreeNode& node : tree->nodes)
    if (node.kind == git::TreeNodeKind::File) tree_files.insert(node.path);
  EXPECT_EQ(tree_files, r.git_set({"ls-tree", "-r", "--name-only", "HEAD"}));

  auto branches = state.branches.read();
  ASSERT_TRUE(branches);
  std::set<std::string> names;
  // Stays empty if no branch is marked current. An empty optional equals no string, so the
  // comparison below then fails even when git prints an empty name.
  std::optional<std::string> current;
  for (const auto& b : *branches) {
    names.insert(b.name);
    if (b.is_current) current = b.name;
  }
  // refs/remotes/origin/HEAD is a symbolic ref, not a branch of its own. Its short name may come
  // out as "origin" or as "origin/HEAD", so both are dropped before comparing.
  std::set<std::string> refs = r.git_set({"for-each-ref", "--format=%(refname:short)", "refs/heads", "refs/remotes"});
  refs.erase("origin");
  refs.erase("origin/HEAD");
  EXPECT_EQ(names, refs);
  EXPECT_EQ(current, git_line(r.repo, {"branch", "--show-current"}));
  for (const auto& b : *branches) {
    // A branch without an upstream is skipped because @{upstream} could not be resolved for it.
    if (!b.is_current || !b.upstream) continue;
    // git prints the commits only HEAD has, a tab, then those only the upstream has. One unpushed
    // commit gives "1\t0". Absent counts are read as 0.
    EXPECT_EQ(std::to_string(b.ahead.value_or(0)) + "\t" + std::to_string(b.behind.value_or(0)),
              git_line(r.repo, {"rev-list", "--left-right", "--count", "HEAD...@{upstream}"}))
        << "the current branch's ahead and behind counts";
  }

  auto info = repo_info(state);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->current_branch, git_line(r.repo, {"branch", "--show-current"}));

  auto pull = state.pull_state.read();
  ASSERT_TRUE(pull);
  // Both counts need an upstream for the branch that is checked out after the action. That is why
  // the switch case creates side with --track instead of as a plain branch.
  EXPECT_EQ(std::to_string(pull->commits_to_pull), git_line(r.repo, {"rev-list", "--count", "HEAD..@{upstream}"}));
  EXPECT_EQ(std::to_string(pull->commits_to_push), git_line(r.repo, {"rev-list", "--count", "@{upstream}..HEAD"}));

  auto timeline = state.timeline.read();
  ASSERT_TRUE(timeline);
  // HEAD may be listed in either section, depending on whether it has been pushed, so the two are
  // searched together.
  std::set<std::string> shown;
  for (const auto* section : {&timeline->local_section, &timeline->remote_section})
    for (const auto& c : *section) shown.insert(c.commit.id);
  EXPECT_TRUE(shown.contains(git_line(r.repo, {"rev-parse", "HEAD"}))) << "the timeline shows HEAD";
}

// reloads is the upper bound and changed the lower bound on what an action may announce. A slice
// that is in reloads but not in changed may be announced or not; both pass.
struct PublicationCase {
  const char* name;
  // Runs before the slices are loaded, so its effects belong to the starting state and not to the
  // action. Calling an empty std::function throws, hence the check in the loop.
  std::function<void(PublicationRepo&)> before;  // may be empty
  std::function<git::GitExpected<void>(PublicationRepo&)> action;
  std::vector<SliceKind> reloads;  // the action's reload list
  std::vector<SliceKind> changed;  // what must be announced here
};

// Drops the success value and keeps the error, so that actions with different result types fit the
// one signature in PublicationCase.
template <class T>
git::GitExpected<void> as_void(git::GitExpected<T> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return {};
}

TEST(ActionPublication, EachActionAnnouncesTheSlicesItChangedAndTheyMatchGit) {
  using K = SliceKind;
  // Shared by the four stash cases. Stashing moves edits in and out of the working tree but leaves
  // HEAD where it is, so only Changes is required of them.
  const std::vector<K> stash_reload{K::History, K::Changes, K::Tree};
  const std::vector<PublicationCase> cases{
      {"stash save",
       [](PublicationRepo& r) { write_file(r.repo / "README.md", "edited\n"); },
       [](PublicationRepo& r) {
         // The edit made beforehand gives the stash something to save. Afterwards the working tree
         // is clean, so the list of changes goes from one path to none.
         return as_void(stash_save_action(*r.service, std::nullopt, std::string("wip"), false, ActionContext{}));
       },
       stash_reload,
       {K::Changes}},
      {"stash apply",
       [](PublicationRepo& r) {
         write_file(r.repo / "README.md", "edited\n");
         // Stashed through git before the load, so the slices start out clean and applying entry 0
         // makes README.md appear as a change.
         git_ok(r.repo, {"stash", "push", "-q"});
       },
       [](PublicationRepo& r) { return as_void(stash_apply_action(*r.service, 0)); },
       stash_reload,
       {K::Changes}},
      {"stash pop",
       [](PublicationRepo& r) {
         write_file(r.repo / "docs/guide.md", "edited\n");
         git_ok(r.repo, {"stash", "push", "-q"});
       },
       [](PublicationRepo& r) { return as_void(stash_pop_action(*r.service, 0)); },
       stash_reload,
       {K::Changes}},
      {"restore files from a commit",
       {},
       [](PublicationRepo& r) {
         // HEAD holds "v2" of this file and r.first holds "v1", so restoring it makes the file
         // differ from HEAD while HEAD itself does not move.
         return as_void(restore_files_from_commit(*r.service, ActionContext{}, r.first, {"art/hero.png"}, false));
       },
       {K::Changes, K::Tree},
       {K::Changes}},
      {"restore a version to another file",
       {},
       [](PublicationRepo& r) {
         return as_void(restore_file_version_action(*r.service, ActionContext{}, r.first, "art/hero.png",
                                                    "old/hero_v1.png", RestoreMode::Overwrite));
       },
       {K::Changes, K::Tree},
       {K::Changes}},
      {"revert files",
       [](PublicationRepo& r) { write_file(r.repo / "README.md", "edited\n"); },
       [](PublicationRepo& r) {
         return as_void(revert_files_action(*r.service, ActionContext{}, {"README.md"}));
       },
       {K::Changes, K::Tree},
       {K::Changes}},
      {"dissolve an unpushed commit",
       [](PublicationRepo& r) {
         // The commit puts main one ahead of origin/main. Dissolving it moves HEAD back, so the
         // ahead count goes from 1 to 0 and mine.txt leaves the HEAD tree; all five slices are
         // affected.
         write_file(r.repo / "mine.txt", "m");
         commit_all(r.repo, "mine");
       },
       [](PublicationRepo& r) {
         return dissolve_reset(*r.service, ActionContext{}, {git_line(r.repo, {"rev-parse", "HEAD"})});
       },
       {K::History, K::Changes, K::Tree, K::PullState, K::Branches},
       {K::History, K::Changes, K::Tree, K::PullState, K::Branches}},
      {"fetch, then the branch list as the fetch command refreshes it",
       [](PublicationRepo& r) {
         // The commit reaches origin before the load, but repo learns of it only by fetching. The
         // slices thus start at 0 commits to pull and end at 1.
         write_file(r.other / "theirs.txt", "t");
         commit_all(r.other, "theirs");
         git_ok(r.other, {"push", "-q", "origin", "main"});
       },
       [](PublicationRepo& r) -> git::GitExpected<void> {
         if (auto fetched = fetch_action(*r.service, {}, ActionContext{}); !fetched)
           return std::unexpected(std::move(fetched.error()));
         // The behind count in the branch list is compared with git afterwards, so the list has to
         // be read again once origin/main has moved.
         return reload_state_after_head_change(*r.service, {K::Branches});
       },
       {K::PullState, K::History, K::Branches},
       {K::PullState, K::History, K::Branches}},
      {"push",
       [](PublicationRepo& r) {
         // One unpushed commit gives the push something to send: the count of commits to push goes
         // from 1 to 0.
         write_file(r.repo / "mine.txt", "m");
         commit_all(r.repo, "mine");
         ASSERT_TRUE(reload_state_after_head_change(*r.service, kEverySlice));
         r.events->take();
       },
       [](PublicationRepo& r) { return push_action(*r.service, {}, ActionContext{}); },
       {K::RepoInfo, K::PullState, K::History, K::Branches},
       {K::PullState, K::History, K::Branches}},
      {"create a branch",
       {},
       [](PublicationRepo& r) {
         // RepoInfo is not on the reload list, so its loaded branch name has to stay right:
         // creating "topic" must leave main checked out.
         CreateBranchRequest request;
         request.name = "topic";
         return as_void(create_branch_flow(*r.service, request));
       },
       {K::Branches},
       {K::Branches}},
      {"commit",
       [](PublicationRepo& r) { write_file(r.repo / "mine.txt", "m"); },
       [](PublicationRepo& r) {
         CommitRequest request;
         request.message = "mine";
         request.paths = {"mine.txt"};
         return as_void(commit_changes_action(*r.service, request));
       },
       {K::RepoInfo, K::Changes, K::History, K::Tree, K::PullState, K::Branches},
       {K::Changes, K::History, K::Tree, K::PullState, K::Branches}},
      {"merge the upstream into the current branch",
       [](PublicationRepo& r) {
         write_file(r.other / "theirs.txt", "t");
         commit_all(r.other, "theirs");
         git_ok(r.other, {"push", "-q", "origin", "main"});
         // Fetched before the load, so the slices already know the upstream is one commit ahead.
         // The merge then takes the commits to pull from 1 to 0.
         git_ok(r.repo, {"fetch", "-q"});
       },
       [](PublicationRepo& r) {
         return as_void(
             merge_into_current_action(*r.service, git::ProgressRelay{}, "origin/main", MergeStrategy::Merge, false));
       },
       {K::History, K::Changes, K::Tree, K::Branches, K::RepoInfo, K::PullState},
       {K::History, K::Changes, K::Tree, K::PullState}},
      {"abort a conflicted merge",
       [](PublicationRepo& r) {
         write_file(r.other / "README.md", "theirs\n");
         commit_all(r.other, "theirs");
         git_ok(r.other, {"push", "-q", "origin", "main"});
         git_ok(r.repo, {"fetch", "-q"});
         // Both clones rewrite README.md from the same base with different text, which is what
         // makes the merge stop.
         write_file(r.repo / "README.md", "mine\n");
         commit_all(r.repo, "mine");
         // This merge is meant to fail, so it is run in a way that returns the failure for
         // checking. If it went through, there would be no merge left to abort.
         git::GitCommand merge = git::new_git_command(new_handles(), r.repo);
         merge.add_args({"merge", "-q", "origin/main"});
         EXPECT_FALSE(git::run_git_command(std::move(merge), vcs::CancellationToken())) << "the merge conflicts";
       },
       [](PublicationRepo& r) { return as_void(abort_in_progress(*r.service)); },
       {K::History, K::Changes, K::Branches, K::Tree, K::RepoInfo, K::PullState},
       {K::Changes, K::RepoInfo}},
      {"stash push",
       [](PublicationRepo& r) { write_file(r.repo / "docs/guide.md", "edited\n"); },
       [](PublicationRepo& r) {
         StashPushRequest request;
         request.message = "wip";
         return stash_push_action(*r.service, request, ActionContext{});
       },
       stash_reload,
       {K::Changes}},
      {"add a submodule",
       [](PublicationRepo& r) {
         // The bare copy in the same temporary folder serves as the submodule's source, so no
         // network is needed.
         const fs::path lib = make_repo(r.tmp.path() / "lib");
         make_bare_clone(lib, r.tmp.path() / "lib.git");
       },
       [](PublicationRepo& r) {
         return add_submodule_action(*r.service, (r.tmp.path() / "lib.git").string(), "libs/lib", false,
                                     git::ProgressRelay{});
       },
       {K::Changes, K::Tree, K::Sparse},
       {K::Changes}},
      {"switch to another branch",
       [](PublicationRepo& r) { git_ok(r.repo, {"branch", "-q", "--track", "side", "origin/side"}); },
       [](PublicationRepo& r) { return switch_branch_action(*r.service, "side", ActionContext{}); },
       {K::Branches, K::RepoInfo, K::Changes, K::Tree, K::History, K::PullState},
       {K::Branches, K::RepoInfo, K::Changes, K::Tree, K::History}},
  };
  for (const PublicationCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new set of repositories for each case, so no case sees commits or stashes of another.
    PublicationRepo r;
    if (c.before) c.before(r);
    ASSERT_TRUE(r.load_all());
    auto done = c.action(r);
    // A fatal failure in this body, unlike one inside expect_slices_match_git, ends the whole test
    // and the remaining cases do not run.
    ASSERT_TRUE(done) << done.error().display();
    const std::vector<std::string> published = r.events->take();
    std::set<std::string> allowed;
    for (K kind : c.reloads) allowed.emplace(slice_event_name(kind));
    for (const std::string& event : published) EXPECT_TRUE(allowed.contains(event)) << event << " is not reloaded";
    for (K kind : c.changed)
      EXPECT_NE(std::find(published.begin(), published.end(), slice_event_name(kind)), published.end())
          << slice_event_name(kind) << " is announced";
    // Also catches a slice that should have been reloaded but was not: it announces nothing, yet
    // its old content no longer agrees with git.
    expect_slices_match_git(r);
  }
}

}  // namespace
}  // namespace tw2::git_service::test
