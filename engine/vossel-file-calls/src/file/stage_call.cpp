#include "vossel/file_calls/stage_call.hpp"

#include <chrono>
#include <cstdio>
#include <functional>

#include "call_sequence.hpp"
#include "stage_log.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/base/version_text.hpp"
#include "vossel/file_calls/stage_layers.hpp"
#include "vossel/file_calls/stage_move.hpp"
#include "vossel/repository/call_scope.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::file {

namespace {

constexpr const char* kCallLogTarget = "vossel::util";
// Longer lists print as their count: a call may name a whole tree.
constexpr std::size_t kListedPathsLimit = 16;

using Operation = std::function<asio::awaitable<stage::StageResult<void>>(repository::SharedRepository,
                                                                          repository::SharedWriteToken)>;

// The call sequence both public calls share.
asio::awaitable<VosselCallError> run_call(std::string_view span, std::filesystem::path repository_path,
                                          std::string args_text, Operation operation) {
  auto token = co_await repository::acquire_repository_write_token(repository_path);
  if (base::log_enabled(base::kLogInfo)) {
    log_stage_info(kCallLogTarget, base::executing_command_log_text(span));
    log_stage_info(kCallLogTarget, "Command arguments: " + args_text);
  }
  const auto start = std::chrono::steady_clock::now();

  VosselCallError record = error_set::kEmptyErrorRecord;
  auto opened = co_await repository::open_repository_for_call(token, repository_path);
  if (!opened) {
    token.reset();
    record = error_set::make_error_record(error_set::StageError(std::move(opened).error()));
  } else {
    auto result = co_await operation(*opened, token);
    record = convert_call_error(result);
    // The stores are flushed before the token goes: the next writing call
    // opens the stores afresh and must find this call's anchors on disk.
    auto scope = co_await repository::enter_repository_call_scope(std::move(*opened));
    token.reset();
    if (!scope) {
      if (record.code == 0) record = error_set::make_error_record(error_set::StageError(std::move(scope).error()));
    } else {
      repository::release_repository_after_call(std::move(*scope));
    }
  }

  log_finished_command(span, start);
  co_return repository::relay_call_to_service(record);
}

}  // namespace

std::string stage_args_text(const VosselFileStageArgs& args) {
  std::string paths;
  if (args.paths.size() > kListedPathsLimit) {
    paths = "[" + std::to_string(args.paths.size()) + " items...]";
  } else {
    paths = "[";
    for (std::size_t i = 0; i < args.paths.size(); ++i) {
      if (i > 0) paths += ", ";
      paths += quote_call_text(args.paths[i]);
    }
    paths += "]";
  }
  return "VosselFileStageArgs { paths: " + paths + ", case_change: " + std::to_string(args.case_change) +
         ", scan: " + std::to_string(args.scan) + " }";
}

std::string stage_move_args_text(const VosselFileStageMoveArgs& args) {
  return "VosselFileStageMoveArgs { from_path: " + quote_call_text(args.from_path) + ", to_path: " + quote_call_text(args.to_path) +
         " }";
}

asio::awaitable<VosselCallError> stage(std::filesystem::path repository_path, VosselFileStageArgs args) {
  std::string text = stage_args_text(args);
  StageOptions options;
  options.case_change = case_change_from_number(args.case_change);
  options.scan = args.scan != 0 ? 1 : 0;
  // Built as a named value: g++ 12 destroys temporaries of a co_await
  // full-expression twice when they own memory.
  Operation operation = [paths = std::move(args.paths), options](repository::SharedRepository repository,
                                                                repository::SharedWriteToken token)
      -> asio::awaitable<stage::StageResult<void>> {
    auto staged = co_await stage_layer_changes(std::move(repository), std::move(token), paths, options);
    if (!staged) co_return std::unexpected(std::move(staged).error());
    co_return stage::StageResult<void>{};
  };
  VosselCallError record =
      co_await run_call("vossel::file::stage", std::move(repository_path), std::move(text), std::move(operation));
  co_return record;
}

asio::awaitable<VosselCallError> stage_move(std::filesystem::path repository_path, VosselFileStageMoveArgs args) {
  std::string text = stage_move_args_text(args);
  Operation operation = [from = std::move(args.from_path), to = std::move(args.to_path)](
                            repository::SharedRepository repository,
                            repository::SharedWriteToken) -> asio::awaitable<stage::StageResult<void>> {
    co_return co_await stage_move_in_repository(std::move(repository), from, to);
  };
  VosselCallError record =
      co_await run_call("vossel::file::stage_move", std::move(repository_path), std::move(text), std::move(operation));
  co_return record;
}

}  // namespace vossel::file
