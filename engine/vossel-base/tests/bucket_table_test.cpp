#include "vossel/base/bucket_table.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "vossel/base/allocator.hpp"
#include "vossel/base/growvec_io.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::base {
namespace {

template <std::size_t M>
std::array<std::uint8_t, M> key(std::uint8_t first, std::uint8_t last = 0) {
  std::array<std::uint8_t, M> k{};
  k[0] = first;
  k[M - 1] = last;
  return k;
}

BucketValue value_of(std::uint8_t v) {
  BucketValue out{};
  out[0] = v;
  out[31] = static_cast<std::uint8_t>(v ^ 0x5a);
  return out;
}

const BucketValue kAbsent{};

// --- Mutable table ---------------------------------------------------------------

struct MutableModel {
  MutableBucketTable table;
  std::map<std::pair<Key32, Key16>, BucketValue> model;

  PutOutcome put(const Key32& first, const Key16& second, const BucketValue& value) {
    const MutableSearch s = search_mutable_bucket(table, first, second);
    return put_mutable_bucket(table, s, second, first, value);
  }

  void expect_consistent() const {
    ASSERT_TRUE(check_mutable_bucket(table).has_value());
    ASSERT_EQ(table.items.length(), model.size());
    std::size_t slot = 0;
    for (const auto& [keys, value] : model) {
      const MutableItem& item = table.items.get(table.order.get(slot));
      EXPECT_EQ(item.first_key, keys.first);
      EXPECT_EQ(item.second_key, keys.second);
      EXPECT_EQ(item.value, value);
      ++slot;
    }
  }
};

TEST(MutableBucket, EmptyTableSearchIsNotFoundAtZero) {
  MutableBucketTable table;
  const MutableSearch s = search_mutable_bucket(table, key<32>(1), key<16>(1));
  EXPECT_FALSE(s.found);
  EXPECT_EQ(s.position, 0u);
}

TEST(MutableBucket, RandomPutsAndDeletesMatchASortedMap) {
  std::mt19937 rng(7);
  MutableModel m;
  for (int step = 0; step < 4000; ++step) {
    // Few distinct keys, so that updates and deletes of present keys are common.
    const Key32 first = key<32>(static_cast<std::uint8_t>(rng() % 16), static_cast<std::uint8_t>(rng() % 3));
    const Key16 second = key<16>(static_cast<std::uint8_t>(rng() % 4), static_cast<std::uint8_t>(rng() % 2));
    const BucketValue value = rng() % 3 == 0 ? kAbsent : value_of(static_cast<std::uint8_t>(1 + rng() % 4));
    const auto k = std::make_pair(first, second);
    const auto it = m.model.find(k);
    const bool expect_change = it == m.model.end() ? value != kAbsent : it->second != value;
    const PutOutcome outcome = m.put(first, second, value);
    EXPECT_EQ(outcome, expect_change ? PutOutcome::Changed : PutOutcome::Unchanged);
    if (value == kAbsent)
      m.model.erase(k);
    else
      m.model[k] = value;
    if (step % 50 == 0) m.expect_consistent();
  }
  m.expect_consistent();
  for (const auto& [keys, value] : m.model) {
    const MutableSearch s = search_mutable_bucket(m.table, keys.first, keys.second);
    ASSERT_TRUE(s.found);
    EXPECT_EQ(s.value, value);
  }
}

TEST(MutableBucket, KeysCompareAsUnsignedBytesFirstKeyFirst) {
  MutableModel m;
  m.put(key<32>(0x80), key<16>(0x00), value_of(1));
  m.put(key<32>(0x7f), key<16>(0xff), value_of(2));
  m.put(key<32>(0x80), key<16>(0x01), value_of(3));
  ASSERT_TRUE(check_mutable_bucket(m.table).has_value());
  EXPECT_EQ(m.table.items.get(m.table.order.get(0)).value, value_of(2));
  EXPECT_EQ(m.table.items.get(m.table.order.get(2)).value, value_of(3));
}

TEST(MutableBucket, DeletingTheLastItemNeedsNoMove) {
  MutableModel m;
  m.put(key<32>(5), key<16>(0), value_of(1));
  m.put(key<32>(1), key<16>(0), value_of(2));  // item 1, order slot 0
  const MutableItem kept = m.table.items.get(0);
  EXPECT_EQ(m.put(key<32>(1), key<16>(0), kAbsent), PutOutcome::Changed);
  ASSERT_EQ(m.table.items.length(), 1u);
  EXPECT_EQ(m.table.items.get(0), kept);
  EXPECT_EQ(m.table.order.get(0), 0u);
}

TEST(MutableBucket, DeletingAMiddleItemMovesTheLastItemAndRepointsItsSlot) {
  MutableModel m;
  m.put(key<32>(3), key<16>(0), value_of(1));  // item 0
  m.put(key<32>(1), key<16>(0), value_of(2));  // item 1
  m.put(key<32>(2), key<16>(0), value_of(3));  // item 2: order is 1, 2, 0
  EXPECT_EQ(m.put(key<32>(1), key<16>(0), kAbsent), PutOutcome::Changed);
  ASSERT_EQ(m.table.items.length(), 2u);
  EXPECT_EQ(m.table.items.get(1).first_key, key<32>(2));  // the last item took item 1's place
  EXPECT_EQ(m.table.order.get(0), 1u);
  EXPECT_EQ(m.table.order.get(1), 0u);
  m.model = {{{key<32>(2), key<16>(0)}, value_of(3)}, {{key<32>(3), key<16>(0)}, value_of(1)}};
  m.expect_consistent();
}

TEST(MutableBucket, UnchangedOutcomes) {
  MutableModel m;
  EXPECT_EQ(m.put(key<32>(1), key<16>(1), kAbsent), PutOutcome::Unchanged);  // deleting what is absent
  EXPECT_EQ(m.put(key<32>(1), key<16>(1), value_of(4)), PutOutcome::Changed);
  EXPECT_EQ(m.put(key<32>(1), key<16>(1), value_of(4)), PutOutcome::Unchanged);  // the same value
  EXPECT_EQ(m.put(key<32>(1), key<16>(1), value_of(5)), PutOutcome::Changed);
  EXPECT_EQ(m.table.items.length(), 1u);
}

// --- Immutable table -------------------------------------------------------------

ImmutableItem immutable_item(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t tag = 0) {
  ImmutableItem item;
  item.key_a = key<32>(a);
  item.key_b = key<16>(b);
  item.key_c = key<16>(c);
  item.rest.fill(tag);
  return item;
}

ImmutableBucketTable immutable_table(const std::vector<ImmutableItem>& items) {
  ImmutableBucketTable table;
  for (const ImmutableItem& item : items) {
    const ImmutableSearch s = search_immutable_bucket(table, item.key_a, item.key_c, item.key_b, StopMode::Full);
    insert_immutable_bucket(table, s.insert_at, item);
  }
  return table;
}

TEST(ImmutableBucket, InsertionsKeepKeyOrder) {
  std::mt19937 rng(3);
  std::vector<ImmutableItem> items;
  std::set<std::tuple<Key32, Key16, Key16>> seen;
  for (int i = 0; i < 1500; ++i) {
    const ImmutableItem item = immutable_item(static_cast<std::uint8_t>(rng() % 40), static_cast<std::uint8_t>(rng() % 5),
                                              static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(i));
    // A store never adds an item it already holds.
    if (seen.insert({item.key_a, item.key_b, item.key_c}).second) items.push_back(item);
  }
  ImmutableBucketTable table = immutable_table(items);
  ASSERT_TRUE(check_immutable_bucket(table).has_value());
  EXPECT_EQ(table.items.length(), items.size());
  for (std::size_t i = 0; i < items.size(); ++i) EXPECT_EQ(table.items.get(i), items[i]);  // added order
  // Every item is found exactly.
  for (const ImmutableItem& item : items) {
    const ImmutableSearch s = search_immutable_bucket(table, item.key_a, item.key_c, item.key_b, StopMode::Full);
    ASSERT_EQ(s.level, 3);
    const ImmutableItem& at = table.items.get(table.order.get(s.best));
    EXPECT_EQ(std::tie(at.key_a, at.key_b, at.key_c), std::tie(item.key_a, item.key_b, item.key_c));
  }
}

TEST(ImmutableBucket, SearchLevelsAndStopModes) {
  const ImmutableBucketTable table = immutable_table({immutable_item(10, 1, 1), immutable_item(10, 2, 5),
                                                      immutable_item(10, 2, 9), immutable_item(20, 0, 0),
                                                      immutable_item(5, 0, 0)});
  // Sorted positions: (5,0,0) (10,1,1) (10,2,5) (10,2,9) (20,0,0).
  struct Case {
    const char* name;
    std::uint8_t a, b, c;
    StopMode stop;
    ImmutableSearch expected;
  };
  const Case cases[] = {
      // The first probe (m = 2) shares A only: stop mode 1 answers there even though B and C differ.
      {"stop at A", 10, 7, 7, StopMode::KeyA, {2, 0, 1}},
      {"stop at A and B", 10, 2, 7, StopMode::KeysAB, {2, 0, 2}},
      {"exact", 10, 2, 9, StopMode::Full, {3, 3, 3}},
      {"A and B, no C", 10, 2, 7, StopMode::Full, {2, 3, 2}},
      {"A only", 10, 0, 0, StopMode::Full, {2, 1, 1}},
      {"greater than all", 30, 0, 0, StopMode::Full, {0, 5, 0}},
      {"smaller than all", 1, 0, 0, StopMode::Full, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(search_immutable_bucket(table, key<32>(c.a), key<16>(c.c), key<16>(c.b), c.stop), c.expected)
        << c.name;
  }
}

TEST(ImmutableBucket, SearchOfAnEmptyTable) {
  ImmutableBucketTable table;
  EXPECT_EQ(search_immutable_bucket(table, key<32>(1), key<16>(1), key<16>(1), StopMode::Full),
            (ImmutableSearch{0, 0, 0}));
}

TEST(ImmutableBucket, SerialisedFormIsPrefixOrderThenItems) {
  const ImmutableBucketTable table =
      immutable_table({immutable_item(9, 0, 0, 0xa1), immutable_item(3, 0, 0, 0xb2), immutable_item(6, 0, 0, 0xc3)});
  const std::vector<std::uint8_t> bytes = serialise_immutable_bucket(table);
  ASSERT_EQ(bytes.size(), 16u + 3 * 4 + 3 * 96);
  EXPECT_EQ(bytes.size(), immutable_bucket_bytes(3));
  EXPECT_GE(bytes.capacity(), bytes.size() + 96);
  EXPECT_TRUE(std::all_of(bytes.begin(), bytes.begin() + 16, [](std::uint8_t b) { return b == 0; }));
  const std::uint8_t order[12] = {1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(bytes.data() + 16, order, 12), 0);
  EXPECT_EQ(bytes[16 + 12 + 0 * 96], 9);
  EXPECT_EQ(bytes[16 + 12 + 2 * 96 + 64], 0xc3);
  EXPECT_EQ(bucket_byte_size(table), 3u * 100);

  const FlatImmutableBucket flat = flatten_immutable_bucket(table);
  EXPECT_EQ(flat.order, (std::vector<ItemNumber>{1, 2, 0}));
  ASSERT_EQ(flat.items.size(), 3u);
  EXPECT_EQ(flat.items[1], immutable_item(3, 0, 0, 0xb2));
}

// --- On-disk form and damaged input ---------------------------------------------------

MutableBucketTable sample_mutable(std::size_t n) {
  MutableBucketTable table;
  for (std::size_t i = 0; i < n; ++i) {
    const Key32 first = key<32>(static_cast<std::uint8_t>((i * 37) % 251), static_cast<std::uint8_t>(i));
    const Key16 second = key<16>(static_cast<std::uint8_t>(i % 3));
    const MutableSearch s = search_mutable_bucket(table, first, second);
    put_mutable_bucket(table, s, second, first, value_of(static_cast<std::uint8_t>(1 + i % 200)));
  }
  return table;
}

ImmutableBucketTable sample_immutable(std::size_t n) {
  std::vector<ImmutableItem> items;
  for (std::size_t i = 0; i < n; ++i) {
    items.push_back(immutable_item(static_cast<std::uint8_t>((i * 53) % 7), static_cast<std::uint8_t>(i % 2),
                                   static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i)));
  }
  return immutable_table(items);
}

TEST(BucketDisk, RoundTrips) {
  for (std::size_t n : {0u, 1u, 7u, 33u, 300u}) {
    const MutableBucketTable m = sample_mutable(n);
    const auto m_bytes = serialise_mutable_bucket(m);
    ASSERT_EQ(m_bytes.size(), mutable_bucket_bytes(n));
    auto m_back = decode_mutable_bucket(m_bytes, n);
    ASSERT_TRUE(m_back.has_value()) << m_back.error().display();
    EXPECT_EQ(serialise_mutable_bucket(*m_back), m_bytes);

    const ImmutableBucketTable im = sample_immutable(n);
    const auto im_bytes = serialise_immutable_bucket(im);
    auto im_back = decode_immutable_bucket(im_bytes, n);
    ASSERT_TRUE(im_back.has_value()) << im_back.error().display();
    EXPECT_EQ(serialise_immutable_bucket(*im_back), im_bytes);
  }
}

TEST(BucketDisk, EveryTruncationIsAWrongLength) {
  const auto m_bytes = serialise_mutable_bucket(sample_mutable(20));
  const auto im_bytes = serialise_immutable_bucket(sample_immutable(20));
  for (std::size_t len = 0; len < m_bytes.size(); ++len) {
    auto r = decode_mutable_bucket(std::span(m_bytes).first(len), 20);
    ASSERT_FALSE(r.has_value()) << len;
    EXPECT_EQ(r.error().damage, BucketDamage::WrongLength);
  }
  for (std::size_t len = 0; len < im_bytes.size(); ++len) {
    auto r = decode_immutable_bucket(std::span(im_bytes).first(len), 20);
    ASSERT_FALSE(r.has_value()) << len;
    EXPECT_EQ(r.error().damage, BucketDamage::WrongLength);
  }
}

TEST(BucketDisk, BadCountsAreRefusedWithoutAllocating) {
  const auto bytes = serialise_mutable_bucket(sample_mutable(20));
  const std::uint64_t before = growvec_used_bytes().load();
  for (std::uint64_t count : {std::uint64_t{0}, std::uint64_t{19}, std::uint64_t{21}, std::uint64_t{1} << 40,
                              ~std::uint64_t{0} / 84, ~std::uint64_t{0}}) {
    auto m = decode_mutable_bucket(bytes, count);
    ASSERT_FALSE(m.has_value()) << count;
    EXPECT_EQ(m.error().damage, BucketDamage::WrongLength);
    auto im = decode_immutable_bucket(bytes, count);
    ASSERT_FALSE(im.has_value()) << count;
  }
  EXPECT_EQ(growvec_used_bytes().load(), before);
}

void put_u32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t v) { std::memcpy(&bytes[at], &v, 4); }

