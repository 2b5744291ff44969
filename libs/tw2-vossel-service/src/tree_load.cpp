/*
 * Loads the project's file listing, builds the arena tree from it and publishes the result in the
 * service's state. load_tree takes a ticket, read_tree_listing fetches the entries under that
 * ticket, and finish_tree_load turns them into records, marks what the view filter hides and
 * stores the tree. The ticket lets the store reject a load that has gone stale. The tree index and
 * the view text are replaced together with the tree, so the three keep describing the same load.
 */
#include "tw2/vossel_service/tree_load.hpp"

#include <algorithm>
#include <utility>

#include "tw2/git/binary_detector.hpp"
#include "tw2/git/tree_records.hpp"
#include "tw2/git_service/arena_tree.hpp"
#include "tw2/vossel_service/status_record.hpp"
#include "tw2/vossel_service/view_filter_document.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace tw2::vossel_service {
namespace {

std::string forward_slashes(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

// Looks for '/' alone; a path without one is returned whole.
std::string last_component(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Takes the entry's path and address: the listing is not read again.
git::TreePathRecord tree_record_of(vossel::DumpEntry& e, const std::string& root) {
  git::TreePathRecord r;
  r.name = last_component(e.path);
  // The content holds a string just when the entry has an address; an entry without one becomes a
  // directory.
  std::string* address = std::get_if<std::string>(&e.content);
  r.kind = address ? git::TreeNodeKind::File : git::TreeNodeKind::Directory;
  r.size = e.size;
  r.absolute_path = git::join_absolute_path(root, e.path);
  r.is_binary = git::is_binary_extension(e.path);
  // An empty or all-zero address names no stored content, so such a file gets neither a thumbnail
  // key nor a blob id.
  if (address && !address->empty() && !is_absent_id(*address)) {
    std::string key;
    // The 5 covers "ver:" and "|", so the appends below fit without another allocation.
    key.reserve(5 + address->size() + e.path.size());
    key.append("ver:").append(*address).append("|");
    const std::size_t at = key.size();
    key.append(e.path);
    // Slashes are changed from the path's start onwards. For address "ab" and path "x\y" the key
    // becomes "ver:ab|x/y".
    std::replace(key.begin() + static_cast<std::ptrdiff_t>(at), key.end(), '\\', '/');
    r.thumbnail_key = std::move(key);
    r.blob_id = std::move(*address);
  }
  // Moved out last, because the name, absolute path, binary test and key above still read it.
  r.path = std::move(e.path);
  r.status = git::WorkingCopyFileStatus::Kind::Unchanged;
  return r;
}

// Marks files the filter excludes, then each folder from the files below it:
// sparse when some are excluded and none present, partial when both.
void mark_view_filter(ArenaTree& tree, const CompiledViewFilter& filter) {
  using git_service::NodeId;
  // Resets both marks on each node, since the folder pass below writes them just for folders that
  // have children.
  for (git_service::TreeNode& n : tree.nodes) {
    n.is_partial = false;
    n.is_sparse = n.kind != git::TreeNodeKind::Directory && filter.excludes(forward_slashes(n.path), false);
  }
  if (tree.nodes.empty()) return;
  struct Counts {
    std::size_t excluded = 0, present = 0;
  };
  // Holds, per node id, how many files at or below that node are excluded and how many are
  // present.
  std::vector<Counts> counts(tree.nodes.size());
  // Post-order over the children lists: every child before its folder.
  std::vector<std::pair<NodeId, bool>> stack{{0, false}};
  // A folder is popped twice: first it is pushed back as expanded with its children above it, then
  // it is summed once their counts are ready. An explicit stack keeps deep trees from using up the
  // call stack.
  while (!stack.empty()) {
    auto [id, expanded] = stack.back();
    stack.pop_back();
    git_service::TreeNode& n = tree.nodes[id];
    if (!expanded && n.kind == git::TreeNodeKind::Directory) {
      stack.emplace_back(id, true);
      for (NodeId c : n.children)
        if (c < tree.nodes.size()) stack.emplace_back(c, false);
      continue;
    }
    if (n.kind != git::TreeNodeKind::Directory) {
      (n.is_sparse ? counts[id].excluded : counts[id].present) = 1;
    } else {
      for (NodeId c : n.children) {
        if (c >= tree.nodes.size()) continue;
        counts[id].excluded += counts[c].excluded;
        counts[id].present += counts[c].present;
      }
      // With 3 files excluded and 0 present a folder is sparse; with 2 excluded and 1 present it
      // is partial. A folder without children keeps both marks false.
      if (!n.children.empty()) {
        n.is_sparse = counts[id].excluded > 0 && counts[id].present == 0;
        n.is_partial = counts[id].excluded > 0 && counts[id].present > 0;
      }
    }
  }
}

}  // namespace

// Collects files whose address is all zeros and whose flags have bits 8 and 64 set and bit 16
// clear, since 88 is 64 + 16 + 8 and 72 is 64 + 8. Paths are stored with forward slashes.
std::set<std::string> tree_index_from_listing(const std::vector<vossel::DumpEntry>& listing) {
  std::set<std::string> out;
  for (const vossel::DumpEntry& e : listing) {
    const std::string* address = e.address();
    if (address && !address->empty() && is_absent_id(*address) && (e.flags & 88) == 72)
      out.insert(forward_slashes(e.path));
  }
  return out;
}

asio::awaitable<std::expected<TreeListingRead, vcs::VcsError>> read_tree_listing(VosselService& service,
                                                                                 TreeListingProvider& provider,
                                                                                 std::uint64_t ticket) {
  auto listed = co_await provider.listing(service.state().pinned_revision());
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  co_return TreeListingRead{std::move(*listed), ticket};
}

asio::awaitable<std::expected<void, vcs::VcsError>> finish_tree_load(VosselService& service, TreeListingRead read) {
  VosselState& state = service.state();
  std::vector<vossel::DumpEntry>& listed = read.listing;
  const std::string root = service.root().native();
  // Has to run before the records are made, as tree_record_of moves the paths and addresses out of
  // the listing.
  std::set<std::string> index = tree_index_from_listing(listed);
  std::vector<git::TreePathRecord> records;
  records.reserve(listed.size());
  for (vossel::DumpEntry& e : listed) records.push_back(tree_record_of(e, root));
  listed.clear();
  ArenaTree tree = git_service::arena_tree_build_from_paths(std::move(records), service.root());

  // An unreadable filter does not fail the load: the view text is then empty and the tree stays
  // unmarked.
  auto rules = read_view_filter_rules(service.root());
  std::string view_text = rules ? vossel_service::view_filter_text(*rules) : std::string();
  if (auto filter = load_view_filter(service.root())) mark_view_filter(tree, *filter);

  // A stale load leaves the index and view text alone too, so they are not mixed with another
  // load's tree.
  if (state.tree.update_from_load(read.ticket, std::move(tree)) != StateSlice<ArenaTree>::LoadStore::Stale) {
    state.set_tree_index(std::move(index));
    state.set_view_text(std::move(view_text));
  }
  state.loading_from_cache.store(false);
  co_return std::expected<void, vcs::VcsError>{};
}

asio::awaitable<std::expected<void, vcs::VcsError>> load_tree(VosselService& service, TreeListingProvider& provider) {
  // The ticket is taken before the listing is requested, so a load begun during the wait can be
  // told apart from this one.
  auto read = co_await read_tree_listing(service, provider, service.state().tree.begin_load());
  if (!read) co_return std::unexpected(std::move(read.error()));
  auto finishing = finish_tree_load(service, std::move(*read));
  co_return co_await std::move(finishing);
}

}  // namespace tw2::vossel_service
