#pragma once
// The key under which names are compared regardless of letter case: the
// state tree's node name hash and the key of listed directory entries.

#include <cstdint>
#include <string_view>

namespace vossel::path {

// XXH3-64 (seed 0) of the lower-cased name: short ASCII names (at most 64
// bytes) byte by byte, every other name by the full Unicode lower-case
// mapping. Names that differ only in letter case hash alike. Never fails.
std::uint64_t name_key_hash(std::string_view name);

}  // namespace vossel::path
