#include "vossel/unstage/unstage_run.hpp"

#include <algorithm>
#include <asio/this_coro.hpp>
#include <chrono>
#include <optional>

#include "unstage_walk.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/config/layer_config.hpp"
#include "vossel/layer/layer_config.hpp"
#include "vossel/path/parse_path.hpp"
#include "vossel/repository/anchors.hpp"
#include "vossel/repository/file_probe.hpp"
#include "vossel/repository/user_paths.hpp"
#include "vossel/working_copy/fs/filesystem_provider.hpp"
#include "vossel/state/dirty_links.hpp"
#include "vossel/state/node_cursor.hpp"
#include "vossel/state/node_discard.hpp"
#include "vossel/state/node_sweep.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/storage/execution_context.hpp"
#include "vossel/storage/periodic_ticker.hpp"
#include "vossel/state/task_group.hpp"
#include "vossel/write/stored_fragment.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::unstage {

namespace {

namespace nf = state::node_flags;

// Header flag bits of a staged state that records a merge in progress.
constexpr std::uint32_t kMergeInProgressFlags = 0x1C;

constexpr auto kProgressPeriod = std::chrono::seconds(1);

void log_info(std::string_view target, const std::string& message) {
  if (base::log_enabled(base::kLogInfo)) base::emit_vossel_log_message(base::kLogInfo, target, message);
}

template <class T, class E>
UnstageResult<T> with_context(std::expected<T, E>&& result, std::string_view message,
                              std::source_location loc = std::source_location::current()) {
  return error_set::add_context<UnstageError>(std::move(result), message, loc);
}

void emit_counters(storage::EngineEventKind kind, const UnstageCounters& counters) {
  storage::emit_engine_event(storage::make_engine_event(kind, UnstageCountersEvent{counters.snapshot()}));
}

bool call_is_dry_run() {
  auto context = storage::try_current_execution_context();
  return context && context->dry_run;
}

bool call_is_forced() {
  auto context = storage::try_current_execution_context();
  return context && context->filter_bypass;
}

// How a walk over one staged tree ends: the contexts of its last two steps
// (they tell whose staged state failed) and whether the call stops before
// them because it may not write.
struct SettleRules {
  std::string_view check_context;
  std::string_view store_context;
  bool writes_forbidden = false;
};

constexpr std::string_view kStoreRepositoryContext = "Failed to serialize staged revision state";

SettleRules repository_rules() { return {"Failed to find subnode", kStoreRepositoryContext, false}; }

// A layer records nothing in a dry run nor when the call turns layer
// records off, so its staged state is not even stored then.
SettleRules layer_rules() {
  auto context = storage::try_current_execution_context();
  return {"Failed to check staged and dirty nodes", "Failed to serialize layer staged revision state",
          context && (context->dry_run || context->layer_records_off)};
}

// What a walk over one staged tree leaves to store: nothing, the empty
// anchor (nothing staged or dirty remains), or a new staged state.
struct Settled {
  enum Kind { Unchanged, Cleared, Stored } kind = Unchanged;
  state::Hash32 address{};
};

// Stores the staged state as built on `base_id`; gives its address.
asio::awaitable<UnstageResult<state::Hash32>> store_staged_tree(state::State& staged, const state::StoreAccess& access,
                                                              const state::Hash32& base_id,
                                                              std::string_view context) {
  staged.mark_dirty();
  state::base_state_on_reference(staged, base_id);
  auto swept = with_context(co_await state::sweep_detached_nodes(staged, access), "Failed to free the detached slots");
  if (!swept) co_return std::unexpected(std::move(swept).error());
  co_return with_context(co_await state::store_state(staged, access), context);
}

// Runs the walk of one path as its own task, reporting the counters at once
// and then every second until the task ends.
// The ticker owns the counters it reads: a dropped call stops it without
// waiting, so a tick still running must not reach into a frame.
asio::awaitable<UnstageResult<void>> run_path_task(std::shared_ptr<detail::UnstageWalk> walk, std::string path) {
  auto executor = co_await asio::this_coro::executor;
  auto call = storage::try_current_execution_context();
  auto report = [counters = walk->counters, call] {
    if (call)
      storage::send_engine_event_if_admitted(
          *call, storage::make_engine_event(storage::EngineEventKind::UnstageProgress, UnstageCountersEvent{counters->snapshot()}),
          std::nullopt);
  };
  report();
  auto ticker = storage::PeriodicTicker::start(executor, kProgressPeriod, report);
  state::TaskGroup<UnstageResult<void>> task(executor);
  // The task holds the walk, so its inputs live as long as it runs.
  auto body = [](std::shared_ptr<detail::UnstageWalk> w, std::string p) -> asio::awaitable<UnstageResult<void>> {
    co_return co_await detail::unstage_path_task(*w, std::move(p));
  };
  task.spawn(body(std::move(walk), std::move(path)));
  auto done = co_await task.next();
  co_await ticker.stop();
  if (!done || !*done) {
    const std::string fault = done ? done->fault : std::string("task was lost");
    co_return std::unexpected(UnstageError::internal(fault).context("Recursion task failed"));
  }
  co_return std::move(**done);
}

// Walks `paths` in `staged` (built on `base`, stored at `base_id`) one path
// task after the other, then discards what the walks collected, settles the
// links they passed and stores the staged state when it changed. Nothing
// names the new state yet: the caller does that last. With writes
// forbidden by `rules` it stops once the links are settled. With
// `paths_on_disk` the paths name working-copy entries and take the disk's
// letter case. The paths lie in the working copy below `disk_root` as they
// lie in the tree below `tree_root` (a layer's folders).
asio::awaitable<UnstageResult<Settled>> unstage_tree(repository::SharedRepository repository,
                                                     std::shared_ptr<const state::StoreAccess> access,
                                                     const filter::RepositoryFilter* filter, state::SharedState staged,
                                                     state::SharedState base, const state::Hash32& base_id,
                                                     const std::vector<std::string>& paths,
                                                     const UnstageRequest& request, const SettleRules& rules,
                                                     const std::shared_ptr<UnstageCounters>& counters, bool paths_on_disk,
                                                     std::string tree_root = {}, std::string disk_root = {}) {
  const bool merging = (staged->header().flags & kMergeInProgressFlags) != 0;
  DiscardMap discards;
  LinkedStateMap linked;
  auto walk = std::make_shared<detail::UnstageWalk>();
  walk->repository = repository;
  walk->access = access;
  walk->filter = filter;
  walk->staged = staged;
  walk->base = std::move(base);
  walk->options = request.options;
  walk->link_services = request.link_services;
  walk->forced = call_is_forced();
  if (filter != nullptr) walk->probe = repository::make_file_probe(*repository);
  walk->counters = counters;
  walk->discards = &discards;
  walk->linked = &linked;
  walk->paths_on_disk = paths_on_disk;
  walk->tree_root = std::move(tree_root);
  walk->disk_root = std::move(disk_root);
  auto walked = co_await working_copy::run_filesystem_operation(
      repository->record->provider,
      [&](std::shared_ptr<working_copy::FilesystemOperation> operation) -> asio::awaitable<UnstageResult<void>> {
        walk->operation = std::move(operation);
        // One path at a time: the next task starts once the previous ended.
        for (const auto& path : paths) {
          log_info(kUnstageLogTarget, "Unstage options: " + unstage_options_text(request.options));
          auto done = co_await run_path_task(walk, path);
          if (!done) co_return std::unexpected(std::move(done).error());
        }
        co_return UnstageResult<void>{};
      });
  if (!walked) co_return std::unexpected(std::move(walked).error());

  // Collected nodes go first, then the links, so that what is left tells
  // whether anything stays staged.
  auto discarded = co_await detail::discard_collected_nodes(*walk, discards, linked);
  if (!discarded) co_return std::unexpected(std::move(discarded).error());
  auto links = co_await detail::store_linked_staged_states(*walk, linked);
  if (!links) co_return std::unexpected(std::move(links).error());
  if (rules.writes_forbidden) co_return Settled{};

  if (!merging) {
    auto marked = with_context(
        co_await state::any_child_matches(*staged, *access, state::ROOT_NODE,
                                          [](const state::Node& n) { return (n.flags & (nf::Dirty | nf::Staged)) != 0; }),
        rules.check_context);
    if (!marked) co_return std::unexpected(std::move(marked).error());
    if (!*marked) {
      log_info(kUnstageLogTarget, "Unstaged all, clean by removing staged state anchor");
      co_return Settled{Settled::Cleared, {}};
    }
  }
  if (!walk->modified && !*discarded && !*links) {
    log_info(kUnstageLogTarget, "Nothing unstaged or nothing remains staged, not serializing new staged state and anchor");
    co_return Settled{};
  }
  auto stored = co_await store_staged_tree(*staged, *access, base_id, rules.store_context);
  if (!stored) co_return std::unexpected(std::move(stored).error());
  co_return Settled{Settled::Stored, *stored};
}

void emit_state_stored(const state::RepositoryId& repository, const state::Hash32& address) {
  storage::emit_engine_event(storage::make_engine_event(storage::EngineEventKind::UnstageStateStored,
                                                        UnstageStateStoredEvent{repository, address}));
}

std::string anchor_text(const state::Hash32& anchor) { return error_set::to_lower_hex(anchor.data(), anchor.size()); }

// Opens the state `anchor` names; a failure names that anchor.
asio::awaitable<UnstageResult<state::SharedState>> open_anchored_state(const repository::Repository& repository,
                                                                      const state::Hash32& anchor) {
  co_return error_set::add_context_with<UnstageError>(co_await state::open_state_header(*repository.access, anchor),
                                                     [&] { return "Failed to deserialize revision state " + anchor_text(anchor); });
}

// The repository's share of the run.
asio::awaitable<UnstageResult<void>> unstage_repository(repository::SharedRepository repository,
                                                        const std::vector<std::string>& paths,
                                                        const UnstageRequest& request, const std::shared_ptr<UnstageCounters>& counters) {
  auto anchor = co_await repository::load_current_anchor_id(*repository);
  if (!anchor) co_return std::unexpected(UnstageError(std::move(anchor).error()).context("Failed to deserialize current revision anchor"));
  // An unreadable staged anchor counts as none, as an absent one does.
  auto staged_id = co_await repository::load_staged_anchor(*repository);
  std::optional<state::Hash32> staged_address;
  if (staged_id && *staged_id) staged_address = repository::copy_optional_hash_pair(anchor->anchor, **staged_id);
  if (!staged_address) {
    log_info(kUnstageLogTarget, "No staged state when unstaging, nothing to do");
    co_return UnstageResult<void>{};
  }
  auto current = co_await open_anchored_state(*repository, anchor->anchor);
  if (!current) co_return std::unexpected(std::move(current).error());
  auto staged = co_await open_anchored_state(*repository, *staged_address);
  if (!staged) co_return std::unexpected(std::move(staged).error());
  auto settled = co_await unstage_tree(repository, repository->access, repository->filter.get(), *staged, *current,
                                       anchor->anchor, paths, request, repository_rules(), counters, true);
  if (!settled) co_return std::unexpected(std::move(settled).error());
  // The anchor moves last, so a failure before leaves the previous one.
  if (settled->kind == Settled::Unchanged || call_is_dry_run()) {
    if (settled->kind == Settled::Stored) emit_state_stored(repository->id(), settled->address);
    co_return UnstageResult<void>{};
  }
  if (settled->kind == Settled::Cleared) {
    // A failed clear is the call's failure: the anchor still names the
    // staged state of before, so nothing of it is lost.
    auto cleared = with_context(co_await repository::store_staged_anchor_call(*repository),
                                "Failed to serialize staged anchor");
    if (!cleared) co_return std::unexpected(std::move(cleared).error());
    log_info(kUnstageLogTarget, "Nothing unstaged or nothing remains staged, not serializing new staged state and anchor");
    co_return UnstageResult<void>{};
  }
  auto anchored = with_context(co_await repository::store_staged_anchor(*repository, settled->address),
                               "Failed to serialize staged anchor");
  if (!anchored) co_return std::unexpected(std::move(anchored).error());
  emit_state_stored(repository->id(), settled->address);
  co_return UnstageResult<void>{};
}

// A layer's share: the same walk in the layer's own staged state; the
// layer list records the new staged state.
// The layer is looked up again by its identity, not its place: a writer may
// have reordered the list since the paths were shared out.
asio::awaitable<UnstageResult<void>> unstage_layer(repository::SharedRepository repository, const config::Layer& wanted,
                                                   const std::vector<std::string>& paths,
                                                   const UnstageRequest& request, const std::shared_ptr<UnstageCounters>& counters) {
  auto loaded = co_await config::load_engine_layer_config(repository->engine_folder);
  if (!loaded) co_return std::unexpected(UnstageError(std::move(loaded).error()).context("Failed to list layers"));
  const config::Layer* found = layer::find_layer(*loaded, wanted.repository, wanted.target_path);
  if (found == nullptr)
    co_return std::unexpected(UnstageError::internal("The layer list changed during the call").context("Failed to list layers"));
  const config::Layer& layer = *found;
  if (!layer::has_pending_staged(layer)) {
    if (base::log_enabled(base::kLogDebug))
      base::emit_vossel_log_message(base::kLogDebug, kUnstageLogTarget,
                                    "Layer at " + layer.target_path + " holds no staged state, nothing to unstage");
    co_return UnstageResult<void>{};
  }
  // The layer's staged tree holds the layer repository's paths: the
  // working copy's paths below the layer folder lie below its source path.
  auto source = path::parse_repo_relative_path(layer.source_path);
  if (!source)
    co_return std::unexpected(UnstageError(std::move(source).error()).context("Invalid layer source path " + layer.source_path));
  const std::string source_text(path::path_ref_as_str(*source));
  std::vector<std::string> layer_paths;
  layer_paths.reserve(paths.size());
  for (const std::string& path : paths)
    layer_paths.push_back(source_text.empty() ? path : path.empty() ? source_text : source_text + "/" + path);
  auto access = state::local_store_access(repository->record->stores.immutable, layer.repository);
  auto current = co_await state::open_state_header(*access, layer.current);
  if (!current) co_return std::unexpected(UnstageError(std::move(current).error()).context("Failed to deserialize layer state"));
  auto staged = co_await state::open_state_header(*access, layer.staged);
  if (!staged) co_return std::unexpected(UnstageError(std::move(staged).error()).context("Failed to deserialize layer state"));
  // The repository's filter speaks of repository paths, not the layer's.
  // A call that may not write stores and records nothing and tells of no
  // new state: the walk then ends as unchanged.
  auto settled = co_await unstage_tree(repository, access, nullptr, *staged, *current, layer.current, layer_paths,
                                       request, layer_rules(), counters, false, source_text, layer.target_path);
  if (!settled) co_return std::unexpected(std::move(settled).error());
  if (settled->kind == Settled::Unchanged) co_return UnstageResult<void>{};
  // Written under the configuration lock, so a concurrent writer's change
  // to another layer is not lost.
  const config::CallSettings settings;
  auto saved = co_await layer::store_layer_staged_revision(repository->engine_folder, layer.target_path,
                                                           layer.repository, settled->address, settings);
  if (!saved) co_return std::unexpected(UnstageError(std::move(saved).error()).context("Failed to store layer staged state"));
  // The layer's new staged state, all zero when nothing stays staged.
  emit_state_stored(layer.repository, settled->address);
  co_return UnstageResult<void>{};
}

}  // namespace

