/*
 * Turns the results of version-control operations into named analytics events, with counts and
 * durations reduced to coarse labels. The builders are free functions that share no state: each
 * one picks the event name, fills in the properties and hands the event back without sending it.
 * Failures are built by operation_failed_event, which stores what telemetry_error_category returns
 * for the error text. Builders with an optional result return nullopt for outcomes that deserve no
 * event.
 */
#include "tw2/vcs_analytics/vcs_analytics.hpp"

#include "tw2/telemetry/error_category.hpp"

namespace tw2::vcs_analytics {

using tw2::telemetry::Properties;

// Upper bounds are inclusive: 10 gives "1-10" and 11 gives "11-100". The returned view points at a
// string literal, so it stays valid after the call.
std::string_view file_count_bucket_label(std::uint64_t count) {
  if (count == 0) return "0";
  if (count <= 10) return "1-10";
  if (count <= 100) return "11-100";
  if (count <= 1000) return "101-1000";
  return "1000+";
}

// Upper bounds are exclusive, unlike the file counts: 4999 gives "1-5s", 5000 gives "5-30s".
std::string_view duration_bucket_label(unsigned __int128 elapsed_ms) {
  if (elapsed_ms < 1000) return "<1s";
  if (elapsed_ms < 5000) return "1-5s";
  if (elapsed_ms < 30000) return "5-30s";
  return "30s+";
}

VcsAnalyticsEvent operation_failed_event(bool is_vossel, std::string_view operation, std::string_view failure) {
  VcsAnalyticsEvent e{is_vossel ? "vossel_operation_failed" : "git_operation_failed"};
  e.properties["operation"] = std::string(operation);
  e.properties["error_category"] = std::string(tw2::telemetry::telemetry_error_category(failure));
  return e;
}

VcsAnalyticsEvent vcs_outcome_event(bool is_vossel, const Outcome& outcome, std::string_view git_name,
                                    std::string_view vossel_name, Properties success_properties,
                                    std::string_view operation) {
  // A failure drops success_properties and both success names; the event then carries just the
  // operation and the error category.
  if (auto* failure = std::get_if<Failure>(&outcome)) return operation_failed_event(is_vossel, operation, failure->text);
  return {std::string(is_vossel ? vossel_name : git_name), std::move(success_properties)};
}

VcsAnalyticsEvent conflict_resolved_event(bool is_vossel, std::string_view resolution, std::uint64_t file_count) {
  VcsAnalyticsEvent e{is_vossel ? "vossel_conflict_resolved" : "git_conflict_resolved"};
  e.properties["resolution"] = std::string(resolution);
  e.properties["file_count_bucket"] = std::string(file_count_bucket_label(file_count));
  return e;
}

VcsAnalyticsEvent branch_merged_event(bool is_vossel, std::string_view strategy, bool had_conflicts,
                                      bool was_up_to_date) {
  // Being up to date is tested first, so it wins even when had_conflicts is also true.
  const char* outcome = was_up_to_date ? "up_to_date" : had_conflicts ? "conflicts" : "clean";
  VcsAnalyticsEvent e{is_vossel ? "vossel_branch_merged" : "git_branch_merged"};
  // The strategy argument is ignored for a Vossel merge, whose event has the outcome alone.
  if (!is_vossel) e.properties["strategy"] = std::string(strategy);
  e.properties["outcome"] = outcome;
  return e;
}

VcsAnalyticsEvent branch_switched_event(bool is_vossel) {
  return {is_vossel ? "vossel_branch_switched" : "git_branch_switched"};
}

namespace {

// Shared by the single-repository and multi-repository paths, so a successful sync yields the same
// name and properties from either.
VcsAnalyticsEvent pushed_by_sync(unsigned __int128 elapsed_ms) {
  VcsAnalyticsEvent e{"git_changes_pushed"};
  e.properties["duration_bucket"] = std::string(duration_bucket_label(elapsed_ms));
  e.properties["source"] = "sync";
  return e;
}

}  // namespace

std::optional<VcsAnalyticsEvent> vossel_pull_event(const SyncResult& result, unsigned __int128 elapsed_ms) {
  // A set error decides the event before kind is looked at.
  if (result.error) return operation_failed_event(true, "pull", *result.error);
  if (result.kind == "synced" || result.kind == "syncedWithConflicts") {
    VcsAnalyticsEvent e{"vossel_changes_pulled"};
    e.properties["duration_bucket"] = std::string(duration_bucket_label(elapsed_ms));
    return e;
  }
  return std::nullopt;
}

std::optional<VcsAnalyticsEvent> git_sync_event(const SyncResult& result, unsigned __int128 elapsed_ms) {
  if (result.error) return operation_failed_event(false, "sync", *result.error);
  // These kinds arrive without `error` set; their text is taken from result_error instead.
  if (result.kind == "failedAfterCommit" || result.kind == "committedSyncFailed")
    return operation_failed_event(false, "sync", result.result_error);
  if (result.kind == "success") return pushed_by_sync(elapsed_ms);
  return std::nullopt;
}

// file_count matters just for a successful commit and elapsed_ms just for a successful sync;
// error_text is read on the two failure statuses.
std::optional<VcsAnalyticsEvent> multi_repo_event(bool sync, std::string_view status, std::uint64_t file_count,
                                                  unsigned __int128 elapsed_ms, std::string_view error_text) {
  if (status == "success") {
    if (sync) return pushed_by_sync(elapsed_ms);
    VcsAnalyticsEvent e{"git_changes_committed"};
    e.properties["file_count_bucket"] = std::string(file_count_bucket_label(file_count));
    return e;
  }
  if (status == "committedSyncFailed" || status == "failed")
    return operation_failed_event(false, sync ? "sync" : "commit", error_text);
  return std::nullopt;
}

}  // namespace tw2::vcs_analytics
