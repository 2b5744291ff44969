/*
 * Cuts paths to their parent and names shard folders.
 */
#include "vossel/working_copy/working_copy_paths.hpp"

#include <string_view>

namespace vossel::working_copy {

void path_ref_parent(VosselPath& path) { path::vossel_path_cut_to_parent(path); }

std::filesystem::path record_shard_path(const std::filesystem::path& directory, std::uint8_t shard) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // High digit first, always two lowercase digits: shard 10 gives "0a", 255 gives "ff".
  const char name[3] = {kDigits[shard >> 4], kDigits[shard & 0x0F], '\0'};
  return directory / name;
}

}  // namespace vossel::working_copy
