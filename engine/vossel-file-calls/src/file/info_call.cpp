/*
 * Describes files as a repository call. The arguments are rendered to text, then moved with the
 * connector into a body that goes to run_file_call, and the record that comes back is returned
 * unchanged. The body yields a default outcome on success, or the outcome of the error.
 */
#include "vossel/file_calls/info_call.hpp"

#include <utility>

#include "call_sequence.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::file {

std::string info_args_text(const VosselFileInfoArgs& args) {
  std::string out = "VosselFileInfoArgs { paths: " + listed_call_paths(args.paths);
  out += ", revision: " + quote_call_text(args.revision);
  out += std::string(", local: ") + (args.local ? "true" : "false");
  out += std::string(", filtered: ") + (args.filtered ? "true" : "false") + " }";
  return out;
}

asio::awaitable<error_set::VosselCallError> info(std::filesystem::path repository_path, VosselFileInfoArgs args,
                                                 branch::RepositoryHandle::RemoteConnector connect) {
  // Has to come before the body takes args, since moved-from paths and revision would no longer
  // show what was asked.
  std::string text = info_args_text(args);
  CallBody body = [args = std::move(args), connect = std::move(connect)](
                      repository::SharedRepository repository) -> asio::awaitable<repository::CallOutcome> {
    auto task = file_ops::run_file_info(std::move(repository), args, connect);
    auto described = co_await std::move(task);
    if (!described) co_return repository::outcome_of_error(described.error());
    co_return repository::CallOutcome{};
  };
  auto call = run_file_call("vossel::file::info", std::move(repository_path), std::move(text), false, std::move(body));
  error_set::VosselCallError record = co_await std::move(call);
  co_return record;
}

}  // namespace vossel::file
