/*
 * Walks the paths from last to first and yields the prefixes of each, shortest first, leaving out
 * one that the last yielded path equals or lies below. {"a/b", "a/c"} gives "a", "a/c", "a/b": the
 * second "a" is dropped because "a/c" lies below it.
 */
#include "vossel/path/ancestor_chain.hpp"

#include "vossel/path/path_text.hpp"

namespace vossel::path {

AncestorChainIter::AncestorChainIter(std::span<const VosselPath> paths, std::string last_yielded)
    : paths_(paths), remaining_(paths.size()), last_yielded_(std::move(last_yielded)) {}

std::optional<VosselPath> AncestorChainIter::next() {
  for (;;) {
    if (!cursor_ || cursor_->is_root()) {
      if (remaining_ == 0) return std::nullopt;
      cursor_ = paths_[--remaining_];
      prefix_.display.clear();
      prefix_.key.clear();
      if (cursor_->is_root()) continue;
    }
    vossel_path_push_segment(prefix_, vossel_path_next_component(*cursor_));
    // A prefix that the last yielded path equals or lies below was visited.
    if (vossel_paths_overlap(prefix_.display, last_yielded_) && last_yielded_.size() >= prefix_.display.size()) {
      continue;
    }
    last_yielded_ = prefix_.display;
    // Copied, because the next call goes on extending prefix_.
    return new_shared_path_pair(VosselPathBuf{prefix_.display, prefix_.key});
  }
}

}  // namespace vossel::path
