/*
 * Computes the BLAKE3 digest of a byte span in one pass; the overloads share one implementation,
 * so equal bytes give equal hashes.
 */
#include "vossel/storage/content_hash.hpp"

#include <blake3.h>

namespace vossel::storage {

Hash32 content_hash(std::span<const std::byte> content) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, content.data(), content.size());
  Hash32 out{};
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

Hash32 content_hash(std::span<const std::uint8_t> content) { return content_hash(std::as_bytes(content)); }

}  // namespace vossel::storage
