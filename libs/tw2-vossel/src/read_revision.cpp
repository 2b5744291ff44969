/*
 * Reads revision data from the engine and turns its event streams into plain values: change lists,
 * tree dumps, revision identities and file hashes. The engine queries share one path: build
 * globals from the read context, fill an argument struct, run a read-only engine call that
 * collects events, then pick out the events of the wanted kind. Events of another kind, or whose
 * payload does not match, are skipped, and an engine error is passed to the caller unchanged. The
 * diff leans on the dump when one side is the all-zero revision, and the revision identity leans
 * on the ancestor walk for its second parent.
 */
#include "tw2/vossel/read_revision.hpp"

#include <utility>

#include "tw2/vossel/read_history_walks.hpp"
#include "vossel/client/events.hpp"
#include "vossel/client/file.hpp"
#include "vossel/client/repository.hpp"
#include "vossel/client/revision.hpp"

namespace tw2::vossel {

namespace {

namespace client = ::vossel::client;

// Hex of the leading 32 bytes, with anything after them left out. The span must hold at least 32
// bytes, since `first(32)` on a shorter one is undefined behaviour.
std::string hash_hex(std::span<const std::uint8_t> bytes) { return hex_of_bytes(bytes.first(32)); }

// Shared body of both dumps. `name` is the label handed to the engine call, so the two stay
// distinguishable there, while the arguments differ in the revision alone.
std::expected<std::vector<DumpEntry>, vcs::VcsError> run_dump(std::string_view name,
                                                             const BackendReadContext& context,
                                                             std::string revision) {
  client::VosselGlobals globals = read_globals(context);
  client::repository::VosselRepositoryDumpArgs args;
  args.revision = std::move(revision);
  args.max_depth = 0;
  // Globals and arguments are captured by copy because a cancel may leave a read-only call running
  // after this function has returned; references to these locals would then dangle.
  auto events = run_backend_engine_call(name, context.log_scope, EngineCallEffect::ReadOnly,
                                        [globals, args](client::VosselEventCallback callback) {
                                          return client::repository::dump(globals, args, std::move(callback));
                                        });
  if (!events) return std::unexpected(std::move(events).error());
  return dump_entries_from_events(*events);
}

}  // namespace

// Maps diff events to changed paths, one per event that concerns a file, in event order. Action 1
// gives status 0 with a new address only, action 2 gives status 2 with an old address only, and
// any other action gives status 1 with both. The address of the absent side is left at its
// default, so readers should look at `status` before using an address.
std::vector<ChangedPath> change_entries_from_events(std::span<const VosselEvent> events) {
  std::vector<ChangedPath> out;
  for (const VosselEvent& event : events) {
    if (event.kind != kRevisionDiffKind) continue;
    const auto* diff = event.payload_as<::vossel::client::RevisionDiffEvent>();
    if (diff == nullptr) continue;
    // A file replaced by a folder comes as a delete and an add that both carry
    // the two sides: the add is the folder's, the delete the file's.
    const bool file_concerned = diff->action == 1   ? diff->to_is_file != 0
                                : diff->action == 2 ? diff->from_is_file != 0
                                                    : diff->from_is_file != 0 || diff->to_is_file != 0;
    // Example: a file replaced by a folder sends action 2 with `from_is_file` set, which is kept,
    // and action 1 with `to_is_file` clear, which is dropped. The result is a single deletion.
    if (!file_concerned) continue;
    ChangedPath changed;
    changed.path = std::string(diff->path.view());
    if (diff->action == 1) {
      changed.status = 0;
      changed.new_address = hash_hex(diff->to_address);
    } else if (diff->action == 2) {
      changed.status = 2;
      changed.old_address = hash_hex(diff->from_address);
    } else {
      changed.status = 1;
      changed.new_address = hash_hex(diff->to_address);
      changed.old_address = hash_hex(diff->from_address);
    }
    // `old_path` is filled just when the engine names a previous path; otherwise it keeps its
    // default.
    if (diff->previous_path.length() != 0) changed.old_path = std::string(diff->previous_path.view());
    out.push_back(std::move(changed));
  }
  return out;
}

// Presents a whole tree as one-sided changes: status 0 puts the address on the new side, any other
// status on the old side. Nodes without an address have no content to compare and produce nothing.
std::vector<ChangedPath> change_entries_from_dump(std::span<const DumpEntry> entries, std::uint8_t status) {
  std::vector<ChangedPath> out;
  for (const DumpEntry& entry : entries) {
    const std::string* address = entry.address();
    if (address == nullptr) continue;
    ChangedPath changed;
    changed.path = entry.path;
    changed.status = status;
    (status == 0 ? changed.new_address : changed.old_address) = *address;
    out.push_back(std::move(changed));
  }
  return out;
}

// Returns the raw events, so callers can read more than the identity. `metadata` switches the
// extra metadata request on; `backend_revision_info` leaves it off because it needs the identity
// event alone.
std::expected<std::vector<VosselEvent>, vcs::VcsError> backend_revision_info_events(
    const BackendReadContext& context, std::string_view revision, bool metadata) {
  client::VosselGlobals globals = read_globals(context);
  client::revision::VosselRevisionInfoArgs args;
  args.revision = std::string(revision);
  args.delta = 0;
  args.metadata = metadata ? 1 : 0;
  return run_backend_engine_call("revision-info", context.log_scope, EngineCallEffect::ReadOnly,
                                 [globals, args](client::VosselEventCallback callback) {
                                   return client::revision::info(globals, args, std::move(callback));
                                 });
}

// Answers from the first usable identity event and makes a second engine query, the ancestor walk,
// just for revisions that have a parent. A failed walk fails the whole call rather than returning
// a merge as if it had one parent.
std::expected<RevisionInfo, vcs::VcsError> backend_revision_info(const BackendReadContext& context,
                                                                 std::string_view revision) {
  auto events = backend_revision_info_events(context, revision, false);
  if (!events) return std::unexpected(std::move(events).error());
  for (const VosselEvent& event : *events) {
    if (event.kind != kRevisionInfoKind) continue;
    const auto* info = event.payload_as<::vossel::client::RevisionIdentityEvent>();
    if (info == nullptr) continue;
    // The second parent starts as 64 zeros, the hex form of an all-zero 32-byte hash, and stays so
    // unless the walk below supplies one.
    RevisionInfo out{hex_of_bytes(info->parent), std::string(64, '0'), info->number};
    // The identity event's last hash is the revision's metadata record, not a
    // parent; the revision's own walk entry carries the second parent. A
    // first revision has none.
    if (is_all_zero_revision(out.parent)) return out;
    const std::string identifier = hex_of_bytes(info->revision);
    // One entry is enough, as the walk starts at the revision itself. The identifier is compared
    // below so that a merge parent is never taken from some other revision's entry.
    auto walked = backend_ancestors_from(context, identifier, 1u);
    if (!walked) return std::unexpected(std::move(walked).error());
    if (!walked->empty() && walked->front().identifier == identifier && walked->front().merge_parent)
      out.merge_parent = *walked->front().merge_parent;
    return out;
  }
  return std::unexpected(vcs::VcsError::internal(std::string(kRevisionInfoWithoutEvent)));
}

std::expected<std::vector<DumpEntry>, vcs::VcsError> backend_dump(const BackendReadContext& context) {
  return run_dump("dump", context, std::string());
}

// The given revision goes through `backend_local_head` first, and the dump runs on what that
// returns. If it cannot be resolved, no dump is attempted.
std::expected<std::vector<DumpEntry>, vcs::VcsError> backend_dump_at_rev(const BackendReadContext& context,
                                                                         std::string_view revision) {
  auto resolved = backend_local_head(context, revision);
  if (!resolved) return std::unexpected(std::move(resolved).error());
  return run_dump("dump-at-rev", context, std::move(*resolved));
}

// An all-zero revision stands for an empty tree. With a zero source, every file in the target's
// dump is reported with status 0; with a zero target, every file in the source's dump with status
// 2; with both zero, the list is empty and the engine is not called. Two real revisions go to the
// engine's own diff.
std::expected<std::vector<ChangedPath>, vcs::VcsError> backend_diff(const BackendReadContext& context,
                                                                    std::string_view source,
                                                                    std::string_view target) {
  const bool source_zero = is_all_zero_revision(source);
  const bool target_zero = is_all_zero_revision(target);
  if (source_zero && target_zero) return std::vector<ChangedPath>{};
  if (target_zero || source_zero) {
    auto dumped = backend_dump_at_rev(context, target_zero ? source : target);
    if (!dumped) return std::unexpected(std::move(dumped).error());
    return change_entries_from_dump(*dumped, target_zero ? 2 : 0);
  }
  client::VosselGlobals globals = read_globals(context);
  client::revision::VosselRevisionDiffArgs args;
  args.revision_source = std::string(source);
  args.revision_target = std::string(target);
  auto events = run_backend_engine_call("diff", context.log_scope, EngineCallEffect::ReadOnly,
                                        [globals, args](client::VosselEventCallback callback) {
                                          return client::revision::diff(globals, args, std::move(callback));
                                        });
  if (!events) return std::unexpected(std::move(events).error());
  return change_entries_from_events(*events);
}

// The hashes are returned in event order and carry no path, so callers can match them to
// `absolute_paths` by position alone. That is why the counts are compared: three paths with two
// hash events give the error "hash: 2 of 3 files reported" and no partial list.
std::expected<std::vector<std::string>, vcs::VcsError> backend_hash(const BackendReadContext& context,
                                                                    const std::vector<std::string>& absolute_paths) {
  client::VosselGlobals globals = read_globals(context);
  client::file::VosselFileHashArgs args;
  args.paths = absolute_paths;
  auto events = run_backend_engine_call("hash", context.log_scope, EngineCallEffect::ReadOnly,
                                        [globals, args](client::VosselEventCallback callback) {
                                          return client::file::hash(globals, args, std::move(callback));
                                        });
  if (!events) return std::unexpected(std::move(events).error());
  std::vector<std::string> hashes;
  for (const VosselEvent& event : *events) {
    if (event.kind != kFileHashKind) continue;
    if (const auto* hashed = event.payload_as<::vossel::client::FileHashEvent>())
      hashes.push_back(hex_of_bytes(hashed->address));
  }
  // A short answer would pair hashes with the wrong files.
  if (hashes.size() != absolute_paths.size())
    return std::unexpected(vcs::VcsError::internal("hash: " + std::to_string(hashes.size()) + " of " +
                                                   std::to_string(absolute_paths.size()) + " files reported"));
  return hashes;
}

}  // namespace tw2::vossel
