/*
 * Decides whether a fragment's bytes match what its header and address say, in steps: sizes
 * against the header, decompression, then the hash of the content. Each step builds on the one
 * before, so decoding starts with the size check and hashing starts with decoding.
 * check_fetched_fragment picks how far to go for a fetched fragment and keeps the received bytes
 * beside the decoded ones.
 */
#include "vossel/read/fragment_checks.hpp"

#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "vossel/base/fragment_size.hpp"
#include "vossel/pack/payload_buffers.hpp"
#include "vossel/storage/compression.hpp"
#include "vossel/storage/content_hash.hpp"

namespace vossel::read {

namespace {

// The size checks see the low eight flag bits alone; higher ones such as 0x10000 are dropped here.
base::ImmutableDataSizes sizes_of(const storage::Fragment& header) {
  return {static_cast<std::uint8_t>(header.flags & 0xff), header.size_payload, header.size_content};
}

}  // namespace

// Compares the payload's real length with the header first, then checks the header's sizes on
// their own; either failure carries the same context.
std::expected<void, StorageError> check_fragment_sizes(const storage::Fragment& header,
                                                       std::span<const std::uint8_t> payload) {
  const auto sizes = sizes_of(header);
  auto length_ok = base::check_fragment_payload(sizes, payload.size());
  if (!length_ok) return std::unexpected(StorageError(std::move(length_ok).error()).context(kSizesDisagree));
  auto plain_ok = base::check_plain_fragment(sizes);
  if (!plain_ok) return std::unexpected(StorageError(std::move(plain_ok).error()).context(kSizesDisagree));
  return {};
}

std::expected<store::StoredFragment, StorageError> decode_fragment(store::StoredFragment fragment) {
  if (auto sizes = check_fragment_sizes(fragment.header, fragment.payload); !sizes)
    return std::unexpected(std::move(sizes).error());
  // A low flag byte of 0 or 1 leaves nothing to decompress: 0 is a plain leaf and 1 a fragment
  // list, and both come back unchanged.
  if ((fragment.header.flags & 0xff) < 2) return fragment;
  // Straight into the returned buffer; a size_content past the threshold
  // gets no buffer and fails the size check inside.
  const std::size_t size = fragment.header.size_content <= storage::FRAGMENT_SIZE_THRESHOLD
                               ? static_cast<std::size_t>(fragment.header.size_content)
                               : 0;
  // Kept payload buffers both ways: decompression overwrites every byte of
  // `plain`, and the compressed bytes are not needed after it.
  std::vector<std::uint8_t> plain = pack::take_payload_buffer(size);
  auto decoded = storage::decompress_fragment_into(fragment.header, std::as_bytes(std::span(fragment.payload)),
                                                   std::as_writable_bytes(std::span(plain)));
  // Runs before the result is tested, so the buffer goes back after a failure as well.
  pack::give_back_payload_buffer(std::move(fragment.payload));
  if (!decoded) return std::unexpected(StorageError(std::move(decoded).error()).context(kDecompressFailed));
  return store::StoredFragment{*decoded, std::move(plain)};
}

std::expected<store::StoredFragment, StorageError> verify_fragment_hash(const store::StoredFragment& fragment,
                                                                        const storage::Address& expected) {
  auto decoded = decode_fragment(fragment);
  if (!decoded) return decoded;
  // The hash covers the decoded content, so a compressed and a plain copy of the same leaf match
  // the same address.
  const storage::Hash32 got = storage::content_hash(decoded->payload);
  if (got != expected.hash)
    return std::unexpected(StorageError::internal("fragment hash mismatch, got " + storage::hex_text(got)));
  return decoded;
}

std::expected<FetchedFragment, StorageError> check_fetched_fragment(FetchedFragment fragment,
                                                                    const storage::Address& expected, bool decode,
                                                                    bool skip_hash_check) {
  // A copy, because decoding uses up its payload while the bytes as received must stay in
  // `fragment`.
  store::StoredFragment as_received{fragment.header, fragment.payload};
  if (!skip_hash_check) {
    auto verified = verify_fragment_hash(as_received, expected);
    if (!verified) return std::unexpected(std::move(verified).error());
    // Kept even when the caller wants the stored form, so a later reader that needs the content
    // need not decode again.
    fragment.decoded = std::move(*verified);
    fragment.hash_verified = true;
    return fragment;
  }
  if (!decode) {
    if (auto sizes = check_fragment_sizes(fragment.header, fragment.payload); !sizes)
      return std::unexpected(std::move(sizes).error());
    return fragment;
  }
  auto decoded = decode_fragment(std::move(as_received));
  if (!decoded) return std::unexpected(std::move(decoded).error());
  fragment.decoded = std::move(*decoded);
  return fragment;
}

}  // namespace vossel::read
