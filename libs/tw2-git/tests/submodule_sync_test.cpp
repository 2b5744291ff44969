/*
 * Takes nested submodules, a superproject holding libs/mid which holds deps/leaf, through
 * initialising, syncing, pulling, forgetting, disconnecting and clearing, with real git. Tests
 * clone the shared project, move the superproject's HEAD, call one operation and compare commits,
 * branches, files and the report. The thread through most of them is that local work survives: a
 * step either goes through or leaves the folder as it was and says why. Free-standing tests use
 * small repositories of their own for LFS sizes, progress, cancellation and odd names. Logs and
 * shared remotes outlive a single test, so tests clear the log and use distinct clone names.
 */
#include "nested_fixture.hpp"
#include "tw2/git/gitmodules.hpp"
#include "tw2/git/local_work.hpp"
#include "tw2/git/pull_merge.hpp"
#include "tw2/git/pull_submodules.hpp"
#include "tw2/git/sparse.hpp"
#include "tw2/git/submodule_checkout.hpp"
#include "tw2/git/submodule_management.hpp"
#include "tw2/git/submodule_forget.hpp"
#include "tw2/git/submodule_init.hpp"
#include "tw2/git/submodule_moves.hpp"
#include "tw2/git/submodule_queries.hpp"
#include "tw2/git/submodule_update.hpp"
#include "tw2/git/text.hpp"

#include <algorithm>
#include <limits>
#include <thread>

namespace tw2::git::test {
namespace {

// Remotes with the later states of nested_fixture.hpp, built once.
class NestedSyncTest : public ::testing::Test {
 protected:
  // The pointers refer to data owned by shared_nested(), so nothing is freed at the end. Derived
  // fixtures inherit this setup and run it again for their own suite, which sets the same pointers
  // once more.
  static void SetUpTestSuite() {
    project_ = &shared_nested().project;
    moves_ = &shared_nested().moves;
  }
  // A fresh clone at S1 whose HEAD then moves to `branch` of origin without
  // touching the submodules, as a pull leaves it.
  fs::path cloned_then_moved(std::string_view name, std::string_view branch) {
    // The name becomes a folder below the shared root, so two tests must not use the same one.
    const fs::path w = clone_nested(*project_, name);
    // Turning off submodule.recurse keeps a user's git config from updating the submodules along
    // with the merge. With --ff-only HEAD becomes exactly the remote branch's commit and no merge
    // commit appears.
    git_ok(w, {"-c", "submodule.recurse=false", "merge", "-q", "--ff-only", "origin/" + std::string(branch)});
    return w;
  }
  // Moves the clone's "libs" to `elsewhere` and links it back, as a user
  // short of space does. The moved checkouts still name their module stores,
  // as git writes them after such a move. Returns the moved "libs".
  static fs::path link_libs_elsewhere(const fs::path& w, const fs::path& elsewhere) {
    fs::create_directories(elsewhere);
    fs::rename(w / "libs", elsewhere / "libs");
    fs::create_directory_symlink(elsewhere / "libs", w / "libs");
    // After the move a relative path in ".git" would be resolved from the new place and miss the
    // store, so both files are written with absolute paths. The leaf's store lies inside mid's:
    // modules/libs/mid/modules/deps/leaf.
    write_file(elsewhere / "libs/mid/.git", "gitdir: " + (w / ".git/modules/libs/mid").string() + "\n");
    write_file(elsewhere / "libs/mid/deps/leaf/.git",
               "gitdir: " + (w / ".git/modules/libs/mid/modules/deps/leaf").string() + "\n");
    // Confirms that the moved checkout still works and is clean. Otherwise a later test might see
    // it kept because it is broken and not because it lies beyond a link.
    EXPECT_EQ(git_text(w / "libs/mid", {"status", "--porcelain"}), "");
    return elsewhere / "libs";
  }
  static const NestedProject* project_;
  static const NestedMoves* moves_;
  // GoogleTest builds a new fixture object for each test, so the handles are not carried over from
  // one test to the next.
  GitRunnerHandles h_ = new_handles();
};
const NestedProject* NestedSyncTest::project_ = nullptr;
const NestedMoves* NestedSyncTest::moves_ = nullptr;

TEST_F(NestedSyncTest, InitialisesRecursivelyWithLfsContent) {
  const fs::path w = project_->root / "plain";
  git_ok(project_->root, {"clone", "-q", project_->super_bare.string(), w.string()});
  // The channel collects progress while the call runs and is drained afterwards, so the order in
  // which the submodules were announced can be checked.
  auto channel = std::make_shared<ProgressChannel>(256);
  auto report = init_submodules(h_, w, SubmoduleInitOptions{}, ProgressRelay{vcs::CancellationToken(), channel, nullptr}, "");
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_TRUE(report->empty());
  EXPECT_EQ(read_file(w / "libs/mid/mid.txt"), "mid 1\n");
  // The 3000 letters are the real content. Without the LFS download the file would hold the short
  // pointer text instead.
  EXPECT_EQ(read_file(w / "libs/mid/deps/leaf/big.bin"), std::string(3000, 'L'));
  EXPECT_TRUE(fs::is_regular_file(w / "libs/mid/.git"));  // absorbed
  std::vector<std::string> messages;
  for (auto& u : channel->drain())
    if (u.kind == ProgressUpdate::Kind::Message && u.text.starts_with("Downloading submodule")) messages.push_back(u.text);
  // The outer submodule comes first of necessity: deps/leaf is declared in mid's own .gitmodules,
  // which is on disk only after mid is checked out.
  EXPECT_EQ(messages, (std::vector<std::string>{"Downloading submodule libs/mid",
                                                "Downloading submodule libs/mid/deps/leaf"}));
  // Everything initialised: nothing runs again.
  auto again = init_submodules(h_, w, SubmoduleInitOptions{}, ProgressRelay{}, "");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());

