#pragma once
// The analytics events of the version-control flows: names, property keys,
// bucket labels and the builders that turn an outcome into an event. No
// user text leaves except strategy and resolution names: counts and
// durations become bucket labels, errors a category. Pure; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tw2/telemetry/telemetry.hpp"

namespace tw2::vcs_analytics {

struct VcsAnalyticsEvent {
  std::string name;
  tw2::telemetry::Properties properties = tw2::telemetry::Properties::object();
  bool operator==(const VcsAnalyticsEvent&) const = default;
};

std::string_view file_count_bucket_label(std::uint64_t count);
std::string_view duration_bucket_label(unsigned __int128 elapsed_ms);

VcsAnalyticsEvent operation_failed_event(bool is_vossel, std::string_view operation, std::string_view failure);

// Success, or the failure's text.
struct Failure {
  std::string text;
};
using Outcome = std::variant<std::monostate, Failure>;
VcsAnalyticsEvent vcs_outcome_event(bool is_vossel, const Outcome& outcome, std::string_view git_name,
                                    std::string_view vossel_name, tw2::telemetry::Properties success_properties,
                                    std::string_view operation);

VcsAnalyticsEvent conflict_resolved_event(bool is_vossel, std::string_view resolution, std::uint64_t file_count);
VcsAnalyticsEvent branch_merged_event(bool is_vossel, std::string_view strategy, bool had_conflicts,
                                      bool was_up_to_date);
// "git_branch_switched" / "vossel_branch_switched", no properties.
VcsAnalyticsEvent branch_switched_event(bool is_vossel);

// A sync's result: an error text, or its kind with the texts some kinds carry.
struct SyncResult {
  std::optional<std::string> error;  // the sync failed with an error
  std::string kind;                  // e.g. "synced", "success", "failedAfterCommit"
  std::string result_error;          // "failedAfterCommit": its error; "committedSyncFailed": its sync error
};
std::optional<VcsAnalyticsEvent> vossel_pull_event(const SyncResult& result, unsigned __int128 elapsed_ms);
std::optional<VcsAnalyticsEvent> git_sync_event(const SyncResult& result, unsigned __int128 elapsed_ms);

// One repository of a multi-repository commit or sync, by its status.
std::optional<VcsAnalyticsEvent> multi_repo_event(bool sync, std::string_view status, std::uint64_t file_count,
                                                  unsigned __int128 elapsed_ms, std::string_view error_text);

}  // namespace tw2::vcs_analytics
