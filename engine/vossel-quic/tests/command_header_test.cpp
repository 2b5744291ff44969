#include "vossel/quic/command_header.hpp"

#include <gtest/gtest.h>

namespace vossel::quic {
namespace {

TEST(CommandHeader, EncodesSizeAndErrorBits) {
  CommandHeader h{262'224, 7, 9, 2, false, true};
  auto bytes = encode_command_header(h);
  EXPECT_EQ(bytes[0], 2);
  EXPECT_EQ(bytes[1], 0x50);
  EXPECT_EQ(bytes[2], 0x00);
  EXPECT_EQ(bytes[3], 0x04);
  CommandHeader status{100, 1, 0, 3, true, true};
  bytes = encode_command_header(status);
  EXPECT_EQ(bytes[1], 0x64);
  EXPECT_EQ(bytes[2], 0x00);
  EXPECT_EQ(bytes[3], 0x80);
}

TEST(CommandHeader, ParsesBothForms) {
  CommandHeader h{0x7fffff, 0xdeadbeef, 0x01020304, 13, true, true};
  const auto bytes = encode_command_header(h);
  EXPECT_EQ(parse_command_header(bytes, 12), h);
  auto short_form = parse_command_header(bytes, 8);
  EXPECT_EQ(short_form.session_id, 0u);
  EXPECT_FALSE(short_form.v4);
  EXPECT_EQ(short_form.command_id, 0xdeadbeefu);
  // Only 23 bits of the size travel.
  CommandHeader big{0xffffffff, 1, 0, 1, false, true};
  EXPECT_EQ(parse_command_header(encode_command_header(big), 12).size_or_status, 0x7fffffu);
}

TEST(CommandHeader, DebugFormListsFieldsInOrder) {
  CommandHeader h{48, 3, 7, 1, false, true};
  EXPECT_EQ(h.debug(), "CommandHeader { cmd: 1, error: false, size_or_status: 48, command_id: 3, session_id: 7, v4: true }");
}

TEST(CommandHeader, NamesAndStatuses) {
  EXPECT_EQ(command_name(0), "authorize");
  EXPECT_EQ(command_name(14), "client_identify");
  EXPECT_EQ(command_name(4), "");
  EXPECT_EQ(command_name(15), "");
  struct Case {
    std::uint32_t status;
    QuicErrorKind kind;
  } cases[] = {{2, QuicErrorKind::NotAuthorized}, {4, QuicErrorKind::NotFound}, {5, QuicErrorKind::Oversized},
               {100, QuicErrorKind::SlowDown}, {7, QuicErrorKind::ServerError}};
  for (const auto& c : cases) EXPECT_EQ(error_from_status(c.status).kind, c.kind) << c.status;
  EXPECT_EQ(error_from_status(7).display(), "Server returned error code 7");
  EXPECT_EQ((QuicError{QuicErrorKind::StaleSession}).display(), "Session not issued on this connection");
  EXPECT_EQ((QuicError{QuicErrorKind::UnexpectedCommand, 0, CommandHeader{0, 5, 0, 1, false, true}}).display(),
            "Server sent an unexpected response, command not pending: CommandHeader { cmd: 1, error: false, "
            "size_or_status: 0, command_id: 5, session_id: 0, v4: true }");
}

}  // namespace
}  // namespace vossel::quic
