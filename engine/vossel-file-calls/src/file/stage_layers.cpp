#include "vossel/file_calls/stage_layers.hpp"

#include "vossel/layer/layer_config.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "path_staging.hpp"
#include "stage_log.hpp"
#include "vossel/config/layer_config.hpp"
#include "vossel/dirty/dirty_clear.hpp"
#include "vossel/dirty/staged_carry.hpp"
#include "vossel/file_calls/stage_paths.hpp"
#include "vossel/link/staged_links.hpp"
#include "vossel/repository/anchors.hpp"
#include "vossel/working_copy/fs/filesystem_provider.hpp"
#include "vossel/stage/stage_entry.hpp"
#include "vossel/stage/staging_events.hpp"
#include "vossel/state/dirty_links.hpp"
#include "vossel/state/link_list.hpp"
#include "vossel/state/node_discard.hpp"
#include "vossel/state/node_sweep.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/state_data/state_snapshot.hpp"
#include "vossel/storage/execution_context.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::file {

namespace {

using error_set::StageError;
using stage::StageResult;

// Flag bits of a staged state that say it holds something besides its
// nodes (a second address and merge records); such a state is never empty.
constexpr std::uint32_t kStateContentFlags = 0x1C;

bool call_is_dry_run() {
  auto context = storage::try_current_execution_context();
  return context && context->dry_run;
}

bool call_keeps_layer_records() {
  auto context = storage::try_current_execution_context();
  return !context || (!context->dry_run && !context->layer_records_off);
}

template <class T, class E>
StageResult<T> with_context(std::expected<T, E>&& result, std::string_view message,
                            std::source_location loc = std::source_location::current()) {
  return error_set::add_context<StageError>(std::move(result), message, loc);
}

asio::awaitable<StageResult<std::vector<LayerTarget>>> resolve_layers(const repository::Repository& repository) {
  std::vector<LayerTarget> layers;
  auto loaded = co_await config::load_engine_layer_config(repository.engine_folder);
  // A repository whose layer list cannot be read stages as one without layers.
  if (!loaded) co_return layers;
  for (auto& layer : loaded->layers) {
    LayerTarget target;
    target.access = state::local_store_access(repository.record->stores.immutable, layer.repository);
    const state::Hash32 address = state::is_zero_hash(layer.staged) ? layer.current : layer.staged;
    auto opened = co_await state::open_state_header(*target.access, address);
    if (!opened) co_return std::unexpected(StageError(std::move(opened).error()).context("Failed to deserialize layer state"));
    target.state = std::move(*opened);
    target.config = std::move(layer);
    layers.push_back(std::move(target));
  }
  co_return layers;
}

asio::awaitable<StageResult<void>> discard_unheld_entries(state::State& staged, const state::StoreAccess& access,
                                                          stage::DiscardList& discards, bool& any) {
  const std::vector<state::NodeId> ids = discards.take_sorted();
  any = !ids.empty();
  constexpr std::string_view kContext = "Failed to discard entries no commit holds";
  for (const state::NodeId id : ids) {
    auto node = co_await state::read_state_node(staged, access, id);
    if (!node) co_return std::unexpected(StageError(std::move(node).error()).context(kContext));
    if ((node->flags & state::node_flags::Discarded) != 0) continue;
    const state::DiscardOptions options;
    auto discarded = co_await state::discard_state_node(staged, access, id, options);
    if (!discarded) co_return std::unexpected(StageError(std::move(discarded).error()).context(kContext));
    auto cleared = co_await dirty::clear_marks_above(staged, access, node->parent);
    if (!cleared) co_return std::unexpected(StageError(std::move(cleared).error()).context(kContext));
  }
  co_return StageResult<void>{};
}

// Linked repositories the run staged into: each linked state that changed is
// stored on its own and the link node that holds it is pinned to it and
// marked as a staged change, deepest first, so a change inside a link of a
// linked repository reaches the repository's tree through every level.
// Gives whether a link moved.
asio::awaitable<StageResult<bool>> update_links(const repository::Repository& repository,
                                                const state::SharedState& staged, const state::SharedState& current,
                                                const stage::TouchedSet& touched) {
  constexpr std::string_view kContext = "Failed to update link";
  const auto linked = touched.linked_states();
  if (linked.empty()) co_return false;
  const auto immutable = repository.record->stores.immutable;
  auto open_access = [immutable](const state::RepositoryId& id)
      -> asio::awaitable<state::StateResult<std::shared_ptr<const state::StoreAccess>>> {
    co_return state::local_store_access(immutable, id);
  };

  // The touched set gives each linked state with the link node it was
  // entered through; the repository holding that node is the one (the
  // repository itself or another linked state of the run) whose link list
  // has it.
  struct Holder {
    state::RepositoryId id{};
    std::vector<state::StateLink> links;
  };
  std::vector<Holder> holders;
  auto own = co_await state::get_state_data(*staged, *repository.access);
  if (!own) co_return std::unexpected(StageError(std::move(own).error()).context(kContext));
  holders.push_back(Holder{repository.id(), std::move(*own)});
  for (const auto& entry : linked) {
    if (entry.repository == repository.id()) continue;
    auto links = co_await state::get_state_data(*entry.staged, *state::local_store_access(immutable, entry.repository));
    if (!links) co_return std::unexpected(StageError(std::move(links).error()).context(kContext));
    holders.push_back(Holder{entry.repository, std::move(*links)});
  }

  link::StagedLinkUpdate update;
  update.root_access = repository.access;
  update.root_staged = staged;
  update.root_current = current;
  update.open_access = open_access;
  update.mark = true;
  for (const auto& entry : linked) {
    if (entry.repository == repository.id()) continue;
    for (const Holder& holder : holders) {
      if (holder.id == entry.repository) continue;
      const bool holds = std::any_of(holder.links.begin(), holder.links.end(), [&](const state::StateLink& link) {
        return link.link_id == entry.repository && link.local_node == entry.node;
      });
      if (!holds) continue;
      update.opened.push_back(
          link::OpenedLinkedRepository{entry.staged, entry.repository, holder.id, entry.node, entry.staged->dirty()});
      break;
    }
  }
  const bool any_changed =
      std::any_of(update.opened.begin(), update.opened.end(), [](const auto& opened) { return opened.changed; });
  auto updated = co_await link::update_staged_link_nodes(update);
  if (!updated) co_return std::unexpected(StageError(std::move(updated).error()).context(kContext));
  co_return any_changed;
}

// A layer's stored staged state is reported (log line, event 106) only once
// the layer list records it; the list is one file, written once after the
// stores. A failed store still records the layers stored before it.
asio::awaitable<StageResult<void>> store_layers(const repository::Repository& repository,
                                                std::vector<LayerTarget>& layers) {
  bool layer_config_changed = false;
  std::vector<std::pair<std::size_t, std::optional<state::Hash32>>> reports;  // none: untouched
  std::optional<StageError> failed;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    LayerTarget& layer = layers[i];
    if (!layer.state->dirty()) {
      reports.emplace_back(i, std::nullopt);
      continue;
    }
    auto stored = with_context(co_await state::store_state(*layer.state, *layer.access),
                               "Failed to serialize staged revision state");
    if (!stored) {
      failed = std::move(stored).error();
      break;
    }
    if (*stored != layer.config.current && call_keeps_layer_records()) {
      layer.config.staged = *stored;
      layer_config_changed = true;
    }
    reports.emplace_back(i, *stored);
  }
  if (layer_config_changed) {
    // Every other key survives. Read, changed and written under the
    // configuration lock: a concurrent writer's change to the file is not lost.
    auto change = [&layers](config::LayerConfig& loaded) -> layer::LayerResult<void> {
      for (std::size_t i = 0; i < loaded.layers.size() && i < layers.size(); ++i) {
        if (loaded.layers[i].target_path == layers[i].config.target_path) loaded.layers[i].staged = layers[i].config.staged;
      }
      return {};
    };
    const config::CallSettings settings;
    auto saved = co_await layer::update_layer_config(repository.engine_folder, change, settings);
    if (!saved) co_return std::unexpected(StageError(std::move(saved).error()).context("Failed to serialize new layer state"));
  }
  for (const auto& [i, stored] : reports) {
    const LayerTarget& layer = layers[i];
    if (!stored) {
      log_stage_info(kFileStageLogTarget, [&] {
        return "Layer at " + layer.config.target_path + " has no staged modifications, leaving staged state " +
               state::hex_lower(layer.config.staged) + " untouched";
      });
      continue;
    }
    log_stage_info(kFileStageLogTarget, [&] {
      return "Stored staged state " + state::hex_lower(*stored) + " for layer at " + layer.config.target_path +
             " currently at " + state::hex_lower(layer.config.current);
    });
    stage::emit_staged_state_stored(layer.config.repository, *stored);
  }
  if (failed) co_return std::unexpected(std::move(*failed));
  co_return StageResult<void>{};
}

}  // namespace

