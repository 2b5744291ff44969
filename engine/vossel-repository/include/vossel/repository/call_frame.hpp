#pragma once
// The engine call frame: every public operation on an existing working copy
// runs its body inside it. In order: the writing form takes the write token
// of the path (write_token.hpp) and keeps it to the end; "Executing command:
// {span} {version}" and "Command arguments: {args}" are logged (information
// level, target "vossel::util"); the repository is opened (open_repository.hpp,
// AccessMode::Write or Read); the body runs; its result becomes the call
// outcome; the modified-time record buckets it changed are written
// (call_scope.hpp); the stores are flushed (immutable, then mutable) and, with store
// retention on, kept open for the retention delay; the handle is released
// (an error line when something still holds it); "Finished command: {span}
// ({seconds}s)" is logged; a failure is logged at level 5 with its trace; the
// outcome is sent as event 2 and its code returned.
//
// The writing form waits for its flush before it gives up the token: a
// flush that fails makes a successful body's call fail with "Failed to flush
// stores to disk" (after a failed body it is only logged), so no
// caller is told that writes which never reached the disk succeeded. The
// reading form flushes in the background (what a reader leaves in the stores
// are caches) and only logs a failure.
//
// Must run inside an engine call (an ExecutionContext installed).

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vossel/error_set/error_record.hpp"
#include "vossel/repository/open_repository.hpp"

namespace vossel::repository {

inline constexpr const char* kUtilLogTarget = "vossel::util";
inline constexpr std::uint32_t kCallOutcomeEvent = 2;
inline constexpr const char* kCallFlushContext = "Failed to flush stores to disk";

// What a finished call hands back: code 0 without message or trace on
// success, else the code of the error's kind (-1 for `Internal`), its text
// and its trace frames. Also the payload of event 2.
struct CallOutcome {
  std::int32_t code = 0;
  std::optional<std::string> message;
  std::vector<error_set::Location> trace;

  bool ok() const { return code == 0; }
};

template <error_set::AnyErrorSet Set>
CallOutcome outcome_of_error(const Set& error) {
  return CallOutcome{error.code(), error.display(), error.trace().locations};
}

// The outcome of a body's result (its value is dropped).
template <class T, error_set::AnyErrorSet Set>
CallOutcome outcome_of(const std::expected<T, Set>& result) {
  if (result) return CallOutcome{};
  return outcome_of_error(result.error());
}

// The outcome as the client interface's record (the caller frees it).
error_set::VosselCallError to_error_record(const CallOutcome& outcome);

enum class CallForm { Writing, Reading };

using CallBody = std::function<asio::awaitable<CallOutcome>(SharedRepository)>;

// Runs `body` in the frame for the working copy at `repository_path`.
// `args_debug` is the argument record's debug form.
asio::awaitable<CallOutcome> run_repository_call(std::string_view span_name, std::filesystem::path repository_path,
                                                 CallForm form, std::string args_debug, CallBody body);

// The frame's last step, shared with the operations that make their
// repository themselves: logs a failure at level 5 (message, then "\n  at "
// and each frame) unless the call's entry logs it (entry_logs_failure),
// sends event 2 and returns the code.
std::int32_t relay_call_outcome(const CallOutcome& outcome);

// How long the stores outlive the running call: a delay when the call's
// context asks for store retention or VOSSEL_STORE_RETAIN is on (the
// context's seconds, 10 when it gives 0), else none.
std::optional<std::chrono::seconds> store_retention_delay();

// Keeps `stores` open for `delay` in a background task. Unless
// VOSSEL_STORE_RETAIN is on, the task also joins the store locks this
// process holds at the time of the call, so that a call within the delay
// finds them held and current instead of taking the lock files afresh
// (which makes the stores read every group again). The task is detached:
// nobody waits for it, a drain of the background tasks neither.
void start_store_keep_alive(store_handles::RepositoryStores stores, std::chrono::seconds delay);

// The frame's background step: flushes the stores (immutable, then mutable)
// as a background task that holds `token` until it ends; failures are logged.
void start_post_call_flush(store_handles::RepositoryStores stores, SharedWriteToken token);

}  // namespace vossel::repository
