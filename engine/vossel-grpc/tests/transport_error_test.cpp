/*
 * Pins how a remote status code, message and detail bytes turn into an error's kind, display text
 * and trace. A table covers the code mapping; separate tests then check the extra trace frame of
 * code 16, the byte layout of the address in code 9's details, and an error built from plain text.
 */
#include "vossel/grpc/transport_error.hpp"

#include <gtest/gtest.h>

namespace vossel::grpc {
namespace {

struct Case {
  int code;
  std::string message;
  std::size_t details;
  error_set::KindId kind;
  std::string display;
};

TEST(StatusMapping, EveryCodeBecomesItsMember) {
  const std::string zero_address = "Address not found: " + std::string(64, '0') + "-" + std::string(32, '0');
  // The rows for code 9 with 47, 48 and 49 detail bytes bracket the one length read as an address,
  // 32 for the hash plus 16 for the context. One byte fewer or more gives Internal, with the
  // status spelled out.
  const Case cases[] = {
      {2, "x", 0, error_set::KindId::Disconnected, "Disconnected from server"},
      {14, "", 0, error_set::KindId::Disconnected, "Disconnected from server"},
      {16, "token gone", 0, error_set::KindId::NotAuthenticated, "Not authenticated"},
      {7, "", 0, error_set::KindId::NotAuthorized, "Not authorized to access repository"},
      {5, "nope", 0, error_set::KindId::NotFound, "Not found"},
      {8, "", 0, error_set::KindId::SlowDown, "Store overloaded, slow down"},
      {9, "", 48, error_set::KindId::AddressNotFound, zero_address},
      {9, "gone", 47, error_set::KindId::Internal,
       "remote rejected the request: status: FAILED_PRECONDITION, message: \"gone\""},
      {9, "gone", 49, error_set::KindId::Internal,
       "remote rejected the request: status: FAILED_PRECONDITION, message: \"gone\""},
      {11, "too big", 0, error_set::KindId::Oversized, "Oversized: too big"},
      {12, "copy", 0, error_set::KindId::NotSupported, "Operation not supported: copy"},
      {4, "late", 0, error_set::KindId::Internal, "status: DEADLINE_EXCEEDED, message: \"late\""},
      {10, "a", 0, error_set::KindId::Internal, "status: ABORTED, message: \"a\""},
      {13, "i", 0, error_set::KindId::Internal, "status: INTERNAL, message: \"i\""},
      {15, "d", 0, error_set::KindId::Internal, "status: DATA_LOSS, message: \"d\""},
  };
  for (const auto& c : cases) {
    // The details are just a run of zero bytes, so the table tests their length, not their
    // content.
    const auto error = map_remote_status_error(RemoteStatus{c.code, c.message, std::string(c.details, '\0')});
    EXPECT_EQ(error.kind(), c.kind) << c.code;
    EXPECT_EQ(error.display(), c.display) << c.code;
  }
}

TEST(StatusMapping, MessageOfUnauthenticatedIsASecondFrame) {
  const auto bare = map_remote_status_error(RemoteStatus{16, "", ""});
  // An empty message adds no frame, so a trace never ends in a blank context.
  EXPECT_EQ(bare.trace().locations.size(), 1u);
  const auto with = map_remote_status_error(RemoteStatus{16, "expired", ""});
  // Asserted, not expected, because the lines below index the second frame.
  ASSERT_EQ(with.trace().locations.size(), 2u);
  ASSERT_TRUE(with.trace().locations[1].context);
  EXPECT_EQ(*with.trace().locations[1].context, "expired");
  EXPECT_EQ(with.display(), "Not authenticated");
}

TEST(StatusMapping, AddressDetailsAreHashThenContext) {
  std::string details(48, '\0');
  details[0] = '\x01';
  // Byte 32 is the first one after the hash, so 0xab must print right behind the dash.
  details[32] = '\xab';
  const auto error = map_remote_status_error(RemoteStatus{9, "", details});
  EXPECT_EQ(error.display(), "Address not found: 01" + std::string(62, '0') + "-ab" + std::string(30, '0'));
}

TEST(StatusMapping, OtherFromTextDisplaysExactlyIt) {
  EXPECT_EQ(other_error("plain words").display(), "plain words");
}

}  // namespace
}  // namespace vossel::grpc
