/*
 * Offers staging and staged moves as writing repository calls. Each has a short form that renders
 * its arguments to text and a longer one that takes the text ready-made; the short form calls the
 * longer. The longer form packs its arguments into an operation, and run_call wraps that in a body
 * which passes the repository and its write token on and turns the result into an outcome.
 */
#include "vossel/file_calls/stage_call.hpp"

#include <functional>

#include "call_sequence.hpp"
#include "vossel/file_calls/stage_layers.hpp"
#include "vossel/file_calls/stage_move.hpp"
#include "vossel/repository/call_frame.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::file {

namespace {

using Operation = std::function<asio::awaitable<stage::StageResult<void>>(repository::SharedRepository,
                                                                          repository::SharedWriteToken)>;

// Both public calls run in the writing form of the engine call frame.
asio::awaitable<VosselCallError> run_call(std::string_view span, std::filesystem::path repository_path,
                                          std::string args_text, Operation operation) {
  // The body owns the operation, and the operation owns the paths: a coroutine lambda reads its
  // captures from the closure, so both have to last until the awaited work is done.
  repository::CallBody body = [operation = std::move(operation)](
                                  repository::SharedRepository repository) -> asio::awaitable<repository::CallOutcome> {
    // Copied out first: repository is moved in the next statement, and since argument order is
    // unspecified, reading the token there could go through an emptied pointer.
    repository::SharedWriteToken token = repository->write_token;
    auto result = co_await operation(std::move(repository), std::move(token));
    co_return repository::outcome_of(result);
  };
  auto running = repository::run_repository_call(span, std::move(repository_path), repository::CallForm::Writing,
                                                 std::move(args_text), std::move(body));
  const repository::CallOutcome outcome = co_await std::move(running);
  co_return repository::to_error_record(outcome);
}

}  // namespace

// The numbers are shown as the caller gave them, before stage turns them into options: a scan of 5
// reads as 5 here.
std::string stage_args_text(const VosselFileStageArgs& args) {
  return "VosselFileStageArgs { paths: " + listed_call_paths(args.paths) + ", case_change: " + std::to_string(args.case_change) +
         ", scan: " + std::to_string(args.scan) + " }";
}

std::string stage_move_args_text(const VosselFileStageMoveArgs& args) {
  return "VosselFileStageMoveArgs { from_path: " + quote_call_text(args.from_path) + ", to_path: " + quote_call_text(args.to_path) +
         " }";
}

asio::awaitable<VosselCallError> stage(std::filesystem::path repository_path, VosselFileStageArgs args) {
  std::string text = stage_args_text(args);
  VosselCallError record = co_await stage(std::move(repository_path), std::move(args), std::move(text));
  co_return record;
}

asio::awaitable<VosselCallError> stage(std::filesystem::path repository_path, VosselFileStageArgs args,
                                       std::string text) {
  StageOptions options;
  options.case_change = case_change_from_number(args.case_change);
  // Any nonzero scan counts as 1, so 5 becomes 1. A 0 can still turn into 1 later, when
  // stage_layer_changes finds staging forced.
  options.scan = args.scan != 0 ? 1 : 0;
  // Built as a named value: g++ 12 destroys temporaries of a co_await
  // full-expression twice when they own memory.
  Operation operation = [paths = std::move(args.paths), options](repository::SharedRepository repository,
                                                                repository::SharedWriteToken token)
      -> asio::awaitable<stage::StageResult<void>> {
    // Success carries the address of the resulting state, which is dropped here, since the
    // operation reports just success or an error.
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
  VosselCallError record = co_await stage_move(std::move(repository_path), std::move(args), std::move(text));
  co_return record;
}

asio::awaitable<VosselCallError> stage_move(std::filesystem::path repository_path, VosselFileStageMoveArgs args,
                                            std::string text) {
  // The move itself takes no token, but the unnamed parameter keeps it in the coroutine frame
  // until the move is done.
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
