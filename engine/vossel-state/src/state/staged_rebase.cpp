/*
 * Carries the dirty paths of one state over onto another and yields the address of the result.
 * rebase_dirty_paths collects the paths from the source, pairs each with its place in the target,
 * and leaves the applying to the steps in the context. rebase_staged_dirty_paths puts this between
 * loading and storing the staged anchor, and stores only after the carry-over has succeeded. In
 * both, nullopt means there is no new state to record.
 */
#include "vossel/state/staged_rebase.hpp"

#include "vossel/path/path_text.hpp"
#include "vossel/state/diff_filter.hpp"
#include "vossel/state/node_cursor.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::state {

namespace {

constexpr std::size_t kDirtyPathCapacity = 256;

}  // namespace

// Without a scope a path has the same place in source and target, so both halves of the pair are
// equal.
std::vector<DirtyPathPair> dirty_paths_to_pairs(const std::vector<PathValue>& paths) {
  std::vector<DirtyPathPair> pairs;
  pairs.reserve(paths.size());
  for (const PathValue& path : paths) pairs.push_back({path, path});
  return pairs;
}

// Moves paths from below source_prefix to below target_prefix and drops those outside it. With the
// prefixes "lib" and "vendor/lib", "lib/a.txt" becomes the pair of "a.txt", relative to the source
// prefix, and "vendor/lib/a.txt".
std::vector<DirtyPathPair> dirty_paths_into_scope(const std::vector<PathValue>& paths,
                                                  const PathValue& source_prefix, const PathValue& target_prefix) {
  std::vector<DirtyPathPair> pairs;
  for (const PathValue& path : paths) {
    const auto rest = path::vossel_path_strip_dir_prefix(path, source_prefix);
    if (!rest) continue;
    pairs.push_back({path::vossel_path_value_from_str(*rest),
                     path::new_shared_path_pair(path::vossel_path_join_child(target_prefix, *rest))});
  }
  return pairs;
}

// Returns nullopt when the source has nothing dirty, when the walk collects no path, or when
// applying ends at the target's own address. Failures of each step come back as errors, and this
// function does not touch the anchor.
asio::awaitable<StateResult<std::optional<Hash32>>> rebase_dirty_paths(const StagedRebaseContext& context,
                                                                       const Hash32& source, const Hash32& target,
                                                                       const std::optional<RebaseScope>& scope,
                                                                       StagedRebaseFlags flags) {
  const StoreAccess& access = *context.access;
  auto source_state = co_await open_state_header(access, source);
  if (!source_state) co_return std::unexpected(std::move(source_state).error());
  // Asked ahead of the full walk, so a source without dirty nodes ends here and neither collects
  // paths nor opens the target.
  auto dirty = co_await any_child_matches(**source_state, access, ROOT_NODE,
                                          [](const Node& node) { return (node.flags & node_flags::Dirty) != 0; });
  if (!dirty) co_return std::unexpected(std::move(dirty).error());
  if (!*dirty) co_return std::optional<Hash32>{};

  DirtyPathList list;
  {
    // A work buffer for the walk alone, released with this block; the collected paths are in list.
    PathPair path = path::new_vossel_path_buf(kDirtyPathCapacity);
    const DirtyWalkOptions options{.skip_staged = flags.skip_staged, .filter_bypass = execution_filter_bypass()};
    auto collected = co_await collect_dirty_paths(**source_state, access, context.walk, path, list, ROOT_NODE, options);
    if (!collected) co_return std::unexpected(std::move(collected).error());
  }
  // Dirty nodes can exist and still give no paths, for example when skip_staged leaves them out.
  if (list.paths.empty()) co_return std::optional<Hash32>{};

  std::vector<DirtyPathPair> pairs;
  std::optional<std::vector<config::Layer>> layers;
  // A scoped rebase does not load the layer configuration and passes no layers on. Without a
  // scope, an empty layer list is passed as nullopt too, so the apply step sees either layers or
  // none, not an empty vector.
  if (scope) {
    pairs = dirty_paths_into_scope(list.paths, scope->source_prefix, scope->target_prefix);
  } else {
    pairs = dirty_paths_to_pairs(list.paths);
    auto config = co_await context.steps.load_layer_config();
    if (!config) co_return std::unexpected(std::move(config).error().context("Failed to list layers"));
    if (!config->layers.empty()) layers = std::move(config->layers);
  }

  // Opened only now, after the early returns that do not need it. The state and the pairs are then
  // moved into the apply step and must not be used here afterwards.
  auto target_state = co_await open_state_header(access, target);
  if (!target_state) co_return std::unexpected(std::move(target_state).error());
  auto applied = co_await context.steps.apply_dirty_paths(std::move(*target_state), std::move(pairs),
                                                          std::move(layers), flags.apply);
  if (!applied)
    co_return std::unexpected(std::move(applied).error().context("Failed to apply dirty paths during staged rebase"));
  // An unchanged address means that applying the paths added nothing to the target.
  if (*applied == target) co_return std::optional<Hash32>{};
  co_return std::optional<Hash32>(*applied);
}

// With no anchor, or one that already names the target, there is nothing to carry and the anchor
// is left as it is. So nullopt does not by itself tell that the anchor is now empty.
asio::awaitable<StateResult<std::optional<Hash32>>> rebase_staged_dirty_paths(const StagedRebaseContext& context,
                                                                              StagedAnchorStore& anchors,
                                                                              const Hash32& target,
                                                                              StagedRebaseFlags flags) {
  auto anchor = co_await anchors.load();
  if (!anchor) co_return std::unexpected(std::move(anchor).error());
  if (!*anchor || **anchor == target) co_return std::optional<Hash32>{};

  // The old anchor stays until the carry-over has succeeded: emptying it
  // first would lose the staged state it names when the carry-over fails.
  auto carried = co_await rebase_dirty_paths(context, **anchor, target, std::nullopt, flags);
  if (!carried) co_return std::unexpected(std::move(carried).error());
  // Nothing was left to carry over, so the anchor is emptied; otherwise it would go on naming a
  // staged state built on the old base.
  if (!*carried) {
    if (auto emptied = co_await store_empty_staged_anchor(anchors); !emptied)
      co_return std::unexpected(std::move(emptied).error());
    co_return std::optional<Hash32>{};
  }
  // The new address is recorded last, once the state it names has been produced.
  if (auto stored = co_await anchors.store(**carried); !stored)
    co_return std::unexpected(std::move(stored).error().context("Failed to serialize staged anchor"));
  co_return carried;
}

}  // namespace vossel::state
