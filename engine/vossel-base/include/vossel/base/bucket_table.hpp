#pragma once
// Bucket tables of the two local content stores. A bucket keeps its
// fixed-size items in the order they were added (one GrowVec) and a second
// GrowVec of 32-bit item numbers listing the items in key order. Adding an
// item never moves another item; only 4-byte item numbers shift.
//
// What the keys, values and opaque fields mean, the bucket file headers and
// where a bucket's item count comes from belong to the stores.
//
// Raw layout of a bucket's tables on disk (integers little-endian):
//
//   immutable only: 16 zero bytes (serialise writes zeros; decode skips them)
//   order array     count x 4 bytes, item numbers in key order
//   items           count x 80 (mutable) or 96 (immutable) bytes, as in memory
//
// Anything read from disk (decode_*, or arrays filled by a vectored read and
// then passed to check_*) is checked completely before a stored item number is
// used as an index: a damaged bucket is a BucketTableError, never a crash.
//
// Not synchronised: each store guards its buckets.

#include <array>
#include <bit>
#include <concepts>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vossel/base/growvec.hpp"

namespace vossel::base {

static_assert(std::endian::native == std::endian::little,
              "bucket chunks are written to disk as they are in memory");

using ItemNumber = std::uint32_t;
using Key16 = std::array<std::uint8_t, 16>;
using Key32 = std::array<std::uint8_t, 32>;
using BucketValue = std::array<std::uint8_t, 32>;

// Mutable-store item; byte for byte the on-disk form.
struct MutableItem {
  Key16 second_key{};  // bytes 0-15
  Key32 first_key{};   // bytes 16-47
  BucketValue value{};  // bytes 48-79; all zero means "absent"
  bool operator==(const MutableItem&) const = default;
};
static_assert(sizeof(MutableItem) == 80);

// Immutable-store item; byte for byte the on-disk form.
struct ImmutableItem {
  Key32 key_a{};                      // bytes 0-31
  Key16 key_c{};                      // bytes 32-47
  Key16 key_b{};                      // bytes 48-63
  std::array<std::uint8_t, 32> rest{};  // bytes 64-95, the store's own fields
  bool operator==(const ImmutableItem&) const = default;
};
static_assert(sizeof(ImmutableItem) == 96);

// An 88-byte record that the immutable store reads from bucket data with
// fill_from_bytes; kept in file order.
struct BucketRecord88 {
  std::array<std::uint8_t, 88> bytes{};
  bool operator==(const BucketRecord88&) const = default;
};
static_assert(sizeof(BucketRecord88) == 88);

using MutableOrder = GrowVec<ItemNumber, 32, 4>;
using MutableItems = GrowVec<MutableItem, 8, 1>;
using ImmutableOrder = GrowVec<ItemNumber, 256, 4>;
using ImmutableItems = GrowVec<ImmutableItem, 32, 8>;
using BucketRecords88 = GrowVec<BucketRecord88, 32, 8>;

// Invariants: order and items have equal length; order is a permutation of
// 0..length-1 sorted by (first key, second key); no two items share both keys;
// no stored value is all zero.
struct MutableBucketTable {
  MutableItems items;
  MutableOrder order;
};

// Invariants: order and items have equal length; order is a permutation of
// 0..length-1 sorted by (key A, key B, key C).
struct ImmutableBucketTable {
  ImmutableItems items;
  ImmutableOrder order;
};

// --- Damaged buckets ---------------------------------------------------------

enum class BucketDamage : std::uint8_t {
  WrongLength,          // the bytes do not hold exactly `count` items
  LengthMismatch,       // order and item arrays differ in length
  ItemNumberOutOfRange,
  DuplicateItemNumber,
  KeysOutOfOrder,
  ZeroValue,            // a mutable item stores the all-zero "absent" value
  ReadEndedEarly,       // a bucket-file read hit the end of the file
};

// The "corrupt data" error of a bucket. `position` is the order slot (item
// index for ZeroValue), `value` the offending number or byte length.
struct BucketTableError {
  BucketDamage damage = BucketDamage::WrongLength;
  std::uint64_t position = 0;
  std::uint64_t value = 0;
  std::uint64_t count = 0;
  std::string read_text;  // ReadEndedEarly: "<read name>: <I/O error text>"

