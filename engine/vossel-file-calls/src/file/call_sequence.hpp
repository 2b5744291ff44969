#pragma once
// The public file calls' way into the engine call frame, and the texts of
// their logs.

#include <asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "vossel/error_set/error_record.hpp"
#include "vossel/repository/call_frame.hpp"

namespace vossel::file {

// The quoted form of a text in the argument logs.
inline std::string quote_call_text(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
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
