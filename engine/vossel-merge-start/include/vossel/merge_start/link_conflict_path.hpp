#pragma once
// The node-path step of carrying a linked repository's conflict path into
// the parent repository: the conflict's folder is looked up in the linked
// state and its path there, as the state spells it, gets the conflict's own
// name joined on.

#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "vossel/merge_start/merge_apply.hpp"

namespace vossel::merge_start {

// `path` is the conflict's path below the link ('/'-separated). A path of one
// component lies at the linked state's root and gives its own name; a
// folder the linked state does not hold gives nothing. Errors of the lookups
// pass unchanged.
asio::awaitable<MergeResult<std::optional<std::string>>> link_conflict_node_path(state::State& linked,
                                                                               const state::StoreAccess& access,
                                                                               std::string_view path);

}  // namespace vossel::merge_start