  // Kept sparse: the submodule holds only its root files.
  const fs::path s = project_->root / "sparse";
  git_ok(project_->root, {"clone", "-q", project_->super_bare.string(), s.string()});
  SubmoduleInitOptions always;
  // The option is held as a plain byte, hence the cast from the enum.
  always.sparse_mode = static_cast<std::uint8_t>(SubmoduleSparseMode::Always);
  ASSERT_TRUE(init_submodules(h_, s, always, ProgressRelay{}, ""));
  EXPECT_EQ(read_sparse_state(h_, s / "libs/mid").kind, SparseKind::Cone);
  EXPECT_EQ(read_file(s / "libs/mid/mid.txt"), "mid 1\n");
  // The mode is handed down, so the nested submodule is sparse as well and not just the one the
  // superproject declares.
  EXPECT_EQ(read_sparse_state(h_, s / "libs/mid/deps/leaf").kind, SparseKind::Cone);
}

TEST_F(NestedSyncTest, FollowingTheSuperprojectsSparseFolders) {
  const std::vector<std::string> folders{"Art/"};
  // A path is inside when it equals the folder or continues after a slash. "Artwork" begins with
  // the same letters as "Art" but is a different folder.
  const struct {
    const char* path;
    bool inside;
  } cases[] = {{"Art/Textures", true}, {"Art", true}, {"Artwork", false}, {"Code/lib", false}};
  for (const auto& c : cases) EXPECT_EQ(path_in_sparse_folders(c.path, folders), c.inside) << c.path;
  // An entry that is empty once its slashes are gone is ignored. Treated as a prefix it would
  // match every path.
  EXPECT_FALSE(path_in_sparse_folders("x", std::vector<std::string>{"/", ""}));
}

TEST_F(NestedSyncTest, SyncMovesNestedSubmodulesAndKeepsTheirBranches) {
  const fs::path w = cloned_then_moved("moved", "next");
  // The commit passed in is the superproject's HEAD before the move. Comparing what it records
  // with what HEAD records now tells which submodules have to move.
  auto report = sync_submodules(h_, w, moves_->s1, ProgressRelay{});
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_TRUE(report->empty()) << report->failed.size();
  EXPECT_EQ(git_text(w / "libs/mid", {"rev-parse", "HEAD"}), moves_->m2);
  EXPECT_EQ(git_text(w / "libs/mid/deps/leaf", {"rev-parse", "HEAD"}), moves_->l2);
  // Both were on main before the move: fast-forwarded and back on main.
  EXPECT_EQ(read_head_branch(h_, w / "libs/mid"), "main");
  EXPECT_EQ(read_head_branch(h_, w / "libs/mid/deps/leaf"), "main");
  EXPECT_EQ(read_file(w / "libs/mid/deps/leaf/big.bin"), std::string(3000, 'M'));
  // With --ignore-submodules=none a moved pointer or a changed file inside a submodule would
  // appear here, so empty output covers the nested levels as well.
  EXPECT_EQ(git_text(w, {"status", "--porcelain", "--ignore-submodules=none"}), "");
}

// A submodule whose new commit drops one of its own submodules: the nested
// pass forgets it only when the caller's pass forgets removed submodules.
TEST_F(NestedSyncTest, NestedPassesForgetAsTheCallerAsked) {
  int n = 0;
  for (const bool forget : {true, false}) {
    SCOPED_TRACE(forget);
    const fs::path w = clone_nested(*project_, "nested-forget" + std::to_string(n++));
    const fs::path mid = w / "libs/mid";
    // These steps make a commit of mid without the leaf, note its hash, and then put mid back to
    // m1 with the leaf checked out again. Mid thus stands at the old state while m3 waits in its
    // store.
    git_ok(mid, {"rm", "-q", "deps/leaf"});
    git_ok(mid, {"commit", "-q", "-m", "drop leaf"});
    const std::string m3 = git_text(mid, {"rev-parse", "HEAD"});
    git_ok(mid, {"reset", "-q", "--hard", moves_->m1});
    git_ok(mid, {"submodule", "update", "-q", "--init"});
    ASSERT_TRUE(fs::exists(mid / "deps/leaf/leaf.txt"));
    // Mode 160000 marks a submodule pointer. Writing it straight into the index records m3 without
    // moving mid, which is how a pull would leave things. m3 is already in mid's local store, so
    // the sync can find it without the server.
    git_ok(w, {"update-index", "--cacheinfo", "160000," + m3 + ",libs/mid"});
    git_ok(w, {"commit", "-q", "-m", "record mid without leaf"});
    auto report = sync_submodules(h_, w, moves_->s1, ProgressRelay{}, forget);
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(git_text(mid, {"rev-parse", "HEAD"}), m3);
    // Mid moves to m3 in both rounds. The flag decides only whether the leaf's folder goes with it
    // or stays behind.
    EXPECT_EQ(fs::exists(mid / "deps/leaf/leaf.txt"), !forget);
  }
}

TEST_F(NestedSyncTest, SyncBringsInAddedSubmodules) {
  const fs::path w = cloned_then_moved("sync-add", "add2");
  auto report = sync_submodules(h_, w, moves_->s1, ProgressRelay{});
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_TRUE(report->empty());
  // An added submodule this small is checked out in full, not sparse.
  EXPECT_EQ(read_sparse_state(h_, w / "vendor/leaf").kind, SparseKind::None);
  EXPECT_EQ(read_file(w / "vendor/leaf/leaf.txt"), "leaf 2\n");
}

TEST_F(NestedSyncTest, UpdateOneSubmoduleNeverMovesBackwards) {
  const fs::path w = cloned_then_moved("one", "next");
  // The trailing slash is deliberate: the path has to be matched to the declared "libs/mid" all
  // the same.
  auto moved = update_one_submodule(h_, w, "libs/mid/", ProgressRelay{});
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_EQ(git_text(w / "libs/mid", {"rev-parse", "HEAD"}), moves_->m2);
  auto again = update_one_submodule(h_, w, "libs/mid", ProgressRelay{});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  // Ahead of what the project records: refused, nothing moves.
  write_file(w / "libs/mid/ahead.txt", "a");
  const std::string ahead = commit_all(w / "libs/mid", "ahead");
  // Puts the superproject back on s2 while mid keeps the extra commit, so mid is ahead of the
  // recorded version. Moving it to m2 would take the branch back past that commit.
  git_ok(w, {"-c", "submodule.recurse=false", "reset", "-q", "--hard", moves_->s2});
  auto refused = update_one_submodule(h_, w, "libs/mid", ProgressRelay{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().user_message(),
            "mid has commits that are not part of the recorded version. Merge in mid first.");
  EXPECT_EQ(git_text(w / "libs/mid", {"rev-parse", "HEAD"}), ahead);
  // A path that leaves the project is refused with its own sentence.
  auto outside = update_one_submodule(h_, w, "../x", ProgressRelay{});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().user_message(), "Only a submodule inside the project can be changed.");
}

TEST(ConeLfsIncludeList, FoldersThenLooseFiles) {
  // With the cone folder A/B the list is the folder itself, then files lying directly in the root
  // or in a parent of the cone: x.bin and A/y.bin. A/B/z.bin and A/B/C/v.bin are covered by the
  // folder, and C/w.bin is outside the cone. Without folders only root files remain.
  const std::vector<std::string> files{"x.bin", "A/y.bin", "A/B/z.bin", "C/w.bin", "A/B/C/v.bin"};
  EXPECT_EQ(cone_lfs_include_list(std::vector<std::string>{"/A/B/"}, files),
            (std::vector<std::string>{"A/B", "x.bin", "A/y.bin"}));
  EXPECT_EQ(cone_lfs_include_list({}, files), (std::vector<std::string>{"x.bin"}));
}

TEST_F(NestedSyncTest, PlanKindsTable) {
  const fs::path w = cloned_then_moved("plans", "next");
  const fs::path mid = w / "libs/mid";
  // Makes sure m2 is in mid's store: the last case checks it out, and the test for present commits
  // below needs it.
  git_ok(mid, {"fetch", "-q", "origin"});
  // The cases run in order on one clone, and each arrangement is undone at the end of the loop.
  // "Already at target" outranks local changes, since a submodule that need not move puts no edit
  // at risk.
  const struct {
    const char* name;
    std::function<void()> arrange;
    SubmoduleMoveKind kind;
  } cases[] = {
      {"clean at the old pointer", [] {}, SubmoduleMoveKind::Move},
      {"changed file", [&] { write_file(mid / "mid.txt", "edited\n"); }, SubmoduleMoveKind::LocalChanges},
      {"own commit", [&] { write_file(mid / "own.txt", "x"); commit_all(mid, "own"); }, SubmoduleMoveKind::LocalCommits},
      {"already at target with changes",
       [&] {
         git_ok(mid, {"checkout", "-q", moves_->m2});
         write_file(mid / "mid.txt", "edited\n");
       },
       SubmoduleMoveKind::AtTarget},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto plan = plan_submodule_sync(h_, w, moves_->s1, std::nullopt, ProgressRelay{});
    ASSERT_TRUE(plan) << plan.error().display();
    ASSERT_EQ(plan->entries.size(), 1u) << c.name;
    EXPECT_EQ(plan->entries[0].kind, c.kind) << c.name;
    // Previous and target come from the superproject's two commits, so they stay the same in all
    // cases. Only the kind depends on the state of the checkout.
    EXPECT_EQ(plan->entries[0].previous, moves_->m1);
    EXPECT_EQ(plan->entries[0].target, moves_->m2);
    EXPECT_TRUE(check_recorded_commits_present(h_, w, *plan));
    // The order matters: the forced checkout drops edits and returns to main, the reset takes an
    // own commit off main, and the clean removes files git does not track.
    git_ok(mid, {"checkout", "-q", "-f", "main"});
    git_ok(mid, {"reset", "-q", "--hard", moves_->m1});
    git_ok(mid, {"clean", "-q", "-fd"});
  }
  // Inactive submodules are left out, whatever the connection default says.
  git_ok(w, {"config", "submodule.libs/mid.active", "false"});
  auto plan = plan_submodule_sync(h_, w, moves_->s1, std::nullopt, ProgressRelay{});
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->entries.empty());
}

TEST_F(NestedSyncTest, SyncSkipsSubmodulesWithLocalWork) {
  const fs::path w = cloned_then_moved("skips", "next");
  write_file(w / "libs/mid/mid.txt", "my edit\n");
  // The picture is taken after the edit, so an equal one afterwards shows that neither the edit
  // nor the nested leaf was touched.
  const std::string before = snapshot_work(w / "libs");
  auto report = sync_submodules(h_, w, moves_->s1, ProgressRelay{});
  ASSERT_TRUE(report);
  // Skipping is not a failure: the call succeeds and the report names the submodule with the
  // reason.
  EXPECT_EQ(report->skipped, (std::vector<PathReason>{{"libs/mid", KeptReason::LocalChanges}}));
  EXPECT_EQ(snapshot_work(w / "libs"), before);
}

TEST_F(NestedSyncTest, UpdateReattachTable) {
  const std::string head = "h";
  using P = ReattachPlan;
  // No git runs here; the facts are plain values. With HEAD at "h", a local main at "h" is simply
  // checked out. One at "old" is fast-forwarded when the facts say it can be, and one at "other"
  // that cannot is left, so HEAD stays detached. A missing local branch is created from
  // origin/main only if the last fact is true as well.
  const struct {
    ReattachFacts facts;
    P plan;
  } cases[] = {
      {{"main", std::nullopt, std::nullopt, false, false}, reattach::Stay{}},
      {{"main", std::nullopt, std::pair{std::string("origin/main"), std::string("u")}, false, true},
       reattach::CreateTrackingBranch{"main", "origin/main"}},
      {{"main", std::nullopt, std::pair{std::string("origin/main"), std::string("u")}, false, false}, reattach::Stay{}},
      {{"main", "h", std::nullopt, false, false}, reattach::CheckoutBranch{"main"}},
      {{"main", "old", std::nullopt, true, false}, reattach::FastForwardBranch{"main", "old"}},
      {{"main", "other", std::nullopt, false, false}, reattach::Stay{}},
  };
  for (const auto& c : cases) EXPECT_EQ(plan_branch_reattach(head, c.facts), c.plan);
}

TEST_F(NestedSyncTest, UpdateToRecordedFailureAndDetachedCases) {
  const fs::path w = cloned_then_moved("update", "next");
  const fs::path leaf = w / "libs/mid/deps/leaf";
  // A branch with a commit of its own: the update leaves it detached.
  git_ok(leaf, {"checkout", "-q", "-b", "work"});
  // This commit exists on the branch "work" alone. HEAD then goes back to l1, so the branch is
  // ahead of the commit the update ends on.
  write_file(leaf / "mine.txt", "mine");
  const std::string mine = commit_all(leaf, "mine");
  git_ok(leaf, {"checkout", "-q", "--detach", moves_->l1});
  auto outcome = update_submodule_to_recorded(h_, w / "libs/mid", "deps/leaf", {}, vcs::CancellationToken(), "work");
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->updated);
  EXPECT_EQ(outcome->report.detached, (std::vector<std::string>{"deps/leaf"}));
  // Putting HEAD back on "work" would have meant moving the branch back to the recorded commit and
  // dropping "mine" from it. The branch keeps its commit and the report lists the submodule as
  // detached.
  EXPECT_EQ(git_text(leaf, {"rev-parse", "refs/heads/work"}), mine);

  // No local branch, but origin/main holds HEAD: a tracking branch at HEAD.
  git_ok(leaf, {"checkout", "-q", "--detach"});
  // Detaching comes first because git refuses to delete the branch that is checked out.
  git_ok(leaf, {"branch", "-q", "-D", "main"});
  outcome = update_submodule_to_recorded(h_, w / "libs/mid", "deps/leaf", {}, vcs::CancellationToken(), "main");
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->report.detached.empty());
  EXPECT_EQ(read_head_branch(h_, leaf), "main");
  EXPECT_EQ(git_text(leaf, {"rev-parse", "--abbrev-ref", "main@{upstream}"}), "origin/main");

  // The recorded commit is missing: one failed entry, nothing else ran.
  git_ok(w / "libs/mid", {"update-index", "--cacheinfo", "160000," + std::string(40, 'a') + ",deps/leaf"});
  // The pointer now names a commit that no repository has. That counts as this submodule's
  // failure, so the call itself succeeds and the report carries the entry.
  outcome = update_submodule_to_recorded(h_, w / "libs/mid", "deps/leaf", {}, vcs::CancellationToken(), "main");
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->updated);
  ASSERT_EQ(outcome->report.failed.size(), 1u);
  EXPECT_EQ(outcome->report.failed[0].path, "deps/leaf");
  vcs::CancellationToken cancelled;
  cancelled.cancel();
  // Cancellation is different: it ends the call with an error and is not filed under the failed
  // submodules.
  EXPECT_FALSE(update_submodule_to_recorded(h_, w / "libs/mid", "deps/leaf", {}, cancelled, std::nullopt));
}

