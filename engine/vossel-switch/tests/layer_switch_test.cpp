// A working copy whose repository carries layers, switched between
// branches: each layer's repository gets the branch (under a conflict name
// where the name is taken there), the layer's folder shows the branch's
// revision, "layer.toml" records it in one save, and a layer that cannot
// follow fails the switch.

#include "switch_fixture.hpp"
#include "vossel/branch/branch_lookup.hpp"
#include "vossel/branch/branch_metadata_load.hpp"
#include "vossel/branch/branch_records.hpp"
#include "vossel/branch/same_store_handle.hpp"
#include "vossel/branch_create/create_state.hpp"
#include "vossel/config/layer_config.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::branch_switch::test {
namespace {

using sync::test::files;
using sync::test::Tree;

// The bytes not listed are zero. Tests that need several repositories copy an id and set its last
// byte.
constexpr state::RepositoryId kLayerA{0xa1, 0xb2, 0xc3, 0xd4, 0x4c, 0x41};
constexpr state::RepositoryId kLayerB{0x0b, 0x1c, 0x2d, 0x3e, 0x4c, 0x42};

std::string hex(const state::RepositoryId& id) { return error_set::to_lower_hex(id.data(), id.size()); }

// A layer's repository: kept in the main repository's stores under its id.
struct LayerRepository {
  state::RepositoryId id{};
  branch::SharedRepository handle;
  std::unique_ptr<realize::test::StateBuilder> states;
};

// Each test first builds layer repositories and their branches, then writes "layer.toml" and the
// layer folders to match, and only then switches. Files that do not match the recorded revision
// count as local edits.
class LayerSwitch : public TwoBranchFixture {
 protected:
  std::map<Hash32, std::uint64_t> numbers;  // of the layer revisions made so far

  LayerRepository layer_repository(const state::RepositoryId& id) {
    // The handle and the state builder both carry the layer's own id, which keeps its states and
    // branches apart from the main repository's although the stores are shared.
    return {id, branch::handle_in_same_stores(handle(), id),
            std::make_unique<realize::test::StateBuilder>(repo->record->stores.immutable, id, id)};
  }

  // A revision of `tree` whose metadata records `branch` and, when given,
  // the link value `build`.
  Hash32 commit_layer(const LayerRepository& layer, const Tree& tree, const Hash32& parent, const BranchId& branch,
                      const std::string& build = "") {
    // A zero parent makes a first revision, number 1; otherwise the number is the parent's plus
    // one, so a1, a2 and a3 in a row get 1, 2 and 3. The parent must come from this helper, or
    // at() throws.
    const std::uint64_t number = parent == Hash32{} ? 1 : numbers.at(parent) + 1;
    const Hash32 made = call.run([&]() -> asio::awaitable<Hash32> {
      const state::StoreAccess& access = *layer.handle->access;
      auto built = co_await layer.states->build(tree);
      std::vector<std::uint8_t> metadata;
      EXPECT_TRUE(store_handles::append_metadata_entry(metadata, "branch", branch, store_handles::MetadataValueType::Id));
      // Without a link value the entry is left out altogether rather than written empty.
      if (!build.empty()) {
        EXPECT_TRUE(store_handles::append_metadata_entry(metadata, "build",
                                                         std::vector<std::uint8_t>(build.begin(), build.end()),
                                                         store_handles::MetadataValueType::Text));
      }
      // The metadata is stored before the state, because the state's header holds its digest.
      auto digest = co_await state::poll_write_metadata(access, metadata);
      (*built)->update_header([&](state::StateHeader& h) {
        h.revision_number = number;
        h.base_state = parent;
        h.revision_metadata = digest.value();
      });
      auto stored = co_await state::store_state(**built, access);
      co_return stored.value();
    }());
    numbers[made] = number;
    return made;
  }

