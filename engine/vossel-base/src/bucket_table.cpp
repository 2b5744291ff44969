/*
 * Keeps keyed items findable by binary search without sorting the items themselves: an order array
 * of item numbers lists them in key order. A search yields either the match or the slot where a
 * new key belongs, and the write functions use that slot unchecked, so the table must not change
 * between a search and its write. In the mutable table an all-zero value means delete; the
 * immutable table is only appended to here.
 */
#include "vossel/base/bucket_table.hpp"

#include <cstring>

namespace vossel::base {
namespace {

template <std::size_t M>
int compare_bytes(const std::array<std::uint8_t, M>& a, const std::array<std::uint8_t, M>& b) {
  return std::memcmp(a.data(), b.data(), M);
}

// Item numbers are 32-bit: a bucket can never hold more items than they can name.
ItemNumber next_item_number(std::uint64_t length) {
  // Length 0xFFFFFFFF still fits and becomes the highest number; one more would wrap to 0 in the
  // cast and name the first item.
  if (length > 0xFFFFFFFFull) growvec_detail::fatal("a bucket cannot hold more than 2^32 items");
  return static_cast<ItemNumber>(length);
}

bool all_zero(const BucketValue& value) {
  for (std::uint8_t b : value) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace

MutableSearch search_mutable_bucket(const MutableBucketTable& table, const Key32& first_key,
                                    const Key16& second_key) {
  std::uint64_t lo = 0;
  std::uint64_t hi = table.order.length();
  while (lo < hi) {
    const std::uint64_t m = lo + (hi - lo) / 2;
    const MutableItem& item = table.items.get(table.order.get(m));
    int c = compare_bytes(first_key, item.first_key);
    if (c == 0) c = compare_bytes(second_key, item.second_key);
    if (c == 0) return MutableSearch{true, m, item.value};
    if (c < 0)
      hi = m;
    else
      lo = m + 1;
  }
  // With keys 10, 20, 30 and a search for 25, the probes at slots 1 and 2 leave lo = 2, the slot
  // that keeps the order sorted.
  return MutableSearch{false, lo, {}};
}

PutOutcome put_mutable_bucket(MutableBucketTable& table, const MutableSearch& search, const Key16& second_key,
                              const Key32& first_key, const BucketValue& value) {
  const bool remove = all_zero(value);
  if (search.found) {
    if (remove) {
      // Deletion fills the hole with the last item. Order [2,0,1] with position 1 removed has c =
      // 0 and d = 2: slot 0 is repointed to 0, giving [0,0,1], then slot 1 is dropped, leaving
      // [0,1].
      const ItemNumber c = table.order.get(search.position);
      const std::uint64_t d = table.items.length() - 1;
      if (c != d) {
        // Item d is about to move into place c: repoint the slot that names it.
        std::uint64_t slot = 0;
        const std::uint64_t n = table.order.length();
        while (slot < n && table.order.get(slot) != d) ++slot;
        if (slot == n) growvec_detail::fatal("mutable bucket order array does not list its last item");
        table.order.get_mut(slot) = c;
      }
      table.order.remove(search.position);
      table.items.pop_last_into(c);
      return PutOutcome::Changed;
    }
    MutableItem& item = table.items.get_mut(table.order.get(search.position));
    if (item.value == value) return PutOutcome::Unchanged;
    item.value = value;
    return PutOutcome::Changed;
  }
  if (remove) return PutOutcome::Unchanged;
  // The new item's number is the length before the push, so this must run first.
  table.order.insert(search.position, next_item_number(table.items.length()));
  table.items.push(MutableItem{second_key, first_key, value});
  return PutOutcome::Changed;
}

// Items sort by key_a, key_b, key_c, although key_c precedes key_b in the parameters; both are
// Key16, so a swap would compile. The result's level counts the leading keys matched. Without a
// full match or early stop, the search has probed both neighbours of the final lo, so the level is
// the best in the table and lo is the insertion slot. At level 0, best means nothing.
ImmutableSearch search_immutable_bucket(const ImmutableBucketTable& table, const Key32& key_a, const Key16& key_c,
                                        const Key16& key_b, StopMode stop) {
  std::uint8_t level = 0;
  std::uint64_t best = 0;
  std::uint64_t lo = 0;
  std::uint64_t hi = table.order.length();
  while (lo < hi) {
    const std::uint64_t m = lo + (hi - lo) / 2;
    const ImmutableItem& item = table.items.get(table.order.get(m));
    int c = compare_bytes(key_a, item.key_a);
    if (c == 0) {
      if (level == 0) {
        level = 1;
        best = m;
        if (stop == StopMode::KeyA) return ImmutableSearch{m, lo, 1};
      }
      c = compare_bytes(key_b, item.key_b);
      if (c == 0) {
        if (level < 2) {
          level = 2;
          best = m;
          if (stop == StopMode::KeysAB) return ImmutableSearch{m, lo, 2};
        }
        c = compare_bytes(key_c, item.key_c);
        if (c == 0) return ImmutableSearch{m, lo, 3};
      }
    }
    if (c < 0)
      hi = m;
    else
      lo = m + 1;
  }
  return ImmutableSearch{best, lo, level};
}

// Duplicate keys are not looked for; the caller's position must keep the key order.
void insert_immutable_bucket(ImmutableBucketTable& table, std::uint64_t position, const ImmutableItem& item) {
  table.order.insert(position, next_item_number(table.items.length()));
  table.items.push(item);
}

FlatImmutableBucket flatten_immutable_bucket(const ImmutableBucketTable& table) {
  return FlatImmutableBucket{table.items.to_flat_array(), table.order.to_flat_array()};
}

std::uint64_t bucket_byte_size(const MutableBucketTable& table) {
  return table.order.byte_size() + table.items.byte_size();
}

std::uint64_t bucket_byte_size(const ImmutableBucketTable& table) {
  return table.order.byte_size() + table.items.byte_size();
}

}  // namespace vossel::base
