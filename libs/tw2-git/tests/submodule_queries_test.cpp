/*
 * Runs the submodule, .gitmodules, HEAD and config queries against real repositories and compares
 * their answers with git's own or with fixed tables. The fixture tests share one nested project,
 * where work holds libs/mid and that holds deps/leaf; tests that damage or rename a checkout take
 * a clone, and the one that edits the shared tree puts the file back. Queries run through runner
 * handles that carry a flight table and a mutation counter, and the counter has to be raised after
 * a repository changes so that later reads start a new git run. Warnings are checked through the
 * shared log capture, which is cleared just before the call under test. The remaining tests feed
 * parsers and path rules directly, without the nested project.
 */
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <thread>

#include "nested_fixture.hpp"
#include "tw2/git/config_queries.hpp"
#include "tw2/git/flight.hpp"
#include "tw2/git/gitmodules.hpp"
#include "tw2/git/head_and_paths.hpp"
#include "tw2/git/submodule_queries.hpp"
#include "tw2/git/submodule_rules.hpp"
#include "tw2/git/text.hpp"

namespace tw2::git::test {
namespace {

using std::string_literals::operator""s;

// The project is shared by the whole suite, while h_ is made anew for each test because gtest
// constructs a fixture object per test. Tests therefore may raise the mutation counter freely but
// must leave the project as they found it.
class NestedQueriesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { project_ = &shared_nested().project; }
  static const NestedProject* project_;
  GitRunnerHandles h_ = new_handles();
};
// A static member that is not inline needs this definition. It stays null until SetUpTestSuite
// runs, so it must not be used in static initialisers.
const NestedProject* NestedQueriesTest::project_ = nullptr;

TEST_F(NestedQueriesTest, HeadBranchCommitAndAncestry) {
  const auto& p = *project_;
  EXPECT_EQ(read_head_branch(h_, p.leaf()), "main");
  const std::string leaf_head = git_text(p.leaf(), {"rev-parse", "HEAD"});
  EXPECT_EQ(read_head_commit(h_, p.leaf()), leaf_head);
  // No ".git": none, and no git run (the folder is not even a repository).
  EXPECT_EQ(read_head_branch(h_, p.root), std::nullopt);
  EXPECT_EQ(read_head_commit(h_, p.root), std::nullopt);

  const std::string super_head = git_text(p.work, {"rev-parse", "HEAD"});
  // The commit without parents is the first of the history, which gives a certain ancestor of HEAD
  // for the checks in both directions.
  const std::string super_first = git_text(p.work, {"rev-list", "--max-parents=0", "HEAD"});
  // A commit counts as its own ancestor.
  EXPECT_EQ(is_ancestor(h_, p.work, super_head, super_head), true);
  EXPECT_EQ(is_ancestor(h_, p.work, super_first, super_head), true);
  EXPECT_EQ(is_ancestor(h_, p.work, super_head, super_first), false);
  // The answer has three states: a name that git cannot resolve gives an empty result, which
  // callers must keep apart from a plain "no".
  EXPECT_FALSE(is_ancestor(h_, p.work, "no-such-name", super_head).has_value());
  EXPECT_TRUE(commit_exists(h_, p.leaf(), leaf_head));
  // The leaf's commit lives in the leaf's own object store, so the outer repository does not know
  // it.
  EXPECT_FALSE(commit_exists(h_, p.work, leaf_head));
  const std::string blob = git_text(p.work, {"rev-parse", "HEAD:README.md"});
  // The blob does exist in this repository, so the check is on the object's type and not merely on
  // its presence.
  EXPECT_FALSE(commit_exists(h_, p.work, blob));

  // Detached and unborn.
  const TempDir scratch;
  git_ok(scratch.path(), {"clone", "-q", p.leaf_bare.string(), "d"});
  git_ok(scratch / "d", {"checkout", "-q", "--detach"});
  // With a detached HEAD there is no branch but a commit; in the unborn repository "u" below it is
  // the other way round, with branch "main" and no commit.
  EXPECT_EQ(read_head_branch(h_, scratch / "d"), std::nullopt);
  EXPECT_EQ(read_head_commit(h_, scratch / "d"), git_text(scratch / "d", {"rev-parse", "HEAD"}));
  git_ok(scratch.path(), {"init", "-q", "-b", "main", "u"});
  EXPECT_EQ(read_head_branch(h_, scratch / "u"), "main");
  // A tag named like the branch: git's short form would be "heads/main".
  git_ok(scratch.path(), {"clone", "-q", p.leaf_bare.string(), "t"});
  git_ok(scratch / "t", {"tag", "main"});
  EXPECT_EQ(read_head_branch(h_, scratch / "t"), "main");
  EXPECT_EQ(read_head_commit(h_, scratch / "u"), std::nullopt);

  // An annotated tag resolves to its commit; a name naming nothing fails.
  git_ok(scratch / "d", {"tag", "-a", "-m", "v", "v1"});
  // An annotated tag is an object with an id of its own, so the result must be peeled to the
  // commit to equal HEAD.
  EXPECT_EQ(resolve_commit(h_, scratch / "d", "v1"), git_text(scratch / "d", {"rev-parse", "HEAD"}));
  EXPECT_FALSE(resolve_commit(h_, scratch / "d", "nothing"));
}

TEST_F(NestedQueriesTest, ConnectionAndActivity) {
  const TempDir scratch;
  const fs::path repo = make_repo(scratch / "r");
  const struct {
    std::optional<std::string> connect;
    bool connected;
  } cases[] = {{std::nullopt, true}, {"true", true}, {"yes", true}, {"false", false}, {"no", false}};
  for (const auto& c : cases) {
    if (c.connect) git_ok(repo, {"config", "tarnwick.connectSubmodules", *c.connect});
    // Marks the repository as changed, so the reads below start their own git run and do not reuse
    // one from before the config write.
    h_.mutation_counter->fetch_add(1);
    EXPECT_EQ(submodules_connected(h_, repo), c.connected) << c.connect.value_or("unset");
    // Unset active follows the connection; only "false" deactivates.
    EXPECT_EQ(is_submodule_active(h_, repo, "x"), c.connected);
  }
  // The loop above ended with the connection set to "no", so an active result here must come from
  // the key itself. The comparison is with the exact text "false": "False" and "0" are false to
  // git as booleans, yet leave the submodule active.
  for (const auto& [value, active] : std::vector<std::pair<std::string, bool>>{
           {"false", false}, {"False", true}, {"0", true}, {"true", true}}) {
    git_ok(repo, {"config", "submodule.x.active", value});
    h_.mutation_counter->fetch_add(1);
    EXPECT_EQ(is_submodule_active(h_, repo, "x"), active) << value;
  }
  // A broken configuration file: connected, and sparse checkout reads off.
  write_file(repo / ".git" / "config", "[core\nbroken");
  h_.mutation_counter->fetch_add(1);
  // Each reader falls back to its own default when git cannot parse the file: true for the
  // connection, false for sparse checkout.
  EXPECT_TRUE(submodules_connected(h_, repo));
  EXPECT_FALSE(read_bool_config_single_flight(h_, repo, "core.sparseCheckout"));
}

// Checks that callers asking the same question at the same time share one git run. A leader is
// held inside git, nine more callers are seen waiting on its slot, then the leader is released and
// all ten must get its answer.
TEST(ConfigGate, TenConcurrentReadsStartOneGitRun) {
  const TempDir scratch;
  const fs::path repo = make_repo(scratch / "r");
  git_ok(repo, {"config", "core.sparseCheckout", "yes"});
  // A git stand-in that logs each run and holds the config read until the
  // test opens the "go" pipe, so the other callers meet a flight in progress.
  const fs::path bin = scratch / "bin";
  fs::create_directories(bin);
  // Opening a named pipe for reading blocks until a writer opens it. This holds the script at a
  // known point without any sleeping.
  ASSERT_EQ(::mkfifo((bin / "go").c_str(), 0600), 0);
  // The run is logged before it blocks, so the log shows that the leader has reached git. Commands
  // that do not mention the setting pass straight through to the real git.
  write_file(bin / "git", "#!/bin/sh\necho \"$*\" >> '" + (bin / "log").string() +
                              "'\ncase \"$*\" in *core.sparseCheckout*) read x < '" + (bin / "go").string() +
                              "';; esac\nexec '" + git_config()->git_path.string() + "' \"$@\"\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  // The configuration is copied before the git path is replaced, so other tests keep using the
  // real git.
  auto config = std::make_shared<GitRunnerConfig>(*git_config());
  config->git_path = bin / "git";
  const GitRunnerHandles held = GitRunnerHandles::create(config);

  std::atomic<int> trues{0};
  // Captures by reference from all threads, so the counter is atomic and each thread has to be
  // joined before these locals go away.
  auto ask = [&] { trues += read_bool_config_single_flight(held, repo, "core.sparseCheckout") ? 1 : 0; };
  std::vector<std::thread> threads;
  // The leader first: once its git run is logged, its slot is in the table.
  threads.emplace_back(ask);
  while (!fs::exists(bin / "log") || !contains(read_file(bin / "log"), "core.sparseCheckout")) std::this_thread::yield();
  for (int i = 0; i < 9; ++i) threads.emplace_back(ask);
  // Wait until the nine callers are waiting on the leader's slot.
  for (bool joined = false; !joined;) {
    std::this_thread::yield();
    // The table's mutex is taken before the cell's. Both are released at the end of every round,
    // so callers still on their way can register themselves as waiters.
    std::lock_guard lock(held.flight_table->mutex);
    for (auto& [key, entry] : held.flight_table->entries) {
      std::lock_guard cell_lock(entry.cell->mutex);
      // The leader is not counted as a waiter, so ten callers give nine. Releasing it sooner could
      // let a late caller miss the flight and start a second run.
      joined = joined || entry.cell->waiters == 9;
    }
  }
  { std::ofstream(bin / "go") << "go\n"; }
  for (auto& t : threads) t.join();
  EXPECT_EQ(trues.load(), 10);
  std::size_t runs = 0;
  const std::string log = read_file(bin / "log");  // named: the lines are views into it
  for (auto line : lines(log))
    if (contains(line, "core.sparseCheckout")) ++runs;
  EXPECT_EQ(runs, 1u);
  // A caller after a change of the repository runs git itself.
  held.mutation_counter->fetch_add(1);
  // The call needs its own thread because its git run blocks on the pipe until the main thread
  // writes. Opening the pipe for writing in turn waits for a reader, so the test gets past that
  // step once this call has really started git.
  std::thread late([&] { EXPECT_TRUE(read_bool_config_single_flight(held, repo, "core.sparseCheckout")); });
  { std::ofstream(bin / "go") << "go\n"; }
  late.join();
}

TEST_F(NestedQueriesTest, GitmodulesAndPointers) {
  const auto& p = *project_;
  // Without a revision the file is read from the working tree. It is committed unchanged, so
  // reading it from HEAD below must give equal entries.
  const auto declared = read_gitmodules(h_, p.work, std::nullopt);
  ASSERT_EQ(declared.size(), 1u);
  EXPECT_EQ(declared[0].name, "libs/mid");
  EXPECT_EQ(declared[0].url, "../mid.git");
  EXPECT_EQ(read_gitmodules(h_, p.work, "HEAD"), declared);
  // A revision without .gitmodules: one warning, empty.
  log_capture().clear();
  EXPECT_TRUE(read_gitmodules(h_, p.work, "HEAD~1").empty());
  int warnings = 0;
  for (const auto& e : log_capture().snapshot())
    if (e.target == "app" && e.level == logging::Level::Warn && !e.field("error").empty()) ++warnings;
  // Counts warnings that carry an error text, so the missing file must be reported exactly once
  // and not per attempt.
  EXPECT_EQ(warnings, 1);
  // The root folder has no repository, which counts as declaring nothing and is no error.
  EXPECT_EQ(read_worktree_gitmodules(h_, p.root), std::vector<GitmodulesEntry>{});

  const std::string mid_head = git_text(p.mid(), {"rev-parse", "HEAD"});
  const std::vector<std::string> paths{"libs/mid", "README.md"};
  // README.md is in the tree as an ordinary file, so it is filtered out and one pointer remains.
  EXPECT_EQ(list_recorded_gitlinks(h_, p.work, "HEAD", paths), (std::vector<RecordedPointer>{{"libs/mid", mid_head}}));
  // An empty path list asks for nothing. It must not reach git as "no path limit", which would
  // list the whole tree.
  EXPECT_EQ(list_recorded_gitlinks(h_, p.work, "HEAD", {}), std::vector<RecordedPointer>{});
  auto index = read_index_gitlinks(h_, p.work, paths);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->recorded, (std::vector<RecordedPointer>{{"libs/mid", mid_head}}));
  EXPECT_TRUE(index->conflicted.empty());

  auto rows = list_submodules_with_state(h_, p.work);
  ASSERT_TRUE(rows) << rows.error().display();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_TRUE((*rows)[0].initialized);
  EXPECT_TRUE((*rows)[0].active);
  EXPECT_FALSE((*rows)[0].sparse);
  EXPECT_EQ((*rows)[0].recorded, mid_head);
  auto nested = list_submodules_with_state(h_, p.mid());
  ASSERT_TRUE(nested);
  ASSERT_EQ(nested->size(), 1u);
  // The path is relative to the repository that was asked, here mid, and not to the outermost one.
  EXPECT_EQ((*nested)[0].entry.path, "deps/leaf");
}

TEST_F(NestedQueriesTest, SubmoduleTreeDescendsIntoInitialisedOnes) {
  std::vector<SubmoduleTreeRow> rows;
  // The rows are appended to the caller's vector. The empty prefix and depth 0 mark the outermost
  // level; deeper rows get the prefix joined in front and a depth one higher.
  ASSERT_TRUE(list_submodule_tree(h_, project_->work, "", 0, rows));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].display_path, "libs/mid");
  EXPECT_EQ(rows[0].depth, 0u);
  EXPECT_EQ(rows[1].display_path, "libs/mid/deps/leaf");
  EXPECT_EQ(rows[1].depth, 1u);
  // repo_dir is the repository that declares the row, so for the leaf it is mid's folder.
  EXPECT_EQ(rows[1].repo_dir, project_->mid());
  // Deeper than six levels: listed, not entered.
  std::vector<SubmoduleTreeRow> deep;
  log_capture().clear();
  // Starting at depth 7 puts mid itself past the limit: it gets its row, its own submodules are
  // left out, and one message names it.
  ASSERT_TRUE(list_submodule_tree(h_, project_->work, "", 7, deep));
  EXPECT_EQ(deep.size(), 1u);
  std::vector<std::string> cut;
  for (const auto& e : log_capture().snapshot())
    if (e.field("message").starts_with("submodule tree:")) cut.push_back(e.field("message") + " | " + e.field("path"));
  EXPECT_EQ(cut, std::vector<std::string>{
                     "submodule tree: not listing the submodules of a submodule nested this deep | libs/mid"});
}

