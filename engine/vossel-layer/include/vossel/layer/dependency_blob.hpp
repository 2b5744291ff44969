#pragma once
// A file's declared dependencies on other files of the same revision, read
// from the "dependencies" entry of its metadata blob: either the blob itself
// (type Bytes) or the immutable address of one (type Address). The engine
// only reads them. The decoder here is pure; the read from a state is in
// dependency_metadata.hpp.
//
// Blob, little-endian: u32 magic 0x66646570, u32 version 1, u32 entry count
// N (at most (length - 16) / 8), u32 reserved; then N entries: u32 node id,
// u16 tag count T, u16 reserved, T tags of u16 length L, L bytes of UTF-8
// and one pad byte when L is odd. Bytes after the N-th entry are ignored.
// Every length is checked against what remains before it is used.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vossel/state/node.hpp"

namespace vossel::layer {

inline constexpr std::uint32_t kDependencyBlobMagic = 0x66646570;
inline constexpr std::uint32_t kDependencyBlobVersion = 1;
inline constexpr std::uint64_t kDependencyBlobLimit = 0x4000000;  // 64 MiB
inline constexpr std::string_view kDependenciesKey = "dependencies";

struct DependencyEntry {
  state::NodeId node = 0;
  std::vector<std::string> tags;
  bool operator==(const DependencyEntry&) const = default;
};

// The entries in blob order, or the first format error ("dependency blob
// too short", "... bad magic", "... unsupported version", "... entry_count
// exceeds what buffer can hold", "... truncated entry", "... tag_count
// exceeds remaining buffer", "... truncated tag", "... truncated tag data",
// "... invalid UTF-8 in tag", "... truncated tag padding").
std::expected<std::vector<DependencyEntry>, std::string> parse_dependency_blob(std::span<const std::uint8_t> bytes);

}  // namespace vossel::layer
