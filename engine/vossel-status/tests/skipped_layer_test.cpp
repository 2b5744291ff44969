/*
 * Runs the status call on a committed working copy with one layer mounted at "art", where the
 * mount's source folder "src" cannot be found. Each test first writes the layer's state records to
 * the local store under its own repository id, then saves layer.toml in the engine folder, and
 * only then opens the log capture and runs status with `staged` set. The two tests hold two
 * outcomes apart: a state that can be read but lacks the source gives a successful status and a
 * log line, and a state that cannot be read gives a failed one.
 */
#include "vossel/status/repository_status.hpp"

#include "status_fixture.hpp"
#include "vossel/config/layer_config.hpp"
#include "vossel/state/block_format.hpp"
#include "vossel/state/headers.hpp"
#include "vossel/state/node_edits.hpp"
#include "vossel/state/node_name.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::status {
namespace skipped_layer_test {

using repository::SharedRepository;

struct SkippedLayer : test::CommittedWorkingCopy {
  // The one file is committed and left unchanged on disk, so a path event in these tests could
  // only come from the layer.
  void SetUp() override { commit_files({{"keep.txt", "keep"}}); }
};

// A layer whose source folder its staged state no longer holds is skipped
// with the log line and takes no part in the path examination: the dirty
// file that its current state holds there is not reported below the mount.
TEST_F(SkippedLayer, ALayerWithoutItsSourceInTheStagedStateReportsNothing) {
  const state::RepositoryId layer_id{0x5C, 0x1D};
  // ASSERT macros return with a plain `return`, which a coroutine does not allow. Each failing
  // step therefore ends the lambda with false, and the check of `made` after it turns that into a
  // test failure.
  const bool made = call.with_repository<bool>(work, [&](SharedRepository repo) -> asio::awaitable<bool> {
    auto access = state::local_store_access(repo->record->stores.immutable, layer_id);
    state::StateHeader header;
    header.revision_number = 1;
    auto current = std::make_shared<state::State>(header, state::Hash32{}, false);
    state::Node folder;
    folder.name_hash = state::hash_node_name("src");
    auto src = co_await state::attach_child_node(*current, *access, state::ROOT_NODE, folder, "src");
    if (!src) co_return false;
    state::Node file;
    // This mark gives the file something to report: if the mount were examined despite its missing
    // source, "f" would appear below "art" and the path list at the end would not be empty.
    file.flags = state::node_flags::File | state::node_flags::Dirty;
    file.size = 3;
    file.name_hash = state::hash_node_name("f");
    if (!co_await state::attach_child_node(*current, *access, *src, file, "f")) co_return false;
    current->mark_dirty();
    auto current_id = co_await state::store_state(*current, *access);
    if (!current_id) co_return false;
    header.revision_number = 2;
    // The staged state gets no child nodes, so "src" is missing here while the current state still
    // holds it. The skip must therefore follow from the staged state alone.
    auto staged = std::make_shared<state::State>(header, state::Hash32{}, false);
    staged->mark_dirty();
    auto staged_id = co_await state::store_state(*staged, *access);
    if (!staged_id) co_return false;
    config::LayerConfig layers;
    config::Layer layer;
    layer.target_path = "art";
    layer.source_path = "src";
    layer.repository = layer_id;
    layer.current = *current_id;
    layer.staged = *staged_id;
    layers.layers.push_back(layer);
    co_return (co_await config::save_layer_config(repo->engine_folder / "layer.toml", std::move(layers),
                                                  config::CallSettings{}))
        .has_value();
  });
  ASSERT_TRUE(made);
  vossel::testing::LogCapture log(base::kLogInfo, "vossel_revision::layer");
  VosselRepositoryStatusArgs args;
  args.staged = true;
  auto outcome = call.run(status(work, args));
  ASSERT_TRUE(outcome.ok()) << outcome.message.value_or("");
  EXPECT_TRUE(log.contains(base::kLogInfo, "Skipping layer mount art — source path src not found in layer state"));
  std::vector<std::string> paths;
  for (const auto& e : test::path_events(call.events())) paths.push_back(e.path + " kind " + std::to_string(e.kind));
  // Comparing with an empty vector, rather than testing for emptiness, makes a failure print each
  // stray path with its kind.
  EXPECT_EQ(paths, std::vector<std::string>{});
}

// Only a source the layer's state does not hold skips the mount: a state
// whose node block is not in the store fails the status instead of passing
// for a missing source.
TEST_F(SkippedLayer, ALayerWhoseStateCannotBeReadFailsTheStatus) {
  const state::RepositoryId layer_id{0x5C, 0x1E};
  const bool made = call.with_repository<bool>(work, [&](SharedRepository repo) -> asio::awaitable<bool> {
    auto access = state::local_store_access(repo->record->stores.immutable, layer_id);
    // This address is made up and no block is stored under it. The records that lead to it are
    // real and are written from the bottom up, because each one holds the address of the one
    // before: block list, tree header, state header.
    state::Hash32 absent_block{};
    absent_block[0] = 0xAB;
    const std::vector<state::Hash32> blocks{absent_block};
    state::TreeHeader tree = state::TreeHeader::new_tree();
    auto list = co_await state::store_state_record(*access, state::encode_block_list(blocks));
    if (!list) co_return false;
    tree.node_block_list = *list;
    auto tree_at = co_await state::store_state_record(*access, state::encode_tree_header(tree));
    if (!tree_at) co_return false;
    state::StateHeader header;
    header.revision_number = 1;
    header.tree = *tree_at;
    auto state_at = co_await state::store_state_record(*access, state::encode_state_header(header));
    if (!state_at) co_return false;
    config::LayerConfig layers;
    config::Layer layer;
    layer.target_path = "art";
    layer.source_path = "src";
    layer.repository = layer_id;
    // `layer.staged` keeps its default, so the unreadable state is the only one this layer is
    // given.
    layer.current = *state_at;
    layers.layers.push_back(layer);
    co_return (co_await config::save_layer_config(repo->engine_folder / "layer.toml", std::move(layers),
                                                  config::CallSettings{}))
        .has_value();
  });
  ASSERT_TRUE(made);
  vossel::testing::LogCapture log(base::kLogInfo, "vossel_revision::layer");
  VosselRepositoryStatusArgs args;
  args.staged = true;
  auto outcome = call.run(status(work, args));
  ASSERT_FALSE(outcome.ok());
  // A failed status alone would not show where it failed. The context frame ties the failure to
  // the lookup of the mount's source, the same step that skips the mount when the source is merely
  // absent.
  EXPECT_TRUE(std::any_of(outcome.trace.begin(), outcome.trace.end(), [](const error_set::Location& frame) {
    return frame.context && *frame.context == "looking up a layer mount's source";
  })) << outcome.message.value_or("");
  EXPECT_FALSE(log.contains(base::kLogInfo, "Skipping layer mount"));
}

}  // namespace skipped_layer_test
}  // namespace vossel::status
