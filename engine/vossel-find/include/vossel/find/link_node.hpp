#pragma once
// The link node at a path of a state, with the store access of the
// repository it links to.

#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string_view>

#include "vossel/find/branch_head.hpp"
#include "vossel/state/path_lookup.hpp"

namespace vossel::find {

// The store access of a repository by its id (shared with the caller's
// other reads of it).
using StoreAccessOpener =
    std::function<asio::awaitable<BranchResult<std::shared_ptr<const state::StoreAccess>>>(const RepositoryId&)>;

struct ResolvedLinkNode {
  state::NodeId id = state::INVALID_NODE;
  state::Node node;
  std::shared_ptr<const state::StoreAccess> linked_access;  // the linked repository's
};

// Finds the node at `path`, crossing links on the way. No node there (or the
// root): `LinkPathNotFound` carrying the path; a node that is not a link:
// `NotALink` carrying the path. Lookup failures get the context "Invalid
// path"; failures to open or read the state that holds the node, "Failed
// deserializing state".
asio::awaitable<BranchResult<ResolvedLinkNode>> resolve_link_node_at_path(state::State& state,
                                                                          std::shared_ptr<const state::StoreAccess> access,
                                                                          std::string_view path,
                                                                          const StoreAccessOpener& open_access);

}  // namespace vossel::find
