/*
 * Runs the store's size and flag checks on bare values, with no store opened. A table of put
 * headers goes through check_put_header, each row either accepted or refused with a given message
 * and error kind, and a second test covers the limit on a read's destination buffer. Several rows
 * break more than one rule, so the table also fixes which rule is reported first.
 */
#include "vossel/store/header_checks.hpp"

#include <gtest/gtest.h>

namespace vossel::store {
namespace {

struct Case {
  // Brace order is flags, size_payload, size_content.
  storage::Fragment header;
  // Length of the buffer that comes with the header; nullopt leaves that comparison out, so a row
  // can test the header alone.
  std::optional<std::uint64_t> payload_length;
  const char* message;  // nullptr: accepted
  // Rows that break a size limit name Oversized; the other refusals keep this default.
  error_set::KindId kind = error_set::KindId::Internal;
};

TEST(HeaderChecksTest, PutHeadersPassOrFailWithTheirMessage) {
  using K = error_set::KindId;
  // Order matters where rules overlap: {0x100, 262145, 262145} must report its size before its
  // flag, {0, 10, 262145} the limit before the mismatch, and {0, 10, 9} the excess before the
  // mismatch.
  const Case cases[] = {
      {{0, 10, 10}, 10, nullptr},
      {{0x8, 10, 100}, std::nullopt, nullptr},
      {{0x1, 80, 10000000}, std::nullopt, nullptr},
      {{0x100, 10, 10}, std::nullopt, "fragment flags contain server-managed bits not permitted on ingress: 0x100"},
      {{0x200200, 10, 10}, std::nullopt,
       "fragment flags contain server-managed bits not permitted on ingress: 0x200200"},
      {{0x6, 10, 100}, std::nullopt, "fragment has multiple compression flags set: 0x6"},
      {{0x3, 10, 100}, std::nullopt, "fragment flags cannot combine compressed and fragmented"},
      {{0x100, 262145, 262145}, std::nullopt, "fragment size_payload 262145 exceeds FRAGMENT_SIZE_THRESHOLD 262144",
       K::Oversized},
      {{0, 10, 262145}, std::nullopt, "unfragmented size_content 262145 exceeds FRAGMENT_SIZE_THRESHOLD 262144",
       K::Oversized},
      {{0x1, 81, 10000000}, std::nullopt, "fragment list of 81 bytes is not a whole number of references"},
      {{0, 10, 11}, std::nullopt, "uncompressed unfragmented fragment has mismatching size_payload 10 and size_content 11"},
      {{0, 10, 9}, std::nullopt, "fragment size_payload 10 exceeds size_content 9"},
      {{0x8, 0, 9}, std::nullopt, "fragment size_payload must be > 0"},
      {{0, 0, 0}, std::nullopt, "fragment size_payload must be > 0"},
      {{0, 10, 10}, 9, "fragment payload length mismatch: buffer 9 vs size_payload 10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.header.flags) + "/" + std::to_string(c.header.size_payload));
    auto r = check_put_header(c.header, c.payload_length);
    if (c.message == nullptr) {
      EXPECT_TRUE(r.has_value()) << r.error().display();
      // An accepted row holds no error, so the checks below must not run for it.
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().display().find(c.message), std::string::npos) << r.error().display();
    EXPECT_EQ(r.error().kind(), c.kind);
  }
}

// The content length comes first and the buffer's second; equal lengths pass, and one byte more is
// refused.
TEST(HeaderChecksTest, DestinationMustHoldTheContent) {
  EXPECT_TRUE(check_destination_length(10, 10).has_value());
  auto r = check_destination_length(11, 10);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), error_set::KindId::Oversized);
  EXPECT_NE(r.error().display().find("content of 11 bytes exceeds the 10 byte destination buffer"), std::string::npos);
}

}  // namespace
}  // namespace vossel::store
