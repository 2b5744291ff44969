/*
 * Exercises batched reading of git object sizes and the pairing of deleted with untracked files
 * into renames, first on hand-built values, then on real repositories in temporary folders. In the
 * MovesTest cases a test changes files on disk, and detect() takes a fresh porcelain v2 status and
 * hands it to detect_worktree_moves together with caches that live as long as the test. Calls
 * within one test therefore build on each other: a later detect() can answer from what an earlier
 * one stored. Git starts and their arguments are read from the captured log, which is cleared
 * right before the call being measured.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include "test_support.hpp"
#include "tw2/git/object_batch.hpp"
#include "tw2/git/worktree_moves.hpp"

namespace tw2::git::test {
namespace {

using K = WorkingCopyFileStatus::Kind;

// Builds a Git LFS pointer with a made-up object id and the caller's size line. No LFS object
// stands behind it, so a size reported for it can only come from this text.
std::string pointer_text(std::string_view size_line) {
  return std::string(kLfsPointerMarker) + "\noid sha256:" + std::string(64, 'a') + "\n" + std::string(size_line) + "\n";
}

TEST(ReadGitObjectsBatch, SizesAndPointers) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  // Two plain files on either side of 1024 bytes; both must report their own length.
  write_file(repo / "exact.bin", std::string(1024, 'x'));
  write_file(repo / "over.bin", std::string(1025, 'y'));
  write_file(repo / "pointer.txt", pointer_text("size 52428800"));
  commit_all(repo, "objects");
  auto h = new_handles();
  // rev-parse ends its output with a line feed; cutting at 40 characters leaves the bare SHA-1 id,
  // which can serve as a map key.
  auto id = [&](std::string_view path) { return git_ok(repo, {"rev-parse", "HEAD:" + std::string(path)}).substr(0, 40); };
  // Three ids, one revision expression and one well-formed id that the repository does not hold.
  const std::vector<std::string> names{id("exact.bin"), id("over.bin"), id("pointer.txt"), "HEAD:README.md",
                                       std::string(40, 'f')};
  log_capture().clear();
  auto sizes = read_git_objects_batch(h, repo, names, vcs::CancellationToken());
  ASSERT_TRUE(sizes) << sizes.error().display();
  int runs = 0;
  for (const auto& e : log_capture().snapshot())
    if (e.field("ev") == "start") ++runs;
  // Five names cost two git starts, not one per name. The batch further down in which nothing is
  // found costs one, so the second start depends on what the first one finds.
  EXPECT_EQ(runs, 2);
  // The unknown id is left out of the result; it is neither an error nor a zero size.
  EXPECT_EQ(sizes->size(), 4u);
  EXPECT_EQ(sizes->at(names[0]), 1024u);
  EXPECT_EQ(sizes->at(names[1]), 1025u);
  // The size declared inside the pointer counts, not the length of the small pointer blob.
  EXPECT_EQ(sizes->at(names[2]), 52428800u);
  EXPECT_EQ(sizes->at(id("README.md")), 6u);  // keyed by the id git printed

  // No names is a valid request and gives an empty map, not an error.
  auto empty = read_git_objects_batch(h, repo, {}, vcs::CancellationToken());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  log_capture().clear();
  const std::vector<std::string> unknown{std::string(40, 'e')};
  auto none = read_git_objects_batch(h, repo, unknown, vcs::CancellationToken());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  runs = 0;
  for (const auto& e : log_capture().snapshot())
    if (e.field("ev") == "start") ++runs;
  EXPECT_EQ(runs, 1);

  // More names than a pipe holds: git refuses without reading them, and its
  // refusal, not the broken pipe, is the answer.
  TempDir not_repo;
  // With its line feed a name takes 41 bytes, so 4096 names make 167936 bytes, more than the 65536
  // a Linux pipe holds by default.
  const std::vector<std::string> many(4096, std::string(40, 'f'));
  auto batch_failed = read_objects_batch(h, not_repo.path(), many, vcs::CancellationToken());
  auto sizes_failed = read_git_objects_batch(h, not_repo.path(), many, vcs::CancellationToken());
  ASSERT_FALSE(batch_failed);
  ASSERT_FALSE(sizes_failed);
  // Both readers must fail alike: a CommandFailed that carries a classification and git's own
  // stderr text.
  for (const auto* failed : {&batch_failed.error(), &sizes_failed.error()}) {
    const auto* cf = failed->get_if<vcs::vcs_errors::CommandFailed>();
    ASSERT_NE(cf, nullptr) << failed->display();
    ASSERT_NE(cf->classification, nullptr);
    EXPECT_NE(cf->stderr_text.find("not a git repository"), std::string::npos) << cf->stderr_text;
  }
}

// Two paths may pair when they share the folder and the extension, or when the file name is the
// same in different folders. A leading dot starts no extension, so x/.a and x/.b count as equal
// there, and a doubled slash does not make another folder.
TEST(IsRelatedMoveCandidate, Rules) {
  EXPECT_TRUE(is_related_move_candidate("a.wav", "b.wav"));
  EXPECT_TRUE(is_related_move_candidate("x/a.wav", "y/a.wav"));
  EXPECT_FALSE(is_related_move_candidate("x/a.wav", "y/b.wav"));
  EXPECT_FALSE(is_related_move_candidate("x/a.wav", "x/b.mp3"));
  EXPECT_TRUE(is_related_move_candidate("x/.a", "x/.b"));
  EXPECT_TRUE(paths_may_be_move("a//one.txt", "a/two.txt"));
  EXPECT_FALSE(paths_may_be_move("a/one.txt", "a/one.md"));
  EXPECT_FALSE(paths_may_be_move("a/pic.png", "b/photo.png"));
}

// The limit is 1048576 bytes (1 MiB) for the first size: at the limit a second size of 10 still
// passes, one byte above it only an equal size does.
TEST(SizesMayMatch, SmallFilesAlwaysLargeOnlyWhenEqual) {
  EXPECT_TRUE(sizes_may_match(2000000, 2000000));
  EXPECT_FALSE(sizes_may_match(2000000, 2000001));
  EXPECT_TRUE(sizes_may_match(1048576, 10));
  EXPECT_FALSE(sizes_may_match(1048577, 10));
}

TEST(RewriteEntriesWithMoves, TheRenameTakesTheNewFilesPlace) {
  using K = WorkingCopyFileStatus::Kind;
  std::vector<WorkingCopyEntry> entries(3);
  entries[0].path = "a/old.txt";
  entries[0].worktree_status.kind = K::Deleted;
  entries[0].head_object_id = "abc";
  entries[1].path = "keep.txt";
  entries[1].worktree_status.kind = K::Modified;
  entries[2].path = "a/new.txt";
  entries[2].index_status.kind = entries[2].worktree_status.kind = K::Untracked;
  // A move is a pair of indices into entries, the new file first and the deleted one second: {2,
  // 0} turns a/new.txt into a rename from a/old.txt. The deleted entry disappears, so three
  // entries become two, and the others keep their order.
  const auto out = rewrite_entries_with_moves(entries, {{2, 0}});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].path, "keep.txt");
  EXPECT_EQ(out[1].path, "a/new.txt");
  EXPECT_EQ(out[1].index_status.kind, K::Unchanged);
  EXPECT_EQ(out[1].worktree_status.kind, K::Renamed);
  EXPECT_EQ(out[1].worktree_status.from, "a/old.txt");
  // Candidates are indices as well. Entry 2 shares the name old.txt with the deleted file, so it
  // moves ahead of entry 1.
  std::vector<std::size_t> candidates{1, 2};
  entries[1].path = "b/other.txt";
  entries[2].path = "b/old.txt";
  prefer_same_file_name(candidates, entries, "a/old.txt");
  EXPECT_EQ(candidates, (std::vector<std::size_t>{2, 1}));
}

// Gives each test its own repository, git handles and empty caches. tmp_ is declared first because
// repo_ is created below it in SetUp.
class MovesTest : public ::testing::Test {
 protected:
  void SetUp() override { repo_ = make_repo(tmp_ / "r"); }
  // "-z" keeps odd file names unquoted, and "--untracked-files=all" lists the files inside a new
  // folder one by one. Without the latter git would report only "y/", and no file in it could be
  // matched to a deleted one.
  WorkingCopyStatus status() {
    return parse_porcelain_v2_status(
        git_ok(repo_, {"status", "--porcelain=v2", "-z", "--untracked-files=all", "--branch"}));
  }
  // An empty result means that no move was found; otherwise it is the whole status with the moves
  // written into it.
  std::optional<WorkingCopyStatus> detect() {
    return detect_worktree_moves(handles_, repo_, status(), caches_, vcs::CancellationToken());
  }
  // The pointer reaches into `s`, so it must not be kept once that status is assigned anew, as
  // tests do with `moved`. Null means the path has no entry.
  static const WorkingCopyEntry* find(const WorkingCopyStatus& s, std::string_view path) {
    for (const auto& e : s.entries)
      if (e.path == path) return &e;
    return nullptr;
  }
  TempDir tmp_;
  fs::path repo_;
  GitRunnerHandles handles_ = new_handles();
  // Kept across the detect() calls of one test, which is what the tests on repeated and failing
  // runs rely on.
  WorktreeMoveCaches caches_;
};

TEST_F(MovesTest, RenameWithinFolderAndNoSecondHashing) {
  write_file(repo_ / "a.wav", "sound");
  write_file(repo_ / "keep.txt", "k");
  commit_all(repo_, "base");
  fs::rename(repo_ / "a.wav", repo_ / "b.wav");
  auto moved = detect();
  ASSERT_TRUE(moved);
  EXPECT_EQ(find(*moved, "a.wav"), nullptr);
  ASSERT_NE(find(*moved, "b.wav"), nullptr);
  EXPECT_EQ(find(*moved, "b.wav")->worktree_status, (WorkingCopyFileStatus{K::Renamed, "a.wav"}));
  // Nothing was staged, so only the worktree side shows the rename.
  EXPECT_EQ(find(*moved, "b.wav")->index_status.kind, K::Unchanged);

  // With no file changed since, the second detection must find the same move without hashing a
  // file or reading an object.
  log_capture().clear();
  ASSERT_TRUE(detect());
  for (const auto& e : log_capture().snapshot()) {
    EXPECT_EQ(e.field("args").find("hash-object"), std::string::npos);
    EXPECT_EQ(e.field("args").find("cat-file"), std::string::npos);
  }
}

TEST_F(MovesTest, FolderMovesNeedTheSameName) {
  write_file(repo_ / "x" / "a.png", "img");
  write_file(repo_ / "x" / "c.png", "other");
  commit_all(repo_, "base");
  fs::create_directories(repo_ / "y");
  fs::rename(repo_ / "x" / "a.png", repo_ / "y" / "a.png");
  // The content is unchanged, but both folder and name differ, so this stays a deletion and an
  // untracked file.
  fs::rename(repo_ / "x" / "c.png", repo_ / "y" / "d.png");
  auto moved = detect();
  ASSERT_TRUE(moved);
  EXPECT_EQ(find(*moved, "y/a.png")->worktree_status, (WorkingCopyFileStatus{K::Renamed, "x/a.png"}));
  EXPECT_EQ(find(*moved, "y/d.png")->worktree_status.kind, K::Untracked);
  EXPECT_EQ(find(*moved, "x/c.png")->worktree_status.kind, K::Deleted);
}

TEST_F(MovesTest, ChangedContentAndNoCandidates) {
  write_file(repo_ / "a.txt", "one");
  commit_all(repo_, "base");
  fs::remove(repo_ / "a.txt");
  // "one" and "two" are equally long and the paths may pair, so only the content can rule the move
  // out.
  write_file(repo_ / "b.txt", "two");
  EXPECT_FALSE(detect());
  // A staged deletion is never a candidate.
  git_ok(repo_, {"rm", "-q", "--cached", "README.md"});
  fs::remove(repo_ / "README.md");
  // Same folder, extension and content as the deleted README.md: only the staged deletion keeps
  // the two from pairing.
  write_file(repo_ / "READ.md", "hello\n");
  EXPECT_FALSE(detect());
}

TEST_F(MovesTest, CopiesAndDuplicates) {
  write_file(repo_ / "a.txt", "same");
  write_file(repo_ / "b.txt", "same");
  commit_all(repo_, "base");
  fs::remove(repo_ / "a.txt");
  fs::remove(repo_ / "b.txt");
  write_file(repo_ / "c.txt", "same");
  auto moved = detect();
  ASSERT_TRUE(moved);
  // The deleted file that comes first in status order gets the move.
  EXPECT_EQ(find(*moved, "c.txt")->worktree_status, (WorkingCopyFileStatus{K::Renamed, "a.txt"}));
  // One new file can take the place of only one deleted file, so b.txt stays in the status.
  ASSERT_NE(find(*moved, "b.txt"), nullptr);

  write_file(repo_ / "a.txt", "same");  // undo, then make two copies of one file
  write_file(repo_ / "b.txt", "same");
  fs::remove(repo_ / "c.txt");
  fs::create_directories(repo_ / "d");
  fs::remove(repo_ / "a.txt");
  // Only a.txt is missing now, with two files holding its content. The one that kept the name gets
  // the rename, and z.txt stays untracked.
  write_file(repo_ / "d" / "a.txt", "same");
  write_file(repo_ / "z.txt", "same");
  moved = detect();
  ASSERT_TRUE(moved);
  EXPECT_EQ(find(*moved, "d/a.txt")->worktree_status, (WorkingCopyFileStatus{K::Renamed, "a.txt"}));
  EXPECT_EQ(find(*moved, "z.txt")->worktree_status.kind, K::Untracked);
}

TEST_F(MovesTest, LfsFileMovedUnchanged) {
  git_ok(repo_, {"lfs", "install", "--local"});
  git_ok(repo_, {"lfs", "track", "*.bin"});
  // 2097169 bytes, above the limit up to which differing sizes may match. The comparison therefore
  // has to use the size the pointer declares; the pointer blob's own length would rule the move
  // out.
  std::string big(2 * 1024 * 1024 + 17, 'b');
  write_file(repo_ / "big.bin", big);
  commit_all(repo_, "lfs");
  // Makes sure the commit really holds a pointer; otherwise the test would pass on an ordinary
  // blob.
  EXPECT_TRUE(git_ok(repo_, {"cat-file", "-p", "HEAD:big.bin"}).starts_with(kLfsPointerMarker));
  fs::rename(repo_ / "big.bin", repo_ / "huge.bin");
  auto moved = detect();
  ASSERT_TRUE(moved);
  EXPECT_EQ(find(*moved, "huge.bin")->worktree_status, (WorkingCopyFileStatus{K::Renamed, "big.bin"}));
}

TEST_F(MovesTest, ATimeMillisecondsCannotHoldTakesNoPart) {
  write_file(repo_ / "a.txt", "alpha");
  write_file(repo_ / "c.txt", "gamma");
  commit_all(repo_, "base");
  fs::rename(repo_ / "a.txt", repo_ / "b.txt");
  fs::rename(repo_ / "c.txt", repo_ / "d.txt");
  // 2^62 seconds: as milliseconds past 64 bits, so it must not wrap into a record.
  const timespec far{std::int64_t{1} << 62, 0};
  const timespec times[2] = {far, far};
  ASSERT_EQ(::utimensat(AT_FDCWD, (repo_ / "d.txt").c_str(), times, 0), 0);
  struct stat st {};
  ASSERT_EQ(::stat((repo_ / "d.txt").c_str(), &st), 0);
  // The test means something only if the file system stored the huge time as given.
  if (st.st_mtim.tv_sec != far.tv_sec) GTEST_SKIP() << "the file system clamps modification times";
  auto moved = detect();
  ASSERT_TRUE(moved);
  // The odd time excludes d.txt alone; the other pair in the same detection is still found.
  EXPECT_EQ(find(*moved, "b.txt")->worktree_status, (WorkingCopyFileStatus{K::Renamed, "a.txt"}));
  EXPECT_EQ(find(*moved, "d.txt")->worktree_status.kind, K::Untracked);
  ASSERT_NE(find(*moved, "c.txt"), nullptr);
  EXPECT_EQ(find(*moved, "c.txt")->worktree_status.kind, K::Deleted);
  // hash_cache is read under its mutex, as it is shared state of the detection. Its keys are paths
  // relative to the repository.
  std::lock_guard lock(caches_.hash_mutex);
  EXPECT_FALSE(caches_.hash_cache.contains("d.txt"));
}

TEST_F(MovesTest, NamesGitWouldReadOtherwiseAreHashedAsWritten) {
  // A leading quote, a carriage return, a line feed: each file must be hashed
  // under its own name, or the one hashing run fails and no move is found.
  const std::vector<std::pair<std::string, std::string>> renames = {
      {"\"odd.txt", "\"odder.txt"},
      {"cr\r.txt", "cr2\r.txt"},
      {"line\nfeed.txt", "line\nfed.txt"},
      {"tab\there.txt", "tab\tthere.txt"},
      {"plain.txt", "plainer.txt"},
  };
  // Including the old name makes each content unique, so each new file can match only its own
  // source.
  for (const auto& [from, to] : renames) write_file(repo_ / from, "content of " + from);
  commit_all(repo_, "odd names");
  for (const auto& [from, to] : renames) fs::rename(repo_ / from, repo_ / to);
  auto moved = detect();
  ASSERT_TRUE(moved);
  for (const auto& [from, to] : renames) {
    EXPECT_EQ(find(*moved, from), nullptr) << from;
    const WorkingCopyEntry* entry = find(*moved, to);
    ASSERT_NE(entry, nullptr) << to;
    EXPECT_EQ(entry->worktree_status, (WorkingCopyFileStatus{K::Renamed, from})) << to;
  }
}

TEST_F(MovesTest, FailedGitRunsKeepTheMovesTheCacheAlreadyKnows) {
  write_file(repo_ / "a.wav", "sound");
  write_file(repo_ / "c.txt", "cee");
  write_file(repo_ / "e.md", "emm");
  commit_all(repo_, "base");
  fs::rename(repo_ / "a.wav", repo_ / "b.wav");
  fs::remove(repo_ / "e.md");
  // e.md and f.md may pair by path but differ in content, so the first detection finds no move
  // between them.
  write_file(repo_ / "f.md", "other");
  ASSERT_TRUE(detect());  // fills both caches

  // Only runs through handles_ fail from here on; status() goes through git_ok and still works.
  auto config = std::make_shared<GitRunnerConfig>(*git_config());
  config->git_path = tmp_ / "no-such-git";
  handles_ = GitRunnerHandles::create(config);
  // This would now be a move of e.md. The stored hash belongs to the former content "other", and
  // without a new one the file stays untracked.
  write_file(repo_ / "f.md", "emm");  // needs a new hash: the hashing run fails
  auto moved = detect();
  ASSERT_TRUE(moved);
  EXPECT_EQ(find(*moved, "b.wav")->worktree_status, (WorkingCopyFileStatus{K::Renamed, "a.wav"}));
  EXPECT_EQ(find(*moved, "f.md")->worktree_status.kind, K::Untracked);

  fs::create_directories(repo_ / "d");
  // c.txt was still in place during the first detection, so nothing about its blob has been looked
  // up yet.
  fs::rename(repo_ / "c.txt", repo_ / "d" / "c.txt");  // needs a new blob size: the size read fails
  moved = detect();
  ASSERT_TRUE(moved);
  EXPECT_EQ(find(*moved, "b.wav")->worktree_status, (WorkingCopyFileStatus{K::Renamed, "a.wav"}));
  EXPECT_EQ(find(*moved, "d/c.txt")->worktree_status.kind, K::Untracked);
}

TEST_F(MovesTest, LinksToWhatIsNotARegularFileTakeNoPart) {
  // Each link pairs with a deleted file; hashing what it points to would hang
  // (a FIFO) or fail the one run that also hashes the real move (a folder).
  write_file(repo_ / "assets" / "tex", "texture");
  write_file(repo_ / "assets" / "mesh", "mesh");
  write_file(repo_ / "a.wav", "sound");
  commit_all(repo_, "base");
  fs::remove(repo_ / "assets" / "tex");
  fs::remove(repo_ / "assets" / "mesh");
  fs::rename(repo_ / "a.wav", repo_ / "b.wav");
  const fs::path fifo = tmp_ / "pipe";
  // Opening a FIFO for reading blocks until a writer appears, and none ever does here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(tmp_ / "folder");
  // Both links lie in the folder of the deleted tex and mesh and have no extension either, so the
  // path rule alone would let them pair.
  const std::pair<const char*, fs::path> links[] = {{"assets/pipe", fifo}, {"assets/cache", tmp_ / "folder"}};
  for (const auto& [name, target] : links) fs::create_symlink(target, repo_ / name);
  auto moved = detect();
  ASSERT_TRUE(moved);
  EXPECT_EQ(find(*moved, "b.wav")->worktree_status, (WorkingCopyFileStatus{K::Renamed, "a.wav"}));
  for (const auto& [name, target] : links) {
    ASSERT_NE(find(*moved, name), nullptr) << name;
    EXPECT_EQ(find(*moved, name)->worktree_status.kind, K::Untracked) << name;
  }
  EXPECT_EQ(find(*moved, "assets/tex")->worktree_status.kind, K::Deleted);
}

}  // namespace
}  // namespace tw2::git::test
