/*
 * Runs a reset from the user's paths to the stored result. The paths are split between the
 * repository and its layers, the target and working states are opened, and a walk and a file
 * consumer work side by side within one filesystem operation, joined by a bounded channel. Checks
 * and plans come first, so that bad input ends the run before that operation begins. Working
 * states change in memory during the walk and are stored only after the operation has succeeded,
 * first the repository's and then each layer's.
 */
#include "vossel/reset/reset_run.hpp"


#include "reset_support.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/config/layer_config.hpp"
#include "vossel/layer/layer_config.hpp"
#include "vossel/path/parse_path.hpp"
#include "vossel/repository/anchors.hpp"
#include "vossel/repository/user_paths.hpp"
#include "vossel/reset/file_consumer.hpp"
#include "vossel/reset/reset_paths.hpp"
#include "vossel/reset/staged_links.hpp"
#include "vossel/working_copy/fs/filesystem_provider.hpp"
#include "vossel/state/link_list.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/state/task_group.hpp"
#include "vossel/storage/execution_context.hpp"
#include "vossel/storage/periodic_ticker.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::reset {

namespace {

using error_set::FileResetError;

template <class E>
std::unexpected<FileResetError> failed(E error, std::string_view context) {
  // Converts whichever error type the caller has into the reset's own and attaches the context to
  // it.
  return std::unexpected(FileResetError(std::move(error)).context(context));
}

template <class T, class E>
ResetResult<T> with_context(std::expected<T, E> result, std::string_view context) {
  if (!result) return failed(std::move(result).error(), context);
  // A void result has no value to move out, so it needs a branch of its own.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

void emit_counts(std::uint32_t kind, const ResetCounts& counts, const storage::ExecutionContext* call) {
  storage::EngineEvent event{kind, std::any(counts)};
  // With a call given, the event goes to that call's context, which the ticker needs because it
  // may fire on another thread. Without one, the event takes the ordinary route of the current
  // call.
  if (call != nullptr) {
    storage::send_engine_event_if_admitted(*call, std::move(event), std::nullopt);
  } else {
    storage::emit_engine_event(std::move(event));
  }
}

bool dry_run() {
  auto context = storage::try_current_execution_context();
  // With no execution context the answer is false, so the run writes for real.
  return context && context->dry_run;
}

asio::awaitable<ResetResult<std::vector<path::VosselPath>>> link_mount_paths(state::State& working,
                                                                             const state::StoreAccess& access) {
  std::vector<path::VosselPath> out;
  auto links = co_await state::get_state_data(working, access);
  if (!links) co_return failed(std::move(links).error(), "Failed to list staged links");
  for (const auto& link : *links) {
    auto mount = co_await state::get_state_node_path_value(working, access, link.local_node);
    if (!mount) co_return failed(std::move(mount).error(), "listing staged link nodes");
    // A link whose path resolves to the root is left out, so the list holds only mounts below it.
    if (!mount->is_root()) out.push_back(std::move(*mount));
  }
  co_return out;
}

asio::awaitable<ResetResult<state::SharedState>> open_target(const repository::Repository& repository,
                                                            const std::optional<std::string>& revision,
                                                            const ResetRunOptions& options,
                                                            const state::Hash32& current_id, bool& is_current) {
  state::Hash32 address = current_id;
  // A missing and an empty revision mean the same: the current one, which needs no resolver.
  if (revision && !revision->empty()) {
    // A named revision cannot be looked up without a resolver, so it is reported as not found.
    if (!options.resolve_revision)
      co_return std::unexpected(FileResetError::make(error_set::RevisionNotFound{*revision}).context("target revision not found"));
    auto resolved = co_await options.resolve_revision(*revision);
    if (!resolved) {
      const auto kind = resolved.error().kind();
      // Access errors keep their kind, so the caller can tell a refused login from a wrong name.
      // Every other failure to resolve is reported as revision not found.
      if (kind == error_set::KindId::NotAuthenticated || kind == error_set::KindId::NotAuthorized)
        co_return std::unexpected(FileResetError(std::move(resolved).error()).context("resolving the target revision"));
      co_return std::unexpected(FileResetError::make(error_set::RevisionNotFound{*revision}).context("target revision not found"));
    }
    address = *resolved;
  }
  // Decided by address, not by whether a revision was named: naming the revision that happens to
  // be current also counts as current.
  is_current = address == current_id;
  // Opened anew even for the current revision: the working state may be that
  // very state, and the walk must not see its own dirty marks as the target.
  co_return with_context(co_await state::open_state_header(*repository.access, address),
                         "Failed to deserialize revision state");
}

// Stores the working state when it still holds something dirty or staged,
// else clears the staged anchor.
asio::awaitable<ResetResult<void>> store_working_state(const repository::Repository& repository,
                                                       state::State& working) {
  // A state the run did not change leaves both the store and the anchor as they are.
  if (!working.dirty()) co_return ResetResult<void>{};
  auto marked = co_await holds_dirty_or_staged(working, *repository.access);
  if (!marked) co_return failed(std::move(marked).error(), "Failed deserializing state node block");
  // Placed after the scan, so a dry run still reports a state that cannot be read, but writes
  // nothing.
  if (dry_run()) co_return ResetResult<void>{};
  if (*marked) {
    // The state goes into the store before the anchor names it; the other way round, a failure in
    // between would leave the anchor pointing at a state that was never stored.
    auto stored = co_await state::store_state(working, *repository.access);
    if (!stored) co_return failed(std::move(stored).error(), "Failed deserializing state node block");
    co_return with_context(co_await repository::store_staged_anchor(repository, *stored),
                           "Failed deserializing state node block");
  }
  const state::Hash32 none{};
  co_return with_context(co_await repository::store_staged_anchor(repository, none),
                         "Failed deserializing state node block");
}

// `rest` below `base`, both repository-relative texts ("" is the root).
path::VosselPath joined_path(std::string_view base, const std::string& rest) {
  // "libs/ui" with "a.txt" gives "libs/ui/a.txt". An empty side adds no slash: "" with "a.txt"
  // gives "a.txt", and "libs/ui" with "" gives "libs/ui".
  if (base.empty()) return path::vossel_path_value_from_str(rest);
  if (rest.empty()) return path::vossel_path_value_from_str(base);
  return path::vossel_path_value_from_str(std::string(base) + "/" + rest);
}

// The layer's share of the run: its paths on both sides, and its states as
// the layer list names them (the staged one when it has one pending, else
// the current one, opened apart from the target so the walk does not see its
// own marks in it).
asio::awaitable<ResetResult<LayerResetPlan>> plan_layer_reset(const repository::Repository& repository,
                                                              const config::Layer& layer,
                                                              const std::vector<std::string>& paths) {
  auto target_path = path::parse_repo_relative_path(layer.target_path);
  if (!target_path) co_return failed(std::move(target_path).error(), "Invalid layer target path " + layer.target_path);
  auto source_path = path::parse_repo_relative_path(layer.source_path);
  if (!source_path) co_return failed(std::move(source_path).error(), "Invalid layer source path " + layer.source_path);
  LayerResetPlan plan;
  plan.layer = layer;
  plan.mount = *target_path;
  const std::string_view target_text = path::path_ref_as_str(*target_path);
  const std::string_view source_text = path::path_ref_as_str(*source_path);
  // Each path gets a disk side and a state side. With target "libs/ui" and source "src", the rest
  // "a.txt" becomes "libs/ui/a.txt" on disk and "src/a.txt" in the layer's state.
  for (const auto& rest : paths) plan.paths.push_back({joined_path(target_text, rest), joined_path(source_text, rest)});

  // The layer's nodes are read from this repository's immutable store, but under the layer's own
  // repository id.
  auto access = state::local_store_access(repository.record->stores.immutable, layer.repository);
  auto target = co_await state::open_state_header(*access, layer.current);
  if (!target) co_return failed(std::move(target).error(), "Failed to deserialize layer state");
  auto working = co_await state::open_state_header(*access, layer::has_pending_staged(layer) ? layer.staged : layer.current);
  if (!working) co_return failed(std::move(working).error(), "Failed to deserialize layer state");
  // Loaded for its block count, which the walk takes along with the working state.
  auto tree = co_await state::load_state_tree_header(**working, *access);
  if (!tree) co_return failed(std::move(tree).error(), "Failed to deserialize layer state");

  auto walk_repository = std::make_shared<ResetRepository>();
  walk_repository->access = access;
  walk_repository->working_tree = repository.working_tree.string();
  walk_repository->name = repository.name;
  // The repository's filter and recorded times speak of its own paths and
  // store partition, not the layer's.
  walk_repository->key_form.repository_id = layer.repository;
  walk_repository->layer_mount = plan.mount;
  plan.repository = std::move(walk_repository);
  plan.target = std::move(*target);
  plan.working = std::move(*working);
  plan.working_block_count = tree->block_count;
  co_return plan;
}

// Stores a layer state the walk changed and records it in the layer list:
// the stored state while something in it is still dirty or staged, else
// none (the layer shows its current revision again).
asio::awaitable<ResetResult<void>> store_layer_state(const repository::Repository& repository,
                                                     const LayerResetPlan& plan) {
  auto context = storage::try_current_execution_context();
  // A call that keeps out of layer records leaves the layer list untouched, even if the walk
  // changed the state.
  if (context && context->layer_records_off) co_return ResetResult<void>{};
  // An unchanged state keeps its present entry in the layer list, a pending staged revision
  // included.
  if (!plan.working->dirty()) co_return ResetResult<void>{};
  auto marked = co_await holds_dirty_or_staged(*plan.working, *plan.repository->access);
  if (!marked) co_return failed(std::move(marked).error(), "Failed to check staged and dirty nodes");
  if (dry_run()) co_return ResetResult<void>{};
  state::Hash32 address{};
  if (*marked) {
    // As with the repository's own state, it is stored first and only then named in the layer
    // list.
    auto stored = co_await state::store_state(*plan.working, *plan.repository->access);
    if (!stored) co_return failed(std::move(stored).error(), "Failed to serialize layer staged revision state");
    address = *stored;
  }
  // Written under the configuration lock, so a concurrent writer's change
  // to another layer is not lost.
  const config::CallSettings settings;
  co_return with_context(co_await layer::store_layer_staged_revision(repository.engine_folder, plan.layer.target_path,
                                                                     plan.layer.repository, address, settings),
                         "Failed to store layer staged state");
}

}  // namespace

asio::awaitable<ResetResult<ResetCounts>> reset_paths_to_revision(repository::SharedRepository repository,
                                                                  VosselFileResetArgs args, ResetRunOptions options) {
  // The run ends by storing the working state and its anchor; a handle that
  // cannot store them must not rewrite the files first.
  if (!repository->may_write()) co_return std::unexpected(FileResetError::internal("reset requires write access"));
  const std::string working_tree = repository->working_tree.string();
  // Paths outside the working tree are reported and skipped, not failed.
  auto resolved = repository::resolve_user_paths(*repository, args.paths);
  if (!resolved) co_return std::unexpected(FileResetError::internal(resolved.error().display()));

  auto layers = co_await config::load_engine_layer_config(repository->engine_folder);
  if (!layers) co_return failed(std::move(layers).error(), "Failed to list layers");
  std::vector<std::string> layer_targets;
  // Taken from every layer, not just those with requested paths, because a purge needs to know all
  // the mounts.
  for (const auto& layer : layers->layers) layer_targets.push_back(layer.target_path);
  std::vector<std::string> texts;
  texts.reserve(resolved->size());
  for (const auto& p : *resolved) texts.emplace_back(path::path_ref_as_str(p));
  const repository::PathShares shares = repository::partition_paths_by_layer(texts, layers->layers);
  // The repository's share is an ordered subsequence of the resolved paths.
  std::vector<path::VosselPath> paths;
  // Walks both lists in step and moves out the matches. With resolved paths a, lib/x, b and the
  // share a, b, index 0 matches a, lib/x is skipped and index 2 matches b. The comparison uses
  // `texts`, which holds its own copies, so moving from `resolved` does not disturb it.
  for (std::size_t i = 0, next = 0; i < resolved->size() && next < shares.repository.size(); ++i) {
    if (texts[i] != shares.repository[next]) continue;
    paths.push_back(std::move((*resolved)[i]));
    ++next;
  }
  for (std::size_t i = 0; i < shares.layers.size(); ++i) {
    // Layers without requested paths do not stand in the way of an explicit revision. The check
    // comes before the links are unstaged, so a refused run has changed nothing.
    if (shares.layers[i].empty() || !args.revision || args.revision->empty()) continue;
    // A layer shows the revision its own list names, which no revision of
    // this repository chooses.
    co_return std::unexpected(FileResetError::internal("Unable to reset a path in layer " +
                                                       layers->layers[i].target_path + " to an explicit revision"));
  }

  // Must come before the anchor is loaded, so that the run starts from the staged state as this
  // step leaves it.
  auto links_unstaged = co_await unstage_staged_links(repository, args.paths, options.link_services);
  if (!links_unstaged) co_return std::unexpected(std::move(links_unstaged).error());

  auto anchor = co_await repository::load_current_anchor_state(*repository);
  if (!anchor) co_return failed(std::move(anchor).error(), "Failed to deserialize revision state");
  // The staged state is the working copy's own view when there is one; otherwise the working copy
  // is taken to match the current revision.
  state::SharedState working = anchor->staged ? anchor->staged : anchor->current;
  bool target_is_current = false;
  auto target = co_await open_target(*repository, args.revision, options, anchor->current_id, target_is_current);
  if (!target) co_return std::unexpected(std::move(target).error());

  // Carries the number of paths as requested, including those that were skipped for lying outside
  // the working tree.
  storage::emit_engine_event(storage::EngineEvent{kResetStartedEvent, std::any(std::uint64_t{args.paths.size()})});

  // All layer plans are made before files are touched, so a layer whose path or state cannot be
  // read fails the run early.
  std::vector<LayerResetPlan> layer_plans;
  for (std::size_t i = 0; i < shares.layers.size(); ++i) {
    if (shares.layers[i].empty()) continue;
    auto plan = co_await plan_layer_reset(*repository, layers->layers[i], shares.layers[i]);
    if (!plan) co_return std::unexpected(std::move(plan).error());
    layer_plans.push_back(std::move(*plan));
  }

  auto context = build_reset_context(layer_targets, args.purge);
  // Parsing the mounts can fail only in a purge, since they are not parsed otherwise.
  if (!context) co_return std::unexpected(std::move(context).error());
  (*context)->directories_reset.fetch_add(*links_unstaged, std::memory_order_relaxed);
  // Times of the files this run writes; kept only when it goes back to the
  // current revision, whose records speak for the working copy.
  state::RecordsStore written_times;

  auto walk_repository = std::make_shared<ResetRepository>();
  walk_repository->access = repository->access;
  walk_repository->working_tree = working_tree;
  walk_repository->name = repository->name;
  walk_repository->filter = repository->filter;
  walk_repository->probe = options.probe;
  walk_repository->key_form.repository_id = repository->ids.repository;
  auto mounts = co_await link_mount_paths(*working, *repository->access);
  if (!mounts) co_return std::unexpected(std::move(mounts).error());
  walk_repository->link_mount_paths = std::move(*mounts);
  auto tree = co_await state::load_state_tree_header(*working, *repository->access);
  if (!tree) co_return failed(std::move(tree).error(), "Failed to deserialize revision state");

  auto realized = co_await working_copy::run_filesystem_operation(
      repository->record->provider,
      [&](std::shared_ptr<working_copy::FilesystemOperation> operation) -> asio::awaitable<ResetResult<void>> {
        // Thousands of small files: one sync of the file system at the end
        // costs far less than a flush per file.
        operation->sync_files_at_finish = true;
        auto [sender, receiver] = storage::make_bounded_channel<FileWorkItem>(kFileChannelCapacity);
        auto executor = co_await asio::this_coro::executor;
        state::TaskGroup<ResetResult<void>> consumer(executor);
        // Started before the walk: the channel is bounded, so without a reader the walk would
        // stall as soon as the channel was full.
        consumer.spawn(reset_file_consumer(std::move(receiver), *context, operation));
        // The counters at once and then every period; the events go to this
        // call whichever thread the ticker runs on.
        auto call = storage::try_current_execution_context();
        emit_counts(kResetProgressEvent, (*context)->counts(), call.get());
        // The callback holds its own handles to the context and the call, so both live as long as
        // the ticker may fire.
        auto ticker = storage::PeriodicTicker::start(executor, options.progress_period, [counted = *context, call] {
          emit_counts(kResetProgressEvent, counted->counts(), call.get());
        });

        WalkInputs inputs;
        inputs.provider = operation;
        inputs.repository = walk_repository;
        inputs.target = *target;
        inputs.working = working;
        inputs.working_block_count = tree->block_count;
        inputs.context = *context;
        // The sender is moved in, not copied. A copy left in this scope would keep the channel
        // open, and the wait for the consumer below would not end.
        inputs.files = std::move(sender);
        inputs.purge = args.purge;
        inputs.target_is_current = target_is_current;
        // The plans are copied, but their states are shared handles, so the marks the walk leaves
        // are visible when the layers are stored further down.
        auto walked = co_await reset_working_copy_paths(std::move(inputs), std::move(paths), layer_plans);

        ResetResult<void> consumed;
        // Awaited even when the walk failed, so that the work already queued is finished before
        // the operation ends. No outcome, or an empty one, means the task ended without a result
        // and becomes an error.
        if (auto outcome = co_await consumer.next(); outcome && *outcome) {
          consumed = std::move(**outcome);
        } else {
          consumed = std::unexpected(FileResetError::internal("Consumer task failed"));
        }
        // Stopped inside the operation, ahead of the finished event, so that progress does not
        // trail behind the final counts.
        co_await ticker.stop();
        // Full records are queued as store writes, while the short and bucket file ones become
        // cache updates.
        for (const auto& [key, time] : operation->modified_time_records.take_full())
          written_times.push_store_write(key, time);
        for (const auto& [key, time] : operation->modified_time_records.take_short())
          written_times.push_cache_update(key, time);
        for (const auto& [key, time] : operation->modified_time_records.take_bucket_file())
          written_times.push_cache_update(key, time);
        // If both sides failed, the walk's error is the one reported.
        if (!walked) co_return walked;
        co_return consumed;
      });
  // After a failure neither the working state nor any layer state is stored, although some files
  // may already have been rewritten.
  if (!realized) co_return std::unexpected(std::move(realized).error());

  const ResetCounts counts = (*context)->counts();
  // Totals add directories and files: 2 directories and 5 files are logged as "7 reset (2
  // directories, 5 files)".
  VOSSEL_LOG(base::kLogInfo, kResetLogTarget,
             "Reset complete: " + std::to_string(counts.directories_reset + counts.files_reset) + " reset (" +
                 std::to_string(counts.directories_reset) + " directories, " + std::to_string(counts.files_reset) +
                 " files), " + std::to_string(counts.directories_deleted + counts.files_deleted) + " deleted (" +
                 std::to_string(counts.directories_deleted) + " directories, " +
                 std::to_string(counts.files_deleted) + " files)");
  // No call is passed because this runs in the call's own context, unlike the ticker.
  emit_counts(kResetFinishedEvent, counts, nullptr);

  // Comes before the layers, and the first failure ends the run, so layers later in the list then
  // keep their old entries.
  auto stored = co_await store_working_state(*repository, *working);
  if (!stored) co_return std::unexpected(std::move(stored).error());
  for (const auto& plan : layer_plans) {
    auto layer_stored = co_await store_layer_state(*repository, plan);
    if (!layer_stored) co_return std::unexpected(std::move(layer_stored).error());
  }
  // For another revision, or without a probe, the collected times are simply dropped.
  if (target_is_current && options.probe) co_await state::store_modified_time_records(options.probe->records, written_times);
  co_return counts;
}

}  // namespace vossel::reset
