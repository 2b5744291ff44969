#pragma once
// The byte-level records of the machine server's storage socket: the 16-byte
// hello, the 24-byte welcome with its checks, and the 12-byte frame header of
// the storage protocol (cmd, 23-bit size_or_status with the error bit in the
// top bit of byte 3, command_id, session_id; little-endian). Pure functions.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vossel/error_set/quic_status.hpp"

namespace vossel::service_link {

inline constexpr std::string_view kUdsMagic = "VSSLUDS1";
inline constexpr std::uint16_t kUdsVersion = 1;
inline constexpr std::uint32_t kUdsMaxMessageBytes = 262'480;
inline constexpr std::size_t kUdsHeaderBytes = 12;
inline constexpr std::uint32_t kSizeOrStatusMask = 0x7F'FFFF;

struct UdsWelcome {
  std::array<std::uint8_t, 8> magic{};
  std::uint16_t version = 0;
  std::uint16_t interval_secs = 0;
  std::uint32_t max_message_bytes = 0;
  std::uint32_t credits = 0;
  std::uint32_t reserved = 0;
};

std::array<std::uint8_t, 16> uds_hello_bytes();
UdsWelcome parse_uds_welcome(std::span<const std::uint8_t, 24> bytes);
std::array<std::uint8_t, 24> uds_welcome_bytes(const UdsWelcome& welcome);
// The first failed check's message ("{} is not a Vossel storage socket",
// "{} speaks storage socket version {}, not {}", "{} states messages of {}
// bytes, more than {}"), or none.
std::optional<std::string> check_uds_welcome(const UdsWelcome& welcome, std::string_view path);

// Request slots: credits clamped to 1..65,535.
std::uint32_t uds_slot_count(std::uint32_t credits);
// The silence limit in seconds: max(2 x interval, 120).
std::uint32_t uds_silence_limit(std::uint16_t interval_secs);
// A counter value as a connection id: never 2^32 - 2 (the never-issued epoch)
// nor 2^32 - 1.
std::uint32_t uds_connection_id(std::uint32_t counter);

struct UdsFrameHeader {
  std::uint8_t cmd = 0;
  std::uint32_t size_or_status = 0;  // 23 bits
  bool error = false;
  std::uint32_t command_id = 0;
  std::uint32_t session_id = 0;
};
std::array<std::uint8_t, kUdsHeaderBytes> encode_uds_header(const UdsFrameHeader& header);
UdsFrameHeader parse_uds_header(std::span<const std::uint8_t, kUdsHeaderBytes> bytes);

// A reply status as the waiting request sees it: 2 NotAuthorized, 4 NotFound,
// 5 Oversized, 100 SlowDown, any other ServerError carrying the status.
error_set::QuicStatus uds_status_error(std::uint32_t status);
// The protocol error's display text ("Connection terminated", ...).
std::string quic_status_display(const error_set::QuicStatus& status);
// The command's name in error texts ("authorize", "get", ...; empty for 4, 5).
std::string_view storage_command_name(std::uint8_t cmd);

}  // namespace vossel::service_link
