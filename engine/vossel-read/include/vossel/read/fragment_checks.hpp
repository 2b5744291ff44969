#pragma once
// The checks a fragment passes on its way to a reader: the size rules,
// decoding of compressed leaves, and the verification of a fragment that
// came from the peer. Pure functions, safe from any thread.

#include <expected>
#include <span>
#include <vector>

#include "vossel/error_set/error_sets.hpp"
#include "vossel/storage/store_records.hpp"
#include "vossel/store/immutable_storage.hpp"

namespace vossel::read {

using error_set::StorageError;

inline constexpr const char* kSizesDisagree = "fragment sizes disagree with its payload";
inline constexpr const char* kDecompressFailed = "failed to decompress fragment";

// A fragment as fetched from the peer: the payload as received and, when a
// check decoded it, the decoded form.
struct FetchedFragment {
  storage::Fragment header;  // as received (the fetch adds the evictable bit)
  std::vector<std::uint8_t> payload;
  std::optional<store::StoredFragment> decoded;
  // The content's hash was compared with the address and matched.
  bool hash_verified = false;
};

// size_payload within 262144 (and an unfragmented size_content too), the
// payload exactly size_payload bytes, equal sizes for a plain payload.
// Failures carry the context "fragment sizes disagree with its payload".
std::expected<void, StorageError> check_fragment_sizes(const storage::Fragment& header,
                                                       std::span<const std::uint8_t> payload);

// The size check, then a compressed leaf is decompressed (compression bits
// cleared, size_payload the content length); anything else is returned as
// given. A decompression failure gets the context "failed to decompress
// fragment" and keeps its kind (NotSupported for an unknown method).
std::expected<store::StoredFragment, StorageError> decode_fragment(store::StoredFragment fragment);

// Decodes `fragment` and compares the hash of its content with `expected`'s
// hash; a difference fails with "fragment hash mismatch, got {}" (the
// computed hash in hex). Returns the decoded fragment.
std::expected<store::StoredFragment, StorageError> verify_fragment_hash(const store::StoredFragment& fragment,
                                                                        const storage::Address& expected);

// The check of a peer fragment for the caller's read: without
// `skip_hash_check`, `verify_fragment_hash` (the decoded form is kept);
// with it and without `decode`, the size check only; with both, decoding only.
std::expected<FetchedFragment, StorageError> check_fetched_fragment(FetchedFragment fragment,
                                                                    const storage::Address& expected, bool decode,
                                                                    bool skip_hash_check);

}  // namespace vossel::read
