#pragma once
// The source path of a link node of the state tree, as a path value.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "vossel/error_set/error_sets.hpp"
#include "vossel/path/vossel_path.hpp"

namespace vossel::path {

// The state tree's side: a node's full path text below the root (the root
// gives the empty text), built by walking its parents.
class NodePathSource {
 public:
  virtual ~NodePathSource() = default;
  virtual asio::awaitable<std::expected<std::string, error_set::StateError>> node_path(std::uint32_t node) = 0;
};

// The path of `node` parsed as a repository path. A failed walk gets the
// context "Failed resolving link node"; a text the parser refuses becomes a
// state error with the context "Invalid link source path".
asio::awaitable<std::expected<VosselPath, error_set::StateError>> resolve_link_node(
    std::shared_ptr<NodePathSource> state, std::uint32_t node);

}  // namespace vossel::path
