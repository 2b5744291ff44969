#pragma once
// Appending payloads to a packstore.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "vossel/io/buffers.hpp"
#include "vossel/pack/packstore_load.hpp"

namespace vossel::pack {

// Where a payload lies: packfile id (1-based) and byte offset.
struct PayloadLocation {
  std::uint32_t pack_file = 0;
  std::uint32_t pack_offset = 0;
  bool operator==(const PayloadLocation&) const = default;
};

// Stores `payload` (at least 1 byte) whole in one writable packfile and
// returns its location. Concurrent appends get disjoint ranges. A packfile
// that the payload fills to the seal threshold is withdrawn from writing
// afterwards and the next id takes over. The bytes are on disk but not yet
// durable: sync_packfiles makes them so. The caller must not hold
// `packfiles_lock`.
asio::awaitable<PackResult<PayloadLocation>> append_payload(std::shared_ptr<Packstore> packstore,
                                                           io::SharedBytes payload);

// Writes `payload` whole at `offset` of a file-backed packfile, retrying
// would-block, timed-out and interrupted failures with the packfile policy.
asio::awaitable<PackResult<void>> write_packfile_at(std::shared_ptr<Packfile> packfile, std::uint64_t offset,
                                                    io::SharedBytes payload);

}  // namespace vossel::pack
