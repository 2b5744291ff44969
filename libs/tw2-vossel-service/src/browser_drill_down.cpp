#include "tw2/vossel_service/browser_drill_down.hpp"

#include <algorithm>
#include <limits>

#include "tw2/logging/event.hpp"

namespace tw2::vossel_service {

namespace {

std::string drill_down_folder(std::string_view folder) {
  while (!folder.empty() && folder.front() == '/') folder.remove_prefix(1);
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  return std::string(folder);
}

// `path` lies in `folder` component by component and is not `folder` itself.
bool strictly_below(std::string_view folder, std::string_view path) {
  if (folder.empty()) return !path.empty();
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

void warn_drill_down(std::string text) { logging::log(logging::Level::Warn, "app", text, {}); }

}  // namespace

asio::awaitable<std::expected<BrowserPage, std::string>> service_drill_down(
    VosselService& service, TreeListingProvider& provider, BrowserRequest request,
    std::vector<NestedRepositoryListing> registered) {
  request.folder = drill_down_folder(request.folder);
  request.drill_down = true;
  // The repositories below the folder that take part, in registry order.
  struct Kept {
    const NestedRepositoryListing* repo;
    bool hidden;
  };
  std::vector<Kept> kept;
  std::vector<std::string> left_out;
  for (const NestedRepositoryListing& repo : registered) {
    const std::string path = drill_down_folder(repo.path);
    if (!strictly_below(request.folder, path)) continue;
    // The nearest registered repository that encloses this one.
    std::string enclosing;
    for (const NestedRepositoryListing& other : registered) {
      const std::string o = drill_down_folder(other.path);
      if (strictly_below(o, path) && o.size() > enclosing.size()) enclosing = o;
    }
    if (!enclosing.empty() && std::find(left_out.begin(), left_out.end(), enclosing) != left_out.end()) {
      left_out.push_back(path);
      continue;
    }
    if (!repo.list) {
      warn_drill_down("drill-down: " + path + " and the submodules below it left out: " + repo.resolve_error);
      left_out.push_back(path);
      continue;
    }
    kept.push_back(Kept{&repo, is_hidden_below(path, request.folder)});
  }

  if (kept.empty()) {
    auto files = co_await browse_repository_files(service, provider, request);
    if (!files) co_return std::unexpected(files.error());
    BrowserPage page;
    page.files = std::move(files->page);
    page.total_file_count = files->total;
    page.hidden_file_count = files->hidden;
    co_return page;
  }

  const std::uint64_t wanted = request.limit > std::numeric_limits<std::uint64_t>::max() - request.offset
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : request.offset + request.limit;
  BrowserRequest each = request;
  each.offset = 0;
  each.limit = wanted;
  BrowserPage page;
  std::vector<TreeNode> entries;
  auto root = co_await browse_repository_files(service, provider, each);
  if (!root) co_return std::unexpected(root.error());
  page.total_file_count += root->total;
  page.hidden_file_count += root->hidden;
  for (TreeNode& n : root->page) entries.push_back(std::move(n));

  for (const Kept& k : kept) {
    const std::string prefix = drill_down_folder(k.repo->path);
    BrowserRequest nested = each;
    nested.folder.clear();
    // A hidden repository counts whole as hidden and shows nothing.
    if (k.hidden && request.hide_hidden) {
      nested.hide_hidden = false;
      nested.limit = 0;
    }
    auto listed = k.repo->list(nested);
    if (!listed) {
      warn_drill_down("drill-down: " + prefix + " left out: " + listed.error());
      continue;
    }
    if (k.hidden && request.hide_hidden) {
      page.hidden_file_count += listed->total;
      continue;
    }
    page.total_file_count += listed->total;
    page.hidden_file_count += listed->hidden;
    for (TreeNode& n : listed->page) {
      n.path = prefix + "/" + n.path;
      entries.push_back(std::move(n));
    }
  }
  std::stable_sort(entries.begin(), entries.end(), [&](const TreeNode& a, const TreeNode& b) {
    return browser_file_order(a, b, request.file_sort, request.file_direction);
  });
  const std::uint64_t n = entries.size();
  const std::uint64_t start = std::min<std::uint64_t>(request.offset, n);
  const std::uint64_t end = request.limit > n - start ? n : start + request.limit;
  page.files.assign(std::make_move_iterator(entries.begin() + static_cast<std::ptrdiff_t>(start)),
                    std::make_move_iterator(entries.begin() + static_cast<std::ptrdiff_t>(end)));
  co_return page;
}

}  // namespace tw2::vossel_service
