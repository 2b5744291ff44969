#pragma once
// Making sets of repository paths canonical: sorted, without overlaps, with
// shared leading components spelled one way.

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "vossel/path/vossel_path.hpp"

namespace vossel::path {

// A sorted list of disjoint paths covering `paths`: paths below another are
// dropped, and leading components equal by key are respelled as the first
// kept path (in path order of the key text) spells them. Sorted by display
// text, bytewise. An empty result means the whole repository (any input path
// is the root).
std::vector<VosselPath> normalize_path_set(std::vector<VosselPath> paths);

// For each list, its index and the list made unique: a list holding the root
// becomes the list of only the root; any other is sorted by display text with
// exact duplicates removed.
std::vector<std::pair<std::size_t, std::vector<VosselPath>>> normalize_path_lists(
    std::vector<std::vector<VosselPath>> lists);

}  // namespace vossel::path
