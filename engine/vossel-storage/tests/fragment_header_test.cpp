/*
 * Checks the encoding of fragment headers and the validation of damaged ones. One group of tests
 * encodes a header, appends payload bytes and decodes the record, expecting either a borrowed
 * payload or one common error. The other hands bare headers to check_fragment_response, which
 * reports the first broken rule by its own text. The two validators differ on some input: a header
 * with zero flags and sizes decodes as empty content but is refused as a response.
 */
#include "vossel/storage/fragment_header.hpp"
#include "vossel/storage/fragment_response_check.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vossel::storage {
namespace {

// Builds a record whose actual payload length is independent of header.size_payload, which lets
// tests create records that are too long or too short.
std::vector<std::byte> stored(const Fragment& header, std::size_t payload_bytes) {
  const auto h = encode_fragment_header(header);
  std::vector<std::byte> out(h.begin(), h.end());
  out.resize(out.size() + payload_bytes, std::byte{0x5A});
  return out;
}

TEST(FragmentHeaderTest, EncodesLittleEndianAndDecodesBack) {
  // The mask keeps the low 18 bits, 0x20304 or 131844, so size_payload stays under the 262144
  // limit while its bytes still differ from one another.
  const Fragment header{0x0030'0109, 0x0102'0304 & 0x3FFFF, 0x2'0000};
  const auto bytes = encode_fragment_header(header);
  EXPECT_EQ(std::to_integer<int>(bytes[0]), 0x09);
  EXPECT_EQ(std::to_integer<int>(bytes[2]), 0x30);
  EXPECT_EQ(std::to_integer<int>(bytes[4]), 0x04);
  // size_content starts at byte 8, after two 4-byte fields, so the 0x02 of 0x20000 lands at 8 + 2
  // = 10.
  EXPECT_EQ(std::to_integer<int>(bytes[10]), 0x02);
  auto decoded = decode_fragment_header(bytes);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
  EXPECT_EQ(*decoded, header);
}

TEST(FragmentHeaderTest, StoredFragmentBorrowsExactlyItsPayload) {
  const Fragment header{0, 5, 5};
  auto bytes = stored(header, 9);  // four trailing bytes are ignored
  auto decoded = decode_stored_fragment(bytes);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
  EXPECT_EQ(decoded->header, header);
  EXPECT_EQ(decoded->payload.size(), 5u);
  // The payload points into bytes without a copy, so bytes must outlive decoded.
  EXPECT_EQ(decoded->payload.data(), bytes.data() + kFragmentHeaderSize);
}

TEST(FragmentHeaderTest, AcceptsTheLimitsThemselves) {
  const Fragment cases[] = {
      {0, 262144, 262144},               // plain, at the threshold
      {kFragmentFlagFragmented, 80, 10000000},  // a list may stand for any amount
      {kFragmentFlagZstd, 10, 262144},    // compressed
      {0, 0, 0},                          // empty content
  };
  for (const auto& header : cases) {
    // The record is a temporary, so the borrowed payload must not be read after this statement;
    // the header is enough here.
    auto decoded = decode_stored_fragment(stored(header, header.size_payload));
    ASSERT_TRUE(decoded.has_value()) << header.flags << " " << header.size_payload << " " << header.size_content;
    EXPECT_EQ(decoded->header, header);
  }
}

TEST(FragmentHeaderTest, DamagedInputFailsWithInvalidSizes) {
  struct Case {
    const char* name;
    std::vector<std::byte> bytes;
  };
  auto truncated = [](std::size_t n) {
    // The uncut record is valid, so the missing bytes are the sole reason for failure.
    auto b = stored(Fragment{0, 4, 4}, 4);
    b.resize(n);
    return b;
  };
  const Case cases[] = {
      {"empty", {}},
      {"one byte", truncated(1)},
      {"header short by one", truncated(kFragmentHeaderSize - 1)},
      {"payload missing", truncated(kFragmentHeaderSize)},
      {"payload short by one", truncated(kFragmentHeaderSize + 3)},
      {"size_payload above threshold", stored(Fragment{kFragmentFlagZstd, 262145, 262145}, 0)},
      {"size_payload at u32 max", stored(Fragment{kFragmentFlagFragmented, 0xFFFFFFFF, 1}, 0)},
      {"unfragmented size_content above threshold", stored(Fragment{kFragmentFlagLz4, 10, 262145}, 10)},
      {"size_content at u64 max", stored(Fragment{kFragmentFlagZstd, 10, ~std::uint64_t{0}}, 10)},
      {"plain with differing sizes", stored(Fragment{0, 10, 11}, 10)},
      {"plain with content below payload", stored(Fragment{0x100, 10, 9}, 10)},
  };
  for (const auto& c : cases) {
    auto decoded = decode_stored_fragment(c.bytes);
    ASSERT_FALSE(decoded.has_value()) << c.name;
    // A short record and a bad size give the same text, so c.name is what tells the cases apart in
    // a failure.
    EXPECT_EQ(decoded.error().display(), "fragment has invalid sizes") << c.name;
    EXPECT_FALSE(decoded.error().trace().locations.empty()) << c.name;
  }
}

TEST(FragmentHeaderTest, EveryTruncationOfAValidRecordFails) {
  const auto whole = stored(Fragment{kFragmentFlagZstd, 40, 100}, 40);
  ASSERT_TRUE(decode_stored_fragment(whole).has_value());
  // n runs from 0 to size - 1, covering cuts inside the header as well as inside the 40 payload
  // bytes.
  for (std::size_t n = 0; n < whole.size(); ++n) {
    // A copy of exactly n bytes, so a sanitizer sees any read past the end.
    std::vector<std::byte> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_FALSE(decode_stored_fragment(cut).has_value()) << n;
  }
}

TEST(FragmentHeaderTest, CompressedMeansAnyOfBitsOneToSeven) {
  EXPECT_FALSE(is_compressed(Fragment{0x1, 0, 0}));
  // 0x3F0301 sets bits 0, 8, 9 and 16 to 21, and so none of the bits 1 to 7.
  EXPECT_FALSE(is_compressed(Fragment{0x3F0301, 0, 0}));
  for (std::uint32_t bit = 1; bit <= 7; ++bit) EXPECT_TRUE(is_compressed(Fragment{1u << bit, 0, 0})) << bit;
}

// Each row: a header a server could send and the first check it fails
// (nullptr: accepted). The order decides when several checks fail.
TEST(FragmentResponseCheckTest, DamagedHeadersFailTheFirstCheckTheyBreak) {
  constexpr const char* kZero = "fragment response has size_payload == 0";
  constexpr const char* kPayloadOver = "fragment response size_payload exceeds FRAGMENT_SIZE_THRESHOLD";
  constexpr const char* kContentBelow = "fragment response size_payload exceeds size_content";
  constexpr const char* kBoth = "fragment response has both fragmented and compressed flags set";
  constexpr const char* kContentOver = "non-fragmented fragment response size_content exceeds FRAGMENT_SIZE_THRESHOLD";
  // Some rows break two rules to pin the order. With sizes 0xFFFFFFFF and 10, the payload exceeds
  // both the threshold and the content, and the threshold is reported; with sizes 100 and 99 and
  // both flags set, the size mismatch wins over the flags. 0x100 lies outside bits 1 to 7, so it
  // may accompany the fragmented flag.
  const struct {
    Fragment header;
    const char* text;
  } cases[] = {
      {{0, 262'144, 262'144}, nullptr},
      {{0, 262'145, 262'145}, kPayloadOver},
      {{kFragmentFlagFragmented, 96, 6'000'000'000ull}, nullptr},
      {{kFragmentFlagZstd, 100, 262'144}, nullptr},
      {{kFragmentFlagZstd, 100, 262'145}, kContentOver},
      {{0, 0, 0}, kZero},
      {{kFragmentFlagFragmented | kFragmentFlagLz4, 0, 1ull << 40}, kZero},
      {{0, 0xFFFF'FFFF, 10}, kPayloadOver},
      {{0, 100, 99}, kContentBelow},
      {{kFragmentFlagFragmented | kFragmentFlagLz4, 100, 99}, kContentBelow},
      {{kFragmentFlagFragmented | 0x80, 96, 1000}, kBoth},
      {{kFragmentFlagFragmented | 0x100, 96, 1ull << 40}, nullptr},
      {{0x80, 1, 262'145}, kContentOver},
      {{0, 1, 1}, nullptr},
  };
  for (const auto& c : cases) {
    const auto problem = check_fragment_response(c.header);
    const std::string row = std::to_string(c.header.flags) + "/" + std::to_string(c.header.size_payload) + "/" +
                            std::to_string(c.header.size_content);
    if (c.text == nullptr)
      EXPECT_FALSE(problem.has_value()) << row << ": " << problem.value_or("");
    else
      EXPECT_EQ(problem.value_or("accepted"), c.text) << row;
  }
}

}  // namespace
}  // namespace vossel::storage
