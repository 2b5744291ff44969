#pragma once
// The file browser's queries for a Vossel repository: one page of a folder
// (direct listing, or every file below it in a drill-down) and the children
// of one folder, from the tree slot overlaid with the working copy's changes.
// They read the state only; a tree not loaded yet is loaded first.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/git_service/arena_tree.hpp"
#include "tw2/git_service/changes_state.hpp"
#include "tw2/vossel_service/tree_load.hpp"
#include "tw2/vossel_service/vossel_service.hpp"

namespace tw2::vossel_service {

using git_service::TreeNode;

struct BrowserRequest {
  std::string folder;  // "" or "/" for the root
  bool drill_down = false;
  std::string folder_sort;
  std::string folder_direction;
  std::string file_sort;
  std::string file_direction;
  std::string filter;
  bool hide_hidden = false;
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;
};

struct BrowserPage {
  std::vector<TreeNode> folders;
  std::vector<TreeNode> files;
  std::uint64_t total_file_count = 0;
  std::uint64_t total_folder_count = 0;
  std::uint64_t hidden_file_count = 0;
  std::uint64_t hidden_folder_count = 0;
};

// The keys "folders", "files", "total_file_count", "total_folder_count",
// "hidden_file_count", "hidden_folder_count", in this order; the nodes in
// their listing form (`git_service::tree_node_json`).
std::string browser_page_json(const BrowserPage& page);

// True when the checkout position holds a value (no working-copy overlay);
// false at once while a writer holds the slot.
bool try_peek_checkout_position(const VosselState& state);

// Keeps the entry when its name, display name or object class, lowercased,
// contains the lowercased filter; an empty filter keeps everything.
bool matches_filter_text(const TreeNode& node, std::string_view filter);
// A component of the path below `folder` (the whole path when it is not
// below it) begins with ".".
bool is_hidden_below(std::string_view path, std::string_view folder);
std::string browser_display_key(const TreeNode& node);
// Strict weak orders ("desc" exactly reverses them).
bool browser_folder_order(const TreeNode& a, const TreeNode& b, std::string_view field, std::string_view direction);
bool browser_file_order(const TreeNode& a, const TreeNode& b, std::string_view field, std::string_view direction);

// The children of `folder` in the tree, except moved-away paths, each merged
// with the overlay's node of the same path, then the overlay's children the
// tree lacks; folders get `has_subfolders`, and, when they hold changes,
// their size, time and the statuses of the changed files below.
std::vector<TreeNode> arena_tree_children_with_changes(const git_service::ArenaTree& tree,
                                                       const std::optional<git_service::ChangesState>& overlay,
                                                       std::string_view folder);

struct FileListing {
  std::vector<TreeNode> page;
  std::uint64_t total = 0;
  std::uint64_t hidden = 0;
};

// The listings of one repository's tree and overlay, as read under their
// locks; the Git repositories' queries use them as the Vossel ones do.
// The files below `request.folder` (every File of the tree at the root),
// except moved-away paths, merged with the overlay, then the overlay's files
// the tree lacks; filtered, hidden ones counted, sorted and paged.
// `leave_out_submodules`: Git, where a submodule is no file of the listing.
FileListing list_repository_files(const git_service::ArenaTree& tree,
                                  const std::optional<git_service::ChangesState>& overlay,
                                  const BrowserRequest& request, bool leave_out_submodules);
// A folder's children split into folders (all of them) and files (paged),
// each filtered, with hidden ones counted, and sorted.
BrowserPage list_direct_children_page(std::vector<TreeNode> children, const BrowserRequest& request);

// Fails with the text of a tree load that fails, or "vossel tree not loaded".
asio::awaitable<std::expected<std::vector<TreeNode>, std::string>> repository_folder_children(VosselService& service,
                                                                                              TreeListingProvider& provider,
                                                                                              std::string folder);
asio::awaitable<std::expected<FileListing, std::string>> browse_repository_files(VosselService& service,
                                                                                 TreeListingProvider& provider,
                                                                                 const BrowserRequest& request);
// One page of a project whose root repository is this Vossel repository.
asio::awaitable<std::expected<BrowserPage, std::string>> service_browse_tree(VosselService& service,
                                                                             TreeListingProvider& provider,
                                                                             BrowserRequest request);

}  // namespace tw2::vossel_service