std::string unstage_options_text(const UnstageOptions& options) {
  return std::string("UnstageOptions { single_node: ") + (options.single_node ? "true" : "false") +
         ", discard_local: " + (options.discard_local ? "true" : "false") + " }";
}

std::array<std::uint64_t, 5> UnstageCounters::snapshot() const {
  std::array<std::uint64_t, 5> out{nodes_unstaged.load(std::memory_order_relaxed),
                                   adds_discarded.load(std::memory_order_relaxed),
                                   files_unstaged.load(std::memory_order_relaxed),
                                   extra_count.load(std::memory_order_relaxed), 0};
  out[4] = out[0] + out[1] + out[2] + out[3];
  return out;
}

void DiscardMap::add(const state::RepositoryId& repository, state::NodeId node, std::shared_ptr<LinkedStateEntry> via) {
  std::lock_guard guard(lock_);
  Batch& batch = nodes_[{repository, reinterpret_cast<std::uintptr_t>(via.get())}];
  if (batch.nodes.empty()) {
    batch.repository = repository;
    batch.via = std::move(via);
  }
  batch.nodes.push_back(node);
}

std::vector<DiscardMap::Batch> DiscardMap::take() {
  std::lock_guard guard(lock_);
  std::vector<Batch> out;
  out.reserve(nodes_.size());
  for (auto& [key, batch] : nodes_) out.push_back(std::move(batch));
  nodes_.clear();
  return out;
}

