#pragma once
// Path helpers of the revision side: the parent of a path value and the file
// path of a revision record shard. No failure.

#include <cstdint>
#include <filesystem>

#include "vossel/working_copy/vossel_path.hpp"

namespace vossel::working_copy {

// Turns `path` into its parent directory: each range is cut at its own last
// "/" (the key text may differ in length from the display text). When either
// text has no "/", both ranges become empty (the root). The parent of a/b/c
// is a/b, of a the root, of the root the root.
void path_ref_parent(VosselPath& path);

// `directory` joined with the shard byte as two lower-case hexadecimal digits
// (10 gives "0a", 171 "ab"). The revision records keep one record file per
// shard byte there, replaced through a ".tmp" file beside it.
std::filesystem::path record_shard_path(const std::filesystem::path& directory, std::uint8_t shard);

}  // namespace vossel::working_copy