// A branch whose name reads as an option ("-f" through symbolic-ref) is put
// back as a branch like any other name. Git refuses to create such a branch,
// so one that only origin has leaves the submodule detached, with no branch
// named after the commit.
TEST_F(NestedSyncTest, UpdateReattachesBranchesNamedLikeOptions) {
  const struct {
    const char* branch;
    bool local;  // else only origin has it
  } cases[] = {{"plain", true}, {"-f", true}, {"--detach", true}, {"-D", false}, {"--force", false}};
  const fs::path w = cloned_then_moved("option-names", "next");
  const fs::path mid = w / "libs/mid";
  const fs::path leaf = mid / "deps/leaf";
  // Reads the pointer from mid's commit, so the test follows whatever that commit records for the
  // leaf.
  const std::string recorded = git_text(mid, {"rev-parse", "HEAD:deps/leaf"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.branch);
    const std::string name = c.branch;
    git_ok(leaf, {"checkout", "-q", "--detach", moves_->l1});
    // update-ref writes the ref directly, because git branch would not accept a name that begins
    // with a dash. Local branches are placed at the recorded commit itself, so putting HEAD back
    // needs no fast-forward.
    git_ok(leaf, {"update-ref", (c.local ? "refs/heads/" : "refs/remotes/origin/") + name, recorded});
    auto outcome = update_submodule_to_recorded(h_, mid, "deps/leaf", {}, vcs::CancellationToken(), name);
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_EQ(git_text(leaf, {"rev-parse", "HEAD"}), recorded);
    EXPECT_EQ(git_text(leaf, {"for-each-ref", "--format=%(refname)", "refs/heads/" + recorded}), "");
    if (c.local) {
      EXPECT_TRUE(outcome->report.detached.empty());
      EXPECT_EQ(read_head_branch(h_, leaf), name);
    } else {
      EXPECT_EQ(outcome->report.detached, (std::vector<std::string>{"deps/leaf"}));
      // No branch name means HEAD is detached, which agrees with the entry in the report.
      EXPECT_EQ(read_head_branch(h_, leaf), std::nullopt);
    }
  }
}

