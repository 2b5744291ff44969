/*
 * Runs the sparse-checkout functions on real git repositories in a temporary folder and checks
 * both the state read back and the files on disk. Every fixture test starts from one committed
 * tree with ignored files beside it, then narrows or widens the checkout, makes a change fail, or
 * lists and removes ignored files. The thread through most of them is that ignored files of
 * folders leaving the checkout wait in a folder under .git while git works and then return to
 * their places. That folder is therefore expected to be gone after a change, unless a file in it
 * found its place taken.
 */
#include <sys/stat.h>

#include <algorithm>

#include "test_support.hpp"
#include "tw2/git/config_queries.hpp"
#include "tw2/git/sparse.hpp"
#include "tw2/git/sparse_ignored.hpp"

namespace tw2::git::test {
namespace {

// Art and Code tracked; ignored: Code/Build/ (a folder), Art/cache.tmp,
// Code.log at the top, Docs/notes.tmp.
class SparseTest : public ::testing::Test {
 protected:
  // The ignored files are written after the commit and match .gitignore, so they stay untracked.
  // Code/Build holds nothing tracked, which lets git report the folder as the single entry
  // Code/Build/. Zeta starts without ignored files; tests that need one there add it.
  void SetUp() override {
    repo_ = make_repo(tmp_ / "repo");
    write_file(repo_ / ".gitignore", "Build/\n*.tmp\n*.log\n");
    write_file(repo_ / "Art" / "a.txt", "a\n");
    write_file(repo_ / "Code" / "main.c", "int main;\n");
    write_file(repo_ / "Docs" / "d.md", "d\n");
    write_file(repo_ / "Zeta" / "z.txt", "z\n");
    commit_all(repo_, "tree");
    write_file(repo_ / "Code" / "Build" / "out.o", "object");
    write_file(repo_ / "Art" / "cache.tmp", "cache");
    write_file(repo_ / "Code.log", "log");
    write_file(repo_ / "Docs" / "notes.tmp", "notes");
  }
  // Tests that write into this folder before a call imitate files left by an earlier change.
  fs::path aside() const { return repo_ / ".git" / "tw-ignored-set-aside"; }
  TempDir tmp_;
  fs::path repo_;
  GitRunnerHandles h_ = new_handles();
};

TEST_F(SparseTest, StateReadsEachKind) {
  EXPECT_EQ(read_sparse_state(h_, repo_), SparseState{});
  // No sparse checkout gives no list at all, which callers can tell apart from an empty list.
  EXPECT_EQ(read_sparse_folders(h_, repo_), std::nullopt);
  // On, but nothing listed: None.
  git_ok(repo_, {"config", "core.sparseCheckout", "true"});
  EXPECT_EQ(read_sparse_state(h_, repo_).kind, SparseKind::None);

  ASSERT_TRUE(make_sparse(h_, repo_));
  // Cone mode keeps the files at the top of the tree whatever folders are listed, so README.md
  // stays while Art/a.txt goes.
  EXPECT_TRUE(fs::exists(repo_ / "README.md"));
  EXPECT_FALSE(fs::exists(repo_ / "Art" / "a.txt"));
  EXPECT_EQ(read_sparse_state(h_, repo_), (SparseState{SparseKind::Cone, {".tw"}}));
  EXPECT_EQ(read_sparse_folders(h_, repo_), (std::vector<std::string>{".tw"}));

  // Only some true values of the cone setting read as a cone: "TRUE" does, in any case of letters
  // shown here, while "yes" and "1" give Patterns although git takes them as true too. The main
  // switch below is read more widely.
  const struct {
    const char* cone_value;
    SparseKind kind;
  } cases[] = {{"TRUE", SparseKind::Cone}, {"yes", SparseKind::Patterns}, {"1", SparseKind::Patterns}};
  for (const auto& c : cases) {
    git_ok(repo_, {"config", "--worktree", "core.sparseCheckoutCone", c.cone_value});
    // The setting was changed by a direct git call, outside the functions that use these handles,
    // so the counter is raised by hand before the state is read again.
    h_.mutation_counter->fetch_add(1);
    EXPECT_EQ(read_sparse_state(h_, repo_).kind, c.kind) << c.cone_value;
  }
  // "yes" for the switch itself reads as on.
  git_ok(repo_, {"config", "--worktree", "core.sparseCheckout", "yes"});
  EXPECT_TRUE(read_bool_config_single_flight(h_, repo_, "core.sparseCheckout"));
}

// git's cone listing quotes such names; read back, they must name the same folders.
TEST_F(SparseTest, ConeFoldersWithQuotedNamesReadBackAsTheirNames) {
  // Git's quoting has three reasons to act here: bytes outside ASCII, a double quote and a
  // backslash. The first name, for example, is listed as "Caf\303\251" in quotes. Art needs no
  // quoting and shows that plain names pass through unchanged.
  const std::vector<std::string> folders{"Caf\xC3\xA9", "q\"x", "back\\slash", "Art"};
  for (const auto& f : folders) write_file(repo_ / f / "f.txt", f);
  commit_all(repo_, "named folders");
  ASSERT_TRUE(set_sparse_patterns(h_, repo_, folders, true));
  const SparseState state = read_sparse_state(h_, repo_);
  EXPECT_EQ(state.kind, SparseKind::Cone);
  // The list comes back in byte order, not in the order given: A (0x41), C (0x43), b (0x62), q
  // (0x71).
  EXPECT_EQ(state.patterns, (std::vector<std::string>{"Art", "Caf\xC3\xA9", "back\\slash", "q\"x"}));
  EXPECT_EQ(read_sparse_folders(h_, repo_), state.patterns);
  // Setting what was read keeps every folder checked out.
  ASSERT_TRUE(set_sparse_patterns(h_, repo_, state.patterns, true));
  for (const auto& f : folders) EXPECT_EQ(read_file(repo_ / f / "f.txt"), f) << f;
}

TEST_F(SparseTest, NarrowingKeepsIgnoredFilesOfFoldersLeavingTheCone) {
  const std::vector<std::string> art{"Art"};
  auto changed = set_sparse_patterns(h_, repo_, art, true);
  ASSERT_TRUE(changed) << changed.error().display();
  // An empty list means that each file set aside got its own place back.
  EXPECT_EQ(changed->kept_set_aside, std::vector<std::string>{});
  // Code loses its tracked file but not the folder itself, because out.o still lives below it.
  // Code.log is at the top level, so it does not leave the cone with Code.
  EXPECT_FALSE(fs::exists(repo_ / "Code" / "main.c"));
  EXPECT_EQ(read_file(repo_ / "Code" / "Build" / "out.o"), "object");
  EXPECT_EQ(read_file(repo_ / "Docs" / "notes.tmp"), "notes");
  EXPECT_EQ(read_file(repo_ / "Art" / "cache.tmp"), "cache");
  EXPECT_EQ(read_file(repo_ / "Code.log"), "log");
  EXPECT_FALSE(fs::exists(aside()));
  EXPECT_EQ(read_sparse_state(h_, repo_), (SparseState{SparseKind::Cone, {"Art"}}));

  // Adding a folder brings it back and keeps the rest.
  const std::vector<std::string> code{"Code"};
  ASSERT_TRUE(add_sparse_folders(h_, repo_, code));
  EXPECT_TRUE(fs::exists(repo_ / "Code" / "main.c"));
  // Docs is still outside the cone after the addition, so its ignored file has to survive a second
  // change as well.
  EXPECT_EQ(read_file(repo_ / "Docs" / "notes.tmp"), "notes");
  EXPECT_EQ(read_sparse_state(h_, repo_).patterns, (std::vector<std::string>{"Art", "Code"}));
}

// Cone folders are names: each brings in its own folder only, never the
// look-alike beside it, whether added or set.
TEST_F(SparseTest, ConeFoldersWithPatternCharactersAreTheirOwnNames) {
  // Read as a glob, [draft] would match the single letter d, a*b would match axb and q? would
  // match qz, while a leading ! would turn keep into an exclusion. Each look-alike is a real
  // committed folder, so a name taken as a pattern shows up as an extra file on disk.
  const struct {
    const char* folder;
    const char* look_alike;
  } cases[] = {{"[draft]", "d"}, {"a*b", "axb"}, {"q?", "qz"}, {"!keep", "keep"},
               {"(x", "x"},      {"50%", "500"}, {"my_file", "myxfile"}};
  std::vector<std::string> folders;
  for (const auto& c : cases) {
    write_file(repo_ / c.folder / "f.txt", c.folder);
    write_file(repo_ / c.look_alike / "f.txt", c.look_alike);
    folders.emplace_back(c.folder);
  }
  commit_all(repo_, "look-alike folders");
  const auto check = [&](const char* how) {
    for (const auto& c : cases) {
      EXPECT_EQ(read_file(repo_ / c.folder / "f.txt"), c.folder) << how << " " << c.folder;
      EXPECT_FALSE(fs::exists(repo_ / c.look_alike / "f.txt")) << how << " " << c.folder;
    }
  };

  ASSERT_TRUE(make_sparse(h_, repo_));
  auto added = add_sparse_folders(h_, repo_, folders);
  ASSERT_TRUE(added) << added.error().display();
  check("add");
  // Adding keeps what was listed, so the .tw folder from make_sparse stays beside the seven new
  // ones. The expected list is sorted because the state is read back sorted.
  std::vector<std::string> listed{".tw"};
  listed.insert(listed.end(), folders.begin(), folders.end());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(read_sparse_state(h_, repo_), (SparseState{SparseKind::Cone, listed}));

  const std::vector<std::string> art{"Art"};
  // Narrowing to Art first takes the seven folders off the disk, so the next call has to bring
  // them back itself. Art's absence at the end shows that setting replaces the list where adding
  // extends it.
  ASSERT_TRUE(set_sparse_patterns(h_, repo_, art, true));
  auto set = set_sparse_patterns(h_, repo_, folders, true);
  ASSERT_TRUE(set) << set.error().display();
  check("set");
  EXPECT_FALSE(fs::exists(repo_ / "Art" / "a.txt"));
}

// A file set aside earlier whose place was taken at its restore is still in
// the set-aside folder: setting the newer one aside must not replace it.
TEST_F(SparseTest, SettingAsideNeverReplacesAnEarlierSetAsideFile) {
  write_file(aside() / "Art" / "cache.tmp", "older cache");
  const std::vector<std::string> cone{"Code"};
  // Art is outside the cone, so its cache.tmp has to move to exactly the path that the older copy
  // holds. The call must fail with both contents intact, since either file may be the only copy of
  // its data.
  auto moved = set_ignored_files_aside(h_, repo_, cone, {}, true);
  ASSERT_FALSE(moved);
  EXPECT_NE(moved.error().user_message().find("Nothing was removed."), std::string::npos) << moved.error().display();
  EXPECT_EQ(read_file(aside() / "Art" / "cache.tmp"), "older cache");
  EXPECT_EQ(read_file(repo_ / "Art" / "cache.tmp"), "cache");
}

TEST_F(SparseTest, SelectionOfPathsToSetAside) {
  const std::vector<std::string> ignored{"Code/Build/", "Art/cache.tmp", "Code.log", "Docs/notes.tmp",
                                         "Art/Deep/x.tmp", "Artwork/y.tmp", "Top/Sub/z.tmp"};
  const std::vector<std::string> cone{"/Art/", "Top/Sub/Inner"};
  const std::vector<std::string> exempt{"Docs"};
  // Code/Build/ lies outside the cone and goes. Art/cache.tmp and Art/Deep/x.tmp are inside Art,
  // whose outer slashes do not count. Code.log is at the top, and Docs is exempt. Artwork/y.tmp
  // only shares its first letters with Art, so it goes. Top/Sub/z.tmp stays because a cone also
  // includes the files directly in the parents of a listed folder, here Top/Sub/Inner.
  EXPECT_EQ(ignored_paths_to_set_aside(ignored, cone, exempt),
            (std::vector<std::string>{"Code/Build/", "Artwork/y.tmp"}));
  EXPECT_TRUE(ignored_paths_to_set_aside(ignored, cone, std::vector<std::string>{""}).empty());
}

TEST_F(SparseTest, ExemptFoldersLoseTheirIgnoredFilesOnlyAfterSuccess) {
  const std::vector<std::string> art{"Art"};
  const std::vector<std::string> docs{"Docs"};
  // A held lock makes git's change fail: nothing is removed, all comes back.
  write_file(repo_ / ".git" / "info" / "sparse-checkout.lock", "");
  // Docs is exempt from being kept, but its files may be removed only once git has made the
  // change. Removing them earlier would lose notes.tmp here although the checkout stayed as it
  // was.
  EXPECT_FALSE(set_sparse_patterns(h_, repo_, art, true, docs));
  EXPECT_EQ(read_file(repo_ / "Docs" / "notes.tmp"), "notes");
  EXPECT_EQ(read_file(repo_ / "Code" / "Build" / "out.o"), "object");
  EXPECT_FALSE(fs::exists(aside()));
  fs::remove(repo_ / ".git" / "info" / "sparse-checkout.lock");

  // The same call now succeeds: the exempt notes.tmp is gone, while out.o, equally outside the
  // cone but not exempt, is kept.
  ASSERT_TRUE(set_sparse_patterns(h_, repo_, art, true, docs));
  EXPECT_FALSE(fs::exists(repo_ / "Docs" / "notes.tmp"));
  EXPECT_EQ(read_file(repo_ / "Code" / "Build" / "out.o"), "object");
}

TEST_F(SparseTest, LeftoversComeBackFirstAndTakenPathsAreReported) {
  // Left by an interrupted change: a free path and one the checkout holds.
  write_file(aside() / "Code" / "Build" / "old.o", "old");
  write_file(aside() / "Art" / "a.txt", "set aside copy");
  // Later patterns win: take everything at the top, drop all folders, then bring Art back.
  // Art/a.txt is thus checked out and holds the place that its set-aside copy wants.
  const std::vector<std::string> patterns{"/*", "!/*/", "/Art/"};
  auto changed = set_sparse_patterns(h_, repo_, patterns, false);
  ASSERT_TRUE(changed) << changed.error().display();
  // Only the blocked file is reported, by its path within the repository. It stays in the
  // set-aside folder with its own content, and the checked-out file is not overwritten.
  EXPECT_EQ(changed->kept_set_aside, (std::vector<std::string>{"Art/a.txt"}));
  EXPECT_EQ(read_file(repo_ / "Code" / "Build" / "old.o"), "old");
  EXPECT_EQ(read_file(repo_ / "Art" / "a.txt"), "a\n");
  EXPECT_EQ(read_file(aside() / "Art" / "a.txt"), "set aside copy");
  EXPECT_EQ(read_sparse_state(h_, repo_).kind, SparseKind::Patterns);
}

TEST_F(SparseTest, AFailedMoveHalfWayPutsEverythingBack) {
  // A file standing where "Zeta" would be created below the set-aside folder
  // (it stays: the working tree's Zeta takes its path back).
  write_file(repo_ / "Zeta" / "Build" / "z.o", "zeta object");
  // With a plain file at this path no folder Zeta can be made there, so Zeta/Build has nowhere to
  // move.
  write_file(aside() / "Zeta", "blocker");
  const std::vector<std::string> art{"Art"};
  auto changed = set_sparse_patterns(h_, repo_, art, true);
  ASSERT_FALSE(changed);
  EXPECT_TRUE(changed.error().user_message().starts_with("Could not keep the ignored file Zeta/Build: "))
      << changed.error().user_message();
  EXPECT_TRUE(changed.error().user_message().ends_with(". Nothing was removed."));
  // Whatever had already been moved when Zeta failed must be back in place, because the caller is
  // told that nothing was removed.
  EXPECT_EQ(read_file(repo_ / "Code" / "Build" / "out.o"), "object");
  EXPECT_EQ(read_file(repo_ / "Zeta" / "Build" / "z.o"), "zeta object");
  EXPECT_TRUE(fs::exists(repo_ / "Code" / "main.c"));  // patterns never changed
  EXPECT_EQ(read_sparse_state(h_, repo_).kind, SparseKind::None);
}

TEST_F(SparseTest, ListAndRemoveIgnoredFiles) {
  const std::vector<std::string> code{"Code"};
  EXPECT_EQ(list_ignored_files(h_, repo_, code), (std::vector<std::string>{"Code/Build/"}));
  auto all = list_ignored_files(h_, repo_, {});
  ASSERT_TRUE(all);
  // The four are Code/Build/, Art/cache.tmp, Code.log and Docs/notes.tmp; the folder counts once,
  // however many files it holds.
  EXPECT_EQ(all->size(), 4u);
  const std::vector<std::string> root{""};
  auto from_root = list_ignored_files(h_, repo_, root);
  ASSERT_TRUE(from_root) << from_root.error().display();
  EXPECT_EQ(*from_root, *all);
  // The folder around the repository is not a repository itself, and that gives an empty list
  // instead of an error.
  EXPECT_EQ(list_ignored_files(h_, tmp_.path(), {}), std::vector<std::string>{});
  // Removal stays within the folder named: the tracked main.c is spared, and so is Code.log, which
  // only begins with the same letters.
  ASSERT_TRUE(remove_ignored_files(h_, repo_, code));
  EXPECT_FALSE(fs::exists(repo_ / "Code" / "Build"));
  EXPECT_TRUE(fs::exists(repo_ / "Code" / "main.c"));
  EXPECT_TRUE(fs::exists(repo_ / "Code.log"));
}

// Names are bytes to the file system: such a file is listed, kept through a
// cone change and removed under its own name.
TEST_F(SparseTest, IgnoredFilesWhoseNamesAreNotUtf8) {
  // In UTF-8 the byte E9 opens a three-byte sequence, but a dot follows it, so the name is invalid
  // there. Any conversion on the way would change the name and miss the file.
  const std::string latin1 = "caf\xE9.tmp";
  write_file(repo_ / "Zeta" / latin1, "latin");
  write_file(repo_ / "Docs" / latin1, "docs latin");
  const std::vector<std::string> zeta{"Zeta"};
  EXPECT_EQ(list_ignored_files(h_, repo_, zeta), (std::vector<std::string>{"Zeta/" + latin1}));

  const std::vector<std::string> art{"Art"};
  const std::vector<std::string> docs{"Docs"};
  // One call covers both fates of such a name: Zeta's file is set aside and restored, Docs' is
  // removed because Docs is exempt.
  auto changed = set_sparse_patterns(h_, repo_, art, true, docs);
  ASSERT_TRUE(changed) << changed.error().display();
  EXPECT_EQ(read_file(repo_ / "Zeta" / latin1), "latin");
  EXPECT_EQ(read_file(repo_ / "Code" / "Build" / "out.o"), "object");
  EXPECT_FALSE(fs::exists(repo_ / "Docs" / latin1));
  EXPECT_FALSE(fs::exists(repo_ / "Docs" / "notes.tmp"));
  EXPECT_FALSE(fs::exists(aside()));
}

}  // namespace
}  // namespace tw2::git::test
