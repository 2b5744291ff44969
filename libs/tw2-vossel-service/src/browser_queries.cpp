/*
 * Serves the file browser's queries: the children of a folder, or the files below it, as sorted,
 * filtered pages with counts. A query copies the base tree and, unless a checkout is under way,
 * the overlay of changes, then works on these copies alone. Base entries take on the overlay's
 * values, paths that were moved away drop out, and entries found only in the overlay are added.
 * Filtering comes before hiding, then sorting, and paging comes last, so the totals describe the
 * whole result and not just the page.
 */
#include "tw2/vossel_service/browser_queries.hpp"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "tw2/vossel_service/tree_load.hpp"

namespace tw2::vossel_service {

namespace {

using git_service::ArenaTree;
using git_service::ChangesState;

std::string text_lower(std::string_view text) { return git_service::unicode_lower(text); }

std::string trimmed_folder(std::string_view folder) {
  while (!folder.empty() && folder.front() == '/') folder.remove_prefix(1);
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  return std::string(folder);
}

// Status, thumbnail key and absolute path are taken over even when empty, since the overlay
// decides them. The other fields are replaced only where the overlay has a value, so a change
// without a known size keeps the base size.
void merge_with_overlay(TreeNode& node, const TreeNode& changed) {
  node.status = changed.status;
  if (changed.size) node.size = changed.size;
  if (changed.mtime) node.mtime = changed.mtime;
  node.thumbnail_key = changed.thumbnail_key;
  node.absolute_path = changed.absolute_path;
  if (changed.display_name) node.display_name = changed.display_name;
  if (changed.object_class) node.object_class = changed.object_class;
}

// A Vossel load keeps the previous paths of every renamed file apart, its map
// holds only the moves seen on disk; a Git load has the map alone.
std::set<std::string> moved_away_paths(const std::optional<ChangesState>& overlay) {
  std::set<std::string> out;
  if (!overlay) return out;
  out = overlay->moved_away;
  for (const auto& [to, from] : overlay->renames) out.insert(from);
  return out;
}

// Looks one level down only. Children are indices into the `nodes` of the same tree, so they must
// not be looked up in another one. A path the tree does not have gives false.
bool has_direct_subfolder(const ArenaTree& tree, std::string_view path) {
  const TreeNode* node = git_service::arena_tree_lookup_path(tree, path);
  if (!node) return false;
  return std::any_of(node->children.begin(), node->children.end(), [&](git_service::NodeId c) {
    const auto kind = tree.nodes[c].kind;
    return kind == git::TreeNodeKind::Directory || kind == git::TreeNodeKind::Submodule;
  });
}

int compare_bytes(std::string_view a, std::string_view b) { return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1); }

// -1, 0, 1 of the ascending order of `field`; names for unknown fields.
int compare_entries(const TreeNode& a, const TreeNode& b, std::string_view field, bool files) {
  // In ascending order entries without a time come before those with one, and two without are
  // equal. Leaving out this case would make the comparison read an empty optional.
  if (field == "modified") {
    if (a.mtime.has_value() != b.mtime.has_value()) return a.mtime ? 1 : -1;
    if (!a.mtime) return 0;
    return *a.mtime < *b.mtime ? -1 : (*a.mtime == *b.mtime ? 0 : 1);
  }
  if (field == "size") {
    // An unknown size sorts like zero.
    const auto x = a.size.value_or(0), y = b.size.value_or(0);
    return x < y ? -1 : (x == y ? 0 : 1);
  }
  // Only the parent folder is compared, so files of the same folder tie and keep their earlier
  // order. Folders sorted by "location" fall through to the comparison by name.
  if (files && field == "location") {
    auto parent = [](const std::string& p) {
      const auto slash = p.find_last_of('/');
      return slash == std::string::npos ? std::string() : text_lower(std::string_view(p).substr(0, slash));
    };
    return compare_bytes(parent(a.path), parent(b.path));
  }
  if (files) return compare_bytes(browser_display_key(a), browser_display_key(b));
  return compare_bytes(text_lower(a.name), text_lower(b.name));
}

// Cuts out the range [start, end) and moves its elements. An offset past the end gives an empty
// page, and testing `limit` against the rest avoids overflow: 10 entries with offset 8 and limit 5
// give entries 8 and 9.
template <class T>
std::vector<T> page_of(std::vector<T> sorted, std::uint64_t offset, std::uint64_t limit) {
  const std::uint64_t n = sorted.size();
  const std::uint64_t start = std::min(offset, n);
  const std::uint64_t end = limit > n - start ? n : start + limit;
  return std::vector<T>(std::make_move_iterator(sorted.begin() + static_cast<std::ptrdiff_t>(start)),
                        std::make_move_iterator(sorted.begin() + static_cast<std::ptrdiff_t>(end)));
}

// The tree and the overlay of one query, copied under their read locks.
struct TreeAndOverlay {
  ArenaTree tree;
  std::optional<ChangesState> overlay;
};

asio::awaitable<std::expected<TreeAndOverlay, std::string>> tree_and_overlay(VosselService& service,
                                                                             TreeListingProvider& provider) {
  VosselState& state = service.state();
  // Loads the tree on first use. The slot is still read and tested afterwards, so a load that
  // reports success but leaves no tree ends in an error instead of an access to an empty optional.
  if (!state.tree_loaded()) {
    auto loaded = co_await load_tree(service, provider);
    if (!loaded) co_return std::unexpected(loaded.error().display());
  }
  auto tree = state.tree.read();
  if (!tree) co_return std::unexpected(std::string("vossel tree not loaded"));
  std::optional<ChangesState> overlay;
  // While a checkout position is seen, the changes are left out and the query answers from the
  // base tree alone; the functions below take an empty overlay to mean just that.
  if (!try_peek_checkout_position(state)) overlay = state.changes.read();
  co_return TreeAndOverlay{std::move(*tree), std::move(overlay)};
}

// The text filter runs first, so `hidden` counts just the entries that would have matched: of 10
// entries with 4 matches, 1 of them hidden, 3 remain and `hidden` is 1. Without `hide_hidden` the
// counter is not touched, so callers pass one that already holds its starting value.
void filter_and_hide(std::vector<TreeNode>& entries, const BrowserRequest& request, std::string_view folder,
                     std::uint64_t& hidden) {
  const std::string filter = text_lower(request.filter);
  std::erase_if(entries, [&](const TreeNode& n) { return !matches_filter_text(n, filter); });
  if (!request.hide_hidden) return;
  const auto before = entries.size();
  std::erase_if(entries, [&](const TreeNode& n) { return is_hidden_below(n.path, folder); });
  hidden = before - entries.size();
}

}  // namespace

