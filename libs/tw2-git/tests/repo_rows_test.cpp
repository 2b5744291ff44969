/*
 * Clones a project with nested submodules, changes the clones with git, and checks the rows that
 * read_repo_rows returns: their order, depth, branch, state and the commits to pull and push. The
 * expected counts follow from commits made in the test and from where the shared project leaves
 * its submodules. The tests that clone draw on the same shared project, so they use folder names
 * of their own. One test puts a script in git's place to control a single answer, and the last
 * works on plain values without a repository.
 */
#include "nested_fixture.hpp"
#include "tw2/git/git_dir.hpp"
#include "tw2/git/repo_rows.hpp"

namespace tw2::git::test {
namespace {

// The pointer leads into `rows` and dies when that vector is replaced, so a row has to be looked
// up again after a new read. It is null when no row has the path.
const RepoRow* row_at(const std::vector<RepoRow>& rows, std::string_view path) {
  for (const auto& r : rows)
    if (r.path == path) return &r;
  return nullptr;
}

TEST(RepoRowsTest, CountsUpstreamsStatesAndOrder) {
  const auto& shared = shared_nested();
  const fs::path work = clone_nested(shared.project, "repo-rows");
  const fs::path mid = work / "libs" / "mid";
  const fs::path leaf = mid / "deps" / "leaf";
  const GitRunnerHandles h = new_handles();

  // leaf: no upstream configured; origin/main (L2) is one ahead, guessed.
  // After a local commit and packing its refs: pull 1, push 1.
  write_file(leaf / "local.txt", "x");
  commit_all(leaf, "local");
  // Packing moves the loose ref files into packed-refs, so the counts below depend on refs being
  // found there too.
  git_ok(leaf, {"pack-refs", "--all"});
  // mid: upstream configured on the local branch "base", two commits behind main.
  git_ok(mid, {"branch", "base"});
  for (const char* f : {"m1", "m2"}) {
    write_file(mid / f, f);
    commit_all(mid, f);
  }
  // The remote "." is git's name for the repository itself, so the upstream is refs/heads/base and
  // not a ref under refs/remotes. base was made before m1 and m2, which gives 2 to push and 0 to
  // pull.
  git_ok(mid, {"config", "branch.main.remote", "."});
  git_ok(mid, {"config", "branch.main.merge", "refs/heads/base"});

  auto rows = read_repo_rows(h, work);
  ASSERT_TRUE(rows) << rows.error().display();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].path, "libs/mid");  // the parent before its nested submodule
  EXPECT_EQ((*rows)[1].path, "libs/mid/deps/leaf");
  const RepoRow& m = (*rows)[0];
  EXPECT_EQ(m.name, "mid");
  EXPECT_EQ(m.depth, 0u);
  EXPECT_EQ(m.state, SubmoduleRowState::Loaded);
  EXPECT_EQ(m.branch, "main");
  EXPECT_EQ(m.commits_to_push, 2u);
  EXPECT_EQ(m.commits_to_pull, 0u);
  EXPECT_TRUE(m.has_remote);
  EXPECT_FALSE(m.merging || m.section);
  const RepoRow& l = (*rows)[1];
  EXPECT_EQ(l.depth, 1u);
  EXPECT_EQ(l.commits_to_pull, 1u);
  EXPECT_EQ(l.commits_to_push, 1u);

  // Detached: no upstream, no counts. An interrupted merge needs attention.
  git_ok(leaf, {"checkout", "-q", "--detach"});
  // A submodule's .git is usually a file that names the real git folder, so the path has to be
  // resolved before MERGE_HEAD can be put there. The file's presence marks the merge as
  // unfinished.
  write_file(resolve_git_dir(mid) / "MERGE_HEAD", git_text(mid, {"rev-parse", "HEAD"}) + "\n");
  rows = read_repo_rows(h, work);
  ASSERT_TRUE(rows);
  const RepoRow* detached = row_at(*rows, "libs/mid/deps/leaf");
  ASSERT_TRUE(detached);
  EXPECT_TRUE(detached->detached);
  EXPECT_EQ(detached->head, git_text(leaf, {"rev-parse", "HEAD"}));
  EXPECT_EQ(detached->commits_to_pull + detached->commits_to_push, 0u);
  EXPECT_TRUE(row_at(*rows, "libs/mid")->merging);
  EXPECT_TRUE(row_at(*rows, "libs/mid")->section);

