#include "tw2/commands/media/metadata_resolver.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "media_test_support.hpp"
#include "tw2/commands/media/pin_commands.hpp"
#include "tw2/commands/media/preview_services.hpp"
#include "tw2/commands/testing/command_harness.hpp"
#include "tw2/vcs/uuid_text.hpp"

namespace tw2::commands::media {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;

TEST(MetadataCollection, ARunWithoutJobsFinishes) {
  auto shared = std::make_shared<MetadataRunShared>(std::map<std::string, std::pair<std::uint64_t, std::optional<std::string>>>{}, 0);
  int applied = 0;
  flush_resolved_metadata(shared, [&](std::vector<ResolvedMetadataUpdate>) { ++applied; }, milliseconds(1));
  EXPECT_EQ(applied, 0) << "the flusher ended without anything to hand over";
}

TEST(MetadataCollection, CollectsMetadataAndCountsEveryJob) {
  std::map<std::string, std::pair<std::uint64_t, std::optional<std::string>>> paths{
      {"wc:1_2:a.png", {0, "a.png"}}, {"ver:r|b.png", {1, "b.png"}}, {"wc", {0, "c.png"}}, {"blob:x", {0, std::nullopt}}};
  auto shared = std::make_shared<MetadataRunShared>(paths, 5);
  auto done = record_resolved_metadata(shared);
  auto outcome = [](std::string key, std::optional<json> meta) {
    file_metadata::ThumbnailJobResult r;
    r.locator = std::move(key);
    r.metadata = std::move(meta);
    return r;
  };
  std::vector<ResolvedMetadataUpdate> got;
  auto flusher = std::async(std::launch::async, [&] {
    flush_resolved_metadata(shared, [&](std::vector<ResolvedMetadataUpdate> b) { got.insert(got.end(), b.begin(), b.end()); },
                            milliseconds(5));
  });
  (*done)(outcome("wc:1_2:a.png", json{{"width", 4}}));
  (*done)(outcome("ver:r|b.png", json{{"width", 5}}));
  (*done)(outcome("wc", json{{"width", 6}}));
  (*done)(outcome("blob:x", json{{"width", 7}}));  // no path: counted only
  EXPECT_FALSE(shared->done.load());
  (*done)(outcome("unknown", std::nullopt));
  flusher.get();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[0].is_working_copy);
  EXPECT_FALSE(got[1].is_working_copy);
  EXPECT_EQ(got[1].repository_index, 1u);
  EXPECT_FALSE(got[2].is_working_copy) << "a key of two bytes is no working-copy key";
}

TEST(MetadataCommands, ResolvesAFolderAndCancels) {
  testing::CommandHarness h;
  auto state = std::make_shared<MediaState>();
  state->data_dir = h.context.data_dir;
  state->registry = h.context.registry;
  auto previews = open_preview_services(h.context.data_dir, {}, 1);
  ASSERT_TRUE(previews);
  state->previews = *previews;
  std::mutex mutex;
  std::condition_variable changed;
  json applied = json::array();
  state->apply_resolved_metadata = [&](const std::string&, const json& updates) {
    std::lock_guard lock(mutex);
    for (const auto& u : updates) applied.push_back(u);
    changed.notify_all();
  };
  install_metadata_commands(h.dispatcher(), state);
  install_pin_commands(h.dispatcher(), state);
  auto root = h.dir.path() / "proj";
  fs::create_directories(root / "art");
  // Audio files carry metadata (duration, rate, channels): one second of mono silence and a tick.
  std::string samples(16000, '\0');
  samples[100] = 0x40;
  using test_support::u32le;
  auto u16 = [](std::uint16_t v) { return std::string{char(v & 0xff), char(v >> 8)}; };
  test_support::write_file(root / "art" / "tick.wav", "RIFF" + u32le(36 + 16000) + "WAVEfmt " + u32le(16) + u16(1) + u16(1) +
                                                          u32le(8000) + u32le(16000) + u16(2) + u16(16) + "data" +
                                                          u32le(16000) + samples);
  auto p = std::make_shared<OpenProject>();
  p->id = vcs::new_uuid_v4();
  p->root = root;
  h.context.registry->replace(p);
  json args = {{"projectId", p->id}, {"folderPath", "art"}, {"recursive", false}, {"changesOnly", false}, {"readOnly", false}};
  EXPECT_EQ(h.ok("resolve_metadata", args), json(nullptr));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return !applied.empty(); }));
  }
  EXPECT_EQ(applied[0]["rel_path"], "art/tick.wav");
  EXPECT_TRUE(applied[0]["is_working_copy"].get<bool>());
  args["entries"] = json::array({json::array({"k"})});
  EXPECT_FALSE(h.call("resolve_metadata", args).ok) << "an entry of one string";
  EXPECT_EQ(h.ok("cancel_metadata_resolver"), json(nullptr));
  state->previews->scheduler->shutdown();
  h.join();
}

}  // namespace
}  // namespace tw2::commands::media
