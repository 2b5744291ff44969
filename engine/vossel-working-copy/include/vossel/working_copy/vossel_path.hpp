#pragma once
// The revision code's names for the engine's repository-relative path value
// (vossel/path/vossel_path.hpp) and for 16-byte identifiers.

#include <array>
#include <cstdint>

#include "vossel/path/path_text.hpp"
#include "vossel/path/vossel_path.hpp"

namespace vossel::working_copy {

// A 16-byte identifier (nodes, links, repositories).
using Id16 = std::array<std::uint8_t, 16>;

using path::path_entry_as_str;
using path::path_ref_as_str;
using path::vossel_path_strip_dir_prefix;
using path::VosselPath;
using path::VosselPathBuf;

}  // namespace vossel::working_copy
