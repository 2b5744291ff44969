#pragma once
// Before a reset rewrites the working copy, the staged link nodes below its
// paths are unstaged (their local changes discarded), so a reset never leaves
// a staged link pin behind that points elsewhere than the working copy shows.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "vossel/repository/open_repository.hpp"
#include "vossel/reset/reset_context.hpp"

namespace vossel::realize {
class LinkServices;
}

namespace vossel::reset {

// The link paths (relative to the working tree) that `user_paths` (relative
// too) reach: every one when a user path is the root (""), otherwise each
// that equals a user path or lies below one ("a" reaches "a" and "a/b", not
// "ab"). Keeps the order of `link_paths`.
std::vector<std::string> select_link_paths(const std::vector<std::string>& user_paths,
                                           const std::vector<std::string>& link_paths);

// Unstages, with local changes discarded, the staged link nodes of the
// staged state (else the current state) that `user_paths` (as the user gave
// them) reach; a link in both the staged and the current link list counts
// once. `link_services` brings a link folder back to its committed pin (null:
// the folder stays). Returns the number of link nodes unstaged. Failures:
// "Failed to deserialize revision state", "Failed to list staged links",
// "Failed to list current links", "listing staged link nodes", "Failed to
// reset staged link nodes".
asio::awaitable<ResetResult<std::uint64_t>> unstage_staged_links(repository::SharedRepository repository,
                                                                 const std::vector<std::string>& user_paths,
                                                                 realize::LinkServices* link_services);

}  // namespace vossel::reset
