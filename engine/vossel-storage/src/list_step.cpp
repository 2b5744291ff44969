/*
 * Handles one position of a listing: finds the item through the order table, applies the filters
 * and sends a record if it passes. When the sender hands the record back, the outcome is closed
 * and carries it.
 */
#include "vossel/storage/list_step.hpp"

#include <algorithm>
#include <cstring>

namespace vossel::storage {

namespace {

template <std::size_t N>
bool all_zero(const std::array<std::uint8_t, N>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

ListStepOutcome forward_listed_item(const ListingContext& context, std::uint64_t position) {
  // GrowVec::get ends the process on an index outside the array.
  const base::ItemNumber number = context.table->order.get(position);
  const base::MutableItem& item = context.table->items.get(number);
  // Tested first, so ListStepOpen{false} means just that this byte differs; items skipped further
  // down give true, as sent ones do.
  if (item.first_key[2] != context.wanted_byte) return ListStepOpen{false};
  // An all-zero filter lets every second_key through.
  if (!all_zero(context.second_key_filter) && context.second_key_filter != item.second_key) {
    return ListStepOpen{true};
  }
  if (all_zero(item.value)) return ListStepOpen{true};
  ListRecord record;
  std::memcpy(record.data(), item.first_key.data(), item.first_key.size());
  std::memcpy(record.data() + item.first_key.size(), item.value.data(), item.value.size());
  if (auto unsent = context.sender.try_send(record)) return ListStepClosed{*unsent};
  return ListStepOpen{true};
}

}  // namespace vossel::storage
