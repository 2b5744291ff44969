/*
 * Stores a single fragment through a target: hashing, header, optional compression, then the put.
 * store_single_fragment builds the address and header from the plain content, and
 * put_fragment_payload fills one buffer and moves it into the target's put_payload_bytes. That
 * method falls back on put_payload here, so a target can implement just the borrowed form. The
 * address hash comes from the plain content, so it stays the same whether or not the payload gets
 * compressed.
 */
#include "vossel/content/fragment_store.hpp"


#include <algorithm>
#include <optional>
#include <string>

#include "vossel/pack/payload_buffers.hpp"

namespace vossel::content {

asio::awaitable<std::expected<std::shared_ptr<void>, StoreError>> FragmentStoreTarget::hold_for_write() {
  // A null pointer is still a success: there is nothing to hold.
  co_return std::shared_ptr<void>();
}

asio::awaitable<std::expected<void, StoreError>> FragmentStoreTarget::put_payload_bytes(
    const storage::Address& address, const storage::Fragment& header, io::Bytes payload, bool keep_local) {
  const std::span<const std::uint8_t> view(payload);
  // The view points into payload, so the buffer may be given back only once this put has ended.
  auto put = co_await put_payload(address, header, view, keep_local);
  pack::give_back_payload_buffer(std::move(payload));
  co_return put;
}

asio::awaitable<std::expected<void, StoreError>> put_fragment_payload(FragmentStoreTarget& target,
                                                                      const storage::Hash32& hash,
                                                                      const storage::Id16& tail,
                                                                      storage::Fragment header,
                                                                      std::span<const std::uint8_t> payload,
                                                                      storage::CompressionMode compression,
                                                                      bool keep_local) {
  if (payload.empty() || header.size_payload == 0 || header.size_content == 0 || storage::is_zero_hash(hash)) {
    co_return std::unexpected(StoreError::internal(kZeroSizeOrHash));
  }
  // The sizes must agree before compression, because compression yields a header of its own.
  if (payload.size() != header.size_payload) {
    co_return std::unexpected(StoreError::internal(storage::kFragmentInvalidSizes));
  }
  const storage::Address address{hash, tail};
  // The payload is put into a kept buffer once, compressed or not, and that
  // buffer travels on to the packfile append.
  io::Bytes bytes = pack::take_payload_buffer();
  std::optional<storage::Fragment> compressed;
  // Compression is only an optimisation: any refusal stores the bytes as they are.
  if (compression != storage::CompressionMode::NoCompression) {
    auto done = storage::compress_fragment_into(header, std::as_bytes(payload), compression, bytes);
    if (done) compressed = *done;
  }
  // assign replaces whatever a refused compression may have left in the buffer.
  if (!compressed) bytes.assign(payload.begin(), payload.end());
  // Header and bytes must change together: the compressed header describes just the compressed
  // bytes.
  const storage::Fragment stored = compressed ? *compressed : header;
  auto put = co_await target.put_payload_bytes(address, stored, std::move(bytes), keep_local);
  co_return put;
}

asio::awaitable<std::expected<FragmentWriteResult, StoreError>> store_single_fragment(
    const FragmentStoreOptions& options, std::span<const std::uint8_t> content) {
  if (content.size() > storage::FRAGMENT_SIZE_THRESHOLD) {
    co_return std::unexpected(StoreError::internal(storage::kFragmentInvalidSizes));
  }
  const storage::Hash32 hash = storage::content_hash(content);
  const auto length = static_cast<std::uint32_t>(content.size());
  // Payload and content sizes are equal here: 5000 bytes give {flags, 5000, 5000}.
  const storage::Fragment header{options.flags.fragment_flags(), length, length};
  FragmentWriteResult result{storage::Address{hash, options.tail}, header};
  // Hash-only calls end before the target is looked at, so they need none.
  if (options.hash_only) co_return result;
  if (!options.target) co_return std::unexpected(StoreError::internal("no store to write fragments into"));
  auto put = co_await put_fragment_payload(*options.target, hash, options.tail, header, content, options.compression,
                                          options.flags.keep_payload_locally());
  if (!put) co_return std::unexpected(std::move(put.error()));
  // The caller gets the header of the plain content, even if the target received a compressed one.
  co_return result;
}

}  // namespace vossel::content
