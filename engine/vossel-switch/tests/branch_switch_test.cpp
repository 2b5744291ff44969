// Switching a working copy between two branches: the working copy, anchors
// and branch records it leaves, local edits kept or refused, and the
// settings that narrow what it does.

#include "switch_fixture.hpp"
#include "vossel/config/layer_config.hpp"

namespace vossel::branch_switch::test {
namespace {

class BranchSwitch : public TwoBranchFixture {};

TEST_F(BranchSwitch, SwitchesBackAndForth) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto to_feature = switch_to(kFeature);
    ASSERT_TRUE(to_feature) << to_feature.error().display();
    EXPECT_EQ(disk(), realize::test::expected_image(kFeatureTree));
    EXPECT_EQ(anchor().revision, f1);
    EXPECT_EQ(anchor().branch, kFeature);
    EXPECT_EQ(read_record("branch-head", kFeature), f1);

    auto to_main = switch_to(kMain);
    ASSERT_TRUE(to_main) << to_main.error().display();
    EXPECT_EQ(disk(), realize::test::expected_image(kMainTree));
    EXPECT_EQ(anchor().revision, m1);
    EXPECT_EQ(anchor().branch, kMain);
  }
  const auto switched = events_of<SwitchEvent>(kBranchSwitchedEvent);
  ASSERT_EQ(switched.size(), 4u);
  EXPECT_EQ(switched[0]->branch, kFeature);
  EXPECT_EQ(switched[0]->branch_name.view(), "feature") << "the metadata's name, though named by id";
  EXPECT_EQ(switched[0]->target, f1);
  EXPECT_FALSE(switched[0]->remote_sync);
  EXPECT_EQ(events_of<SwitchEvent>(kSwitchTargetEvent).size(), 4u);
  EXPECT_FALSE(std::filesystem::exists(config::layer_toml_path(repo->engine_folder)))
      << "without layers the layer switch writes nothing";
}

TEST_F(BranchSwitch, LocalEditsAreKeptOrRefused) {
  // An edit of a file both branches hold alike travels with the switch.
  write("shared.txt", "edited");
  auto kept = switch_to(kFeature);
  ASSERT_TRUE(kept) << kept.error().display();
  EXPECT_EQ(read("shared.txt"), "edited");
  EXPECT_EQ(read("a.txt"), "feature");
  EXPECT_EQ(anchor().revision, f1);

  // An edit the target would overwrite refuses the switch and loses nothing.
  write("a.txt", "mine");
  auto refused = switch_to(kMain);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<error_set::LocalModifications>()) << refused.error().display();
  EXPECT_TRUE(has_frame(refused.error(), "Failed to synchronize state during branch switch"));
  EXPECT_EQ(read("a.txt"), "mine");
  EXPECT_EQ(anchor().revision, f1);
  EXPECT_EQ(anchor().branch, kFeature);
  EXPECT_EQ(events_of<SwitchEvent>(kBranchSwitchedEvent).size(), 1u);

  // With reset the edit in the way goes and the switch completes.
  auto reset = switch_to(kMain, /*reset=*/true);
  ASSERT_TRUE(reset) << reset.error().display();
  EXPECT_EQ(read("a.txt"), "main");
  EXPECT_FALSE(std::filesystem::exists(work / "f.txt"));
  EXPECT_EQ(anchor().revision, m1);
}

TEST_F(BranchSwitch, BareMovesOnlyTheRecords) {
  auto bare = switch_to(kFeature, /*reset=*/false, /*bare=*/true);
  ASSERT_TRUE(bare) << bare.error().display();
  EXPECT_EQ(disk(), realize::test::expected_image(kMainTree));
  EXPECT_EQ(anchor().revision, f1);
  EXPECT_EQ(anchor().branch, kFeature);
}

TEST_F(BranchSwitch, DryRunRecordsNothingButReports) {
  call.context->dry_run = true;
  auto dry = switch_to(kFeature);
  ASSERT_TRUE(dry) << dry.error().display();
  EXPECT_EQ(disk(), realize::test::expected_image(kMainTree));
  EXPECT_EQ(anchor().revision, m1);
  EXPECT_EQ(anchor().branch, kMain);
  EXPECT_EQ(events_of<SwitchEvent>(kBranchSwitchedEvent).size(), 1u);
}

TEST_F(BranchSwitch, UnknownBranchIsInvalid) {
  auto unknown = call.run(switch_branch(*repo, services, sync::VosselBranchSwitchArgs{std::string("nowhere"), {}, 0, 0}));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is<error_set::BranchNotFound>()) << unknown.error().display();
  EXPECT_TRUE(has_frame(unknown.error(), "Invalid branch"));
  EXPECT_EQ(anchor().revision, m1);
}

TEST_F(BranchSwitch, ALayerThatCannotFollowFailsTheSwitch) {
  const auto path = config::layer_toml_path(repo->engine_folder);
  config::LayerConfig layers;
  config::Layer layer;
  layer.target_path = "lib";
  layer.source_path = "src";
  layer.repository = {0x4c, 0x41};
  layer.current = Hash32{0x01};
  layer.staged = Hash32{0x02};
  layers.layers.push_back(layer);
  ASSERT_TRUE(call.run(config::save_layer_config(path, layers, {})));

  for (const bool reset : {false, true}) {
    auto staged = switch_to(kFeature, reset);
    ASSERT_FALSE(staged) << "reset does not lift the layer's staged refusal";
    EXPECT_EQ(staged.error().display(), "Layer has uncommitted staged changes, commit or use --force");
  }

  call.context->filter_bypass = true;  // force
  auto forced = switch_to(kFeature);
  ASSERT_FALSE(forced) << "the layer's current revision is unreadable, so it cannot follow";
  EXPECT_TRUE(has_frame(forced.error(), "Failed to deserialize repository state")) << forced.error().display();
  auto saved = call.run(config::load_layer_config(path));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->layers.at(0).staged, Hash32{}) << "forced: the layer's staged revision is cleared";
  EXPECT_EQ(saved->layers.at(0).current, Hash32{0x01});
  EXPECT_TRUE(events_of<SwitchEvent>(kBranchSwitchedEvent).empty());
}

}  // namespace
}  // namespace vossel::branch_switch::test