std::shared_ptr<LinkedStateEntry> LinkedStateMap::find(const Key& key) const {
  std::lock_guard guard(lock_);
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : it->second;
}

std::shared_ptr<LinkedStateEntry> LinkedStateMap::upsert(const Key& key, std::shared_ptr<LinkedStateEntry> entry) {
  std::lock_guard guard(lock_);
  return entries_.try_emplace(key, std::move(entry)).first->second;
}

std::shared_ptr<LinkedStateEntry> LinkedStateMap::find_repository(const state::RepositoryId& repository) const {
  std::lock_guard guard(lock_);
  for (const auto& [key, entry] : entries_)
    if (std::get<0>(key) == repository) return entry;
  return nullptr;
}

std::vector<std::shared_ptr<LinkedStateEntry>> LinkedStateMap::deepest_first() const {
  std::vector<std::shared_ptr<LinkedStateEntry>> out;
  {
    std::lock_guard guard(lock_);
    for (const auto& [key, entry] : entries_) out.push_back(entry);
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->depth > b->depth; });
  return out;
}

void emit_path_unstaged(std::string_view path, std::uint32_t mark) {
  storage::emit_engine_event(storage::make_engine_event(storage::EngineEventKind::PathUnstaged,
                                                        PathUnstagedEvent{storage::EventText::copy(path), mark}));
}

