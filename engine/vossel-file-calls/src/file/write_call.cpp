#include "vossel/file_calls/write_call.hpp"

#include <utility>

#include "call_sequence.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::file {

namespace {

std::string text_or_empty(const std::optional<std::string>& text) { return quote_call_text(text.value_or("")); }

asio::awaitable<error_set::VosselCallError> run_write(std::filesystem::path repository_path, VosselFileWriteArgs args,
                                                      std::string args_text, bool write_access,
                                                      repository::RemoteStorageConnector storage) {
  CallBody body = [args = std::move(args), write_access, storage = std::move(storage)](
                      repository::SharedRepository repository) -> asio::awaitable<repository::CallOutcome> {
    if (storage) {
      auto connecting = storage(std::move(repository));
      repository::SharedRepository connected = co_await std::move(connecting);
      repository = std::move(connected);
    }
    auto task = file_ops::write_file_to_destination(args, write_access, std::move(repository));
    auto written = co_await std::move(task);
    if (!written) co_return repository::outcome_of_error(written.error());
    co_return repository::CallOutcome{};
  };
  auto call = run_file_call("vossel::file::write", std::move(repository_path), std::move(args_text), write_access,
                            std::move(body));
  error_set::VosselCallError record = co_await std::move(call);
  co_return record;
}

}  // namespace

std::string write_args_text(const VosselFileWriteArgs& args) {
  return "VosselFileWriteArgs { address: " + text_or_empty(args.address) + ", path: " + text_or_empty(args.path) +
         ", revision: " + text_or_empty(args.revision) + ", output: " + quote_call_text(args.output) + " }";
}

asio::awaitable<error_set::VosselCallError> write(std::filesystem::path repository_path, VosselFileWriteArgs args,
                                                  std::optional<std::string> args_text,
                                                  repository::RemoteStorageConnector storage) {
  std::string text = args_text ? std::move(*args_text) : write_args_text(args);
  auto task = run_write(std::move(repository_path), std::move(args), std::move(text), true, std::move(storage));
  co_return co_await std::move(task);
}

asio::awaitable<error_set::VosselCallError> write_read_only(std::filesystem::path repository_path,
                                                            VosselFileWriteArgs args,
                                                            std::optional<std::string> args_text,
                                                            repository::RemoteStorageConnector storage) {
  std::string text = args_text ? std::move(*args_text) : write_args_text(args);
  auto task = run_write(std::move(repository_path), std::move(args), std::move(text), false, std::move(storage));
  co_return co_await std::move(task);
}

}  // namespace vossel::file
