#pragma once
// The engine's own unstage for the tests, run as the client interface runs
// its calls (the engine's main runtime, a local-only execution context, the
// engine's repository call frame), for the call it does not offer yet.

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <future>
#include <memory>

#include "change_fixture.hpp"
#include "vossel/base/runtime.hpp"
#include "vossel/interface/process_setup.hpp"
#include "vossel/repository/call_frame.hpp"
#include "vossel/storage/context_carry.hpp"
#include "vossel/storage/execution_context.hpp"
#include "vossel/unstage/unstage_run.hpp"

namespace tw2::vossel::change_test {

// Unstages the record's paths ("" names the whole working copy) with the
// engine itself; the status and a completion event go to `callback`.
inline client::VosselCall engine_unstage(const EngineCallRecord& record, client::VosselEventCallback callback) {
  const auto* args = std::any_cast<change_engine::VosselFileUnstageArgs>(&record.arguments);
  const fs::path root = record.globals.path;
  std::vector<std::string> paths;
  for (const auto& p : args ? args->paths : std::vector<std::string>{}) paths.push_back(p.empty() ? root.string() : p);
  auto context = ::vossel::interface::make_execution_context();
  context->local_only = true;
  ::vossel::repository::CallBody body =
      [paths](::vossel::repository::SharedRepository repository) -> asio::awaitable<::vossel::repository::CallOutcome> {
    auto done = co_await ::vossel::unstage::unstage_paths(std::move(repository), ::vossel::unstage::UnstageRequest{paths, {}, nullptr});
    co_return ::vossel::repository::outcome_of(done);
  };
  const ::vossel::base::RuntimeHandle runtime = ::vossel::base::main_runtime_handle();
  auto future = asio::co_spawn(
      ::vossel::storage::ExecutionContextExecutor(asio::any_io_executor(runtime.executor()), context),
      ::vossel::repository::run_repository_call("vossel::file::unstage", root, ::vossel::repository::CallForm::Writing,
                                                "", body),
      asio::use_future);
  const ::vossel::repository::CallOutcome outcome = future.get();
  return resolved_call(callback, outcome.code, {}, outcome.message.value_or(""));
}

}  // namespace tw2::vossel::change_test
