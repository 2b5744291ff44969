/*
 * Checks how a file's history is followed when its name changes. The first test hands
 * pick_renamed_from hand-made change lists and needs no repository; the second commits to a real
 * engine repository and reads it back through walk_file_history. The two belong together: the walk
 * can go on under an old name when a deleted path has the content address of the file that
 * appeared.
 */
#include <gtest/gtest.h>

#include "read_fixture.hpp"
#include "tw2/vossel/read_file_history_walk.hpp"

namespace tw2::vossel::test {
namespace {

// A deletion as the engine's diff gives it: status 2, the old address set and no new one.
ChangedPath deleted(std::string path, std::string old_address) {
  return ChangedPath{std::move(path), std::nullopt, std::move(old_address), std::nullopt, 2};
}

TEST(PickRenamedFrom, Candidates) {
  const std::string h(64, 'a');
  const std::string other(64, 'b');
  EXPECT_EQ(pick_renamed_from({deleted("old/x.txt", h)}, h, "new/y.txt"), std::optional<std::string>("old/x.txt"));
  EXPECT_EQ(pick_renamed_from({deleted("old\\x.txt", h)}, h, "y.txt"), std::optional<std::string>("old/x.txt"));
  EXPECT_FALSE(pick_renamed_from({deleted("x.txt", other)}, h, "y.txt"));
  // The address matches, but status 1 with both addresses is a change in place, so the path still
  // exists and can't be the source of a rename.
  EXPECT_FALSE(pick_renamed_from({ChangedPath{"x.txt", h, h, std::nullopt, 1}}, h, "y.txt"));
  // Several: the one with the current file's name; two or none of that name: none.
  EXPECT_EQ(pick_renamed_from({deleted("a/f.txt", h), deleted("b/g.txt", h)}, h, "c/f.txt"),
            std::optional<std::string>("a/f.txt"));
  EXPECT_FALSE(pick_renamed_from({deleted("a/f.txt", h), deleted("b/f.txt", h)}, h, "c/f.txt"));
  EXPECT_FALSE(pick_renamed_from({deleted("a/g.txt", h), deleted("b/g.txt", h)}, h, "c/f.txt"));
}

using FileHistoryWalkTest = EngineRepoFixture;

TEST_F(FileHistoryWalkTest, VersionsUnderOneNameAndAcrossARename) {
  const fs::path work = dir / "work";
  ASSERT_NO_FATAL_FAILURE(create_repository(work));
  write_file(work / "a.txt", "one");
  const std::string first = commit_all(work, "first");
  write_file(work / "a.txt", "two");
  const std::string second = commit_all(work, "second");
  const BackendReadContext ctx = context_for(work);

  auto plain = walk_file_history(ctx, "a.txt", std::nullopt);
  ASSERT_TRUE(plain) << plain.error().display();
  ASSERT_EQ(plain->entries.size(), 2u);
  EXPECT_EQ(plain->entries[0].identifier, second);
  EXPECT_EQ(plain->entries[1].identifier, first);
  EXPECT_TRUE(plain->complete);
  EXPECT_FALSE(plain->stopped_early);

  // The limit equals the number of versions, so both come back although nothing is older than the
  // first commit.
  auto one_page = walk_file_history(ctx, "a.txt", std::nullopt, 2);
  ASSERT_TRUE(one_page);
  EXPECT_EQ(one_page->entries.size(), 2u);
  EXPECT_FALSE(one_page->complete);  // a full page: more may exist

  // Renaming leaves the content alone, so a.txt disappears and b.txt appears with one and the same
  // address in a single commit.
  fs::rename(work / "a.txt", work / "b.txt");
  const std::string third = commit_all(work, "renamed");
  auto renamed = walk_file_history(ctx, "b.txt", std::nullopt);
  ASSERT_TRUE(renamed) << renamed.error().display();
  std::vector<std::string> ids;
  for (const auto& e : renamed->entries) ids.push_back(e.identifier);
  EXPECT_EQ(ids, (std::vector<std::string>{third, second, first}));
  ASSERT_FALSE(renamed->entries.empty());
  // The newest entry is the rename itself, reported as change 3 with the old name; the two older
  // ones were committed as a.txt.
  EXPECT_EQ(renamed->entries[0].change, 3);
  EXPECT_EQ(renamed->entries[0].previous_path, std::optional<std::string>("a.txt"));
  EXPECT_TRUE(renamed->complete);

  // A path that was never committed is an empty, complete history and not an error.
  auto unknown = walk_file_history(ctx, "nosuch.txt", std::nullopt);
  ASSERT_TRUE(unknown) << unknown.error().display();
  EXPECT_TRUE(unknown->entries.empty());
  EXPECT_TRUE(unknown->complete);
}

}  // namespace
}  // namespace tw2::vossel::test
