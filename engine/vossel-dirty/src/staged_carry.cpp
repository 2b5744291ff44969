/*
 * Supplies the steps with which state::rebase_staged_dirty_paths carries a staged state over to a
 * target revision, and tells when a staged state is stale. The working copy's variant brings a
 * filter and its layer configuration; the layer variant has neither and maps paths through a
 * target and a source path. In both, the rebase calls apply_dirty_paths with a state and path
 * pairs, and the paths are marked dirty in that state.
 */
#include "vossel/dirty/staged_carry.hpp"

#include <string>
#include <utility>
#include <vector>

#include "vossel/diff/filter_adapter.hpp"
#include "vossel/dirty/dirty_paths.hpp"
#include "vossel/state/revision_parents.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::dirty {

state::StagedRebaseContext working_copy_rebase_context(const StagedCarryRepository& repository) {
  state::StagedRebaseContext context;
  context.access = repository.access;
  // The working copy's filter holds back the paths marking would not mark.
  context.walk.filter = diff::make_state_filter(repository.working->filter);
  context.walk.open_link = repository.open_link;
  context.steps.load_layer_config = repository.load_layer_config;
  // The captures are copies because the context outlives the repository reference's use here. The
  // lambda is a coroutine that reads them from its closure, so the context has to stay alive until
  // the rebase has finished; the callers keep it as a local.
  context.steps.apply_dirty_paths = [access = repository.access, working = repository.working](
                                        state::SharedState target, std::vector<state::DirtyPathPair> pairs,
                                        std::optional<std::vector<config::Layer>> layers,
                                        bool) -> asio::awaitable<StateResult<state::Hash32>> {
    std::vector<PathValue> paths;
    paths.reserve(pairs.size());
    // Only the target of each pair is marked; the rest of the pair is not used.
    for (auto& pair : pairs) paths.push_back(std::move(pair.target));
    std::vector<std::string> layer_targets;
    if (layers)
      for (const auto& layer : *layers) layer_targets.push_back(layer.target_path);
    const DirtyStateTarget own{access, true, target, target};
    co_return co_await dirty_paths_in_state(working, own, paths, PathValue{}, std::move(layer_targets), false);
  };
  return context;
}

// With base A and other parent B, a current revision of A or B is not stale. Any other revision C
// makes the state stale, unless it is a picked merge.
bool staged_state_is_stale(const state::State& staged, const state::Hash32& current) {
  if (staged.header().base_state == current) return false;
  const auto other = state::read_state_other_parent(staged);
  if (other && *other == current) return false;
  return !state::state_is_picked_merge(staged);
}

asio::awaitable<StateResult<std::optional<state::Hash32>>> carry_staged_state(const StagedCarryRepository& repository,
                                                                              state::StagedAnchorStore& anchors,
                                                                              const state::Hash32& target) {
  const state::StagedRebaseContext context = working_copy_rebase_context(repository);
  co_return co_await state::rebase_staged_dirty_paths(context, anchors, target, state::StagedRebaseFlags{});
}

asio::awaitable<StateResult<std::optional<state::Hash32>>> carry_layer_staged_state(
    const StagedCarryRepository& repository, const PathValue& target_path, const PathValue& source_path,
    state::StagedAnchorStore& anchors, const state::Hash32& target) {
  state::StagedRebaseContext context;
  context.access = repository.access;
  context.walk.open_link = repository.open_link;
  // A layer holds no layers of its own.
  context.steps.load_layer_config = []() -> asio::awaitable<StateResult<config::LayerConfig>> {
    co_return config::LayerConfig{};
  };
  // The optional layers are ignored, and target_path and source_path are captured by value for the
  // later call.
  context.steps.apply_dirty_paths = [access = repository.access, working = repository.working, target_path,
                                     source_path](state::SharedState into, std::vector<state::DirtyPathPair> pairs,
                                                  std::optional<std::vector<config::Layer>>,
                                                  bool) -> asio::awaitable<StateResult<state::Hash32>> {
    std::vector<PathValue> paths;
    paths.reserve(pairs.size());
    for (auto& pair : pairs) paths.push_back(std::move(pair.target));
    const DirtyStateTarget layer_target{access, true, into, into};
    co_return co_await dirty_layer_paths_in_state(working, layer_target, paths, target_path, source_path);
  };
  co_return co_await state::rebase_staged_dirty_paths(context, anchors, target, state::StagedRebaseFlags{});
}

}  // namespace vossel::dirty
