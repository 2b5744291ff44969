#include "vossel/file_calls/unstage_call.hpp"

#include "call_sequence.hpp"
#include "link_folders.hpp"

#include "vossel/repository/call_frame.hpp"
#include "vossel/unstage/unstage_run.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::file {

namespace {

constexpr std::string_view kUnstageSpan = "vossel::file::unstage";

}  // namespace

std::string unstage_args_text(const VosselFileUnstageArgs& args) {
  return "VosselFileUnstageArgs { paths: " + listed_call_paths(args.paths) + " }";
}

asio::awaitable<error_set::VosselCallError> unstage(std::filesystem::path repository_path, VosselFileUnstageArgs args,
                                                    realize::LinkServices* link_services) {
  std::string text = unstage_args_text(args);
  repository::CallBody body = [paths = std::move(args.paths), link_services](
                                  repository::SharedRepository repository) -> asio::awaitable<repository::CallOutcome> {
    unstage::UnstageRequest request;
    request.paths = paths;
    request.link_services = link_services;
    std::unique_ptr<link::LinkFolderSync> own_folders;
    if (request.link_services == nullptr) {
      own_folders = repository_link_folders(*repository);
      request.link_services = own_folders.get();
    }
    auto result = co_await unstage::unstage_paths(std::move(repository), std::move(request));
    co_return repository::outcome_of(result);
  };
  auto running = repository::run_repository_call(kUnstageSpan, std::move(repository_path),
                                                 repository::CallForm::Writing, std::move(text), std::move(body));
  const repository::CallOutcome outcome = co_await std::move(running);
  co_return repository::to_error_record(outcome);
}

}  // namespace vossel::file