// Runs one clone through a table of cases that build on each other, comparing both the rows and
// the warnings of each listing.
TEST_F(NestedQueriesTest, DownloadedSubmodulesListing) {
  const auto& p = *project_;
  const fs::path work = clone_nested(p, "downloaded");
  // A submodule's .git is usually a file that points elsewhere, so git is asked for the real
  // directory before its HEAD is overwritten.
  const fs::path leaf_git = git_text(work / "libs/mid/deps/leaf", {"rev-parse", "--absolute-git-dir"});
  const fs::path leaf_head = leaf_git / "HEAD";
  const std::string head_text = read_file(leaf_head);
  // A repository beside the clone, declared through paths that leave it.
  const fs::path outside = make_repo(p.root / "downloaded-outside");
  // One path climbs out with ".." and the other is absolute. Both lead to a real repository, so
  // they are skipped for where they point and not because nothing is there.
  auto declare_outside = [&] {
    git_ok(work, {"config", "-f", ".gitmodules", "submodule.up.path", "../downloaded-outside"});
    git_ok(work, {"config", "-f", ".gitmodules", "submodule.abs.path", outside.string()});
  };
  using Rows = std::vector<std::pair<std::string, std::uint32_t>>;
  using Warnings = std::vector<std::pair<std::string, std::string>>;
  const std::string cut = "downloaded submodules: not listing the submodules of a submodule nested this deep";
  const std::string skip = "downloaded submodules: skipping a path that is not a folder inside its repository";
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::uint32_t depth;
    Rows rows;
    Warnings warnings;
  };
  // The order matters: "empty HEAD" blanks the leaf's HEAD, and the following case restores it
  // before adding its declarations. Depths count up from the given start, so starting at 6 puts
  // mid at 6 and the leaf at 7, while starting at 7 already stops at mid, which has submodules to
  // report as cut.
  const Case cases[] = {
      {"both levels", [] {}, 0, {{"libs/mid", 0}, {"libs/mid/deps/leaf", 1}}, {}},
      // The leaf at 7 has no .gitmodules: cut silently.
      {"leaf cut", [] {}, 6, {{"libs/mid", 6}, {"libs/mid/deps/leaf", 7}}, {}},
      {"mid cut", [] {}, 7, {{"libs/mid", 7}}, {{cut, "libs/mid"}}},
      {"empty HEAD", [&] { write_file(leaf_head, "\n"); }, 0, {{"libs/mid", 0}}, {}},
      {"paths outside", [&] { write_file(leaf_head, head_text); declare_outside(); }, 0,
       {{"libs/mid", 0}, {"libs/mid/deps/leaf", 1}},
       {{skip, "../downloaded-outside"}, {skip, outside.string()}}},
  };
  for (const auto& c : cases) {
    c.prepare();
    log_capture().clear();
    // A new vector for each case, since the listing adds its rows to what it is given.
    std::vector<DownloadedSubmoduleRow> out;
    auto listed = start_downloaded_submodules_listing(h_, work, {}, c.depth, out)->run();
    ASSERT_TRUE(listed) << c.what << ": " << listed.error().display();
    Rows rows;
    for (const auto& r : out) rows.emplace_back(r.path.string(), r.depth);
    EXPECT_EQ(rows, c.rows) << c.what;
    Warnings warnings;
    for (const auto& e : log_capture().snapshot())
      if (e.field("message").starts_with("downloaded submodules:"))
        warnings.emplace_back(e.field("message"), e.field("path"));
    EXPECT_EQ(warnings, c.warnings) << c.what;
  }
}

