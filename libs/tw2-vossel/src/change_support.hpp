#pragma once
// Small pieces every change operation shares (not part of the library's
// contract).

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vossel/call_frame.hpp"
#include "tw2/vossel/change_engine_entries.hpp"
#include "vossel/client/call.hpp"
#include "vossel/client/globals.hpp"

namespace tw2::vossel {

// The standard `globals` record: root, identity, and the local-only flag
// from the calling thread's local-only decision.
::vossel::client::VosselGlobals change_globals(const std::filesystem::path& root, const std::string& identity);

// One engine call that changes the working copy or the store: a cancelled
// call is awaited before the frame returns.
std::expected<std::vector<::vossel::client::VosselEvent>, vcs::VcsError> run_change_engine_call(
    std::string_view name, const LogScope& log_scope, const EngineCallStarter& start);

// The same for a call the engine carries to its end once begun
// (EngineCallEffect::WritesThrough): its completed work is never reported
// as cancelled.
std::expected<std::vector<::vossel::client::VosselEvent>, vcs::VcsError> run_carried_engine_call(
    std::string_view name, const LogScope& log_scope, const EngineCallStarter& start);

// The status entry state of a conflicted path.
inline constexpr std::uint8_t kConflictedStateCode = 8;

// A scope that nothing cancels and that sends no progress: the steps that
// put a working copy back after a cancellation run under it.
LogScope uncancellable_scope();

}  // namespace tw2::vossel
