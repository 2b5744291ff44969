#pragma once
// Two history walks of the local store: "local-head" turns "HEAD" into the
// newest local revision, "ancestors-from" lists the revisions reachable from
// a revision. Both block the calling thread; entries have `local` set and
// `on_server` clear, in the engine's order (newest first), unsorted.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vossel/read_context.hpp"
#include "tw2/vossel/shared.hpp"
#include "vossel/client/revision.hpp"

namespace tw2::vossel {

inline constexpr std::string_view kNoRevisionsToResolveHead = "cannot resolve HEAD: repository has no revisions";

// A text other than exactly "HEAD" is returned as it is, without an engine
// call or a log record. "HEAD": a walk of length 1 from the current head
// (log name "local-head"); the first entry's identifier, or `Internal`
// "cannot resolve HEAD: repository has no revisions" when there is none.
std::expected<std::string, vcs::VcsError> backend_local_head(const BackendReadContext& context,
                                                             std::string_view revision);

// The walk from `start` (log name "ancestors-from"), length `limit` or 0
// (the engine's default) when none. An empty walk is an empty list.
std::expected<std::vector<HistoryEntry>, vcs::VcsError> backend_ancestors_from(
    const BackendReadContext& context, std::string_view start, std::optional<std::uint32_t> limit);

// The records the two walks hand the engine.
::vossel::client::revision::VosselRevisionHistoryArgs local_head_history_args();
::vossel::client::revision::VosselRevisionHistoryArgs ancestors_history_args(std::string_view start,
                                                                           std::optional<std::uint32_t> limit);

}  // namespace tw2::vossel