bool try_peek_checkout_position(const VosselState& state) {
  // A checkout that is writing the slot must not hold up a reader.
  return state.checkout_position.try_with_value([](const CheckoutPosition&) {});
}

// Ignores case by lowering both sides itself, so callers may pass the filter in either form. One
// hit in the name, the display name or the object class is enough.
bool matches_filter_text(const TreeNode& node, std::string_view filter) {
  if (filter.empty()) return true;
  const std::string needle = text_lower(filter);
  auto holds = [&](const std::string& text) { return text_lower(text).find(needle) != std::string::npos; };
  return holds(node.name) || (node.display_name && holds(*node.display_name)) ||
         (node.object_class && holds(*node.object_class));
}

// Tests each path component below `folder`, the last one included, for a leading dot. Dots in
// `folder` itself do not count: ".config/a/b" is hidden when seen from the root, but not when the
// user has opened ".config". A path outside `folder` is tested whole.
bool is_hidden_below(std::string_view path, std::string_view folder) {
  std::string_view rest = path;
  const std::string base = trimmed_folder(folder);
  if (!base.empty() && path.starts_with(base) && path.size() > base.size() && path[base.size()] == '/')
    rest = path.substr(base.size() + 1);
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part.starts_with('.')) return true;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return false;
}

// Builds the lowered text that files are sorted by under the name order. A file "T_Rock.uasset"
// with display name "Rock" and class "/Script/Engine.Texture2D" gives "rock.uasset (texture2d)".
// Without a display name the class plays no part and the file name alone is used.
std::string browser_display_key(const TreeNode& node) {
  if (!node.display_name) return text_lower(node.name);
  std::string extension;
  // A dot at the very end of the name gives no extension, which keeps a stray dot out of the key.
  if (const auto dot = node.name.find_last_of('.'); dot != std::string::npos && dot + 1 < node.name.size())
    extension = node.name.substr(dot + 1);
  std::string key;
  if (!node.object_class) {
    key = extension.empty() ? *node.display_name : *node.display_name + "." + extension;
  } else {
    std::string_view cls = *node.object_class;
    if (cls.starts_with("/Script/Engine.")) cls.remove_prefix(std::string_view("/Script/Engine.").size());
    // For a class outside the engine prefix, the part after the last dot remains, so
    // "/Game/BP_Door.BP_Door_C" becomes "BP_Door_C".
    if (const auto dot = cls.find_last_of('.'); dot != std::string_view::npos) cls = cls.substr(dot + 1);
    key = extension.empty() ? *node.display_name + " (" + std::string(cls) + ")"
                            : *node.display_name + "." + extension + " (" + std::string(cls) + ")";
  }
  return text_lower(key);
}

// Any direction other than "desc" sorts ascending. Equal entries give false both ways, which the
// sort needs from its comparison and which leaves ties in their earlier order even when
// descending.
bool browser_folder_order(const TreeNode& a, const TreeNode& b, std::string_view field, std::string_view direction) {
  const int c = compare_entries(a, b, field, false);
  return direction == "desc" ? c > 0 : c < 0;
}

