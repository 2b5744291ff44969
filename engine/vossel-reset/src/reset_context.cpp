/*
 * Keeps the state that one reset run shares: the counters, the layer mount paths, and the working
 * states of linked repositories that the walk has opened. The linked states sit in a list guarded
 * by a lock, keyed by parent state and link node, and are drained deepest first. The event and
 * filter helpers read the current execution context instead.
 */
#include "vossel/reset/reset_context.hpp"

#include <algorithm>

#include "vossel/reset/scope_match.hpp"
#include "vossel/storage/execution_context.hpp"

namespace vossel::reset {

void emit_reset_path_event(std::uint8_t state, const path::VosselPath& path, const path::VosselPath* previous) {
  ResetPathEvent event;
  event.state = state;
  event.path = storage::EventText::copy(path::path_ref_as_str(path));
  if (previous != nullptr) event.previous = storage::EventText::copy(path::path_ref_as_str(*previous));
  storage::emit_engine_event(storage::EngineEvent{kResetPathEvent, std::any(std::move(event))});
}

std::shared_ptr<LinkedWorking> LinkedWorkingStates::find(const state::State* parent, state::NodeId link_node) const {
  std::lock_guard lk(lock_);
  for (const auto& entry : entries_)
    if (entry->parent.get() == parent && entry->link_node == link_node) return entry;
  return nullptr;
}

std::shared_ptr<LinkedWorking> LinkedWorkingStates::add(std::shared_ptr<LinkedWorking> entry) {
  std::lock_guard lk(lock_);
  // Checked again under the lock: when two callers open the same link, the first entry stays and
  // both must go on with the returned one.
  for (const auto& held : entries_)
    if (held->parent == entry->parent && held->link_node == entry->link_node) return held;
  entries_.push_back(entry);
  return entry;
}

std::vector<std::shared_ptr<LinkedWorking>> LinkedWorkingStates::take_innermost_first() {
  std::vector<std::shared_ptr<LinkedWorking>> out;
  {
    std::lock_guard lk(lock_);
    out = std::exchange(entries_, {});
  }
  // Sorted outside the lock, on the list already taken. Depths 1, 3, 2 come out as 3, 2, 1, and
  // equal depths keep the order they were added in.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->depth > b->depth; });
  return out;
}

ResetCounts ResetContext::counts() const {
  return ResetCounts{directories_reset.load(), directories_deleted.load(), files_reset.load(), files_deleted.load()};
}

ResetResult<std::shared_ptr<ResetContext>> build_reset_context(const std::vector<std::string>& layer_targets,
                                                               bool purge) {
  auto context = std::make_shared<ResetContext>();
  if (purge) {
    auto mounts = parse_layer_target_paths(layer_targets);
    if (!mounts) return std::unexpected(std::move(mounts).error());
    context->layer_mount_paths = std::move(*mounts);
  }
  return context;
}

bool filter_bypassed() {
  auto context = storage::try_current_execution_context();
  return context && context->filter_bypass;
}

}  // namespace vossel::reset