  // A branch of the layer's repository, created as the engine creates one,
  // whose head is then moved to `head`.
  void make_layer_branch(const LayerRepository& layer, const BranchId& id, const std::string& name,
                         std::vector<branch::BranchPoint> stack, const Hash32& head) {
    branch::BranchCreateRequest request;
    request.repository = *layer.handle;
    request.name = name;
    request.id = id;
    request.stack = std::move(stack);
    request.link_branches = false;
    // Read only after the stack is set. A new branch stands at its branch point, so a head equal
    // to that point needs no further move.
    const Hash32 point = request.branch_point();
    auto created = call.run(branch::create_branch_state(request));
    // A failed ASSERT leaves this helper only; the test that called it runs on.
    ASSERT_TRUE(created) << created.error().display();
    if (head != point) {
      ASSERT_TRUE(call.run(branch::store_branch_latest(*layer.handle, id, point, head)));
    }
  }

  // Source path "src" means the layer shows its src folder at the target: "src/x.txt" in a layer
  // placed at "liba" is "liba/x.txt" in the working copy.
  static config::Layer entry(std::string target, const state::RepositoryId& id, const Hash32& current) {
    config::Layer layer;
    layer.target_path = std::move(target);
    layer.source_path = "src";
    layer.repository = id;
    layer.current = current;
    return layer;
  }
  std::filesystem::path layer_toml() const { return config::layer_toml_path(repo->engine_folder); }
  // Replaces the whole configuration. The order given here is the order recorded_current counts
  // in.
  void write_layers(std::vector<config::Layer> layers) {
    config::LayerConfig layer_config;
    layer_config.layers = std::move(layers);
    ASSERT_TRUE(call.run(config::save_layer_config(layer_toml(), layer_config, {})));
  }
  // Reads the file anew each time, so it gives what a switch really saved. A missing file or index
  // throws and so fails the test.
  Hash32 recorded_current(std::size_t index) {
    return call.run(config::load_layer_config(layer_toml())).value().layers.at(index).current;
  }