TEST(BucketDisk, SpecificDamageIsNamed) {
  const std::size_t n = 10;
  const auto good = serialise_mutable_bucket(sample_mutable(n));
  struct Case {
    const char* name;
    void (*damage)(std::vector<std::uint8_t>&);
    BucketDamage expected;
  };
  const Case cases[] = {
      {"item number past the count", [](auto& b) { put_u32(b, 4 * 3, 10); }, BucketDamage::ItemNumberOutOfRange},
      {"huge item number", [](auto& b) { put_u32(b, 0, 0xffffffffu); }, BucketDamage::ItemNumberOutOfRange},
      {"repeated item number",
       [](auto& b) {
         std::uint32_t first;
         std::memcpy(&first, &b[0], 4);
         put_u32(b, 4 * 9, first);
       },
       BucketDamage::DuplicateItemNumber},
      {"swapped order slots",
       [](auto& b) {
         std::swap_ranges(b.begin() + 4, b.begin() + 8, b.begin() + 8);
       },
       BucketDamage::KeysOutOfOrder},
      {"zero value",
       [](auto& b) {
         std::uint32_t first;
         std::memcpy(&first, &b[0], 4);
         std::fill_n(b.begin() + 40 + first * 80 + 48, 32, 0);
       },
       BucketDamage::ZeroValue},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> bytes = good;
    c.damage(bytes);
    auto r = decode_mutable_bucket(bytes, n);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().damage, c.expected) << c.name << ": " << r.error().display();
    EXPECT_EQ(r.error().display().rfind("corrupt bucket: ", 0), 0u);
  }

  auto im_bytes = serialise_immutable_bucket(sample_immutable(n));
  put_u32(im_bytes, 16 + 4 * 5, 77);
  auto im = decode_immutable_bucket(im_bytes, n);
  ASSERT_FALSE(im.has_value());
  EXPECT_EQ(im.error(), (BucketTableError{BucketDamage::ItemNumberOutOfRange, 5, 77, n, {}}));
  EXPECT_EQ(im.error().display(), "corrupt bucket: order slot 5 names item 77 of 10");
}

