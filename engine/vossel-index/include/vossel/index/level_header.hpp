#pragma once
// The level header: the 16-byte content of a group's "level" (the bucket
// count in force) and "level.pending" (the count a fan-out is switching to).
//
//   offset 0  u32 magic 0x4F4E564C ("LVNO" in file order)
//   offset 4  u32 version, 1
//   offset 8  u32 bucket count: 1, 32, 64, 128 or 256
//   offset 12 u32 0, not examined
// little-endian; bytes after the 16th are ignored.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace vossel::index {

inline constexpr std::uint32_t kLevelMagic = 0x4F4E564C;
inline constexpr std::uint32_t kLevelVersion = 1;
inline constexpr std::size_t kLevelHeaderSize = 16;

struct LevelHeader {
  std::uint32_t bucket_count = 0;

  std::array<std::uint8_t, kLevelHeaderSize> encode() const;
  // Checks the length, the magic, the version and that the count is one of
  // the five bucket counts (a count outside them would map hashes to buckets
  // no writer produced); the error is the message to show.
  static std::expected<LevelHeader, std::string> decode(std::span<const std::uint8_t> bytes);
};

}  // namespace vossel::index