  std::string display() const;
  bool operator==(const BucketTableError&) const = default;
};

// --- Mutable table ---------------------------------------------------------------

struct MutableSearch {
  bool found = false;
  // Found: the order slot of the match. Not found: where the key belongs.
  std::uint64_t position = 0;
  BucketValue value{};  // the stored value when found
};

// Binary search by (first key, second key), one item fetch per step.
MutableSearch search_mutable_bucket(const MutableBucketTable& table, const Key32& first_key,
                                    const Key16& second_key);

enum class PutOutcome : std::uint8_t { Changed, Unchanged };

// Stores `value` under the keys; an all-zero value deletes. `search` must be
// search_mutable_bucket's answer for the same keys on the unchanged table.
// Deleting moves the last item into the freed place (one 80-byte copy).
PutOutcome put_mutable_bucket(MutableBucketTable& table, const MutableSearch& search, const Key16& second_key,
                              const Key32& first_key, const BucketValue& value);

// --- Immutable table -----------------------------------------------------------

// How far search_immutable_bucket goes before it answers.
enum class StopMode : std::uint8_t {
  KeyA = 1,    // at the first item sharing key A
  KeysAB = 2,  // at the first item sharing keys A and B
  Full = 3,    // only at an exact match
};

struct ImmutableSearch {
  std::uint64_t best = 0;       // first position met at the reached level
  std::uint64_t insert_at = 0;  // where an item with this probe would be inserted
  std::uint8_t level = 0;       // 0 none, 1 key A, 2 keys A and B, 3 all three
  bool operator==(const ImmutableSearch&) const = default;
};

ImmutableSearch search_immutable_bucket(const ImmutableBucketTable& table, const Key32& key_a, const Key16& key_c,
                                        const Key16& key_b, StopMode stop);

// Adds `item` with its item number at order slot `position` (<= length; take
// it from search_immutable_bucket's insert_at to keep the order).
void insert_immutable_bucket(ImmutableBucketTable& table, std::uint64_t position, const ImmutableItem& item);

// 16 zero bytes, the order array, the items. Capacity leaves 96 bytes spare.
std::vector<std::uint8_t> serialise_immutable_bucket(const ImmutableBucketTable& table);

struct FlatImmutableBucket {
  std::vector<ImmutableItem> items;
  std::vector<ItemNumber> order;
};
FlatImmutableBucket flatten_immutable_bucket(const ImmutableBucketTable& table);

// --- On-disk form ------------------------------------------------------------------

// The order array followed by the items.
std::vector<std::uint8_t> serialise_mutable_bucket(const MutableBucketTable& table);

// Byte length of the raw form of `count` items (immutable: with the 16-byte
// prefix), or UINT64_MAX when `count` is too large for any file.
std::uint64_t mutable_bucket_bytes(std::uint64_t count);
std::uint64_t immutable_bucket_bytes(std::uint64_t count);
inline constexpr std::size_t kImmutableBucketPrefix = 16;

// Order bytes + item bytes of a table.
std::uint64_t bucket_byte_size(const MutableBucketTable& table);
std::uint64_t bucket_byte_size(const ImmutableBucketTable& table);

// A table from exactly mutable_bucket_bytes(count) (immutable_bucket_bytes)
// bytes, checked as check_*_bucket does. Nothing is allocated for a count the
// bytes cannot hold.
std::expected<MutableBucketTable, BucketTableError> decode_mutable_bucket(std::span<const std::uint8_t> bytes,
                                                                          std::uint64_t count);
std::expected<ImmutableBucketTable, BucketTableError> decode_immutable_bucket(std::span<const std::uint8_t> bytes,
                                                                              std::uint64_t count);

// Checks a table filled from disk (e.g. by a vectored read into with_length
// arrays): equal lengths, every item number below the count and used once,
// keys in order, and for the mutable table distinct keys and no zero value.
std::expected<void, BucketTableError> check_mutable_bucket(const MutableBucketTable& table);
std::expected<void, BucketTableError> check_immutable_bucket(const ImmutableBucketTable& table);

// --- Failed bucket-file reads --------------------------------------------------

enum class BucketRead : std::uint8_t { BucketData, PackfileSizes };

// "read bucket data" or "read packfile sizes".
std::string_view bucket_read_name(BucketRead read);

template <class IoErr>
concept DisplayableIoError = requires(const IoErr& e) {
  { e.display() } -> std::convertible_to<std::string>;
};

// Corrupt data (a ReadEndedEarly BucketTableError), or the I/O error itself.
template <class IoErr>
using BucketReadFailure = std::variant<BucketTableError, IoErr>;

// Classifies a failed read of a bucket file: an unexpected end of file is
// corrupt data whose text is the read's name, ": " and the I/O error's display
// text (the I/O error is released); any other error is handed on unchanged.
template <DisplayableIoError IoErr>
BucketReadFailure<IoErr> classify_bucket_read_error(IoErr error, BucketRead read, bool unexpected_eof) {
  if (!unexpected_eof) return BucketReadFailure<IoErr>(std::in_place_index<1>, std::move(error));
  BucketTableError corrupt;
  corrupt.damage = BucketDamage::ReadEndedEarly;
  corrupt.read_text = std::string(bucket_read_name(read)) + ": " + std::string(error.display());
  return BucketReadFailure<IoErr>(std::in_place_index<0>, std::move(corrupt));
}

}  // namespace vossel::base
