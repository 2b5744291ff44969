#include "vossel/text_merge/merge_text.hpp"

#include <git2/errors.h>
#include <git2/global.h>
#include <git2/merge.h>

#include <mutex>

namespace vossel::text_merge {

namespace {

// libgit2 keeps process-wide state (allocator, thread-local errors) that must
// be set up once before the first call; it is never torn down, so merges may
// run until the process ends.
bool merge_library_ready() {
  static const bool ready = git_libgit2_init() > 0;
  return ready;
}

git_merge_file_input input_of(std::string_view text) {
  git_merge_file_input input = GIT_MERGE_FILE_INPUT_INIT;
  // An empty view may carry no pointer; the library would take that for a
  // missing side rather than an empty one.
  input.ptr = text.empty() ? "" : text.data();
  input.size = text.size();
  return input;
}

std::string last_library_error() {
  const git_error* error = git_error_last();
  return error != nullptr && error->message != nullptr ? std::string(error->message) : std::string("unknown error");
}

}  // namespace

std::expected<TextMergeOutcome, RealizeError> merge_three_texts(std::string_view base, std::string_view mine,
                                                                std::string_view theirs, bool want_merged) {
  if (!merge_library_ready()) return std::unexpected(RealizeError::internal("the text merge library failed to start"));
  const git_merge_file_input ancestor = input_of(base);
  const git_merge_file_input ours = input_of(mine);
  const git_merge_file_input others = input_of(theirs);
  git_merge_file_result result{};
  if (git_merge_file(&result, &ancestor, &ours, &others, nullptr) != 0)
    return std::unexpected(RealizeError::internal("three-way text merge failed: " + last_library_error()));

  TextMergeOutcome outcome;
  outcome.clean = result.automergeable != 0;
  // Binary sides that differ give no text at all; an empty text there would
  // read as a merge that emptied the file.
  if (want_merged && (result.ptr != nullptr || outcome.clean))
    outcome.merged.emplace(result.ptr != nullptr ? std::string(result.ptr, result.len) : std::string());
  git_merge_file_result_free(&result);
  return outcome;
}

}  // namespace vossel::text_merge
