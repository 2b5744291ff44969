/*
 * Converts bucket tables to bytes and back. The layout is the whole order array followed by the
 * whole item array, as raw bytes, with a prefix of kImmutableBucketPrefix bytes in front for
 * immutable buckets. Decoding first requires the exact length for the given item count, then fills
 * both arrays, then checks the order array and the items it names. A broken rule comes back as a
 * BucketTableError instead of a table.
 */
#include "vossel/base/bucket_table.hpp"

#include <cstring>
#include <limits>
#include <string>

namespace vossel::base {
namespace {

// Each item costs one order entry plus one item struct, so changing the layout of either type
// changes the stored format.
constexpr std::uint64_t kMutableBytesPerItem = sizeof(ItemNumber) + sizeof(MutableItem);
constexpr std::uint64_t kImmutableBytesPerItem = sizeof(ItemNumber) + sizeof(ImmutableItem);
// Stands for a size too large to compute. No real buffer is this long, so the length comparison in
// the decoders fails for such a count.
constexpr std::uint64_t kNoSize = std::numeric_limits<std::uint64_t>::max();

// The meaning of position and value depends on the kind: position is an order slot for most kinds
// but an item number for ZeroValue.
BucketTableError damage(BucketDamage kind, std::uint64_t position, std::uint64_t value, std::uint64_t count) {
  return BucketTableError{kind, position, value, count, {}};
}

// Must rank keys exactly as search_mutable_bucket does, or a table that passes the check could not
// be searched.
int compare_mutable(const MutableItem& a, const MutableItem& b) {
  const int c = std::memcmp(a.first_key.data(), b.first_key.data(), a.first_key.size());
  return c != 0 ? c : std::memcmp(a.second_key.data(), b.second_key.data(), a.second_key.size());
}

// Same key sequence as search_immutable_bucket: key_a, then key_b, then key_c.
int compare_immutable(const ImmutableItem& a, const ImmutableItem& b) {
  int c = std::memcmp(a.key_a.data(), b.key_a.data(), a.key_a.size());
  if (c == 0) c = std::memcmp(a.key_b.data(), b.key_b.data(), a.key_b.size());
  if (c == 0) c = std::memcmp(a.key_c.data(), b.key_c.data(), a.key_c.size());
  return c;
}

// put_mutable_bucket treats an all-zero value as a delete and never stores one, so finding one in
// a mutable bucket counts as damage.
bool disk_value_all_zero(const BucketValue& value) {
  for (std::uint8_t b : value) {
    if (b != 0) return false;
  }
  return true;
}

// Walks the order array once. Every item number is range-checked before it
// indexes the items, and marked so that a repeat is caught: together with the
// equal lengths that makes the order a permutation. `in_order(previous,
// current)` tells whether two neighbours keep the table's key order;
// `item_ok` vets one item.
template <class Order, class Items, class InOrder, class ItemOk>
std::expected<void, BucketTableError> check_table(const Order& order, const Items& items, InOrder in_order,
                                                  ItemOk item_ok) {
  const std::uint64_t count = items.length();
  if (order.length() != count) return std::unexpected(damage(BucketDamage::LengthMismatch, 0, order.length(), count));
  std::vector<bool> seen(static_cast<std::size_t>(count), false);
  const typename Items::value_type* previous = nullptr;
  std::uint64_t slot = 0;
  for (const ItemNumber number : order) {
    // Has to precede the lookups in `seen` and `items`, which this number indexes. With three
    // items, order [0,3,1] stops at slot 1.
    if (number >= count) return std::unexpected(damage(BucketDamage::ItemNumberOutOfRange, slot, number, count));
    if (seen[number]) return std::unexpected(damage(BucketDamage::DuplicateItemNumber, slot, number, count));
    seen[number] = true;
    const auto& item = items.get(number);
    if (!item_ok(item)) return std::unexpected(damage(BucketDamage::ZeroValue, number, 0, count));
    // The first slot has no neighbour to compare with. A failure is reported at the later slot of
    // the pair.
    if (previous != nullptr && !in_order(*previous, item)) {
      return std::unexpected(damage(BucketDamage::KeysOutOfOrder, slot, number, count));
    }
    previous = &item;
    ++slot;
  }
  return {};
}

// Offset 0 and the maximum length ask for everything; the segments are copied in sequence, order
// before items, as the decoders expect.
template <class Order, class Items>
void append_raw(std::vector<std::uint8_t>& out, const Order& order, const Items& items) {
  for (const iovec& segment : growvec_segments(0, std::numeric_limits<std::size_t>::max(), order, items)) {
    const auto* bytes = static_cast<const std::uint8_t*>(segment.iov_base);
    out.insert(out.end(), bytes, bytes + segment.iov_len);
  }
}

}  // namespace

std::string BucketTableError::display() const {
  const auto n = [](std::uint64_t v) { return std::to_string(v); };
  switch (damage) {
    case BucketDamage::WrongLength:
      return "corrupt bucket: " + n(value) + " bytes do not hold exactly " + n(count) + " items";
    case BucketDamage::LengthMismatch:
      return "corrupt bucket: " + n(value) + " order entries for " + n(count) + " items";
    case BucketDamage::ItemNumberOutOfRange:
      return "corrupt bucket: order slot " + n(position) + " names item " + n(value) + " of " + n(count);
    case BucketDamage::DuplicateItemNumber:
      return "corrupt bucket: order slot " + n(position) + " repeats item " + n(value);
    case BucketDamage::KeysOutOfOrder:
      return "corrupt bucket: order slot " + n(position) + " is out of key order";
    case BucketDamage::ZeroValue:
      return "corrupt bucket: item " + n(position) + " stores an empty value";
    case BucketDamage::ReadEndedEarly:
      return read_text;
  }
  // Reached only if the enum holds a value outside the listed cases.
  return "corrupt bucket";
}

std::string_view bucket_read_name(BucketRead read) {
  switch (read) {
    case BucketRead::BucketData:
      return "read bucket data";
    case BucketRead::PackfileSizes:
      return "read packfile sizes";
  }
  return "read bucket data";
}

// Saturates instead of wrapping, since a wrapped product could match the length of a short buffer.
// A count of 0 gives 0 bytes.
std::uint64_t mutable_bucket_bytes(std::uint64_t count) {
  return count > kNoSize / kMutableBytesPerItem ? kNoSize : count * kMutableBytesPerItem;
}

// The prefix is taken off the limit before dividing, so the later addition cannot overflow either.
// An empty bucket still takes the prefix.
std::uint64_t immutable_bucket_bytes(std::uint64_t count) {
  return count > (kNoSize - kImmutableBucketPrefix) / kImmutableBytesPerItem
             ? kNoSize
             : kImmutableBucketPrefix + count * kImmutableBytesPerItem;
}

std::vector<std::uint8_t> serialise_mutable_bucket(const MutableBucketTable& table) {
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(bucket_byte_size(table)));
  append_raw(out, table.order, table.items);
  return out;
}

