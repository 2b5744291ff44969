#pragma once
// The in-process road of a public call (private to this library): path
// preparation, delegation, the call's execution context and event relay, the
// metadata-folder check, the body on the engine runtime, the completion event
// and the drain of the relay before the call resolves.

#include <any>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "vossel/client/call.hpp"
#include "vossel/client/globals.hpp"
#include "vossel/error_set/error_record.hpp"
#include "vossel/repository/call_frame.hpp"

namespace vossel::client::detail {

// What a body hands back: the public record itself.
using Outcome = VosselCallResult;

// The operation's body; gets the absolute repository path.
using CallBody = std::function<asio::awaitable<Outcome>(std::filesystem::path absolute)>;

enum class Road : std::uint8_t {
  Repository,       // the metadata folder must exist before the body runs
  RepositoryLess,   // no path check (creation, storage handles)
};

// What a body keeps until its completion event has been relayed (delivered
// to the caller's callback, or dropped unseen), released then, before the call
// resolves: the storage handle operations' use of their open store, which a
// close waits for. Thread-safe; `lock_` guards `held_`.
class CompletionHolds {
 public:
  void keep(std::shared_ptr<void> value);
  std::vector<std::shared_ptr<void>> take();

 private:
  std::mutex lock_;
  std::vector<std::shared_ptr<void>> held_;
};

struct CallPlan {
  std::string_view span;
  std::uint32_t service_number = 0;
  Road road = Road::Repository;
  bool delegated = true;        // false: in process without delegation
  bool fuse_requested = false;  // a creation or clone asking for FUSE
  std::any arguments;           // the record, for the service route
  std::string args_debug;
  // The trace context of a path that cannot be made absolute (none: the bare
  // failure), for a call that names a folder to make rather than a repository.
  std::string_view path_context = {};
  // false: the call reads no repository path, so `globals.path` is left
  // unresolved and a current directory that cannot be read does not fail it.
  bool reads_path = true;
};

// `holds`: what the body keeps until its completion event has been relayed
// (none: nothing past the body's end).
VosselCall start_call(CallPlan plan, VosselGlobals globals, std::optional<VosselEventCallback> callback,
                      CallBody body, std::shared_ptr<CompletionHolds> holds = nullptr);

// `path` absolute against `working_directory` (else the current directory);
// unchanged when that fails.
std::filesystem::path absolute_call_path(const std::string& path, const std::string& working_directory);
// The same, with the failure to read the folder it is taken against.
std::expected<std::filesystem::path, std::error_code> checked_call_path(const std::string& path,
                                                                        const std::string& working_directory);
// A status or diff path, which the engine would read against the process's
// folder: a relative text is the caller's, so absolute_call_path's; "", "."
// (both the root) and absolute texts stay as given.
std::string root_path_argument(const std::string& path, const std::string& working_directory);

// The record of an engine call frame's outcome, and of a file call's record
// (which is released).
Outcome result_of(const vossel::repository::CallOutcome& outcome);
Outcome result_of(error_set::VosselCallError record);

// Status 9 "Operation not supported: {span} is not available in this build".
Outcome not_available(std::string_view span);
// Status 9 "Operation not supported: {reason}" with one trace frame.
Outcome not_supported(std::string reason);

// Status 3 "invalid arguments: {reason}" with one frame at the caller.
Outcome invalid_arguments(std::string reason);

}  // namespace vossel::client::detail
