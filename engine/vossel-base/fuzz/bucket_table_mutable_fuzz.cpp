// libFuzzer target for the mutable bucket decoder. The first two bytes pick
// the item count, the rest is the raw bucket; a second attempt takes the
// count that the length implies. An accepted bucket must re-serialise to the
// same bytes and find every one of its items.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vossel/base/bucket_table.hpp"

namespace {

void exercise(std::span<const std::uint8_t> raw, std::uint64_t count) {
  auto table = vossel::base::decode_mutable_bucket(raw, count);
  if (!table) {
    (void)table.error().display();
    return;
  }
  const auto again = vossel::base::serialise_mutable_bucket(*table);
  if (again.size() != raw.size() || !std::equal(again.begin(), again.end(), raw.begin())) std::abort();
  for (const vossel::base::MutableItem& item : table->items) {
    const auto found = vossel::base::search_mutable_bucket(*table, item.first_key, item.second_key);
    if (!found.found || found.value != item.value) std::abort();
  }
  // Delete every item through the order array's first slot: exercises the
  // swap-remove and repointing on a table that came from outside.
  while (table->items.length() != 0) {
    const auto& first = table->items.get(table->order.get(0));
    const auto keys = std::make_pair(first.first_key, first.second_key);
    const auto found = vossel::base::search_mutable_bucket(*table, keys.first, keys.second);
    vossel::base::put_mutable_bucket(*table, found, keys.second, keys.first, vossel::base::BucketValue{});
    if (!vossel::base::check_mutable_bucket(*table)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint64_t count = data[0] | (std::uint64_t{data[1]} << 8);
  exercise(std::span(data + 2, size - 2), count);
  exercise(std::span(data, size), size / 84);
  return 0;
}
