/*
 * Feeds size triples (flags, payload size, content size) to three checks on fragment sizes and
 * compares both the kind of error and its full display text. The first check takes only the
 * triple. The second also takes the length of the buffer at hand and reports a size error ahead of
 * a length mismatch. The third ties payload size to content size for entries that are neither
 * compressed nor fragmented.
 */
#include "vossel/base/fragment_size.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vossel::base {
namespace {

// Narrowed to 32 bits so it fits the payload field without a narrowing error in braces; the
// expected texts fix its value at 262144.
constexpr std::uint32_t kT = static_cast<std::uint32_t>(FRAGMENT_SIZE_THRESHOLD);

struct SizeCase {
  const char* name;
  ImmutableDataSizes entry;
  std::optional<std::string> error;  // display text; nullopt = passes
};

TEST(FragmentSizes, ThresholdIsInclusive) {
  // 1ull << 40 is 1099511627776, which needs more than 32 bits, so a content size cut to 32 bits
  // would read 0 and pass unnoticed.
  const SizeCase cases[] = {
      {"both at the threshold", {0, kT, kT}, std::nullopt},
      {"payload above",
       {0, kT + 1, kT},
       "Oversized: fragment size_payload 262145 exceeds FRAGMENT_SIZE_THRESHOLD 262144"},
      {"unfragmented content above",
       {0, kT, kT + 1ull},
       "Oversized: unfragmented size_content 262145 exceeds FRAGMENT_SIZE_THRESHOLD 262144"},
      {"compressed unfragmented content above",
       {0x02, 100, 1ull << 40},
       "Oversized: unfragmented size_content 1099511627776 exceeds FRAGMENT_SIZE_THRESHOLD 262144"},
      {"fragmented content far above", {kFragmentFlagFragmented, 4096, 1ull << 40}, std::nullopt},
      {"fragmented but payload above",
       {kFragmentFlagFragmented, kT + 1, 1ull << 40},
       "Oversized: fragment size_payload 262145 exceeds FRAGMENT_SIZE_THRESHOLD 262144"},
      {"payload checked first",
       {0, 0xffffffffu, 1ull << 40},
       "Oversized: fragment size_payload 4294967295 exceeds FRAGMENT_SIZE_THRESHOLD 262144"},
  };
  for (const SizeCase& c : cases) {
    auto out = check_fragment_sizes(c.entry);
    // Success and an expected error text exclude each other, so the two flags must differ.
    ASSERT_EQ(out.has_value(), !c.error.has_value()) << c.name;
    if (!c.error) continue;
    EXPECT_TRUE(out.error().is<error_set::Oversized>()) << c.name;
    EXPECT_EQ(out.error().display(), *c.error) << c.name;
    // Exactly one location, in the file of the check itself, pins where the error is raised.
    ASSERT_EQ(out.error().trace().locations.size(), 1u);
    EXPECT_NE(std::string(out.error().trace().locations[0].file).find("fragment_size.cpp"), std::string::npos);
  }
}

TEST(FragmentPayload, LengthMustMatchThePayloadSize) {
  EXPECT_TRUE(check_fragment_payload({0, 10, 10}, 10).has_value());
  // Only the payload size 10 is held against the buffer's 9 bytes; the content size 99 plays no
  // part.
  auto short_buffer = check_fragment_payload({0x02, 10, 99}, 9);
  ASSERT_FALSE(short_buffer.has_value());
  EXPECT_TRUE(short_buffer.error().is<error_set::Internal>());
  EXPECT_EQ(short_buffer.error().display(), "fragment payload length mismatch: buffer 9 vs size_payload 10");
}

TEST(FragmentPayload, SizeErrorComesBeforeTheLengthMismatch) {
  // Breaks both rules at once: 262145 is over the threshold, and the buffer holds 3 bytes.
  auto out = check_fragment_payload({0, kT + 1, 1}, 3);
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().is<error_set::Oversized>());
  EXPECT_EQ(out.error().display(), "Oversized: fragment size_payload 262145 exceeds FRAGMENT_SIZE_THRESHOLD 262144");
}

TEST(PlainFragment, OnlyPlainEntriesMustHaveEqualSizes) {
  EXPECT_TRUE(check_plain_fragment({0, 7, 7}).has_value());
  EXPECT_TRUE(check_plain_fragment({0x02, 7, 70}).has_value());  // compressed, unfragmented
  EXPECT_TRUE(check_plain_fragment({kFragmentFlagFragmented, 7, 70}).has_value());
  // Flags 0 mean stored as is, so 7 payload bytes cannot stand for 8 content bytes.
  auto out = check_plain_fragment({0, 7, 8});
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().is<error_set::Internal>());
  EXPECT_EQ(out.error().display(),
            "uncompressed unfragmented fragment has mismatching size_payload 7 and size_content 8");
}

}  // namespace
}  // namespace vossel::base
