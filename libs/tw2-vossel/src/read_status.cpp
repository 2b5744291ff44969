/*
 * Builds the working-copy status from the engine's status events: one revision event fills the
 * branch, heads and remote relation, and path events become the entries. Deleted folders are then
 * expanded into the files they held, using a dump of the tree, so that consumers see each lost
 * file. The numeric kind and state codes are set in two small mapping functions, and the later
 * steps compare against those codes, so both sides have to change together. Converters take plain
 * event or entry lists and make no engine call; the engine is reached from the status query
 * itself.
 */
#include "tw2/vossel/read_status.hpp"

#include <unordered_set>

#include "tw2/vossel/call_frame.hpp"
#include "vossel/client/events.hpp"

namespace tw2::vossel {

namespace {

namespace client = ::vossel::client;

// The node type's upper bits carry other engine flags; only the low two name
// the kind.
std::uint8_t status_kind_byte(std::uint32_t node_kind) {
  // Example: 0x12 masked with 3 is 2, which maps to 3. Code 1 is what the later steps treat as a
  // folder and 0 as a file; the unlisted value 3 also falls back to file.
  switch (node_kind & 3u) {
    case 0: return 1;
    case 1: return 0;
    case 2: return 3;
    default: return 0;
  }
}

// A conflict the user settled (a side taken, or marked resolved) keeps the
// engine's conflict mark but no longer counts as conflicted: it is reported
// by its change, as the merge will record it.
std::uint8_t status_state_code(std::uint32_t change_kind, bool staged, bool unresolved_conflict) {
  // Checked before the change kind, so an open conflict is state 8 whatever the underlying change
  // was.
  if (unresolved_conflict) return 8;
  switch (change_kind) {
    case 0: return 1;
    // The staged flag matters for this change kind alone: 2 when staged, 6 when not.
    case 1: return staged ? 2 : 6;
    case 2: return 3;
    case 3: return 4;
    default: return 5;
  }
}

// True when `folder` is a leading run of whole components of `path` (equal
// paths count).
bool path_lies_under(std::string_view folder, std::string_view path) {
  // Both sides go through the same normalisation, so differences in spelling that it removes
  // cannot break the prefix test.
  const std::string folder_key = normalised_path_key(std::filesystem::path(std::string(folder)));
  const std::string path_key = normalised_path_key(std::filesystem::path(std::string(path)));
  // An empty folder key means the root, which contains every path.
  if (folder_key.empty()) return true;
  if (!path_key.starts_with(folder_key)) return false;
  // The next character must be a separator, or a sibling with the same beginning would match. For
  // the folder "a/b", the path "a/b/c" has '/' at index 3 and lies under it, while "a/bc" has 'c'
  // there and does not.
  return path_key.size() == folder_key.size() || path_key[folder_key.size()] == '/';
}

}  // namespace

// Converts each path event to an entry, in event order. `second_path` is set only when the engine
// gives an old path.
std::vector<BackendStatusEntry> status_entries_from_events(std::span<const VosselEvent> events) {
  std::vector<BackendStatusEntry> out;
  for (const VosselEvent& event : events) {
    if (event.kind != kStatusPathKind) continue;
    const auto* path = event.payload_as<::vossel::client::VosselRepositoryStatusPathEventData>();
    if (path == nullptr) continue;
    BackendStatusEntry entry;
    entry.path = std::string(path->path.view());
    if (path->old_path.length() != 0) entry.second_path = std::string(path->old_path.view());
    entry.staged = path->staged;
    entry.merge = path->merge;
    entry.unresolved = path->unresolved_conflict;
    entry.dirty = path->dirty;
    entry.kind = status_kind_byte(path->node_kind);
    // Settled means the engine still marks the conflict but no longer lists it as unresolved. Such
    // an entry has `unresolved` false and a state taken from its change, so this flag is what
    // still tells it from an ordinary change.
    entry.conflict_settled = path->conflict && !path->unresolved_conflict;
    entry.state = status_state_code(path->change_kind, path->staged, path->unresolved_conflict);
    out.push_back(std::move(entry));
  }
  return out;
}

// Selects the deleted folders, kind 1 with state 3, each with its staged flag. This is the
// `folders` input of `expand_deleted_folders`.
std::vector<std::pair<std::string, bool>> conflict_paths_from_status(std::span<const BackendStatusEntry> entries) {
  std::vector<std::pair<std::string, bool>> out;
  for (const BackendStatusEntry& entry : entries)
    if (entry.kind == 1 && entry.state == 3) out.emplace_back(entry.path, entry.staged);
  return out;
}

// Tests run from strongest to weakest: no remote, both sides ahead, one side ahead, equal. The
// distance is given for the one-sided cases only; local 12 and remote 15 with the remote ahead
// give 3. The numbers are unsigned, so a flag that disagrees with them yields 0 instead of
// wrapping to a huge distance.
std::pair<SyncRelation, std::uint32_t> sync_relation_of(bool remote_available, bool local_ahead, bool remote_ahead,
                                                        std::uint64_t local_number, std::uint64_t remote_number) {
  if (!remote_available) return {SyncRelation::NoRemote, 0};
  if (local_ahead && remote_ahead) return {SyncRelation::Divergent, 0};
  if (remote_ahead)
    return {SyncRelation::RemoteAhead,
            remote_number > local_number ? static_cast<std::uint32_t>(remote_number - local_number) : 0};
  if (local_ahead)
    return {SyncRelation::LocalAhead,
            local_number > remote_number ? static_cast<std::uint32_t>(local_number - remote_number) : 0};
  return {SyncRelation::Synchronized, 0};
}

// Adds a deleted entry for each file in the dump that lies under a deleted folder and was not
// reported itself. The folder entries stay in the list, and the new ones are appended after the
// existing ones with the folder's staged flag.
void expand_deleted_folders(std::vector<BackendStatusEntry>& entries,
                            const std::vector<std::pair<std::string, bool>>& folders,
                            std::span<const DumpEntry> dump) {
  // Keys of the paths the engine already reported, collected before anything is appended, so a
  // file with its own entry keeps that entry's details and is not listed twice.
  std::unordered_set<std::string> reported;
  for (const BackendStatusEntry& entry : entries)
    reported.insert(normalised_path_key(std::filesystem::path(entry.path)));
  for (const DumpEntry& node : dump) {
    // Nodes without an address are not files and get no entry.
    if (node.address() == nullptr) continue;
    if (path_matches_any_in_set(reported, std::filesystem::path(node.path))) continue;
    for (const auto& [folder, staged] : folders) {
      if (!path_lies_under(folder, node.path)) continue;
      BackendStatusEntry added;
      added.path = node.path;
      added.staged = staged;
      added.dirty = true;
      added.kind = 0;
      added.state = 3;
      entries.push_back(std::move(added));
      // One entry per file: with both "a" and "a/b" deleted, "a/b/c" matches twice, and the first
      // folder in the list decides the staged flag.
      break;
    }
  }
}

// Staged changes are requested in each case; `scan` chooses whether the engine also scans.
client::repository::VosselRepositoryStatusArgs status_arguments(bool scan, std::vector<std::string> scopes) {
  client::repository::VosselRepositoryStatusArgs args;
  args.staged = 1;
  args.scan = scan ? 1 : 0;
  args.paths = std::move(scopes);
  return args;
}

// Runs the status call, requires a revision event, fills the fields from it, converts the path
// events and finally expands deleted folders. Any failing step fails the whole query, so a
// returned status is complete.
std::expected<BackendStatus, vcs::VcsError> backend_status(const BackendReadContext& context, bool scan,
                                                           std::vector<std::string> scopes) {
  client::VosselGlobals globals = read_globals(context);
  // The engine takes the caller's paths as file-system paths, so the
  // root-relative scopes are joined to the root.
  std::vector<std::filesystem::path> scope_paths(scopes.begin(), scopes.end());
  client::repository::VosselRepositoryStatusArgs args =
      status_arguments(scan, build_interface_path_array(scope_paths, context.repository_path));
  // Without a scan the engine runs its read-only status, which a cancel may
  // leave behind at once; a scanning status may write and is awaited.
  const EngineCallEffect effect = scan ? EngineCallEffect::Writes : EngineCallEffect::ReadOnly;
  auto events = run_backend_engine_call("status", context.log_scope, effect,
                                        [globals, args](client::VosselEventCallback callback) {
                                          return client::repository::status(globals, args, std::move(callback));
                                        });
  if (!events) return std::unexpected(std::move(events).error());

  // `head` is read until the fields below are filled, so `events` has to stay in place and unmoved
  // up to that point. The first revision event with a matching payload is used.
  const ::vossel::client::VosselRepositoryStatusRevisionEventData* head = nullptr;
  for (const VosselEvent& event : *events) {
    if (event.kind != kStatusRevisionKind) continue;
    head = event.payload_as<::vossel::client::VosselRepositoryStatusRevisionEventData>();
    if (head != nullptr) break;
  }
  if (head == nullptr) return std::unexpected(vcs::VcsError::internal(std::string(kStatusWithoutRevisionEvent)));

  BackendStatus status;
  status.branch_name = std::string(head->branch_name.view());
  status.branch = hex_of_bytes(head->branch);
  status.revision = hex_of_bytes(head->revision);
  status.revision_number = head->revision_number;
  status.local_revision = hex_of_bytes(head->revision_local);
  status.staged_revision = hex_of_bytes(head->revision_staged);
  status.merged_revision = hex_of_bytes(head->revision_merged);
  status.remote_revision_number = head->revision_remote_number;
  std::tie(status.sync_relation, status.distance) =
      sync_relation_of(head->remote_available, head->is_local_ahead, head->is_remote_ahead,
                       head->revision_local_number, head->revision_remote_number);
  // A remote that is available but refuses authorization does not count as having answered,
  // although the relation above depends on availability alone.
  status.remote_answered = head->remote_available && head->remote_authorized;
  status.remote_revision = hex_of_bytes(head->revision_remote);
  status.entries = status_entries_from_events(*events);

  // The dump costs a second engine call, so it is made only when there is a deleted folder to
  // expand.
  const auto folders = conflict_paths_from_status(status.entries);
  if (!folders.empty()) {
    auto dump = backend_dump(context);
    if (!dump) return std::unexpected(std::move(dump).error());
    expand_deleted_folders(status.entries, folders, *dump);
  }
  // An all-zero local revision means there is no local head to compare, and is not reported as a
  // difference.
  status.heads_differ = !is_all_zero_hex(status.local_revision) && status.local_revision != status.revision;
  // Both hashes must be set: a staged revision without a merged one is ordinary staging, not a
  // merge.
  status.merge_in_progress = !is_all_zero_hex(status.staged_revision) && !is_all_zero_hex(status.merged_revision);
  return status;
}

std::expected<RevisionInfo, vcs::VcsError> query_revision_info(const BackendReadContext& context,
                                                               std::string_view revision) {
  return backend_revision_info(context, revision);
}

}  // namespace tw2::vossel
