#pragma once
// Resolving a path through links: the path is walked component by component
// from a start node, every link met before the last component is crossed
// into the linked repository (below the link's source node), and the walk
// ends in the innermost repository. At most 8 links are crossed and a
// repository met twice on one path is a cycle, so a damaged or looping chain
// fails instead of running on. A second state of the same repository (the
// companion, such as the staged state beside the current one) is carried
// along level by level.
//
// One task; the steps are awaited in turn. Each hop holds its own references
// to the holding access and state.

#include <array>
#include <asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vossel/link/link_records.hpp"

namespace vossel::link {

inline constexpr std::size_t kMaxCrossedLinks = 8;
inline constexpr const char* kLinkNestingTooDeep = "Maximum link nesting depth exceeded";
inline constexpr const char* kCyclicLinkNesting = "Cyclic link nesting detected";

using BranchId = std::array<std::uint8_t, 16>;

struct LinkHop {
  std::shared_ptr<const state::StoreAccess> access;  // of the repository holding the link node
  state::SharedState state;                         // the walked state holding it
  NodeId node = state::INVALID_NODE;
  std::string path;  // the link's path as walked so far
  RepositoryId link_id{};
  BranchId branch{};  // effective: the entry's, or inherited when all zero
  state::Hash32 companion_signature{};
};

struct NestedLinkResolution {
  std::vector<LinkHop> hops;  // outermost first
  std::shared_ptr<const state::StoreAccess> access;  // the innermost repository
  state::SharedState walked;
  state::SharedState companion;
  NodeId node = state::ROOT_NODE;  // reached in `walked`
  BranchId branch{};               // the innermost repository's effective branch
  std::string walked_path;         // base path and components up to the last crossed link
  std::string remaining_path;      // components after it, found or not
};

// Walks `path` ("/"-separated components) from `start_node` of `walked`
// (base path `base_path`, branch `start_branch`). A component naming the
// engine folder (".vossel", ".kvt" or their short aliases) fails with
// "invalid path: {}"; a child that cannot be read gets "Invalid path"; a
// ninth link "Maximum link nesting depth exceeded"; a repository already on
// the chain "Cyclic link nesting detected"; a link without its list entry
// "Failed to find link" (so does a companion link list that cannot be read;
// a companion without the entry uses the walked pin); a linked state that
// cannot be opened "Failed deserializing state". Missing components end the
// walk: they and the rest form the remaining path. A link named by the last
// component is not crossed.
asio::awaitable<StateResult<NestedLinkResolution>> resolve_nested_links(
    const LinkOpener& open_link, std::shared_ptr<const state::StoreAccess> access, state::SharedState walked,
    state::SharedState companion, NodeId start_node, std::string base_path, const BranchId& start_branch,
    std::string_view path);

// The repository of the link at `path` of `start` (from its root), the links
// before the last component crossed as above with the same failures. A path
// that ends on no link, or on a node that is not one, fails with "Link not
// found" under "Failed to find link"; a last node that cannot be read gets
// "Invalid path".
asio::awaitable<StateResult<RepositoryId>> resolve_link_node_by_path(const LinkOpener& open_link,
                                                                    std::shared_ptr<const state::StoreAccess> access,
                                                                    state::SharedState start, std::string_view path);

}  // namespace vossel::link
