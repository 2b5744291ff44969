#include "tw2/vossel_service/tree_load.hpp"

#include <algorithm>

#include "tw2/git/binary_detector.hpp"
#include "tw2/git_service/arena_tree.hpp"

namespace tw2::vossel_service {

namespace {

std::string slashed(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

bool all_zero_text(std::string_view text) {
  return !text.empty() && text.find_first_not_of('0') == std::string_view::npos;
}

std::string tree_node_name(std::string_view path) {
  const auto slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::vector<git::TreePathRecord> tree_records_from_listing(const std::filesystem::path& root,
                                                           const std::vector<ListingEntry>& listing) {
  std::vector<git::TreePathRecord> records;
  records.reserve(listing.size());
  const std::string root_text = root.string();
  for (const ListingEntry& e : listing) {
    git::TreePathRecord r;
    r.path = e.path;
    r.name = tree_node_name(e.path);
    const std::string* address = e.address();
    r.kind = address ? git::TreeNodeKind::File : git::TreeNodeKind::Directory;
    r.size = e.size;
    r.status = git::WorkingCopyFileStatus::Kind::Unchanged;
    if (address && !all_zero_text(*address)) {
      r.blob_id = *address;
      r.thumbnail_key = "ver:" + *address + "|" + slashed(e.path);
    }
    r.absolute_path = git::join_absolute_path(root_text, e.path);
    r.is_binary = git::is_binary_extension(std::filesystem::path(e.path));
    records.push_back(std::move(r));
  }
  return records;
}

std::set<std::string> tree_index_from_listing(const std::vector<ListingEntry>& listing) {
  std::set<std::string> index;
  for (const ListingEntry& e : listing) {
    const std::string* address = e.address();
    if (address && all_zero_text(*address) && (e.flags & 88) == 72) index.insert(slashed(e.path));
  }
  return index;
}

void mark_view_filter(ArenaTree& tree, const CompiledViewFilter& filter) {
  struct Below {
    std::uint64_t excluded = 0;
    std::uint64_t included = 0;
  };
  std::vector<Below> below(tree.nodes.size());
  for (git_service::TreeNode& n : tree.nodes) {
    n.is_partial = false;
    n.is_sparse = n.kind != git::TreeNodeKind::Directory && is_excluded_by_view_filter(filter, slashed(n.path), false);
  }
  // A node's parent has a smaller id (folders are made before what they
  // hold), so one pass from the back sums every folder's files.
  for (std::size_t i = tree.nodes.size(); i-- > 0;) {
    const git_service::TreeNode& n = tree.nodes[i];
    if (n.kind != git::TreeNodeKind::Directory) {
      (n.is_sparse ? below[i].excluded : below[i].included) += 1;
    }
    if (n.parent && *n.parent < below.size()) {
      below[*n.parent].excluded += below[i].excluded;
      below[*n.parent].included += below[i].included;
    }
  }
  for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
    git_service::TreeNode& n = tree.nodes[i];
    if (n.kind != git::TreeNodeKind::Directory || n.children.empty()) continue;
    n.is_sparse = below[i].excluded > 0 && below[i].included == 0;
    n.is_partial = below[i].excluded > 0 && below[i].included > 0;
  }
}

asio::awaitable<std::expected<void, vcs::VcsError>> load_tree(VosselService& service, VosselProvider& provider) {
  VosselState& state = service.state();
  const std::uint64_t ticket = state.tree.begin_load();
  auto listing = co_await provider.provider_listing(state.pinned_revision(), vossel::LogScope{});
  if (!listing) co_return std::unexpected(listing.error());

  ArenaTree tree =
      git_service::arena_tree_build_from_paths(tree_records_from_listing(service.root(), *listing), service.root());
  std::set<std::string> index = tree_index_from_listing(*listing);
  auto rules = read_view_filter_rules(service.root());
  std::string view_text = rules ? view_filter_text(*rules) : std::string();
  if (auto filter = load_view_filter(service.root())) mark_view_filter(tree, *filter);

  using LoadStore = decltype(state.tree)::LoadStore;
  if (state.tree.update_from_load(ticket, std::move(tree)) != LoadStore::Stale) {
    state.set_tree_index(std::move(index));
    state.set_view_text(std::move(view_text));
  }
  state.loading_from_cache.store(false);
  co_return std::expected<void, vcs::VcsError>{};
}

}  // namespace tw2::vossel_service
