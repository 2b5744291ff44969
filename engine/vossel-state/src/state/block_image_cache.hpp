#pragma once
// Stored node block images kept in memory across state objects. A merge,
// its staging and its commit each open the same revisions again as new
// state objects, and each would read and decompress every block it touches
// from the store once more, one I/O pool hop per block, queued behind the
// pool's other work. A block record is addressed by the hash of its bytes,
// and its read checks them against that hash, so an image kept under an
// address is the record's for as long as the store holds it: nothing is ever
// invalidated, edits happen on a state's own copy. An image is handed out
// only for the very store object (and partition) that gave it; a store that
// went away takes its images with it at the next eviction. Private to the
// library.
//
// Thread-safe: one mutex guards the table, held only for a lookup or an
// insertion and the copy of one image.

#include <cstddef>
#include <span>

#include "vossel/state/block_format.hpp"
#include "vossel/state/store_access.hpp"

namespace vossel::state::block_image_cache {

// Images kept at most (49,280 bytes each: about 32 MiB). The least recently
// used goes first.
inline constexpr std::size_t kHeldImages = 680;

// Copies the image read through `access` at `address` into `out` when it
// is held; false (and `out` untouched) when it is not.
bool copy_held_image(const StoreAccess& access, const Hash32& address, std::span<std::uint8_t, kNodeBlockSize> out);

// Keeps a copy of `image`, the checked bytes of the record at `address`
// read through `access`.
void keep_image(const StoreAccess& access, const Hash32& address, std::span<const std::uint8_t, kNodeBlockSize> image);

// Drops every held image (tests).
void forget_all_images();

}  // namespace vossel::state::block_image_cache
