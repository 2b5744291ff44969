#include "vossel/clone/clone_walk.hpp"

#include <gtest/gtest.h>

#include <map>

#include "repository_fixture.hpp"
#include "vossel/commit/commit_operation.hpp"
#include "vossel/commit/deletions.hpp"
#include "vossel/file/stage_call.hpp"
#include "vossel/repository/file_probe.hpp"
#include "vossel/revision/fs/filesystem_provider.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::clone {
namespace {

namespace fs = std::filesystem;
using repository::SharedRepository;
using repository::test::RepositoryCall;

// Regular files below `root` by relative path, with their bytes; folders
// as "<dir>"; the engine folder left out.

// A committed tree three folders deep; walks are written into `target`.
struct CloneWalks : ::testing::Test {
  RepositoryCall call;
  fs::path work = call.dir / "work";
  fs::path target = call.dir / "target";

  void SetUp() override {
    fs::create_directories(work / "a" / "b" / "c");
    fs::create_directories(target);
    ASSERT_TRUE(call.create(work).ok());
    vossel::testing::write_file(work / "top.txt", "top");
    vossel::testing::write_file(work / "a" / "one.txt", "one\n");
    vossel::testing::write_file(work / "a" / "b" / "two.bin", std::string("\0\x01\xff two", 8));
    vossel::testing::write_file(work / "a" / "b" / "c" / "three.txt", std::string(70'000, 'x'));
    for (int i = 0; i < 30; ++i) vossel::testing::write_file(work / "a" / ("n" + std::to_string(i)), std::to_string(i));
    auto staged = call.run(file::stage(work, file::VosselFileStageArgs{{work.string()}, 1, 0}));
    ASSERT_EQ(staged.code, 0);
    error_set::free_error_record(staged);
  }

  // Commits what is staged and walks the committed state's root into the target.
  CloneResult<void> walk(std::shared_ptr<CloneProgress> progress, state::LinkOpener open_link = {}) {
    return call.with_repository<CloneResult<void>>(work, [&](SharedRepository repo) -> asio::awaitable<CloneResult<void>> {
      commit::CommitRequest request;
      request.message = "m";
      auto committed = co_await commit::run_commit_in_filesystem_operation(
          repo, request, commit::default_commit_steps(commit::commit_tree_pipeline(commit::commit_deletions)));
      if (!committed) co_return std::unexpected(CloneError::internal("commit failed"));
      auto opened = co_await state::open_state_header(*repo->access, *committed);
      if (!opened) co_return std::unexpected(CloneError(std::move(opened).error()));
      revision::OsFilesystemProvider provider(target.string());
      auto operation = co_await provider.start_filesystem_operation();
      if (!operation) co_return std::unexpected(CloneError(std::move(operation).error()));
      auto shared = std::make_shared<CloneWalkShared>();
      shared->operation = *operation;
      shared->key_form.repository_id = repo->id();
      shared->progress = progress;
      shared->open_link = std::move(open_link);
      CloneWalk top{shared, *opened, repo->access, state::ROOT_NODE, ""};
      CloneResult<void> out = co_await clone_directory_recursive(std::move(top));
      (void)co_await revision::finish_filesystem_operation(*operation);
      co_return out;
    });
  }
};

TEST_F(CloneWalks, AnEmptyFolderGetsTheTreeByteForByte) {
  auto progress = std::make_shared<CloneProgress>();
  auto out = walk(progress);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(vossel::testing::working_tree_listing(target), vossel::testing::working_tree_listing(work));
  EXPECT_EQ(progress->files_done, 34u);
  EXPECT_EQ(progress->files_queued, 34u);
  EXPECT_EQ(progress->files_in_flight, 0u);
  EXPECT_EQ(progress->directories_in_flight, 0u);
  EXPECT_EQ(progress->second_further, 3u);
  EXPECT_EQ(progress->file_inflight->available(), clone_file_task_limit());
}

TEST_F(CloneWalks, ADryRunMakesNoFolderAndWritesNoFile) {
  call.call.context->dry_run = true;
  vossel::testing::LogCapture log(base::kLogWarn);
  auto progress = std::make_shared<CloneProgress>();
  auto out = walk(progress);
  call.call.context->dry_run = false;
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_TRUE(fs::is_empty(target));
  EXPECT_EQ(progress->files_done, 34u);
  EXPECT_EQ(log.count("3 a/b/c"), 1u);
}

TEST_F(CloneWalks, EveryFailureWaitsForTheRestAndTheFirstIsReturned) {
  // Folders where two files go: both fail, every other file is written.
  fs::create_directories(target / "top.txt");
  fs::create_directories(target / "a" / "one.txt");
  vossel::testing::LogCapture log(base::kLogError);
  auto progress = std::make_shared<CloneProgress>();
  auto out = walk(progress);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().display().starts_with("File already exist in file system: ")) << out.error().display();
  EXPECT_EQ(log.count("Clone could not materialize content: File already exist in file system"), 2u);
  EXPECT_EQ(vossel::testing::read_file(target / "a" / "b" / "c" / "three.txt"), std::string(70'000, 'x'));
  EXPECT_EQ(progress->files_done, 32u);
  EXPECT_EQ(progress->files_in_flight, 0u);
}

TEST_F(CloneWalks, AFileWhereAFolderGoesFailsThatFolder) {
  vossel::testing::write_file(target / "a", "in the way");
  auto progress = std::make_shared<CloneProgress>();
  auto out = walk(progress);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), "Failed to create directory a");
  EXPECT_EQ(vossel::testing::read_file(target / "top.txt"), "top");
  EXPECT_EQ(progress->directories_in_flight, 0u);
}

TEST(ClonePermits, AClosedSemaphoreGivesNoPermitAndTheLimitFitsTheOpenFiles) {
  EXPECT_GE(clone_file_task_limit(), 1u);
  EXPECT_LE(clone_file_task_limit(), 10'000u);
  state::test::CallContext call;
  auto semaphore = std::make_shared<PermitSemaphore>(1);
  const bool first = call.run(semaphore->acquire());
  semaphore->close();
  const bool second = call.run(semaphore->acquire());
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
}

}  // namespace
}  // namespace vossel::clone
