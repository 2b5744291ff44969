// Node change records: the root mapping, the current and previous paths of a
// change, and the debug renderings that logs of changes and conflicts use.

#include <mutex>
#include <shared_mutex>

#include "vossel/state/flag_set_debug.hpp"
#include "vossel/state/change_records.hpp"

namespace vossel::state {

namespace {

// Tried in this order; see flag_set_debug.
constexpr FlagName kChangeFlagNames[] = {
    {"None", change_flags::None},
    {"Modify", change_flags::Modify},
    {"Merge", change_flags::Merge},
    {"Conflict", change_flags::Conflict},
    {"ConflictResolved", change_flags::ConflictResolved},
    {"ConflictAutomerged", change_flags::ConflictAutomerged},
    {"ConflictMine", change_flags::ConflictMine},
    {"ConflictTheirs", change_flags::ConflictTheirs},
    {"Staged", change_flags::Staged},
    {"Dirty", change_flags::Dirty},
    {"LocalMode", change_flags::LocalMode},
    {"HoldsContent", change_flags::HoldsContent},
};

std::string address_debug(const NodeAddress& address) {
  const std::span<const std::uint8_t> bytes(address);
  return hex_lower(bytes.first(32)) + "-" + hex_lower(bytes.subspan(32));
}

std::string state_address_debug(const SharedState& state) {
  if (!state) return "None";
  std::shared_lock guard(state->table_lock);
  return hex_lower(state->table.address);
}

}  // namespace

NodeMapping root_node_mapping(SharedChangeRepository repository, SharedState state) {
  return NodeMapping{std::move(repository), std::move(state), path::empty_vossel_path_value(), ROOT_NODE};
}

const PathValue& change_current_path(const NodeChange& change) { return change.content_side().mapping.path; }

std::optional<PathValue> change_previous_path(const NodeChange& change) {
  const NodeMapping& from = change.from.mapping;
  if (!side_has_node(from)) return std::nullopt;
  const std::string_view old_text = path::path_ref_as_str(from.path);
  if (old_text.empty() || old_text == path::path_ref_as_str(change_current_path(change))) return std::nullopt;
  return from.path;
}

std::string change_flags_debug(std::uint16_t flags) { return flag_set_debug("Flags", flags, kChangeFlagNames); }

std::string change_action_debug(std::uint16_t action) {
  static constexpr const char* kNames[] = {"Keep", "Add", "Delete", "Move", "Copy", "Graft"};
  if (action < std::size(kNames)) return kNames[action];
  // Markers above the last action never reach a change list; show the value.
  return "ChangeAction(" + std::to_string(action) + ")";
}

std::string observed_entry_debug(const std::optional<ObservedEntry>& observed) {
  if (!observed) return "None";
  switch (observed->kind) {
    case ObservedEntry::Kind::NotExist:
      return "Some(NotExist)";
    case ObservedEntry::Kind::Directory:
      return "Some(Directory)";
    case ObservedEntry::Kind::File:
      break;
  }
  const std::string executable = observed->executable == 2   ? "None"
                                 : observed->executable == 1 ? "Some(true)"
                                                             : "Some(false)";
  return "Some(File { executable: " + executable + ", size: " + std::to_string(observed->size) +
         ", mtime: " + std::to_string(observed->mtime) + " })";
}

std::string node_mapping_debug(const NodeMapping& mapping) {
  const std::string repository =
      mapping.repository && mapping.repository->access ? hex_lower(mapping.repository->access->repository_id) : "None";
  return "NodeMapping { repository: " + repository + ", state: " + state_address_debug(mapping.state) +
         ", path: " + std::string(path::path_ref_as_str(mapping.path)) + ", node: " + std::to_string(mapping.node) +
         " }";
}

std::string node_change_state_debug(const NodeChangeState& side) {
  return "NodeChangeState { mapping: " + node_mapping_debug(side.mapping) +
         ", observed: " + observed_entry_debug(side.observed) + ", flags: " + node_flags_debug(side.flags) +
         ", address: " + address_debug(side.address) + ", mode: " + std::to_string(side.mode) + " }";
}

std::string node_change_debug(const NodeChange& change) {
  return "NodeChange { action: " + change_action_debug(change.action) + ", flags: " + change_flags_debug(change.flags) +
         ", from: " + node_change_state_debug(change.from) + ", to: " + node_change_state_debug(change.to) + " }";
}

std::string change_pair_debug(const NodeChange& source, const NodeChange& target) {
  return "[" + node_change_debug(source) + ", " + node_change_debug(target) + "]";
}

}  // namespace vossel::state
