/*
 * Builds one page of files that spans a repository and the repositories nested below the requested
 * folder. Planning comes first: it normalises the request, decides which nested repositories take
 * part and widens the range asked of each. Each listing then returns its leading entries, and the
 * merge prefixes the nested paths, sorts everything together and cuts out the range first asked
 * for. A failure of the first repository fails the whole request, while a nested one that fails is
 * logged and skipped. The two entry points differ in whether the first listing comes from the
 * service or from a callback.
 */
#include "tw2/vossel_service/browser_drill_down.hpp"

#include <algorithm>
#include <limits>

#include "tw2/logging/event.hpp"

namespace tw2::vossel_service {

namespace {

// Strips the slashes at both ends, so "/Content/Maps/" becomes "Content/Maps" and "/" becomes the
// empty string that stands for the root.
std::string drill_down_folder(std::string_view folder) {
  while (!folder.empty() && folder.front() == '/') folder.remove_prefix(1);
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  return std::string(folder);
}

// `path` lies in `folder` component by component and is not `folder` itself.
bool strictly_below(std::string_view folder, std::string_view path) {
  // The test for a slash right after the prefix keeps "ContentOld/a" from counting as below
  // "Content".
  if (folder.empty()) return !path.empty();
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

void warn_drill_down(std::string text) { logging::log(logging::Level::Warn, "app", text, {}); }

}  // namespace

namespace {

struct Kept {
  // Points into the vector of registered repositories, which must outlive the plan and stay
  // unchanged until the merge is done.
  const NestedRepositoryListing* repo;
  bool hidden;
};

// The repositories below the folder that take part, in registry order, and
// the request the first repository is listed with.
struct DrillDownPlan {
  std::vector<Kept> kept;
  BrowserRequest first;
};

// How the warnings name a nested repository: by its path within the project.
std::string project_path(std::string_view scope, const std::string& path) {
  return scope.empty() ? path : std::string(scope) + "/" + path;
}

// Changes the caller's `request` as well: the folder is normalised and drill-down switched on,
// while offset and limit stay as asked because the merge still needs them. Leaving a repository
// out also leaves out those inside it, but `left_out` knows just the paths met so far, so an
// enclosing repository has to come before its nested ones in `registered`.
DrillDownPlan plan_drill_down(BrowserRequest& request, const std::vector<NestedRepositoryListing>& registered,
                              std::string_view scope) {
  request.folder = drill_down_folder(request.folder);
  request.drill_down = true;
  DrillDownPlan plan;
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
    // Checking the nearest enclosing repository is enough, because each one dropped here is
    // recorded in turn. With "A" left out, "A/B" is added to the list, and "A/B/C" then finds
    // "A/B" there.
    if (!enclosing.empty() && std::find(left_out.begin(), left_out.end(), enclosing) != left_out.end()) {
      left_out.push_back(path);
      continue;
    }
    if (repo.left_out) {
      left_out.push_back(path);
      continue;
    }
    // Unlike a repository marked as left out, which is dropped silently, one that has no listing
    // function is reported with its resolve error.
    if (!repo.list) {
      warn_drill_down("drill-down: " + project_path(scope, path) +
                      " and the submodules below it left out: " + repo.resolve_error);
      left_out.push_back(path);
      continue;
    }
    plan.kept.push_back(Kept{&repo, is_hidden_below(path, request.folder)});
  }
  plan.first = request;
  // The files of the final page may all come from a single repository, so each has to supply its
  // first offset + limit entries: offset 40 and limit 20 ask for entries 0 to 59. The sum stops at
  // the largest value where it would wrap round. With no nested repository the first listing does
  // the paging itself.
  if (!plan.kept.empty()) {
    plan.first.offset = 0;
    plan.first.limit = request.limit > std::numeric_limits<std::uint64_t>::max() - request.offset
                           ? std::numeric_limits<std::uint64_t>::max()
                           : request.offset + request.limit;
  }
  return plan;
}

BrowserPage merge_drill_down(const DrillDownPlan& plan, const BrowserRequest& request, FileListing first,
                             std::string_view scope) {
  BrowserPage page;
  page.total_file_count = first.total;
  page.hidden_file_count = first.hidden;
  // The first listing was asked for exactly the requested range here, so cutting it again would
  // apply the offset twice.
  if (plan.kept.empty()) {
    page.files = std::move(first.page);
    return page;
  }
  std::vector<TreeNode> entries = std::move(first.page);
  for (const Kept& k : plan.kept) {
    const std::string prefix = drill_down_folder(k.repo->path);
    BrowserRequest nested = plan.first;
    // Each nested repository is listed from its own root, since it lies wholly below the requested
    // folder.
    nested.folder.clear();
    // A hidden repository counts whole as hidden and shows nothing.
    if (k.hidden && request.hide_hidden) {
      // With hiding switched off, `total` covers the dot files too, so that one number can be
      // added to the hidden count; limit 0 asks for no entries.
      nested.hide_hidden = false;
      nested.limit = 0;
    }
    auto listed = k.repo->list(nested);
    if (!listed) {
      warn_drill_down("drill-down: " + project_path(scope, prefix) + " left out: " + listed.error());
      continue;
    }
    if (k.hidden && request.hide_hidden) {
      page.hidden_file_count += listed->total;
      continue;
    }
    page.total_file_count += listed->total;
    page.hidden_file_count += listed->hidden;
    for (TreeNode& n : listed->page) {
      // The prefix has to be added before the sort, because sorting by location compares parent
      // folders taken from the path.
      n.path = prefix + "/" + n.path;
      entries.push_back(std::move(n));
    }
  }
  // On ties the stable sort keeps the first repository's files ahead, followed by the nested ones
  // in plan order.
  std::stable_sort(entries.begin(), entries.end(), [&](const TreeNode& a, const TreeNode& b) {
    return browser_file_order(a, b, request.file_sort, request.file_direction);
  });
  const std::uint64_t n = entries.size();
  const std::uint64_t start = std::min<std::uint64_t>(request.offset, n);
  // Comparing `limit` with what remains avoids the overflow that `start + limit` could run into
  // with a very large limit.
  const std::uint64_t end = request.limit > n - start ? n : start + request.limit;
  page.files.assign(std::make_move_iterator(entries.begin() + static_cast<std::ptrdiff_t>(start)),
                    std::make_move_iterator(entries.begin() + static_cast<std::ptrdiff_t>(end)));
  return page;
}

}  // namespace

asio::awaitable<std::expected<BrowserPage, std::string>> service_drill_down(
    VosselService& service, TreeListingProvider& provider, BrowserRequest request,
    std::vector<NestedRepositoryListing> registered) {
  // The plan must be made before anything is listed, as it also rewrites `request`. `registered`
  // and `plan` live in the coroutine frame, so the plan's pointers and the reference to
  // `plan.first` hold across the await.
  const DrillDownPlan plan = plan_drill_down(request, registered, {});
  auto first = co_await browse_repository_files(service, provider, plan.first);
  if (!first) co_return std::unexpected(first.error());
  co_return merge_drill_down(plan, request, std::move(*first), {});
}

std::expected<BrowserPage, std::string> drill_down_listing(const RepositoryFileListing& first, BrowserRequest request,
                                                           std::vector<NestedRepositoryListing> registered,
                                                           std::string_view scope) {
  const DrillDownPlan plan = plan_drill_down(request, registered, scope);
  auto listed = first(plan.first);
  if (!listed) return std::unexpected(listed.error());
  return merge_drill_down(plan, request, std::move(*listed), scope);
}

}  // namespace tw2::vossel_service
