// A layer follows a sync: its part of the working copy moves from its
// current to its target state, its records in "layer.toml" follow, local
// edits are refused or kept, and staged changes are carried onto the new
// state, never dropped.

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <fstream>

#include "sync_fixture.hpp"
#include "vossel/repository/call_scope.hpp"
#include "vossel/config/layer_config.hpp"
#include "vossel/file_calls/stage_call.hpp"
#include "vossel/file_calls/unstage_call.hpp"
#include "vossel/unstage/unstage_run.hpp"
#include "vossel/state/node_marks.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/testing/test_support.hpp"
#include "vossel/sync/layer_sync.hpp"
#include "vossel/sync/realize_target.hpp"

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

  // Runs a public file call on the working copy; the error text, empty on
  // success. The fixture's repository holds the working copy's write token:
  // it is let go for the call and opened again after it.
  std::vector<storage::EngineEvent> file_call_events;  // of the last file call
  std::string file_call(const std::function<asio::awaitable<error_set::VosselCallError>()>& run_call) {
    repo.reset();
    auto record = call.run(run_call());
    std::string message = record.code == 0 ? "" : std::string(record.message.ptr, record.message.len);
    error_set::free_error_record(record);
    file_call_events = call.events();
    repo = call.run([this]() -> asio::awaitable<repository::SharedRepository> {
      auto token = co_await repository::acquire_repository_write_token(work);
      auto opened = co_await repository::open_repository_for_call(token, work);
      co_return opened ? *opened : nullptr;
    }());
    EXPECT_TRUE(repo);
    return message;
  }
  // Stages or unstages `path` (relative to the working copy) with the public calls.
  std::string stage_in_layer(const char* path) {
    return file_call([&] { return file::stage(work, file::VosselFileStageArgs{{(work / path).string()}, 1, 0}); });
  }
  std::string unstage_in_layer(const char* path) {
    return file_call([&] { return file::unstage(work, file::VosselFileUnstageArgs{{(work / path).string()}}); });
  }

  bool layer_holds(const Hash32& id, const char* path) {
    return call.run([&]() -> asio::awaitable<bool> {
      auto opened = co_await state::open_state_header(*layer_states->access(), id);
      if (!opened) co_return false;
      auto found = co_await state::find_node_by_path(**opened, *layer_states->access(), path, {});
      co_return found.has_value();
    }());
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

TEST_F(LayerSyncTest, StagedChangesOfALayerAreCarriedOntoItsNewState) {
  const Hash32 one = layer_state(files({{"src/a.txt", "one"}}));
  const Hash32 two = layer_state(files({{"src/a.txt", "two"}, {"src/b.txt", "bee"}}));
  realize::test::write_tree(files({{"a.txt", "one"}}), work / "lay");
  save(layer(one, {}, "src"));
  vossel::testing::write_file(work / "lay/new.txt", "staged here");
  ASSERT_EQ(stage_in_layer("lay/new.txt"), "");
  const Hash32 staged = saved().staged;
  ASSERT_NE(staged, Hash32{});
  ASSERT_NE(staged, one);

  auto synced = sync_layer(saved(), two);
  ASSERT_TRUE(synced) << synced.error().display();
  EXPECT_EQ(file("lay/a.txt"), "two");
  EXPECT_EQ(file("lay/new.txt"), "staged here");
  EXPECT_EQ(saved().current, two);
  const Hash32 carried = saved().staged;
  ASSERT_NE(carried, Hash32{});
  EXPECT_NE(carried, staged);
  // The carried state is the target with the staged file marked on it.
  EXPECT_TRUE(layer_holds(carried, "src/new.txt"));
  EXPECT_TRUE(layer_holds(carried, "src/b.txt"));
  // Staged before the sync, still staged after it.
  auto marks = call.run(staged_marks_of(*layer_states->access(), carried));
  ASSERT_TRUE(marks) << marks.error().display();
  EXPECT_TRUE(std::any_of(marks->begin(), marks->end(), [](const StagedMark& m) { return m.path == "src/new.txt"; }));
  EXPECT_FALSE(layer_holds(two, "src/new.txt"));
}

// The carried staged state is recorded once, when it is finished: the
// configuration is written for the new position and then for the staged
// state, never for a half-carried one in between.
TEST_F(LayerSyncTest, ACarriedStagedStateIsRecordedOnce) {
  const Hash32 one = layer_state(files({{"a.txt", "one"}}));
  const Hash32 two = layer_state(files({{"a.txt", "two"}}));
  realize::test::write_tree(files({{"a.txt", "one"}}), work / "lay");
  save(layer(one));
  vossel::testing::write_file(work / "lay/new.txt", "staged here");
  ASSERT_EQ(stage_in_layer("lay/new.txt"), "");
  const config::Layer before = saved();
  ASSERT_NE(before.staged, Hash32{});

  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, repo->engine_folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO), 0);
  auto synced = sync_layer(before, two);
  std::size_t writes = 0;
  alignas(inotify_event) char buffer[16384];
  for (ssize_t got; (got = ::read(watch, buffer, sizeof buffer)) > 0;)
    for (char* at = buffer; at < buffer + got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      if (event->len > 0 && std::string_view(event->name) == "layer.toml") ++writes;
      at += sizeof(inotify_event) + event->len;
    }
  ::close(watch);
  ASSERT_TRUE(synced) << synced.error().display();
  EXPECT_EQ(writes, 2u) << "one write for the new position, one for the carried staged state";
  EXPECT_EQ(saved().current, two);
  EXPECT_NE(saved().staged, Hash32{});
  EXPECT_NE(saved().staged, before.staged);
}

