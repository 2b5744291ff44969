/*
 * Checks the layer records kept in layer.toml: when a staged state counts as pending, how records
 * are printed for logs, and how the file is loaded and updated. The file tests work in a temporary
 * engine folder, saving a configuration, changing a staged state and loading the file again to
 * compare. An update finds its layer by target path and repository together. The last test runs
 * several writers at once against the one file.
 */
#include "vossel/layer/layer_config.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "vossel/testing/await.hpp"
#include "vossel/testing/temp_dir.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::layer {
namespace {

template <class T>
T await_call(asio::awaitable<T> aw) {
  return vossel::testing::run_await(std::move(aw));
}

// Sets just the first byte of the repository and the two states, which is enough to tell them
// apart. With staged left at 0 the layer has no staged state.
Layer make_layer(std::uint8_t repository, std::string target, std::uint8_t current = 1, std::uint8_t staged = 0) {
  Layer l;
  l.target_path = std::move(target);
  l.repository[0] = repository;
  l.current[0] = current;
  l.staged[0] = staged;
  return l;
}

class LayerConfigTest : public ::testing::Test {
 protected:
  vossel::testing::TempDir dir;
  std::filesystem::path engine = dir / ".vossel";
  void SetUp() override { std::filesystem::create_directories(engine); }
  // A failed ASSERT_TRUE leaves this helper only; the test goes on and then shows the failure in
  // its later checks as well.
  void save(const LayerConfig& config) { ASSERT_TRUE(await_call(config::save_layer_config(engine / "layer.toml", config, {}))); }
  LayerConfig load() { return await_call(poll_load_layer_config(engine)).value(); }
};

// With current 5, staged 0 means nothing is staged and staged 5 is already current; staged 6 alone
// is pending.
TEST(LayerRecord, PendingStagedNeedsANonZeroStateOtherThanCurrent) {
  EXPECT_FALSE(has_pending_staged(make_layer(1, "a", 5, 0)));
  EXPECT_FALSE(has_pending_staged(make_layer(1, "a", 5, 5)));
  EXPECT_TRUE(has_pending_staged(make_layer(1, "a", 5, 6)));
}

TEST(LayerRecord, DebugFormsListTheFieldsInFileOrder) {
  Layer l = make_layer(0xab, "art");
  l.metadata = "build";
  const std::string form = debug_form(l);
  EXPECT_TRUE(form.starts_with("Layer { target_path: \"art\", source_path: \"\", repository: ab000000"));
  EXPECT_NE(form.find("metadata: Some(\"build\"), current: 01"), std::string::npos) << form;
  EXPECT_EQ(debug_form(LayerConfig{}), "LayerConfig { layers: [] }");
  // The clone layer's metadata is a number and prints bare, while the layer's text metadata above
  // prints in quotes.
  EXPECT_EQ(debug_form(CloneLayer{"art", "", "game/art", 3}),
            "CloneLayer { repository: \"art\", source_path: \"\", mount_path: \"game/art\", metadata: Some(3) }");
}

// Paths come from the user; each one stays on the one log line that shows it.
TEST(LayerRecord, DebugFormsEscapeQuotesAndControlCharacters) {
  const struct {
    std::string path;
    std::string quoted;
  } cases[] = {
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"art\nINFO forged", "\"art\\nINFO forged\""},
      {"t\tr\r", "\"t\\tr\\r\""},
      {std::string("x\x01", 2), "\"x\\u{1}\""},
  };
  // The same text goes into each free-text field, so a field printed without escaping is caught by
  // the search for raw control characters below.
  for (const auto& c : cases) {
    Layer l = make_layer(1, c.path);
    l.source_path = c.path;
    l.metadata = c.path;
    LayerConfig config;
    config.layers.push_back(l);
    const std::string form = debug_form(config);
    EXPECT_NE(form.find("target_path: " + c.quoted + ", source_path: " + c.quoted), std::string::npos) << form;
    EXPECT_NE(form.find("metadata: Some(" + c.quoted + ")"), std::string::npos) << form;
    EXPECT_EQ(form.find_first_of("\n\r\t\x01"), std::string::npos) << form;
    EXPECT_EQ(debug_form(CloneLayer{c.path, "", c.path, std::nullopt}),
              "CloneLayer { repository: " + c.quoted + ", source_path: \"\", mount_path: " + c.quoted +
                  ", metadata: None }");
  }
}