  // One layer on "main" at l1 with l1's files in folder "lib"; the layer's
  // "feature" branch, when `with_feature`, is at l2.
  struct OneLayer {
    LayerRepository layer;
    Hash32 l1{};
    Hash32 l2{};
  };
  // A second call in the same test overwrites "layer.toml" and "lib/y.txt", so a test can run
  // several cases one after another, provided each uses its own repository id.
  OneLayer one_layer(const state::RepositoryId& id, bool with_feature) {
    OneLayer out{layer_repository(id)};
    out.l1 = commit_layer(out.layer, files({{"src/y.txt", "l1"}}), {}, kMain);
    make_layer_branch(out.layer, kMain, "main", {}, out.l1);
    if (with_feature) {
      // Stays the zero hash without a feature branch.
      out.l2 = commit_layer(out.layer, files({{"src/y.txt", "l2"}}), out.l1, kFeature);
      make_layer_branch(out.layer, kFeature, "feature", {{out.l1, kMain}}, out.l2);
    }
    write_layers({entry("lib", id, out.l1)});
    // The folder must hold l1's text, as the entry above records l1; any other text would be a
    // local edit in the way of a move to l2.
    realize::test::write_tree(files({{"lib/y.txt", "l1"}}), work);
    return out;
  }
};

// Level, target and text must all match on the same line; the text may stand anywhere in the
// message.
bool logged(const vossel::testing::LogCapture& log, std::uint32_t level, std::string_view target,
            std::string_view text) {
  for (const auto& line : log.lines())
    if (line.level == level && line.target == target && line.message.find(text) != std::string::npos) return true;
  return false;
}

TEST_F(LayerSwitch, LayersFollowTheMainBranch) {
  const LayerRepository a = layer_repository(kLayerA);
  const Hash32 a1 = commit_layer(a, files({{"src/x.txt", "a1"}}), {}, kMain);
  const Hash32 a2 = commit_layer(a, files({{"src/x.txt", "a2"}}), a1, kMain);
  make_layer_branch(a, kMain, "main", {}, a2);  // the layer's main moved on since a1 was shown
  const LayerRepository b = layer_repository(kLayerB);
  const Hash32 b1 = commit_layer(b, files({{"src/y.txt", "b1"}}), {}, kMain);
  const Hash32 b2 = commit_layer(b, files({{"src/y.txt", "b2"}, {"src/z.txt", "z"}}), b1, kFeature);
  make_layer_branch(b, kMain, "main", {}, b1);
  make_layer_branch(b, kFeature, "feature", {{b1, kMain}}, b2);
  write_layers({entry("liba", kLayerA, a1), entry("libb", kLayerB, b1)});
  realize::test::write_tree(files({{"liba/x.txt", "a1"}, {"libb/y.txt", "b1"}}), work);

  // Capturing starts after the set-up, so the counts below cover the two switches and not the
  // branches made by hand above.
  vossel::testing::LogCapture log(base::kLogInfo);
  auto to_feature = switch_to(kFeature);
  ASSERT_TRUE(to_feature) << to_feature.error().display();
  // A had no such branch: it gets one with the same id and name, on the
  // line it shows; that line's latest is a1, so its files stay.
  EXPECT_EQ(call.run(branch::lookup_branch_name(*a.handle, "feature")).value_or(BranchId{}), kFeature);
  auto metadata = call.run(branch::load_branch_metadata(*a.handle, kFeature));
  ASSERT_TRUE(metadata) << metadata.error().display();
  // The branch point is the revision the folder showed, a1, and not a2, the head of the layer's
  // main.
  EXPECT_EQ(branch::read_branch_parent_metadata(*metadata).at(0), (branch::BranchPoint{a1, kMain}));
  EXPECT_EQ(read("liba/x.txt"), "a1");
  EXPECT_TRUE(logged(log, base::kLogInfo, "vossel_revision::repository", "Created branch feature in layer " + hex(kLayerA)));
  // B had it: its folder shows the branch's latest.
  EXPECT_EQ(read("libb/y.txt"), "b2");
  EXPECT_EQ(read("libb/z.txt"), "z");
  EXPECT_EQ(recorded_current(0), a1);
  EXPECT_EQ(recorded_current(1), b2);
  // The number counts layers that moved. A stayed at a1, so only B, going from b1 to b2, is in
  // this save.
  EXPECT_TRUE(logged(log, base::kLogInfo, "vossel_revision::layer", "Saved layer config (batch update, 1 layers): LayerConfig {"));
  EXPECT_EQ(read("a.txt"), "feature");

  auto to_main = switch_to(kMain);
  ASSERT_TRUE(to_main) << to_main.error().display();
  // A does not return to the a1 it showed before: on main it follows that branch's latest, which
  // is a2. B goes back to b1, and z.txt, which only b2 holds, disappears.
  EXPECT_EQ(read("liba/x.txt"), "a2");
  EXPECT_EQ(read("libb/y.txt"), "b1");
  EXPECT_FALSE(std::filesystem::exists(work / "libb/z.txt"));
  EXPECT_EQ(recorded_current(0), a2);
  EXPECT_EQ(recorded_current(1), b1);
  EXPECT_EQ(log.count("Saved layer config (batch update, 2 layers)"), 1u) << "both layers in one save";
  // The shorter text matches the saves of both switches, one each: first with 1 layer, then with
  // 2.
  EXPECT_EQ(log.count("Saved layer config (batch update"), 2u);
  // Both layers already have main, so the way back creates nothing.
  EXPECT_EQ(log.count("Created branch"), 1u);
  EXPECT_EQ(events_of<SwitchEvent>(kBranchSwitchedEvent).size(), 2u);
}

TEST_F(LayerSwitch, ALinkedLayerShowsTheRevisionWhoseLinkValueMatchesTheMainTarget) {
  // A further feature revision with the same files as f1 but link value "2". Making it the latest
  // makes it the switch's target.
  const Hash32 f2 = commit_with_dependencies(kFeatureTree, f1, {}, "2");
  set_local_latest(f2, kFeature);
  const LayerRepository a = layer_repository(kLayerA);
  const Hash32 a1 = commit_layer(a, files({{"src/x.txt", "1"}}), {}, kMain, "1");
  const Hash32 a2 = commit_layer(a, files({{"src/x.txt", "2"}}), a1, kFeature, "2");
  const Hash32 a3 = commit_layer(a, files({{"src/x.txt", "3"}}), a2, kFeature, "3");
  make_layer_branch(a, kMain, "main", {}, a1);
  // The layer's feature branch ends at a3 with value "3", one past the match. Target f2 has "2",
  // so a2 is shown; a switch that just took the latest would show a3.
  make_layer_branch(a, kFeature, "feature", {{a1, kMain}}, a3);
  config::Layer linked = entry("liba", kLayerA, a1);
  // Names the metadata entry to compare, the same "build" that commit_layer writes. A layer
  // without it follows the branch's latest, as the test above shows.
  linked.metadata = "build";
  write_layers({linked});
  realize::test::write_tree(files({{"liba/x.txt", "1"}}), work);

  auto switched = switch_to(kFeature);
  ASSERT_TRUE(switched) << switched.error().display();
  EXPECT_EQ(anchor().revision, f2);
  EXPECT_EQ(read("liba/x.txt"), "2") << "the match, not the branch's latest";
  EXPECT_EQ(recorded_current(0), a2);
}

// With the call's search-nearest setting, a main target whose value no layer
// revision carries shows the layer revision matching an older main revision,
// not the layer branch's latest.
TEST_F(LayerSwitch, TheCallsSearchNearestSettingMatchesThroughAnOlderMainRevision) {
  const Hash32 f2 = commit_with_dependencies(kFeatureTree, f1, {}, "2");
  // No layer revision has "9"; they carry "1", "2" and "3". The search therefore steps back from
  // f3 to f2, whose "2" matches a2.
  const Hash32 f3 = commit_with_dependencies(kFeatureTree, f2, {}, "9");
  set_local_latest(f3, kFeature);
  const LayerRepository a = layer_repository(kLayerA);
  const Hash32 a1 = commit_layer(a, files({{"src/x.txt", "1"}}), {}, kMain, "1");
  const Hash32 a2 = commit_layer(a, files({{"src/x.txt", "2"}}), a1, kFeature, "2");
  const Hash32 a3 = commit_layer(a, files({{"src/x.txt", "3"}}), a2, kFeature, "3");
  make_layer_branch(a, kMain, "main", {}, a1);
  make_layer_branch(a, kFeature, "feature", {{a1, kMain}}, a3);
  config::Layer linked = entry("liba", kLayerA, a1);
  linked.metadata = "build";
  write_layers({linked});
  realize::test::write_tree(files({{"liba/x.txt", "1"}}), work);

  // Set on the call and not in the layer's entry, so this checks that the setting reaches the
  // layer part of the switch.
  call.context->history_search_nearest = true;
  auto switched = switch_to(kFeature);
  ASSERT_TRUE(switched) << switched.error().display();
  EXPECT_EQ(anchor().revision, f3);
  EXPECT_EQ(read("liba/x.txt"), "2") << "the match of f2's value, not the branch's latest";
  EXPECT_EQ(recorded_current(0), a2);
}

TEST_F(LayerSwitch, ALayerOnTheBranchAlreadyGetsNoBranchAndStays) {
  const LayerRepository a = layer_repository(kLayerA);
  // Only the revision's metadata says the layer is on feature. No branch is created in the layer's
  // repository, so there is neither a branch record nor a latest to follow.
  const Hash32 a1 = commit_layer(a, files({{"src/x.txt", "a1"}}), {}, kFeature);
  write_layers({entry("liba", kLayerA, a1)});
  const auto before = call.run(config::load_layer_config(layer_toml())).value();

  vossel::testing::LogCapture log(base::kLogInfo);
  auto switched = switch_to(kFeature);
  ASSERT_TRUE(switched) << switched.error().display();
  EXPECT_FALSE(call.run(branch::branch_metadata_exists(*a.handle, kFeature)));
  EXPECT_EQ(log.count("Created branch"), 0u);
  EXPECT_EQ(log.count("Saved layer config"), 0u) << "no latest anywhere: the layer keeps its revision";
  // Compares the whole configuration, so a change to any field of the entry would show, not just
  // one to the current revision.
  EXPECT_EQ(call.run(config::load_layer_config(layer_toml())).value(), before);
}

TEST_F(LayerSwitch, ANameTakenInTheLayerGetsAConflictName) {
  // With n names taken, the first free one is wanted. For 9, the holders are "feature", the prefix
  // alone and the prefix with -2 to -8, which leaves -9. For 10, -9 is taken as well and no
  // further name is tried.
  struct Case {
    int taken;             // "feature" and then that many - 1 conflict names are held by other branches
    std::string expected;  // the name the branch gets; empty: the switch fails
  };
  const state::RepositoryId base{0x7e, 0x57, 0xca, 0x5e};
  // The first eight hex digits stand for the id's first four bytes, giving "feature-7e57ca5e".
  const std::string prefix = "feature-" + hex(base).substr(0, 8);
  const Case cases[] = {{1, prefix}, {2, prefix + "-2"}, {9, prefix + "-9"}, {10, ""}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.taken);
    state::RepositoryId id = base;
    // A fresh repository for each case, so branches of earlier cases do not count as taken. The
    // last byte is not part of the conflict name, so the prefix holds for all cases.
    id[15] = static_cast<std::uint8_t>(i + 1);
    const OneLayer one = one_layer(id, /*with_feature=*/false);
    for (int held = 0; held < c.taken; ++held) {
      // Index 0 holds the plain name, index 1 the prefix without a number, and from index 2 on the
      // number is the index itself.
      const std::string name = held == 0 ? "feature" : prefix + (held == 1 ? "" : "-" + std::to_string(held));
      make_layer_branch(one.layer, BranchId{0xee, static_cast<std::uint8_t>(held)}, name, {}, Hash32{});
    }

    vossel::testing::LogCapture log(base::kLogInfo);
    // From the second case on, the main working copy is already on feature; the layer written for
    // the case still has to be brought over.
    auto switched = switch_to(kFeature);
    if (c.expected.empty()) {
      ASSERT_FALSE(switched) << "a tenth clash stops the switch";
      EXPECT_TRUE(switched.error().is<error_set::Internal>());
      EXPECT_EQ(switched.error().display(), "Failed to switch branch in layer");
      // Giving up on the name leaves no half-made branch behind in the layer.
      EXPECT_FALSE(call.run(branch::branch_metadata_exists(*one.layer.handle, kFeature)));
      continue;
    }
    ASSERT_TRUE(switched) << switched.error().display();
    EXPECT_EQ(call.run(branch::lookup_branch_name(*one.layer.handle, c.expected)).value_or(BranchId{}), kFeature);
    EXPECT_TRUE(logged(log, base::kLogInfo, "vossel_revision::repository",
                       "Created branch " + c.expected + " in layer " + hex(id) + " (name conflict)"));
  }
}

