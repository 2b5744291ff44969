#include "vossel/status/repository_status.hpp"

#include "status_fixture.hpp"
#include "vossel/config/layer_config.hpp"
#include "vossel/repository/anchors.hpp"
#include "vossel/state/node_edits.hpp"
#include "vossel/state/node_marks.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/state/node_name.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::status {
namespace layer_root_mount_test {

namespace fs = std::filesystem;
using repository::SharedRepository;

// A layer whose whole tree (one recorded file, "base.txt") is mounted at
// "lay" of a committed working copy.
struct LayerRootMount : test::CommittedWorkingCopy {
  void SetUp() override {
    commit_files({{"keep.txt", "keep"}, {"dir/one", "1"}});
    const state::RepositoryId layer_id{0x2B, 0x0C};
    const bool made = call.with_repository<bool>(work, [&](SharedRepository repo) -> asio::awaitable<bool> {
      auto access = state::local_store_access(repo->record->stores.immutable, layer_id);
      state::StateHeader header;
      header.revision_number = 1;
      auto st = std::make_shared<state::State>(header, state::Hash32{}, false);
      state::Node file;
      file.flags = state::node_flags::File;
      file.size = 4;
      file.name_hash = state::hash_node_name("base.txt");
      if (!co_await state::attach_child_node(*st, *access, state::ROOT_NODE, file, "base.txt")) co_return false;
      st->mark_dirty();
      auto stored = co_await state::store_state(*st, *access);
      if (!stored) co_return false;
      config::LayerConfig layers;
      config::Layer layer;
      layer.target_path = "lay";
      layer.repository = layer_id;
      layer.current = *stored;
      layers.layers.push_back(layer);
      co_return (co_await config::save_layer_config(repo->engine_folder / "layer.toml", std::move(layers),
                                                    config::CallSettings{}))
          .has_value();
    });
    ASSERT_TRUE(made);
  }
  // Adds "ext" to the layer's tree: a link to a stored state of another
  // repository that holds the file "inside".
  void link_inside_layer() {
    const bool made = call.with_repository<bool>(work, [&](SharedRepository repo) -> asio::awaitable<bool> {
      const auto file = repo->engine_folder / "layer.toml";
      auto layers = co_await config::load_layer_config(file);
      if (!layers || layers->layers.size() != 1) co_return false;
      config::Layer& layer = layers->layers[0];
      const state::RepositoryId linked_id{0x3C, 0x0D};
      auto linked_access = state::local_store_access(repo->record->stores.immutable, linked_id);
      auto linked = std::make_shared<state::State>(state::StateHeader{}, state::Hash32{}, false);
      state::Node inside;
      inside.flags = state::node_flags::File;
      inside.size = 6;
      inside.name_hash = state::hash_node_name("inside");
      if (!co_await state::attach_child_node(*linked, *linked_access, state::ROOT_NODE, inside, "inside")) co_return false;
      linked->mark_dirty();
      auto linked_stored = co_await state::store_state(*linked, *linked_access);
      if (!linked_stored) co_return false;
      auto access = state::local_store_access(repo->record->stores.immutable, layer.repository);
      auto st = co_await state::open_state_header(*access, layer.current);
      if (!st) co_return false;
      state::Node link;
      link.flags = state::node_flags::Link;
      link.name_hash = state::hash_node_name("ext");
      std::copy(linked_stored->begin(), linked_stored->end(), link.address.begin());
      std::copy(linked_id.begin(), linked_id.end(), link.address.begin() + 32);
      if (!co_await state::attach_child_node(**st, *access, state::ROOT_NODE, link, "ext")) co_return false;
      (*st)->mark_dirty();
      auto stored = co_await state::store_state(**st, *access);
      if (!stored) co_return false;
      layer.current = *stored;
      co_return (co_await config::save_layer_config(file, std::move(*layers), config::CallSettings{})).has_value();
    });
    ASSERT_TRUE(made);
  }
  std::vector<std::string> reported(std::optional<std::vector<std::string>> paths) {
    VosselRepositoryStatusArgs args;
    args.staged = true;
    args.check_dirty = true;
    args.scan = true;
    // Callers pass absolute paths; the cases name them below the working copy.
    if (paths)
      for (auto& p : *paths) p = (work / p).string();
    args.paths = std::move(paths);
    auto outcome = call.run(status(work, std::move(args)));
    EXPECT_TRUE(outcome.ok()) << outcome.message.value_or("");
    std::vector<std::string> out;
    for (const auto& e : test::path_events(call.events()))
      out.push_back(e.path + " kind " + std::to_string(e.kind) + " size " + std::to_string(e.size) +
                    (e.staged ? " staged" : ""));
    return out;
  }
};

// The files below the mount of a layer's root are compared with the
// layer's staged state: a file staged into the layer is reported as staged
// (once), a new one beside it as new, the layer's file missing on disk as
// deleted, and nothing of the layer appears as new to the repository; the
// repository's own changes are still reported.
TEST_F(LayerRootMount, ItsFilesAreComparedWithTheLayersStagedState) {
  fs::create_directories(work / "lay" / "p");
  vossel::testing::write_file(work / "lay" / "p" / "one", "1");
  {
    auto staged = call.run(file::stage(work, file::VosselFileStageArgs{{(work / "lay" / "p" / "one").string()}, 1, 0}));
    ASSERT_EQ(staged.code, 0) << std::string(staged.message.ptr ? staged.message.ptr : "", staged.message.len);
    error_set::free_error_record(staged);
  }
  vossel::testing::write_file(work / "lay" / "p" / "two", "22");
  vossel::testing::write_file(work / "keep.txt", "changed");
  (void)call.events();

  struct Case {
    std::optional<std::vector<std::string>> asked;
    std::vector<std::string> reported;
  };
  const Case cases[] = {
      {std::nullopt,
       {"keep.txt kind 0 size 7", "lay/base.txt kind 2 size 0", "lay/p kind 1 size 0 staged",
        "lay/p/one kind 1 size 1 staged", "lay/p/two kind 1 size 2"}},
      {std::vector<std::string>{"lay"},
       {"lay/base.txt kind 2 size 0", "lay/p kind 1 size 0 staged", "lay/p/one kind 1 size 1 staged",
        "lay/p/two kind 1 size 2"}},
      {std::vector<std::string>{"lay/p"}, {"lay/p/one kind 1 size 1 staged", "lay/p/two kind 1 size 2"}},
  };
  vossel::testing::LogCapture log(base::kLogInfo, "vossel_revision::layer");
  for (const Case& c : cases) EXPECT_EQ(reported(c.asked), c.reported) << (c.asked ? c.asked->front() : "everything");
  EXPECT_EQ(log.count("Skipping layer mount"), 0u) << "a mount of the layer's root is not skipped as not found";
}

// What the layer records and the working copy lacks is reported deleted at
// its place below the mount: the file alone, or the mount's folder once
// when the whole folder is gone.
TEST_F(LayerRootMount, WhatTheLayerRecordsAndTheDiskLacksIsReportedDeleted) {
  fs::create_directories(work / "lay");
  EXPECT_EQ(reported(std::nullopt), (std::vector<std::string>{"lay/base.txt kind 2 size 0"}));
  fs::remove_all(work / "lay");
  EXPECT_EQ(reported(std::nullopt), (std::vector<std::string>{"lay kind 2 size 0"}));
}

// A status that records a layer's new staged state changes the first entry
// of the layer's repository and mount path only, and logs the whole saved
// configuration. Here the status stores a new staged state because it
// clears the dirty mark of an unchanged staged file.
TEST_F(LayerRootMount, AStoredStagedPinChangesTheFirstMatchingEntryOnly) {
  const state::RepositoryId layer_id{0x3C, 0x1D};
  config::Layer layer;
  layer.target_path = "lay";
  layer.repository = layer_id;
  const bool made = call.with_repository<bool>(work, [&](SharedRepository repo) -> asio::awaitable<bool> {
    // The layer's file has the content of the committed "dir/one".
    auto anchors = co_await repository::load_current_anchor_state(*repo);
    if (!anchors) co_return false;
    auto committed = co_await state::find_node_by_path(*anchors->current, *repo->access, "dir/one", state::LinkOpener{});
    if (!committed) co_return false;
    auto content = co_await state::read_state_node(*anchors->current, *repo->access, committed->node);
    if (!content) co_return false;
    auto access = state::local_store_access(repo->record->stores.immutable, layer_id);
    state::StateHeader header;
    header.revision_number = 1;
    auto st = std::make_shared<state::State>(header, state::Hash32{}, false);
    state::Node file;
    file.flags = state::node_flags::File;
    file.size = content->size;
    file.address = content->address;
    file.name_hash = state::hash_node_name("one");
    if (!co_await state::attach_child_node(*st, *access, state::ROOT_NODE, file, "one")) co_return false;
    st->mark_dirty();
    auto current = co_await state::store_state(*st, *access);
    if (!current) co_return false;
    auto found = co_await state::find_node_by_path(*st, *access, "one", state::LinkOpener{});
    if (!found) co_return false;
    state::MarkRequest mark;
    mark.node = found->node;
    mark.staged = state::MarkPart{state::node_flags::StagedModify, true};
    mark.dirty = state::MarkPart{state::node_flags::Dirty, true};
    if (!co_await state::mark_node_and_ancestors(*st, *access, mark)) co_return false;
    auto staged = co_await state::store_state(*st, *access);
    if (!staged) co_return false;
    layer.current = *current;
    layer.staged = *staged;
    config::LayerConfig twice;
    twice.layers = {layer, layer};
    co_return (co_await config::save_layer_config(repo->engine_folder / "layer.toml", twice, config::CallSettings{}))
        .has_value();
  });
  ASSERT_TRUE(made);
  ASSERT_NE(layer.staged, layer.current);
  fs::create_directories(work / "lay");
  vossel::testing::write_file(work / "lay" / "one", "1");

  vossel::testing::LogCapture log(base::kLogDebug, "vossel_revision::layer");
  VosselRepositoryStatusArgs args;
  args.staged = true;
  args.check_dirty = true;
  auto outcome = call.run(status(work, std::move(args)));
  ASSERT_TRUE(outcome.ok()) << outcome.message.value_or("");
  auto saved = call.run(config::load_layer_config(work / ".vossel" / "layer.toml"));
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->layers.size(), 2u);
  EXPECT_NE(saved->layers[0].staged, layer.staged) << "the first entry holds the new staged state";
  EXPECT_EQ(saved->layers[1].staged, layer.staged) << "the second entry is left as it was";
  std::size_t lines = 0;
  for (const auto& line : log.lines()) {
    if (line.message.rfind("Saved layer config: ", 0) != 0) continue;
    ++lines;
    EXPECT_EQ(line.level, base::kLogDebug);
    EXPECT_EQ(line.message.rfind("Saved layer config: LayerConfig { layers: [Layer { target_path: \"lay\"", 0), 0u)
        << line.message;
  }
  EXPECT_GE(lines, 1u);
}