// git answers a .gitmodules it cannot open (no read permission, which root
// does not meet) with exit code 1 and a warning, as it answers one that
// declares nothing; the script gives that answer for the middle level.
TEST_F(NestedQueriesTest, DownloadedSubmodulesListingFailsOnAnUnreadableGitmodules) {
  const auto& p = *project_;
  const fs::path work = clone_nested(p, "downloaded-unreadable");
  const fs::path script = p.root / "git-unreadable-gitmodules";
  // The pattern includes the middle level's folder, so the outer .gitmodules is still read by the
  // real git and the failure comes one level down.
  write_file(script, "#!/bin/sh\ncase \"$*\" in\n"
                     "  *'libs/mid/.gitmodules -z --get-regexp'*)\n"
                     "    echo \"warning: unable to access '.gitmodules': Permission denied\" >&2; exit 1;;\n"
                     "esac\nexec '" + git_config()->git_path.string() + "' \"$@\"\n");
  fs::permissions(script, fs::perms::owner_all);
  auto config = std::make_shared<GitRunnerConfig>(*git_config());
  config->git_path = script;
  std::vector<DownloadedSubmoduleRow> out;
  auto listed = start_downloaded_submodules_listing(GitRunnerHandles::create(config), work, {}, 0, out)->run();
  ASSERT_FALSE(listed) << "an unreadable .gitmodules passed as one without submodules";
  // The error has to keep git's stderr, as the exit code alone cannot tell this case from a file
  // that declares nothing.
  const auto* failed = listed.error().get_if<vcs::vcs_errors::CommandFailed>();
  ASSERT_NE(failed, nullptr) << listed.error().display();
  EXPECT_NE(failed->stderr_text.find("Permission denied"), std::string::npos) << failed->stderr_text;
  // The middle level's row was added before its own .gitmodules was read, so it remains in the
  // output although the listing failed. Callers must look at the result and not just at the rows.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].path, "libs/mid");
}

