#pragma once
// Reading a stored payload back from its packfile.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <span>

#include "vossel/io/buffers.hpp"
#include "vossel/pack/packstore_load.hpp"

namespace vossel::pack {

// Exactly `size_payload` bytes of packfile `pack_file` from `pack_offset`
// (loading the packstore when needed). Size 0 gives an empty buffer without
// any lookup. Fails with "Invalid packfile" for id 0 or an id past the last
// packfile, "Failed reading from packstore buffer, boundary violation" for an
// in-memory range past the end, and "Failed reading from packstore file"
// (transient failures retried first; a range past the file's end is not).
// Changes no state. The caller must not hold `packfiles_lock`.
asio::awaitable<PackResult<io::SharedBytes>> read_packfile_payload(std::shared_ptr<Packstore> packstore,
                                                                   std::uint32_t pack_file, std::uint32_t pack_offset,
                                                                   std::uint32_t size_payload);

// As read_packfile_payload, into a buffer the caller owns outright: for
// readers that hand the bytes on, so they need not be copied out of a
// shared buffer.
asio::awaitable<PackResult<io::Bytes>> read_packfile_payload_owned(std::shared_ptr<Packstore> packstore,
                                                                   std::uint32_t pack_file, std::uint32_t pack_offset,
                                                                   std::uint32_t size_payload);

// As read_packfile_payload, the into.size() bytes straight into `into`,
// which the caller keeps alive and untouched until the read ends: no buffer
// of the store's own in between. Returns the count read. On failure `into`
// may hold part of the payload. A cancellation waits for a file read already
// under way, so nothing writes into `into` once this returns.
asio::awaitable<PackResult<std::size_t>> read_packfile_payload_into(std::shared_ptr<Packstore> packstore,
                                                                   std::uint32_t pack_file, std::uint32_t pack_offset,
                                                                   std::span<std::uint8_t> into);

}  // namespace vossel::pack
