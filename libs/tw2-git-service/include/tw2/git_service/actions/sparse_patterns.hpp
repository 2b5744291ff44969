#pragma once
// Widening a sparse checkout so that committed files stay in view: which
// committed paths the current definition leaves out, and the new cone folders
// or non-cone patterns that take them in. Pure functions; any thread.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/git/submodule_rules.hpp"

namespace tw2::git_service {

// Each path's parent folder ("\" as "/", no trailing "/"), each once, in
// first-seen order; paths at the top level give none.
std::vector<std::string> sparse_parent_dirs(std::span<const std::string> paths);

// `path` as pattern text that matches only itself: "\\", "*", "?", "[" and
// trailing blanks are escaped with "\\", so a folder "x[1]" is not the class
// pattern that takes in "x1" instead.
std::string literal_sparse_path(std::string_view path);

// What the non-cone pattern list starts from.
enum class SparsePatternBase : std::uint8_t {
  Default = 0,   // "/*", "!/*/"
  FromCone = 1,  // the non-cone form of `base`, a list of cone folders
  Given = 2,     // `base` as it is
};

// The pattern list with one pattern per path ("/<file>" or "/<folder>/") for
// the first min(paths, is_file) entries: entries the new pattern supersedes
// (the same file, negated or not; anything under a folder) are dropped, and
// the pattern goes last. Surviving entries keep their order.
std::vector<std::string> add_sparse_patterns(SparsePatternBase mode, std::span<const std::string> base,
                                             std::span<const std::string> paths, std::span<const bool> is_file);

// The paths (files, "/"-separated, relative to the root) that `settings`
// leaves out of the working tree. Cone: top-level files are always in; a file
// is in when its folder is a cone folder, lies in one, or leads to one.
// Non-cone: the last pattern matching the file or one of its folders decides.
std::vector<std::string> paths_outside_sparse(const git::SparseSettings& settings, std::span<const std::string> paths);

}  // namespace tw2::git_service