// Rebase failures and resets, each from a staged record that names a state
// the store does not hold (any carry of it fails).
TEST_F(LayerSyncTest, AFailedRebaseKeepsTheLayersStagedStateAndAResetDropsIt) {
  const Hash32 one = layer_state(files({{"a.txt", "one"}}));
  const Hash32 two = layer_state(files({{"a.txt", "two"}}));
  const Hash32 unreadable{0xBE, 0xEF};
  struct Case {
    bool reset;
    bool fails;
    Hash32 staged_after;
  };
  for (const Case& c : {Case{false, true, unreadable}, Case{true, false, Hash32{}}}) {
    realize::test::write_tree(files({{"a.txt", "one"}}), work / "lay");
    save(layer(one, unreadable));
    SyncRequest request;
    request.reset = c.reset;
    auto synced = sync_layer(layer(one, unreadable), two, request);
    EXPECT_EQ(synced.has_value(), !c.fails) << c.reset;
    if (!synced) {
      EXPECT_NE(synced.error().debug().find("Failed to rebase layer staged state"), std::string::npos)
          << synced.error().debug();
    }
    EXPECT_EQ(file("lay/a.txt"), "two") << c.reset;
    EXPECT_EQ(saved().current, two) << c.reset;
    EXPECT_EQ(saved().staged, c.staged_after) << c.reset;
  }
}

