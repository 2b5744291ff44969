#pragma once
// Fixed-size records read into buffers of exactly their size, and the one
// older, shorter layout of the file-metadata block converted on reading:
// 65,440 bytes (32-byte head, 65,408 bytes of entries) become the current
// 65,568 bytes with bytes 0..7 and 32..65,439 at the same offsets and bytes
// 8..31 and 65,440..65,567 zero. A buffer of a failed read is wiped before
// it is dropped.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <span>
#include <vector>

#include "vossel/state/block_format.hpp"
#include "vossel/state/store_access.hpp"

namespace vossel::state {

inline constexpr std::size_t kEarlierFileMetadataBlockSize = 65'440;

// The earlier layout's bytes in the current layout (pure; `earlier` must be
// exactly kEarlierFileMetadataBlockSize bytes, else the result is empty).
std::vector<std::uint8_t> convert_earlier_file_metadata_block(std::span<const std::uint8_t> earlier);

// The stored block at `address` in the current layout: a read of 65,568
// bytes, else (when that read found a record of another length) one of
// 65,440 bytes converted; any other failure of the first read, and the
// second read's failure, is returned. The all-zero address is the
// zero-filled block.
asio::awaitable<StateResult<std::vector<std::uint8_t>>> read_file_metadata_block(const StoreAccess& access,
                                                                                 const Hash32& address);

// A block as the state keeps it: its first 32-bit word set to 0.
void wrap_file_metadata_block(std::vector<std::uint8_t>& block);

// `count` x 32 bytes: `slice` at the front, zeros after it. `slice` must
// not be longer (the caller guarantees it; a longer one is cut).
std::vector<std::uint8_t> typed_bytes_from_padded_slice(std::span<const std::uint8_t> slice, std::size_t count);

}  // namespace vossel::state
