/*
 * Finds links by path at two levels of strictness. `find_link_at_path` answers with an empty
 * optional when the path holds no link of the given repository, while `resolve_link_at_path`
 * treats that as an error, follows the path into nested repositories and gathers all that is
 * needed to work on the link. The message-path functions build on the strict one and reword its
 * errors for a user who named the path.
 */
#include "vossel/link/link_lookup.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::link {

asio::awaitable<StateResult<std::optional<FoundLink>>> find_link_at_path(const LinkOpener& open_link,
                                                                         state::State& state,
                                                                         const state::StoreAccess& access,
                                                                         std::string_view path) {
  auto found = co_await state::find_node_by_path(state, access, path, open_link);
  if (!found) {
    // Just a missing node counts as "no link here"; other lookup errors are passed on, so a caller
    // can't mistake a failed read for an absent link.
    if (found.error().is<error_set::NodeNotFound>()) co_return std::optional<FoundLink>();
    co_return std::unexpected(std::move(found).error().context("Failed resolving link path"));
  }
  // A node found in another repository is left out because its id has a meaning only in that
  // repository's state; reading it from `state` would give an unrelated node.
  if (state::is_no_node(found->node) || found->repository != access.repository_id) co_return std::optional<FoundLink>();
  auto node = co_await state::read_state_node(state, access, found->node);
  if (!node) co_return std::unexpected(std::move(node).error().context("Failed deserializing state"));
  if (!node->is_link()) co_return std::optional<FoundLink>();
  co_return std::optional<FoundLink>(FoundLink{*node, found->node});
}

// On success the result's state and access belong to the repository that holds the link node,
// which for a path through another link is not the one passed in.
asio::awaitable<StateResult<ResolvedLink>> resolve_link_at_path(const LinkOpener& open_link,
                                                                state::SharedState state,
                                                                std::shared_ptr<const state::StoreAccess> access,
                                                                std::string_view path) {
  auto found = co_await state::find_node_by_path(*state, *access, path, open_link);
  if (!found) co_return std::unexpected(std::move(found).error().context("Invalid path"));
  if (state::is_no_node(found->node))
    co_return std::unexpected(state::StateErrorSet::make(error_set::InvalidPath{std::string(path)}));
  ResolvedLink out;
  out.id = found->node;
  // The comparison must come before the moves: after this branch `state` and `access` are empty,
  // and the code below goes through `out` alone.
  if (found->repository == access->repository_id) {
    out.access = std::move(access);
    out.state = std::move(state);
  } else {
    // The id found is valid in `found->state` of that repository, so exactly that state is opened
    // to read the node.
    auto holder = co_await open_link(found->repository, found->state);
    if (!holder) co_return std::unexpected(std::move(holder).error().context("Failed deserializing state"));
    out.access = std::move(holder->access);
    out.state = std::move(holder->state);
  }
  auto node = co_await state::read_state_node(*out.state, *out.access, out.id);
  if (!node) co_return std::unexpected(std::move(node).error().context("Failed deserializing state"));
  if (!node->is_link()) co_return std::unexpected(state::StateErrorSet::make(error_set::NotALink{std::string(path)}));
  out.node = *node;
  // Only the linked repository's store access is needed: its pinned state
  // need not be stored locally for the link to be named.
  out.linked_access = state::local_store_access(out.access->store, link_node_repository(out.node));
  // The registry entry is looked up by repository and node id together. A link node without an
  // entry is an error here, so a returned link has both.
  auto entry = co_await state::find_state_link(*out.state, *out.access, link_node_repository(out.node), out.id);
  if (!entry) co_return std::unexpected(std::move(entry).error().context("Failed to find link"));
  out.entry = *entry;
  co_return out;
}

asio::awaitable<StateResult<ResolvedLink>> resolve_link_message_path(const LinkOpener& open_link,
                                                                     state::SharedState state,
                                                                     std::shared_ptr<const state::StoreAccess> access,
                                                                     std::string_view path) {
  auto resolved = co_await resolve_link_at_path(open_link, std::move(state), std::move(access), path);
  if (resolved) co_return resolved;
  const auto& error = resolved.error();
  // These three kinds all mean that the path names no link, and become one plain message. Other
  // errors, such as a failed read, keep their cause and gain the path as context.
  if (error.is<error_set::NodeNotFound>() || error.is<error_set::InvalidPath>() || error.is<error_set::NotALink>()) {
    co_return std::unexpected(state::internal_error("Link message path '" + std::string(path) +
                                                    "' does not match any linked repository"));
  }
  co_return std::unexpected(std::move(resolved).error().context("resolving link message path " + std::string(path)));
}

// All or nothing: the first path that fails ends the call and drops the links found so far.
// Results keep the order of `paths`, and a path given twice yields two entries.
asio::awaitable<StateResult<std::vector<ResolvedLink>>> resolve_link_message_paths(
    const LinkOpener& open_link, state::SharedState state, std::shared_ptr<const state::StoreAccess> access,
    const std::vector<std::string>& paths) {
  std::vector<ResolvedLink> links;
  links.reserve(paths.size());
  for (const std::string& path : paths) {
    // `state` and `access` are passed as copies on each turn, because the callee moves from its
    // own parameters.
    auto resolved = co_await resolve_link_message_path(open_link, state, access, path);
    if (!resolved) co_return std::unexpected(std::move(resolved).error());
    links.push_back(std::move(*resolved));
  }
  co_return links;
}

}  // namespace vossel::link
