#pragma once
// Stored node block records (block images and their name tables) kept in
// memory across state objects. A merge, its staging and its commit each
// open the same revisions again as new state objects, and each would read
// (and decompress) every block and name table it touches from the store
// once more, one I/O pool hop per record, queued behind the pool's other
// work. A record is addressed by the hash of its bytes, and its read checks
// them against that hash, so bytes kept under an address are the record's
// for as long as the store holds it: nothing is ever invalidated, edits
// happen on a state's own copy. Kept bytes are handed out only for the very
// store object (and partition) that gave them; a store that went away takes
// its records with it at their next lookup or eviction. Private to the
// library.
//
// Thread-safe: one mutex guards the table, held only for a lookup or an
// insertion and the copy of one record.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vossel/state/store_access.hpp"

namespace vossel::state::block_image_cache {

// Bytes kept at most (about 680 block images); the least recently used
// record goes first.
inline constexpr std::size_t kHeldBytes = std::size_t{32} << 20;
// Larger records (a rare huge name table) are never kept.
inline constexpr std::size_t kLargestHeldRecord = std::size_t{1} << 20;

// Copies the record read through `access` at `address` into `out` when it
// is held with exactly `out`'s size; false (and `out` untouched) otherwise.
bool copy_held_record(const StoreAccess& access, const Hash32& address, std::span<std::uint8_t> out);

// A copy of the held record, whatever its size; none when it is not held.
std::optional<std::vector<std::uint8_t>> held_record(const StoreAccess& access, const Hash32& address);

// Keeps a copy of `bytes`, the checked bytes of the record at `address`
// read through `access` (nothing for a record over kLargestHeldRecord).
void keep_record(const StoreAccess& access, const Hash32& address, std::span<const std::uint8_t> bytes);

}  // namespace vossel::state::block_image_cache