bool browser_file_order(const TreeNode& a, const TreeNode& b, std::string_view field, std::string_view direction) {
  const int c = compare_entries(a, b, field, true);
  return direction == "desc" ? c > 0 : c < 0;
}

// Runs in three passes: base children with their changes merged in, children known only to the
// overlay, then the summary of each directory. `listed` carries the paths from the first pass to
// the second so that a child present in both trees appears once.
std::vector<TreeNode> arena_tree_children_with_changes(const ArenaTree& tree,
                                                       const std::optional<ChangesState>& overlay,
                                                       std::string_view folder) {
  const std::string base = trimmed_folder(folder);
  const std::set<std::string> moved_away = moved_away_paths(overlay);
  std::vector<TreeNode> out;
  std::set<std::string> listed;
  if (auto children = git_service::arena_tree_children_of(tree, base)) {
    for (const TreeNode* child : *children) {
      if (moved_away.contains(child->path)) continue;
      TreeNode node = *child;
      // The child indices refer to the arena the node was copied from and mean nothing outside it.
      node.children.clear();
      if (overlay)
        if (const TreeNode* changed = git_service::arena_tree_lookup_path(overlay->tree, node.path))
          merge_with_overlay(node, *changed);
      listed.insert(node.path);
      out.push_back(std::move(node));
    }
  }
  if (overlay) {
    if (auto children = git_service::arena_tree_children_of(overlay->tree, base)) {
      for (const TreeNode* child : *children) {
        // Moved-away paths are not tested here, so a new entry that now sits at the old path of a
        // moved file is still shown.
        if (listed.contains(child->path)) continue;
        TreeNode node = *child;
        node.children.clear();
        out.push_back(std::move(node));
      }
    }
  }
  for (TreeNode& node : out) {
    if (node.kind != git::TreeNodeKind::Directory) continue;
    node.has_subfolders =
        has_direct_subfolder(tree, node.path) || (overlay && has_direct_subfolder(overlay->tree, node.path));
    // Directories without changes below them keep the size, time and counts they came with; the
    // file walk that follows is made for changed ones only.
    if (!overlay || !overlay->changed_folders.contains(node.path)) continue;
    std::uint64_t size = 0;
    std::optional<std::uint64_t> mtime;
    std::map<git_service::NodeStatus, std::uint32_t> counts;
    std::set<std::string> seen;
    auto take = [&](const TreeNode& file) {
      if (file.size) size += *file.size;
      if (file.mtime) mtime = std::max(mtime.value_or(0), *file.mtime);
    };
    // Overlay files go first and are noted in `seen`, so the base version of a changed file is not
    // added as well. If the base has a = 10 and b = 20, and the overlay has a = 15 with b moved
    // elsewhere, the folder's size is 15.
    for (const TreeNode* file : git_service::arena_tree_files_under(overlay->tree, node.path)) {
      seen.insert(file->path);
      take(*file);
      if (file->status != git_service::NodeStatus::Unchanged && file->status != git_service::NodeStatus::Ignored)
        ++counts[file->status];
    }
    for (const TreeNode* file : git_service::arena_tree_files_under(tree, node.path))
      if (!seen.contains(file->path) && !moved_away.contains(file->path)) take(*file);
    node.size = size;
    node.mtime = mtime;
    node.child_status_counts.clear();
    // The map is ordered by status, so the counts come out in the same order each time.
    for (const auto& [status, count] : counts) node.child_status_counts.push_back({status, count});
  }
  return out;
}

asio::awaitable<std::expected<std::vector<TreeNode>, std::string>> repository_folder_children(VosselService& service,
                                                                                              TreeListingProvider& provider,
                                                                                              std::string folder) {
  auto both = co_await tree_and_overlay(service, provider);
  if (!both) co_return std::unexpected(both.error());
  co_return arena_tree_children_with_changes(both->tree, both->overlay, folder);
}

