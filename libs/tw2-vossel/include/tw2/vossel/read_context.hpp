#pragma once
// What a caller lends the back end's read operations for one call: the
// project folder, the identity passed in every call's globals, and the log
// scope (cancellation and progress).

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/vossel/call_frame.hpp"
#include "vossel/client/globals.hpp"

namespace tw2::vossel {

struct BackendReadContext {
  std::filesystem::path repository_path;
  std::string identity;  // empty: none
  LogScope log_scope;
};

// The standard `globals` of a call: the context's path and identity, and
// the local-only flag when the repository has no usable server (or the
// calling thread's local-only scope says so).
::vossel::client::VosselGlobals read_globals(const BackendReadContext& context);

// The engine's listing of one path at a resolved revision (the call
// "dump-for-path", depth 0, with `globals`): the path's own node, named by
// its last component, and a folder's children below it.
std::expected<std::vector<::vossel::client::VosselEvent>, vcs::VcsError> dump_path_at_revision(
    const BackendReadContext& context, const ::vossel::client::VosselGlobals& globals, const std::string& revision,
    std::string_view path);

// The all-zero revision: exactly 64 "0" characters; it means no revision.
bool is_all_zero_revision(std::string_view revision);

}  // namespace tw2::vossel