// A requested path through a link of the layer's tree is compared with the
// linked state, as one through a link of the repository's own tree is:
// the linked file the disk lacks is reported deleted, a file beside it new.
TEST_F(LayerRootMount, APathThroughALinkInTheLayerIsScannedInTheLinkedState) {
  link_inside_layer();
  fs::create_directories(work / "lay" / "ext");
  EXPECT_EQ(reported(std::vector<std::string>{"lay/ext/inside"}),
            (std::vector<std::string>{"lay/ext/inside kind 2 size 0"}));
  vossel::testing::write_file(work / "lay" / "ext" / "other", "12");
  EXPECT_EQ(reported(std::vector<std::string>{"lay/ext/other"}),
            (std::vector<std::string>{"lay/ext/other kind 1 size 2"}));
  // The same as a scan of the whole tree finds there.
  EXPECT_EQ(reported(std::nullopt), (std::vector<std::string>{"lay/base.txt kind 2 size 0", "lay/ext/inside kind 2 size 0",
                                                             "lay/ext/other kind 1 size 2"}));
}

// A layer state that cannot be opened fails the status with the frame of
// the failed state open below the status's own, whether it is the shown or
// the staged state.
TEST_F(LayerRootMount, ALayerStateThatCannotBeOpenedCarriesBothFrames) {
  const fs::path file = work / ".vossel" / "layer.toml";
  const auto recorded = call.run(config::load_layer_config(file));
  ASSERT_TRUE(recorded);
  ASSERT_EQ(recorded->layers.size(), 1u);
  const state::Hash32 missing{0x5A, 0x17};
  for (const bool staged_missing : {false, true}) {
    config::LayerConfig layers = *recorded;
    (staged_missing ? layers.layers[0].staged : layers.layers[0].current) = missing;
    ASSERT_TRUE(call.run(config::save_layer_config(file, layers, config::CallSettings{})));
    VosselRepositoryStatusArgs args;
    args.staged = true;
    auto outcome = call.run(status(work, std::move(args)));
    ASSERT_FALSE(outcome.ok());
    std::vector<std::string> contexts;
    for (const auto& frame : outcome.trace)
      if (frame.context) contexts.push_back(*frame.context);
    const auto inner = std::find(contexts.begin(), contexts.end(), "Failed deserializing state");
    const auto outer = std::find(contexts.begin(), contexts.end(), "deserializing layer state");
    EXPECT_NE(inner, contexts.end()) << (staged_missing ? "staged" : "current");
    EXPECT_NE(outer, contexts.end()) << (staged_missing ? "staged" : "current");
  }
}

}  // namespace layer_root_mount_test
}  // namespace vossel::status