// A flipped byte is either refused, or it yields a valid table whose raw form
// is exactly the damaged bytes (a changed value or opaque field cannot be told
// from a real one). Either way nothing is read out of bounds.
TEST(BucketDisk, FlippedBytesAreRefusedOrRoundTrip) {
  const std::size_t n = 12;
  const auto m_good = serialise_mutable_bucket(sample_mutable(n));
  const auto im_good = serialise_immutable_bucket(sample_immutable(n));
  std::size_t refused = 0;
  for (const std::uint8_t mask : {std::uint8_t{0x01}, std::uint8_t{0x80}, std::uint8_t{0xff}}) {
    for (std::size_t at = 0; at < m_good.size(); ++at) {
      auto bytes = m_good;
      bytes[at] ^= mask;
      auto r = decode_mutable_bucket(bytes, n);
      if (r) {
        EXPECT_EQ(serialise_mutable_bucket(*r), bytes) << at;
        EXPECT_TRUE(check_mutable_bucket(*r).has_value());
      } else {
        ++refused;
      }
      if (at < n * 4) {
        EXPECT_FALSE(r.has_value()) << "order byte " << at;
      }
    }
    for (std::size_t at = 0; at < im_good.size(); ++at) {
      auto bytes = im_good;
      bytes[at] ^= mask;
      auto r = decode_immutable_bucket(bytes, n);
      if (r) {
        auto again = serialise_immutable_bucket(*r);
        if (at < kImmutableBucketPrefix) bytes[at] = 0;  // the prefix is not the table's
        EXPECT_EQ(again, bytes) << at;
      } else {
        ++refused;
      }
    }
  }
  EXPECT_GT(refused, 0u);
}

