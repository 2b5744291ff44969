/*
 * Finds the staged link nodes at or below the paths a user named and unstages them, discarding
 * their local changes. Candidates come from the link lists of the staged and the current state,
 * are checked against the staged state's nodes, and are then narrowed to the user's paths before
 * one unstage request covers them all.
 */
#include "vossel/reset/staged_links.hpp"

#include <set>

#include "vossel/path/relativize.hpp"
#include "vossel/repository/anchors.hpp"
#include "vossel/state/link_list.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/unstage/unstage_run.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::reset {

namespace {

using error_set::FileResetError;
namespace flags = state::node_flags;

bool at_or_below(std::string_view path, std::string_view top) {
  return path == top || (path.size() > top.size() && path.starts_with(top) && path[top.size()] == '/');
}

}  // namespace

// Returns the links at or below a user path, in the order of `link_paths`. An empty user path
// stands for the whole tree and selects them all. The break keeps a link from being added twice:
// with user paths "a" and "a/b", the link "a/b/c" appears once. A link above a user path is not
// selected.
std::vector<std::string> select_link_paths(const std::vector<std::string>& user_paths,
                                           const std::vector<std::string>& link_paths) {
  for (const auto& user : user_paths)
    if (user.empty()) return link_paths;
  std::vector<std::string> out;
  for (const auto& link : link_paths) {
    for (const auto& user : user_paths) {
      if (at_or_below(link, user)) {
        out.push_back(link);
        break;
      }
    }
  }
  return out;
}

asio::awaitable<ResetResult<std::uint64_t>> unstage_staged_links(repository::SharedRepository repository,
                                                                 const std::vector<std::string>& user_paths,
                                                                 realize::LinkServices* link_services) {
  auto anchor = co_await repository::load_current_anchor_state(*repository);
  if (!anchor)
    co_return std::unexpected(FileResetError(std::move(anchor).error()).context("Failed to deserialize revision state"));
  // Without a staged state nothing is staged, links included.
  if (!anchor->staged) co_return std::uint64_t{0};
  state::State& staged = *anchor->staged;
  const state::StoreAccess& access = *repository->access;
  auto staged_links = co_await state::get_state_data(staged, access);
  if (!staged_links)
    co_return std::unexpected(FileResetError(std::move(staged_links).error()).context("Failed to list staged links"));
  auto current_links = co_await state::get_state_data(*anchor->current, access);
  if (!current_links)
    co_return std::unexpected(FileResetError(std::move(current_links).error()).context("Failed to list current links"));

  // A link in both lists is looked at once. Links listed only by the current state are checked as
  // well, but the node is always read from the staged state.
  std::set<state::NodeId> seen;
  std::vector<std::string> link_paths;
  for (const auto* list : {&*staged_links, &*current_links}) {
    for (const auto& link : *list) {
      if (!seen.insert(link.local_node).second) continue;
      auto node = co_await state::read_state_node(staged, access, link.local_node);
      if (!node) co_return std::unexpected(FileResetError(std::move(node).error()).context("listing staged link nodes"));
      // Being listed is not enough: the node must be a link in the staged state and carry the
      // staged mark.
      if ((node->flags & flags::Staged) == 0 || (node->flags & flags::Link) == 0) continue;
      auto path = co_await state::get_state_node_path_value(staged, access, link.local_node);
      if (!path) co_return std::unexpected(FileResetError(std::move(path).error()).context("listing staged link nodes"));
      link_paths.emplace_back(path::path_ref_as_str(*path));
    }
  }
  if (link_paths.empty()) co_return std::uint64_t{0};

  const std::string root = repository->working_tree.string();
  std::vector<std::string> relative;
  for (const auto& text : user_paths) {
    auto made = path::relativize_path_under_root(root, text, path::RootCaseRule::Exact);
    // A user path outside the working tree is dropped. If that leaves none, nothing is selected
    // and the result is zero, not all links.
    if (made) relative.emplace_back(path::path_ref_as_str(*made));
  }
  const auto selected = select_link_paths(relative, link_paths);
  if (selected.empty()) co_return std::uint64_t{0};

  unstage::UnstageRequest request;
  // The selected paths are relative to the working tree, so they are joined to it again for the
  // request.
  for (const auto& link : selected) request.paths.push_back((repository->working_tree / link).string());
  request.options.single_node = false;
  request.options.discard_local = true;
  request.link_services = link_services;
  auto unstaged = co_await unstage::unstage_paths(repository, std::move(request));
  if (!unstaged)
    co_return std::unexpected(FileResetError(std::move(unstaged).error()).context("Failed to reset staged link nodes"));
  // Counts the links selected for the request, not the nodes changed by unstaging.
  co_return std::uint64_t{selected.size()};
}

}  // namespace vossel::reset