asio::awaitable<StageResult<state::SharedState>> carry_stale_staged_state(
    const repository::Repository& repository, std::shared_ptr<working_copy::FilesystemOperation> operation,
    const repository::AnchorState& anchor) {
  auto working = std::make_shared<dirty::DirtyWorkingCopy>();
  working->operation = std::move(operation);
  working->filter = repository.filter;
  working->linked_repositories = std::make_shared<state::RepositoryContext>(repository.record->stores.immutable,
                                                                            state::RepositoryContext::Connector{});
  dirty::StagedCarryRepository carry;
  carry.access = repository.access;
  carry.working = std::move(working);
  carry.open_link = state::local_store_link_opener(repository.record->stores.immutable);
  carry.load_layer_config = [&repository]() -> asio::awaitable<state::StateResult<config::LayerConfig>> {
    auto loaded = co_await config::load_engine_layer_config(repository.engine_folder);
    if (!loaded) co_return std::unexpected(state::StateErrorSet(std::move(loaded).error()));
    co_return std::move(*loaded);
  };
  constexpr std::string_view kContext = "Failed to carry the staged state onto the current revision";
  auto carried = co_await dirty::carry_staged_state(carry, *repository.staged_anchor, anchor.current_id);
  if (!carried) co_return std::unexpected(StageError(std::move(carried).error()).context(kContext));
  if (!*carried) co_return anchor.current;
  auto opened = co_await state::open_state_header(*repository.access, **carried);
  if (!opened) co_return std::unexpected(StageError(std::move(opened).error()).context(kContext));
  co_return std::move(*opened);
}

