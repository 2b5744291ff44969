// A layer follows a sync: its part of the working copy moves from its
// current to its target state, its records in "layer.toml" follow, local
// edits are refused or kept, and staged changes are never dropped.

#include <gtest/gtest.h>

#include <fstream>

#include "sync_fixture.hpp"
#include "vossel/config/layer_config.hpp"
#include "vossel/sync/layer_sync.hpp"

namespace vossel::sync::test {
namespace {

constexpr repository::RepositoryId kLayerRepo{0x4C, 0x41, 0x59};

class LayerSyncTest : public SyncFixture {
 protected:
  std::unique_ptr<realize::test::StateBuilder> layer_states;

  void SetUp() override {
    SyncFixture::SetUp();
    layer_states = std::make_unique<realize::test::StateBuilder>(repo->record->stores.immutable, kLayerRepo, kLayerRepo);
  }

  Hash32 layer_state(const Tree& tree) {
    return call.run([&]() -> asio::awaitable<Hash32> {
      auto built = co_await layer_states->build(tree);
      EXPECT_TRUE(built) << built.error().display();
      auto stored = co_await state::store_state(**built, *layer_states->access());
      EXPECT_TRUE(stored) << stored.error().display();
      co_return stored.value_or(Hash32{});
    }());
  }

  config::Layer layer(const Hash32& current, const Hash32& staged = {}, std::string source = "") {
    config::Layer l;
    l.target_path = "lay";
    l.source_path = std::move(source);
    l.repository = kLayerRepo;
    l.current = current;
    l.staged = staged;
    return l;
  }

  void save(const config::Layer& l) {
    config::LayerConfig config;
    config.layers.push_back(l);
    ASSERT_TRUE(call.run(config::save_layer_config(config::layer_toml_path(repo->engine_folder), config, {})));
  }
  config::Layer saved() {
    auto loaded = call.run(config::load_layer_config(config::layer_toml_path(repo->engine_folder)));
    EXPECT_TRUE(loaded && loaded->layers.size() == 1);
    return loaded && !loaded->layers.empty() ? loaded->layers[0] : config::Layer{};
  }

  SyncResult<void> sync_layer(const config::Layer& l, const Hash32& target, SyncRequest request = {}) {
    std::vector<std::optional<LayerSyncEntry>> layers{LayerSyncEntry{l, nullptr, target}};
    return call.run(sync_layers_after_sync(layers, request, *repo));
  }

