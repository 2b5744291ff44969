/*
 * Builds the table that maps a link's path to its own commit message from two parallel lists. Each
 * path is checked and normalised into a key, and the first bad path fails the whole call.
 */
#include "vossel/commit/message_table.hpp"

#include "vossel/base/log_sink.hpp"
#include "vossel/error_set/interface_text_utf8.hpp"
#include "vossel/path/parse_path.hpp"

namespace vossel::commit {

namespace {

std::expected<std::string, CommitError> message_table_key(std::string_view text) {
  const auto refused = [&] {
    return std::unexpected(CommitError::make(error_set::InvalidPath{error_set::decode_utf8_lossy(text)}));
  };
  if (text.empty() || text.front() == '/') return refused();
  std::size_t start = 0;
  // The bound includes text.size() so that a trailing slash is caught: for "a/" the second round
  // starts at 2 and finds an empty segment. For "a/b" the start ends at 4 and the loop stops.
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('/', start), text.size());
    const std::string_view segment = text.substr(start, end - start);
    if (segment.empty() || segment == ".") return refused();
    start = end + 1;
  }
  auto parsed = path::parse_repo_relative_path(text);
  if (!parsed) return std::unexpected(CommitError(std::move(parsed).error()));
  return std::string(path::path_ref_as_str(*parsed));
}

}  // namespace

std::expected<CommitMessageTable, CommitError> build_commit_message_table(std::string_view word,
                                                                          const std::vector<std::string>& paths,
                                                                          const std::vector<std::string>& messages) {
  CommitMessageTable table;
  // Lists of different length give a warning and an empty table, not an error.
  if (paths.size() != messages.size()) {
    VOSSEL_LOG(base::kLogWarn, "vossel::util",
               std::string(word) + "_paths length (" + std::to_string(paths.size()) + ") does not match " +
                   std::string(word) + "_messages length (" + std::to_string(messages.size()) +
                   "), ignoring per-" + std::string(word) + " messages");
    return table;
  }
  for (std::size_t i = 0; i < paths.size(); ++i) {
    auto key = message_table_key(paths[i]);
    if (!key) return std::unexpected(std::move(key).error());
    // When two paths lead to the same key, the later message replaces the earlier one.
    table[*key] = error_set::decode_utf8_lossy(messages[i]);
  }
  return table;
}

}  // namespace vossel::commit
