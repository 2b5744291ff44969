// The thumbnail promotion after a commit of a local Vossel project, wired as
// the program wires it: the committed picture is read back from the store
// and its render lands under the content key the loaded tree gives the
// committed version.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include "bridge_command_fixture.hpp"
#include "tw2/commands/media/preview_services.hpp"
#include "tw2/file_metadata/scheduler/thumbnail_scheduler.hpp"
#include "tw2/thumbnail_hooks/vossel_promotion.hpp"

namespace tw2::vossel_bridge::bridge_promotion_test {
namespace {

using namespace bridge_fixture;

// The identity the command would resolve for a project of nobody in particular.
const commands::VosselUserIdentity kOpener{"tw2", std::nullopt};
using file_metadata::ContentLocator;

void promotion_png_append(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

// A picture of one colour; pictures of other widths differ in size.
std::string promotion_png(int width, std::uint8_t red, std::uint8_t blue) {
  const int height = 8;
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 3);
  for (std::size_t i = 0; i < pixels.size(); i += 3) {
    pixels[i] = red;
    pixels[i + 2] = blue;
  }
  std::string out;
  stbi_write_png_to_func(promotion_png_append, &out, width, height, 3, pixels.data(), width * 3);
  return out;
}

class BridgePromotion : public BridgeCommandFixture {
 protected:
  void SetUp() override {
    auto opened = commands::media::open_preview_services(h.context.data_dir, {}, 1);
    ASSERT_TRUE(opened) << opened.error();
    previews = *opened;
    // The program's hook, less its scheduler: the test hands the requests to
    // the scheduler itself, so that it can wait for their answers.
    bridge.set_commit_hook_factory([this](const ProjectHookInputs& inputs) {
      auto made = std::make_shared<thumbnail_hooks::VosselThumbnailHook>(
          inputs.state, inputs.write_content, previews->cache, nullptr, thumbnail_hooks::ProjectRowsReader{});
      made->set_revision_files(inputs.list_revision_files);
      std::lock_guard lock(mutex);
      hook = made;
      ProjectHooks hooks{made, {}};
      // Each replay is the program's, told to the test when it has ended.
      hooks.pending_promotions = [this, made, root = inputs.root]()
          -> std::expected<std::vector<std::function<void()>>, std::string> {
        {
          std::lock_guard lock(mutex);
          ++pending_reads;
        }
        auto replays = thumbnail_hooks::pending_vossel_replays(made, root);
        if (!replays) return replays;
        for (auto& replay : *replays)
          replay = [this, inner = std::move(replay)] {
            inner();
            std::lock_guard lock(mutex);
            ++replays_done;
            answered.notify_all();
          };
        return replays;
      };
      return hooks;
    });
  }
  void TearDown() override {
    if (previews) previews->scheduler->shutdown();
  }

  std::shared_ptr<thumbnail_hooks::VosselThumbnailHook> made_hook() {
    std::lock_guard lock(mutex);
    return hook;
  }

  // The scheduler's answers by locator text, once each request has one
  // (fewer after 60 s).
  std::map<std::string, file_metadata::ThumbnailJobResult> rendered(std::vector<file_metadata::ThumbnailRequest> requests) {
    const std::size_t wanted = requests.size();
    auto done = std::make_shared<std::function<void(const file_metadata::ThumbnailJobResult&)>>(
        [this](const file_metadata::ThumbnailJobResult& result) {
          std::lock_guard lock(mutex);
          answers[result.locator] = result;
          answered.notify_all();
        });
    previews->scheduler->submit_thumbnail_batch("promotion-test", std::move(requests), 1, done);
    std::unique_lock lock(mutex);
    answered.wait_for(lock, std::chrono::seconds(60), [&] { return answers.size() >= wanted; });
    return answers;
  }

  fs::path folder = work.path() / "Board";
  std::shared_ptr<commands::media::PreviewServices> previews;
  std::mutex mutex;
  std::condition_variable answered;
  std::shared_ptr<thumbnail_hooks::VosselThumbnailHook> hook;
  std::map<std::string, file_metadata::ThumbnailJobResult> answers;
  int pending_reads = 0;  // guarded by mutex
  int replays_done = 0;   // guarded by mutex
};

TEST_F(BridgePromotion, TheCommittedPictureIsRenderedFromTheStoreUnderItsCommittedVersion) {
  const std::string red = promotion_png(16, 200, 0);
  put_file(folder / "art" / "logo.png", red);
  const std::string id = create_local(folder);
  auto promotion = made_hook();
  ASSERT_TRUE(promotion) << "the project got no promotion hook";
  const std::string revision = commit(id, "red", {"art/logo.png"});
  ASSERT_FALSE(revision.empty());
  promotion->wait_for_promotions();

  auto versions = tree_versions(id, {"art/logo.png"});
  ASSERT_TRUE(versions.contains("art/logo.png"));
  const std::string version = versions["art/logo.png"];
  const auto staged = thumbnail_hooks::collect_staged_files(folder, {"art/logo.png"});
  ASSERT_EQ(staged.size(), 1u);
  // The working copy moves on: the requests must read the committed picture
  // from the store, not the file.
  put_file(folder / "art" / "logo.png", promotion_png(24, 0, 200));

  auto read = thumbnail_hooks::promote_vossel_thumbnails(*promotion, folder, revision, staged, std::nullopt);
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ(read->front().locator, ContentLocator::content(version));
  EXPECT_EQ(read->front().locator_text, "blob:" + version);
  auto bytes = read->front().source();
  ASSERT_TRUE(bytes) << bytes.error().text();
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), red) << "not the committed picture";