  std::string file(const char* path) {
    std::ifstream in(work / path, std::ios::binary);
    if (!in) return "<missing>";
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(LayerSyncTest, ALayerMovesItsFilesAndRecordsItsNewState) {
  const Hash32 one = layer_state(files({{"a.txt", "one"}, {"gone.txt", "bye"}}));
  const Hash32 two = layer_state(files({{"a.txt", "two"}, {"new/b.txt", "bee"}}));
  realize::test::write_tree(files({{"a.txt", "one"}, {"gone.txt", "bye"}}), work / "lay");
  save(layer(one));
  auto synced = sync_layer(layer(one), two);
  ASSERT_TRUE(synced) << synced.error().display();
  EXPECT_EQ(file("lay/a.txt"), "two");
  EXPECT_EQ(file("lay/new/b.txt"), "bee");
  EXPECT_EQ(file("lay/gone.txt"), "<missing>");
  EXPECT_EQ(saved().current, two);
  EXPECT_EQ(saved().staged, Hash32{});
}

TEST_F(LayerSyncTest, TheSourceFolderIsShownAtTheTargetPath) {
  const Hash32 one = layer_state(files({{"src/a.txt", "one"}, {"other/x.txt", "x"}}));
  const Hash32 two = layer_state(files({{"src/a.txt", "two"}, {"other/x.txt", "y"}}));
  realize::test::write_tree(files({{"a.txt", "one"}}), work / "lay");
  save(layer(one, {}, "src"));
  auto synced = sync_layer(layer(one, {}, "src"), two);
  ASSERT_TRUE(synced) << synced.error().display();
  EXPECT_EQ(file("lay/a.txt"), "two");
  EXPECT_EQ(file("lay/x.txt"), "<missing>");
  EXPECT_EQ(file("other/x.txt"), "<missing>");
}

TEST_F(LayerSyncTest, LocalEditsAreRefusedKeptOrReset) {
  const Hash32 one = layer_state(files({{"a.txt", "one"}}));
  const Hash32 two = layer_state(files({{"a.txt", "two"}}));
  realize::test::write_tree(files({{"a.txt", "edited here"}}), work / "lay");
  save(layer(one));

  auto refused = sync_layer(layer(one), two);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<error_set::LocalModifications>()) << refused.error().display();
  EXPECT_EQ(file("lay/a.txt"), "edited here");
  EXPECT_EQ(saved().current, one);

  SyncRequest forward;
  forward.forward_changes = true;
  ASSERT_TRUE(sync_layer(layer(one), two, forward));
  EXPECT_EQ(file("lay/a.txt"), "edited here");
  EXPECT_EQ(saved().current, two);

  save(layer(one));
  SyncRequest reset;
  reset.reset = true;
  ASSERT_TRUE(sync_layer(layer(one), two, reset));
  EXPECT_EQ(file("lay/a.txt"), "two");
}

TEST_F(LayerSyncTest, StagedChangesOfALayerAreKept) {
  const Hash32 one = layer_state(files({{"a.txt", "one"}}));
  const Hash32 two = layer_state(files({{"a.txt", "two"}}));
  const Hash32 staged = layer_state(files({{"a.txt", "one"}, {"staged.txt", "s"}}));
  realize::test::write_tree(files({{"a.txt", "one"}, {"staged.txt", "s"}}), work / "lay");
  save(layer(one, staged));
  ASSERT_TRUE(sync_layer(layer(one, staged), two));
  EXPECT_EQ(saved().current, two);
  EXPECT_EQ(saved().staged, staged);
  EXPECT_EQ(file("lay/staged.txt"), "s");
  EXPECT_EQ(file("lay/a.txt"), "two");
}

TEST_F(LayerSyncTest, ADryRunRecordsNothing) {
  const Hash32 one = layer_state(files({{"a.txt", "one"}}));
  const Hash32 two = layer_state(files({{"a.txt", "two"}}));
  realize::test::write_tree(files({{"a.txt", "one"}}), work / "lay");
  save(layer(one));
  call.context->dry_run = true;
  auto synced = sync_layer(layer(one), two);
  call.context->dry_run = false;
  ASSERT_TRUE(synced) << synced.error().display();
  EXPECT_EQ(saved().current, one);
}

TEST_F(LayerSyncTest, AnUnreadableStateEndsTheWalk) {
  const Hash32 one = layer_state(files({{"a.txt", "one"}}));
  save(layer(one));
  auto failed = sync_layer(layer(one), Hash32{0xDE, 0xAD});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().debug().find("Failed to deserialize state dead"), std::string::npos);
  EXPECT_EQ(saved().current, one);
}


TEST_F(LayerSyncTest, ASyncTakesItsMatchedLayersAlong) {
  const Hash32 main_one = commit(files({{"m.txt", "1"}}));
  const Hash32 main_two = commit(files({{"m.txt", "2"}}), main_one);
  const Hash32 one = layer_state(files({{"a.txt", "one"}}));
  const Hash32 two = layer_state(files({{"a.txt", "two"}}));
  check_out(files({{"m.txt", "1"}}), main_one);
  realize::test::write_tree(files({{"a.txt", "one"}}), work / "lay");
  save(layer(one));
  config::Layer matched = layer(one);
  services.layer_revisions = [&](const repository::Repository&, const state::State&, const BranchId&,
                                 const Hash32& target, bool) -> asio::awaitable<SyncResult<LayerMatch>> {
    EXPECT_EQ(target, main_two);
    LayerMatch match;
    match.layers.push_back(LayerSyncEntry{matched, nullptr, two});
    co_return match;
  };

  SyncRequest to_two;
  to_two.revision = hex_of(main_two);
  auto synced = sync(to_two);
  ASSERT_TRUE(synced) << synced.error().display();
  EXPECT_EQ(file("m.txt"), "2");
  EXPECT_EQ(file("lay/a.txt"), "two");
  EXPECT_EQ(saved().current, two);
  EXPECT_EQ(anchor().revision, main_two);
}

}  // namespace
}  // namespace vossel::sync::test
