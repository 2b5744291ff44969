/*
 * Resolves a path to a link node and opens store access for the repository that the link names.
 * The lookup may cross into linked repositories through open_link, so the node it finds can belong
 * to another state than the one passed in. In that case the other state is opened again and the
 * node is read from there. Only a node that is a link is accepted, and its address then yields the
 * repository to open.
 */
#include "vossel/find/link_node.hpp"

#include <algorithm>
#include <string>

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::find {

namespace {

// The bytes of a link node's address after the first 32 are the id of the linked repository. The
// copy runs to the end of the address, so that tail must not be longer than the id.
RepositoryId linked_repository_of(const state::Node& node) {
  RepositoryId id{};
  std::copy(node.address.begin() + 32, node.address.end(), id.begin());
  return id;
}

}  // namespace

asio::awaitable<BranchResult<ResolvedLinkNode>> resolve_link_node_at_path(state::State& state,
                                                                          std::shared_ptr<const state::StoreAccess> access,
                                                                          std::string_view path,
                                                                          const StoreAccessOpener& open_access) {
  // Holds open_access by reference, and a suspended call reads it through this lambda object. Both
  // must therefore outlive the lookup, which holds because the lookup is awaited within this
  // frame. The caller has to keep state, path and open_access alive until the whole operation is
  // done.
  const state::LinkOpener open_link = [&open_access](const RepositoryId& repository,
                                                     const Hash32& address) -> asio::awaitable<state::StateResult<state::OpenedLink>> {
    auto linked = co_await open_access(repository);
    if (!linked) co_return std::unexpected(state::StateErrorSet(std::move(linked).error()));
    auto opened = co_await state::open_state_header(**linked, address);
    if (!opened) co_return std::unexpected(std::move(opened).error());
    co_return state::OpenedLink{std::move(*linked), std::move(*opened)};
  };
  auto found = co_await state::find_node_by_path(state, *access, path, open_link);
  if (!found) {
    if (found.error().is<error_set::NodeNotFound>())
      co_return std::unexpected(BranchError::make(error_set::LinkPathNotFound{std::string(path)}));
    co_return std::unexpected(BranchError(std::move(found).error()).context("Invalid path"));
  }
  // The root is found but has no link node of its own, so it gets the same answer as a missing
  // path.
  if (found->node == state::ROOT_NODE || found->node == state::INVALID_NODE)
    co_return std::unexpected(BranchError::make(error_set::LinkPathNotFound{std::string(path)}));

  // The node may lie in a linked state that the lookup crossed into.
  state::SharedState holder_keep;
  // A bare pointer to the caller's state or to the one holder_keep owns, so holder_keep has to
  // live until the node has been read.
  state::State* holder = &state;
  std::shared_ptr<const state::StoreAccess> holder_access = access;
  if (found->repository != access->repository_id) {
    auto linked = co_await open_access(found->repository);
    if (!linked) co_return std::unexpected(std::move(linked).error().context("Failed deserializing state"));
    holder_access = std::move(*linked);
    auto opened = co_await state::open_state_header(*holder_access, found->state);
    if (!opened) co_return std::unexpected(BranchError(std::move(opened).error()).context("Failed deserializing state"));
    holder_keep = std::move(*opened);
    holder = holder_keep.get();
  }
  auto node = co_await state::read_state_node(*holder, *holder_access, found->node);
  if (!node) co_return std::unexpected(BranchError(std::move(node).error()).context("Failed deserializing state"));
  if (!node->is_link()) co_return std::unexpected(BranchError::make(error_set::NotALink{std::string(path)}));

  // This access is for the link's target, whereas holder_access belongs to the repository in which
  // the link node itself lies.
  auto linked = co_await open_access(linked_repository_of(*node));
  if (!linked) co_return std::unexpected(std::move(linked).error());
  co_return ResolvedLinkNode{found->node, *node, std::move(*linked)};
}

}  // namespace vossel::find
