#pragma once
// The records a push is planned with: one `PushTarget` per repository and
// branch it publishes, the target's reconciliation with the server (which
// revisions the server lacks, in the order they go up), the call's switches
// and the engine events of a push.
//
// A target is owned by the push task; a line push borrows it mutably while it
// runs and nothing else touches it then.

#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vossel/branch/branch_records.hpp"
#include "vossel/service_client/revision_service_client.hpp"
#include "vossel/storage/engine_events.hpp"
#include "vossel/storage/event_payloads.hpp"

namespace vossel::branch_push {

using branch::BranchError;
using branch::BranchId;
using branch::BranchResult;
using branch::Hash32;
using branch::RepositoryHandle;
using branch::RepositoryId;
using branch::SharedRepository;

inline constexpr const char* kPushLogTarget = "vossel_revision::branch::push";
inline constexpr const char* kInfoLogTarget = "vossel_revision::branch::info";
inline constexpr const char* kFindLogTarget = "vossel_revision::find";

// Targets reconciled, placed or pushed at once.
inline constexpr std::size_t kPushTaskLimit = 8;
// Iterations of the recording step's history search.
inline constexpr std::size_t kHistorySearchLimit = 500;
// Parent branches a reconciliation follows before it calls the chain a loop:
// the history search's own depth, so no walk of the push goes deeper.
inline constexpr std::size_t kParentChainLimit = kHistorySearchLimit;

enum class TargetKind : std::uint8_t { Link = 0, Layer = 1, Repository = 2 };

// A revision of another repository that a state pins through a link.
struct LinkPin {
  RepositoryId repository{};
  BranchId branch{};
  Hash32 revision{};
  std::uint32_t node = 0;  // the link's node in the pinning revision's state
  bool operator==(const LinkPin&) const = default;
};

// One revision to upload. Entries `on_line` are pushed one by one; the
// others belong to lines merged into the pushed line and are only uploaded.
struct LineEntry {
  Hash32 revision{};
  Hash32 parent{};
  Hash32 second_parent{};  // zero unless the revision is a merge
  std::vector<LinkPin> links;
  bool on_line = true;
  bool is_merge() const;
};

// What a reconciliation found for one target.
struct Reconciliation {
  service_client::RemoteBranchRecord remote_branch{};  // zero and clear: unknown to the server
  std::vector<Hash32> revisions_to_push;               // newest first
  std::vector<Hash32> remote_only;                     // of every walked branch
  bool diverged = false;
  std::optional<Hash32> base;
  std::vector<LineEntry> line;      // upload order: merged lines, then the pushed line oldest first
  std::set<Hash32> planned;         // every entry's revision
  bool remote_known() const;        // the server has a record of the branch
};

struct PushTarget {
  SharedRepository repository;
  BranchId branch{};
  TargetKind kind = TargetKind::Repository;
  // A layer's or link's path in the repository that holds it, one component
  // after the other from the holder inwards; empty for the repository.
  std::vector<std::string> path;
  Hash32 revision{};
  Reconciliation reconciliation;
  std::vector<Hash32> pinned;                           // revisions other targets' links pin
  std::vector<std::pair<std::size_t, Hash32>> depends;  // (target index, revision) it links to
  std::size_t next_unwalked = 0;
  // Written by the line push: the revision the server's branch now stands on
  // and whether the server merged the last push.
  Hash32 expected_parent{};
  bool server_merged = false;
};

// The call's switches, read from the execution context once: `dry_run`;
// `force` (the context's force switch); `remote_reads` (its remote-only
// placement: listings ask the server); `skip_info_query` (local-only: branch
// info asks no server); the progress interval (0: 100 ms, 1 to 10: 10 ms)
// and the reporting level (the event level).
struct PushSwitches {
  bool dry_run = false;
  bool force = false;
  bool remote_reads = false;
  bool skip_info_query = false;
  std::uint32_t progress_interval_ms = 100;
  std::uint32_t reporting_level = 0;
  static PushSwitches current();
};

// What a push needs beyond the repository handles: the repository
// metadata on the server (its default branch), the layers and the
// repositories links open. The call frame wires the real ones.
struct PushServices {
  // The repository's default branch as the server's repository metadata
  // records it; failures carry their own context.
  std::function<asio::awaitable<BranchResult<BranchId>>(const RepositoryHandle&)> default_branch;
  struct Layer {
    SharedRepository repository;
    Hash32 revision{};
    std::vector<std::string> path;
  };
  // The repository's layers; empty: it has none.
  std::function<asio::awaitable<BranchResult<std::vector<Layer>>>(const RepositoryHandle&)> layers;
  // The repository a link pins revisions of; empty: links are not followed
  // and a revision that pins one fails the push.
  std::function<asio::awaitable<BranchResult<SharedRepository>>(const RepositoryId&)> open_linked;
};

// --- Events ----------------------------------------------------------------

inline constexpr std::uint32_t kPushLineEvent = 65;
inline constexpr std::uint32_t kReparentStartEvent = 66;
inline constexpr std::uint32_t kReparentStoredEvent = 67;
inline constexpr std::uint32_t kUploadStartEvent = 68;
inline constexpr std::uint32_t kUploadProgressEvent = 69;
inline constexpr std::uint32_t kUploadEndEvent = 70;
inline constexpr std::uint32_t kRemoteBranchCreateEvent = 71;
inline constexpr std::uint32_t kRemoteBranchCreatedEvent = 72;
inline constexpr std::uint32_t kRevisionContentPushedEvent = 73;
inline constexpr std::uint32_t kRevisionRenumberedEvent = 74;
inline constexpr std::uint32_t kRevisionLatestEvent = 75;
inline constexpr std::uint32_t kPushReportEvent = 232;

// Event 65. `first_text` is the target's kind word ("repository", "layer",
// "link"), `second_text` its path; the counts are the revisions to push and
// the server's revisions the local line lacks.
struct PushLineEvent {
  storage::EventText first_text;
  RepositoryId repository{};
  BranchId branch{};
  storage::EventText second_text;
  Hash32 base{};
  Hash32 revision{};
  std::uint64_t to_push = 0;
  std::uint64_t remote_only = 0;
  std::uint8_t up_to_date = 0;
  std::uint8_t same_branch = 0;
  std::uint8_t link = 0;
  std::uint8_t layer = 0;
};

// Event 66: a revision is put onto another parent (`stored` is zero).
struct PushRevisionEvent {
  RepositoryId repository{};
  BranchId branch{};
  Hash32 revision{};
  Hash32 parent{};
  Hash32 stored{};
};

// Event 67: the reparented revision as stored.
struct ReparentStoredEvent {
  RepositoryId repository{};
  BranchId branch{};
  Hash32 stored{};
};

// Event 73: a revision's content is on the server; `remote_latest` is the
// server's latest of the branch it goes onto.
struct RevisionContentPushedEvent {
  RepositoryId repository{};
  BranchId branch{};
  Hash32 revision{};
  Hash32 remote_latest{};
};

// Events 71 and 72 (`latest` zero for 71).
struct RemoteBranchCreateEvent {
  RepositoryId repository{};
  BranchId branch{};
  Hash32 latest{};
};

// Events 74 and 75.
using RenumberedRevisionEvent = storage::RenumberedRevisionEvent;
using PushedRevisionEvent = storage::PushedRevisionEvent;

// Events 68, 69, 70.
using FragmentUploadStartEvent = storage::FragmentUploadStartEvent;
using FragmentUploadProgressEvent = storage::FragmentUploadProgressEvent;
using FragmentUploadEndEvent = storage::FragmentUploadEndEvent;

// Event 232.
using PushStatisticsEvent = storage::PushStatisticsEvent;

void emit_push_event(std::uint32_t kind, std::any payload);

// Sends event 65 for `target`.
void announce_push_line(const PushTarget& target);

std::string hex32(const Hash32& value);
bool is_zero(const Hash32& value);
bool is_zero(const BranchId& value);

// A branch error of the catch-all kind from a fixed text.
BranchError make_branch_error_from_text(std::string text,
                                        std::source_location loc = std::source_location::current());

}  // namespace vossel::branch_push
