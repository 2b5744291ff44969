#pragma once
// The dependency set of a restricted sync: the named root files and what
// they depend on (directly, or recursively down to a depth limit), filtered
// by tags; the sync then realizes only the changes whose node is in the set.
// Reported as engine events 137 (roots resolved), 138 (a dependency found)
// and 139 (the set resolved).
//
// The walk is breadth first in the calling task: each node is read once, so
// cycles end, and a node reached from several files is reported once per
// file that lists it.

#include <asio/awaitable.hpp>
#include <string>
#include <unordered_set>
#include <vector>

#include "vossel/layer/dependency_metadata.hpp"
#include "vossel/state/node_change.hpp"
#include "vossel/storage/engine_events.hpp"

namespace vossel::layer {

inline constexpr const char* kDependencyLogTarget = "vossel_revision::dependency::resolve";
inline constexpr std::uint32_t kDependencyRootsResolvedEvent = 137;
inline constexpr std::uint32_t kDependencyFoundEvent = 138;
inline constexpr std::uint32_t kDependencySetResolvedEvent = 139;

struct DependencyRootsResolved {
  std::uint64_t roots = 0;
};
struct DependencyFound {
  storage::EventText depending;
  storage::EventText dependency;
  std::vector<storage::EventText> tags;
};
struct DependencySetResolved {
  std::uint64_t nodes = 0;
};

struct DependencyRequest {
  std::vector<std::string> root_files;
  std::vector<std::string> tags;  // empty: every entry passes
  bool recursive = false;
  std::uint32_t depth_limit = 0;  // 0: no limit
};

// Whether an entry passes the tag filter.
bool dependency_passes_tags(const DependencyEntry& entry, const std::vector<std::string>& tags);

// The inclusion set in `target` (none for a request without roots).
// Roots are read as repository-relative paths ("./a", "/a" and "a/" name
// a; an invalid text fails with its path error); a path the state does not
// hold fails with "path not found in state"; a root inside a linked repository is skipped with a warning, and
// "file dependencies on root files that are all inside links" when every
// root was; the repository's root folder fails with its path. Every failure
// carries "Failed to resolve dependency set".
asio::awaitable<LayerResult<std::optional<std::unordered_set<state::NodeId>>>> resolve_dependency_set(
    const DependencyRequest& request, state::State& target, const state::StoreAccess& access,
    const state::LinkOpener& open_link);

// The changes whose node (the target side, or the source side of a
// deletion) is in `set` and lies in the repository's own state; info
// "Dependency filter: {} of {} changes in inclusion set".
state::ChangeList filter_changes_to_dependency_set(const state::ChangeList& changes,
                                                   const std::unordered_set<state::NodeId>& set,
                                                   const state::RepositoryId& repository);

}  // namespace vossel::layer