TEST_F(LayerSwitch, ALayerThatFailsToMoveFailsTheSwitch) {
  // Each case spoils one thing after the layer is set up. The expected error kind tells the causes
  // apart, since the outer "Failed to switch branch in layer" frame is common to them.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    error_set::KindId kind;
    bool sync_logged;  // "Failed to sync layer" at error level
  };
  const Case cases[] = {
      {"a local edit the move would overwrite", [this] { write("lib/y.txt", "mine"); },
       error_set::KindId::LocalModifications, true},
      {"a layer folder inside the engine folder",
       [this] {
         // Starts from the entry one_layer has just written and changes the target path alone.
         auto layers = call.run(config::load_layer_config(layer_toml())).value().layers;
         layers.at(0).target_path = ".vossel/lib";
         write_layers(layers);
       },
       error_set::KindId::InvalidPath, false},
      // Last: the remote stays in place.
      {"a server in maintenance while the layer's latest is sought",
       [this] {
         use_remote();
         server->fail_connect(error_set::TransportError::make(error_set::Maintenance{}));
       },
       error_set::KindId::Maintenance, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    state::RepositoryId id = kLayerB;
    // Its own repository id for each case, because one_layer creates the layer's branches anew.
    id[15] = static_cast<std::uint8_t>(i + 1);
    const OneLayer one = one_layer(id, /*with_feature=*/true);
    // Has to follow one_layer, which would otherwise overwrite the edited y.txt or the changed
    // "layer.toml".
    c.arrange();

    vossel::testing::LogCapture log(base::kLogInfo);
    auto switched = switch_to(kFeature);
    ASSERT_FALSE(switched);
    EXPECT_EQ(switched.error().kind(), c.kind) << switched.error().display();
    EXPECT_TRUE(has_frame(switched.error(), "Failed to switch branch in layer"));
    // Checked both ways: the log line must appear for the local edit and must be absent in the
    // other two cases, which fail without it.
    EXPECT_EQ(logged(log, base::kLogError, "vossel_revision::repository", "Failed to sync layer " + hex(id) + ": "),
              c.sync_logged);
    EXPECT_EQ(recorded_current(0), one.l1) << "a layer that did not move is not recorded as moved";
    // The file holds "mine" in the first case and "l1" in the others, so the shared check is that
    // l2's text never arrived.
    EXPECT_NE(read("lib/y.txt"), "l2");
    // The refused target ".vossel/lib" must not even be created as a folder.
    EXPECT_FALSE(std::filesystem::exists(repo->engine_folder / "lib"));
    EXPECT_TRUE(events_of<SwitchEvent>(kBranchSwitchedEvent).empty());
    EXPECT_EQ(anchor().revision, f1) << "nothing is rolled back: the main working copy stays switched";
  }
}