// Merges the two trees as the folder view does, but over the files below the folder at any depth.
// The result's `total` and `hidden` cover the whole filtered listing, while `page` holds just the
// requested range.
FileListing list_repository_files(const ArenaTree& tree, const std::optional<ChangesState>& overlay,
                                  const BrowserRequest& request, bool leave_out_submodules) {
  const std::string base = trimmed_folder(request.folder);
  const std::set<std::string> moved_away = moved_away_paths(overlay);
  auto left_out = [&](const TreeNode& n) { return leave_out_submodules && n.kind == git::TreeNodeKind::Submodule; };
  std::vector<TreeNode> entries;
  std::set<std::string> listed;
  for (const TreeNode* c : git_service::arena_tree_files_under(tree, base)) {
    // At the root, only plain files are taken from the base tree; below a folder, entries of other
    // kinds that the lookup returns go on to the next checks.
    if (base.empty() && c->kind != git::TreeNodeKind::File) continue;
    if (moved_away.contains(c->path) || left_out(*c)) continue;
    TreeNode node = *c;
    node.children.clear();
    if (overlay)
      if (const TreeNode* changed = git_service::arena_tree_lookup_path(overlay->tree, node.path))
        merge_with_overlay(node, *changed);
    listed.insert(node.path);
    entries.push_back(std::move(node));
  }
  if (overlay) {
    for (const TreeNode* c : git_service::arena_tree_files_under(overlay->tree, base)) {
      if (listed.contains(c->path) || left_out(*c)) continue;
      TreeNode node = *c;
      node.children.clear();
      entries.push_back(std::move(node));
    }
  }
  FileListing listing;
  filter_and_hide(entries, request, base, listing.hidden);
  std::stable_sort(entries.begin(), entries.end(), [&](const TreeNode& a, const TreeNode& b) {
    return browser_file_order(a, b, request.file_sort, request.file_direction);
  });
  // Has to be read before `entries` is moved into the paging call.
  listing.total = entries.size();
  listing.page = page_of(std::move(entries), request.offset, request.limit);
  return listing;
}

// `request` is a reference held across an await, so the caller must keep the object alive until
// this coroutine has finished.
asio::awaitable<std::expected<FileListing, std::string>> browse_repository_files(VosselService& service,
                                                                                 TreeListingProvider& provider,
                                                                                 const BrowserRequest& request) {
  auto both = co_await tree_and_overlay(service, provider);
  if (!both) co_return std::unexpected(both.error());
  co_return list_repository_files(both->tree, both->overlay, request, false);
}

// Everything that is not a directory, submodules included, goes into the file list. Folders are
// returned in full, as offset and limit apply to files alone.
BrowserPage list_direct_children_page(std::vector<TreeNode> children, const BrowserRequest& request) {
  BrowserPage page;
  const std::string folder = trimmed_folder(request.folder);
  std::vector<TreeNode> folders, files;
  for (TreeNode& n : children) (n.kind == git::TreeNodeKind::Directory ? folders : files).push_back(std::move(n));
  filter_and_hide(folders, request, folder, page.hidden_folder_count);
  filter_and_hide(files, request, folder, page.hidden_file_count);
  std::stable_sort(folders.begin(), folders.end(), [&](const TreeNode& a, const TreeNode& b) {
    return browser_folder_order(a, b, request.folder_sort, request.folder_direction);
  });
  std::stable_sort(files.begin(), files.end(), [&](const TreeNode& a, const TreeNode& b) {
    return browser_file_order(a, b, request.file_sort, request.file_direction);
  });
  page.total_folder_count = folders.size();
  page.total_file_count = files.size();
  page.folders = std::move(folders);
  page.files = page_of(std::move(files), request.offset, request.limit);
  return page;
}

asio::awaitable<std::expected<BrowserPage, std::string>> service_browse_tree(VosselService& service,
                                                                             TreeListingProvider& provider,
                                                                             BrowserRequest request) {
  BrowserPage page;
  request.folder = trimmed_folder(request.folder);
  // Drill-down fills the file part of the page only; the folder list and folder counts keep their
  // defaults.
  if (request.drill_down) {
    auto files = co_await browse_repository_files(service, provider, request);
    if (!files) co_return std::unexpected(files.error());
    page.files = std::move(files->page);
    page.total_file_count = files->total;
    page.hidden_file_count = files->hidden;
    co_return page;
  }
  auto children = co_await repository_folder_children(service, provider, request.folder);
  if (!children) co_return std::unexpected(children.error());
  page = list_direct_children_page(std::move(*children), request);
  // Nested repositories are the project's registry's; a Vossel repository
  // listed alone has none registered below it.
  for (TreeNode& n : page.files)
    if (n.kind == git::TreeNodeKind::Submodule) n.has_subfolders = false;
  co_return page;
}

// The ordered JSON type writes the keys in the order they are set here. `dump` throws if a string
// is not valid UTF-8.
std::string browser_page_json(const BrowserPage& page) {
  nlohmann::ordered_json out;
  auto list = [](const std::vector<TreeNode>& nodes) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const TreeNode& n : nodes) a.push_back(git_service::tree_node_json(n));
    return a;
  };
  out["folders"] = list(page.folders);
  out["files"] = list(page.files);
  out["total_file_count"] = page.total_file_count;
  out["total_folder_count"] = page.total_folder_count;
  out["hidden_file_count"] = page.hidden_file_count;
  out["hidden_folder_count"] = page.hidden_folder_count;
  return out.dump();
}

}  // namespace tw2::vossel_service
