#pragma once
// The clone's tree-prefetch inputs: the depth from VOSSEL_TREE_PREFETCH_DEPTH
// and the prefetch file's list of paths and numbers. Both are read and
// checked; the clone fetches nothing ahead on their account.
//
// Pure functions, safe from any thread (the depth reads the environment).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vossel/path/vossel_path.hpp"

namespace vossel::clone {

inline constexpr const char* kPrefetchLogTarget = "vossel_revision::repository::prefetch";
inline constexpr const char* kTreePrefetchDepthVariable = "VOSSEL_TREE_PREFETCH_DEPTH";

struct TreePrefetchDepth {
  enum class Kind : std::uint8_t { Off = 0, Levels = 1, All = 2, Blocks = 3 };
  Kind kind = Kind::Blocks;
  std::uint32_t levels = 0;  // for Levels: 1 to 4,294,967,295
  bool operator==(const TreePrefetchDepth&) const = default;
};

struct PrefetchPath {
  path::VosselPath path;
  bool is_directory = false;  // the text ended with "/"
};

// Each distinct entry once, in the order of its first occurrence.
struct PrefetchList {
  std::vector<PrefetchPath> paths;
  std::vector<std::uint64_t> numbers;
};

// The depth the variable asks for. Unset or not valid Unicode: Blocks,
// silently. "all" and "blocks" in any ASCII case (white space around them
// trimmed); otherwise a decimal u32 with at most one leading "+": 0 is Off,
// n is Levels n. Anything else gives Blocks and an error-level message
// quoting the value as read.
TreePrefetchDepth read_tree_prefetch_depth();
// The same for a given value (none: unset).
TreePrefetchDepth parse_tree_prefetch_depth(const std::string* value);

inline constexpr std::uint64_t kPrefetchFileByteLimit = 134'217'728;

// The whole prefetch file; a file that cannot be read, or is larger than the
// limit ("{size} bytes exceeds the {limit} byte prefetch file limit"), is
// logged at error level ("Prefetch file {path} was not read, nothing is
// prefetched from it: {error}") and gives none: a bad prefetch file never
// fails a clone.
std::optional<std::vector<std::uint8_t>> read_prefetch_file(const std::filesystem::path& file);

// One path per line ("\n", a trailing "\r" dropped), optionally a tab and
// space-separated numbers after it. Unusable lines, paths and numbers are
// skipped silently; never fails.
PrefetchList parse_prefetch_file(std::span<const std::uint8_t> bytes);

}  // namespace vossel::clone
