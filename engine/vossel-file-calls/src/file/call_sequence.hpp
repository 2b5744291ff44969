#pragma once
// The public file calls' way into the engine call frame, and the texts of
// their logs.

#include <asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vossel/error_set/debug_form.hpp"
#include "vossel/error_set/error_record.hpp"
#include "vossel/repository/call_frame.hpp"

namespace vossel::file {

// The quoted form of a text in the argument logs. A user's path may hold
// line breaks, control bytes or bytes that are no UTF-8; written raw they
// would break the log line that shows them.
inline std::string quote_call_text(std::string_view text) {
  return error_set::quote_debug_bytes(text);
}

// Longer lists print as their count: a call may name a whole tree.
inline constexpr std::size_t kListedPathsLimit = 16;

// A list of paths in the argument logs: each quoted, or their count.
inline std::string listed_call_paths(const std::vector<std::string>& paths) {
  if (paths.size() > kListedPathsLimit) return "[" + std::to_string(paths.size()) + " items...]";
  std::string out = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) out += ", ";
    out += quote_call_text(paths[i]);
  }
  return out + "]";
}

// The body gives the call's outcome. The call runs in the engine call frame
// (vossel/repository/call_frame.hpp), in its writing form when `writes`.
using CallBody = repository::CallBody;

inline asio::awaitable<error_set::VosselCallError> run_file_call(std::string_view name,
                                                                 std::filesystem::path repository_path,
                                                                 std::string args_text, bool writes, CallBody body) {
  auto running = repository::run_repository_call(name, std::move(repository_path),
                                                 writes ? repository::CallForm::Writing : repository::CallForm::Reading,
                                                 std::move(args_text), std::move(body));
  const repository::CallOutcome outcome = co_await std::move(running);
  co_return repository::to_error_record(outcome);
}

}  // namespace vossel::file
