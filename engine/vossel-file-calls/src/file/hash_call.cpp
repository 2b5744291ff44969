/*
 * Runs file hashing as a repository call. The arguments become a text and a body; run_file_call
 * takes both, and its record is handed back unchanged. On success the body returns a default
 * outcome, so the hashes themselves do not travel in it.
 */
#include "vossel/file_calls/hash_call.hpp"

#include <utility>

#include "call_sequence.hpp"
#include "vossel/file_ops/file_hash.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::file {

std::string hash_args_text(const VosselFileHashArgs& args) {
  return "VosselFileHashArgs { paths: " + listed_call_paths(args.paths) + " }";
}

asio::awaitable<error_set::VosselCallError> hash(std::filesystem::path repository_path, VosselFileHashArgs args) {
  // Rendered before args.paths is moved into the body, which leaves the vector empty.
  std::string text = hash_args_text(args);
  CallBody body = [paths = std::move(args.paths)](
                      repository::SharedRepository repository) -> asio::awaitable<repository::CallOutcome> {
    auto task = file_ops::hash_files(std::move(repository), paths);
    auto hashed = co_await std::move(task);
    if (!hashed) co_return repository::outcome_of_error(hashed.error());
    co_return repository::CallOutcome{};
  };
  auto call = run_file_call("vossel::file::hash", std::move(repository_path), std::move(text), false, std::move(body));
  error_set::VosselCallError record = co_await std::move(call);
  co_return record;
}

}  // namespace vossel::file
