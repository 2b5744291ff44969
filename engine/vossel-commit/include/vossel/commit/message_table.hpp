#pragma once
// The per-link and per-layer message maps of a commit, built from the two
// parallel arrays a caller hands in (paths and messages). The merge start
// builds its per-link map the same way.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "vossel/commit/revision_create.hpp"

namespace vossel::commit {

// `word` is "link" or "layer". Arrays of unequal length give an empty map
// after a warning (target "vossel::util": "{word}_paths length (n) does not
// match {word}_messages length (m), ignoring per-{word} messages").
// Otherwise each path must be repository-relative (not absolute, no empty
// or "." segment, none the path parser refuses): the first that is not
// fails the whole map with InvalidPath carrying it. A later duplicate path
// replaces the earlier message; texts are read as lossy UTF-8.
std::expected<CommitMessageTable, CommitError> build_commit_message_table(std::string_view word,
                                                                          const std::vector<std::string>& paths,
                                                                          const std::vector<std::string>& messages);

}  // namespace vossel::commit