// git is handed the .gitmodules path byte for byte: a project folder whose
// name is not UTF-8 still lists its submodules instead of none. Renamed after
// the clone, whose LFS checkout cannot take such a name.
TEST_F(NestedQueriesTest, DownloadedSubmodulesListingInAFolderNamedOutsideUtf8) {
  // The escape is a single byte that is not valid UTF-8 by itself, so any conversion to checked
  // text on the way to git would lose or change the name.
  const fs::path work = project_->root / "downloaded-caf\xe9";
  fs::rename(clone_nested(*project_, "downloaded-latin"), work);
  std::vector<DownloadedSubmoduleRow> out;
  auto listed = start_downloaded_submodules_listing(h_, work, {}, 0, out)->run();
  ASSERT_TRUE(listed) << listed.error().display();
  std::vector<std::pair<std::string, std::uint32_t>> rows;
  for (const auto& r : out) rows.emplace_back(r.path.string(), r.depth);
  EXPECT_EQ(rows, (std::vector<std::pair<std::string, std::uint32_t>>{{"libs/mid", 0}, {"libs/mid/deps/leaf", 1}}));
}

// A declaration whose path or URL is not UTF-8 is read with the others, its
// bytes as they stand: they name the folder and the remote to git.
TEST(GitmodulesReads, DeclarationsNamedOutsideUtf8) {
  const struct {
    const char* name;
    GitmodulesEntry odd;
  } cases[] = {{"a URL", {"odd", "odd", "../caf\xe9.git", std::nullopt}},
               {"a path", {"odd", "caf\xe9", "../odd.git", std::nullopt}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path super = make_repo(tmp / "super");
    // The ordinary entry is declared first, and the expected lists keep that order. Both entries
    // have a URL, which the dereference below relies on.
    for (const GitmodulesEntry& e : {GitmodulesEntry{"ok", "ok", "../ok.git", std::nullopt}, c.odd}) {
      git_ok(super, {"config", "-f", ".gitmodules", "submodule." + e.name + ".path", e.path});
      git_ok(super, {"config", "-f", ".gitmodules", "submodule." + e.name + ".url", *e.url});
    }
    commit_all(super, "declare");
    const std::vector<GitmodulesEntry> expected{{"ok", "ok", "../ok.git", std::nullopt}, c.odd};
    const GitRunnerHandles h = new_handles();
    auto worktree = read_worktree_gitmodules(h, super);
    ASSERT_TRUE(worktree) << worktree.error().display();
    EXPECT_EQ(*worktree, expected);
    EXPECT_EQ(read_gitmodules(h, super, "HEAD"), expected);
    // Nothing was added as a submodule here, so there is neither a checkout nor a recorded
    // pointer: a declaration alone is enough for a row.
    auto rows = list_submodules_with_state(h, super);
    ASSERT_TRUE(rows) << rows.error().display();
    std::vector<std::string> paths;
    for (const auto& r : *rows) paths.push_back(r.entry.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"ok", c.odd.path}));
  }
}

