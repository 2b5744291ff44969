/*
 * Checks the records built from working copy entries: which side's status is shown, the size and
 * time read from disk, the thumbnail key and the display name. The `entry` helper makes the input,
 * and the tests put matching or missing files in a temporary folder before they ask for records.
 * The single-entry function serves as the reference for the batch function, whose result must be
 * equal and in the same order. The last test covers paths_are_files, which works from path text
 * and an optional lookup and needs no files.
 */
#include "tw2/git/tree_records.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "test_support.hpp"

namespace tw2::git::test {
namespace {

using K = WorkingCopyFileStatus::Kind;

// Builds an entry from the parts the tests vary; the other fields keep their defaults. An entry
// without `submodule` has no submodule state.
WorkingCopyEntry entry(K index, K worktree, std::string path, std::optional<std::string> head = std::nullopt,
                       bool submodule = false) {
  WorkingCopyEntry e;
  e.index_status.kind = index;
  e.worktree_status.kind = worktree;
  e.path = std::move(path);
  e.head_object_id = std::move(head);
  if (submodule) e.submodule_state = SubmoduleState{true, false, false};
  return e;
}

TEST(TreeRecords, ShownSideMetadataAndKeys) {
  TempDir tmp;
  write_file(tmp / "ten.txt", "0123456789");
  // The first element is the access time, the second the modification time. 2 s and 250,000,000 ns
  // make 2250 ms, the number expected in `mtime` and in the key.
  const timespec times[2] = {{2, 250'000'000}, {2, 250'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (tmp / "ten.txt").c_str(), times, 0), 0);
  fs::create_symlink("missing-target", tmp / "dangling");
  fs::create_directories(tmp / "sub");

  // Both sides have a status here, and the record shows that of the working tree.
  auto modified = working_copy_tree_record(tmp.path(), entry(K::Added, K::Modified, "ten.txt"));
  ASSERT_TRUE(modified);
  EXPECT_EQ(modified->status, K::Modified);
  EXPECT_EQ(modified->size, 10u);
  EXPECT_EQ(modified->mtime, 2250u);
  // The key joins size, time and path, so a change to the size or the time gives a new key.
  EXPECT_EQ(modified->thumbnail_key, "wc:10_2250:ten.txt");
  EXPECT_EQ(modified->name, "ten.txt");
  EXPECT_EQ(modified->absolute_path, (tmp / "ten.txt").string());

  // An entry that is unchanged or ignored on both sides yields no record.
  EXPECT_FALSE(working_copy_tree_record(tmp.path(), entry(K::Unchanged, K::Unchanged, "x")));
  EXPECT_FALSE(working_copy_tree_record(tmp.path(), entry(K::Ignored, K::Ignored, "x")));

  const std::string id(40, 'a');
  auto deleted = working_copy_tree_record(tmp.path(), entry(K::Unchanged, K::Deleted, "dir\\gone.psd", id));
  ASSERT_TRUE(deleted);
  // A deleted file has nothing on disk to measure, so its key is made from the head id and the
  // path, with the backslash turned into a slash.
  EXPECT_EQ(deleted->thumbnail_key, "ver:" + id + "|dir/gone.psd");
  EXPECT_FALSE(deleted->size);
  // An id of forty zeros names no object, so the record exists without a key.
  auto zero = working_copy_tree_record(tmp.path(), entry(K::Deleted, K::Unchanged, "z", std::string(40, '0')));
  ASSERT_TRUE(zero);
  EXPECT_FALSE(zero->thumbnail_key);

  // The link itself exists but its target doesn't, and it is treated like a file that has
  // vanished: a record without size, time or key.
  for (const char* vanished : {"vanished.txt", "dangling"}) {
    auto r = working_copy_tree_record(tmp.path(), entry(K::Untracked, K::Untracked, vanished));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->size || r->mtime || r->thumbnail_key) << vanished;
    EXPECT_EQ(r->kind, TreeNodeKind::File);
  }
  // "sub" is a real folder on disk, so the kind must come from the submodule state, and the head
  // id must not lead to a key.
  auto sub = working_copy_tree_record(tmp.path(), entry(K::Unchanged, K::Modified, "sub", id, true));
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->kind, TreeNodeKind::Submodule);
  EXPECT_FALSE(sub->size || sub->thumbnail_key);
  auto back = working_copy_tree_record(tmp.path(), entry(K::Untracked, K::Untracked, "a\\b.txt"));
  EXPECT_EQ(node_status_text(back->status), "untracked");
}

TEST(TreeRecords, NameIsLastNamedComponent) {
  TempDir tmp;
  // Trailing slashes and a final "." are passed over, so "x/y/." is named "y". A final ".." gives
  // an empty name: "src/.." must not be shown as "src".
  const std::pair<const char*, const char*> cases[] = {
      {"a/b.txt", "b.txt"}, {"nested/", "nested"}, {"x/lib//", "lib"}, {"x/y/.", "y"},
      {"src/..", ""},       {".", ""},             {"/", ""},          {"top", "top"},
  };
  for (const auto& [path, name] : cases) {
    auto r = working_copy_tree_record(tmp.path(), entry(K::Untracked, K::Untracked, path));
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->name, name) << path;
    // The name is derived, but the path stays exactly as it was given.
    EXPECT_EQ(r->path, path);
  }
}

TEST(TreeRecords, UnrepresentableTimeKeepsSizeOnly) {
  TempDir tmp;
  write_file(tmp / "far.txt", "abc");
  // Past 2^64 milliseconds; a file system that cannot keep it clamps it.
  const timespec times[2] = {{100'000'000'000'000'000, 0}, {100'000'000'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (tmp / "far.txt").c_str(), times, 0), 0);
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "far.txt").c_str(), &st), 0);
  // The time is read back because the call can succeed and still store a clamped value, which
  // would leave nothing to test.
  if (st.st_mtim.tv_sec != times[1].tv_sec) GTEST_SKIP() << "file system clamps far-future times";
  auto r = working_copy_tree_record(tmp.path(), entry(K::Untracked, K::Untracked, "far.txt"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size, 3u);
  EXPECT_FALSE(r->mtime);
  // The key contains the time, so without a time there is no key, although the size is known.
  EXPECT_FALSE(r->thumbnail_key);
}

