#pragma once
// Changing which files of a Vossel project are present on disk: exclusion
// (optionally clearing the ignored files left in the excluded folders),
// download of paths, and download of everything. Every check runs before
// anything changes: the staged state is emptied only right before the engine
// adopts the new filter, and locally modified files are never excluded.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "tw2/vcs/progress_channel.hpp"
#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vossel_service/load_providers.hpp"
#include "tw2/vossel_service/sign_in_helpers.hpp"
#include "tw2/vossel_service/view_filter_rule.hpp"

namespace tw2::vossel_service {

// The back end operations of the view-filter actions.
class ViewFilterChangeProvider {
 public:
  virtual ~ViewFilterChangeProvider() = default;
  // The working-copy status, scanned.
  virtual asio::awaitable<std::expected<VosselStatus, vcs::VcsError>> working_copy_status() = 0;
  virtual asio::awaitable<std::expected<void, vcs::VcsError>> unstage_all() = 0;
  // The engine adopts `rules` and removes or downloads files to match.
  virtual asio::awaitable<std::expected<void, vcs::VcsError>> change_view_filter(std::vector<ViewFilterRule> rules) = 0;
};

// What an action works with.
struct ViewFilterContext {
  VosselService& service;
  ViewFilterChangeProvider& change;
  VosselLoadProviders& loads;
  SignInQueries& queries;
  std::optional<vcs::ProgressSender> progress;
};

asio::awaitable<std::expected<void, vcs::VcsError>> service_view_filter_action(ViewFilterContext context,
                                                                               std::vector<std::string> paths,
                                                                               bool clear_ignored);
asio::awaitable<std::expected<void, vcs::VcsError>> download_view_filter_paths(ViewFilterContext context,
                                                                               std::vector<std::string> paths);
asio::awaitable<std::expected<void, vcs::VcsError>> download_all_view_filter(ViewFilterContext context);

// Items dropped into the project ("/"-separated, relative to the working
// copy; `is_dir` one flag per item) that the view filter leaves out are
// included again ("Adding dropped files…"). Without a filter, or when it
// already shows every item, nothing is checked or changed; the branch-view
// and not-ready refusals come only after that. A filter that is there but
// cannot be read or parsed fails the call.
asio::awaitable<std::expected<void, vcs::VcsError>> include_dropped_in_view_filter(ViewFilterContext context,
                                                                                   std::vector<std::string> paths,
                                                                                   std::vector<bool> is_dir);

}  // namespace tw2::vossel_service
