/*
 * Checks the card that describes one submodule of a project: its declaration, the recorded
 * pointer, a conflict over that pointer and the commits between two pointers. read_submodule_card
 * takes the project folder, a path inside it and two optional bounds; without bounds a conflict in
 * the index can supply them. Most tests build small repositories with real submodules or write
 * index entries directly, then compare the card with ids read through git. The last two tests
 * cover the commit list alone, from a real repository and from raw records.
 */
#include "nested_fixture.hpp"
#include "tw2/git/submodule_card.hpp"

namespace tw2::git::test {
namespace {

namespace ve = vcs::vcs_errors;

TEST(SubmoduleCardTest, RefusesPathsOutsideTheProject) {
  const auto& p = shared_nested().project;
  // "libs/../.." looks as if it began inside the project but climbs out of it, so checking just
  // the first part of the path would not be enough. The empty path names the project itself, not a
  // submodule in it.
  for (const char* path : {"../x", "/abs", "", "libs/../..", "a:b"}) {
    auto card = read_submodule_card(new_handles(), p.work, path, std::nullopt, std::nullopt);
    ASSERT_FALSE(card) << path;
    EXPECT_TRUE(card.error().is<ve::NothingToDo>()) << path;
    EXPECT_EQ(card.error().user_message(), "Only a submodule inside the project can be changed.");
  }
}

TEST(SubmoduleCardTest, NestedUndeclaredAndCommitLists) {
  const auto& shared = shared_nested();
  const auto& p = shared.project;
  const GitRunnerHandles h = new_handles();

  // Found by descending through libs/mid.
  auto leaf = read_submodule_card(h, p.work, "libs/mid/deps/leaf", std::nullopt, std::nullopt);
  ASSERT_TRUE(leaf) << leaf.error().display();
  EXPECT_EQ(leaf->name, "leaf");
  // The name is the one used by the direct parent, while the path is given from the top project,
  // so the two differ for a nested submodule.
  EXPECT_EQ(leaf->path, "libs/mid/deps/leaf");
  EXPECT_TRUE(leaf->active);
  EXPECT_TRUE(leaf->url);
  ASSERT_TRUE(leaf->info);
  EXPECT_TRUE(leaf->info->initialized);
  EXPECT_EQ(leaf->info->relation, SubmoduleRelation::Same);
  // The pointer to the leaf is stored in the commit of libs/mid, its direct parent; the top
  // project's own commit knows nothing of it.
  EXPECT_EQ(leaf->info->recorded, git_text(p.mid(), {"rev-parse", "HEAD:deps/leaf"}));
  // Without bounds and without a conflict there are no two pointers to compare, so no commit list
  // is made.
  EXPECT_FALSE(leaf->commits);
  EXPECT_FALSE(leaf->conflict);

  // A folder nobody declares is read as the project's own submodule there.
  auto art = read_submodule_card(h, p.work, "art", std::nullopt, std::nullopt);
  ASSERT_TRUE(art) << art.error().display();
  // With no declaration there is no address or branch to show, yet the card is returned and counts
  // as active.
  EXPECT_FALSE(art->url || art->web_url || art->configured_branch);
  EXPECT_TRUE(art->active);
  EXPECT_FALSE(art->info->initialized);

  // Bounds: the leaf's two commits in both directions; an unknown commit.
  auto between = read_submodule_card(h, p.work, "libs/mid/deps/leaf", shared.moves.l1, shared.moves.l2);
  ASSERT_TRUE(between) << between.error().display();
  // A commit missing from the clone still gives a commits value, marked as not present. This lets
  // a caller tell "cannot be compared" from "nothing to compare".
  ASSERT_TRUE(between->commits);
  EXPECT_FALSE(between->commits->present);  // L2 was never fetched into this clone
  const fs::path fresh = clone_nested(p, "card");  // its leaf clone has L2
  between = read_submodule_card(h, fresh, "libs/mid/deps/leaf", shared.moves.l1, shared.moves.l2);
  ASSERT_TRUE(between && between->commits);
  EXPECT_TRUE(between->commits->present);
  // L2 follows L1, so going from L1 to L2 adds one commit and removes none.
  ASSERT_EQ(between->commits->added.size(), 1u);
  EXPECT_EQ(between->commits->added[0].id, shared.moves.l2);
  EXPECT_GT(between->commits->added[0].timestamp, 0);
  EXPECT_TRUE(between->commits->removed.empty());
  EXPECT_FALSE(between->commits->truncated);

  // A token in the configured URL stays out of the card.
  git_ok(fresh, {"config", "submodule.libs/mid.url", "ssh://u:secret@h/r.git"});
  auto with_token = read_submodule_card(h, fresh, "libs/mid", std::nullopt, std::nullopt);
  ASSERT_TRUE(with_token) << with_token.error().display();
  // The whole part before the host is cut, the user name along with the password.
  EXPECT_EQ(with_token->url, std::optional<std::string>("ssh://h/r.git"));
}

TEST(SubmoduleCardTest, ConflictSidesLongListsAndAddedPointers) {
  const TempDir tmp;
  const fs::path lib = make_repo(tmp / "lib");
  const std::string base = git_text(lib, {"rev-parse", "HEAD"});
  const fs::path super = make_repo(tmp / "super");
  // git refuses by default to clone a submodule from a local path; the setting allows it for this
  // one command.
  git_ok(super, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", lib.string(), "lib"});
  commit_all(super, "lib");
  const fs::path sub = super / "lib";
  // Starts a branch of the outer repository from main, commits a new file in the submodule on top
  // of base and records that commit as the pointer. The file name doubles as the commit subject,
  // which is checked later. Starting at base makes the result a sibling of the other side's
  // commit, not its descendant.
  auto move_pointer = [&](std::string_view branch, std::string_view file) {
    git_ok(super, {"checkout", "-q", "-B", std::string(branch), "main"});
    git_ok(sub, {"checkout", "-q", "--detach", base});
    write_file(sub / std::string(file), "x");
    const std::string commit = commit_all(sub, std::string(file));
    commit_all(super, "move");
    return commit;
  };
  const std::string theirs = move_pointer("side", "side.txt");
  git_ok(super, {"checkout", "-q", "main"});
  // Checking out a branch in the outer repository does not move the submodule's own files by
  // default, so it is set back to base by hand.
  git_ok(sub, {"checkout", "-q", "--detach", base});
  write_file(sub / "ours.txt", "x");
  const std::string ours = commit_all(sub, "ours");
  commit_all(super, "ours");
  const GitRunnerHandles h = new_handles();

  // The two pointers are siblings and neither contains the other, so git cannot fast-forward the
  // submodule and stops with a conflict.
  EXPECT_FALSE(git_run(super, {"merge", "-q", "side"}));
  auto merging = read_submodule_card(h, super, "lib", std::nullopt, std::nullopt);
  ASSERT_TRUE(merging) << merging.error().display();
  EXPECT_EQ(merging->conflict, (SubmoduleConflictSides{ours, theirs}));
  // The conflict supplies the bounds that the caller left out, running from our pointer to theirs.
  // The added commit is therefore theirs and the removed one ours.
  EXPECT_EQ(merging->from, ours);
  EXPECT_EQ(merging->to, theirs);
  ASSERT_TRUE(merging->commits && merging->commits->present);
  ASSERT_EQ(merging->commits->added.size(), 1u);
  EXPECT_EQ(merging->commits->added[0].id, theirs);
  EXPECT_EQ(merging->commits->added[0].subject, "side.txt");
  ASSERT_EQ(merging->commits->removed.size(), 1u);
  EXPECT_EQ(merging->commits->removed[0].id, ours);
  // Bounds from the caller suppress the conflict read.
  auto given = read_submodule_card(h, super, "lib", base, ours);
  ASSERT_TRUE(given);
  EXPECT_FALSE(given->conflict);
  git_ok(super, {"merge", "--abort"});

  // While rebasing "side" onto main the sides swap.
  git_ok(super, {"checkout", "-q", "side"});
  // Brings the submodule to the pointer recorded on "side", so the rebase does not start from a
  // modified working copy.
  git_ok(sub, {"checkout", "-q", "--detach", theirs});
  EXPECT_FALSE(git_run(super, {"rebase", "main"}));
  auto rebasing = read_submodule_card(h, super, "lib", std::nullopt, std::nullopt);
  ASSERT_TRUE(rebasing) << rebasing.error().display();
  // During a rebase git's "ours" is main, onto which the commits are replayed. The card puts the
  // pointer of the branch being rebased first, hence theirs before ours.
  EXPECT_EQ(rebasing->conflict, (SubmoduleConflictSides{theirs, ours}));
  git_ok(super, {"rebase", "--abort"});

  // 60 commits: 50 shown and marked truncated.
  git_ok(sub, {"checkout", "-q", "--detach", base});
  for (int i = 0; i < 60; ++i) git_ok(sub, {"commit", "-q", "--allow-empty", "-m", "c" + std::to_string(i)});
  const std::string far = git_text(sub, {"rev-parse", "HEAD"});
  auto many = read_submodule_card(h, super, "lib", base, far);
  ASSERT_TRUE(many && many->commits);
  EXPECT_EQ(many->commits->added.size(), 50u);
  EXPECT_TRUE(many->commits->truncated);
  // The newest commit comes first, so the 50 shown run from c59 down to c10 and the oldest ten are
  // cut.
  EXPECT_EQ(many->commits->added[0].subject, "c59");

  // A submodule staged but not in HEAD counts as added.
  git_ok(super, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", lib.string(), "again"});
  auto added = read_submodule_card(h, super, "again", std::nullopt, std::nullopt);
  ASSERT_TRUE(added && added->info);
  EXPECT_TRUE(added->info->added_or_removed);
  EXPECT_EQ(added->info->recorded, std::nullopt);
}

// Without a commit HEAD has no tree; the card still comes, and its warning
// names the path as the card shows it.
TEST(SubmoduleCardTest, AnUnreadableHeadPointerIsOnlyLogged) {
  const TempDir tmp;
  const fs::path repo = tmp / "fresh";
  fs::create_directories(repo);
  git_ok(repo, {"init", "-q"});
  // The log capture outlives a single call, so it is emptied first and the warnings counted below
  // come from this read.
  log_capture().clear();
  auto card = read_submodule_card(new_handles(), repo, "deps\\lib", std::nullopt, std::nullopt);
  ASSERT_TRUE(card) << card.error().display();
  // The backslash in the given path has become a slash, and the warning must use the same
  // spelling. The exact comparison below also requires that the warning is written once.
  EXPECT_EQ(card->path, "deps/lib");
  ASSERT_TRUE(card->info);
  EXPECT_EQ(card->info->recorded, std::nullopt);
  std::vector<std::string> warned;
  for (const auto& e : log_capture().snapshot())
    if (e.level == logging::Level::Warn && e.field("message") == "submodule card: could not read the recorded pointer")
      warned.push_back(e.field("path"));
  EXPECT_EQ(warned, std::vector<std::string>{"deps/lib"});
}

// A folder of the parent's HEAD that holds a gitlink deeper down records no
// pointer of its own.
TEST(SubmoduleCardTest, OnlyTheCardsOwnPathGivesTheRecordedPointer) {
  const TempDir tmp;
  const fs::path repo = make_repo(tmp / "super");
  const std::string head = git_text(repo, {"rev-parse", "HEAD"});
  // Mode 160000 is a gitlink. Writing it straight into the index gives a recorded pointer without
  // cloning anything; the repository's own HEAD merely serves as a valid commit id.
  git_ok(repo, {"update-index", "--add", "--cacheinfo", "160000," + head + ",deps/lib"});
  // Commits the index as it stands, since the working copy has no deps/lib folder to add from.
  git_ok(repo, {"commit", "-q", "-m", "pointer"});
  const GitRunnerHandles h = new_handles();
  auto folder = read_submodule_card(h, repo, "deps", std::nullopt, std::nullopt);
  ASSERT_TRUE(folder && folder->info) << (folder ? "" : folder.error().display());
  EXPECT_EQ(folder->info->recorded, std::nullopt);
  // The folder is neither new nor gone as a submodule: having no pointer of its own must not be
  // reported as a change.
  EXPECT_FALSE(folder->info->added_or_removed);
  auto own = read_submodule_card(h, repo, "deps/lib", std::nullopt, std::nullopt);
  ASSERT_TRUE(own && own->info) << (own ? "" : own.error().display());
  EXPECT_EQ(own->info->recorded, head);
  EXPECT_FALSE(own->info->added_or_removed);
}

// The other side of a conflict put a folder where the submodule was, with a
// file name that is not UTF-8: the pointer's own side is still shown.
TEST(SubmoduleCardTest, ConflictAgainstAFolderWithANonUtf8NameKeepsTheSide) {
  const TempDir tmp;
  const fs::path lib = make_repo(tmp / "lib");
  const std::string base = git_text(lib, {"rev-parse", "HEAD"});
  const fs::path super = make_repo(tmp / "super");
  git_ok(super, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", lib.string(), "lib"});
  commit_all(super, "lib");
  git_ok(super / "lib", {"commit", "-q", "--allow-empty", "-m", "ours"});
  const std::string ours = git_text(super / "lib", {"rev-parse", "HEAD"});
  write_file(tmp / "blob", "x\n");
  const std::string blob = git_text(super, {"hash-object", "-w", (tmp / "blob").string()});
  GitCommand stages = new_git_command(new_handles(), super);
  stages.add_args({"update-index", "--index-info"});
  // Mode 0 first removes the normal entry of lib, since a path cannot be merged and unmerged at
  // once. Then come the stages: 1 is the common base, 2 our pointer, and 3 a regular file below
  // lib, where the other side has a folder.
  ASSERT_TRUE(run_git_command_with_stdin_bytes(std::move(stages), vcs::CancellationToken(),
                                               "0 " + base + "\tlib\n160000 " + base + " 1\tlib\n160000 " + ours +
                                                   " 2\tlib\n100644 " + blob + " 3\tlib/caf\xe9.txt\n"));

  auto card = read_submodule_card(new_handles(), super, "lib", std::nullopt, std::nullopt);
  ASSERT_TRUE(card) << card.error().display();
  // Stage 3 holds lib/caf\xe9.txt but nothing at lib itself, so their side is empty. With one
  // pointer missing there is no range, and the card has no commit list either.
  EXPECT_EQ(card->conflict, (SubmoduleConflictSides{ours, std::nullopt}));
  EXPECT_EQ(card->from, ours);
  EXPECT_EQ(card->to, std::nullopt);
  EXPECT_FALSE(card->commits);
}

// A commit whose declared encoding git cannot convert comes as raw bytes: it
// is listed with its bad bytes replaced instead of costing the whole list.
TEST(SubmoduleCardTest, CommitListKeepsACommitGitCannotReencode) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  const std::string root = git_ok(repo, {"rev-parse", "HEAD"}).substr(0, 40);
  // The command declares an encoding that its bytes do not fit, so git cannot convert the commit
  // to UTF-8 for the log.
  git_ok(repo, {"-c", "i18n.commitEncoding=EUC-JP", "-c", "user.name=Jos\xe9", "commit", "-q", "--allow-empty",
                "-m", "x\xff"});
  auto listed = list_submodule_commits(new_handles(), repo, root, "HEAD");
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 1u);
  // FF can never occur in UTF-8, so it is replaced by EF BF BD, while the "x" before it is kept.
  EXPECT_EQ((*listed)[0].subject, "x\xEF\xBF\xBD");
  EXPECT_EQ((*listed)[0].author, "Jos\xEF\xBF\xBD");
}

TEST(SubmoduleCardTest, CommitRecordsParseOrAreSkipped) {
  // A record is id, subject, author and time separated by 1F, with a NUL at its end. The literals
  // are split where the next character is a hex digit, such as the A of "Ann", since the escape
  // would swallow it. After the first record follow one with an unreadable time, one with too few
  // fields and one with a blank id.
  constexpr char raw[] = "a1\x1fsubj\x1f" "Ann\x1f+12\0\nb2\x1fs\x1f" "Bo\x1fnot-a-time\0c3\x1fonly\0"
                         " \x1fno id\x1f" "Cy\x1f" "5\0";
  // The length is passed because the text contains NULs; minus one leaves out the terminator that
  // the compiler adds.
  const std::string out(raw, sizeof(raw) - 1);
  const auto parsed = parse_submodule_commit_records(out);
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0], (SubmoduleCommitSummary{"a1", "subj", "Ann", 12}));

  // The time takes one sign at most.
  const struct {
    const char* time;
    std::optional<std::int64_t> seconds;
  } times[] = {{" -7 ", -7}, {"+0", 0}, {"++7", std::nullopt}, {"+-7", std::nullopt}, {"-+7", std::nullopt},
               {"+", std::nullopt}};
  for (const auto& t : times) {
    // This record has no closing NUL, so the cases with a valid time also show that the last
    // record may lack it.
    const auto one = parse_submodule_commit_records(std::string("d4\x1fs\x1f" "Di\x1f") + t.time);
    EXPECT_EQ(one.empty() ? std::nullopt : std::optional(one[0].timestamp), t.seconds) << t.time;
  }
}

}  // namespace
}  // namespace tw2::git::test