  auto requests = thumbnail_hooks::promote_vossel_thumbnails(*promotion, folder, revision, staged, std::nullopt);
  ASSERT_TRUE(requests) << requests.error();
  auto got = rendered(std::move(*requests));
  ASSERT_EQ(got.size(), 1u);
  const auto& answer = got.begin()->second;
  EXPECT_EQ(answer.locator, "blob:" + version);
  EXPECT_FALSE(answer.error) << *answer.error;
  EXPECT_TRUE(answer.picture_path);
  auto have = previews->cache->has_cached_render({ContentLocator::content(version)},
                                                 file_metadata::ThumbnailResolution::low());
  ASSERT_TRUE(have);
  ASSERT_EQ(have->size(), 1u);
  EXPECT_TRUE(have->front()) << "no thumbnail under the committed version's key";
  // Once rendered, a new promotion of the commit asks for nothing.
  auto again = thumbnail_hooks::promote_vossel_thumbnails(*promotion, folder, revision, staged, std::nullopt);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->empty());

  // A revision where the path holds another version reads nothing for the
  // committed one: no picture of other content under its key.
  const std::string blue_revision = commit(id, "blue", {"art/logo.png"});
  ASSERT_FALSE(blue_revision.empty());
  const fs::path output = work.path() / "read.png";
  auto other = promotion->writer()(version, blue_revision, "art/logo.png", output);
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().find("no content " + version + " at art/logo.png"), std::string::npos) << other.error();
  auto committed = promotion->writer()(version, revision, "art/logo.png", output);
  ASSERT_TRUE(committed) << committed.error();
  EXPECT_EQ(file_text(output), red);
}

TEST_F(BridgePromotion, PromotionsLeftPendingAreReplayedOnceTheProjectOpensAndNotForAFailedOpening) {
  put_file(folder / "art" / "logo.png", promotion_png(16, 200, 0));
  put_file(folder / "art" / "mark.png", promotion_png(20, 0, 200));
  const std::string id = create_local(folder);
  const std::string first = commit(id, "logo", {"art/logo.png"});
  const std::string second = commit(id, "mark", {"art/mark.png"});
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  auto versions = tree_versions(id, {"art/logo.png", "art/mark.png"});
  ASSERT_EQ(versions.size(), 2u);
  const std::string logo = versions["art/logo.png"], mark = versions["art/mark.png"];
  made_hook()->wait_for_promotions();
  // The program ended before these ran: rows left behind, working-copy
  // renders to carry over.
  for (const auto& [path, shade] : {std::pair{"art/logo.png", 3}, std::pair{"art/mark.png", 4}}) {
    auto locator = *file_metadata::working_copy_locator(folder, path);
    ASSERT_TRUE(previews->cache->store_render(
        locator, file_metadata::ThumbnailResolution::low(),
        file_metadata::EncodedPicture{std::vector<std::uint8_t>(16, static_cast<std::uint8_t>(shade)), "webp", 4, 4},
        json{}));
  }
  ASSERT_TRUE(previews->cache->add_pending_promotion(first, folder.string(), {"art/logo.png"}));
  ASSERT_TRUE(previews->cache->add_pending_promotion(second, folder.string(), {"art/mark.png"}));
  const auto low = file_metadata::ThumbnailResolution::low();
  int reads_before = 0;
  {
    std::lock_guard lock(mutex);
    reads_before = pending_reads;
    EXPECT_EQ(replays_done, 0) << "the first opening found nothing pending";
  }
  ASSERT_FALSE(previews->cache->has_cached_render({ContentLocator::content(logo)}, low)->front());

  // A folder that is no project fails its opening: nothing is read or replayed.
  const fs::path empty = work.path() / "Empty";
  fs::create_directories(empty);
  ASSERT_TRUE(previews->cache->add_pending_promotion(second, empty.string(), {"art/mark.png"}));
  projects::ProjectRecord broken;
  broken.id = "00000000-0000-4000-8000-000000000001";
  broken.path = empty.string();
  ASSERT_FALSE(bridge.backend->build_project_service(broken, kOpener).has_value());
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(pending_reads, reads_before) << "a project that did not open reads no pending promotion";
  }
  EXPECT_EQ(previews->cache->load_pending_promotions(empty.string())->size(), 1u);

  // The project opens again, as at the program's next start.
  projects::ProjectRecord record;
  record.id = id;
  record.path = folder.string();
  auto reopened = bridge.backend->build_project_service(record, kOpener);
  ASSERT_TRUE(reopened.has_value()) << reopened.error();
  {
    std::unique_lock lock(mutex);
    EXPECT_EQ(pending_reads, reads_before + 1);
    ASSERT_TRUE(answered.wait_for(lock, std::chrono::seconds(60), [&] { return replays_done == 2; }))
        << "both pending promotions are replayed";
  }
  EXPECT_TRUE(previews->cache->load_pending_promotions(folder.string())->empty());
  EXPECT_TRUE(previews->cache->has_cached_render({ContentLocator::content(logo)}, low)->front())
      << "the first revision's version got its render";
  EXPECT_TRUE(previews->cache->has_cached_render({ContentLocator::content(mark)}, low)->front());
}

}  // namespace
}  // namespace tw2::vossel_bridge::bridge_promotion_test
