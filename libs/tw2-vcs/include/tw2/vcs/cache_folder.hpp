#pragma once
// Trimming a cache folder to its capacity: the media, preview and conversion
// caches all keep their files this way.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace tw2::vcs {

struct CacheEntry {
  std::int64_t seconds = 0;  // modification time since the epoch
  std::uint32_t nanos = 0;
  std::uint64_t size = 0;
  std::filesystem::path path;
};

// A regular file (the entry itself; a link is none) whose name holds no
// ".tmp." and whose time can be read.
std::optional<CacheEntry> read_cache_entry(const std::filesystem::directory_entry& entry);

// When the files of the folder total more than `max_bytes`, removes the
// oldest until at most 80 % of it remains or only the newest is left.
// Files being written (".tmp." names) and links are neither counted nor
// removed. Never fails: what cannot be listed, read or removed is left alone.
void trim_cache_folder(const std::filesystem::path& folder, std::uint64_t max_bytes);

}  // namespace tw2::vcs
