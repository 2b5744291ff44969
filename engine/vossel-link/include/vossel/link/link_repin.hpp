#pragma once
// Link-level services of status, commit, merge and archive: re-pinning a
// link after its linked state was written, restaging a link with a new pin,
// rewriting the link at a path, the links a merge's changes leave alone, the
// link merge state read with the link list, and every linked repository
// reachable from a state.
//
// Node changes happen under the node blocks' locks (the state code's);
// nothing here holds a lock of its own.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "vossel/link/link_lookup.hpp"
#include "vossel/link/link_merge_state.hpp"
#include "vossel/link/nested_links.hpp"
#include "vossel/state/node_change.hpp"

namespace vossel::link {

enum class SettleMode : std::uint8_t {
  StoreAndRestage = 0,  // store the linked state, restage the link
  StoreAndClear = 1,    // store the linked state, re-pin, clear the link node
  PinReference = 2,     // pin the linked state's reference hash unstored, clear the link node
};

// Re-pins link `node` of `parent` to `linked` (of repository `linked_id`,
// stored through `linked_access`); the branch of its list entry is kept. The
// first failure is returned, nothing undone.
asio::awaitable<StateResult<void>> settle_link_pin(state::State& parent, const state::StoreAccess& access, NodeId node,
                                                   const RepositoryId& linked_id, state::State& linked,
                                                   const state::StoreAccess& linked_access, SettleMode mode);

// Rewrites the pin and marks the node staged again: staged bits of
// `current_flags` (0x7ff0) are set once more, else its dirty bit (8) is
// carried over; ancestors get the propagated mark either way.
asio::awaitable<StateResult<void>> restage_link_pin(state::State& parent, const state::StoreAccess& access, NodeId node,
                                                    const RepositoryId& link_id, const state::Hash32& pin,
                                                    const BranchId& branch, std::uint16_t current_flags);

// The link at `path` (resolve_link_at_path's errors as they are) rewritten
// to `pin` and `branch` ("Failed to update link").
asio::awaitable<StateResult<void>> update_link(const LinkOpener& open_link, state::SharedState state,
                                               std::shared_ptr<const state::StoreAccess> access, std::string_view path,
                                               const state::Hash32& pin, const BranchId& branch);

struct LinkAtPath {
  std::string path;
  RepositoryId repository{};
  NodeId node = state::INVALID_NODE;
};

// Whether the change list holds a change of the directory at `path` (either
// side a directory there).
bool change_list_touches_directory(const state::ChangeList& changes, std::string_view path);
// Whether it holds a link change at `path` whose side names `repository`.
bool change_list_touches_link(const state::ChangeList& changes, std::string_view path, const RepositoryId& repository);

// The node ids of the links that no change touches: neither one of their
// parent directories nor the link itself.
std::unordered_set<NodeId> collect_untouched_link_nodes(const std::vector<LinkAtPath>& links,
                                                        const state::ChangeList& changes);

struct LinkMergeStateAndLinks {
  std::vector<LinkMergeStateEntry> merge_state;
  std::vector<LinkListEntry> links;
};
struct LinkWithMergeFlag {
  LinkListEntry entry;
  bool in_merge = false;  // the link merge state names its local node
};

// Both records of one state; the first failure wins.
asio::awaitable<StateResult<LinkMergeStateAndLinks>> load_link_merge_state_and_links(state::State& state,
                                                                                      const state::StoreAccess& access);
std::vector<LinkWithMergeFlag> mark_links_in_merge(const LinkMergeStateAndLinks& loaded);

struct LinkedRepositoryItem {
  std::string path;  // display path of the link, with the prefixes of the links above it
  std::shared_ptr<const state::StoreAccess> access;
  RepositoryId repository{};
};

// Opens a repository's store access by its id.
using LinkedAccessOpener =
    std::function<asio::awaitable<StateResult<std::shared_ptr<const state::StoreAccess>>>(const RepositoryId&)>;

// Levels followed below the first: links are listed down to the depth of
// eight that nested resolution allows.
inline constexpr std::uint32_t kMaxListedLinkDepth = 7;

// Each linked repository reachable from `state` once (the first place met),
// depth first; `visited` is shared by the recursion and starts with the
// caller's ids. Entries with auto follow disabled are left out (debug "Auto
// follow disabled for link {}"). Errors: "Failed to list links", "Failed
// deserializing state".
asio::awaitable<StateResult<std::vector<LinkedRepositoryItem>>> list_linked_repositories(
    const LinkedAccessOpener& open_access, state::State& state, const state::StoreAccess& access, std::uint32_t depth,
    const std::string& prefix, std::set<RepositoryId>& visited);

// Groups entries by link id in first-seen order, leaving out those with auto
// follow disabled (debug "Auto follow disabled for link {}").
std::vector<std::vector<LinkListEntry>> group_links_by_repository(const std::vector<LinkListEntry>& entries);

}  // namespace vossel::link