TEST_F(LayerConfigTest, NoFileHasNoLayersAndStoringAStagedStateFindsNone) {
  EXPECT_TRUE(load().layers.empty());
  auto stored = await_call(store_layer_staged_revision(engine, "art", make_layer(1, "art").repository, Hash32{9}, {}));
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().is<error_set::LayerNotFound>());
  // A failed store must not leave a new file behind.
  EXPECT_FALSE(std::filesystem::exists(engine / "layer.toml"));
}

TEST_F(LayerConfigTest, OnlyTheFirstMatchChangesAndTargetsAreAddressedApart) {
  LayerConfig config;
  // Two layers share both target and repository, and the third differs from them by target alone.
  // This shows that one update stops at the first match and that the repository by itself does not
  // select a layer.
  config.layers = {make_layer(1, "art"), make_layer(1, "art"), make_layer(1, "sound")};
  save(config);
  ASSERT_TRUE(await_call(store_layer_staged_revision(engine, "art", config.layers[0].repository, Hash32{7}, {})));
  ASSERT_TRUE(await_call(store_layer_staged_revision(engine, "sound", config.layers[0].repository, Hash32{8}, {})));
  const LayerConfig back = load();
  ASSERT_EQ(back.layers.size(), 3u);
  EXPECT_EQ(back.layers[0].staged, Hash32{7});
  EXPECT_EQ(back.layers[1].staged, Hash32{});
  EXPECT_EQ(back.layers[2].staged, Hash32{8});
  EXPECT_EQ(back.layers[0].current, config.layers[0].current);
}

TEST_F(LayerConfigTest, ADryRunSucceedsAndLeavesTheFileAlone) {
  LayerConfig config;
  config.layers = {make_layer(1, "art")};
  save(config);
  // A dry run still has to find the layer and report success; the comparison with the whole saved
  // configuration shows that nothing was written.
  config::CallSettings dry;
  dry.dry_run = true;
  ASSERT_TRUE(await_call(store_layer_staged_revision(engine, "art", config.layers[0].repository, Hash32{7}, dry)));
  EXPECT_EQ(load(), config);
}

TEST_F(LayerConfigTest, AFileWithoutLayersKeyFailsToLoad) {
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // load. An absent file loads as no layers, but one that lacks the key is an error.
  std::ofstream(engine / "layer.toml") << "";
  auto loaded = await_call(poll_load_layer_config(engine));
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().display().find("missing field `layers`"), std::string::npos) << loaded.error().display();
}

TEST_F(LayerConfigTest, NoEngineFolderIsInvalidArguments) {
  // Without a folder there is no place to look, so this is an error and not the empty result of a
  // folder that lacks the file.
  auto loaded = await_call(poll_load_layer_config({}));
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().is<error_set::InvalidArguments>());
  EXPECT_TRUE(vossel::testing::has_context(loaded.error(), "Failed to load configuration"));
  auto path = layer_toml_path("");
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.error().is<error_set::InvalidArguments>());
  EXPECT_NE(path.error().display().find("repository context has no dot vossel path"), std::string::npos)
      << path.error().display();
}

TEST_F(LayerConfigTest, ConcurrentWritersUnderTheLockLoseNoChange) {
  LayerConfig config;
  for (std::uint8_t i = 0; i < 4; ++i) config.layers.push_back(make_layer(i, "t" + std::to_string(i)));
  save(config);
  std::vector<std::thread> writers;
  for (std::uint8_t i = 0; i < 4; ++i) {
    // Each thread updates its own layer, but a store rewrites the whole file. Without a lock held
    // from load to save, one thread could write back an old value of another's layer. The index
    // and repository are copied into the thread, as the loop variable changes.
    writers.emplace_back([this, i, repository = config.layers[i].repository] {
      for (std::uint8_t round = 1; round <= 5; ++round) {
        // Values do not overlap between threads: layer 3 gets 49 to 53, so its last round must
        // leave 16 * 3 + 5 = 53.
        auto stored = await_call(store_layer_staged_revision(engine, "t" + std::to_string(i), repository,
                                                      Hash32{static_cast<std::uint8_t>(16 * i + round)}, {}));
        EXPECT_TRUE(stored);
      }
    });
  }
  // All writers have to finish before the load, which expects the final round of each.
  for (auto& w : writers) w.join();
  const LayerConfig back = load();
  for (std::uint8_t i = 0; i < 4; ++i) EXPECT_EQ(back.layers[i].staged[0], 16 * i + 5) << int(i);
  // Each save went through a temporary file renamed over the target.
  for (const auto& entry : std::filesystem::directory_iterator(engine))
    EXPECT_FALSE(entry.path().filename().string().starts_with("layer.toml.tmp")) << entry.path();
}

}  // namespace
}  // namespace vossel::layer
