#pragma once
// Reading a stored content back whole: a single fragment, or the root of a
// fragment list tree whose fragments share the root's address tail.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>

#include "vossel/content/content_bytes.hpp"
#include "vossel/store/immutable_storage.hpp"

namespace vossel::content {

inline constexpr const char* kStoredListMalformed = "stored fragment list is malformed";
inline constexpr const char* kStoredSizeMismatch = "stored fragment size does not match its fragment list";
inline constexpr const char* kStoredHashMismatch = "stored fragment does not match its address";
inline constexpr const char* kStoredContentTooLarge = "stored content is larger than the read limit";

struct ContentReadOptions {
  // Check every fragment's BLAKE3 hash against its address.
  bool verify_hashes = true;
  // A root that claims more content bytes than this is refused before any
  // memory is taken for it.
  std::uint64_t max_size = std::uint64_t{1} << 36;
};

// Reads the content named by `address` from `partition`: decompresses
// compressed fragments and follows list entries (absolute content offsets,
// the first at the list's own start, strictly increasing) down to the
// leaves, fetching up to 32 fragments of a list at once on the caller's
// executor. Every size, offset and list length is checked before it is used;
// a store failure carries the context "read fragment <address>".
asio::awaitable<std::expected<ContentBytes, storage::StoreError>> read_stored_content(
    store::ImmutableStorage& store, storage::Partition partition, storage::Address address,
    ContentReadOptions options = {});

}  // namespace vossel::content