// Every kind of local work that must keep a removed submodule's folder, and
// what the local-work check says of it.
TEST_F(NestedSyncTest, ForgettingRemovedSubmodulesNeverLosesWork) {
  // The two answers can differ. The sentence names the submodule that holds the work, while the
  // kept reason is seen from libs/mid. Ignored files have no sentence in this check, yet they
  // still keep the folder.
  const struct {
    const char* name;
    std::function<void(const fs::path&)> arrange;
    std::optional<KeptReason> kept;
    std::optional<std::string> sentence;
  } cases[] = {
      {"clean", [](const fs::path&) {}, std::nullopt, std::nullopt},
      {"untracked file", [](const fs::path& w) { write_file(w / "libs/mid/new.txt", "n"); }, KeptReason::LocalChanges,
       "mid has changes that are not committed. Commit or revert them first."},
      {"untracked file whose name is not UTF-8",
       [](const fs::path& w) { write_file(w / "libs/mid/caf\xe9.txt", "n"); }, KeptReason::LocalChanges,
       "mid has changes that are not committed. Commit or revert them first."},
      {"unpushed commit",
       [](const fs::path& w) {
         write_file(w / "libs/mid/local.txt", "l");
         commit_all(w / "libs/mid", "local only");
       },
       KeptReason::LocalCommits, "mid has commits that are not on the server. Push them first."},
      {"nested unpushed commit",
       [](const fs::path& w) {
         // A new commit in the leaf makes mid's pointer to it out of date, so mid shows a local
         // change. The sentence looks one level deeper and names the leaf's unpushed commit.
         write_file(w / "libs/mid/deps/leaf/l.txt", "l");
         commit_all(w / "libs/mid/deps/leaf", "local only");
       },
       KeptReason::LocalChanges, "leaf has commits that are not on the server. Push them first."},
      {"stash",
       [](const fs::path& w) {
         write_file(w / "libs/mid/mid.txt", "stashed\n");
         git_ok(w / "libs/mid", {"stash", "-q"});
       },
       KeptReason::LocalCommits, "mid has stashed changes. Apply or drop them first."},
      {"ignored build output",
       [](const fs::path& w) {
         const fs::path mid = w / "libs/mid";
         // A submodule's ".git" is a file, so the path of info/exclude has to be asked from git.
         // If git answers with an absolute path, joining it to mid yields that path unchanged.
         write_file(mid / git_text(mid, {"rev-parse", "--git-path", "info/exclude"}), "*.log\n");
         write_file(mid / "build.log", "");
       },
       KeptReason::IgnoredFiles, std::nullopt},
      {"ignored files set aside by an interrupted sparse change",
       [](const fs::path& w) {
         const fs::path mid = w / "libs/mid";
         // These files lie in the submodule's git directory and not in its work tree, so git
         // status would show nothing. They must still keep the folder, because removing the
         // submodule takes that directory along.
         write_file(mid / git_text(mid, {"rev-parse", "--git-path", "tw-ignored-set-aside"}) / "Build" / "out.o", "o");
       },
       KeptReason::IgnoredFiles, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A clone per case is needed, since the clean case deletes the submodule. The "drop" branch no
    // longer records libs/mid, while s2, passed in below as the previous commit, does.
    const fs::path w = cloned_then_moved("forget" + std::to_string(n++), "drop");
    c.arrange(w);
    auto sentence = check_submodule_local_work(h_, w / "libs/mid", "mid", vcs::CancellationToken());
    ASSERT_TRUE(sentence) << c.name << ": " << sentence.error().display();
    EXPECT_EQ(*sentence, c.sentence) << c.name;
    // Taken after the arrangement and the check, so the comparison covers what the forgetting does
    // and nothing before it.
    const std::string before = snapshot_work(w / "libs");
    const SubmoduleUpdateReport report = forget_removed_submodules(h_, w, moves_->s2);
    EXPECT_TRUE(report.failed.empty()) << c.name << ": " << (report.failed.empty() ? "" : report.failed[0].error);
    if (c.kept) {
      EXPECT_EQ(report.kept_removed, (std::vector<PathReason>{{"libs/mid", *c.kept}})) << c.name;
      EXPECT_EQ(snapshot_work(w / "libs"), before) << c.name;
    } else {
      EXPECT_TRUE(report.kept_removed.empty());
      EXPECT_FALSE(fs::exists(w / "libs/mid"));
      // With --get-regexp git exits with an error when no key matches, so a missing result means
      // the submodule's config section is gone.
      EXPECT_FALSE(git_run(w, {"config", "--get-regexp", "^submodule\\.libs/mid\\."}).has_value());
    }
  }
}

TEST_F(NestedSyncTest, ForgettingRemovedSubmodulesLeavesOnesBeyondALink) {
  const fs::path w = cloned_then_moved("forget-linked", "drop");
  const fs::path libs = link_libs_elsewhere(w, project_->root / "forget-linked-elsewhere");
  const std::string before = snapshot_work(libs);
  // The checkout is clean, so without the link it would be removed like the clean case above.
  // Reaching it through the link is what keeps it.
  const SubmoduleUpdateReport report = forget_removed_submodules(h_, w, moves_->s2);
  EXPECT_TRUE(report.failed.empty()) << (report.failed.empty() ? "" : report.failed[0].error);
  EXPECT_EQ(snapshot_work(libs), before);
  EXPECT_TRUE(fs::is_symlink(w / "libs"));
}

// Only a git directory that is the submodule's own module store folder goes
// with the checkout; one elsewhere stays. Removing again is no error.
TEST(RemoveSubmoduleCheckout, TakesTheModuleStoreFolderOnly) {
  const TempDir tmp;
  const fs::path lib = make_repo(tmp / "lib");
  const fs::path super = make_repo(tmp / "super");
  git_ok(super, {"submodule", "add", "-q", lib.string(), "a"});
  git_ok(super, {"submodule", "add", "-q", lib.string(), "b"});
  commit_all(super, "subs");
  const GitRunnerHandles h = new_handles();
  // True as long as any key of the submodule is left. The escaped dot after the name keeps another
  // name with the same beginning from matching.
  auto section_left = [&](std::string_view name) {
    return git_run(super, {"config", "--get-regexp", "^submodule\\." + std::string(name) + "\\."}).has_value();
  };
  // Read before the removal: afterwards there is no checkout left to ask where its git directory
  // is.
  auto own = absolute_git_dir(h, super / "a");
  ASSERT_TRUE(own) << own.error().display();
  ASSERT_TRUE(section_left("a"));
  // The second round finds no folder, no store and no config section, and has to succeed all the
  // same. A removal that was interrupted can thus be repeated.
  for (int round = 0; round < 2; ++round) {
    auto removed = remove_submodule_checkout(h, super, "a", "a", *own);
    ASSERT_TRUE(removed) << removed.error().display();
  }
  EXPECT_FALSE(fs::exists(super / "a"));
  EXPECT_FALSE(fs::exists(super / ".git" / "modules" / "a"));
  EXPECT_FALSE(section_left("a"));

  // Names lib's own repository as the git directory. Checkout and config section still go, but a
  // directory outside the module store is left alone, and so is the store folder of b that was not
  // named.
  auto removed = remove_submodule_checkout(h, super, "b", "b", lib / ".git");
  ASSERT_TRUE(removed) << removed.error().display();
  EXPECT_FALSE(fs::exists(super / "b"));
  EXPECT_FALSE(section_left("b"));
  EXPECT_TRUE(fs::exists(lib / ".git" / "HEAD"));
  EXPECT_TRUE(fs::exists(super / ".git" / "modules" / "b" / "HEAD"));
}

// A path written with a trailing separator names a symbolic link at the
// submodule's place: the link goes, the folder it points to keeps its files.
TEST(RemoveSubmoduleCheckout, RemovesALinkNotWhatItPointsTo) {
  const TempDir tmp;
  const fs::path super = make_repo(tmp / "super");
  const fs::path outside = tmp / "outside";
  const GitRunnerHandles h = new_handles();
  // With a trailing separator the system follows the link, so a test for a link on the path as
  // written would see an ordinary folder. Deleting on that answer would empty the folder outside.
  for (std::string_view path : {"a/", "a/.", "a//"}) {
    SCOPED_TRACE(path);
    write_file(outside / "keep.txt", "k");
    fs::create_directory_symlink(outside, super / "a");
    auto removed = remove_submodule_checkout(h, super, "a", path, outside);
    EXPECT_TRUE(removed) << (removed ? "" : removed.error().display());
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
    // symlink_status looks at the link itself. A plain exists() follows it and would also be false
    // for a link that is still there but leads nowhere.
    EXPECT_FALSE(fs::exists(fs::symlink_status(super / "a")));
    // Clears the place if an expectation failed, since the next round could not create its link
    // otherwise. For a path that is already gone it does nothing.
    fs::remove(super / "a");
  }
}

// File names that are not UTF-8 are still names: one in a folder that
// replaced another submodule does not stop the pass, and one in a removed
// submodule's folder keeps it for the reason its kind gives.
TEST(ForgetRemovedSubmodules, NamesThatAreNotUtf8) {
  const TempDir tmp;
  const fs::path lib = make_repo(tmp / "lib");
  const GitRunnerHandles h = new_handles();
  const std::string latin = "caf\xe9";
  // The file in b exists in all cases and only its name changes; what is arranged in a decides
  // whether a is kept. The captured Latin-1 name puts the odd byte once in each kind of file.
  const struct {
    const char* name;
    std::string replacing_file;  // tracked in the folder that replaced b
    std::function<void(const fs::path& removed)> arrange;
    std::optional<KeptReason> kept;
  } cases[] = {
      {"tracked in the replacing folder", latin + ".txt", [](const fs::path&) {}, std::nullopt},
      {"untracked", "plain.txt", [&](const fs::path& a) { write_file(a / (latin + ".txt"), "u"); },
       KeptReason::LocalChanges},
      {"ignored", "plain.txt",
       [&](const fs::path& a) {
         write_file(a / git_text(a, {"rev-parse", "--git-path", "info/exclude"}), "*.log\n");
         write_file(a / (latin + ".log"), "i");
       },
       KeptReason::IgnoredFiles},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path super = make_repo(tmp / ("super" + std::to_string(n++)));
    git_ok(super, {"submodule", "add", "-q", lib.string(), "a"});
    git_ok(super, {"submodule", "add", "-q", lib.string(), "b"});
    const std::string previous = commit_all(super, "subs");
    // Both go, as a pull leaves them: a's folder stays behind, b becomes a
    // plain folder of tracked files.
    git_ok(super, {"rm", "-q", "--cached", "a", "b"});
    git_ok(super, {"config", "-f", ".gitmodules", "--remove-section", "submodule.a"});
    git_ok(super, {"config", "-f", ".gitmodules", "--remove-section", "submodule.b"});
    // The checkout of b has to make way before the plain file is written; otherwise git would
    // still see a repository there.
    fs::remove_all(super / "b");
    write_file(super / "b" / c.replacing_file, "tracked");
    git_ok(super, {"add", ".gitmodules", "b"});
    git_ok(super, {"commit", "-q", "-m", "unsubs"});
    // Runs after the commit, so the extra files are left-behind work in a's checkout and no part
    // of the superproject's history.
    c.arrange(super / "a");

    const SubmoduleUpdateReport report = forget_removed_submodules(h, super, previous);
    EXPECT_TRUE(report.failed.empty()) << (report.failed.empty() ? "" : report.failed[0].error);
    // The previous commit recorded b as a submodule, so the pass looks at it, but its folder now
    // belongs to tracked files and must not be deleted.
    EXPECT_TRUE(fs::exists(super / "b" / c.replacing_file));
    if (c.kept) {
      EXPECT_EQ(report.kept_removed, (std::vector<PathReason>{{"a", *c.kept}}));
      EXPECT_TRUE(fs::exists(super / "a" / ".git"));
    } else {
      EXPECT_TRUE(report.kept_removed.empty());
      EXPECT_FALSE(fs::exists(super / "a"));
      EXPECT_FALSE(git_run(super, {"config", "--get-regexp", "^submodule\\.a\\."}).has_value());
    }
  }
}

// A project folder whose name is not UTF-8 is still a project: git names
// the submodule's git directory in those bytes, and the removed submodule
// goes with its module store folder as anywhere else.
TEST(ForgetRemovedSubmodules, InAFolderWhoseNameIsNotUtf8) {
  const TempDir tmp;
  const fs::path lib = make_repo(tmp / "lib");
  const fs::path super = make_repo(tmp / "caf\xe9");
  const GitRunnerHandles h = new_handles();
  git_ok(super, {"submodule", "add", "-q", lib.string(), "a"});
  const std::string previous = commit_all(super, "sub");
  // Asked before the submodule is dropped from the index. Git prints this path in raw bytes, so it
  // must come back without any of them being replaced.
  auto own = absolute_git_dir(h, super / "a");
  ASSERT_TRUE(own) << own.error().display();
  // Both sides are made canonical, so a temporary folder reached through a link does not make
  // equal paths look different.
  EXPECT_EQ(fs::canonical(*own), fs::canonical(super / ".git" / "modules" / "a"));

  git_ok(super, {"rm", "-q", "--cached", "a"});
  git_ok(super, {"config", "-f", ".gitmodules", "--remove-section", "submodule.a"});
  git_ok(super, {"add", ".gitmodules"});
  git_ok(super, {"commit", "-q", "-m", "unsub"});
  const SubmoduleUpdateReport report = forget_removed_submodules(h, super, previous);
  EXPECT_TRUE(report.failed.empty()) << (report.failed.empty() ? "" : report.failed[0].error);
  EXPECT_TRUE(report.kept_removed.empty());
  EXPECT_FALSE(fs::exists(super / "a"));
  // The store folder goes too, which requires its path to be recognised as the submodule's own in
  // spite of the odd byte.
  EXPECT_FALSE(fs::exists(super / ".git" / "modules" / "a"));
  EXPECT_FALSE(git_run(super, {"config", "--get-regexp", "^submodule\\.a\\."}).has_value());
}

// A cancelled caller gets Cancelled from the check, and from the disconnect
// that runs it, before any git of the check starts; the local work a
// finished check would report is left as it was.
TEST_F(NestedSyncTest, ACancelledLocalWorkCheckStartsNoGit) {
  const fs::path w = clone_nested(*project_, "cancelled-check");
  // Local work that a finished check would report. It tells a cancelled check apart from one that
  // ran and found a reason to refuse.
  write_file(w / "libs/mid/new.txt", "n");
  // The entries are read here, ahead of the count, so this git run is not charged to the check.
  // They must also outlive the iterator into them that is used below.
  auto declared = read_worktree_gitmodules(h_, w);
  ASSERT_TRUE(declared) << declared.error().display();
  const auto mid = std::find_if(declared->begin(), declared->end(),
                                [](const GitmodulesEntry& e) { return e.path == "libs/mid"; });
  ASSERT_NE(mid, declared->end());
  // Counts the start records git runs leave in the log. Comparing two counts avoids clearing the
  // log and ignores whatever ran earlier.
  auto git_starts = [] {
    std::size_t n = 0;
    for (const auto& e : log_capture().snapshot())
      if (e.target == "git" && e.field("ev") == "start") ++n;
    return n;
  };
  vcs::CancellationToken cancelled;
  cancelled.cancel();
  const std::size_t before = git_starts();
  auto checked = check_submodule_local_work(h_, w / "libs/mid", "mid", cancelled);
  ASSERT_FALSE(checked);
  // The error has to be Cancelled itself. A message about uncommitted changes would mean that the
  // check ran to its end.
  EXPECT_TRUE(checked.error().is<vcs::vcs_errors::Cancelled>()) << checked.error().display();
  auto disconnected = disconnect_declared_submodule(h_, w, *mid, cancelled);
  ASSERT_FALSE(disconnected);
  EXPECT_TRUE(disconnected.error().is<vcs::vcs_errors::Cancelled>()) << disconnected.error().display();
  EXPECT_EQ(git_starts(), before);
  EXPECT_EQ(read_file(w / "libs/mid/new.txt"), "n");
  EXPECT_TRUE(fs::exists(w / "libs/mid/.git"));
}

}  // namespace
}  // namespace tw2::git::test

