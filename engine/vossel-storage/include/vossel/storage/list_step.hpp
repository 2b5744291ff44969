#pragma once
// One step of the mutable store's listing: looks at the item at one position
// of a bucket's order array and streams it to the listing's consumer when it
// matches. The list producer bisects to a position whose item carries the
// wanted byte, then steps outwards in both directions while the outcome says
// matched, and ends the whole listing at the first closed outcome.

#include <array>
#include <cstdint>
#include <variant>

#include "vossel/base/bucket_table.hpp"
#include "vossel/storage/channel.hpp"

namespace vossel::storage {

// What the consumer receives: the item's first key (32 bytes) followed by its
// value (32 bytes), i.e. item bytes 16-79. The second key is not part of it.
using ListRecord = std::array<std::uint8_t, 64>;
using ListSender = ChannelSender<ListRecord>;
using ListReceiver = ChannelReceiver<ListRecord>;

// Built by the list producer, which holds the bucket's read lock while it
// steps through `table`; the step takes no lock of its own.
struct ListingContext {
  const base::MutableBucketTable* table = nullptr;
  std::uint8_t wanted_byte = 0;      // compared with the third byte of the first key (item byte 18)
  base::Key16 second_key_filter{};   // all zero: every second key passes
  // From make_unbounded_channel: try_send hands a record back from a full
  // channel too, and the step would read that as the consumer having gone.
  ListSender sender;
};

// The item's third first-key byte equals the wanted byte (`matched`), or not.
struct ListStepOpen {
  bool matched = false;
  bool operator==(const ListStepOpen&) const = default;
};
// The consumer has gone; carries the record that could not be sent.
struct ListStepClosed {
  ListRecord record{};
  bool operator==(const ListStepClosed&) const = default;
};
using ListStepOutcome = std::variant<ListStepOpen, ListStepClosed>;

// Sends items[order[position]] when its wanted byte matches, its second key
// passes the filter and its value is not all zero (absent). An item whose
// wanted byte matches is `matched` even when filtered out or absent. A
// position or item number outside the table ends the process; the store
// checks its buckets when it loads them.
ListStepOutcome forward_listed_item(const ListingContext& context, std::uint64_t position);

}  // namespace vossel::storage
