#pragma once
// A drill-down page over a Vossel project's root repository and the nested
// repositories registered below the listed folder: every file below the
// folder in each, merged in the page's file order. Problems of a nested
// repository never fail the page: it is left out with a warning
// ("drill-down: {} and the submodules below it left out: {}" when it cannot
// be resolved, "drill-down: {} left out: {}" when its listing fails), and so
// are the repositories below one that was left out.

#include <asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/vossel_service/browser_queries.hpp"

namespace tw2::vossel_service {

// Lists one repository's files with a request (browse_repository_files).
using RepositoryFileListing = std::function<std::expected<FileListing, std::string>(const BrowserRequest&)>;

// One registered nested repository, as the project's registry names it.
struct NestedRepositoryListing {
  std::string path;  // project-relative, "/"-separated
  // Lists the repository's files below its root with the request's sort,
  // filter, hiding, offset and limit (its folder is the repository's root);
  // entry paths relative to the repository. Empty: it could not be resolved.
  RepositoryFileListing list;
  std::string resolve_error;  // why it could not be resolved
  // Shows another revision than the working copy: left out silently, and so
  // are the repositories below it.
  bool left_out = false;
};

// The root repository listed from `request.folder`, then each registered
// repository strictly below that folder, in registry order; with none below
// it the page is the root repository's own drill-down listing.
asio::awaitable<std::expected<BrowserPage, std::string>> service_drill_down(
    VosselService& service, TreeListingProvider& provider, BrowserRequest request,
    std::vector<NestedRepositoryListing> registered);
// The same over a first repository listed by `first` (a Git repository's),
// which lies at `scope` within the project ("" the root): the nested paths,
// relative to it, are named by their project paths in the warnings.
std::expected<BrowserPage, std::string> drill_down_listing(const RepositoryFileListing& first, BrowserRequest request,
                                                           std::vector<NestedRepositoryListing> registered,
                                                           std::string_view scope = {});

}  // namespace tw2::vossel_service