namespace tw2::git::test {
namespace {

class NestedPullTest : public NestedSyncTest {
 protected:
  // The target is what the sync plans with and the callback does the pull itself, so both are
  // built from the same value. The callback holds copies of the path and target but reads the
  // handles through this fixture, so the request must not outlive the test.
  PullWithSubmodulesRequest request_for(const fs::path& w, std::string target) {
    PullWithSubmodulesRequest r;
    r.target = target;
    r.pull = [this, w, target](const ProgressRelay& relay) {
      return merge_upstream_with_progress(w, target, h_, relay);
    };
    return r;
  }
};

TEST_F(NestedPullTest, PullCarriesMovesAddsAndForgets) {
  const fs::path w = clone_nested(*project_, "pull");
  auto moved = pull_with_submodule_sync(h_, w, request_for(w, "origin/next"), ProgressRelay{});
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_FALSE(moved->blocked);
  // An empty report means that nothing was skipped, kept or failed, so the moves below happened in
  // full.
  EXPECT_TRUE(moved->report.empty());
  EXPECT_EQ(git_text(w, {"rev-parse", "HEAD"}), moves_->s2);
  EXPECT_EQ(git_text(w / "libs/mid/deps/leaf", {"rev-parse", "HEAD"}), moves_->l2);
  EXPECT_EQ(read_head_branch(h_, w / "libs/mid"), "main");

  // Goes on from the state the first pull left, with the submodules at their new commits. Both are
  // clean, so the one the incoming commit drops can be forgotten.
  auto dropped = pull_with_submodule_sync(h_, w, request_for(w, "origin/drop"), ProgressRelay{});
  ASSERT_TRUE(dropped) << dropped.error().display();
  EXPECT_TRUE(dropped->report.empty());
  EXPECT_FALSE(fs::exists(w / "libs/mid"));

  // A fresh clone, because the first one has already moved on to another branch's commits.
  const fs::path a = clone_nested(*project_, "pull-add");
  auto added = pull_with_submodule_sync(h_, a, request_for(a, "origin/add2"), ProgressRelay{});
  ASSERT_TRUE(added) << added.error().display();
  EXPECT_TRUE(added->report.empty());
  EXPECT_EQ(read_sparse_state(h_, a / "vendor/leaf").kind, SparseKind::None);
  EXPECT_EQ(read_file(a / "vendor/leaf/big.bin"), std::string(3000, 'M'));
}

TEST_F(NestedPullTest, APullStoppedOnConflictsLeavesSubmodulesAlone) {
  // The incoming side moves libs/mid and changes README.md; so does ours.
  const fs::path w = clone_nested(*project_, "pull-conflict");
  // Stages README.md alone. After incoming is checked out mid still stands at m1, so staging
  // everything would record that old pointer and undo the incoming move.
  auto commit_readme = [&](std::string_view text) {
    write_file(w / "README.md", text);
    git_ok(w, {"add", "README.md"});
    git_ok(w, {"commit", "-q", "-m", "readme"});
  };
  git_ok(w, {"checkout", "-q", "-b", "incoming", "origin/next"});
  commit_readme("theirs\n");
  git_ok(w, {"checkout", "-q", "main"});
  commit_readme("mine\n");
  auto pulled = pull_with_submodule_sync(h_, w, request_for(w, "incoming"), ProgressRelay{});
  // A stop on conflicts is no error of the pull: the call succeeds, and the conflict shows in the
  // index, where ls-files -u lists unmerged entries.
  ASSERT_TRUE(pulled) << pulled.error().display();
  EXPECT_TRUE(pulled->report.empty());
  EXPECT_FALSE(git_text(w, {"ls-files", "-u", "README.md"}).empty());
  // The merge is unfinished, so what the superproject will record is still open. Moving mid now
  // would get ahead of the user's decision.
  EXPECT_EQ(git_text(w / "libs/mid", {"rev-parse", "HEAD"}), moves_->m1);  // not moved while in conflict
}

TEST_F(NestedPullTest, RefusalsChangeNothing) {
  const fs::path w = clone_nested(*project_, "refuse");
  write_file(w / "README.md", "mine\n");
  const std::string before = snapshot_work(w);
  auto blocked = pull_with_submodule_sync(h_, w, request_for(w, "origin/readme"), ProgressRelay{});
  ASSERT_TRUE(blocked);
  // A local change to a file the pull would overwrite gives a successful result marked as blocked,
  // with the files in the way, so that the caller can show them.
  EXPECT_TRUE(blocked->blocked);
  EXPECT_EQ(blocked->colliding, (std::vector<std::string>{"README.md"}));
  EXPECT_EQ(snapshot_work(w), before);

  // A target that begins like an option is refused with an error before git can take it for one.
  EXPECT_FALSE(pull_with_submodule_sync(h_, w, request_for(w, "--upload-pack=x"), ProgressRelay{}));
  EXPECT_EQ(snapshot_work(w), before);
}

TEST(LfsPointerCandidate, SmallBlobsOnly) {
  // The input is a line of a tree listing with sizes: mode, type, hash, size, tab, path. A pointer
  // is a small text, so a blob of 130 bytes is worth opening and one of 1025 is not. A submodule
  // entry has "-" for its size and is no blob at all.
  EXPECT_EQ(lfs_pointer_candidate("100644 blob abc 130\tp"), "abc");
  EXPECT_EQ(lfs_pointer_candidate("100644 blob abc 1025\tp"), std::nullopt);
  EXPECT_EQ(lfs_pointer_candidate("160000 commit abc -\tp"), std::nullopt);
}

TEST(MeasureLfsSize, APointerUsedByManyFilesCountsOnce) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  const std::string pointer =
      "version https://git-lfs.github.com/spec/v1\n"
      "oid sha256:4d7a214614ab2935c943f9e0ff69d22eadbb8f32b1258daaa5e2ca24d17e2393\nsize 600000000\n";
  // Two files with the same pointer name one stored object, so its 600000000 bytes must be counted
  // once.
  write_file(repo / "a.bin", pointer);
  write_file(repo / "copies/b.bin", pointer);
  write_file(repo / "other.bin",
             "version https://git-lfs.github.com/spec/v1\n"
             "oid sha256:1111111111111111111111111111111111111111111111111111111111111111\nsize 5\n");
  // Only a pointer's first "size " line counts, read without its padding.
  write_file(repo / "unreadable.bin",
             "version https://git-lfs.github.com/spec/v1\n"
             "oid sha256:2222222222222222222222222222222222222222222222222222222222222222\nsize x\nsize 70\n");
  write_file(repo / "padded.bin",
             "version https://git-lfs.github.com/spec/v1\n"
             "oid sha256:3333333333333333333333333333333333333333333333333333333333333333\nsize 12 \n");
  commit_all(repo, "pointers");
  const auto h = new_handles();
  auto size = measure_lfs_size(h, repo, vcs::CancellationToken());
  ASSERT_TRUE(size) << size.error().display();
  // 600000000 for the shared object, 5 for other.bin, 12 for the padded one and 0 for the
  // unreadable one make 600000017. The later "size 70" is not used as a substitute. Counting both
  // copies would give 1200000017, beyond the limit of 1073741824 for a full checkout.
  EXPECT_EQ(*size, 600000017u) << "one object stored once, however many files use it";
  EXPECT_LT(*size, kAddedSubmoduleFullCheckoutLimit);

  vcs::CancellationToken cancelled;
  cancelled.cancel();
  auto stopped = measure_lfs_size(h, repo, cancelled);
  // Cancelling gives an error and no partial sum, which could pass for a small submodule.
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is<vcs::vcs_errors::Cancelled>()) << stopped.error().display();
}

// Sizes announced by a submodule's pointers are its own say: totals past
// what 64 bits hold stay at or above the limit instead of wrapping to small.
TEST(MeasureLfsSize, TotalsThatOverflowStayAboveTheLimit) {
  // 9223372036854775808 is 2 to the power of 63, so twice that wraps to 0 in 64 bits, as does the
  // largest value plus one. A sum of 0 would be taken for a tiny download, so the total has to
  // stop at the maximum. The last row shows that an ordinary sum just under the limit is left as
  // it is.
  const struct {
    const char* name;
    std::vector<std::string> sizes;
    std::uint64_t expected;
  } cases[] = {
      {"two halves", {"9223372036854775808", "9223372036854775808"}, std::numeric_limits<std::uint64_t>::max()},
      {"largest and one", {"18446744073709551615", "1"}, std::numeric_limits<std::uint64_t>::max()},
      {"just below the limit", {"1073741823"}, kAddedSubmoduleFullCheckoutLimit - 1},
  };
  const auto h = new_handles();
  for (const auto& c : cases) {
    TempDir tmp;
    const fs::path repo = make_repo(tmp / "r");
    // The index completes the 63 letters to a hash of 64 digits. The hashes must differ, since
    // equal ones would count as a single object and nothing would overflow.
    for (std::size_t i = 0; i < c.sizes.size(); ++i)
      write_file(repo / ("p" + std::to_string(i) + ".bin"),
                 "version https://git-lfs.github.com/spec/v1\noid sha256:" + std::string(63, 'a') +
                     std::to_string(i) + "\nsize " + c.sizes[i] + "\n");
    commit_all(repo, "pointers");
    auto size = measure_lfs_size(h, repo, vcs::CancellationToken());
    ASSERT_TRUE(size) << c.name << ": " << size.error().display();
    EXPECT_EQ(*size, c.expected) << c.name;
  }
}

// A superproject whose newest commit adds a submodule served by a remote
// that never answers, checked out without touching the submodule.
TEST(AddedSubmoduleSync, CancelledInitialisationEndsThePass) {
  TempDir tmp;
  // Accepts connections and sends nothing, so the clone hangs until it is cancelled and cannot
  // finish first.
  SilentListener hanging;
  const fs::path bare = make_bare_clone(make_repo(tmp / "seed"), tmp / "super.git");
  git_ok(tmp.path(), {"clone", "-q", bare.string(), (tmp / "w").string()});
  const fs::path w = tmp / "w";
  const std::string before(trim(git_ok(w, {"rev-parse", "HEAD"})));
  write_file(w / ".gitmodules", "[submodule \"vendor/x\"]\n\tpath = vendor/x\n\turl = " + hanging.url("/x.git") + "\n");
  git_ok(w, {"add", ".gitmodules"});
  // The pointer borrows the superproject's own commit hash: git asks only for a well-formed one
  // here, and the clone does not get far enough to look for it.
  git_ok(w, {"update-index", "--add", "--cacheinfo", "160000," + before + ",vendor/x"});
  git_ok(w, {"commit", "-q", "-m", "add x"});

  vcs::CancellationToken cancel;
  // Waiting for the connection puts the cancellation in the middle of the clone. Cancelling up
  // front would only test the check at the start of the pass.
  std::thread canceller([&] {
    // The initialisation's clone has reached the remote: the user cancels.
    if (hanging.accept_one()) cancel.cancel();
  });
  auto report = sync_submodules(new_handles(), w, before, ProgressRelay{cancel, nullptr, nullptr});
  // Stopping the listener comes before the join, so that a wait for a connection that was never
  // made can end. The join in turn comes before the assertions, because a failed one leaves the
  // test, and destroying a thread that was not joined terminates the program.
  hanging.stop();
  canceller.join();
  ASSERT_FALSE(report) << "a cancelled sync never reports success; failed: "
                       << (report && !report->failed.empty() ? report->failed.front().error : "");
  EXPECT_TRUE(report.error().is<vcs::vcs_errors::Cancelled>()) << report.error().display();
}

