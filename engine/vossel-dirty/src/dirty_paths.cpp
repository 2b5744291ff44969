/*
 * Takes lists of changed paths, marks them dirty in staged states and stores the results.
 * mark_dirty_paths brackets the work with the filesystem operation hooks, and
 * apply_dirty_paths_to_staged_state re-applies a carry, splits the paths between the repository
 * and its layers and sends each part through run_dirty_paths. A state is stored only after its run
 * succeeded. The order of writes matters: states first, then the anchor, then the layer records,
 * so a failure before the anchor is stored leaves it on the earlier state.
 */
#include "vossel/dirty/dirty_paths.hpp"

#include "message_text.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"
#include "dirty_common.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/dirty/dirty_carry.hpp"
#include "vossel/dirty/dirty_resolve.hpp"
#include "vossel/path/parse_path.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/state_data/state_snapshot.hpp"
#include "vossel/storage/engine_events.hpp"
#include "vossel/storage/execution_context.hpp"

namespace vossel::dirty {

using detail::log_info;

namespace {

// Without an execution context the records are kept. Only the saving of layer records depends on
// this; the layer states are stored either way.
bool layer_records_off() {
  auto context = storage::try_current_execution_context();
  return context && context->layer_records_off;
}

// `path` below `prefix` (byte-exact), or nothing.
std::optional<std::string_view> strip_path_prefix(std::string_view path, std::string_view prefix) {
  // The remainder comes without its leading slash: "a/b/c" below "a/b" gives "c", and "a/bc" gives
  // nothing. "a/b" itself gives an empty view, a match on the root, which callers must tell apart
  // from nullopt.
  if (prefix.empty()) return path;
  if (path == prefix) return std::string_view();
  if (path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/')
    return path.substr(prefix.size() + 1);
  return std::nullopt;
}

// Puts a stripped path below another base: "lib" with "x/y" gives "lib/x/y". An empty side adds no
// slash, so a layer's root becomes "lib" and not "lib/".
PathValue join_below(std::string_view base, const PathValue& path) {
  const std::string_view rest = path::path_ref_as_str(path);
  if (base.empty()) return path;
  if (rest.empty()) return PathValue::from_display(base);
  return PathValue::from_display(std::string(base) + "/" + std::string(rest));
}

// Stores a run's state based on `base` ("dirty requires write access",
// `failure` on a store error).
asio::awaitable<StateResult<state::Hash32>> store_dirtied_state(state::State& state,
                                                                const state::StoreAccess& access,
                                                                bool write_access, const state::Hash32& base,
                                                                const char* failure) {
  // The base has to be set before store_state, which takes the state as it stands.
  state::base_state_on_reference(state, base);
  if (!write_access) co_return std::unexpected(state::internal_error("dirty requires write access"));
  auto stored = co_await state::store_state(state, access);
  if (!stored) co_return std::unexpected(std::move(stored).error().context(failure));
  co_return *stored;
}

// The summary of a whole run; a layer's run inside the repository's call
// logs its own line instead.
void log_run_counts(const DirtyRun& run) {
  log_info(fill_message("Dirtied {} paths: {} modified, {} added, {} deleted", run.total(), run.modified.load(),
                        run.added.load(), run.deleted.load()));
}

}  // namespace

// Sends each path to the repository, a layer or both. With layer targets "lib" and "vendor/x",
// "lib/a" goes to layer 0 alone as "a", while "vendor" stays with the repository and also sends
// layer 1 its root, an empty path.
SplitPaths split_paths_by_layer(const std::vector<PathValue>& paths, const std::vector<config::Layer>& layers) {
  SplitPaths out;
  // Finds or makes the entry for a layer and keeps out.layers in ascending index order, so layers
  // run in the order of the configuration. The reference lasts only until the next insertion and
  // is used at once.
  auto layer_entry = [&](std::size_t index) -> std::vector<PathValue>& {
    for (auto& entry : out.layers)
      if (entry.layer == index) return entry.paths;
    auto at = out.layers.begin();
    while (at != out.layers.end() && at->layer < index) ++at;
    return out.layers.insert(at, LayerPaths{index, {}})->paths;
  };
  for (const PathValue& path : paths) {
    const std::string_view text = path::path_ref_as_str(path);
    // The empty path names the whole tree, so it goes to the repository and, as the root, to each
    // layer.
    if (text.empty()) {
      out.own.push_back(path);
      for (std::size_t i = 0; i < layers.size(); ++i) layer_entry(i).push_back(PathValue{});
      continue;
    }
    bool taken = false;
    for (std::size_t i = 0; i < layers.size() && !taken; ++i) {
      const std::string& target = layers[i].target_path;
      if (target.empty()) continue;
      if (auto rest = strip_path_prefix(text, target)) {
        layer_entry(i).push_back(PathValue::from_display(*rest));
        taken = true;
      }
    }
    if (taken) continue;
    out.own.push_back(path);
    // The path lies in no layer, but layers may be mounted below it. The repository's run skips
    // their content, so each of them has to be walked from its own root.
    for (std::size_t i = 0; i < layers.size(); ++i) {
      const std::string& target = layers[i].target_path;
      if (!target.empty() && target.size() > text.size() && target.starts_with(text) && target[text.size()] == '/')
        layer_entry(i).push_back(PathValue{});
    }
  }
  return out;
}

// Serves marks changed outside a counted run, as by a carry. The caller stores the state itself
// once this has succeeded.
StateResult<void> prepare_state_for_dirty_store(state::State& state, bool write_access, const state::Hash32& id) {
  state::base_state_on_reference(state, id);
  if (!write_access) return std::unexpected(state::internal_error("Marking dirty requires write access"));
  return {};
}

void report_unmarkable_paths(const DirtyRun& run) {
  const auto message = run.first_message();
  if (!message || !base::log_enabled(base::kLogError)) return;
  // The message spells out the first refusal, so the tail counts the others: a count of 1 adds
  // nothing, 2 adds "1 more path" and 5 adds "4 more paths".
  const std::uint64_t count = run.unmarkable.load();
  std::string text = *message;
  if (count == 2)
    text += "; 1 more path through a node that is not a directory is not marked";
  else if (count > 2)
    text += fill_message("; {} more paths through a node that is not a directory are not marked", count - 1);
  base::emit_vossel_log_message(base::kLogError, kDirtyLogTarget, text);
}

// Comes after the last path of a run, so that what its paths changed in linked repositories is
// flushed in one go.
asio::awaitable<StateResult<void>> settle_linked_dirty_runs(DirtyRunContext& context) {
  co_return co_await state::flush_dirty_links(*context.tracking);
}

// paths and working_paths must have the same length: entry i of the first is walked from scope in
// the state, entry i of the second is where it lies in the working copy. An error ends the run
// before the links are flushed. Marks made until then remain in target.marked, so a caller must
// not store that state.
asio::awaitable<StateResult<std::shared_ptr<DirtyRun>>> run_dirty_paths(
    std::shared_ptr<const DirtyWorkingCopy> working, const DirtyStateTarget& target,
    const std::vector<PathValue>& paths, const std::vector<PathValue>& working_paths, const PathValue& scope,
    std::vector<std::string> layer_targets, bool compare_first) {
  auto run = std::make_shared<DirtyRun>();
  auto context = co_await make_dirty_run_context(std::move(working), target.access, target.write_access,
                                                 target.marked, target.revision, run, std::move(layer_targets),
                                                 compare_first);
  if (!context) co_return std::unexpected(std::move(context).error());
  const NodePair scope_pair = co_await resolve_dirty_scope(**context, scope);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    auto marked = co_await dirty_one_path(*context, paths[i], working_paths[i], scope_pair);
    if (!marked) co_return std::unexpected(std::move(marked).error());
  }
  if (auto settled = co_await settle_linked_dirty_runs(**context); !settled)
    co_return std::unexpected(std::move(settled).error());
  // Refused paths are reported but do not fail the run.
  report_unmarkable_paths(*run);
  co_return run;
}

asio::awaitable<StateResult<state::Hash32>> dirty_paths_in_state(std::shared_ptr<const DirtyWorkingCopy> working,
                                                                 const DirtyStateTarget& target,
                                                                 const std::vector<PathValue>& paths,
                                                                 const PathValue& scope,
                                                                 std::vector<std::string> layer_targets,
                                                                 bool compare_first) {
  const state::Hash32 start = state_data::current_state_id(*target.marked);
  const std::string_view scope_text = path::path_ref_as_str(scope);
  std::vector<PathValue> walks;
  walks.reserve(paths.size());
  for (const PathValue& path : paths) {
    auto rest = strip_path_prefix(path::path_ref_as_str(path), scope_text);
    // A path outside scope is walked under its full text, not dropped as in
    // dirty_layer_paths_in_state. With scope "src", "src/a" is walked as "a" and "doc/b" as
    // "doc/b".
    walks.push_back(rest ? PathValue::from_display(*rest) : path);
  }
  auto run = co_await run_dirty_paths(std::move(working), target, walks, paths, scope, std::move(layer_targets),
                                      compare_first);
  if (!run) co_return std::unexpected(std::move(run).error());
  log_run_counts(**run);
  // Without a counted change nothing is stored. apply_dirty_paths_to_staged_state compares the
  // returned id with its own start id to notice this.
  if ((*run)->total() == 0) co_return state_data::current_state_id(*target.marked);
  co_return co_await store_dirtied_state(*target.marked, *target.access, target.write_access, start,
                                         "Failed to serialize staged revision state");
}

// Paths are named as in the layer's repository here. With source "src" and target "lib/x",
// "src/a.c" is walked as "a.c" and read from the working copy at "lib/x/a.c". Both lists grow
// together, which keeps the index match that run_dirty_paths needs.
asio::awaitable<StateResult<state::Hash32>> dirty_layer_paths_in_state(std::shared_ptr<const DirtyWorkingCopy> working,
                                                                       const DirtyStateTarget& target,
                                                                       const std::vector<PathValue>& paths,
                                                                       const PathValue& target_path,
                                                                       const PathValue& source_path) {
  const state::Hash32 start = state_data::current_state_id(*target.marked);
  const std::string_view source = path::path_ref_as_str(source_path);
  const std::string_view mount = path::path_ref_as_str(target_path);
  std::vector<PathValue> walks;
  std::vector<PathValue> working_paths;
  for (const PathValue& path : paths) {
    auto rest = strip_path_prefix(path::path_ref_as_str(path), source);
    if (!rest) continue;
    walks.push_back(PathValue::from_display(*rest));
    working_paths.push_back(join_below(mount, walks.back()));
  }
  if (walks.empty()) co_return start;
  auto run = co_await run_dirty_paths(std::move(working), target, walks, working_paths, source_path, {}, false);
  if (!run) co_return std::unexpected(std::move(run).error());
  log_run_counts(**run);
  if ((*run)->total() == 0) co_return start;
  co_return co_await store_dirtied_state(*target.marked, *target.access, target.write_access, start,
                                         "Failed to serialize layer staged revision state");
}

asio::awaitable<StateResult<state::Hash32>> apply_dirty_paths_to_staged_state(const DirtyRepository& repository,
                                                                              std::vector<PathValue> paths,
                                                                              const std::optional<DirtyCarry>& carry) {
  // 1. The engine folder is never marked.
  std::vector<PathValue> kept;
  kept.reserve(paths.size());
  for (PathValue& path : paths) {
    const std::string_view text = path::path_ref_as_str(path);
    if (!path_names_engine_folder(text)) {
      kept.push_back(std::move(path));
      continue;
    }
    storage::emit_engine_event(storage::make_engine_event(
        storage::EngineEventKind::InvalidPathIgnored, storage::InvalidPathIgnoredEvent{storage::EventText::copy(text)}));
    log_info(fill_message("Ignore dot directory {}", text));
  }

  // 2-3. The state to mark.
  auto anchor = co_await repository.load_current_anchor();
  if (!anchor) co_return std::unexpected(std::move(anchor).error().context("Failed to deserialize revision state"));
  const state::Hash32 current_id = anchor->revision_id;
  const bool carries_moves = carry && !carry->moves.empty();
  state::SharedState staged = anchor->staged;
  // Re-applied moves reshape the marked tree, so they need a state apart from the revision. It is
  // opened on the same id and leaves anchor->revision as the side to compare with.
  if (!staged && carries_moves) {
    auto fresh = co_await state::open_state_header(*repository.access, current_id);
    if (!fresh) co_return std::unexpected(std::move(fresh).error().context("Failed to deserialize revision state"));
    staged = std::move(*fresh);
  }
  // With no staged state and no moves to re-apply, the revision itself is marked, and both sides
  // of the target name one state.
  if (!staged) staged = anchor->revision;
  const state::Hash32 start_id = state_data::current_state_id(*staged);
  const DirtyStateTarget own{repository.access, repository.write_access, staged, anchor->revision};

  // 4. The carry. A failed carry drops the state: nothing of it is stored.
  bool carry_changed = false;
  if (carry && (!carry->moves.empty() || !carry->marks.empty())) {
    // The carry has a DirtyRun of its own, so its counts do not enter the summary logged for the
    // paths.
    auto context = co_await make_dirty_run_context(repository.working, own.access, own.write_access, own.marked,
                                                   own.revision, std::make_shared<DirtyRun>(), {}, false);
    if (!context) co_return std::unexpected(std::move(context).error());
    std::vector<const DirtyCarryMove*> not_reapplied;
    if (carries_moves) {
      // Moves go first because the marks need to know which of them could not be made again. The
      // list holds pointers into carry->moves, which has to stay in place until the marks are
      // done.
      auto moves = co_await remark_carried_moves(**context, carry->moves);
      if (!moves) co_return std::unexpected(std::move(moves).error());
      not_reapplied = std::move(*moves);
      // With 3 moves and 1 left over, 2 were made again and the state changed; with all 3 left
      // over the moves changed nothing.
      carry_changed = not_reapplied.size() < carry->moves.size();
    }
    if (!carry->marks.empty()) {
      auto marked = co_await remark_carried_dirty_marks(**context, carry->marks, not_reapplied);
      if (!marked) co_return std::unexpected(std::move(marked).error());
      carry_changed = carry_changed || *marked;
    }
  }

  // 5. Which paths go to which layer.
  auto layer_config = co_await repository.load_layer_config();
  if (!layer_config) co_return std::unexpected(std::move(layer_config).error().context("Failed to list layers"));
  const std::vector<config::Layer>& layers = layer_config->layers;
  SplitPaths split = split_paths_by_layer(kept, layers);
  std::vector<std::string> targets;
  // These make the repository's run pass over layer content, which step 8 marks instead.
  for (const auto& layer : layers) targets.push_back(layer.target_path);

  // 6-7. The repository's own run.
  auto final_id = co_await dirty_paths_in_state(repository.working, own, split.own, PathValue{}, targets, false);
  if (!final_id) co_return std::unexpected(std::move(final_id).error());
  // An unchanged id means the run stored nothing, yet the carry altered the state, so it is stored
  // here. When the run did store, the carry's changes went along in the same state.
  if (*final_id == start_id && carry_changed) {
    if (auto prepared = prepare_state_for_dirty_store(*staged, repository.write_access, current_id); !prepared)
      co_return std::unexpected(std::move(prepared).error().context("Failed to serialize staged revision state"));
    auto stored = co_await state::store_state(*staged, *repository.access);
    if (!stored) co_return std::unexpected(std::move(stored).error().context("Failed to serialize staged revision state"));
    final_id = *stored;
  }

  // 8. Each layer's run; its staged state is stored now, its record only
  // once the anchor is.
  struct LayerRecord {
    // Position in the configuration, not in split.layers, which holds only the layers that got
    // paths.
    std::size_t index;
    state::Hash32 staged;
  };
  std::vector<LayerRecord> records;
  for (const LayerPaths& entry : split.layers) {
    const config::Layer& layer = layers[entry.layer];
    auto target_path = path::parse_repo_relative_path(layer.target_path);
    if (!target_path)
      co_return std::unexpected(state::StateErrorSet(std::move(target_path).error())
                                    .context(fill_message("Invalid layer target path {}", layer.target_path)));
    auto source_path = path::parse_repo_relative_path(layer.source_path);
    if (!source_path)
      co_return std::unexpected(state::StateErrorSet(std::move(source_path).error())
                                    .context(fill_message("Invalid layer source path {}", layer.source_path)));
    auto states = co_await repository.resolve_layer_state(layer);
    if (!states) co_return std::unexpected(std::move(states).error().context("Failed to deserialize layer state"));
    // Taken before marking, to be the base of the state stored below.
    const state::Hash32 opened_id = state_data::current_state_id(*states->staged);
    const DirtyStateTarget target{states->access, states->write_access, states->staged, states->current};
    // The layer's repository paths lie below its source path; the working
    // copy shows them below its target path, where they are read.
    std::vector<PathValue> working_paths;
    for (const PathValue& path : entry.paths) working_paths.push_back(join_below(path::path_ref_as_str(*target_path), path));
    // No layer targets are passed, since this run has to mark the very content that the
    // repository's run leaves out.
    auto run = co_await run_dirty_paths(repository.working, target, entry.paths, working_paths, *source_path, {}, false);
    if (!run) co_return std::unexpected(std::move(run).error());
    // The test is on the state, not on this run's count: marks from before are enough to have it
    // stored again.
    if (!states->staged->dirty()) {
      log_info(fill_message("No dirty markers for layer at {}", layer.target_path));
      continue;
    }
    auto stored = co_await store_dirtied_state(*states->staged, *states->access, states->write_access, opened_id,
                                               "Failed to serialize layer staged revision state");
    if (!stored) co_return std::unexpected(std::move(stored).error());
    // A record is due only when the id differs from the one in the configuration.
    if (*stored != layer.staged && !layer_records_off()) records.push_back({entry.layer, *stored});
    log_info(fill_message("Dirtied {} paths in layer at {}, staged {}", (*run)->total(), layer.target_path,
                         state::hex_lower(*stored)));
  }

  // 9. The anchor, then the layer records that follow it.
  if (*final_id != current_id && *final_id != start_id) {
    if (auto stored = co_await repository.anchors->store(*final_id); !stored)
      co_return std::unexpected(std::move(stored).error().context("Failed to serialize staged anchor"));
  }
  // Reached only once the anchor is stored or needs no change. A failure here returns an error,
  // but the anchor and the records already saved stay.
  for (const LayerRecord& record : records) {
    if (auto saved = co_await repository.save_layer_staged_state(record.index, layers[record.index], record.staged); !saved)
      co_return std::unexpected(std::move(saved).error().context("Failed to store layer staged state"));
  }
  co_return *final_id;
}

asio::awaitable<StateResult<state::Hash32>> mark_dirty_paths(const DirtyRepository& repository,
                                                             std::vector<PathValue> paths,
                                                             const std::optional<DirtyCarry>& carry) {
  // Both hooks are optional. If the start fails, nothing is marked and the finish hook is not
  // called.
  if (repository.start_filesystem_operation) {
    if (auto started = co_await repository.start_filesystem_operation(); !started)
      co_return std::unexpected(std::move(started).error().context("Failed to start filesystem operation"));
  }
  auto result = co_await apply_dirty_paths_to_staged_state(repository, std::move(paths), carry);
  // Runs after a failed apply too, so a started operation is finished in either case.
  if (repository.finish_filesystem_operation) {
    auto finished = co_await repository.finish_filesystem_operation();
    // An error from the marking takes precedence: if both fail, the finish error is dropped and
    // result is returned.
    if (!finished && result)
      co_return std::unexpected(std::move(finished).error().context("Failed to finish filesystem operation"));
  }
  co_return result;
}

}  // namespace vossel::dirty
