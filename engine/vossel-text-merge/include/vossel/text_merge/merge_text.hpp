#pragma once
// Three-way merge of texts, as conflict resolution merges a file's base,
// mine and theirs. Regions where only one side changed take that change;
// regions both sides changed differently stay in the merged text between
// conflict markers ("<<<<<<<", "=======", ">>>>>>>") and make the merge
// unclean. Content with a NUL byte near its start is taken as binary and never
// merges cleanly. Line endings are carried as they stand in the inputs.
//
// Thread-safe: no shared state beyond the merge library's one-time set-up.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vossel/error_set/error_sets.hpp"

namespace vossel::text_merge {

using error_set::RealizeError;

struct TextMergeOutcome {
  bool clean = false;
  // The merged text, conflict markers included; none unless asked for, and
  // none either when binary sides could not be merged.
  std::optional<std::string> merged;
};

// Merges `mine` and `theirs` against `base`. With `want_merged` false the
// merged text is dropped and only the outcome returned. Fails (Internal) only
// when the merge library itself fails, e.g. out of memory.
std::expected<TextMergeOutcome, RealizeError> merge_three_texts(std::string_view base, std::string_view mine,
                                                                std::string_view theirs, bool want_merged);

}  // namespace vossel::text_merge
