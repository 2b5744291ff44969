/*
 * Rebuilds the branch list: it reads the local branches, adds those only the server has, fills in
 * each head's author and time, sorts the result and hands it to the service. A failed local
 * listing ends the load with its error and no update. A server listing that fails or runs late
 * does not: the remote heads the service already holds are used instead. Head metadata comes from
 * a cache first and from the engine otherwise.
 */
#include "tw2/vossel/read_branch_reload.hpp"

#include <algorithm>
#include <future>
#include <set>
#include <thread>
#include <utility>

#include "tw2/git/text.hpp"
#include "tw2/vossel/read_revision.hpp"
#include "vossel/client/events.hpp"

namespace tw2::vossel {

namespace {

using BranchRows = std::expected<std::vector<BranchEntry>, vcs::VcsError>;

// The server listing on a thread of its own; at the deadline its token is
// cancelled and the thread joined, so the reload never waits past it. The
// gate's probe of a marked server is given up at the same deadline: the
// token does not reach it.
std::optional<BranchRows> remote_rows_within(const BackendReadContext& context, std::chrono::milliseconds limit) {
  // A child token, so the cancel at the deadline is aimed at this listing and not at the caller's
  // own token.
  const vcs::CancellationToken token = context.log_scope.cancel.child_token();
  BackendReadContext listing{context.repository_path, context.identity, LogScope{token, std::nullopt}};
  std::promise<BranchRows> promise;
  std::future<BranchRows> answer = promise.get_future();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::thread lister([&] {
    // Starting the thread uses up part of the limit, so the time left is measured again here and
    // kept from going negative.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    promise.set_value(backend_branch_list_remote(listing, std::max(left, std::chrono::milliseconds(0))));
  });
  const bool in_time = answer.wait_until(deadline) == std::future_status::ready;
  if (!in_time) token.cancel();
  // The thread uses this function's locals by reference, so it must be joined before any return.
  lister.join();
  // An answer that arrives between the deadline and the join is dropped. None means too late,
  // while a listing that failed in time comes back as an error inside the optional.
  if (!in_time) return std::nullopt;
  return answer.get();
}

}  // namespace

// A later matching entry overwrites an earlier one, and entries of the wrong type are passed over.
// None is returned only when neither value was found, so one of the two may still be missing.
std::optional<RevisionMetadata> revision_metadata_from_events(std::span<const VosselEvent> events) {
  RevisionMetadata found;
  for (const VosselEvent& event : events) {
    if (event.kind != kMetadataEntryKind) continue;
    const auto* entry = event.payload_as<::vossel::client::MetadataEntry>();
    if (entry == nullptr) continue;
    using ::vossel::client::MetadataValueType;
    if (entry->key == "timestamp" && entry->type == MetadataValueType::U64) {
      found.time = floor_seconds_from_millis(static_cast<std::int64_t>(entry->number));
    } else if (entry->key == "created-by" && entry->type == MetadataValueType::Text && !entry->bytes.empty()) {
      // Written by other clients; the list reaches the page as JSON, whose
      // writer refuses a text that is not UTF-8 and would drop the whole list.
      const std::string_view bytes(reinterpret_cast<const char*>(entry->bytes.data()), entry->bytes.size());
      found.creator = git::utf8_lossy(bytes);
    }
  }
  if (!found.creator && !found.time) return std::nullopt;
  return found;
}

BranchInfo branch_info_of(const BranchEntry& row, const std::optional<std::map<std::string, std::string>>& remote_heads,
                          const std::optional<RevisionMetadata>& metadata) {
  BranchInfo info;
  info.name = row.name;
  info.is_current = row.flag;
  info.is_remote = row.kind != 0;
  // Time and creator fall back separately: metadata holding only a creator still takes its date
  // from the row.
  info.last_commit_date = (metadata && metadata->time) ? *metadata->time : row.timestamp;
  if (metadata && metadata->creator) {
    info.last_commit_name = *metadata->creator;
  } else if (!row.detail.empty()) {
    info.last_commit_name = row.detail;
  }
  info.id = row.id;
  // An empty or all-zero id names no revision, so the head stays unset.
  if (!row.latest.empty() && row.latest.find_first_not_of('0') != std::string::npos) info.head = row.latest;
  // Branches are matched by id, not by name, so a rename on one side keeps the link. Without
  // remote heads, upstream and out_of_sync are left at their defaults.
  if (remote_heads) {
    auto it = remote_heads->find(row.id);
    if (it != remote_heads->end()) {
      info.upstream = row.name;
      info.out_of_sync = it->second != row.latest;
    }
  }
  info.is_merged_to_current = false;
  return info;
}

// The current branch comes first, then names in byte order, so "Z" sorts before "a". Equal names
// keep the order in which they were loaded, local before server.
void sort_branch_infos(std::vector<BranchInfo>& branches) {
  std::stable_sort(branches.begin(), branches.end(), [](const BranchInfo& a, const BranchInfo& b) {
    if (a.is_current != b.is_current) return a.is_current;
    return a.name < b.name;
  });
}

std::expected<void, vcs::VcsError> load_branches(VosselServiceHooks& service, const LogScope& log_scope,
                                                 std::chrono::milliseconds remote_limit) {
  // Taken before anything is read and passed back with the result, so it marks when this load
  // began, not when it ended.
  const std::uint64_t ticket = service.begin_branch_load();
  const BackendReadContext context{service.repository_root(), service.engine_identity(), log_scope};
  auto local = backend_branch_list(context);
  if (!local) return std::unexpected(std::move(local).error());
  std::vector<BranchEntry> rows = std::move(*local);
  std::set<std::string> local_ids;
  for (const BranchEntry& row : rows) local_ids.insert(row.id);

  std::optional<std::map<std::string, std::string>> remote_heads;
  auto remote = remote_rows_within(context, remote_limit);
  if (remote && *remote) {
    remote_heads.emplace();
    for (BranchEntry& row : **remote) {
      (*remote_heads)[row.id] = row.latest;
      // A branch known locally adds only its remote head, so it is listed once. The head is copied
      // before the row is moved away.
      if (!local_ids.contains(row.id)) rows.push_back(std::move(row));
    }
  } else {
    // Only heads are remembered, not rows, so branches that exist on the server alone are missing
    // from this load.
    remote_heads = service.remote_heads();
  }

  std::vector<BranchInfo> branches;
  branches.reserve(rows.size());
  for (const BranchEntry& row : rows) {
    const BackendReadContext row_context{service.repository_root(), service.engine_identity(), log_scope};
    std::optional<RevisionMetadata> metadata;
    if (auto cached = cache_lookup(row.latest)) {
      metadata = RevisionMetadata{cached->text, cached->number};
    } else if (auto events = backend_revision_info_events(row_context, row.latest, false)) {
      // Without the files' metadata: the revision's own entries come anyway,
      // and a file's "timestamp" or "created-by" must not pass for the head's.
      metadata = revision_metadata_from_events(*events);
      // Only metadata that was found is cached; after a failure the next load asks again. The
      // failure does not end this load, because branch_info_of falls back to the row's own values.
      if (metadata) cache_store(row.latest, metadata->creator, metadata->time);
    }
    branches.push_back(branch_info_of(row, remote_heads, metadata));
  }
  sort_branch_infos(branches);
  service.update_branch_state(ticket, branches);
  return {};
}

}  // namespace tw2::vossel
