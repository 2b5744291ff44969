#include "tw2/thumbnail_hooks/startup_replay.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "vossel/testing/temp_dir.hpp"

namespace tw2::thumbnail_hooks {
namespace {
namespace fs = std::filesystem;
using namespace tw2::git::test;
using file_metadata::EncodedPicture;
using file_metadata::ThumbnailResolution;

std::string line_of(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

struct Replay {
  vossel::testing::TempDir dir;
  fs::path repo = make_repo(dir.path() / "repo");
  std::shared_ptr<ThumbnailCache> cache = *file_metadata::open_thumbnail_cache(dir.path() / "cache", 1 << 20);
  std::shared_ptr<GitThumbnailHook> hook =
      std::make_shared<GitThumbnailHook>(std::nullopt, cache, new_handles(), nullptr);
  bool has_low(const std::string& id) {
    return cache->has_cached_render({ContentLocator::content(id)}, ThumbnailResolution::low())->front();
  }
};

TEST(StartupReplay, APendingRecordIsReplayedOnceAndDeleted) {
  Replay r;
  write_file(r.repo / "art/a.png", "picture a");
  auto locator = *file_metadata::working_copy_locator(r.repo, "art/a.png");
  ASSERT_TRUE(r.cache->store_render(locator, ThumbnailResolution::low(),
                                    EncodedPicture{std::vector<std::uint8_t>(16, 3), "webp", 4, 4}, nlohmann::json{}));
  const std::string commit = line_of(commit_all(r.repo, "art"));
  // The program ended after the commit, before its promotion ran.
  ASSERT_TRUE(r.cache->add_pending_promotion(commit, r.repo.string(), {"art/a.png"}));
  ASSERT_TRUE(r.cache->add_pending_promotion("0123456789abcdef0123456789abcdef01234567", r.repo.string(), {"x"}));
  ::testing::internal::CaptureStderr();
  replay_pending_promotions(*r.hook, r.repo);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(r.has_low(line_of(git_ok(r.repo, {"rev-parse", "HEAD:art/a.png"}))));
  EXPECT_NE(err.find("startup thumbnail promotion: diff-tree: "), std::string::npos) << err;
  EXPECT_TRUE(r.cache->load_pending_promotions(r.repo.string())->empty());
}

// Replaying a record whose commit's files all have renders already queues
// nothing and still deletes the record; a file changed again after the
// commit has a new working-copy key, so nothing is copied and its committed
// version is queued instead.
TEST(StartupReplay, RendersAlreadyThereQueueNothingAndAChangedFileIsQueued) {
  Replay r;
  write_file(r.repo / "art/a.png", "picture a");
  write_file(r.repo / "art/b.png", "picture b");
  for (const char* path : {"art/a.png", "art/b.png"}) {
    auto locator = *file_metadata::working_copy_locator(r.repo, path);
    ASSERT_TRUE(r.cache->store_render(locator, ThumbnailResolution::low(),
                                      EncodedPicture{std::vector<std::uint8_t>(16, 3), "webp", 4, 4}, nlohmann::json{}));
  }
  const std::string commit = line_of(commit_all(r.repo, "art"));
  const std::vector<std::string> staged = {"art/a.png", "art/b.png"};
  write_file(r.repo / "art/b.png", "picture b, changed after the commit");
  auto jobs = promote_git_thumbnails(*r.hook, r.repo, commit, collect_staged_files(r.repo, staged));
  ASSERT_TRUE(jobs) << jobs.error();
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_TRUE(r.has_low(line_of(git_ok(r.repo, {"rev-parse", "HEAD:art/a.png"}))));
  EXPECT_FALSE(r.has_low(line_of(git_ok(r.repo, {"rev-parse", "HEAD:art/b.png"}))));

  // Once every committed version has its render, a replay queues nothing.
  ASSERT_TRUE(r.cache->store_render(ContentLocator::content(line_of(git_ok(r.repo, {"rev-parse", "HEAD:art/b.png"}))),
                                    ThumbnailResolution::low(),
                                    EncodedPicture{std::vector<std::uint8_t>(16, 5), "webp", 4, 4}, nlohmann::json{}));
  auto none = promote_git_thumbnails(*r.hook, r.repo, commit, collect_staged_files(r.repo, staged));
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
  ASSERT_TRUE(r.cache->add_pending_promotion(commit, r.repo.string(), staged));
  ::testing::internal::CaptureStderr();
  replay_pending_promotions(*r.hook, r.repo);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(r.cache->load_pending_promotions(r.repo.string())->empty());
}

}  // namespace
}  // namespace tw2::thumbnail_hooks