// A layer that already moved when a later one fails keeps "layer.toml" in
// step with its files.
TEST_F(LayerSwitch, LayersMovedBeforeAFailureAreRecorded) {
  const LayerRepository a = layer_repository(kLayerA);
  const Hash32 a1 = commit_layer(a, files({{"src/x.txt", "a1"}}), {}, kMain);
  const Hash32 a2 = commit_layer(a, files({{"src/x.txt", "a2"}}), a1, kFeature);
  make_layer_branch(a, kMain, "main", {}, a1);
  make_layer_branch(a, kFeature, "feature", {{a1, kMain}}, a2);
  const LayerRepository b = layer_repository(kLayerB);
  const Hash32 b1 = commit_layer(b, files({{"src/y.txt", "b1"}}), {}, kMain);
  const Hash32 b2 = commit_layer(b, files({{"src/y.txt", "b2"}}), b1, kFeature);
  make_layer_branch(b, kMain, "main", {}, b1);
  make_layer_branch(b, kFeature, "feature", {{b1, kMain}}, b2);
  // Layers are handled in this order, so A has moved by the time B fails.
  write_layers({entry("liba", kLayerA, a1), entry("libb", kLayerB, b1)});
  // "liba/x.txt" matches a1, while "libb/y.txt" differs from b1's text and blocks B's move to b2.
  realize::test::write_tree(files({{"liba/x.txt", "a1"}, {"libb/y.txt", "mine"}}), work);

  vossel::testing::LogCapture log(base::kLogInfo);
  auto switched = switch_to(kFeature);
  ASSERT_FALSE(switched);
  EXPECT_EQ(switched.error().kind(), error_set::KindId::LocalModifications) << switched.error().display();
  EXPECT_EQ(read("liba/x.txt"), "a2");
  // Were A left recorded at a1, its new files would look like local edits to the next switch.
  EXPECT_EQ(recorded_current(0), a2) << "the layer that moved is recorded";
  EXPECT_EQ(recorded_current(1), b1);
  EXPECT_EQ(read("libb/y.txt"), "mine");
  // One save for A alone, made although the switch ends in an error.
  EXPECT_EQ(log.count("Saved layer config (batch update, 1 layers)"), 1u);
}

}  // namespace
}  // namespace vossel::branch_switch::test
