#include "tw2/vcs/cache_folder.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <string_view>
#include <vector>

namespace tw2::vcs {
namespace fs = std::filesystem;

std::optional<CacheEntry> read_cache_entry(const fs::directory_entry& entry) {
  const auto& path = entry.path();
  // Invalid UTF-8 in a name never touches its ASCII bytes, so the raw name
  // answers as its text would.
  if (std::string_view(path.filename().native()).find(".tmp.") != std::string_view::npos) return std::nullopt;
  // The entry itself: a link is not a cache file, and its target may lie
  // outside the folder.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return CacheEntry{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::uint32_t>(st.st_mtim.tv_nsec),
                    static_cast<std::uint64_t>(st.st_size), path};
}

void trim_cache_folder(const fs::path& folder, std::uint64_t max_bytes) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  std::vector<CacheEntry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (auto e = read_cache_entry(*it)) entries.push_back(std::move(*e));
  }
  std::uint64_t total = 0;
  for (const auto& e : entries) total += e.size;
  if (total <= max_bytes) return;
  std::stable_sort(entries.begin(), entries.end(), [](const CacheEntry& a, const CacheEntry& b) {
    return a.seconds != b.seconds ? a.seconds < b.seconds : a.nanos < b.nanos;
  });
  const std::uint64_t target = max_bytes * 8 / 10;
  std::uint64_t excess = total > target ? total - target : 0;
  // The newest entry is never removed, even when it alone is above the ceiling.
  for (std::size_t i = 0; i + 1 < entries.size() && excess > 0; ++i) {
    if (fs::remove(entries[i].path, ec) && !ec) excess -= std::min(excess, entries[i].size);
  }
}

}  // namespace tw2::vcs
