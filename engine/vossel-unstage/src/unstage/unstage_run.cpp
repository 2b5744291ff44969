#include "vossel/unstage/unstage_run.hpp"

#include <optional>

#include "unstage_walk.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/path/relativize.hpp"
#include "vossel/repository/anchors.hpp"
#include "vossel/revision/fs/filesystem_provider.hpp"
#include "vossel/state/dirty_links.hpp"
#include "vossel/state/node_cursor.hpp"
#include "vossel/state/node_discard.hpp"
#include "vossel/state/node_sweep.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/storage/execution_context.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::unstage {

namespace {

namespace nf = state::node_flags;

// Header flag bits of a staged state that records a merge in progress.
constexpr std::uint32_t kMergeInProgressFlags = 0x1C;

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

// The user's paths relative to the working tree, in the given order.
std::vector<std::string> resolve_user_paths(const repository::Repository& repository,
                                            const std::vector<std::string>& paths) {
  constexpr std::string_view kPathTarget = "vossel_revision::path";
  const std::string root = repository.working_tree.string();
  std::vector<std::string> out;
  for (const auto& request : paths) {
    auto relative = path::relativize_path_under_root(root, request, path::RootCaseRule::Exact);
    if (!relative) {
      storage::emit_engine_event(storage::make_engine_event(
          storage::EngineEventKind::InvalidPathIgnored, storage::InvalidPathIgnoredEvent{storage::EventText::copy(request)}));
      log_info(kPathTarget, "Ignoring invalid path: " + request);
      continue;
    }
    std::string text(path::path_ref_as_str(*relative));
    log_info(kPathTarget, "User path [" + request + "] transformed to relative path [" + text + "] in repository " +
                              repository.name.value_or("<unset>"));
    out.push_back(std::move(text));
  }
  return out;
}

bool call_is_dry_run() {
  auto context = storage::try_current_execution_context();
  return context && context->dry_run;
}

bool call_is_forced() {
  auto context = storage::try_current_execution_context();
  return context && context->filter_bypass;
}

// Discards the nodes the walk collected; their ancestors lose the marks only
// they needed.
asio::awaitable<UnstageResult<bool>> discard_collected_nodes(state::State& staged, const state::StoreAccess& access,
                                                             DiscardMap& discards) {
  const std::vector<state::NodeId> ids = discards.take();
  if (ids.empty()) co_return false;
  log_info(kUnstageLogTarget,
           "Discarding " + std::to_string(ids.size()) + " nodes in repository " + state::hex_lower(access.repository_id));
  for (const state::NodeId id : ids) {
    log_info(kUnstageLogTarget, "Discarding node " + std::to_string(id));
    auto node = with_context(co_await state::read_state_node(staged, access, id), "Failed to discard node");
    if (!node) co_return std::unexpected(std::move(node).error());
    if (node->is_discarded()) continue;
    auto discarded =
        with_context(co_await state::discard_state_node(staged, access, id, state::DiscardOptions{}), "Failed to discard node");
    if (!discarded) co_return std::unexpected(std::move(discarded).error());
    if (!state::is_no_node(node->parent)) {
      auto cleared = with_context(
          co_await state::clear_state_node(staged, access, node->parent, state::ClearMode::Ancestors),
          "Failed to discard node");
      if (!cleared) co_return std::unexpected(std::move(cleared).error());
    }
  }
  co_return true;
}

// The repository's share of the run.
asio::awaitable<UnstageResult<void>> unstage_repository(repository::SharedRepository repository,
                                                        std::vector<std::string> paths, const UnstageRequest& request,
                                                        UnstageCounters& counters) {
  const state::StoreAccess& access = *repository->access;
  // 1-3. The states; with nothing staged there is nothing to do.
  auto anchor = co_await repository::load_current_anchor_state(*repository);
  if (!anchor) co_return std::unexpected(UnstageError(std::move(anchor).error()).context("Failed to deserialize current revision anchor"));
  if (!anchor->staged) {
    log_info(kUnstageLogTarget, "No staged state when unstaging, nothing to do");
    co_return UnstageResult<void>{};
  }
  state::SharedState staged = anchor->staged;
  const bool merging = (staged->header().flags & kMergeInProgressFlags) != 0;

  // 4-7. The walk, one path after the other, inside one file-system operation.
  auto walk = std::make_shared<detail::UnstageWalk>();
  walk->repository = repository;
  walk->access = repository->access;
  walk->staged = staged;
  walk->base = anchor->current;
  walk->options = request.options;
  walk->link_services = request.link_services;
  walk->forced = call_is_forced();
  walk->counters = &counters;
  DiscardMap discards;
  walk->discards = &discards;
  auto walked = co_await revision::run_filesystem_operation(
      repository->record->provider,
      [&](std::shared_ptr<revision::FilesystemOperation> operation) -> asio::awaitable<UnstageResult<void>> {
        walk->operation = std::move(operation);
        for (const auto& path : paths) {
          log_info(kUnstageLogTarget, "Unstage options: " + unstage_options_text(request.options));
          emit_counters(storage::EngineEventKind::UnstageProgress, counters);
          auto done = co_await detail::unstage_path_task(*walk, path);
          if (!done) co_return std::unexpected(std::move(done).error());
        }
        co_return UnstageResult<void>{};
      });
  if (!walked) co_return std::unexpected(std::move(walked).error());

  // 8. Nodes collected for discarding go first, so that what is left tells
  // whether anything stays staged.
  auto discarded = co_await discard_collected_nodes(*staged, access, discards);
  if (!discarded) co_return std::unexpected(std::move(discarded).error());

  const auto totals = counters.snapshot();
  bool nothing_left = false;
  if (!merging) {
    auto marked = with_context(
        co_await state::any_child_matches(*staged, access, state::ROOT_NODE,
                                          [](const state::Node& n) { return (n.flags & (nf::Dirty | nf::Staged)) != 0; }),
        "Failed to find subnode");
    if (!marked) co_return std::unexpected(std::move(marked).error());
    nothing_left = !*marked;
  }
  if (nothing_left) {
    // 9. Nothing staged and nothing dirty: the staged state is no longer
    // needed. A failed clear leaves the old anchor and is the run's error.
    log_info(kUnstageLogTarget, "Unstaged all, clean by removing staged state anchor");
    if (!call_is_dry_run()) {
      auto cleared = with_context(co_await repository::store_staged_anchor(*repository, state::Hash32{}),
                                  "Failed to clear the staged anchor");
      if (!cleared) co_return std::unexpected(std::move(cleared).error());
    }
    co_return UnstageResult<void>{};
  }
  if (totals[4] == 0 && !*discarded) {
    log_info(kUnstageLogTarget, "Nothing unstaged or nothing remains staged, not serializing new staged state and anchor");
    co_return UnstageResult<void>{};
  }

  // 10. The new staged state, then its anchor.
  staged->mark_dirty();
  state::base_state_on_reference(*staged, anchor->current_id);
  auto swept = with_context(co_await state::sweep_detached_nodes(*staged, access), "Failed to free the detached slots");
  if (!swept) co_return std::unexpected(std::move(swept).error());
  auto stored = with_context(co_await state::store_state(*staged, access), "Failed to serialize staged revision state");
  if (!stored) co_return std::unexpected(std::move(stored).error());
  if (!call_is_dry_run()) {
    auto anchored = with_context(co_await repository::store_staged_anchor(*repository, *stored),
                                 "Failed to serialize staged anchor");
    if (!anchored) co_return std::unexpected(std::move(anchored).error());
  }
  storage::emit_engine_event(storage::make_engine_event(storage::EngineEventKind::UnstageStateStored,
                                                        UnstageStateStoredEvent{repository->id(), *stored}));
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

void DiscardMap::add(state::NodeId node) {
  std::lock_guard guard(lock_);
  nodes_.push_back(node);
}

std::vector<state::NodeId> DiscardMap::take() {
  std::lock_guard guard(lock_);
  return std::exchange(nodes_, {});
}

void emit_path_unstaged(std::string_view path, std::uint32_t mark) {
  storage::emit_engine_event(storage::make_engine_event(storage::EngineEventKind::PathUnstaged,
                                                        PathUnstagedEvent{storage::EventText::copy(path), mark}));
}

asio::awaitable<UnstageResult<void>> unstage_paths(repository::SharedRepository repository, UnstageRequest request) {
  std::vector<std::string> paths = resolve_user_paths(*repository, request.paths);
  storage::emit_engine_event(
      storage::make_engine_event(storage::EngineEventKind::UnstageStarted, UnstageStartedEvent{paths.size()}));
  UnstageCounters counters;
  if (!paths.empty()) {
    auto done = co_await unstage_repository(repository, std::move(paths), request, counters);
    if (!done) co_return std::unexpected(std::move(done).error());
  }
  emit_counters(storage::EngineEventKind::UnstageFinished, counters);
  co_return UnstageResult<void>{};
}

}  // namespace vossel::unstage