asio::awaitable<StageResult<state::Hash32>> stage_layer_changes(repository::SharedRepository repository,
                                                               repository::SharedWriteToken token,
                                                               std::vector<std::string> paths, StageOptions options) {
  (void)token;  // held by the caller for the whole run
  // 1. A forced run always scans.
  if (stage::staging_forced()) options.scan = 1;
  // 1-2. The states.
  auto anchor = co_await repository::load_current_anchor_state(*repository);
  if (!anchor) co_return std::unexpected(StageError(std::move(anchor).error()));
  const state::Hash32 current_id = anchor->current_id;
  state::SharedState staged = anchor->staged ? anchor->staged : anchor->current;
  const state::StoreAccess& access = *repository->access;

  // 3-4. Layers.
  auto resolved = co_await resolve_layers(*repository);
  if (!resolved) co_return std::unexpected(std::move(resolved).error());
  auto layers = std::make_shared<std::vector<LayerTarget>>(std::move(*resolved));

  // 5-6.
  stage::emit_stage_request_count(paths.size());
  log_stage_info(kFileStageLogTarget, [&] { return "Stage options: " + stage_options_text(options); });
  auto tally = std::make_shared<stage::StagingTally>();
  auto touched = std::make_shared<stage::TouchedSet>();
  auto discards = std::make_shared<stage::DiscardList>(anchor->current);

  // 7. The paths, inside one file-system operation.
  const auto provider = repository->record->provider;
  auto outcome = co_await working_copy::run_filesystem_operation(
      provider,
      [&](std::shared_ptr<working_copy::FilesystemOperation> operation)
          -> asio::awaitable<StageResult<StagePathsOutcome>> {
        if (anchor->staged && !call_is_dry_run() && dirty::staged_state_is_stale(*anchor->staged, current_id)) {
          auto carried = co_await carry_stale_staged_state(*repository, operation, *anchor);
          if (!carried) co_return std::unexpected(std::move(carried).error());
          staged = std::move(*carried);
        }
        StagePathsRun run;
        run.repository = repository;
        run.operation = std::move(operation);
        run.current = anchor->current;
        run.staged = staged;
        run.paths = std::move(paths);
        run.options = options;
        run.tally = tally;
        run.touched = touched;
        run.discards = discards;
        run.layers = layers;
        co_return co_await stage_paths_in_working_copy(std::move(run));
      });
  if (!outcome) co_return std::unexpected(std::move(outcome).error());

  // 8. Entries no commit holds.
  bool any_discards = false;
  auto discarded = co_await discard_unheld_entries(*staged, access, *discards, any_discards);
  if (!discarded) co_return std::unexpected(std::move(discarded).error());

  // Linked states first, so the repository's tree pins what was stored.
  auto links_moved = co_await update_links(*repository, staged, anchor->current, *touched);
  if (!links_moved) co_return std::unexpected(std::move(links_moved).error());

  // 9.
  stage::emit_stage_tally(stage::kStageTallyEvent, tally->snapshot());

  // 10. Nothing to write.
  state::Hash32 result = state_data::current_state_id(*staged);
  const bool discards_or_scan = any_discards || outcome->scan_changed;
  if (tally->snapshot()[8] == 0 && !discards_or_scan) co_return result;

  // 11. Whether the repository's staged state is written.
  // Only the repository's own tree counts here: a layer's changes are
  // written with the layer below, and must not store an unchanged staged
  // state (and anchor) for the repository.
  const bool own_tree_touched = touched->is_touched(repository->id()) || *links_moved;
  const bool candidate = (outcome->requests != 0 || outcome->scan_changed) && (staged->dirty() || own_tree_touched);
  bool write = candidate;
  if (discards_or_scan) {
    bool holds_something = own_tree_touched || (staged->header().flags & kStateContentFlags) != 0;
    if (!holds_something) {
      auto root = co_await state::read_state_node(*staged, access, state::ROOT_NODE);
      if (!root) co_return std::unexpected(StageError(std::move(root).error()).context("Failed to read the staged root"));
      holds_something = !state::is_no_node(root->child);
    }
    if (!holds_something) {
      // The staged tree is empty: nothing is staged any more.
      write = false;
      if (!call_is_dry_run()) {
        const state::Hash32 none{};
        auto removed = co_await repository::store_staged_anchor(*repository, none);
        if (!removed) co_return std::unexpected(StageError(std::move(removed).error()).context("Failed to remove staged anchor"));
      }
      result = current_id;
    }
  }

  // 12-13. The staged state and its anchor.
  if (write) {
    // A staged tree begun on the current revision is stored as a state of
    // its own, based on that revision.
    state::base_state_on_reference(*staged, current_id);
    auto swept = co_await state::sweep_detached_nodes(*staged, access);
    if (!swept) co_return std::unexpected(StageError(std::move(swept).error()).context("Failed to free the detached slots"));
    auto stored = with_context(co_await state::store_state(*staged, access), "Failed to serialize staged revision state");
    if (!stored) co_return std::unexpected(std::move(stored).error());
    if (*stored != current_id) {
      result = *stored;
      if (!call_is_dry_run()) {
        auto anchored = co_await repository::store_staged_anchor(*repository, *stored);
        if (!anchored) co_return std::unexpected(StageError(std::move(anchored).error()).context("Failed to serialize staged anchor"));
      }
    }
    stage::emit_staged_state_stored(repository->id(), *stored);
  }

  // 14. Layers.
  auto layered = co_await store_layers(*repository, *layers);
  if (!layered) co_return std::unexpected(std::move(layered).error());
  co_return result;
}

}  // namespace vossel::file
