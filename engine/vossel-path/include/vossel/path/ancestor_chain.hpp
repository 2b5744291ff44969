#pragma once
// Visiting every directory of a set of paths once, before the paths below it.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "vossel/path/vossel_path.hpp"

namespace vossel::path {

// Takes the paths of `paths` from the end of the list towards its start and
// yields, for each, the directories leading to it and the path itself, top
// down, skipping every prefix that the previously yielded path already covers
// (equal to it, or it lies below the prefix). `last_yielded` is the display
// text yielded before the iteration started (empty: nothing yet). The list
// must outlive the iterator. Single-threaded.
class AncestorChainIter {
 public:
  AncestorChainIter(std::span<const VosselPath> paths, std::string last_yielded);

  // The next path, or nullopt at the end.
  std::optional<VosselPath> next();

 private:
  std::span<const VosselPath> paths_;
  std::size_t remaining_;         // paths not yet taken, counted from the start
  std::optional<VosselPath> cursor_;  // the rest of the current path's components
  VosselPathBuf prefix_;
  std::string last_yielded_;
};

inline AncestorChainIter ancestor_chain_iter(std::span<const VosselPath> paths, std::string last_yielded = {}) {
  return AncestorChainIter(paths, std::move(last_yielded));
}

}  // namespace vossel::path
