/*
 * Pins down the byte layout and the arithmetic of the storage socket protocol without opening a
 * socket. Handshake records, frame headers, status codes and the buffers of an outgoing message
 * are compared with literal bytes, texts and numbers, so a change that would break the agreement
 * with the other side shows up here.
 */
#include "vossel/service_link/uds_frame.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "../src/uds_connection.hpp"

namespace vossel::service_link {
namespace {

UdsWelcome good_welcome() {
  UdsWelcome w;
  std::memcpy(w.magic.data(), kUdsMagic.data(), 8);
  w.version = 1;
  w.interval_secs = 30;
  w.max_message_bytes = kUdsMaxMessageBytes;
  w.credits = 8;
  return w;
}

TEST(UdsHandshakeRecords, HelloIsMagicVersionAndZeros) {
  const auto hello = uds_hello_bytes();
  EXPECT_EQ(std::string(hello.begin(), hello.begin() + 8), "VSSLUDS1");
  EXPECT_EQ(hello[8], 1);
  EXPECT_EQ(hello[9], 0);
  for (std::size_t i = 10; i < 16; ++i) EXPECT_EQ(hello[i], 0);
}

TEST(UdsHandshakeRecords, WelcomeChecksInOrder) {
  auto w = good_welcome();
  EXPECT_EQ(parse_uds_welcome(uds_welcome_bytes(w)).credits, 8u);
  EXPECT_FALSE(check_uds_welcome(w, "/s"));
  // The faults pile up: the size goes wrong first, then the version, then the magic. Each newer
  // fault hides the older ones, which fixes the order of the checks as magic, version, size.
  w.max_message_bytes = 262'481;
  EXPECT_EQ(check_uds_welcome(w, "/s"), std::optional<std::string>("/s states messages of 262481 bytes, more than 262480"));
  w.version = 2;
  EXPECT_EQ(check_uds_welcome(w, "/s"), std::optional<std::string>("/s speaks storage socket version 2, not 1"));
  w.magic[0] = 'X';
  EXPECT_EQ(check_uds_welcome(w, "/s"), std::optional<std::string>("/s is not a Vossel storage socket"))
      << "a wrong magic is reported alone";
}

TEST(UdsHandshakeRecords, CreditsSilenceAndConnectionIds) {
  // Credits are held between 1 and 65535, so a slot number fits in 16 bits.
  EXPECT_EQ(uds_slot_count(0), 1u);
  EXPECT_EQ(uds_slot_count(70'000), 65'535u);
  EXPECT_EQ(uds_slot_count(12), 12u);
  // The limit is twice the interval but at least 120 seconds: 60 still gives 120, and 61 gives
  // 122.
  EXPECT_EQ(uds_silence_limit(0), 120u);
  EXPECT_EQ(uds_silence_limit(30), 120u);
  EXPECT_EQ(uds_silence_limit(60), 120u);
  EXPECT_EQ(uds_silence_limit(61), 122u);
  // The three results agree with the remainder by 0xFFFF'FFFE.
  EXPECT_EQ(uds_connection_id(0xFFFF'FFFEu), 0u);
  EXPECT_EQ(uds_connection_id(0xFFFF'FFFFu), 1u);
  EXPECT_EQ(uds_connection_id(7), 7u);
}

TEST(UdsFrameHeader, RoundTripsWithTheErrorBit) {
  // 0x7F'FFFF is the largest size that 23 bits hold. Byte 3 lends its top bit to the error flag,
  // so 0x7F with the flag becomes 0xFF, and a size of 300 without it leaves the byte 0.
  UdsFrameHeader h{13, 0x7F'FFFF, true, 0x0102'0304, 0xAABB'CCDD};
  const auto bytes = encode_uds_header(h);
  EXPECT_EQ(bytes[0], 13);
  EXPECT_EQ(bytes[3], 0xFF);
  const auto back = parse_uds_header(bytes);
  EXPECT_EQ(back.cmd, 13);
  EXPECT_EQ(back.size_or_status, 0x7F'FFFFu);
  EXPECT_TRUE(back.error);
  EXPECT_EQ(back.command_id, 0x0102'0304u);
  EXPECT_EQ(back.session_id, 0xAABB'CCDDu);
  h.error = false;
  h.size_or_status = 300;
  EXPECT_EQ(encode_uds_header(h)[3], 0);
  EXPECT_EQ(parse_uds_header(encode_uds_header(h)).size_or_status, 300u);
}

TEST(UdsFrameHeader, StatusCodesMapToProtocolErrors) {
  using error_set::QuicStatusCode;
  EXPECT_EQ(uds_status_error(2).code, QuicStatusCode::NotAuthorized);
  EXPECT_EQ(uds_status_error(4).code, QuicStatusCode::NotFound);
  EXPECT_EQ(uds_status_error(5).code, QuicStatusCode::Oversized);
  EXPECT_EQ(uds_status_error(100).code, QuicStatusCode::SlowDown);
  // A code without a kind of its own keeps its number for the message.
  EXPECT_EQ(uds_status_error(7), (error_set::QuicStatus{QuicStatusCode::ServerError, 7}));
  EXPECT_EQ(quic_status_display(uds_status_error(7)), "Server returned error code 7");
  EXPECT_EQ(storage_command_name(11), "get_metadata");
}

TEST(UdsOutgoingMessage, SmallArgumentsStayInlineLargerOnesBecomeParts) {
  detail::UdsOutgoingMessage m;
  std::vector<std::uint8_t> forty_eight(48, 1), eighty(80, 2), one(1, 3);
  // 48 + 80 = 128 bytes fill the inline space exactly; the next byte no longer fits.
  m.append_bytes(forty_eight);
  m.append_bytes(eighty);
  EXPECT_EQ(m.inline_length, 128u);
  EXPECT_TRUE(m.parts.empty());
  m.append_bytes(one);
  ASSERT_EQ(m.parts.size(), 1u) << "past 128 bytes the copy goes into a part";
  m.append_buffer(std::make_shared<const std::vector<std::uint8_t>>());
  EXPECT_EQ(m.parts.size(), 1u) << "an empty buffer is dropped";
  auto shared = std::make_shared<const std::vector<std::uint8_t>>(513, 4);
  m.append_buffer(shared);
  ASSERT_EQ(m.parts.size(), 2u);
  EXPECT_EQ(m.parts[1].get(), shared.get()) << "shared, not copied";
  EXPECT_EQ(m.body_length(), 128u + 1 + 513);
}

}  // namespace
}  // namespace vossel::service_link
