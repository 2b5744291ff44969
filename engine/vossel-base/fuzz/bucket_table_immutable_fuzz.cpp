// libFuzzer target for the immutable bucket decoder. The first two bytes pick
// the item count, the rest is the raw bucket (16-byte prefix, order, items); a
// second attempt takes the count that the length implies. An accepted bucket
// must re-serialise to the same bytes (prefix aside) and find its items.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vossel/base/bucket_table.hpp"

namespace {

using namespace vossel::base;

void exercise(std::span<const std::uint8_t> raw, std::uint64_t count) {
  auto table = decode_immutable_bucket(raw, count);
  if (!table) {
    (void)table.error().display();
    return;
  }
  const auto again = serialise_immutable_bucket(*table);
  if (again.size() != raw.size() ||
      !std::equal(again.begin() + kImmutableBucketPrefix, again.end(), raw.begin() + kImmutableBucketPrefix)) {
    std::abort();
  }
  for (const ImmutableItem& item : table->items) {
    const auto found = search_immutable_bucket(*table, item.key_a, item.key_c, item.key_b, StopMode::Full);
    if (found.level != 3) std::abort();
    for (StopMode stop : {StopMode::KeyA, StopMode::KeysAB}) {
      const auto partial = search_immutable_bucket(*table, item.key_a, item.key_c, item.key_b, stop);
      if (partial.level != static_cast<std::uint8_t>(stop) || partial.best >= table->order.length()) std::abort();
    }
  }
  // One more item, at the place the search names, keeps the table valid.
  ImmutableItem extra;
  extra.key_a.fill(0x80);
  const auto at = search_immutable_bucket(*table, extra.key_a, extra.key_c, extra.key_b, StopMode::Full);
  if (at.level != 3) {
    insert_immutable_bucket(*table, at.insert_at, extra);
    if (!check_immutable_bucket(*table)) std::abort();
  }
  (void)flatten_immutable_bucket(*table);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint64_t count = data[0] | (std::uint64_t{data[1]} << 8);
  exercise(std::span(data + 2, size - 2), count);
  if (size >= kImmutableBucketPrefix) exercise(std::span(data, size), (size - kImmutableBucketPrefix) / 100);
  return 0;
}