// Without any active key every submodule is active; with keys for some,
// the others follow tarnwick.connectSubmodules; only "false" deactivates.
TEST(SubmoduleStateRows, ActiveFollowsKeysThenTheConnectionSetting) {
  // In the first case both stay active although the connection is off, because no active key
  // exists at all. This differs from is_submodule_active, which follows the connection for a
  // submodule without a key. In the second case the key for a is enough to make b follow the
  // connection, so b turns inactive.
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> config;
    std::vector<bool> active;  // a, b
  } cases[] = {
      {"no keys, not connected", {{"tarnwick.connectSubmodules", "false"}}, {true, true}},
      {"a key for a only, not connected",
       {{"tarnwick.connectSubmodules", "false"}, {"submodule.a.active", "true"}},
       {true, false}},
      {"a key for a only, connected", {{"submodule.a.active", "False"}}, {true, true}},
      {"keys for both",
       {{"tarnwick.connectSubmodules", "false"}, {"submodule.a.active", "false"}, {"submodule.b.active", "0"}},
       {false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path lib = make_repo(tmp / "lib");
    const fs::path super = make_repo(tmp / "super");
    git_ok(super, {"submodule", "add", "-q", lib.string(), "a"});
    git_ok(super, {"submodule", "add", "-q", lib.string(), "b"});
    // The add wrote an active key for each.
    for (const char* key : {"submodule.a.active", "submodule.b.active"}) git_ok(super, {"config", "--unset-all", key});
    for (const auto& [k, v] : c.config) git_ok(super, {"config", k, v});
    // New handles per case keep results of the previous repository out of this one.
    auto rows = list_submodules_with_state(new_handles(), super);
    ASSERT_TRUE(rows) << rows.error().display();
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].active, c.active[0]);
    EXPECT_EQ((*rows)[1].active, c.active[1]);
  }
}

