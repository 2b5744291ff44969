#pragma once
// The revision list of the history and timeline views: the local history,
// a live query of the server's history bounded to 3 seconds, and the
// project's persisted server heads. Every entry says whether the revision is
// local, on the server, or both. Blocks the calling thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vossel/read_context.hpp"
#include "tw2/vossel/revision_walks.hpp"
#include "tw2/vossel/shared.hpp"
#include "vossel/client/revision.hpp"

namespace tw2::vossel {

struct HistoryQuery {
  std::optional<std::string> branch;
  std::optional<std::string> revision;  // ignored when a branch is given
  std::optional<std::uint32_t> length;
};

// The server walk: `backend_history_remote` unless a request brings its own
// (the engine answers a remote-only history from no server in this build).
using ServerHistoryWalk = std::function<std::expected<std::vector<HistoryEntry>, vcs::VcsError>(
    const BackendReadContext& context, const HistoryQuery& query)>;

struct HistoryRequest {
  std::optional<std::uint32_t> limit;  // of the final list; also the ancestors walk's
  // The newest entries of the final list left out of the answer; the walks
  // still cover them, since the merge of the local and the server's walk
  // decides what the newest entries are.
  std::uint32_t offset = 0;
  BackendReadContext context;          // the identity is the environment's, read once by the caller
  std::map<std::string, std::string> remote_heads;  // branch id (32 hex) → newest revision on the server
  HistoryQuery query;
  // The live query's limit (3 s; shorter in tests).
  std::chrono::milliseconds remote_deadline{3000};
  ServerHistoryWalk server_walk;  // empty: `backend_history_remote`
  // Whether the project works offline; empty: the repository's local-only test.
  std::function<bool(const std::filesystem::path&)> works_offline;
};

inline constexpr std::string_view kHistoryRemoteTimedOut =
    "vossel history: live remote query timed out; using persisted remote state only";
inline constexpr std::string_view kHistoryRemoteFailed =
    "vossel history: live remote query failed; using persisted remote state only";
inline constexpr std::string_view kKnownRemoteHeadUnresolvable =
    "vossel history: known remote head not locally resolvable";

// The arguments of both walks: a branch, or else the revision; date 0; the
// query's length or 0.
::vossel::client::revision::VosselRevisionHistoryArgs history_query_args(const HistoryQuery& query);

// The local and the server's walk merge through `merge_revision_walks`: the
// server's flag is `on_server`, the order the revision number.
template <>
struct RevisionWalkFields<HistoryEntry> {
  static constexpr auto id = &HistoryEntry::identifier;
  static constexpr auto time = &HistoryEntry::timestamp;
  static constexpr auto order = &HistoryEntry::number;
  static constexpr auto local = &HistoryEntry::local;
  static constexpr auto remote = &HistoryEntry::on_server;
};

// "history-remote": the same walk answered by the server only.
std::expected<std::vector<HistoryEntry>, vcs::VcsError> backend_history_remote(const BackendReadContext& context,
                                                                               const HistoryQuery& query);

// The local walk ("history") fails the operation, but for a branch that is
// not here (status 87) while the project is online: the server's listing
// then names it by id and the server's walk of that id, within the live
// query's limit, is the result (its failure leaves the local one). Everything
// else degrades:
// an unresolvable known head is a debug record, an offline project skips the
// server walk silently, a failed or late server walk is a warning. A
// cancelled scope ends the operation `Cancelled`, whichever walk it stops.
std::expected<std::vector<HistoryEntry>, vcs::VcsError> backend_history(const HistoryRequest& request);

}  // namespace tw2::vossel
