#pragma once
// The tree walk: turns a fragment tree and a content range into leaf load
// requests, one per leaf whose window overlaps the range, in content order.
// Every list it touches is validated before use. It fetches a leaf only once
// per level, to learn whether that level holds leaves, and drops it; the
// leaves themselves are loaded by the loaders (leaf_loader.hpp). Sibling
// sublists are fetched ahead, at most 8 queued, in entry order.
//
// A closed request channel (the loaders stopped) is not a failure: the walk
// then ends quietly and leaves the report to whoever stopped.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "vossel/defrag/list_window.hpp"
#include "vossel/read/read_context.hpp"
#include "vossel/store_lock/store_lock.hpp"
#include "vossel/storage/channel.hpp"

namespace vossel::defrag {

inline constexpr std::size_t kMaxWalkDepth = 8;
inline constexpr std::size_t kPrefetchQueue = 8;
inline constexpr std::size_t kRequestChannelCapacity = 512;

inline constexpr const char* kInsufficientBuffer = "insufficient buffer";
inline constexpr const char* kRangeOffsetOverflow = "content range offset overflow";

// One share of the read's store lock claim; the claim is released when the
// last share goes. Null when the read holds no claim.
using GuardShare = std::shared_ptr<store_lock::StoreLockGuard>;

// Which bytes of which leaf a read needs and where they land. Offsets are
// within the leaf (start_in_leaf < end_in_leaf <= leaf_size) and within the
// requested range (output_offset).
struct LeafLoadRequest {
  storage::Hash32 hash{};
  std::uint64_t start_in_leaf = 0;
  std::uint64_t end_in_leaf = 0;
  storage::Id16 tail{};
  std::uint64_t output_offset = 0;
  std::uint64_t leaf_size = 0;

  bool operator==(const LeafLoadRequest&) const = default;
};

using RequestSender = storage::ChannelSender<LeafLoadRequest>;

// An absolute content range [start, end).
struct AbsoluteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// Sends one request per entry of `entries` that overlaps `range`, in index
// order, waiting while the channel is full. Every window is checked first, and
// one longer than 262144 bytes fails even outside the range. A closed channel
// ends it with success.
asio::awaitable<std::expected<void, StorageError>> produce_leaf_loads(ListEntries entries, AbsoluteRange range,
                                                                      const RequestSender& sender,
                                                                      std::uint64_t size_content,
                                                                      std::uint64_t base_offset,
                                                                      storage::Id16 tail);

// Walks one list (claimed to cover `claimed_size` bytes from its first offset)
// at `depth`; descends into sublists, fetching them with the read's context.
// `entries` must stay valid until the await ends.
asio::awaitable<std::expected<void, StorageError>> defragment_fragment_tree(ListEntries entries,
                                                                            std::uint64_t claimed_size,
                                                                            AbsoluteRange range,
                                                                            const RequestSender& sender,
                                                                            const read::ReadContext& context,
                                                                            storage::Id16 tail, GuardShare guard,
                                                                            std::size_t depth);

// The root task: checks the root list (`payload` at least size_payload bytes,
// at least one entry), turns [start, end) relative to the content into an
// absolute range and walks the tree. Sends into `sender` and drops it at the
// end, which closes the request channel when it is the last sender.
asio::awaitable<std::expected<void, StorageError>> start_fragment_tree_defragment(
    storage::Fragment header, std::shared_ptr<const io::Bytes> payload, std::uint64_t start, std::uint64_t end,
    storage::Id16 tail, read::ReadContext context, GuardShare guard, RequestSender sender);

}  // namespace vossel::defrag
