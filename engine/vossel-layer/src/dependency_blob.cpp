#include "vossel/layer/dependency_blob.hpp"

#include <cstring>

#include "vossel/base/byte_codec.hpp"
#include "vossel/error_set/interface_text_utf8.hpp"
#include "vossel/state/metadata_addresses.hpp"
#include "vossel/state/node_block.hpp"
#include "vossel/state/store_access.hpp"
#include "vossel/store_handles/metadata_values.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::layer {
namespace {

std::unexpected<std::string> blob_error(const char* what) { return std::unexpected(std::string(what)); }

LayerError plain_layer_error(std::string text, std::source_location loc = std::source_location::current()) {
  return LayerError::internal(std::move(text), loc);
}

}  // namespace

std::expected<std::vector<DependencyEntry>, std::string> parse_dependency_blob(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 16) return blob_error("dependency blob too short");
  base::ByteReader r(bytes);
  if (r.u32() != kDependencyBlobMagic) return blob_error("dependency blob bad magic");
  if (r.u32() != kDependencyBlobVersion) return blob_error("dependency blob unsupported version");
  const std::uint32_t count = r.u32();
  r.skip(4);
  if (count > (bytes.size() - 16) / 8) return blob_error("dependency blob entry_count exceeds what buffer can hold");
  std::vector<DependencyEntry> entries;
  entries.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (r.remaining() < 8) return blob_error("dependency blob truncated entry");
    DependencyEntry entry;
    entry.node = r.u32();
    const std::uint16_t tags = r.u16();
    r.skip(2);
    if (2u * tags > r.remaining()) return blob_error("dependency blob tag_count exceeds remaining buffer");
    entry.tags.reserve(tags);
    for (std::uint16_t t = 0; t < tags; ++t) {
      if (r.remaining() < 2) return blob_error("dependency blob truncated tag");
      const std::uint16_t length = r.u16();
      if (r.remaining() < length) return blob_error("dependency blob truncated tag data");
      const std::string_view text = r.text(length);
      if (!error_set::is_valid_utf8(text)) return blob_error("dependency blob invalid UTF-8 in tag");
      if (length % 2 == 1) {
        if (r.remaining() < 1) return blob_error("dependency blob truncated tag padding");
        r.skip(1);
      }
      entry.tags.emplace_back(text);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

asio::awaitable<LayerResult<std::vector<DependencyEntry>>> parse_dependency_metadata(state::State& state,
                                                                                     const state::StoreAccess& access,
                                                                                     state::NodeId node,
                                                                                     std::string_view key) {
  auto block = co_await state::get_file_metadata_block(state, access, node / state::kSlotsPerBlock);
  if (!block) co_return std::unexpected(LayerError(std::move(block).error().context("loading metadata block")));
  const state::NodeFileMetadata record = state::read_node_file_metadata(**block, node % state::kSlotsPerBlock);
  if (state::is_zero_hash(record.metadata)) co_return std::vector<DependencyEntry>{};

  auto blob = co_await state::read_metadata_blob(access, record.metadata);
  if (!blob) co_return std::unexpected(LayerError(std::move(blob).error().context("deserializing metadata")));
  auto value = store_handles::find_metadata_value(*blob, key);
  if (!value) {
    if (value.error().template is<error_set::FileNotFound>()) co_return std::vector<DependencyEntry>{};
    co_return std::unexpected(LayerError(std::move(value).error().context("reading dependency metadata key")));
  }

  std::expected<std::vector<DependencyEntry>, std::string> parsed;
  if (value->type == static_cast<std::uint32_t>(store_handles::MetadataValueType::Address)) {
    if (value->bytes.size() != 48)
      co_return std::unexpected(plain_layer_error("metadata type mismatch").context("parsing dependency address"));
    state::Hash32 hash{};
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
    co_return std::unexpected(plain_layer_error("unexpected metadata type for dependency key"));
  }
  if (!parsed) co_return std::unexpected(plain_layer_error(std::move(parsed).error()));
  co_return std::move(*parsed);
}

}  // namespace vossel::layer