// --- Loading by vectored read -----------------------------------------------------------

using testing::TempDir;

std::expected<MutableBucketTable, std::string> load_mutable(const std::filesystem::path& path, std::uint64_t count) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("open");
  MutableBucketTable table{MutableItems::with_length(count), MutableOrder::with_length(count)};
  const std::uint64_t total = bucket_byte_size(table);
  std::uint64_t done = 0;
  while (done < total) {
    auto n = read_growvecs_at(fd, 0, done, table.order, table.items);
    if (!n || *n == 0) {
      ::close(fd);
      return std::unexpected("short");
    }
    done += *n;
  }
  ::close(fd);
  if (auto ok = check_mutable_bucket(table); !ok) return std::unexpected(ok.error().display());
  return table;
}

TEST(BucketDisk, ATableReadIntoWithLengthArraysIsCheckedBeforeUse) {
  TempDir dir;
  const std::size_t n = 500;
  auto bytes = serialise_mutable_bucket(sample_mutable(n));
  const auto path = dir.path() / "bucket";
  const auto write = [&](const std::vector<std::uint8_t>& b) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size()));
    ::close(fd);
  };
  write(bytes);
  auto good = load_mutable(path, n);
  ASSERT_TRUE(good.has_value()) << good.error();
  EXPECT_EQ(serialise_mutable_bucket(*good), bytes);

  put_u32(bytes, 4 * 250, 600);
  write(bytes);
  auto bad = load_mutable(path, n);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "corrupt bucket: order slot 250 names item 600 of 500");

  MutableBucketTable uneven{MutableItems::with_length(3), MutableOrder::with_length(2)};
  auto r = check_mutable_bucket(uneven);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().damage, BucketDamage::LengthMismatch);
}