// A git-lfs that reports half its download: the incoming files' LFS fetch
// reports within the first part of the pull's progress.
TEST(PullProgress, IncomingLfsFetchReportsBeforeThePull) {
  TempDir tmp;
  const fs::path bare = make_bare_clone(make_repo(tmp / "seed"), tmp / "super.git");
  git_ok(tmp.path(), {"clone", "-q", bare.string(), (tmp / "w").string()});
  const fs::path w = tmp / "w";
  git_ok(w, {"checkout", "-q", "-b", "incoming"});
  write_file(w / "art.bin", "art");
  commit_all(w, "art");
  git_ok(w, {"checkout", "-q", "main"});
  auto config = config_with_reporting_lfs(tmp / "bin");
  const auto h = GitRunnerHandles::create(config);

  PullWithSubmodulesRequest request;
  request.target = "incoming";
  // Naming the incoming file gives the LFS fetch something to do ahead of the merge.
  request.files_to_pull = std::vector<std::string>{"art.bin"};
  request.pull = [&](const ProgressRelay& relay) { return merge_upstream_with_progress(w, "incoming", h, relay); };
  auto channel = std::make_shared<ProgressChannel>(1024);
  auto pulled = pull_with_submodule_sync(h, w, request, ProgressRelay{vcs::CancellationToken(), channel, nullptr});
  ASSERT_TRUE(pulled) << pulled.error().display();
  // Keeps the percentages above 0 and below 80, which is the share of the bar given to the early
  // fetch. What the pull reports later is left out.
  std::vector<int> early;
  for (const auto& update : channel->drain())
    if (update.kind == ProgressUpdate::Kind::Percent && update.percent > 0 && update.percent < 80)
      early.push_back(update.percent);
  // The fetch reports half of its work, and half of a part that ends at 80 is 40. A raw 50 here
  // would mean that its progress was not scaled into that part.
  EXPECT_EQ(early, std::vector<int>{40});
}

// The same git-lfs: the files' LFS fetch ahead of checking out a commit
// reports within the first part of the progress.
TEST(CheckoutCommitProgress, LfsFetchAheadReportsBeforeTheReset) {
  TempDir tmp;
  const fs::path bare = make_bare_clone(make_repo(tmp / "seed"), tmp / "super.git");
  git_ok(tmp.path(), {"clone", "-q", bare.string(), (tmp / "w").string()});
  const fs::path w = tmp / "w";
  write_file(w / "art.bin", "art");
  commit_all(w, "art");
  const auto h = GitRunnerHandles::create(config_with_reporting_lfs(tmp / "bin"));
  auto channel = std::make_shared<ProgressChannel>(1024);
  // The target is the commit before the file was added, and the work tree is clean, so the
  // checkout has nothing that could stop it.
  auto done = checkout_commit_with_submodules(h, w, "HEAD~1", ProgressRelay{vcs::CancellationToken(), channel, nullptr});
  ASSERT_TRUE(done) << done.error().display();
  std::vector<int> early;
  for (const auto& update : channel->drain())
    if (update.kind == ProgressUpdate::Kind::Percent && update.percent > 0 && update.percent < 80)
      early.push_back(update.percent);
  // The same arithmetic as for a pull: half of the first 80 percent.
  EXPECT_EQ(early, std::vector<int>{40});
}

// A branch named like a folder of the project: the reset reads the name as
// the commit, not as a path.
TEST(CheckoutCommitTarget, ANameThatIsAlsoAFolderIsTheCommit) {
  TempDir tmp;
  const fs::path w = make_repo(tmp / "w");
  const std::string first(trim(git_ok(w, {"rev-parse", "HEAD"})));
  // The branch stays at the first commit, and the folder of the same name comes with the second.
  // The name is therefore both a revision and a path when the checkout starts.
  git_ok(w, {"branch", "release"});
  write_file(w / "release/notes.txt", "notes\n");
  commit_all(w, "release notes");
  auto done = checkout_commit_with_submodules(new_handles(), w, "release", ProgressRelay{});
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(std::string(trim(git_ok(w, {"rev-parse", "HEAD"}))), first);
  // The first commit has no such file, so its absence shows that the whole tree was reset. Read as
  // a path, the name would have left HEAD on the second commit.
  EXPECT_FALSE(fs::exists(w / "release/notes.txt"));
}

// A submodule the commit does not record, in a folder where the commit tracks
// files: the folder is the commit's and stays, whatever bytes name the files.
TEST(CheckoutCommitTarget, AFolderWhereTheCommitTracksFilesStays) {
  for (const char* name : {"plain.txt", "caf\xe9.txt"}) {
    SCOPED_TRACE(name);
    TempDir tmp;
    const fs::path lib = make_repo(tmp / "lib");
    const fs::path w = make_repo(tmp / "w");
    write_file(w / "sub" / name, "tracked\n");
    const std::string with_files = commit_all(w, "files in sub");
    // The folder has to leave the index first, because git will not add a submodule where tracked
    // files are. HEAD then records sub as a submodule, while the target commit has files there.
    git_ok(w, {"rm", "-q", "-r", "sub"});
    git_ok(w, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", lib.string(), "sub"});
    commit_all(w, "sub as a submodule");
    auto done = checkout_commit_with_submodules(new_handles(), w, with_files, ProgressRelay{});
    ASSERT_TRUE(done) << done.error().display();
    // Nothing to report means the folder was passed over, not that its removal was tried and
    // failed.
    EXPECT_TRUE(done->removal_failures.empty());
    EXPECT_EQ(read_file(w / "sub" / name), "tracked\n");
  }
}

// Staged submodule pointers would be committed by a merge the user never
// asked for; staged files are the user's and stay, whatever bytes name them.
TEST(PullStagedPointers, UnstagesPointersAndKeepsStagedFiles) {
  TempDir tmp;
  const fs::path bare = make_bare_clone(make_repo(tmp / "seed"), tmp / "super.git");
  git_ok(tmp.path(), {"clone", "-q", bare.string(), (tmp / "w").string()});
  const fs::path w = tmp / "w";
  const std::string first(trim(git_ok(w, {"rev-parse", "HEAD"})));
  write_file(w / ".gitmodules", "[submodule \"vendor/x\"]\n\tpath = vendor/x\n\turl = ../x.git\n");
  git_ok(w, {"add", ".gitmodules"});
  // The submodule is declared and recorded but not checked out, so the test deals with the pointer
  // in the index alone.
  git_ok(w, {"update-index", "--add", "--cacheinfo", "160000," + first + ",vendor/x"});
  git_ok(w, {"commit", "-q", "-m", "declare x"});
  git_ok(w, {"checkout", "-q", "-b", "incoming"});
  write_file(w / "new.txt", "new\n");
  commit_all(w, "incoming");
  const std::string incoming(trim(git_ok(w, {"rev-parse", "HEAD"})));
  git_ok(w, {"checkout", "-q", "main"});

  // Stages another commit for the pointer, as a submodule that has moved would. HEAD on both
  // branches still records the first one.
  git_ok(w, {"update-index", "--cacheinfo", "160000," + incoming + ",vendor/x"});
  write_file(w / "caf\xe9.txt", "latin-1 name\n");
  git_ok(w, {"add", "caf\xe9.txt"});

  const auto h = new_handles();
  PullWithSubmodulesRequest request;
  request.target = "incoming";
  // A plain fast-forward takes the place of the usual merge. It leaves index entries that the
  // incoming commit does not change, so whatever is staged at the end comes from what was done
  // ahead of the pull.
  request.pull = [&](const ProgressRelay&) -> GitExpected<void> {
    git_ok(w, {"merge", "-q", "--ff-only", "incoming"});
    return {};
  };
  auto pulled = pull_with_submodule_sync(h, w, request, ProgressRelay{});
  ASSERT_TRUE(pulled) << pulled.error().display();
  EXPECT_FALSE(pulled->blocked);
  EXPECT_EQ(std::string(trim(git_ok(w, {"rev-parse", "HEAD"}))), incoming);
  // With core.quotePath on, git prints the byte 0xE9 as octal 351 and puts the name in quotes, so
  // the expected text is plain ASCII. The file is the one entry left: vendor/x is no longer
  // staged.
  EXPECT_EQ(git_ok(w, {"-c", "core.quotePath=true", "diff", "--cached", "--name-only"}), "\"caf\\351.txt\"\n");
}

// The same commit arriving by a pull: the pull stands, the submodule that did
// not arrive is listed as failed.
TEST(AddedSubmoduleSync, APullWhoseAddedSubmoduleIsCancelledListsItAsFailed) {
  TempDir tmp;
  SilentListener hanging;
  const fs::path bare = make_bare_clone(make_repo(tmp / "seed"), tmp / "super.git");
  git_ok(tmp.path(), {"clone", "-q", bare.string(), (tmp / "w").string()});
  const fs::path w = tmp / "w";
  const std::string before(trim(git_ok(w, {"rev-parse", "HEAD"})));
  git_ok(w, {"checkout", "-q", "-b", "incoming"});
  write_file(w / ".gitmodules", "[submodule \"vendor/x\"]\n\tpath = vendor/x\n\turl = " + hanging.url("/x.git") + "\n");
  git_ok(w, {"add", ".gitmodules"});
  git_ok(w, {"update-index", "--add", "--cacheinfo", "160000," + before + ",vendor/x"});
  git_ok(w, {"commit", "-q", "-m", "add x"});
  const std::string incoming(trim(git_ok(w, {"rev-parse", "HEAD"})));
  git_ok(w, {"checkout", "-q", "main"});

  const auto h = new_handles();
  PullWithSubmodulesRequest request;
  request.target = "incoming";
  request.pull = [&](const ProgressRelay& relay) { return merge_upstream_with_progress(w, "incoming", h, relay); };
  vcs::CancellationToken cancel;
  // Waits until the clone of the added submodule has connected, which happens after the merge. By
  // then the pull has already gone through.
  std::thread canceller([&] {
    if (hanging.accept_one()) cancel.cancel();
  });
  auto pulled = pull_with_submodule_sync(h, w, request, ProgressRelay{cancel, nullptr, nullptr});
  hanging.stop();
  canceller.join();
  // HEAD has moved to the incoming commit by now, so an error would hide a pull that took place.
  // The cancelled submodule becomes an entry in the report, whereas a bare sync_submodules returns
  // Cancelled.
  ASSERT_TRUE(pulled) << pulled.error().display();
  EXPECT_EQ(std::string(trim(git_ok(w, {"rev-parse", "HEAD"}))), incoming);
  EXPECT_EQ(pulled->report.failed, (std::vector<PathFailure>{{"vendor/x", "Operation cancelled"}}));
}

}  // namespace
}  // namespace tw2::git::test