asio::awaitable<UnstageResult<void>> unstage_paths(repository::SharedRepository repository, UnstageRequest request) {
  auto resolved = repository::resolve_user_paths(*repository, request.paths);
  if (!resolved) co_return std::unexpected(UnstageError(std::move(resolved).error()));
  std::vector<std::string> paths;
  paths.reserve(resolved->size());
  for (const auto& relative : *resolved) paths.emplace_back(path::path_ref_as_str(relative));
  // A missing layer list is no layer; one that cannot be read fails the call:
  // taken as empty, paths inside layers would be unstaged nowhere.
  auto layers = co_await config::load_engine_layer_config(repository->engine_folder);
  if (!layers) co_return std::unexpected(UnstageError(std::move(layers).error()).context("Failed to list layers"));
  const std::vector<config::Layer> layer_list = std::move(layers->layers);
  const repository::PathShares shares = repository::partition_paths_by_layer(paths, layer_list);
  std::uint64_t count = shares.repository.size();
  for (const auto& list : shares.layers) count += list.size();
  storage::emit_engine_event(
      storage::make_engine_event(storage::EngineEventKind::UnstageStarted, UnstageStartedEvent{count}));
  const auto counters = std::make_shared<UnstageCounters>();
  if (!shares.repository.empty()) {
    auto done = co_await unstage_repository(repository, shares.repository, request, counters);
    if (!done) co_return std::unexpected(std::move(done).error());
  }
  for (std::size_t i = 0; i < shares.layers.size(); ++i) {
    if (shares.layers[i].empty()) continue;
    auto done = co_await unstage_layer(repository, layer_list[i], shares.layers[i], request, counters);
    if (!done) co_return std::unexpected(std::move(done).error());
  }
  emit_counters(storage::EngineEventKind::UnstageFinished, *counters);
  co_return UnstageResult<void>{};
}

}  // namespace vossel::unstage
