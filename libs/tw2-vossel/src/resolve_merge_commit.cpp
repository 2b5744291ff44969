/*
 * Turns a finished merge, revert or sync into a revision. The flow scans the status, stops on
 * conflicts or when there is nothing to commit, and otherwise commits with a message and metadata
 * derived from the active operation and the users. After that it flushes the store, clears the
 * active operation and runs the after-commit work. Once the engine has made the revision, the
 * later steps run even if the flush failed, and the error is returned at the end.
 */
#include "tw2/vossel/resolve_merge_commit.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "tw2/vossel/commit_stats.hpp"
#include "tw2/vossel/offline.hpp"
#include "tw2/vossel/store_flush.hpp"
#include "vossel/client/revision.hpp"

namespace tw2::vossel {

namespace {

namespace vc = ::vossel::client;
namespace pu = vcs::progress_updates;

// The byte length of the white-space character `text` starts with (ASCII and
// the Unicode spaces in UTF-8), 0 when it starts with none.
std::size_t app_user_leading_space(std::string_view text) {
  // The first two take two bytes in UTF-8 and the rest three, which is why the trailing search
  // below tries exactly those lengths.
  static constexpr std::array<std::string_view, 19> kUnicodeSpaces = {
      "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
      "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
  if (text.empty()) return 0;
  if (std::string_view(" \t\n\v\f\r").find(text.front()) != std::string_view::npos) return 1;
  for (auto space : kUnicodeSpaces) {
    if (text.starts_with(space)) return space.size();
  }
  return 0;
}

// Works backwards by testing whether the last 2 or 3 bytes form exactly one space. For "Ann"
// followed by U+3000, the last two bytes start inside the character and match nothing, while the
// last three match and give 3. The length must equal `n`, or a two-byte space followed by a letter
// would be cut off together with the letter.
std::size_t app_user_trailing_space(std::string_view text) {
  if (text.empty()) return 0;
  if (std::string_view(" \t\n\v\f\r").find(text.back()) != std::string_view::npos) return 1;
  for (std::size_t n = 2; n <= 3 && n <= text.size(); ++n) {
    if (app_user_leading_space(text.substr(text.size() - n)) == n) return n;
  }
  return 0;
}

// Strips one character at a time until neither end has a space. Text of spaces alone is used up by
// the first loop and gives an empty string.
std::string trim_app_user_name(std::string_view text) {
  while (std::size_t n = app_user_leading_space(text)) text.remove_prefix(n);
  while (std::size_t n = app_user_trailing_space(text)) text.remove_suffix(n);
  return std::string(text);
}

// Applied to the conflicted paths handed to the caller; the `changed` list keeps the paths as the
// status gave them.
std::string merge_commit_forward_slashes(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

}  // namespace

// Examples: no operation gives "Merge", a merge whose `first` is "feature" gives "Merge feature",
// and a revert whose `second` is "Fix typo" gives that text in quotes after "Revert". A sync, like
// a merge without a name, gets the plain "Merge".
std::string merge_commit_message(const std::optional<ActiveOperation>& active) {
  if (!active) return "Merge";
  switch (active->kind) {
    case ActiveOperation::Kind::Merge:
      return active->first.empty() ? std::string("Merge") : "Merge " + active->first;
    case ActiveOperation::Kind::Revert:
      return "Revert \"" + active->second + "\"";
    case ActiveOperation::Kind::Sync:
      break;
  }
  return "Merge";
}

// The same user is recorded as creator and committer. The application user is added as a third
// entry only if something is left after trimming, so a blank name writes no empty value.
std::vector<std::pair<std::string, std::string>> merge_commit_metadata(const std::string& user_name,
                                                                       const std::optional<std::string>& app_user) {
  std::vector<std::pair<std::string, std::string>> entries{{"created-by", user_name}, {"committed-by", user_name}};
  if (app_user) {
    std::string trimmed = trim_app_user_name(*app_user);
    if (!trimmed.empty()) entries.emplace_back("Tarnwick-User", std::move(trimmed));
  }
  return entries;
}

// Returns conflicts and an empty commit as ordinary outcomes; the error side is for failed steps.
std::expected<MergeCommitOutcome, vcs::VcsError> backend_merge_commit(VosselServiceHooks& service,
                                                                      const BackendQueries& queries,
                                                                      const LogScope& log_scope) {
  const std::filesystem::path root = service.repository_root();
  const std::string identity = service.engine_identity();
  auto status = queries.status_scanned(root, identity, log_scope);
  if (!status) return std::unexpected(std::move(status.error()));

  MergeCommitConflicted conflicted;
  std::vector<std::string> changed;
  for (const auto& entry : status->entries) {
    if (entry.state == kConflictedState) conflicted.paths.push_back(merge_commit_forward_slashes(entry.path));
    if (entry.state != 0) changed.push_back(entry.path);
  }
  // Conflicts are looked at before anything is written, and the active operation stays set so that
  // the user can go on resolving.
  if (!conflicted.paths.empty()) return conflicted;
  // A merge in progress is committed even when no path changed, because the revision still has to
  // record the merge. Without one, there is nothing left to finish and the active operation is
  // cleared.
  if (changed.empty() && !status->merge_in_progress) {
    service.clear_active_operation();
    return MergeCommitNoChanges{};
  }
  // Has to be built before the active operation is cleared further down, as it takes its wording
  // from there.
  const std::string message = merge_commit_message(service.active_operation());

  // Held until the flow ends: the hooks and the refresh after the commit
  // still belong to this write.
  const std::unique_ptr<OperationGuard> guard = service.operation_guard();
  std::string revision;
  std::expected<void, vcs::VcsError> flushed;
  {
    const InterfaceMetadataArrays metadata =
        build_interface_metadata_arrays(merge_commit_metadata(service.user_name(), service.application_user()));
    vc::VosselGlobals globals = build_interface_string_args(root, identity, call_must_run_local_only(root));
    globals.force = 1;
    vc::revision::VosselRevisionCommitWithMetadataArgs args{message, metadata.keys, metadata.values,
                                                            metadata.value_types};
    // The engine makes the revision once the call has begun: one a cancel
    // met while it was made is reported made, and the merge as ended.
    auto events = run_backend_engine_call("commit", log_scope, EngineCallEffect::WritesThrough,
                                          [&](vc::VosselEventCallback cb) {
                                            return vc::revision::commit_with_metadata(globals, args, std::move(cb));
                                          });
    // The flush runs before the call's result is examined, so it happens after a failed call as
    // well. Its own result is kept aside: a call error takes precedence, but a flush error is
    // preferred to the complaint that no revision was found in the events.
    flushed = flush_repository_store(root);
    if (!events) return std::unexpected(classify_locked_working_file(std::move(events.error()), root));
    auto made = commit_revision_from_events(*events, read_repository_id(root));
    if (!made) return std::unexpected(flushed ? std::move(made.error()) : std::move(flushed.error()));
    revision = std::move(*made);
  }
  // A store left undurable fails the call, but the revision is made and the
  // merge over: left in progress, the project would offer to resolve or abort
  // a merge the engine no longer has, and the history would lack the commit.
  service.clear_active_operation();
  // From here the revision exists, so progress listeners are told the operation can no longer be
  // cancelled.
  vcs::try_send_progress(log_scope.progress, pu::Cancelable{false});
  auto after = service.run_after_commit_work(CommitHookContext{root, message}, revision, changed, log_scope);
  // Both results are checked only after the after-commit work has run, and the flush error is
  // reported ahead of an error from that work.
  if (!flushed) return std::unexpected(std::move(flushed.error()));
  if (!after) return std::unexpected(std::move(after.error()));
  return MergeCommitCommitted{std::move(revision)};
}

// Commits the active operation if no conflict remains. True means it was finished, which includes
// the case of nothing to commit; false means that no operation was active or that conflicts are
// still open.
std::expected<bool, vcs::VcsError> backend_finalize_if_resolved(VosselServiceHooks& service,
                                                                const BackendQueries& queries,
                                                                const RegisterProjectOperation& register_operation,
                                                                const LogScope& log_scope) {
  // Registered before the active operation is read, and kept in a local so that the registration
  // object lives through the whole commit.
  auto registration = register_operation();
  if (!registration) return std::unexpected(std::move(registration.error()));
  if (!service.active_operation()) return false;
  auto outcome = backend_merge_commit(service, queries, log_scope);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return !std::holds_alternative<MergeCommitConflicted>(*outcome);
}

}  // namespace tw2::vossel
