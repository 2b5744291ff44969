#include "tw2/thumbnail_hooks/startup_replay.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "test_support.hpp"
#include "tw2/file_metadata/provider/registry.hpp"
#include "vossel/testing/temp_dir.hpp"

namespace tw2::thumbnail_hooks {
namespace {
namespace fs = std::filesystem;
using namespace tw2::git::test;
using file_metadata::EncodedPicture;
using file_metadata::ExtractError;
using file_metadata::FileThumbnailRef;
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
  auto jobs = promote_git_thumbnails(*r.hook, r.repo, commit, collect_staged_files(r.repo, staged), true);
  ASSERT_TRUE(jobs) << jobs.error();
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_TRUE(r.has_low(line_of(git_ok(r.repo, {"rev-parse", "HEAD:art/a.png"}))));
  EXPECT_FALSE(r.has_low(line_of(git_ok(r.repo, {"rev-parse", "HEAD:art/b.png"}))));

  // Once every committed version has its render, a replay queues nothing.
  ASSERT_TRUE(r.cache->store_render(ContentLocator::content(line_of(git_ok(r.repo, {"rev-parse", "HEAD:art/b.png"}))),
                                    ThumbnailResolution::low(),
                                    EncodedPicture{std::vector<std::uint8_t>(16, 5), "webp", 4, 4}, nlohmann::json{}));
  auto none = promote_git_thumbnails(*r.hook, r.repo, commit, collect_staged_files(r.repo, staged), true);
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
  ASSERT_TRUE(r.cache->add_pending_promotion(commit, r.repo.string(), staged));
  ::testing::internal::CaptureStderr();
  replay_pending_promotions(*r.hook, r.repo);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(r.cache->load_pending_promotions(r.repo.string())->empty());
}

const std::string kSvg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16"><rect width="16" height="16" fill="red"/></svg>)";

// A render job of a committed picture under `id`.
ThumbnailRequest svg_job(const std::string& id) {
  ThumbnailRequest job;
  job.locator = ContentLocator::content(id);
  job.locator_text = file_metadata::format_content_locator(job.locator);
  job.extension = "svg";
  job.resolution = ThumbnailResolution::low();
  job.source = []() -> std::expected<std::vector<std::uint8_t>, ExtractError> {
    return std::vector<std::uint8_t>(kSvg.begin(), kSvg.end());
  };
  return job;
}

// A replay's batch replaces what an earlier replay under the same label still
// had queued: the earlier one's waiter is answered as cancelled, so that
// replay returns while the worker is still busy, and its job never runs.
TEST(StartupReplay, ALaterReplayUnderTheLabelCancelsTheEarliersQueuedJobs) {
  Replay r;
  auto scheduler = ThumbnailScheduler::create(
      file_metadata::make_metadata_provider(
          r.cache, std::make_shared<file_metadata::ExtractorRegistry>(file_metadata::build_file_kind_tables({}))),
      1);
  // The one worker is busy with another label's job until released.
  std::latch entered(1), release(1);
  std::vector<ThumbnailRequest> holding;
  holding.push_back(svg_job("held"));
  holding.back().source = [&]() -> std::expected<std::vector<std::uint8_t>, ExtractError> {
    entered.count_down();
    release.wait();
    return std::vector<std::uint8_t>(kSvg.begin(), kSvg.end());
  };
  scheduler->submit_thumbnail_batch("ui", std::move(holding), 3,
                                    file_metadata::promotion_completion([](const ContentLocator&) {}));
  entered.wait();

  std::atomic<std::size_t> returned{0};
  auto replay = [&](std::string id) {
    return std::thread([&, id] {
      std::vector<ThumbnailRequest> jobs;
      jobs.push_back(svg_job(id));
      submit_thumbnail_jobs_and_wait(scheduler, std::move(jobs), "thumbnail-promotion", std::nullopt);
      ++returned;
    });
  };
  std::thread first = replay("1111");
  while (scheduler->queued_jobs() < 1) std::this_thread::yield();
  std::thread second = replay("2222");
  // Either the first replay was answered, or both jobs are queued side by side.
  while (returned < 1 && scheduler->queued_jobs() < 2) std::this_thread::yield();
  EXPECT_EQ(returned, 1u);
  EXPECT_EQ(scheduler->queued_jobs(), 1u);
  release.count_down();
  first.join();
  second.join();
  scheduler->shutdown();
  EXPECT_FALSE(r.has_low("1111"));
  EXPECT_TRUE(r.has_low("2222"));
}

// At start a file the commit deleted releases its choice and gets neither a
// pin at its last version nor a render job.
TEST(StartupReplay, ADeletedFileIsReleasedAndGetsNoJob) {
  Replay r;
  const ProjectId project{7, 7};
  auto hook = std::make_shared<GitThumbnailHook>(project, r.cache, new_handles(), nullptr);
  write_file(r.repo / "a.png", "picture a");
  const std::string first = line_of(commit_all(r.repo, "add"));
  // A 1 x 1 lossless WebP chosen for the file on the working copy.
  ASSERT_TRUE(r.cache->set_render_override(
      ContentLocator::content("x"), ThumbnailResolution::low(),
      std::vector<std::uint8_t>{'R', 'I', 'F', 'F', 0x1a, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'L', 0x0d, 0,
                                0, 0, 0x2f, 0, 0, 0, 0x10, 0x07, 0x10, 0x11, 0x11, 0x88, 0x88, 0xfe, 0x07, 0x00},
      FileThumbnailRef{"a.png", project}));
  git_ok(r.repo, {"rm", "-q", "a.png"});
  const std::string second = line_of(commit_all(r.repo, "delete"));
  const std::string last_version = line_of(git_ok(r.repo, {"rev-parse", first + ":a.png"}));

  ASSERT_TRUE(r.cache->add_pending_promotion(second, r.repo.string(), {"a.png"}));
  ::testing::internal::CaptureStderr();
  replay_pending_promotions(*hook, r.repo);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  const std::string id = file_metadata::project_id_text(project);
  EXPECT_FALSE(*r.cache->read_override_image(id, "a.png", last_version, ThumbnailResolution::low()));
  EXPECT_EQ(*r.cache->has_overrides({FileThumbnailRef{"a.png", project}}), std::vector<bool>{false});
  EXPECT_TRUE(r.cache->load_pending_promotions(r.repo.string())->empty());

  auto jobs = promote_git_thumbnails(*hook, r.repo, second, {}, true);
  ASSERT_TRUE(jobs) << jobs.error();
  EXPECT_TRUE(jobs->empty());
}

}  // namespace
}  // namespace tw2::thumbnail_hooks