namespace tw2::git::test {
namespace {

class NestedManageTest : public NestedSyncTest {};

TEST_F(NestedManageTest, DisconnectRefusesWhereWorkWouldBeLost) {
  // Each row is one kind of work that deleting the checkout and its repository would lose, with
  // the sentence shown to the user. Here ignored files do get a sentence, unlike in
  // check_submodule_local_work.
  const struct {
    const char* name;
    std::function<void(const fs::path&)> arrange;
    const char* message;
  } cases[] = {
      {"changed file", [](const fs::path& w) { write_file(w / "libs/mid/mid.txt", "edit\n"); },
       "mid has changes that are not committed. Commit or revert them first."},
      {"unpushed commit",
       [](const fs::path& w) {
         write_file(w / "libs/mid/local.txt", "local");
         commit_all(w / "libs/mid", "local");
       },
       "mid has commits that are not on the server. Push them first."},
      {"nested unpushed commit",
       [](const fs::path& w) {
         write_file(w / "libs/mid/deps/leaf/x.txt", "x");
         commit_all(w / "libs/mid/deps/leaf", "local");
       },
       "leaf has commits that are not on the server. Push them first."},
      {"stash",
       [](const fs::path& w) {
         write_file(w / "libs/mid/mid.txt", "stash me\n");
         git_ok(w / "libs/mid", {"stash", "-q"});
       },
       "mid has stashed changes. Apply or drop them first."},
      {"ignored files",
       [](const fs::path& w) {
         const fs::path mid = w / "libs/mid";
         write_file(mid / git_text(mid, {"rev-parse", "--git-path", "info/exclude"}), "build/\n");
         write_file(mid / "build/out.o", "object");
       },
       "mid has ignored files that would be lost. Remove or move them first."},
  };
  // One clone serves all cases: a refusal changes nothing, and the arrangement is undone after
  // each.
  const fs::path w = clone_nested(*project_, "disconnect");
  for (const auto& c : cases) {
    c.arrange(w);
    const std::string before = snapshot_work(w);
    // Disconnecting writes the active flag and drops settings in this file, so it is compared on
    // its own. A refusal that came too late would show here even with the files intact.
    const std::string config_before = read_file(w / ".git" / "config");
    auto result = disconnect_submodule(h_, w, "libs/mid", vcs::CancellationToken());
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().user_message(), c.message) << c.name;
    EXPECT_EQ(snapshot_work(w), before) << c.name;
    EXPECT_EQ(read_file(w / ".git" / "config"), config_before) << c.name;
    // Undo the arrangement for the next case (never part of what is checked).
    git_ok(w / "libs/mid", {"stash", "clear"});
    // Drops edits to tracked files; the clean with -x then takes untracked and ignored ones, and
    // the reset takes the extra commit.
    git_ok(w / "libs/mid", {"checkout", "-q", "--", "."});
    git_ok(w / "libs/mid", {"clean", "-q", "-fdx"});
    git_ok(w / "libs/mid", {"reset", "-q", "--hard", moves_->m1});
    // A reset in mid does not reach into its submodule, so the leaf's extra commit needs a reset
    // of its own.
    git_ok(w / "libs/mid/deps/leaf", {"reset", "-q", "--hard", moves_->l1});
  }
  // The last path would resolve to "x" inside the project and is refused as well, so a path with
  // ".." in it is turned away even when it ends up inside.
  for (const char* bad : {"../other", "/abs", "libs/../x"}) {
    auto refused = disconnect_submodule(h_, w, bad, vcs::CancellationToken());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().user_message(), "Only a submodule inside the project can be changed.");
  }
  auto not_one = disconnect_submodule(h_, w, "art", vcs::CancellationToken());
  ASSERT_FALSE(not_one);
  EXPECT_EQ(not_one.error().user_message(), "art is not a submodule of this project.");

  // Clean: deinitialised, repository dropped, inactive; then brought back.
  ASSERT_TRUE(disconnect_submodule(h_, w, "libs/mid", vcs::CancellationToken()));
  EXPECT_FALSE(fs::exists(w / "libs/mid/.git"));
  // The module store folder is gone too, so checking the submodule out again has to clone it
  // afresh.
  EXPECT_FALSE(fs::exists(w / ".git/modules/libs/mid"));
  EXPECT_EQ(git_text(w, {"config", "submodule.libs/mid.active"}), "false");
  auto back = checkout_submodule_folder(h_, w, GitmodulesEntry{"libs/mid", "libs/mid", "../mid.git", std::nullopt},
                                        ProgressRelay{});
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_TRUE(back->empty());
  // The real LFS content of the nested submodule is back, not just mid's own files.
  EXPECT_EQ(read_file(w / "libs/mid/deps/leaf/big.bin"), std::string(3000, 'L'));
}

// The activity key written more than once (by hand, or by a tool that adds
// instead of setting): the disconnect still marks it off, also when the
// submodule is not downloaded, and the checkout turns it back on.
TEST_F(NestedManageTest, DisconnectAndCheckoutHandleARepeatedActiveKey) {
  const fs::path w = clone_nested(*project_, "repeated-active");
  // With two values git config refuses to overwrite the key with a single one. Code that sets the
  // flag the simple way would fail here, after the checks had passed.
  git_ok(w, {"config", "--add", "submodule.libs/mid.active", "true"});
  git_ok(w, {"config", "--add", "submodule.libs/mid.active", "true"});
  auto off = disconnect_submodule(h_, w, "libs/mid", vcs::CancellationToken());
  ASSERT_TRUE(off) << off.error().display();
  EXPECT_FALSE(fs::exists(w / "libs/mid/.git"));
  // --get-all prints one line per value, so a single "false" means that the repeated ones were
  // replaced and not merely outvoted by a last one.
  EXPECT_EQ(git_text(w, {"config", "--get-all", "submodule.libs/mid.active"}), "false");
  // Not downloaded: no deinit drops the section first.
  git_ok(w, {"config", "--add", "submodule.libs/mid.active", "true"});
  // The folder is already empty and the key holds false and true. The flag must be put right even
  // though there is no checkout left to remove.
  auto again = disconnect_submodule(h_, w, "libs/mid", vcs::CancellationToken());
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(git_text(w, {"config", "--get-all", "submodule.libs/mid.active"}), "false");

  git_ok(w, {"config", "--add", "submodule.libs/mid.active", "false"});
  auto back = checkout_submodule_folder(h_, w, GitmodulesEntry{"libs/mid", "libs/mid", "../mid.git", std::nullopt},
                                        ProgressRelay{});
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_TRUE(fs::exists(w / "libs/mid/.git"));
  // Searches the raw file, so a leftover false is found even if a later true hides it from git
  // config.
  EXPECT_EQ(read_file(w / ".git" / "config").find("active = false"), std::string::npos);
}

