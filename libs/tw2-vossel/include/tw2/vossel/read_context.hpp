#pragma once
// What a caller lends the back end's read operations for one call: the
// project folder, the identity passed in every call's globals, and the log
// scope (cancellation and progress).

#include <filesystem>
#include <string>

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

// The all-zero revision: exactly 64 "0" characters; it means no revision.
bool is_all_zero_revision(std::string_view revision);

}  // namespace tw2::vossel