// --- Classifying failed reads ------------------------------------------------------------

struct FakeIoError {
  int os_error = 0;
  std::string message;
  std::string display() const {
    return os_error != 0 ? "Permission denied (os error " + std::to_string(os_error) + ")" : message;
  }
  bool operator==(const FakeIoError&) const = default;
};

TEST(BucketReadFailure, UnexpectedEndOfFileIsCorruptDataAndOthersPassThrough) {
  const FakeIoError eof{0, "file ended before the requested read length"};
  auto corrupt = classify_bucket_read_error(eof, BucketRead::BucketData, true);
  ASSERT_EQ(corrupt.index(), 0u);
  EXPECT_EQ(std::get<0>(corrupt).damage, BucketDamage::ReadEndedEarly);
  EXPECT_EQ(std::get<0>(corrupt).display(), "read bucket data: file ended before the requested read length");

  auto sizes = classify_bucket_read_error(eof, BucketRead::PackfileSizes, true);
  ASSERT_EQ(sizes.index(), 0u);
  EXPECT_EQ(std::get<0>(sizes).display(), "read packfile sizes: file ended before the requested read length");

  const FakeIoError denied{13, {}};
  auto passed = classify_bucket_read_error(denied, BucketRead::BucketData, false);
  ASSERT_EQ(passed.index(), 1u);
  EXPECT_EQ(std::get<1>(passed), denied);
}

}  // namespace
}  // namespace vossel::base
