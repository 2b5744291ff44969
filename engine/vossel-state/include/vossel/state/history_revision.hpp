#pragma once
// Turning the revision specifier of a file-history query (a branch, a
// revision number or a hash signature) into a revision: the placement of the
// call decides which stores the resolution may use, and a failed resolution
// is reported in the file history's error set.
//
// Reads the running task's execution context once, at the start; holds no
// lock.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <string_view>

#include "vossel/error_set/error_sets.hpp"
#include "vossel/state/headers.hpp"
#include "vossel/state/state_errors.hpp"

namespace vossel::state {

// Where a resolution may look.
enum class ResolutionMode : std::uint8_t { LocalAndRemote = 0, RemoteOnly = 1, LocalOnly = 2 };

// The revision resolution of the repository the query runs in: specifier
// text and mode in, the 32-byte revision or an engine error out.
using RevisionSpecifierResolver =
    std::function<asio::awaitable<StateResult<Hash32>>(std::string_view specifier, ResolutionMode mode)>;

// LocalOnly when the running task's context asks for local-only or
// stay-local placement, else RemoteOnly when it asks for remote-only, else
// LocalAndRemote (also without a context).
ResolutionMode history_resolution_mode();

inline constexpr const char* kResolvingHistoryRevision = "resolving the revision to query at";

// The revision `specifier` names. `NotAuthenticated` and `NotAuthorized`
// keep their kind; every other failure becomes `RevisionNotFound` carrying
// the specifier, with the resolution's frames kept. Either way the newest
// frame says "resolving the revision to query at".
asio::awaitable<std::expected<Hash32, error_set::FileHistoryError>> resolve_history_query_revision(
    const RevisionSpecifierResolver& resolve, std::string_view specifier);

}  // namespace vossel::state
