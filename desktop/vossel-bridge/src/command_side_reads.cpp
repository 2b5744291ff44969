// The command side's reads of one revision or one file's versions, and the
// restore of one file's version.

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "command_side.hpp"
#include "operations.hpp"
#include "restore_side.hpp"
#include "run_sync.hpp"
#include "tw2/vossel/call_frame.hpp"
#include "tw2/vossel/read_branches.hpp"
#include "tw2/vossel/read_context.hpp"
#include "tw2/vossel/read_history_walks.hpp"
#include "tw2/vossel/read_revision.hpp"
#include "tw2/vossel/shared.hpp"
#include "vossel/client/events.hpp"
#include "vossel/client/repository.hpp"
#include "tw2/vossel_service/file_history.hpp"
#include "tw2/vossel_service/provider_calls.hpp"
#include "tw2/vossel_service/restore.hpp"

namespace tw2::vossel_bridge {

namespace {

// Whole seconds in UTC as "YYYY-MM-DDTHH:MM:SS+00:00"; empty outside the
// calendar's range.
std::string utc_text(std::int64_t millis) {
  using namespace std::chrono;
  // Floor division without negating: the stored value may be the lowest
  // 64-bit one, whose negation overflows.
  const std::int64_t seconds = millis / 1000 - (millis % 1000 < 0 ? 1 : 0);
  // Days are floored the same way, so a time before 1970 still gives a second of the day from 0 to
  // 86399. For millis = -1, seconds is -1, days is -1 and in_day is -1 + 86400 = 86399, which
  // prints as 1969-12-31T23:59:59+00:00.
  const std::int64_t days = seconds / 86400 - (seconds % 86400 < 0 ? 1 : 0);
  const std::int64_t in_day = seconds - days * 86400;
  // Ten million days is about 27,379 years either side of 1970. That stays inside the years
  // std::chrono::year can hold (-32767 to 32767), so the calendar conversion below never wraps.
  if (days < -10'000'000 || days > 10'000'000) return {};
  const year_month_day date{sys_days{std::chrono::days{days}}};
  if (!date.ok()) return {};
  char out[64];  // wide enough for any value the format could print, not only the calendar's
  std::snprintf(out, sizeof out, "%04d-%02u-%02uT%02lld:%02lld:%02lld+00:00", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<long long>(in_day / 3600), static_cast<long long>(in_day / 60 % 60),
                static_cast<long long>(in_day % 60));
  return out;
}

}  // namespace

BridgeCommandSide::Result<std::string> BridgeCommandSide::resolve_blob_address(const Handle& handle,
                                                                               const std::string& revision,
                                                                               const std::string& path) {
  // A project that is not open answers with the unavailable result before any engine call is made.
  auto project = projects_->find(handle.project_id);
  if (!project) return unavailable<std::string>();
  auto work = project->exclusive();
  // The path is brought to the form used for the listing: forward slashes, none at either end.
  // "/src\a.txt/" becomes "src/a.txt", and a path of slashes alone becomes empty.
  std::string wanted = path;
  std::replace(wanted.begin(), wanted.end(), '\\', '/');
  while (!wanted.empty() && wanted.front() == '/') wanted.erase(wanted.begin());
  while (!wanted.empty() && wanted.back() == '/') wanted.pop_back();
  // Only the path's own node is listed, never the whole revision.
  const auto context = project->read_context(vossel::LogScope{});
  // The revision is resolved to a head first, and the listing below uses that resolved value
  // rather than the caller's text.
  auto resolved = vossel::backend_local_head(context, revision);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  auto events = vossel::dump_path_at_revision(context, vossel::read_globals(context), *resolved, wanted);
  if (!events) return std::unexpected(std::move(events.error()));
  // The engine names the path's own node by its last component (a folder's
  // children follow below it); only that node may answer, never another
  // file's address.
  const std::string leaf = wanted.substr(wanted.rfind('/') + 1);
  std::vector<vossel_service::ListingEntry> own;
  for (auto& entry : vossel::dump_entries_from_events(*events)) {
    // For "src/a.txt" the leaf is "a.txt", so an entry "a.txt" is kept and given the full path
    // back. Without a slash, rfind gives npos, and npos + 1 wraps to 0, so the leaf is the whole
    // path.
    if (entry.path != leaf) continue;
    entry.path = wanted;
    own.push_back(std::move(entry));
  }
  // The list may be empty here when no entry matched the leaf; the pick decides the answer for
  // that case too. It gets the path and revision as the caller wrote them.
  return vossel_service::pick_blob_address(own, path, revision);
}

BridgeCommandSide::Result<tw2::vcs::FileHistoryPage> BridgeCommandSide::file_history(
    const Handle& handle, const std::string& path, const tw2::vcs::FileHistoryAnchor& window, std::uint32_t limit,
    const tw2::vcs::CancellationToken& cancel) {
  auto project = projects_->find(handle.project_id);
  if (!project) return unavailable<tw2::vcs::FileHistoryPage>();
  auto work = project->exclusive();
  // This function owns the source and the action gets only a reference to it, so the action has to
  // finish before the function returns. Running it to its end in the return statement keeps that
  // order.
  auto source = vossel_service::engine_file_history_source(project->service(), cancel);
  return run_to_end(vossel_service::service_file_history_action(project->service(), *source,
                                                                project->file_history_cache(), cancel, path, window,
                                                                limit));
}

BridgeCommandSide::Result<BridgeCommandSide::RevisionInfo> BridgeCommandSide::revision_info(
    const Handle& handle, const std::string& revision) {
  auto project = projects_->find(handle.project_id);
  if (!project) return unavailable<RevisionInfo>();
  auto work = project->exclusive();
  const auto context = project->read_context(vossel::LogScope{});
  const auto queries = vossel_service::engine_backend_queries();
  // The head lookup goes through the backend queries, and its result serves both as the sha
  // returned and as the key for the metadata read.
  auto sha = queries.local_head(context.repository_path, context.identity, revision, context.log_scope);
  if (!sha) return std::unexpected(std::move(sha.error()));
  auto events = vossel::backend_revision_info_events(context, *sha, true);
  if (!events) return std::unexpected(std::move(events.error()));
  RevisionInfo out;
  out.sha = *sha;
  std::optional<std::string> branch_id;
  using ::vossel::client::MetadataValueType;
  // Metadata arrives as a stream of events, and anything that is not a metadata entry is passed
  // over. An entry must match by key and by value type, so a known key with another type leaves
  // its field at the default. If a key comes twice, the later entry wins.
  for (const auto& event : *events) {
    if (event.kind != vossel::kMetadataEntryKind) continue;
    const auto* entry = event.payload_as<::vossel::client::MetadataEntry>();
    if (entry == nullptr) continue;
    const std::string text(entry->bytes.begin(), entry->bytes.end());
    if (entry->key == "message" && entry->type == MetadataValueType::Text) {
      out.message = text;
    } else if (entry->key == "created-by" && entry->type == MetadataValueType::Text) {
      out.author = text;
    } else if (entry->key == "timestamp" && entry->type == MetadataValueType::U64) {
      // The unsigned number is reinterpreted as signed milliseconds. A value of 2^63 or more turns
      // negative, which utc_text accepts: 2^63 becomes the lowest 64-bit value, falls far outside
      // the day range and gives an empty date.
      out.date = utc_text(static_cast<std::int64_t>(entry->number));
    } else if (entry->key == "branch" && entry->type == MetadataValueType::Id) {
      // Only the id is kept here, taken from the first 16 bytes of the fixed field. The name is
      // looked up after the loop, so it costs one engine call however many entries there are.
      branch_id = vossel::hex_of_bytes(std::span<const std::uint8_t>(entry->fixed.data(), 16));
    }
  }
  // The branch's name as the engine describes it, archived or not; a failed
  // call leaves it empty.
  if (branch_id)
    if (auto name = vossel::backend_branch_info(context.repository_path, context.identity, *branch_id))
      out.branch = std::move(*name);
  return out;
}

BridgeCommandSide::Result<std::pair<std::uint64_t, std::uint64_t>> BridgeCommandSide::restore_version(
    const Handle& handle, const std::string& revision, const std::string& source, const std::string& target,
    bool keep_original, commands::OperationContext& context) {
  auto project = projects_->find(handle.project_id);
  if (!project) return unavailable<std::pair<std::uint64_t, std::uint64_t>>();
  // It writes the working copy: not over a state still shown from the snapshot.
  if (auto refused = project->refuse_while_snapshot_shown()) return std::unexpected(std::move(*refused));
  // The work is taken only after the snapshot check has passed, and is then held until the restore
  // has finished and its counts are read.
  auto work = project->exclusive();
  BridgeRestoreProvider restore(*project, log_scope_of(context));
  // The restore context is built from the project's service and loads, the provider above, and the
  // caller's progress and cancellation token. The provider is a local, so it must be declared
  // before the context and outlive the action.
  vossel_service::RestoreContext restore_context{project->service(), restore, project->loads(), context.progress,
                                                 context.token};
  auto done =
      run_to_end(vossel_service::service_restore_action(restore_context, revision, source, target, keep_original));
  if (!done) return std::unexpected(std::move(done.error()));
  // The order is restored first, skipped second. Both have the same type, so swapping them would
  // still compile.
  return std::pair<std::uint64_t, std::uint64_t>{done->restored, done->skipped};
}

bool BridgeCommandSide::with_file_tree(const Handle& handle,
                                       const std::function<void(const git_service::ArenaTree&)>& read) {
  // Unlike the other calls here, this one does not take the project's exclusive work; it reads the
  // tree already held in the service state. False is returned for a project that is not open,
  // otherwise the answer is the one with_value gives.
  auto project = projects_->find(handle.project_id);
  if (!project) return false;
  return project->service().state().tree.with_value(read);
}

}  // namespace tw2::vossel_bridge