TEST(GitmodulesParsing, ActiveFlagRecords) {
  // Each record is a key, a newline and a value, ended by a zero byte. The string literals need
  // the s suffix, since a plain C string would stop at the first zero byte.
  const std::string records = "submodule.a.active\ntrue\0"s + "submodule.libs/b.active\n false \n\0"s +
                              "submodule.a.active\nfalse\0"s + "submodule..active\nyes\0"s +
                              "submodule.c.active\0"s + "submodule.active\ntrue\0"s + "core.bare\nfalse"s;
  using Flags = std::map<std::string, std::string>;
  // The later record for a replaces "true" with "false", and the spaces around the value of libs/b
  // are trimmed. An empty name is kept as a key, whereas the record without a value, the key
  // without a name part and the foreign key are dropped.
  EXPECT_EQ(parse_submodule_active_flags(records), (Flags{{"", "yes"}, {"a", "false"}, {"libs/b", "false"}}));
  EXPECT_TRUE(parse_submodule_active_flags("").empty());
}

TEST(GitmodulesParsing, EntriesOutsideTheRepositoryAreDroppedWithAWarning) {
  TempDir tmp;
  std::vector<GitmodulesEntry> entries;
  for (const char* path : {"../outside", "/abs", "./x", "libs/x/"})
    entries.push_back({path, path, std::nullopt, std::nullopt});
  log_capture().clear();
  // The folder is passed so that warnings can name the repository; the entries themselves are
  // judged by their path text, as none of these folders exist.
  const auto kept = gitmodules_entries_inside_repository(entries, tmp.path());
  ASSERT_EQ(kept.size(), 1u);
  // A trailing slash is accepted, and the path is returned as it was written.
  EXPECT_EQ(kept[0].path, "libs/x/");
  std::vector<std::pair<std::string, std::string>> warned;
  for (const auto& e : log_capture().snapshot())
    if (e.field("message").starts_with("submodules: skipped a .gitmodules entry"))
      warned.emplace_back(e.field("repo"), e.field("path"));
  const std::string repo = tmp.path().string();
  using Warned = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(warned, (Warned{{repo, "../outside"}, {repo, "/abs"}, {repo, "./x"}}));
}

TEST_F(NestedQueriesTest, DirtyStateOfSubmodulePaths) {
  const auto& p = *project_;
  const std::vector<std::string> paths{"libs/mid"};
  auto clean = status_of_submodule_paths(h_, p.work, paths);
  ASSERT_TRUE(clean);
  // Paths without changes have no entry, so callers must test for presence before using at().
  EXPECT_TRUE(clean->empty());
  write_file(p.mid() / "mid.txt", "changed\n");
  auto dirty = status_of_submodule_paths(h_, p.work, paths);
  ASSERT_TRUE(dirty);
  ASSERT_TRUE(dirty->contains("libs/mid"));
  EXPECT_TRUE(dirty->at("libs/mid").submodule_state->has_tracked_changes);
  // Puts the shared project back in order, since later tests of the suite expect it to be clean.
  git_ok(p.mid(), {"checkout", "-q", "--", "mid.txt"});
}

