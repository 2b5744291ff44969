#pragma once
// Expanding content addresses into every address they reach. A stored
// record is one payload or, when large, a fragment list whose 40-byte entries
// (32-byte hash, 8 bytes not used here) name further payloads, possibly
// lists again. `expand_fragment_addresses` resolves each address in a task
// of its own: it looks the address up in the local store's index and, in
// `AskRemote` mode, on the remote, and follows fragment lists.
//
// An address is 48 bytes: the 32-byte hash and the 16-byte tail; a child of
// a fragment list takes its parent's tail. An all-zero hash names nothing.
// Addresses taken from 32-byte fields get a zero tail.
//
// Failures: an address the local store does not know, or (in `AskRemote`)
// that the remote does not hold, is kept without following it. Every other
// failure of a lookup, a remote query or a fragment list read fails the
// expansion: an address whose fragment list cannot be read must never be
// collected without its fragments. A task that ends abnormally is
// `Internal` with the context "Task failure". The first error met, in the
// expansion or in one nested in it, ends it: every task still running is
// cancelled (an awaited remote query or read gets asio's cancellation), and
// that error is returned once the cancelled tasks have ended.
//
// Concurrency: at most 1001 tasks of one expansion exist at a time (nested
// expansions have their own limit), each on a strand of its own; the
// counters are atomics shared by every task of a collection. The store
// access must outlive the call.

#include <array>
#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "vossel/state/store_access.hpp"
#include "vossel/storage/store_records.hpp"

namespace vossel::state {

using FragmentAddress = storage::Address;

enum class FragmentCollectionMode : std::uint8_t {
  KeepAll = 0,           // every address met is included
  SkipRemoteMarked = 1,  // full local matches marked remote-present are left out (still followed)
  AskRemote = 2,         // as SkipRemoteMarked; unknown addresses are asked of the remote
};

// Local index flag bits read here: the payload is a fragment list, and the
// entry is known to be held by the remote (which also makes it evictable).
inline constexpr std::uint32_t kIndexFlagFragmentList = storage::kFragmentFlagFragmented;
inline constexpr std::uint32_t kIndexFlagRemotePresent = storage::kFlagEvictable;

// Fragment list entries.
inline constexpr std::size_t kFragmentEntrySize = 40;
// Tasks of one expansion alive at once.
inline constexpr std::size_t kMaxExpansionTasks = 1001;
// Fragment lists nest a few levels at most (each level multiplies the
// content by thousands); deeper nesting is damaged data.
inline constexpr int kMaxFragmentListDepth = 16;

// Reads of a collection, in two triples (address resolution; metadata
// blobs): running now, most running at once, started. They only report.
struct FragmentCollectionCounters {
  struct Triple {
    std::atomic<std::uint64_t> running{0};
    std::atomic<std::uint64_t> most_running{0};
    std::atomic<std::uint64_t> started{0};
    void start();
    void end();
  };
  Triple resolution;
  Triple metadata;
};

// What a transport that can report a remote fragment's metadata offers: the
// 16 bytes of its fragment header (flags word first, bit 0 = fragment list)
// or a transport error (`AddressNotFound` when the remote lacks it). The
// storage transports implement it beside `session::StorageTransport`.
class RemoteFragmentMetadata {
 public:
  virtual ~RemoteFragmentMetadata() = default;
  virtual asio::awaitable<session::TransportResult<std::array<std::byte, 16>>> get_metadata(
      storage::Address address) = 0;
};

// The remote's fragment metadata through the access's storage session.
// Without a session: the recorded connection failure (`NoRemote` when the
// repository has no remote). A transport without the operation:
// `NotSupported`.
asio::awaitable<session::TransportResult<std::array<std::byte, 16>>> query_remote_fragment_metadata(
    const StoreAccess& access, const FragmentAddress& address);

// Every address reached from `addresses`, in no particular order.
asio::awaitable<StateResult<std::vector<FragmentAddress>>> expand_fragment_addresses(
    const StoreAccess& access, std::vector<FragmentAddress> addresses, FragmentCollectionMode mode,
    FragmentCollectionCounters& counters);

// The addresses reached from one address (itself included unless the mode
// leaves it out).
asio::awaitable<StateResult<std::vector<FragmentAddress>>> resolve_fragment_address(
    const StoreAccess& access, FragmentCollectionCounters& counters, const FragmentAddress& address,
    FragmentCollectionMode mode);

// Sorts ascending (hash, then tail) and removes repeats.
void sort_unique_addresses(std::vector<FragmentAddress>& addresses);

// A 32-byte field as an address with a zero tail.
inline FragmentAddress address_of_hash(const Hash32& hash) { return FragmentAddress{hash, {}}; }

}  // namespace vossel::state
