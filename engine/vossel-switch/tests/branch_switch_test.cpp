// Switching a working copy between two branches: the working copy, anchors
// and branch records it leaves, local edits kept or refused, and the
// settings that narrow what it does.

#include "switch_fixture.hpp"
#include "vossel/config/layer_config.hpp"
#include "vossel/repository/instances.hpp"
#include "vossel/state/node_marks.hpp"
#include "vossel/sync/instance_notice.hpp"
#include "vossel/sync/realize_target.hpp"

namespace vossel::branch_switch::test {
namespace {

// Tests start from TwoBranchFixture's set-up: main's files on disk at m1 and feature's head at f1,
// one revision above it.
class BranchSwitch : public TwoBranchFixture {
 protected:
  // A staged state on m1 whose `path` holds `text`, staged and dirty, on
  // disk and named by the staged anchor.
  Hash32 stage_on_main(const std::string& path, const std::string& text) {
    // The text goes to disk as well as into the state, so the staged node and the file it stands
    // for agree.
    write(path, text);
    const sync::test::Tree tree = sync::test::files({{"a.txt", "main"}, {"shared.txt", "same"}, {path, text}});
    return call.run([&]() -> asio::awaitable<Hash32> {
      auto built = co_await states->build(tree);
      // EXPECT rather than ASSERT in here: ASSERT expands to a plain return statement, which a
      // coroutine may not contain.
      EXPECT_TRUE(built);
      state::State& st = **built;
      auto found = co_await state::find_node_by_path(st, *repo->access, path, {});
      EXPECT_TRUE(found);
      state::MarkRequest mark;
      mark.node = found->node;
      mark.staged = state::MarkPart{state::node_flags::StagedModify, true};
      mark.dirty = state::MarkPart{state::node_flags::Dirty, true};
      EXPECT_TRUE(co_await state::mark_node_and_ancestors(st, *repo->access, mark));
      // The header has to be complete before the state is stored, because the hash that comes back
      // is what the staged anchor will name. Its base is m1, and the bare switch test later checks
      // that this base has become f1.
      st.update_header([&](state::StateHeader& h) {
        h.revision_number = 1;
        h.base_state = m1;
      });
      auto stored = co_await state::store_state(st, *repo->access);
      EXPECT_TRUE(stored);
      EXPECT_TRUE(co_await repository::store_staged_anchor(*repo, *stored));
      co_return stored.value_or(Hash32{});
    }());
  }
};

TEST_F(BranchSwitch, SwitchesBackAndForth) {
  // The second round starts from a working copy that a switch left behind, not from the one SetUp
  // checked out, so leftovers of the first round would show.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto to_feature = switch_to(kFeature);
    ASSERT_TRUE(to_feature) << to_feature.error().display();
    EXPECT_EQ(disk(), realize::test::expected_image(kFeatureTree));
    EXPECT_EQ(anchor().revision, f1);
    EXPECT_EQ(anchor().branch, kFeature);
    // Arriving on a branch leaves its head record where it was.
    EXPECT_EQ(read_record("branch-head", kFeature), f1);

    auto to_main = switch_to(kMain);
    ASSERT_TRUE(to_main) << to_main.error().display();
    EXPECT_EQ(disk(), realize::test::expected_image(kMainTree));
    EXPECT_EQ(anchor().revision, m1);
    EXPECT_EQ(anchor().branch, kMain);
  }
  const auto switched = events_of<SwitchEvent>(kBranchSwitchedEvent);
  // Two rounds of two switches make four events; index 0 is the first switch to feature.
  ASSERT_EQ(switched.size(), 4u);
  EXPECT_EQ(switched[0]->branch, kFeature);
  EXPECT_EQ(switched[0]->branch_name.view(), "feature") << "the metadata's name, though named by id";
  EXPECT_EQ(switched[0]->target, f1);
  EXPECT_FALSE(switched[0]->remote_sync);
  EXPECT_EQ(events_of<SwitchEvent>(kSwitchTargetEvent).size(), 4u);
  EXPECT_FALSE(std::filesystem::exists(config::layer_toml_path(repo->engine_folder)))
      << "without layers the layer switch writes nothing";
}

TEST_F(BranchSwitch, FollowingTheServerAtTheSameLatestClearsTheBranchStatus) {
  // Keeping the status on purpose gives the switch something to clear; the next line makes sure
  // the record really starts at f1.
  ASSERT_TRUE(call.run(branch::store_branch_latest(handle(), kFeature, f1, f1, /*zero_status=*/false)));
  ASSERT_EQ(read_record("branch-head-status", kFeature), f1);
  publish(f1);
  // The server reports the very revision the local head already has, so no newer revision is there
  // to fetch and only the branch's status is left to change.
  server->set_branch(kFeature, f1);
  use_remote();
  auto switched = switch_to(kFeature);
  ASSERT_TRUE(switched) << switched.error().display();
  const auto events = events_of<SwitchEvent>(kBranchSwitchedEvent);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0]->remote_sync);
  EXPECT_EQ(read_record("branch-head", kFeature), f1);
  const auto status = read_record("branch-head-status", kFeature);
  // A missing record and an all-zero one both count as cleared.
  EXPECT_TRUE(!status || *status == Hash32{}) << "the branch still counts as not on the server";
  EXPECT_EQ(read_record("branch-last-sync", kFeature), f1);
}

