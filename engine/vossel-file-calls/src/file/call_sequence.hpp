#pragma once
// The sequence of a public file call that the staging calls do not share:
// log the command and its arguments, open the repository (for reading, or
// for writing under its write token), run the body, give the handle up, log
// "Finished command: ..." with the elapsed seconds and relay the record.

#include <asio/awaitable.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "stage_log.hpp"
#include "vossel/base/version_text.hpp"
#include "vossel/error_set/error_record.hpp"
#include "vossel/repository/call_scope.hpp"
#include "vossel/repository/open_repository.hpp"

namespace vossel::file {

// "Finished command: {name} ({seconds}s)", seconds with two decimals since
// `start`; only built when information lines are logged.
inline void log_finished_command(std::string_view name, std::chrono::steady_clock::time_point start) {
  if (!base::log_enabled(base::kLogInfo)) return;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // to_chars: printf would take the process locale's decimal comma.
  char elapsed[32];
  const auto end = std::to_chars(elapsed, elapsed + sizeof elapsed, seconds, std::chars_format::fixed, 2).ptr;
  log_stage_info("vossel::util", "Finished command: " + std::string(name) + " (" + std::string(elapsed, end) + "s)");
}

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

// The body gives the finished call record (0 on success).
using CallBody = std::function<asio::awaitable<error_set::VosselCallError>(repository::SharedRepository)>;

inline asio::awaitable<error_set::VosselCallError> run_file_call(std::string_view name,
                                                                 std::filesystem::path repository_path,
                                                                 std::string args_text, bool writes, CallBody body) {
  constexpr const char* kTarget = "vossel::util";
  repository::SharedWriteToken token;
  if (writes) token = co_await repository::acquire_repository_write_token(repository_path);
  log_stage_info(kTarget, base::executing_command_log_text(name));
  log_stage_info(kTarget, "Command arguments: " + args_text);
  const auto start = std::chrono::steady_clock::now();

  error_set::VosselCallError record = error_set::kEmptyErrorRecord;
  repository::RepositoryResult<repository::SharedRepository> opened =
      std::unexpected(repository::RepositoryError::internal("not opened"));
  if (writes) {
    auto opening = repository::open_repository_for_call(token, repository_path);
    opened = co_await std::move(opening);
  } else {
    auto opening = repository::open_repository_for_reading(repository_path);
    opened = co_await std::move(opening);
  }
  if (!opened) {
    record = error_set::make_error_record(opened.error());
  } else {
    record = co_await body(*opened);
    auto scope = co_await repository::enter_repository_call_scope(std::move(*opened));
    if (!scope) {
      if (record.code == 0) record = error_set::make_error_record(scope.error());
    } else {
      repository::release_repository_after_call(std::move(*scope));
    }
  }
  token.reset();

  log_finished_command(name, start);
  co_return repository::relay_call_to_service(record);
}


}  // namespace vossel::file