  // A clone without checked-out submodules: a not-loaded row, nothing counted.
  const fs::path plain = shared.project.root / "repo-rows-plain";
  git_ok(shared.project.root, {"clone", "-q", shared.project.super_bare.string(), plain.string()});
  rows = read_repo_rows(h, plain);
  ASSERT_TRUE(rows);
  // Only mid gets a row: leaf is declared inside mid, whose files are not checked out.
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].state, SubmoduleRowState::NotLoaded);
  EXPECT_FALSE((*rows)[0].has_remote || (*rows)[0].section);
}

// A linked worktree keeps its remotes and upstreams in the config of the
// repository it was added from, not in its own git folder.
TEST(RepoRowsTest, ALinkedWorktreeSubmoduleReadsItsRepositorysConfig) {
  const auto& shared = shared_nested();
  const fs::path work = clone_nested(shared.project, "repo-rows-linked");
  const fs::path mid = work / "libs" / "mid";
  const fs::path leaf = mid / "deps" / "leaf";
  const fs::path outside = work.parent_path() / "repo-rows-linked-leaf";
  git_ok(work.parent_path(), {"clone", "-q", git_text(leaf, {"remote", "get-url", "origin"}), outside.string()});
  // git refuses to add a worktree in a folder that already has files, so the submodule's checkout
  // has to go first.
  fs::remove_all(leaf);
  // topic starts at origin/main itself and tracks it, so one local commit leaves 1 to push and 0
  // to pull. mid keeps its own checkout, which is one commit behind its upstream, and so shows 1
  // and 1.
  git_ok(outside, {"worktree", "add", "-q", "--track", "-b", "topic", leaf.string(), "origin/main"});
  for (const fs::path& dir : {mid, leaf}) {
    write_file(dir / "local.txt", "x");
    commit_all(dir, "local");
  }

  auto rows = read_repo_rows(new_handles(), work);
  ASSERT_TRUE(rows) << rows.error().display();
  const struct {
    const char* path;
    const char* branch;
    std::uint32_t pull;
  } cases[] = {{"libs/mid", "main", 1}, {"libs/mid/deps/leaf", "topic", 0}};
  for (const auto& c : cases) {
    const RepoRow* r = row_at(*rows, c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->state, SubmoduleRowState::Loaded) << c.path;
    EXPECT_EQ(r->branch, c.branch) << c.path;
    EXPECT_TRUE(r->has_remote) << c.path;
    EXPECT_EQ(r->commits_to_push, 1u) << c.path;
    EXPECT_EQ(r->commits_to_pull, c.pull) << c.path;
  }
}

// The folder holding origin/feature/x is no ref "origin/feature": the guess
// goes on to origin/HEAD.
TEST(RepoRowsTest, AFolderOfRefsIsNoUpstream) {
  const auto& shared = shared_nested();
  const fs::path work = clone_nested(shared.project, "repo-rows-folder");
  const fs::path mid = work / "libs" / "mid";
  git_ok(mid, {"checkout", "-q", "-b", "feature"});
  // commit-tree only writes a commit object on top of HEAD; the checked-out branch does not move.
  const std::string ahead = git_text(mid, {"commit-tree", "HEAD^{tree}", "-p", "HEAD", "-m", "ahead"});
  // origin/HEAD is normally a symbolic ref. Without --no-deref the update would go through it and
  // move the branch it names.
  git_ok(mid, {"update-ref", "--no-deref", "refs/remotes/origin/HEAD", ahead});
  // With refs stored as files this creates a folder named feature, the very path the guess for
  // branch feature looks at. x points at HEAD, so counting against it would give 0 to pull, while
  // origin/HEAD gives 1.
  git_ok(mid, {"update-ref", "refs/remotes/origin/feature/x", "HEAD"});
  auto rows = read_repo_rows(new_handles(), work);
  ASSERT_TRUE(rows) << rows.error().display();
  const RepoRow* m = row_at(*rows, "libs/mid");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->branch, "feature");
  EXPECT_EQ(m->commits_to_pull, 1u);
}