TEST_F(LayerSyncTest, AStagedStateEqualToCurrentIsNotRebasedAndIsCleared) {
  const Hash32 one = layer_state(files({{"a.txt", "one"}}));
  const Hash32 two = layer_state(files({{"a.txt", "two"}}));
  realize::test::write_tree(files({{"a.txt", "one"}}), work / "lay");
  save(layer(one, one));
  auto synced = sync_layer(layer(one, one), two);
  ASSERT_TRUE(synced) << synced.error().display();
  EXPECT_EQ(saved().current, two);
  EXPECT_EQ(saved().staged, Hash32{});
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
  services.layer_revisions = [&](const repository::Repository&, const branch::RepositoryHandle&, const state::State&,
                                 const BranchId&,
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

// Layers follow the branch the target revision records (a sync to another
// branch's revision takes each layer's revision of that branch), not the
// branch the working copy was on; without an explicit revision that is the
// working copy's branch.
TEST_F(LayerSyncTest, LayersAreMatchedOnTheBranchTheTargetRecords) {
  const Hash32 main_one = commit(files({{"m.txt", "1"}}));
  const Hash32 feature_two = commit(files({{"m.txt", "2"}}), main_one, kFeature);
  check_out(files({{"m.txt", "1"}}), main_one);
  std::vector<BranchId> asked;
  services.layer_revisions = [&](const repository::Repository&, const branch::RepositoryHandle&, const state::State&,
                                 const BranchId& branch, const Hash32&, bool) -> asio::awaitable<SyncResult<LayerMatch>> {
    asked.push_back(branch);
    co_return LayerMatch{};
  };
  SyncRequest to_feature;
  to_feature.revision = hex_of(feature_two);
  auto synced = sync(to_feature);
  ASSERT_TRUE(synced) << synced.error().display();
  EXPECT_EQ(asked, (std::vector<BranchId>{kFeature}));
  EXPECT_EQ(file("m.txt"), "2");

  set_local_latest(main_one);
  check_out(files({{"m.txt", "1"}}), main_one);
  asked.clear();
  synced = sync(SyncRequest{});
  ASSERT_TRUE(synced) << synced.error().display();
  EXPECT_EQ(asked, (std::vector<BranchId>{kMain}));
}

// A layer that refuses to move fails the sync before any anchor or layer
// record changes.
TEST_F(LayerSyncTest, ALayerFailureFailsTheSyncBeforeAnyAnchorMoves) {
  const Hash32 main_one = commit(files({{"m.txt", "1"}}));
  const Hash32 main_two = commit(files({{"m.txt", "2"}}), main_one);
  const Hash32 one = layer_state(files({{"a.txt", "one"}}));
  const Hash32 two = layer_state(files({{"a.txt", "two"}}));
  check_out(files({{"m.txt", "1"}}), main_one);
  realize::test::write_tree(files({{"a.txt", "edited here"}}), work / "lay");
  save(layer(one));
  config::Layer matched = layer(one);
  services.layer_revisions = [&](const repository::Repository&, const branch::RepositoryHandle&, const state::State&,
                                 const BranchId&, const Hash32&, bool) -> asio::awaitable<SyncResult<LayerMatch>> {
    LayerMatch match;
    match.layers.push_back(LayerSyncEntry{matched, nullptr, two});
    co_return match;
  };

  SyncRequest to_two;
  to_two.revision = hex_of(main_two);
  auto synced = sync(to_two);
  ASSERT_FALSE(synced);
  EXPECT_TRUE(synced.error().is<error_set::LocalModifications>()) << synced.error().display();
  EXPECT_EQ(anchor().revision, main_one);
  EXPECT_EQ(saved().current, one);
  EXPECT_EQ(file("lay/a.txt"), "edited here");
}

// A revision of `tree` stored through `builder`, numbered one more than
// `parent`'s, whose metadata carries "build" = `build` (and "branch" on the
// main side, as commits record it).
Hash32 store_build_revision(state::test::CallContext& call, realize::test::StateBuilder& builder, const Tree& tree,
                            const Hash32& parent, const std::string& build, const BranchId* branch) {
  return call.run([&]() -> asio::awaitable<Hash32> {
    auto built = co_await builder.build(tree);
    EXPECT_TRUE(built) << built.error().display();
    std::vector<std::uint8_t> metadata;
    if (branch != nullptr) {
      EXPECT_TRUE(store_handles::append_metadata_entry(metadata, "branch", *branch, store_handles::MetadataValueType::Id));
    }
    EXPECT_TRUE(store_handles::append_metadata_entry(metadata, "build", std::vector<std::uint8_t>(build.begin(), build.end()),
                                                     store_handles::MetadataValueType::Text));
    auto digest = co_await state::poll_write_metadata(*builder.access(), metadata);
    EXPECT_TRUE(digest);
    std::uint64_t number = 1;
    if (parent != Hash32{})
      number = (co_await state::open_state_header(*builder.access(), parent)).value()->header().revision_number + 1;
    (*built)->update_header([&](state::StateHeader& h) {
      h.revision_number = number;
      h.base_state = parent;
      h.revision_metadata = digest.value_or(Hash32{});
    });
    auto stored = co_await state::store_state(**built, *builder.access());
    EXPECT_TRUE(stored) << stored.error().display();
    co_return stored.value_or(Hash32{});
  }());
}

// The layer "art", taken from the folder "art" of another repository and
// matched by the revision metadata value "build", over three main
// revisions with builds 1 to 3 and three layer revisions with the same
// builds; the working copy stands on main revision 1 with layer revision 1.
struct ArtLayer {
  Hash32 layer[3];
  Hash32 main[3];
  config::Layer record;
};

class ArtLayerSync : public LayerSyncTest {
 protected:
  ArtLayer art;
  const std::map<std::string, std::string> shown_at[3] = {
      {{"hero.png", "hero 1"}}, {{"hero.png", "hero 2"}, {"sky.png", "sky"}}, {{"hero.png", "hero 3"}}};

  void SetUp() override {
    LayerSyncTest::SetUp();
    const Tree trees[] = {files({{"art/hero.png", "hero 1"}}),
                          files({{"art/hero.png", "hero 2"}, {"art/sky.png", "sky"}}), files({{"art/hero.png", "hero 3"}})};
    for (int i = 0; i < 3; ++i) {
      const std::string build = std::to_string(i + 1);
      art.layer[i] = store_build_revision(call, *layer_states, trees[i], i ? art.layer[i - 1] : Hash32{}, build, nullptr);
      art.main[i] = store_build_revision(call, *states, files({{"m.txt", build}}), i ? art.main[i - 1] : Hash32{},
                                         build, &kMain);
    }
    branch::RepositoryHandle layer_handle;
    layer_handle.id = kLayerRepo;
    layer_handle.access = layer_states->access();
    layer_handle.mutable_store = repo->record->stores.mutable_store;
    ASSERT_TRUE(call.run(branch::store_branch_latest(layer_handle, kMain, {}, art.layer[2], true)));
    // Durable, as a call's end makes it: the file calls reopen the stores.
    ASSERT_TRUE(call.run(repository::flush_repository_stores(repo->record->stores, "storing the layer's branch")));

    art.record = layer(art.layer[0], {}, "art");
    art.record.target_path = "art";
    art.record.metadata = "build";
    save(art.record);
    check_out(files({{"m.txt", "1"}}), art.main[0]);
    realize::test::write_tree(files({{"hero.png", "hero 1"}}), work / "art");
  }

  SyncResult<void> sync_main_to(const Hash32& revision) {
    SyncRequest to;
    to.revision = hex_of(revision);
    return sync(to);
  }
  std::map<std::string, std::string> art_shown() {
    std::map<std::string, std::string> shown;
    for (auto& e : fs::recursive_directory_iterator(work / "art"))
      if (!e.is_directory()) shown[fs::relative(e.path(), work / "art").generic_string()] = realize::test::read_whole(e.path());
    return shown;
  }
  bool staged_in_layer(const Hash32& staged, const std::string& path) {
    if (staged == Hash32{}) return false;
    auto marks = call.run(staged_marks_of(*layer_states->access(), staged));
    EXPECT_TRUE(marks) << marks.error().display();
    return marks && std::any_of(marks->begin(), marks->end(), [&](const StagedMark& m) { return m.path == path; });
  }
};

// The engine's own layer matching, end to end: "art" shows the layer
// revision whose "build" value equals the main revision's, at each of three
// main revisions in turn.
TEST_F(ArtLayerSync, EachMainRevisionShowsTheLayerRevisionOfItsBuild) {
  for (int k : {1, 2, 0}) {
    auto synced = sync_main_to(art.main[k]);
    ASSERT_TRUE(synced) << k << ": " << synced.error().display();
    EXPECT_EQ(file("m.txt"), std::to_string(k + 1));
    EXPECT_EQ(art_shown(), shown_at[k]) << k;
    EXPECT_EQ(saved().current, art.layer[k]) << k;
  }
}

// A main revision whose build no layer revision carries: the call's
// search-nearest setting lets the sync fall back to the newest older main
// revision the layer matches, which becomes the sync's target; without it
// the sync fails.
TEST_F(ArtLayerSync, TheCallsSearchNearestSettingLetsAnOlderMainRevisionMatch) {
  const Hash32 unmatched = store_build_revision(call, *states, files({{"m.txt", "9"}}), art.main[2], "9", &kMain);
  struct Case {
    bool nearest;
    bool synced;
  };
  for (const Case c : {Case{false, false}, Case{true, true}}) {
    call.context->history_search_nearest = c.nearest;
    auto synced = sync_main_to(unmatched);
    ASSERT_EQ(synced.has_value(), c.synced) << c.nearest << ": " << (synced ? "" : synced.error().display());
    if (!c.synced) {
      EXPECT_EQ(file("m.txt"), "1");
      continue;
    }
    EXPECT_EQ(file("m.txt"), "3") << "the sync moved to the main revision the layer matched";
    EXPECT_EQ(art_shown(), shown_at[2]);
    EXPECT_EQ(saved().current, art.layer[2]);
  }
}

// The whole road of a layer: matched revisions, a change in the layer
// staged into the layer's own state and unstaged there again (the edit
// stays on disk, the main repository's staging is untouched), and a sync
// restricted to a file's dependencies that writes only what they name.
TEST_F(ArtLayerSync, MatchedRevisionsThenUnstagingInTheLayerThenARestrictedSync) {
  ASSERT_TRUE(sync_main_to(art.main[1]));
  ASSERT_EQ(art_shown(), shown_at[1]);

  vossel::testing::write_file(work / "art/hero.png", "hero edited");
  ASSERT_EQ(stage_in_layer("art/hero.png"), "");
  const Hash32 staged = saved().staged;
  ASSERT_TRUE(staged_in_layer(staged, "art/hero.png"));
  EXPECT_EQ(saved().current, art.layer[1]);
  EXPECT_FALSE(call.run(repository::load_staged_anchor(*repo)).value_or(std::nullopt).has_value())
      << "a layer path is staged into the layer, not into the main repository";

  ASSERT_EQ(unstage_in_layer("art/hero.png"), "");
  const Hash32 after = saved().staged;
  EXPECT_NE(after, staged);
  EXPECT_FALSE(staged_in_layer(after, "art/hero.png"));
  std::vector<Hash32> told;
  for (const auto& e : file_call_events)
    if (const auto* p = e.payload_as<unstage::UnstageStateStoredEvent>(); p && p->repository == kLayerRepo)
      told.push_back(p->staged_state);
  EXPECT_EQ(told, std::vector<Hash32>{after}) << "one event 111 names the layer's new staged state";
  EXPECT_EQ(saved().current, art.layer[1]);
  EXPECT_EQ(file("art/hero.png"), "hero edited") << "unstaging keeps the working file";
  vossel::testing::write_file(work / "art/hero.png", "hero 2");

  // Main revision 4 (build 2, so the layer stays) changes four files; a
  // sync restricted to a.txt and its dependencies writes a.txt and b.txt.
  const Tree before = files({{"m.txt", "2"}, {"a.txt", "a1"}, {"b.txt", "b1"}, {"c.txt", "c1"}});
  const Tree with_deps = files({{"m.txt", "4"}, {"a.txt", "a2"}, {"b.txt", "b2"}, {"c.txt", "c2"}});
  const Hash32 three = store_build_revision(call, *states, before, art.main[2], "2", &kMain);
  const Hash32 four = commit_with_dependencies(with_deps, three, {{"a.txt", "b.txt", "tex"}}, "2");
  auto to_three = sync_main_to(three);
  ASSERT_TRUE(to_three) << to_three.error().display();
  ASSERT_EQ(file("a.txt"), "a1");
  SyncRequest restricted;
  restricted.revision = hex_of(four);
  restricted.root_files = {"a.txt"};
  auto synced = sync(restricted);
  ASSERT_TRUE(synced) << synced.error().display();
  EXPECT_EQ(file("a.txt"), "a2");
  EXPECT_EQ(file("b.txt"), "b2");
  EXPECT_EQ(file("c.txt"), "c1") << "c.txt is no dependency of a.txt";
  EXPECT_EQ(file("m.txt"), "2") << "m.txt is no dependency of a.txt";
  EXPECT_EQ(art_shown(), shown_at[1]);
  EXPECT_EQ(saved().current, art.layer[1]);
}

// A layer revision named by no branch at all is a failed lookup: the sync
// fails and nothing moves, never a success that leaves the layer behind.
TEST_F(LayerSyncTest, ALayerWithoutABranchFailsTheSync) {
  const Hash32 main_one = commit(files({{"m.txt", "1"}}));
  const Hash32 main_two = commit(files({{"m.txt", "2"}}), main_one);
  const Hash32 one = layer_state(files({{"a.txt", "one"}}));
  check_out(files({{"m.txt", "1"}}), main_one);
  realize::test::write_tree(files({{"a.txt", "one"}}), work / "lay");
  save(layer(one));
  SyncRequest to_two;
  to_two.revision = hex_of(main_two);
  auto synced = sync(to_two);
  ASSERT_FALSE(synced);
  EXPECT_NE(synced.error().debug().find("Failed to find a matching revision for a layer"), std::string::npos)
      << synced.error().debug();
  EXPECT_EQ(file("m.txt"), "1");
  EXPECT_EQ(anchor().revision, main_one);
  EXPECT_EQ(saved().current, one);
}

// A layer's latest that cannot be read is found while the layers are
// matched: the main working copy has not moved yet, so the failed sync
// leaves its files and its anchor in step.
TEST_F(LayerSyncTest, AnUnreadableLayerLatestFailsTheSyncBeforeTheMainFilesMove) {
  const Hash32 main_one = commit(files({{"m.txt", "1"}}));
  const Hash32 main_two = commit(files({{"m.txt", "2"}}), main_one);
  const Hash32 one = layer_state(files({{"a.txt", "one"}}));
  check_out(files({{"m.txt", "1"}}), main_one);
  realize::test::write_tree(files({{"a.txt", "one"}}), work / "lay");
  save(layer(one));
  Hash32 unstored{};
  unstored.fill(0x6B);
  branch::RepositoryHandle layer_handle;
  layer_handle.id = kLayerRepo;
  layer_handle.access = layer_states->access();
  layer_handle.mutable_store = repo->record->stores.mutable_store;
  ASSERT_TRUE(call.run(branch::store_branch_latest(layer_handle, kMain, {}, unstored, true)));

  SyncRequest to_two;
  to_two.revision = hex_of(main_two);
  auto synced = sync(to_two);
  ASSERT_FALSE(synced);
  EXPECT_TRUE(vossel::testing::has_context(synced.error(), "Failed to deserialize state " + hex_of(unstored)))
      << synced.error().debug();
  EXPECT_TRUE(vossel::testing::has_context(synced.error(), "Failed to find a matching revision for a layer"))
      << synced.error().debug();
  EXPECT_EQ(file("m.txt"), "1");
  EXPECT_EQ(anchor().revision, main_one);
  EXPECT_EQ(saved().current, one);
}

// The layers are matched before the branch's records are read for the
// sync event: a sync they stop reads none of them.
TEST_F(LayerSyncTest, ALayerFailureStopsTheSyncBeforeItReadsTheBranch) {
  const Hash32 main_one = commit(files({{"m.txt", "1"}}));
  const Hash32 main_two = commit(files({{"m.txt", "2"}}), main_one);
  check_out(files({{"m.txt", "1"}}), main_one);
  int branch_reads = 0;
  services.branch_metadata = [&](const branch::RepositoryHandle&,
                                 const BranchId&) -> asio::awaitable<SyncResult<BranchMetadata>> {
    ++branch_reads;
    co_return BranchMetadata{"main", {}, std::nullopt};
  };
  services.layer_revisions = [](const repository::Repository&, const branch::RepositoryHandle&, const state::State&,
                                const BranchId&, const Hash32&, bool) -> asio::awaitable<SyncResult<LayerMatch>> {
    co_return std::unexpected(sync_refusal("Layers have diverging matching main repository revisions"));
  };
  SyncRequest to_two;
  to_two.revision = hex_of(main_two);
  auto synced = sync(to_two);
  ASSERT_FALSE(synced);
  EXPECT_TRUE(synced.error().is<error_set::InvalidArguments>()) << synced.error().display();
  EXPECT_EQ(branch_reads, 0);
  EXPECT_TRUE(events_of<SyncTargetEvent>(kSyncTargetEvent).empty());
  EXPECT_EQ(anchor().revision, main_one);

  services.layer_revisions = {};
  ASSERT_TRUE(sync(to_two));
  EXPECT_EQ(branch_reads, 1) << "a sync that goes on reads it once";
}

// Layers are kept on a branch: a sync on no branch does not even read
// "layer.toml", so an unreadable one fails only a sync on a branch.
TEST_F(LayerSyncTest, ASyncOnNoBranchLeavesTheLayerRecordsUnread) {
  const Hash32 main_one = commit(files({{"m.txt", "1"}}));
  std::ofstream(config::layer_toml_path(repo->engine_folder)) << "[[layer\n";
  auto current = call.run(state::open_state_header(*repo->access, main_one));
  ASSERT_TRUE(current) << current.error().display();
  const branch::RepositoryHandle main = handle();
  for (const BranchId& branch : {BranchId{}, kMain}) {
    auto matched = call.run(match_layers_for_sync(*repo, main, **current, branch, main_one, true));
    if (branch == BranchId{}) {
      ASSERT_TRUE(matched) << matched.error().display();
      EXPECT_TRUE(matched->layers.empty());
      EXPECT_FALSE(matched->target);
    } else {
      EXPECT_FALSE(matched) << "a branch's layers are read from the broken file";
    }
  }
}

class WholeRevisionLayerProvider final : public working_copy::OsFilesystemProvider {
 public:
  using OsFilesystemProvider::OsFilesystemProvider;
  bool holds_whole_revisions() const override { return true; }
};

// What stops a sync because of its layers (staged work in a layer, layers on
// a provider that holds whole revisions) stops it before anything moves,
// also when the branch has diverged and the sync would merge: the merge
// never sees those layers.
TEST_F(LayerSyncTest, LayerRefusalsComeBeforeAnyMoveOrMerge) {
  const Hash32 first = commit(files({{"m.txt", "1"}}));
  const Hash32 second = commit(files({{"m.txt", "2"}}), first);
  const Hash32 own = commit(files({{"m.txt", "own"}}), first);
  const Hash32 one = layer_state(files({{"a.txt", "one"}}));
  const Hash32 two = layer_state(files({{"a.txt", "two"}}));
  // A layer staged state with one staged addition.
  const Tree staged_tree = files({{"a.txt", "one"}, {"added.txt", "new"}});
  const Hash32 staged = call.run([&]() -> asio::awaitable<Hash32> {
    auto built = co_await layer_states->build(staged_tree);
    auto id = co_await state::find_node_by_path(**built, *layer_states->access(), "added.txt", {});
    EXPECT_TRUE(id);
    state::MarkRequest mark;
    mark.node = id->node;
    mark.staged = state::MarkPart{state::node_flags::StagedAdd, false};
    EXPECT_TRUE(co_await state::mark_node_and_ancestors(**built, *layer_states->access(), mark));
    co_return (co_await state::store_state(**built, *layer_states->access())).value();
  }());

  struct Case {
    const char* name;
    bool diverged;
    bool whole_revisions;
    std::string message;
  };
  const Case cases[] = {
      {"staged layer, explicit revision", false, false, "Unable to sync when layer lay has a staged state"},
      {"staged layer, diverged branch", true, false, "Unable to sync when layer lay has a staged state"},
      {"whole revisions, diverged branch", true, true,
       "Unable to sync layers on a provider that holds whole revisions"},
  };
  const auto native = repo->record->provider;
  for (const Case& c : cases) {
    merges.clear();
    const Hash32 at = c.diverged ? own : first;
    check_out(files({{"m.txt", c.diverged ? "own" : "1"}}), at);
    realize::test::write_tree(files({{"a.txt", "one"}}), work / "lay");
    const config::Layer recorded = layer(one, c.whole_revisions ? Hash32{} : staged);
    save(recorded);
    services.layer_revisions = [&](const repository::Repository&, const branch::RepositoryHandle&, const state::State&,
                                   const BranchId&, const Hash32&, bool) -> asio::awaitable<SyncResult<LayerMatch>> {
      LayerMatch match;
      match.layers.push_back(LayerSyncEntry{recorded, nullptr, two});
      co_return match;
    };
    SyncRequest request;
    if (c.diverged) {
      set_local_latest(own);
      set_record(branch::kBranchHeadStatusRecord, kMain, Hash32{1});
      use_remote();
      publish(second);
      server->set_branch(kMain, second);
    } else {
      request.revision = hex_of(second);
    }
    repo->record->provider = c.whole_revisions ? std::make_shared<WholeRevisionLayerProvider>(work.string()) : native;
    auto synced = sync(request);
    repo->record->provider = native;
    ASSERT_FALSE(synced) << c.name;
    ASSERT_TRUE(synced.error().is<error_set::InvalidArguments>()) << c.name << ": " << synced.error().display();
    EXPECT_EQ(synced.error().get_if<error_set::InvalidArguments>()->inner.reason, c.message) << c.name;
    EXPECT_TRUE(merges.empty()) << c.name;
    EXPECT_EQ(anchor().revision, at) << c.name;
    EXPECT_EQ(file("lay/a.txt"), "one") << c.name;
    EXPECT_EQ(saved().current, one) << c.name;
  }
}

}  // namespace
}  // namespace vossel::sync::test
