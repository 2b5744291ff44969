/*
 * Checks the rules a fragment must meet before its content is used: consistent sizes, decodable
 * compression and, for fetched fragments, a matching hash. The size check compares the header with
 * the payload length, decoding turns a compressed leaf back into a plain one, and the
 * fetched-fragment check combines sizes, hash and optional decoding. The compressed leaves come
 * from running the real compressor over repetitive sample content.
 */
#include "vossel/read/fragment_checks.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "read_fakes.hpp"
#include "vossel/storage/compression.hpp"

namespace vossel::read {
namespace {

using test::bytes_of;

TEST(FragmentChecks, SizeRulesInOrder) {
  struct Case {
    storage::Fragment header;
    std::size_t payload;
    const char* message;  // empty: passes
  };
  // Headers are flags, size_payload, size_content. The first failing rule decides the message: in
  // the fourth row 262145 breaks both limits, and the payload limit is the one reported. Rows two
  // and three pass with unequal sizes because a fragment list (0x1) or compressed leaf (0x8) may
  // describe more content than it carries.
  const Case cases[] = {
      {{0, 10, 10}, 10, ""},
      {{0x1, 80, 10000000}, 80, ""},
      {{0x8, 5, 100}, 5, ""},
      {{0, 262145, 262145}, 262145, "fragment size_payload 262145 exceeds FRAGMENT_SIZE_THRESHOLD 262144"},
      {{0x8, 10, 262145}, 10, "unfragmented size_content 262145 exceeds FRAGMENT_SIZE_THRESHOLD 262144"},
      {{0, 10, 10}, 9, "fragment payload length mismatch: buffer 9 vs size_payload 10"},
      {{0, 10, 11}, 10, "uncompressed unfragmented fragment has mismatching size_payload 10 and size_content 11"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> payload(c.payload);
    auto r = check_fragment_sizes(c.header, payload);
    if (std::string(c.message).empty()) {
      EXPECT_TRUE(r) << r.error().display();
      continue;
    }
    ASSERT_FALSE(r) << c.message;
    EXPECT_NE(r.error().display().find(c.message), std::string::npos) << r.error().display();
    EXPECT_NE(r.error().debug().find(kSizesDisagree), std::string::npos) << r.error().debug();
  }
}

std::vector<std::uint8_t> sample_content(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  // Taking the index modulo 9 repeats the nine letters, which compress well, and stays clear of
  // the literal's terminating zero.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>("abcabcabd"[i % 9]);
  return out;
}

store::StoredFragment compressed(const std::vector<std::uint8_t>& content, storage::CompressionMode mode) {
  std::span<const std::byte> raw(reinterpret_cast<const std::byte*>(content.data()), content.size());
  auto c = storage::compress_fragment(test::plain_header(content.size()), raw, mode);
  EXPECT_TRUE(c.has_value());
  store::StoredFragment f{c->header, std::vector<std::uint8_t>(c->payload.size())};
  std::memcpy(f.payload.data(), c->payload.data(), c->payload.size());
  return f;
}

TEST(FragmentChecks, DecodeRestoresZstdAndLz4Leaves) {
  const auto content = sample_content(70000);
  for (auto mode : {storage::CompressionMode::Zstd, storage::CompressionMode::Lz4}) {
    auto f = compressed(content, mode);
    // Makes sure the leaf really was compressed, as otherwise decoding would have nothing to undo.
    ASSERT_NE(f.header.flags & 0xfe, 0u);
    // A flag above the low byte is added to show that decoding clears the compression bits and
    // keeps this one.
    f.header.flags |= storage::kFlagEvictable;
    auto d = decode_fragment(f);
    ASSERT_TRUE(d) << d.error().display();
    EXPECT_EQ(d->payload, content);
    EXPECT_EQ(d->header.flags & 0xff, 0u);
    EXPECT_EQ(d->header.flags & storage::kFlagEvictable, storage::kFlagEvictable);
    EXPECT_EQ(d->header.size_payload, content.size());
  }
  // A fragment list and a plain leaf come back unchanged.
  store::StoredFragment list{{0x1, 40, 500000}, std::vector<std::uint8_t>(40, 3)};
  auto l = decode_fragment(list);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->header, list.header);
  EXPECT_EQ(l->payload, list.payload);
}

TEST(FragmentChecks, DamagedOrUnknownCompressionFails) {
  const auto content = sample_content(5000);
  auto f = compressed(content, storage::CompressionMode::Zstd);
  // XOR with 0xff flips all bits of a byte, so a damaged byte is certain to differ.
  f.payload[f.payload.size() / 2] ^= 0xff;
  f.payload[0] ^= 0xff;
  auto damaged = decode_fragment(f);
  ASSERT_FALSE(damaged);
  EXPECT_NE(damaged.error().debug().find(kDecompressFailed), std::string::npos);

  store::StoredFragment unknown{{0x10, 4, 100}, std::vector<std::uint8_t>(4)};
  auto u = decode_fragment(unknown);
  ASSERT_FALSE(u);
  EXPECT_NE(u.error().display().find(storage::kUnknownCompression), std::string::npos) << u.error().debug();
}

TEST(FragmentChecks, FetchedFragmentHashCheckAndItsSkip) {
  const auto content = bytes_of("peer content");
  const auto address = test::address_for(content);
  const auto other = test::address_for(bytes_of("something else"));
  FetchedFragment f{test::plain_header(content.size()), content, std::nullopt, false};

  auto ok = check_fetched_fragment(f, address, true, false);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->hash_verified);
  ASSERT_TRUE(ok->decoded);
  EXPECT_EQ(ok->decoded->payload, content);

  // The message names the hash computed from the content, which is address.hash, not the one asked
  // for.
  auto bad = check_fetched_fragment(f, other, true, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "fragment hash mismatch, got " + storage::hex_text(address.hash));

  // Skipped: sizes only (or decoding only); the fragment is not marked verified.
  for (bool decode : {false, true}) {
    // The address is still the wrong one, so passing shows that the mismatch was not checked.
    auto skipped = check_fetched_fragment(f, other, decode, true);
    ASSERT_TRUE(skipped);
    EXPECT_FALSE(skipped->hash_verified);
    EXPECT_EQ(skipped->decoded.has_value(), decode);
  }
  // The header claims 20 bytes but the content has 12; skipping the hash check does not skip the
  // size check.
  FetchedFragment short_payload{test::plain_header(20), content, std::nullopt, false};
  EXPECT_FALSE(check_fetched_fragment(short_payload, address, false, true));
}

}  // namespace
}  // namespace vossel::read