// Against a guessed upstream the push count is git's one number; any other
// answer counts nothing rather than a number read out of it.
TEST(RepoRowsTest, PushCountAgainstAGuessedUpstreamTakesOnlyANumber) {
  const auto& shared = shared_nested();
  const fs::path work = clone_nested(shared.project, "repo-rows-publish");
  const fs::path leaf = work / "libs" / "mid" / "deps" / "leaf";
  git_ok(leaf, {"branch", "--unset-upstream"});  // origin/main is then a guess
  write_file(leaf / "local.txt", "x");
  commit_all(leaf, "local");
  auto real = read_repo_rows(new_handles(), work);
  ASSERT_TRUE(real) << real.error().display();
  ASSERT_TRUE(row_at(*real, "libs/mid/deps/leaf"));
  EXPECT_EQ(row_at(*real, "libs/mid/deps/leaf")->commits_to_pull, 1u);
  EXPECT_EQ(row_at(*real, "libs/mid/deps/leaf")->commits_to_push, 1u);  // on no remote

  const fs::path bin = work.parent_path() / "repo-rows-publish-bin";
  fs::create_directories(bin);
  // The script matches its joined arguments. Only the rev-list call that counts commits on no
  // remote is answered from the file `answer`; other calls go to the real git with their arguments
  // unchanged. The file is read on each such call, so the loop below can change the answer without
  // a new runner.
  write_file(bin / "git", "#!/bin/sh\ncase \"$*\" in *'rev-list --count HEAD --not --remotes'*) cat '" +
                              (bin / "answer").string() + "'; exit 0;; esac\nexec '" +
                              git_config()->git_path.string() + "' \"$@\"\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  // The configuration is copied so that the changed git path stays with this runner.
  auto config = std::make_shared<GitRunnerConfig>(*git_config());
  config->git_path = bin / "git";
  const GitRunnerHandles h = GitRunnerHandles::create(config);

  // White space around the number and one leading plus are accepted, so " +7 \n" counts 7. A
  // second plus, a plus alone, a minus sign or two numbers count 0, and so does 4294967296, one
  // more than 32 unsigned bits can hold.
  const struct {
    const char* answer;
    std::uint32_t push;
  } cases[] = {{"1\n", 1}, {" +7 \n", 7}, {"++7\n", 0}, {"+\n", 0}, {"-1\n", 0}, {"7 8\n", 0}, {"4294967296\n", 0}};
  for (const auto& c : cases) {
    write_file(bin / "answer", c.answer);
    auto rows = read_repo_rows(h, work);
    ASSERT_TRUE(rows) << rows.error().display();
    const RepoRow* l = row_at(*rows, "libs/mid/deps/leaf");
    ASSERT_TRUE(l);
    // The pull count does not come from the replaced answer, so it stays 1 even when the push
    // answer is unusable.
    EXPECT_EQ(l->commits_to_pull, 1u) << c.answer;
    EXPECT_EQ(l->commits_to_push, c.push) << c.answer;
  }
}

TEST(RepoRowsTest, RemoteSectionsAndAttention) {
  // The section name matches in either case and needs a non-empty remote name, quoted or after a
  // dot. A longer word such as "remotes" does not match, nor does a key called remote inside
  // another section.
  const struct {
    const char* config;
    bool has_remote;
  } cases[] = {{"[remote \"origin\"]\n\turl = x\n", true}, {"[REMOTE \"o\"]", true},
               {"[remote.origin]", true},                 {"[remote \"\"]", false},
               {"[remotes \"x\"]", false},                {"[core]\n\tremote = x\n", false},
               {"[remote.]", false}};
  for (const auto& c : cases) EXPECT_EQ(config_text_has_remote(c.config), c.has_remote) << c.config;

  // One row is changed step by step, so each check also sees the fields set before it. Behind asks
  // for attention until NotLoaded silences it; a sparse row with an unknown relation stays quiet
  // until it has changes.
  RepoRow row;
  row.relation = SubmoduleRelation::Behind;
  EXPECT_TRUE(repo_row_needs_attention(row));
  row.state = SubmoduleRowState::NotLoaded;
  EXPECT_FALSE(repo_row_needs_attention(row));
  row.state = SubmoduleRowState::Sparse;
  row.relation = SubmoduleRelation::Unknown;
  EXPECT_FALSE(repo_row_needs_attention(row));
  row.has_changes = true;
  EXPECT_TRUE(repo_row_needs_attention(row));
}

}  // namespace
}  // namespace tw2::git::test