// The three switches build on each other: each starts with the files and anchor the one before it
// left, so their order matters.
TEST_F(BranchSwitch, LocalEditsAreKeptOrRefused) {
  // An edit of a file both branches hold alike travels with the switch.
  write("shared.txt", "edited");
  // Both trees hold shared.txt as "same", so moving from m1 to f1 has no need to write that file.
  // a.txt differs ("main" against "feature") and is replaced.
  auto kept = switch_to(kFeature);
  ASSERT_TRUE(kept) << kept.error().display();
  EXPECT_EQ(read("shared.txt"), "edited");
  EXPECT_EQ(read("a.txt"), "feature");
  EXPECT_EQ(anchor().revision, f1);

  // An edit the target would overwrite refuses the switch and loses nothing.
  write("a.txt", "mine");
  // Here the edit sits in a.txt, which main holds with another text, so the switch would have to
  // write over "mine".
  auto refused = switch_to(kMain);
  ASSERT_FALSE(refused);
  // The original error kind must survive the context frame put around it, since callers tell a
  // refusal apart by kind.
  EXPECT_TRUE(refused.error().is<error_set::LocalModifications>()) << refused.error().display();
  EXPECT_TRUE(has_frame(refused.error(), "Failed to synchronize state during branch switch"));
  EXPECT_EQ(read("a.txt"), "mine");
  EXPECT_EQ(anchor().revision, f1);
  EXPECT_EQ(anchor().branch, kFeature);
  // The count covers the whole test so far: the first switch reported, the refused one did not.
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
  // After a bare switch the anchor and the files disagree by design: the anchor names f1 while the
  // disk still shows main's files.
  EXPECT_EQ(disk(), realize::test::expected_image(kMainTree));
  EXPECT_EQ(anchor().revision, f1);
  EXPECT_EQ(anchor().branch, kFeature);

  // Back on main, a staged edit travels onto the feature head with a bare
  // switch, even with reset.
  ASSERT_TRUE(switch_to(kMain, false, true));
  const Hash32 staged = stage_on_main("shared.txt", "edited");
  auto carried = switch_to(kFeature, /*reset=*/true, /*bare=*/true);
  ASSERT_TRUE(carried) << carried.error().display();
  EXPECT_EQ(read("shared.txt"), "edited");
  const auto now = call.run(repository::load_staged_anchor(*repo));
  ASSERT_TRUE(now && *now);
  // The staged state records its base, so carrying it over to f1 means storing a new state and
  // pointing the staged anchor at that one.
  EXPECT_NE(**now, staged) << "the staged anchor still names the state built on main";
  auto header = call.run(state::open_state_header(*repo->access, **now));
  ASSERT_TRUE(header);
  EXPECT_EQ((*header)->header().base_state, f1);
  auto marks = call.run(sync::staged_marks_of(*repo->access, **now));
  ASSERT_TRUE(marks) << marks.error().display();
  // Exactly one mark: the staged edit came along, and the files in which main and feature differ
  // were not turned into staged changes.
  ASSERT_EQ(marks->size(), 1u);
  EXPECT_EQ(marks->at(0).path, "shared.txt");
}

TEST_F(BranchSwitch, TellsTheOtherInstancesOnTheBranchOnce) {
  // A copy of this repository that differs in its instance id alone, which is enough to record a
  // second working copy as being on feature.
  repository::Repository other = *repo;
  other.ids.instance = repository::InstanceId{0x02};
  ASSERT_TRUE(call.run(repository::write_instance_metadata(*repo, "/second", other.ids.instance)));
  ASSERT_TRUE(call.run(repository::store_current_anchor_branch(other, kFeature)));
  // Bare goes first because it leaves main's files on disk. The full switch in the second round
  // then starts from files that match m1; the other way round, feature's files would lie under an
  // anchor that names main.
  for (const bool bare : {true, false}) {
    SCOPED_TRACE(bare);
    // Each round needs to arrive on feature from elsewhere, so main is restored first, bare to
    // leave the files alone.
    ASSERT_TRUE(switch_to(kMain, false, true));
    (void)events_of<SwitchEvent>(kBranchSwitchedEvent);
    // Events of the way back to main are dropped, so the count below belongs to the one switch
    // under test.
    received.clear();
    auto switched = switch_to(kFeature, /*reset=*/false, bare);
    ASSERT_TRUE(switched) << switched.error().display();
    const auto events = events_of<sync::OtherInstancesOnBranchEvent>(sync::kOtherInstancesOnBranchEvent);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->branch, kFeature);
    // The switching instance itself is not in the list, although it is now on feature too.
    EXPECT_EQ(events[0]->instances, (std::vector<repository::InstanceId>{other.ids.instance}));
    ASSERT_EQ(events[0]->paths.size(), 1u);
    EXPECT_EQ(events[0]->paths[0].view(), "/second");
  }
}

