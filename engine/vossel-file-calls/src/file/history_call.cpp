/*
 * Collects the history of one path as a repository call. The arguments are rendered to text and
 * then moved, with the services, into a body that run_file_call receives. The body may first
 * exchange its repository for a connected one, then collects, and reports just success or the
 * error.
 */
#include "vossel/file_calls/history_call.hpp"

#include <utility>

#include "call_sequence.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::file {

std::string history_args_text(const VosselFileHistoryArgs& args) {
  return "VosselFileHistoryArgs { path: " + quote_call_text(args.path) + ", revision: " + quote_call_text(args.revision) +
         ", branch: " + quote_call_text(args.branch) + ", length: " + std::to_string(args.length) +
         ", depth: " + std::to_string(args.depth) + " }";
}

asio::awaitable<error_set::VosselCallError> history(std::filesystem::path repository_path, VosselFileHistoryArgs args,
                                                    FileHistoryServices services,
                                                    std::optional<std::string> args_text) {
  // A text from the caller is used as it stands, even an empty one; args is rendered only without
  // it. Either way this precedes the move of args below.
  std::string text = args_text ? std::move(*args_text) : history_args_text(args);
  CallBody body = [args = std::move(args), services = std::move(services)](
                      repository::SharedRepository repository) -> asio::awaitable<repository::CallOutcome> {
    // Optional: without it the collection runs on the repository as it was opened.
    if (services.storage) {
      auto connecting = services.storage(std::move(repository));
      repository::SharedRepository connected = co_await std::move(connecting);
      repository = std::move(connected);
    }
    auto task = file_ops::collect_file_history(std::move(repository), args, services);
    auto collected = co_await std::move(task);
    if (!collected) co_return repository::outcome_of_error(collected.error());
    co_return repository::CallOutcome{};
  };
  auto call =
      run_file_call("vossel::file::history", std::move(repository_path), std::move(text), false, std::move(body));
  error_set::VosselCallError record = co_await std::move(call);
  co_return record;
}

}  // namespace vossel::file
