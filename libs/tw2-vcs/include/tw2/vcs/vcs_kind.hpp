#pragma once
// The version-control kind of a project folder.

#include <cstdint>

namespace tw2::vcs {

enum class VcsKind : std::uint8_t { Git = 0, Vossel = 1 };

}  // namespace tw2::vcs
