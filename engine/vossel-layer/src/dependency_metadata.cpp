/*
 * Loads the dependency list stored for one node under a metadata key. The node leads to its file
 * metadata record, the record's hash to a metadata blob, and the key to a value that holds either
 * the encoded list itself or the address of it. Both forms end in parse_dependency_blob. A node
 * without metadata, or without the key, gives an empty list, while other failures come back as
 * errors.
 */
#include "vossel/layer/dependency_metadata.hpp"

#include <cstring>

#include "vossel/state/metadata_addresses.hpp"
#include "vossel/state/node_block.hpp"
#include "vossel/state/store_access.hpp"
#include "vossel/store_handles/metadata_blob.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::layer {
namespace {

LayerError dependency_metadata_error(std::string text, std::source_location loc = std::source_location::current()) {
  return LayerError::internal(std::move(text), loc);
}

}  // namespace

asio::awaitable<LayerResult<std::vector<DependencyEntry>>> parse_dependency_metadata(state::State& state,
                                                                                     const state::StoreAccess& access,
                                                                                     state::NodeId node,
                                                                                     std::string_view key) {
  // The quotient picks the block and the remainder the slot inside it: if kSlotsPerBlock were 100,
  // node 250 would be slot 50 of block 2.
  auto block = co_await state::get_file_metadata_block(state, access, node / state::kSlotsPerBlock);
  if (!block) co_return std::unexpected(LayerError(std::move(block).error().context("loading metadata block")));
  const state::NodeFileMetadata record = state::read_node_file_metadata(**block, node % state::kSlotsPerBlock);
  if (state::is_zero_hash(record.metadata)) co_return std::vector<DependencyEntry>{};

  auto blob = co_await state::read_metadata_blob(access, record.metadata);
  if (!blob) co_return std::unexpected(LayerError(std::move(blob).error().context("deserializing metadata")));
  auto value = store_handles::find_metadata_entry(*blob, key);
  if (!value) {
    // A missing key alone means that the node has no dependencies. Other lookup errors are passed
    // on, so a failed read is not mistaken for an empty list.
    if (value.error().template is<error_set::FileNotFound>()) co_return std::vector<DependencyEntry>{};
    co_return std::unexpected(LayerError(std::move(value).error().context("reading dependency metadata key")));
  }

  std::expected<std::vector<DependencyEntry>, std::string> parsed;
  if (value->type == static_cast<std::uint32_t>(store_handles::MetadataValueType::Address)) {
    if (value->bytes.size() != 48)
      co_return std::unexpected(dependency_metadata_error("metadata type mismatch").context("parsing dependency address"));
    state::Hash32 hash{};
    // The size check above keeps this 32-byte copy in bounds; the last 16 of the 48 bytes are not
    // used.
    std::memcpy(hash.data(), value->bytes.data(), 32);
    // Immutable content is read by its content hash; the identifier that
    // follows it names no other content.
    auto content = co_await state::poll_read_immutable_data(access, hash, kDependencyBlobLimit);
    if (!content)
      co_return std::unexpected(
          LayerError(std::move(content).error().context("reading dependency blob from immutable store")));
    parsed = parse_dependency_blob(*content);
  } else if (value->type == static_cast<std::uint32_t>(store_handles::MetadataValueType::Bytes)) {
    parsed = parse_dependency_blob(value->bytes);
  } else {
    co_return std::unexpected(dependency_metadata_error("unexpected metadata type for dependency key"));
  }
  if (!parsed) co_return std::unexpected(dependency_metadata_error(std::move(parsed).error()));
  co_return std::move(*parsed);
}

}  // namespace vossel::layer
