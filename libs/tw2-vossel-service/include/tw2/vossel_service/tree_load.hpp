#pragma once
// The tree load: the full file tree of the revision the working copy shows
// (the pinned revision of the checkout position when there is one), the set
// of paths whose content is not on disk, and the rendered view filter text.
// Publishes nothing; callers publish the slices they changed.
//
// Overlapping tree loads: each takes the tree slot's ticket when it starts,
// so an older listing finishing last is dropped whole (tree, index and view
// text), and the slot never goes back.

#include <asio/awaitable.hpp>
#include <expected>
#include <set>
#include <string>
#include <vector>

#include "tw2/git/tree_records.hpp"
#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vossel_service/provider_calls.hpp"
#include "tw2/vossel_service/view_filter_document.hpp"
#include "tw2/vossel_service/vossel_service.hpp"

namespace tw2::vossel_service {

// Lists, builds and stores; a success clears the loading-from-cache flag.
// A failed listing returns its error and changes nothing.
asio::awaitable<std::expected<void, vcs::VcsError>> load_tree(VosselService& service, VosselProvider& provider);

// The tree input of each listing entry, in order: Directory without a
// content address; `blob_id` and "ver:{address}|{path}" unless the address is
// made only of "0".
std::vector<git::TreePathRecord> tree_records_from_listing(const std::filesystem::path& root,
                                                           const std::vector<ListingEntry>& listing);

// Paths ("\" as "/") whose address is non-empty and all "0" and whose flag
// word masked with 88 is 72: recorded, but their content is not on disk.
std::set<std::string> tree_index_from_listing(const std::vector<ListingEntry>& listing);

// Marks each non-folder node excluded by `filter` as sparse, and each folder
// with children sparse (some excluded, none included) or partial (both).
void mark_view_filter(ArenaTree& tree, const CompiledViewFilter& filter);

}  // namespace tw2::vossel_service
