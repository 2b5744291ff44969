#include "vossel/file_calls/write_call.hpp"

#include <utility>

#include "call_sequence.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::file {

namespace {

std::string optional_text(const std::optional<std::string>& text) {
  return text ? "Some(" + quote_call_text(*text) + ")" : "None";
}

asio::awaitable<error_set::VosselCallError> run_write(std::filesystem::path repository_path, VosselFileWriteArgs args,
                                                      bool write_access) {
  std::string text = write_args_text(args);
  CallBody body = [args = std::move(args), write_access](
                      repository::SharedRepository repository) -> asio::awaitable<repository::CallOutcome> {
    auto task = file_ops::write_file_to_destination(args, write_access, std::move(repository));
    auto written = co_await std::move(task);
    if (!written) co_return repository::outcome_of_error(written.error());
    co_return repository::CallOutcome{};
  };
  auto call = run_file_call("vossel::file::write", std::move(repository_path), std::move(text), write_access,
                            std::move(body));
  error_set::VosselCallError record = co_await std::move(call);
  co_return record;
}

}  // namespace

std::string write_args_text(const VosselFileWriteArgs& args) {
  return "VosselFileWriteArgs { address: " + optional_text(args.address) + ", path: " + optional_text(args.path) +
         ", revision: " + optional_text(args.revision) + ", output: " + quote_call_text(args.output) + " }";
}

asio::awaitable<error_set::VosselCallError> write(std::filesystem::path repository_path, VosselFileWriteArgs args) {
  auto task = run_write(std::move(repository_path), std::move(args), true);
  co_return co_await std::move(task);
}

asio::awaitable<error_set::VosselCallError> write_read_only(std::filesystem::path repository_path,
                                                            VosselFileWriteArgs args) {
  auto task = run_write(std::move(repository_path), std::move(args), false);
  co_return co_await std::move(task);
}

}  // namespace vossel::file
