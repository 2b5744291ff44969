/*
 * Turns a link node into a repository path by fetching its text from the state and parsing it.
 */
#include "vossel/path/link_node_path.hpp"

#include <utility>

#include "vossel/path/parse_path.hpp"

namespace vossel::path {

asio::awaitable<std::expected<VosselPath, error_set::StateError>> resolve_link_node(
    std::shared_ptr<NodePathSource> state, std::uint32_t node) {
  auto text = co_await state->node_path(node);
  if (!text) co_return std::unexpected(std::move(text).error().context("Failed resolving link node"));
  auto parsed = parse_repo_relative_path(*text);
  if (!parsed) {
    // Converted so that both failures reach the caller as StateError, told apart by their context
    // text.
    error_set::StateError moved = std::move(parsed).error().into<error_set::StateError>();
    co_return std::unexpected(std::move(moved).context("Invalid link source path"));
  }
  co_return std::move(*parsed);
}

}  // namespace vossel::path
