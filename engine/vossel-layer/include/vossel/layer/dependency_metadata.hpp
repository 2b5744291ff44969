#pragma once
// Reading a node's dependency blob from its state: the metadata block, the
// metadata blob's "dependencies" entry, and the blob itself or the stored
// content its address names.

#include <asio/awaitable.hpp>
#include <string_view>
#include <vector>

#include "vossel/layer/dependency_blob.hpp"
#include "vossel/layer/layer_config.hpp"
#include "vossel/state/state.hpp"

namespace vossel::layer {

// The dependencies of `node` in `state`: none for a node without metadata
// or without an entry under `key`. Contexts: "loading metadata block",
// "deserializing metadata", "reading dependency metadata key", "parsing
// dependency address" ("metadata type mismatch"), "reading dependency blob
// from immutable store"; another value type is "unexpected metadata type for
// dependency key".
asio::awaitable<LayerResult<std::vector<DependencyEntry>>> parse_dependency_metadata(state::State& state,
                                                                                     const state::StoreAccess& access,
                                                                                     state::NodeId node,
                                                                                     std::string_view key);

}  // namespace vossel::layer
