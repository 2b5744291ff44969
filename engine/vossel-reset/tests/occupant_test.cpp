// What stands where a reset needs a folder is taken away as it is: a symbolic
// link is removed itself and never written through.

#include <gtest/gtest.h>

#include "stage_tree_fixture.hpp"
#include "vossel/file_calls/reset_call.hpp"

namespace vossel::file::test {
namespace {

class ResetOccupantTest : public StageTreeFixture {
 protected:
  fs::path outside = dir / "outside";

  // Records a revision holding "d/f.txt" (its content stored) as the current
  // one.
  void commit_folder_with_file() {
    ASSERT_TRUE(with_repository<bool>([&](repository::SharedRepository repo) -> asio::awaitable<bool> {
      state::StateHeader header;
      header.revision_number = 1;
      auto st = std::make_shared<state::State>(header, state::Hash32{}, false);
      state::Node folder;
      folder.name_hash = state::hash_node_name("d");
      auto d = co_await state::attach_child_node(*st, *repo->access, state::ROOT_NODE, folder, "d");
      if (!d) co_return false;
      const std::string content = "reset content";
      auto written = co_await store_file_content(repo, repo->ids.repository, content);
      if (!written) co_return false;
      state::Node file;
      file.flags = state::node_flags::File;
      file.name_hash = state::hash_node_name("f.txt");
      file.size = content.size();
      std::copy(written->hash.begin(), written->hash.end(), file.address.begin());
      std::copy(written->tail.begin(), written->tail.end(), file.address.begin() + 32);
      if (!co_await state::attach_child_node(*st, *repo->access, *d, file, "f.txt")) co_return false;
      auto stored = co_await state::store_state(*st, *repo->access);
      if (!stored) co_return false;
      co_return (co_await repository::store_current_anchor(*repo, *stored)).has_value();
    }));
  }
};

TEST_F(ResetOccupantTest, ALinkWhereTheTargetHasAFolderIsReplacedNotFollowed) {
  commit_folder_with_file();
  fs::create_directories(outside);
  scan::test::put(outside / "mine.txt", "outside", false);
  fs::create_directory_symlink(outside, work / "d");

  VosselFileResetArgs args;
  args.paths.push_back((work / "d").string());
  const CallResult outcome = take_record(call.run(reset(work, std::move(args))));
  ASSERT_EQ(outcome.code, 0) << outcome.message;

  EXPECT_FALSE(fs::is_symlink(work / "d"));
  EXPECT_TRUE(fs::is_directory(work / "d"));
  EXPECT_EQ(vossel::testing::read_file(work / "d/f.txt"), "reset content");
  EXPECT_EQ(read_working_tree(outside), (std::map<std::string, std::string>{{"mine.txt", "outside"}}));
}

// A file reset writes and clears only inside the working copy: a link at the
// file is replaced, one in place of its folder refuses the write.
TEST_F(ResetOccupantTest, AFileResetNeverReachesThroughALink) {
  struct Case {
    const char* name;
    bool folder_is_link;                       // "d" links to the outside folder
    std::map<std::string, std::string> there;  // the outside folder's files
  };
  const Case cases[] = {
      {"file below a linked folder", true, {{"f.txt", "outside"}}},
      {"folder below a linked folder", true, {{"f.txt/keep.txt", "outside"}}},
      {"link at the file", false, {{"f.txt", "outside"}}},
  };
  commit_folder_with_file();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(outside);
    fs::remove_all(work / "d");
    for (const auto& [name, text] : c.there) {
      fs::create_directories((outside / name).parent_path());
      scan::test::put(outside / name, text, false);
    }
    if (c.folder_is_link) {
      fs::create_directory_symlink(outside, work / "d");
    } else {
      fs::create_directories(work / "d");
      fs::create_symlink(outside / "f.txt", work / "d/f.txt");
    }

    const auto before = read_working_tree(outside);

    VosselFileResetArgs args;
    args.paths.push_back((work / "d/f.txt").string());
    const CallResult outcome = take_record(call.run(reset(work, std::move(args))));

    EXPECT_EQ(read_working_tree(outside), before);
    if (c.folder_is_link) {
      EXPECT_NE(outcome.code, 0);
      EXPECT_TRUE(fs::is_symlink(work / "d"));
    } else {
      ASSERT_EQ(outcome.code, 0) << outcome.message;
      EXPECT_FALSE(fs::is_symlink(work / "d/f.txt"));
      EXPECT_EQ(vossel::testing::read_file(work / "d/f.txt"), "reset content");
    }
  }
}

// A purge takes every untracked link of a folder away, the link itself and
// never what it points to, whether its target exists or not.
TEST_F(ResetOccupantTest, APurgeRemovesUntrackedLinksLiveOrDangling) {
  commit_folder_with_file();
  fs::create_directories(outside / "folder");
  scan::test::put(outside / "mine.txt", "outside", false);
  fs::create_directories(work / "d");
  fs::create_symlink(outside / "mine.txt", work / "d/to-file");
  fs::create_directory_symlink(outside / "folder", work / "d/to-folder");
  fs::create_symlink(outside / "gone.txt", work / "d/dangling");
  const auto before = read_working_tree(outside);

  VosselFileResetArgs args;
  args.paths.push_back((work / "d").string());
  args.purge = true;
  const CallResult outcome = take_record(call.run(reset(work, std::move(args))));
  ASSERT_EQ(outcome.code, 0) << outcome.message;

  for (const char* link : {"d/to-file", "d/to-folder", "d/dangling"})
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(work / link))) << link;
  EXPECT_EQ(vossel::testing::read_file(work / "d/f.txt"), "reset content");
  EXPECT_EQ(read_working_tree(outside), before);
}

}  // namespace
}  // namespace vossel::file::test