TEST(TreeRecords, BatchMatchesOneByOne) {
  TempDir tmp;
  std::vector<WorkingCopyEntry> entries;
  // Enough entries for several threads, across folders, with gaps and misses.
  for (int d = 0; d < 5; ++d)
    for (int f = 0; f < 8000; ++f) {
      const std::string path = "d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt";
      // Every third file is left out and every fifth entry is unchanged. So f = 6 gives a record
      // without a size, f = 7 one with 7 bytes, and f = 10 no record although the file exists. Per
      // folder 6400 of 8000 entries give a record.
      if (f % 3 != 0) write_file(tmp / path, std::string(static_cast<std::size_t>(f % 17), 'x'));
      entries.push_back(entry(K::Unchanged, f % 5 == 0 ? K::Unchanged : K::Modified, path));
    }
  write_file(tmp / "top.txt", "t");
  entries.push_back(entry(K::Untracked, K::Untracked, "top.txt"));
  // The ".git" folder makes this a nested repository; its path ends in a slash.
  fs::create_directories(tmp / "nested" / ".git");
  entries.push_back(entry(K::Untracked, K::Untracked, "nested/"));
  entries.push_back(entry(K::Unchanged, K::Untracked, "missing/folder/x"));
  std::vector<TreePathRecord> one_by_one;
  for (const auto& e : entries)
    if (auto r = working_copy_tree_record(tmp.path(), e)) one_by_one.push_back(std::move(*r));
  const auto batch = working_copy_tree_records(tmp.path(), entries);
  ASSERT_EQ(batch.size(), one_by_one.size());
  // Comparing whole vectors checks the order too: records must follow the entries however the work
  // was divided.
  EXPECT_EQ(batch, one_by_one);
  EXPECT_EQ(batch.back().path, "missing/folder/x");
  // The last three entries all give records, so counting from the end finds "nested/" here and
  // "top.txt" below.
  EXPECT_TRUE(batch[batch.size() - 2].thumbnail_key);
  EXPECT_EQ(batch[batch.size() - 3].size, 1u);
}

TEST(TreeRecords, BatchReadsNothingOutsideTheWorkingFolder) {
  TempDir tmp;
  write_file(tmp / "outside" / "f.txt", "12345");
  fs::create_directories(tmp / "w");
  // A path that reads as absolute still names a place below the working folder.
  const std::vector<WorkingCopyEntry> entries{
      entry(K::Untracked, K::Untracked, (tmp / "outside" / "f.txt").string())};
  const auto batch = working_copy_tree_records(tmp / "w", entries);
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch, (std::vector<TreePathRecord>{*working_copy_tree_record(tmp / "w", entries[0])}));
  EXPECT_FALSE(batch[0].size || batch[0].thumbnail_key);
}

TEST(TreeRecords, PathsAreFiles) {
  const std::vector<std::string> paths = {"docs/readme.md", "name.", "docs", ".gitignore", "src/..", "tool", "other"};
  // Without a lookup the name decides: a dot after the first character means a file, so "name."
  // counts while ".gitignore" and "src/.." don't.
  EXPECT_EQ(paths_are_files(paths, nullptr), (std::vector<bool>{true, true, false, false, false, false, false}));
  const TreeKindLookup tree = [](std::string_view p) -> std::optional<TreeNodeKind> {
    if (p == "docs") return TreeNodeKind::Directory;
    if (p == "tool") return TreeNodeKind::File;
    if (p == "docs/readme.md") return TreeNodeKind::Directory;
    return std::nullopt;
  };
  // An answer from the lookup beats the name: "docs/readme.md" is now a folder and "tool" a file.
  // "name." is unknown to the lookup and is still judged by its name.
  EXPECT_EQ(paths_are_files(paths, tree), (std::vector<bool>{false, true, false, false, false, true, false}));
}

}  // namespace
}  // namespace tw2::git::test
