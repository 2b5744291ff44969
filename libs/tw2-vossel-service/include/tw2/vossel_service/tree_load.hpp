#pragma once
// The tree load of a Vossel project: the full file tree of the revision the
// working copy shows (or the viewed, pinned revision), the set of listed paths
// whose content is not in the working copy, and the view file's text; nodes
// the view filter leaves out are marked sparse or partial.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vossel/shared.hpp"
#include "tw2/vossel_service/vossel_service.hpp"

namespace tw2::vossel_service {

// The back end's dump listing of the working copy's revision, or of
// `revision` when given.
class TreeListingProvider {
 public:
  virtual ~TreeListingProvider() = default;
  virtual asio::awaitable<std::expected<std::vector<vossel::DumpEntry>, vcs::VcsError>> listing(
      std::optional<std::string> revision) = 0;
};

// Listed entries with an all-"0" content address whose flag word, masked with
// 88, is 72 (their content is not present): their paths with "/" separators.
std::set<std::string> tree_index_from_listing(const std::vector<vossel::DumpEntry>& listing);

// Rebuilds the tree slot, the tree index and the view text; clears
// `loading_from_cache`. A listing failure changes nothing. Loads that overlap
// store in the order they started: a load that finishes after a later-started
// one has stored drops its tree, index and text.
asio::awaitable<std::expected<void, vcs::VcsError>> load_tree(VosselService& service, TreeListingProvider& provider);

// The two halves of `load_tree`, for a listing read while other work runs:
// the listing with the tree slot's load ticket (taken by `ticket`, before the
// listing starts), then the build and store of that listing.
struct TreeListingRead {
  std::vector<vossel::DumpEntry> listing;
  std::uint64_t ticket = 0;
};
asio::awaitable<std::expected<TreeListingRead, vcs::VcsError>> read_tree_listing(VosselService& service,
                                                                                 TreeListingProvider& provider,
                                                                                 std::uint64_t ticket);
asio::awaitable<std::expected<void, vcs::VcsError>> finish_tree_load(VosselService& service, TreeListingRead read);

}  // namespace tw2::vossel_service
