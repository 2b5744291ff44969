/*
 * Encodes and decodes the small header that records a group's bucket count. decode checks size,
 * magic, version and count in that order and returns the first failure as text, so a header it
 * accepts holds a count that is_bucket_count allows. encode makes no such check and writes
 * whatever count it is given.
 */
#include "vossel/index/level_header.hpp"

#include <cstdio>

#include "vossel/index/group_names.hpp"
#include "vossel/base/byte_codec.hpp"

namespace vossel::index {

std::array<std::uint8_t, kLevelHeaderSize> LevelHeader::encode() const {
  std::array<std::uint8_t, kLevelHeaderSize> out{};
  base::FixedByteWriter w(out);
  w.u32(kLevelMagic);
  w.u32(kLevelVersion);
  w.u32(bucket_count);
  // The fourth word is written as zero and decode does not read it.
  w.u32(0);
  return out;
}

std::expected<LevelHeader, std::string> LevelHeader::decode(std::span<const std::uint8_t> bytes) {
  char text[128];
  // Only a short input is refused; bytes beyond the header are ignored.
  if (bytes.size() < kLevelHeaderSize) {
    std::snprintf(text, sizeof text, "level header file is %zu bytes, expected %zu", bytes.size(), kLevelHeaderSize);
    return std::unexpected(std::string(text));
  }
  base::ByteReader r(bytes);
  const std::uint32_t magic = r.u32();
  if (magic != kLevelMagic) {
    std::snprintf(text, sizeof text, "level header file has invalid magic 0x%08x, expected 0x%08x", magic,
                  kLevelMagic);
    return std::unexpected(std::string(text));
  }
  const std::uint32_t version = r.u32();
  if (version != kLevelVersion) {
    std::snprintf(text, sizeof text, "level header file has unsupported version %u, expected %u", version,
                  kLevelVersion);
    return std::unexpected(std::string(text));
  }
  const std::uint32_t count = r.u32();
  // The count later drives loops and the shift in bucket_of, so an unlisted value must stop here.
  if (!is_bucket_count(count)) {
    std::snprintf(text, sizeof text, "level header file has invalid bucket count %u", count);
    return std::unexpected(std::string(text));
  }
  return LevelHeader{count};
}

}  // namespace vossel::index
