/*
 * Fixes the settings the change operations share: how their globals are built, which effect an
 * engine call is declared with, and a scope for work that must not be cancelled.
 */
#include "change_support.hpp"

#include "tw2/vossel/offline.hpp"

namespace tw2::vossel {

::vossel::client::VosselGlobals change_globals(const std::filesystem::path& root, const std::string& identity) {
  return build_interface_string_args(root, identity, call_must_run_local_only(root));
}

std::expected<std::vector<::vossel::client::VosselEvent>, vcs::VcsError> run_change_engine_call(
    std::string_view name, const LogScope& log_scope, const EngineCallStarter& start) {
  return run_backend_engine_call(name, log_scope, EngineCallEffect::Writes, start);
}

std::expected<std::vector<::vossel::client::VosselEvent>, vcs::VcsError> run_carried_engine_call(
    std::string_view name, const LogScope& log_scope, const EngineCallStarter& start) {
  return run_backend_engine_call(name, log_scope, EngineCallEffect::WritesThrough, start);
}

// The token is newly made and shared with nobody, so no caller can cancel through it.
LogScope uncancellable_scope() { return LogScope{vcs::CancellationToken(), std::nullopt}; }

}  // namespace tw2::vossel