// A gitlink both sides moved: its conflict stages name it once, apart from
// the stage 0 pointers; ordinary files among the paths are no pointers.
TEST(SubmodulePointerRules, IndexListingOfAConflictedGitlink) {
  const TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  const GitRunnerHandles h = new_handles();
  const std::string base = git_text(repo, {"rev-parse", "HEAD"});
  // Writes a gitlink straight into the index, so no submodule checkout is needed. Commits of this
  // same repository serve as the pointer ids.
  git_ok(repo, {"update-index", "--add", "--cacheinfo", "160000," + base + ",sub"});
  git_ok(repo, {"update-index", "--add", "--cacheinfo", "160000," + base + ",kept"});
  git_ok(repo, {"commit", "-q", "-m", "pointers"});
  const std::string theirs = git_text(repo, {"rev-parse", "HEAD"});
  git_ok(repo, {"checkout", "-q", "-b", "other"});
  // The three sides need different ids for a conflict: the base is the initial commit, this side
  // points at the "pointers" commit, and the other side will point at the commit made here.
  git_ok(repo, {"update-index", "--cacheinfo", "160000," + theirs + ",sub"});
  git_ok(repo, {"commit", "-q", "-m", "theirs"});
  const std::string ours = git_text(repo, {"rev-parse", "HEAD"});
  git_ok(repo, {"checkout", "-q", "-"});
  git_ok(repo, {"update-index", "--cacheinfo", "160000," + ours + ",sub"});
  git_ok(repo, {"commit", "-q", "-m", "ours"});
  // The merge must fail, as that is what leaves the conflict stages in the index for the listing
  // below.
  ASSERT_FALSE(git_run(repo, {"merge", "-q", "--no-edit", "other"}));

  const std::vector<std::string> paths{"sub", "README.md", "kept", "absent"};
  auto index = read_index_gitlinks(h, repo, paths);
  ASSERT_TRUE(index) << index.error().display();
  // "kept" was changed by neither side and stays at stage 0. README.md is a plain file and
  // "absent" is not in the index, so neither is reported.
  EXPECT_EQ(index->recorded, (std::vector<RecordedPointer>{{"kept", base}}));
  EXPECT_EQ(index->conflicted, std::vector<std::string>{"sub"});

  fs::create_directories(tmp / "plain");
  // Outside a repository both queries return an error and not an empty answer, which would read as
  // "no pointers" or "nothing changed".
  EXPECT_FALSE(read_index_gitlinks(h, tmp / "plain", paths));
  EXPECT_FALSE(status_of_submodule_paths(h, tmp / "plain", paths));
}

TEST(SubmodulePointerRules, DiffCollectAndRawDiff) {
  using Kind = SubmodulePointerChange::Kind;
  const std::vector<RecordedPointer> old_list{{"a", "1"}, {"b", "2"}, {"gone", "3"}};
  const std::vector<RecordedPointer> new_list{{"new", "9"}, {"b/", "5"}, {"a", "1"}};
  EXPECT_TRUE(diff_submodule_pointers(old_list, old_list).empty());
  // Additions and moves come in the order of the new list, and removals follow. "b/" is matched
  // with "b" and reported in the new spelling, while "a" kept its id and yields nothing.
  EXPECT_EQ(diff_submodule_pointers(old_list, new_list),
            (std::vector<SubmodulePointerChange>{{Kind::Added, "new", std::nullopt, "9"},
                                                 {Kind::Modified, "b/", "2", "5"},
                                                 {Kind::Removed, "gone", "3", ""}}));
  const auto changes = diff_submodule_pointers(old_list, new_list);
  // An added or removed pointer has no commit on one side, so it does not count as moved.
  EXPECT_EQ(moved_submodule_paths(changes), (std::vector<std::string>{"b/"}));
  const std::vector<GitmodulesEntry> first{{"x", "px", {}, {}}}, second{{"y", "px", {}, {}}, {"z", "pz", {}, {}}};
  // Paths are joined list after list without removing duplicates, so "px" appears once for each
  // list that declares it.
  EXPECT_EQ(collect_gitmodules_paths(first, &second), (std::vector<std::string>{"px", "px", "pz"}));
  EXPECT_EQ(collect_gitmodules_paths(first), (std::vector<std::string>{"px"}));
  // Mode 160000 marks a gitlink. A path counts when both sides have that mode, so a submodule
  // turned into a file is left out, and so are plain files and a trailing field that does not
  // start a record.
  const std::string raw = ":160000 160000 a b M\0sub\0:160000 100644 a b T\0was-sub\0:100644 100644 a b M\0f\0junk\0"s;
  EXPECT_EQ(parse_raw_diff_gitlink_paths(raw), (std::vector<std::string>{"sub"}));
  EXPECT_TRUE(paths_equal("a//b", "a/b/"));
  EXPECT_FALSE(paths_equal("a/b", "a/c"));
}

TEST(GitmodulesParsing, NamesAndReplacements) {
  auto entries = parse_gitmodules_entries(
      "submodule.a.b.path\nfirst\0submodule.a.b.path\nsecond\0submodule.u.url\nonly-url\0"s);
  // The name is all the text between the first and the last dot, here "a.b". The second path
  // replaces the first, and an entry with just a URL is dropped for want of a path.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "a.b");
  EXPECT_EQ(entries[0].path, "second");
}

