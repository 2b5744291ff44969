#pragma once
// The frame every engine call of the back end runs in: a command log scope,
// a fresh operation context, the call raced against the operation's
// cancellation, and the conversion of a failed status into a `VcsError`.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tw2/vcs/cancellation.hpp"
#include "tw2/vcs/progress_channel.hpp"
#include "tw2/vcs/vcs_error.hpp"
#include "vossel/client/call.hpp"
#include "vossel/client/globals.hpp"

namespace tw2::vossel {

// What the caller lends an operation: its cancellation and its progress.
struct LogScope {
  vcs::CancellationToken cancel;
  std::optional<vcs::ProgressSender> progress;
};

// Whether a call may change the store or the working copy. A cancelled write
// call is awaited before the frame returns, so the engine never works on
// after the operation has reported that it stopped.
//
// `WritesThrough` is a write call that the engine carries to its end once
// begun (a sync, a branch switch), or that only its own checks stop early (a
// push, between its steps): reporting such a call as cancelled after it has
// done its work would have the user do it a second time. One that the
// cancel meets before it starts is not started; one under way hears the
// cancel and is awaited, and its result stands when it completed; a failure
// after the cancel is `Cancelled`.
enum class EngineCallEffect { ReadOnly, Writes, WritesThrough };

// Starts the engine call with the frame's callback. The starter owns the
// call's argument records (the engine operations take them by value), so
// they live until the engine has finished with them.
using EngineCallStarter = std::function<::vossel::client::VosselCall(::vossel::client::VosselEventCallback)>;

// The call's globals: the repository path as display text, the identity
// (empty: none), the local-only flag, store retention while a flow holds a
// StoreRetentionScope for the path (store_retention.hpp); every other member
// zero or empty.
::vossel::client::VosselGlobals build_interface_string_args(const std::filesystem::path& repository,
                                                            std::string identity, bool local_only);

// Paths for an engine call: a path beginning with "/" is kept as it is,
// every other one is joined to `base` first; each is its display text.
std::vector<std::string> build_interface_path_array(const std::vector<std::filesystem::path>& paths,
                                                    const std::filesystem::path& base);

// Metadata entries as the engine takes them: keys, values and one value type
// per entry, always 6 (text).
struct InterfaceMetadataArrays {
  std::vector<std::string> keys;
  std::vector<std::string> values;
  std::vector<std::uint32_t> value_types;
};
inline constexpr std::uint32_t kMetadataTextValueType = 6;
InterfaceMetadataArrays build_interface_metadata_arrays(
    const std::vector<std::pair<std::string, std::string>>& entries);

// Runs one engine call under the log name `name`: the events in arrival
// order on status 0; `Cancelled` when the scope's token is cancelled first
// (events discarded; the engine call is asked to stop, VosselCall::cancel;
// for `WritesThrough` only when the call did not complete);
// otherwise `last_event_message_or_code`. Writes exactly
// one start and one end record. Blocks the calling thread until it returns.
std::expected<std::vector<::vossel::client::VosselEvent>, vcs::VcsError> run_backend_engine_call(
    std::string_view name, const LogScope& log_scope, EngineCallEffect effect, const EngineCallStarter& start);

// As run_backend_engine_call, but a call that fails keeps the events it
// delivered before failing, beside its failure; only `Cancelled` is
// returned as an error.
struct EngineCallRun {
  std::vector<::vossel::client::VosselEvent> events;
  std::optional<vcs::VcsError> error;
};
std::expected<EngineCallRun, vcs::VcsError> run_backend_engine_call_keeping_events(
    std::string_view name, const LogScope& log_scope, EngineCallEffect effect, const EngineCallStarter& start);

}  // namespace tw2::vossel
