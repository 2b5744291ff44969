#pragma once
// What every fragment fetch of one read carries unchanged: the local store,
// the partition, the read's settings and, optionally, the peer. Plain values;
// copied into each fetch (the handles are shared), never locked.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "vossel/session/storage_transport.hpp"
#include "vossel/storage/store_records.hpp"
#include "vossel/store/immutable_storage.hpp"

namespace vossel::read {

// How a fragment fetched from the peer is kept in the local store. Larger
// values request more caching; readers sharing one fetch get the largest.
enum class CacheMode : std::uint8_t {
  OnlyMarked = 0,  // cache only a fragment whose flags carry 0x10000
  Cache = 1,
  Overwrite = 2,  // cache, replacing the local entry
  None = 255,     // never cache
};

// A read's settings. The defaults read decoded content from the local store,
// then the peer, caching what the peer sends.
struct FetchSettings {
  // Return leaves decoded (decompressed, compression bits cleared); when
  // clear a fragment comes back as stored after the size check only, and a
  // compressed leaf's content is left for its reader to check.
  bool decode = true;
  // Do not hash a peer fragment for the caller's read. Bytes that enter the
  // local store are hashed all the same.
  bool skip_hash_check = false;
  // Consult the local store; when clear the local step counts as not held.
  bool use_local = true;
  // Ask the peer when the local store cannot serve the fragment.
  bool use_peer = true;
  CacheMode cache_mode = CacheMode::Cache;
  // Never cache fetched fragments, whatever `cache_mode` says.
  bool no_cache = false;
  // Return a local failure that no peer fetch follows as itself instead of
  // as AddressNotFound.
  bool report_local_failures = false;
  // Use the transport's second get.
  bool peer_get_alternate = false;
  // Never wait for a local writer and never ask the peer.
  bool probe_only = false;
  // The caller's limit on content size; carried for the readers above.
  std::optional<std::uint64_t> max_content_size;
};

// The retry policy of SlowDown from the local store or the peer; a fresh copy
// per get. Delays double from `first_delay_ms` up to `max_delay_ms`, with a
// jitter of at most min(jitter * delay, 100 ms); after `max_retries` waits
// the SlowDown is returned.
struct SlowDownRetry {
  std::uint64_t first_delay_ms = 50;
  std::uint64_t max_delay_ms = 1000;
  std::uint64_t max_retries = 60;
  float jitter = 0.5f;
};

struct ReadContext {
  std::shared_ptr<store::ImmutableStorage> store;  // required
  storage::Partition partition{};
  FetchSettings settings;
  // The repository's storage session; none for a read that may only use the
  // local store.
  std::shared_ptr<session::StorageSession> peer;
  SlowDownRetry retry;
  // The caller's read option flags, handed to the store unchanged: the store
  // gives them their meaning.
  std::array<std::uint8_t, 9> option_flags{};
};

}  // namespace vossel::read