TEST(HeadAndPaths, FastHeadReadingTable) {
  const TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  const fs::path head = repo / ".git" / "HEAD";
  // The space after "ref:" and the final newline are optional. An id must have 40 or 64 hex digits
  // in either case, so 39 of them decide nothing. Undecided means that the files alone cannot
  // settle the answer.
  const struct {
    std::string content;
    const char* kind;
  } cases[] = {{"ref: refs/heads/feature/x\n", "feature/x"},
               {"ref:refs/heads/main", "main"},
               {std::string(40, 'a'), "detached"},
               {std::string(64, 'F'), "detached"},
               {std::string(39, 'a'), "undecided"},
               {"ref: refs/heads/", "undecided"},
               {"ref: refs/tags/v1", "undecided"},
               {"ref: refs/heads/caf\xe9", "undecided"},  // Latin-1, not UTF-8
               {"garbage", "undecided"}};
  for (const auto& c : cases) {
    write_file(head, c.content);
    const HeadReading r = read_head_branch_from_files(repo);
    // Stays in place unless one of the two decided alternatives is found.
    std::string got = "undecided";
    if (const auto* b = std::get_if<head_reads::Branch>(&r)) got = b->name;
    if (std::holds_alternative<head_reads::Detached>(r)) got = "detached";
    EXPECT_EQ(got, c.kind) << c.content;
  }
  auto is_branch = [&] { return std::holds_alternative<head_reads::Branch>(read_head_branch_from_files(repo)); };
  write_file(head, "ref: refs/heads/main\n");
  EXPECT_TRUE(is_branch());
  git_ok(repo, {"tag", "main"});  // the short name is now ambiguous
  EXPECT_FALSE(is_branch());
  git_ok(repo, {"tag", "-d", "main"});
  EXPECT_TRUE(is_branch());
  // The mere presence of the setting is enough: even "files", the ordinary storage, makes the
  // reader give up. The key's case does not matter either.
  git_ok(repo, {"config", "extensions.RefStorage", "files"});
  EXPECT_FALSE(is_branch());
  git_ok(repo, {"config", "--unset", "extensions.RefStorage"});
  // The folder alone counts as a sign of another ref storage, even while it is empty.
  fs::create_directories(repo / ".git" / "reftable");
  EXPECT_FALSE(is_branch());
  fs::remove(repo / ".git" / "reftable");
  // The file has to go first, because creating a symlink fails when the name is taken.
  fs::remove(head);
  fs::create_symlink("refs/heads/main", head);  // on main, yet it reads as a commit id
  EXPECT_TRUE(std::holds_alternative<head_reads::Undecided>(read_head_branch_from_files(repo)));
  // Removes the link itself before HEAD is written again; opening the path for writing would
  // otherwise follow it into refs/heads/main.
  fs::remove(head);
  write_file(head, "ref: refs/heads/main\n");
  ::setenv("GIT_DIR", (repo / ".git").c_str(), 1);
  // GIT_DIR can send git to another repository than the folder suggests, so the reader decides
  // nothing while it is set, even when it names this very repository.
  EXPECT_FALSE(is_branch());
  ::unsetenv("GIT_DIR");
  EXPECT_TRUE(is_branch());
  EXPECT_FALSE(std::holds_alternative<head_reads::Branch>(read_head_branch_from_files(tmp.path())));
  // A config file that cannot be read is treated as declaring a storage, so the doubt leads to an
  // undecided reading and not to a wrong branch.
  EXPECT_TRUE(declares_ref_storage(tmp / "none"));
  EXPECT_EQ(git_dir_text(repo), path_to_text(repo / ".git"));
}

TEST(HeadAndPaths, PathRulesAndCounts) {
  // Refused are the empty path, absolute paths, dot components at the start or in the middle, and
  // a drive prefix.
  for (const char* bad : {"", "/a", "../a", "a/../b", "./a", "c:x"}) EXPECT_FALSE(is_safe_relative_path(bad)) << bad;
  EXPECT_TRUE(is_safe_relative_path("a/b"));
  EXPECT_EQ(compare_slash_paths("a/b", "a/b/c"), std::strong_ordering::less);
  // As plain bytes "." sorts before "/", which would put "a.b" first. Here the slash sorts lowest,
  // so the contents of folder a stay together ahead of names that merely begin with "a".
  EXPECT_EQ(compare_slash_paths("a/b", "a.b"), std::strong_ordering::less);
  EXPECT_EQ(compare_slash_paths("a", "a-b"), std::strong_ordering::less);
  EXPECT_EQ(compare_slash_paths("a/b", "a/b"), std::strong_ordering::equal);
  EXPECT_EQ(compare_slash_paths("b", "a/z"), std::strong_ordering::greater);
  std::set<std::string> set;
  std::vector<std::string> list;
  // The set answers whether a path was seen and the list keeps the order of first appearance, so
  // both must be passed together each time.
  for (const char* p : {"b", "a", "b"}) push_unique_path(p, set, list);
  EXPECT_EQ(list, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(parse_count_pair("3\t5"), (std::pair<std::uint32_t, std::uint32_t>{3, 5}));
  EXPECT_EQ(parse_count_pair("+3 5"), (std::pair<std::uint32_t, std::uint32_t>{3, 5}));
  // Exactly two numbers are required, each with at most one plus sign. 4294967296 is one more than
  // 32 bits can hold and is refused instead of wrapping to 0.
  for (const char* bad : {"3", "1 2 3", "4294967296 1", "x 1", "", "++3 5", "3 ++5"}) EXPECT_EQ(parse_count_pair(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace tw2::git::test