TEST_F(BranchSwitch, DryRunRecordsNothingButReports) {
  call.context->dry_run = true;
  auto dry = switch_to(kFeature);
  ASSERT_TRUE(dry) << dry.error().display();
  EXPECT_EQ(disk(), realize::test::expected_image(kMainTree));
  EXPECT_EQ(anchor().revision, m1);
  EXPECT_EQ(anchor().branch, kMain);
  // The event is sent in a dry run as well, so it alone does not prove that the anchor moved.
  EXPECT_EQ(events_of<SwitchEvent>(kBranchSwitchedEvent).size(), 1u);
}

TEST_F(BranchSwitch, UnknownBranchIsInvalid) {
  // Called directly because switch_to turns an id into hex, while this test needs a plain name
  // that no branch has.
  auto unknown = call.run(switch_branch(*repo, services, sync::VosselBranchSwitchArgs{std::string("nowhere"), {}, 0, 0}));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is<error_set::BranchNotFound>()) << unknown.error().display();
  EXPECT_TRUE(has_frame(unknown.error(), "Invalid branch"));
  EXPECT_EQ(anchor().revision, m1);
}

TEST_F(BranchSwitch, ABranchWhoseNameCannotBeReadIsInvalid) {
  branches[kFeature].name.clear();
  branches[kFeature].name_failure = sync::SyncError::make(error_set::NotFound{});
  auto nameless = switch_to(kFeature);
  ASSERT_FALSE(nameless);
  // The lookup's own error kind comes through, unlike the unknown branch above, which gives
  // BranchNotFound; the "Invalid branch" frame is the same for both.
  EXPECT_TRUE(nameless.error().is<error_set::NotFound>()) << nameless.error().display();
  EXPECT_TRUE(has_frame(nameless.error(), "Invalid branch"));
  EXPECT_EQ(disk(), realize::test::expected_image(kMainTree));
  EXPECT_EQ(anchor().revision, m1);
  EXPECT_EQ(anchor().branch, kMain);
  // The failure comes before the target is announced, so neither of the two events is sent.
  EXPECT_TRUE(events_of<SwitchEvent>(kSwitchTargetEvent).empty());
  EXPECT_TRUE(events_of<SwitchEvent>(kBranchSwitchedEvent).empty());
}

TEST_F(BranchSwitch, BranchTextIsDecodedLossily) {
  auto unknown = call.run(switch_branch(*repo, services, sync::VosselBranchSwitchArgs{std::string("caf\xE9"), {}, 0, 0}));
  ASSERT_FALSE(unknown);
  const std::string shown = unknown.error().display();
  // The byte E9 opens a three-byte UTF-8 sequence, but the text ends there. It is replaced by
  // U+FFFD, whose UTF-8 bytes are EF BF BD, and the raw byte must not reach the message.
  EXPECT_NE(shown.find("caf\xEF\xBF\xBD"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("caf\xE9"), std::string::npos) << shown;
}

TEST_F(BranchSwitch, ALayerThatCannotFollowFailsTheSwitch) {
  const auto path = config::layer_toml_path(repo->engine_folder);
  config::LayerConfig layers;
  config::Layer layer;
  layer.target_path = "lib";
  layer.source_path = "src";
  layer.repository = {0x4c, 0x41};
  // Neither hash names a state this test has stored. That makes the later forced attempt fail on
  // reading the current revision, once the staged check no longer stops it.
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
  // The cleared staged revision is already saved in "layer.toml" even though the forced switch as
  // a whole fails; the current revision stays because the layer did not move.
  EXPECT_EQ(saved->layers.at(0).staged, Hash32{}) << "forced: the layer's staged revision is cleared";
  EXPECT_EQ(saved->layers.at(0).current, Hash32{0x01});
  EXPECT_TRUE(events_of<SwitchEvent>(kBranchSwitchedEvent).empty());
}

}  // namespace
}  // namespace vossel::branch_switch::test
