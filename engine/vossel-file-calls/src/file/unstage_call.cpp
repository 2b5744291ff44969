#include "vossel/file_calls/unstage_call.hpp"

#include <charconv>
#include <chrono>
#include <cstdio>

#include "stage_log.hpp"
#include "vossel/base/version_text.hpp"
#include "vossel/repository/call_scope.hpp"
#include "vossel/unstage/unstage_run.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::file {

namespace {

constexpr const char* kUnstageCallLogTarget = "vossel::util";
constexpr std::string_view kUnstageSpan = "vossel::file::unstage";

}  // namespace

std::string unstage_args_text(const VosselFileUnstageArgs& args) {
  std::string out = "VosselFileUnstageArgs { paths: [";
  for (std::size_t i = 0; i < args.paths.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (char c : args.paths[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "] }";
}

asio::awaitable<error_set::VosselCallError> unstage(std::filesystem::path repository_path, VosselFileUnstageArgs args,
                                                    realize::LinkServices* link_services) {
  auto token = co_await repository::acquire_repository_write_token(repository_path);
  log_stage_info(kUnstageCallLogTarget, base::executing_command_log_text(kUnstageSpan));
  log_stage_info(kUnstageCallLogTarget, "Command arguments: " + unstage_args_text(args));
  const auto start = std::chrono::steady_clock::now();

  error_set::VosselCallError record = error_set::kEmptyErrorRecord;
  auto opened = co_await repository::open_repository_for_call(token, repository_path);
  if (!opened) {
    token.reset();
    record = error_set::make_error_record(unstage::UnstageError(std::move(opened).error()));
  } else {
    unstage::UnstageRequest request;
    request.paths = std::move(args.paths);
    request.link_services = link_services;
    auto result = co_await unstage::unstage_paths(*opened, std::move(request));
    if (!result) record = error_set::make_error_record(result.error());
    // Flushed before the token goes: the next writing call must find this
    // call's anchor on disk.
    auto scope = co_await repository::enter_repository_call_scope(std::move(*opened));
    token.reset();
    if (!scope) {
      if (record.code == 0) record = error_set::make_error_record(unstage::UnstageError(std::move(scope).error()));
    } else {
      repository::release_repository_after_call(std::move(*scope));
    }
  }

  if (base::log_enabled(base::kLogInfo)) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char elapsed[32];
    const auto end = std::to_chars(elapsed, elapsed + sizeof elapsed, seconds, std::chars_format::fixed, 2).ptr;
    log_stage_info(kUnstageCallLogTarget,
                   "Finished command: " + std::string(kUnstageSpan) + " (" + std::string(elapsed, end) + "s)");
  }
  co_return repository::relay_call_to_service(record);
}

}  // namespace vossel::file
