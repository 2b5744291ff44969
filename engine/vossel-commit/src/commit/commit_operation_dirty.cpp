// The commit's re-marking step over the dirty-path code: the repository's
// anchors, filter and stores in the shape that code asks for.

#include <string>
#include <utility>

#include "vossel/commit/commit_operation.hpp"
#include "vossel/commit/layer_commit.hpp"
#include "vossel/commit/link_commit.hpp"
#include "vossel/config/layer_config.hpp"
#include "vossel/dirty/dirty_paths.hpp"
#include "vossel/repository/anchors.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::commit {

namespace {

// The loader lambdas capture the repository by reference and run only when the dirty-path code
// calls them, so the returned value must not outlive that repository. Stores, filter and operation
// are handed over up front, while anchors, layer config and layer states are read at the moment
// they are asked for.
dirty::DirtyRepository dirty_repository_of(const repository::Repository& repository,
                                           std::shared_ptr<working_copy::FilesystemOperation> operation) {
  auto working = std::make_shared<dirty::DirtyWorkingCopy>();
  working->operation = std::move(operation);
  working->filter = repository.filter;
  working->linked_repositories =
      std::make_shared<state::RepositoryContext>(repository.record->stores.immutable, state::RepositoryContext::Connector{});

  dirty::DirtyRepository out;
  out.working = std::move(working);
  out.access = repository.access;
  out.write_access = true;
  out.anchors = repository.staged_anchor;
  out.load_current_anchor = [&repository]() -> asio::awaitable<state::StateResult<dirty::CurrentAnchor>> {
    auto anchor = co_await repository::load_current_anchor_state(repository);
    if (!anchor) co_return std::unexpected(std::move(anchor).error());
    co_return dirty::CurrentAnchor{anchor->current, anchor->current_id, anchor->staged};
  };
  out.load_layer_config = [&repository]() -> asio::awaitable<state::StateResult<config::LayerConfig>> {
    auto loaded = co_await config::load_engine_layer_config(repository.engine_folder);
    // The config loader reports its own error type, so the error is wrapped in a StateErrorSet
    // here; the anchor loader's error passes through unchanged.
    if (!loaded) co_return std::unexpected(state::StateErrorSet(std::move(loaded).error()));
    co_return std::move(*loaded);
  };
  // A layer's states are kept in the repository's stores under the layer's
  // id; without a pending staged state its current one is marked.
  out.resolve_layer_state = [&repository](const config::Layer& layer)
      -> asio::awaitable<state::StateResult<dirty::LayerStates>> {
    auto access = state::local_store_access(repository.record->stores.immutable, layer.repository);
    auto current = co_await state::open_state_header(*access, layer.current);
    if (!current) co_return std::unexpected(std::move(current).error());
    // Both arms are fields of the layer, so the reference binds to one of them without a copy.
    // With an all-zero staged id the same id is opened twice, once as current and once as staged.
    const state::Hash32& staged_id = state::is_zero_hash(layer.staged) ? layer.current : layer.staged;
    auto staged = co_await state::open_state_header(*access, staged_id);
    if (!staged) co_return std::unexpected(std::move(staged).error());
    // The store access moves into the result only now, after both headers have been opened through
    // it.
    co_return dirty::LayerStates{std::move(access), true, std::move(*current), std::move(*staged)};
  };
  out.save_layer_staged_state = [&repository](std::size_t, const config::Layer& layer,
                                              const state::Hash32& staged) -> asio::awaitable<state::StateResult<void>> {
    // Only the staged id is new: the current id is written back as it was read. The index argument
    // is ignored, because the layer is named by its repository and target path.
    auto saved = co_await save_layer_config(repository, layer.repository, layer.target_path, layer.current, staged);
    if (!saved) co_return std::unexpected(state::StateErrorSet(std::move(saved).error()));
    co_return state::StateResult<void>{};
  };
  return out;
}

}  // namespace

// The remark is held by reference across suspensions, so the caller must keep it alive until this
// coroutine finishes.
asio::awaitable<CommitOutcome<void>> remark_dirty_changes(const DirtyRemark& remark) {
  const dirty::DirtyRepository repository = dirty_repository_of(*remark.repository, remark.operation);
  std::vector<state::PathValue> paths = remark.paths;
  for (const auto& text : remark.carried_paths) paths.push_back(path::vossel_path_value_from_str(text));
  // The carry stays unset when there are neither marks nor moves, so the callee can tell nothing
  // to carry from a carry with content. One mark and no moves gives a carry whose move list is
  // empty.
  std::optional<dirty::DirtyCarry> carry;
  if (!remark.marks.empty() || !remark.moves.empty()) {
    carry.emplace();
    for (const auto& mark : remark.marks) carry->marks.push_back({mark.node, mark.flags});
    // A move without a record is still carried, with an empty path value in its place.
    for (const auto& move : remark.moves)
      carry->moves.push_back({move.record ? *move.record : state::PathValue{}, move.node,
                              static_cast<std::uint32_t>(move.kind)});
  }
  auto marked = co_await dirty::apply_dirty_paths_to_staged_state(repository, std::move(paths), carry);
  if (!marked) co_return std::unexpected(CommitError(std::move(marked).error()));
  co_return CommitOutcome<void>{};
}

// Everything but the pipeline is fixed here; the caller supplies that step, for example one built
// by commit_tree_pipeline.
CommitSteps default_commit_steps(CommitTreePipeline pipeline) {
  CommitSteps steps;
  steps.pipeline = std::move(pipeline);
  steps.remark_dirty = remark_dirty_changes;
  steps.commit_layers = commit_staged_layers;
  steps.commit_through_links = commit_through_links;
  steps.commit_layer = commit_layer;
  return steps;
}

}  // namespace vossel::commit
