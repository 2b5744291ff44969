#pragma once
// Fixtures of the whole-store load and upgrade tests: index entries with
// chosen hash bytes and bucket files laid out by an older or current writer.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "vossel/index/group_names.hpp"
#include "vossel/storage/store_records.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::store::test {

// An entry of group `g` whose hash byte 1 is `b1` (its bucket in a group of
// 256) and whose bytes 2..5 hold `serial`, at (pack_file, pack_offset).
inline storage::ImmutableStoreEntry legacy_entry(std::uint8_t g, std::uint8_t b1, std::uint32_t serial,
                                                 std::uint32_t pack_file, std::uint32_t pack_offset,
                                                 std::uint32_t size) {
  storage::ImmutableStoreEntry e;
  e.address.hash[0] = g;
  e.address.hash[1] = b1;
  for (int i = 0; i < 4; ++i) e.address.hash[2 + i] = static_cast<std::uint8_t>(serial >> (8 * i));
  e.partition[0] = 0x11;
  e.data.flags = pack_file != 0 ? storage::kFlagPresent : 0;
  e.data.size_payload = size;
  e.data.size_content = size;
  e.data.pack_offset = pack_offset;
  e.data.pack_file = pack_file;
  return e;
}

inline void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// A bucket file of `version` without a pack-length section; `entries` must be
// in index order. Versions 1 to 3 store 88 bytes per entry plus filler.
inline std::string bucket_file(std::uint32_t version, const std::vector<storage::ImmutableStoreEntry>& entries) {
  std::string out;
  put_u32(out, version);
  put_u32(out, 0);
  put_u32(out, static_cast<std::uint32_t>(entries.size()));
  put_u32(out, 0);
  for (std::uint32_t i = 0; i < entries.size(); ++i) put_u32(out, i);
  for (const auto& e : entries) {
    std::uint8_t bytes[96];
    storage::encode_entry(e, std::span<std::uint8_t, 96>(bytes, 96));
    out.append(reinterpret_cast<const char*>(bytes), version <= 3 ? 88 : 96);
  }
  if (version <= 3) out.append(entries.size() * (version == 1 ? 8 : 4), '\xEE');
  return out;
}

inline void write_bucket_file(const std::filesystem::path& store_dir, std::uint8_t g, std::uint32_t b,
                              const std::string& bytes) {
  const auto path = index::bucket_path(store_dir, g, b);
  std::filesystem::create_directories(path.parent_path());
  testing::write_file(path, bytes);
}

inline std::uint32_t file_version(const std::filesystem::path& path) {
  const std::string bytes = testing::read_file(path);
  if (bytes.size() < 4) return 0;
  return std::uint32_t{static_cast<std::uint8_t>(bytes[0])} | (std::uint32_t{static_cast<std::uint8_t>(bytes[1])} << 8);
}

}  // namespace vossel::store::test
