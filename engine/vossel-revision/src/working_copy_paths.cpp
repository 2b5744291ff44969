/*
 * Shortens a path value to its parent by moving range ends, leaving the shared texts untouched,
 * and builds two-digit hexadecimal shard paths.
 */
#include "vossel/revision/working_copy_paths.hpp"

#include <string_view>

namespace vossel::revision {

void path_ref_parent(VosselPath& path) {
  const std::string_view display = path_ref_as_str(path);
  const std::string_view key = path_entry_as_str(path);
  // Offsets count from the start of each range, so the range start is added back below. "a/b"
  // becomes "a", then the root, which stays the root.
  const std::size_t d = display.rfind('/');
  const std::size_t k = key.rfind('/');
  if (d != std::string_view::npos && k != std::string_view::npos) {
    path.display_end = path.display_start + static_cast<std::uint32_t>(d);
    path.key_end = path.key_start + static_cast<std::uint32_t>(k);
    return;
  }
  path.display_end = path.display_start;
  path.key_end = path.key_start;
}

std::filesystem::path record_shard_path(const std::filesystem::path& directory, std::uint8_t shard) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // High digit first and zero-padded: shard 10 gives "0a".
  const char name[3] = {kDigits[shard >> 4], kDigits[shard & 0x0F], '\0'};
  return directory / name;
}

}  // namespace vossel::revision