std::vector<std::uint8_t> serialise_immutable_bucket(const ImmutableBucketTable& table) {
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(kImmutableBucketPrefix + bucket_byte_size(table) + sizeof(ImmutableItem)));
  // The zeroed prefix must be in place before the arrays are appended behind it. The extra item in
  // the reserve above is capacity only and does not lengthen the result.
  out.resize(kImmutableBucketPrefix, 0);
  append_raw(out, table.order, table.items);
  return out;
}

// Strictly ascending keys are required, so two items with equal keys are rejected:
// put_mutable_bucket overwrites a match rather than adding a second item.
std::expected<void, BucketTableError> check_mutable_bucket(const MutableBucketTable& table) {
  return check_table(
      table.order, table.items, [](const MutableItem& a, const MutableItem& b) { return compare_mutable(a, b) < 0; },
      [](const MutableItem& item) { return !disk_value_all_zero(item.value); });
}

// Equal neighbours pass here, because insert_immutable_bucket does not rule out duplicates, and no
// item is refused for its content.
std::expected<void, BucketTableError> check_immutable_bucket(const ImmutableBucketTable& table) {
  return check_table(
      table.order, table.items,
      [](const ImmutableItem& a, const ImmutableItem& b) { return compare_immutable(a, b) <= 0; },
      [](const ImmutableItem&) { return true; });
}

std::expected<MutableBucketTable, BucketTableError> decode_mutable_bucket(std::span<const std::uint8_t> bytes,
                                                                          std::uint64_t count) {
  if (bytes.size() != mutable_bucket_bytes(count)) {
    return std::unexpected(damage(BucketDamage::WrongLength, 0, bytes.size(), count));
  }
  // The length check above guarantees both fills succeed.
  auto order = MutableOrder::fill_from_bytes(bytes, count);
  // Filled second because the items follow the order array in the bytes.
  auto items = MutableItems::fill_from_bytes(bytes, count);
  if (!order || !items) return std::unexpected(damage(BucketDamage::WrongLength, 0, bytes.size(), count));
  MutableBucketTable table{std::move(*items), std::move(*order)};
  // Matching lengths say nothing about the contents, so the table is returned only after its
  // numbering, key order and values have passed.
  if (auto ok = check_mutable_bucket(table); !ok) return std::unexpected(std::move(ok.error()));
  return table;
}

std::expected<ImmutableBucketTable, BucketTableError> decode_immutable_bucket(std::span<const std::uint8_t> bytes,
                                                                              std::uint64_t count) {
  if (bytes.size() != immutable_bucket_bytes(count)) {
    return std::unexpected(damage(BucketDamage::WrongLength, 0, bytes.size(), count));
  }
  // The length check above ensures that the prefix is present, which subspan requires. Its
  // contents are skipped unread.
  bytes = bytes.subspan(kImmutableBucketPrefix);
  auto order = ImmutableOrder::fill_from_bytes(bytes, count);
  auto items = ImmutableItems::fill_from_bytes(bytes, count);
  if (!order || !items) return std::unexpected(damage(BucketDamage::WrongLength, 0, bytes.size(), count));
  ImmutableBucketTable table{std::move(*items), std::move(*order)};
  if (auto ok = check_immutable_bucket(table); !ok) return std::unexpected(std::move(ok.error()));
  return table;
}

}  // namespace vossel::base
