#pragma once
// Buffers for payloads on their way into a packfile. Storing content fills one
// per fragment; a fresh allocation of this size is handed back to the system
// when freed, so every fragment paid page faults (and the allocator's
// madvise) for memory it had just given up. Released buffers are kept for the
// next payload instead.
//
// Thread-safe. Lock: the cache's own mutex guards the kept buffers; it is held
// only to push or pop one, never across a call out.

#include <cstddef>

#include "vossel/io/buffers.hpp"

namespace vossel::pack {

// Room for any fragment payload of at most 262144 bytes, raw or compressed
// (the compressors' output bounds stay below it).
inline constexpr std::size_t kPayloadBufferCapacity = 270336;
// Buffers kept at most; more released at once are freed.
inline constexpr std::size_t kKeptPayloadBuffers = 128;

// An empty buffer with capacity of at least kPayloadBufferCapacity; a kept
// one when there is one.
io::Bytes take_payload_buffer();

// A buffer holding exactly `size` bytes (at most kPayloadBufferCapacity) for
// a read to fill: a kept one when there is one, else a new one of capacity
// `size` (freed, not kept, when given back). Its bytes are whatever an
// earlier payload left, so only the part past that payload's length is
// zeroed; a caller must overwrite all of them or discard the buffer.
io::Bytes take_payload_buffer(std::size_t size);

// Keeps `bytes` for a later take_payload_buffer; a buffer with less capacity
// than kPayloadBufferCapacity, or one past the limit, is freed.
void give_back_payload_buffer(io::Bytes bytes);

// `bytes` as a shared buffer for an append; its storage goes back to the kept
// buffers when the last holder releases it.
io::SharedBytes share_payload_buffer(io::Bytes bytes);

// Buffers kept right now.
std::size_t kept_payload_buffer_count();

}  // namespace vossel::pack