TEST_F(NestedManageTest, CheckingOutACommitBeforeTheSubmodule) {
  const fs::path clean = clone_nested(*project_, "co-clean");
  // The parent of the clone's HEAD is from before libs/mid was added, so checking it out makes the
  // submodule one that is no longer recorded.
  const std::string before_mid = git_text(clean, {"rev-parse", "HEAD~1"});
  auto done = checkout_commit_with_submodules(h_, clean, before_mid, ProgressRelay{});
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_TRUE(done->removal_failures.empty());
  EXPECT_EQ(git_text(clean, {"rev-parse", "HEAD"}), before_mid);
  EXPECT_FALSE(fs::exists(clean / "libs/mid"));
  // The store is kept, unlike after a disconnect, so a later commit that records the submodule can
  // be checked out again from local data.
  EXPECT_TRUE(fs::exists(clean / ".git/modules/libs/mid/HEAD"));  // its history stays

  const fs::path changed = clone_nested(*project_, "co-changed");
  write_file(changed / "libs/mid/notes.txt", "mine");
  // An untracked file in the submodule keeps its folder but does not stop the superproject: the
  // checkout succeeds around it.
  ASSERT_TRUE(checkout_commit_with_submodules(h_, changed, before_mid, ProgressRelay{}));
  EXPECT_EQ(read_file(changed / "libs/mid/notes.txt"), "mine");
  // A revision that reads as an option is refused. Handed on to git as it is, it could change how
  // the reset works instead of naming a commit.
  EXPECT_FALSE(checkout_commit_with_submodules(h_, changed, "--hard", ProgressRelay{}));
  auto empty = checkout_commit_with_submodules(h_, changed, "", ProgressRelay{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(), "no revision to check out");
}

// A folder the user moved elsewhere and linked back is not the project's: the
// submodule reached through it stays where the link leads, however clean.
TEST_F(NestedManageTest, CheckingOutACommitKeepsASubmoduleBeyondALink) {
  const fs::path work = clone_nested(*project_, "co-linked");
  const std::string before_mid = git_text(work, {"rev-parse", "HEAD~1"});
  const fs::path libs = link_libs_elsewhere(work, project_->root / "co-linked-elsewhere");
  auto done = checkout_commit_with_submodules(h_, work, before_mid, ProgressRelay{});
  ASSERT_TRUE(done) << done.error().display();
  // The superproject reaches the older commit regardless; only the folder behind the link is
  // passed over.
  EXPECT_EQ(git_text(work, {"rev-parse", "HEAD"}), before_mid);
  EXPECT_EQ(read_file(libs / "mid/mid.txt"), "mid 1\n");
  EXPECT_TRUE(fs::is_symlink(work / "libs"));
}

// Nothing was recorded before on an unborn branch: every submodule the
// commit records is brought in.
TEST_F(NestedManageTest, CheckingOutACommitFromAnUnbornBranchBringsItsSubmodules) {
  const fs::path w = project_->root / "co-unborn";
  fs::create_directories(w);
  // After init and fetch there are remote branches but no local commit, so HEAD names a branch
  // that does not exist yet and has no earlier list of submodules to compare with.
  git_ok(w, {"init", "-q", "-b", "fresh"});
  git_ok(w, {"remote", "add", "origin", project_->super_bare.string()});
  git_ok(w, {"fetch", "-q", "origin"});
  auto done = checkout_commit_with_submodules(h_, w, "origin/main", ProgressRelay{});
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_TRUE(done->report.empty());
  EXPECT_EQ(read_file(w / "libs/mid/mid.txt"), "mid 1\n");
}

TEST_F(NestedManageTest, ClearAndCheckOutAgain) {
  const fs::path w = clone_nested(*project_, "clear");
  // The checks run to their end; the token is read before the first change.
  vcs::CancellationToken cancelled;
  cancelled.cancel();
  // The token is already cancelled, yet the answer is the sentence about changed files, which
  // shows the order: first the checks, then the token. The second name begins with a byte that is
  // not UTF-8 and must be noticed like the first.
  for (const char* name : {"new.txt", "\xff-not-utf8.txt"}) {
    write_file(w / "libs/mid" / name, "untracked");
    auto dirty = clear_submodule_folder(h_, w, "libs/mid", cancelled);
    ASSERT_FALSE(dirty) << name;
    EXPECT_EQ(dirty.error().user_message(), "mid contains changed files. Commit them first.") << name;
    fs::remove(w / "libs/mid" / name);
  }
  // With the files gone the checks pass, so now the cancellation shows. The sparse state read next
  // proves that it came before any change.
  auto stopped = clear_submodule_folder(h_, w, "libs/mid", cancelled);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is<vcs::vcs_errors::Cancelled>()) << stopped.error().display();
  EXPECT_EQ(read_sparse_state(h_, w / "libs/mid").kind, SparseKind::None);
  ASSERT_TRUE(clear_submodule_folder(h_, w, "libs/mid", vcs::CancellationToken()));
  // Clearing keeps the submodule but narrows it to a cone with the single folder .tw. Cone mode
  // keeps files in the root, which is why mid.txt is still there.
  EXPECT_EQ(read_sparse_state(h_, w / "libs/mid"), (SparseState{SparseKind::Cone, {".tw"}}));
  EXPECT_TRUE(fs::exists(w / "libs/mid/mid.txt"));
  auto again = clear_submodule_folder(h_, w, "libs/mid", vcs::CancellationToken());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().user_message(), "mid is already cleared.");

  auto back = checkout_submodule_folder(h_, w, GitmodulesEntry{"libs/mid", "libs/mid", "../mid.git", std::nullopt},
                                        ProgressRelay{});
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(read_sparse_state(h_, w / "libs/mid").kind, SparseKind::None);
  // Coming back restores the nested submodule as well, not only mid's own sparse setting.
  EXPECT_EQ(read_file(w / "libs/mid/deps/leaf/leaf.txt"), "leaf 1\n");
}

// The own git-lfs build, logging what it is asked; everything but the
// version and a fetch goes to the installed git-lfs. Without a remote no
// fetch runs; a failing fetch is a warning and the folder still comes back
// in full.
TEST_F(NestedManageTest, CheckingOutAFolderPreFetchesLfsAtMostAsAWarning) {
  std::optional<fs::path> real;
  // Takes the first git-lfs on the PATH and skips empty entries. The full path is needed because
  // the script below is itself called git-lfs, and calling it by name could start the script
  // again.
  for (auto dir : split(std::getenv("PATH") ? std::getenv("PATH") : "", ':'))
    if (!real && !dir.empty() && fs::exists(fs::path(dir) / "git-lfs")) real = fs::path(dir) / "git-lfs";
  ASSERT_TRUE(real) << "git-lfs is not installed";
  const struct {
    const char* name;
    bool remote;
    bool fetch_called;
  } cases[] = {{"no-remote", false, false}, {"failing-fetch", true, true}};
  for (const auto& c : cases) {
    const fs::path w = clone_nested(*project_, c.name);
    ASSERT_TRUE(clear_submodule_folder(h_, w, "libs/mid", vcs::CancellationToken())) << c.name;
    // Without a remote there is nowhere to fetch from, so the case expects no fetch and hence no
    // warning.
    if (!c.remote) git_ok(w / "libs/mid", {"remote", "remove", "origin"});
    const fs::path bin = project_->root / (std::string(c.name) + "-bin");
    const fs::path log = bin / "calls";
    fs::create_directories(bin);
    fs::create_symlink(git_config()->git_path, bin / "git");
    // The script writes down its first argument, answers "version" itself, fails "fetch" with exit
    // code 2 and passes everything else on to the real program. Files can therefore still be
    // filled in after the early fetch has failed.
    write_file(bin / "git-lfs", "#!/bin/sh\necho \"$1\" >> '" + log.string() + "'\ncase \"$1\" in\n"
                                "  version) echo 'git-lfs/3.9.9 (Tarnwick build)';;\n"
                                "  fetch) echo 'no route to the LFS server' >&2; exit 2;;\n"
                                "  *) exec '" + real->string() + "' \"$@\";;\nesac\n");
    fs::permissions(bin / "git-lfs", fs::perms::owner_all);
    // Changes a copy, since the configuration from git_config() is shared with the other tests.
    // The copy's git is the link that lies beside the script.
    auto config = std::make_shared<GitRunnerConfig>(*git_config());
    config->git_path = bin / "git";
    const auto h = GitRunnerHandles::create(config);

    log_capture().clear();
    auto back = checkout_submodule_folder(h, w, GitmodulesEntry{"libs/mid", "libs/mid", "../mid.git", std::nullopt},
                                          ProgressRelay{});
    ASSERT_TRUE(back) << c.name << ": " << back.error().display();
    EXPECT_EQ(read_sparse_state(h_, w / "libs/mid").kind, SparseKind::None) << c.name;
    EXPECT_EQ(read_file(w / "libs/mid/deps/leaf/leaf.txt"), "leaf 1\n") << c.name;
    const std::string calls = read_file(log);
    EXPECT_NE(calls.find("version\n"), std::string::npos) << c.name << ": " << calls;
    // The version is asked for in both cases, which shows that the script was in use. A missing
    // fetch in the case without a remote is then a decision and not a script that was passed by.
    EXPECT_EQ(calls.find("fetch\n") != std::string::npos, c.fetch_called) << c.name << ": " << calls;
    std::vector<std::string> warned;
    for (const auto& e : log_capture().snapshot())
      if (e.level == logging::Level::Warn &&
          e.field("message") == "checkout folder: LFS pre-fetch failed, the files download without it")
        warned.push_back(e.field("path"));
    EXPECT_EQ(warned, c.fetch_called ? std::vector<std::string>{"libs/mid"} : std::vector<std::string>{}) << c.name;
  }
}

TEST_F(NestedManageTest, ThePersonsGitInASubmoduleIsNotLockedOutByTheChecksBeforeAWrite) {
  // git status may lock the index to write back refreshed file times. These rows are the
  // operations that look at a submodule before they change it, and such a lock would make somebody
  // else's git command in that folder fail at that moment.
  const struct {
    const char* name;
    bool removed_upstream;
    std::function<std::string(const GitRunnerHandles&, const fs::path&)> write;  // "" when it went through
  } cases[] = {
      {"clearing the folder", false,
       [](const GitRunnerHandles& h, const fs::path& w) {
         auto cleared = clear_submodule_folder(h, w, "libs/mid", vcs::CancellationToken());
         return cleared ? std::string() : cleared.error().display();
       }},
      {"checking out a commit that does not record it", false,
       [](const GitRunnerHandles& h, const fs::path& w) {
         auto done = checkout_commit_with_submodules(h, w, git_text(w, {"rev-parse", "HEAD~1"}), ProgressRelay{});
         return done ? std::string() : done.error().display();
       }},
      {"forgetting it once a pull removed it", true,
       [this](const GitRunnerHandles& h, const fs::path& w) {
         const SubmoduleUpdateReport report = forget_removed_submodules(h, w, moves_->s2);
         return report.failed.empty() ? std::string() : report.failed[0].error;
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "persons-add-" + std::to_string(n++);
    // Forgetting needs a superproject that has already moved to the commit without the submodule;
    // the other two start from an ordinary clone.
    const fs::path w = c.removed_upstream ? cloned_then_moved(name, "drop") : clone_nested(*project_, name);
    const PersonsAddDuringStatus person(project_->root / (name + "-git"), w / "libs/mid", w / "libs/mid/deps/leaf");
    EXPECT_EQ(c.write(GitRunnerHandles::create(person.config), w), "");
    const std::string statuses = person.exit_statuses();
    // With no exit status recorded the next check would pass on empty text and prove nothing.
    EXPECT_FALSE(statuses.empty()) << "no status looked into the nested submodule";
    // The text should consist of zeros and line ends. Any other character belongs to a command
    // that failed while the checks were running.
    EXPECT_EQ(statuses.find_first_not_of("0\n"), std::string::npos) << statuses;
  }
}

}  // namespace
}  // namespace tw2::git::test
