// The version-control analytics vocabulary as tables.
#include <gtest/gtest.h>

#include "tw2/vcs_analytics/vcs_analytics.hpp"

namespace tw2::vcs_analytics {
namespace {

using tw2::telemetry::Properties;

// Starts from an explicit object, so an empty list still gives an object with no entries.
Properties props(std::initializer_list<std::pair<const char*, const char*>> pairs) {
  Properties p = Properties::object();
  for (auto [k, v] : pairs) p[k] = v;
  return p;
}

// Values sit on both sides of the bucket edges, where a changed comparison would show: 10 and 11
// files, 4999 and 5000 ms.
TEST(VcsAnalytics, Buckets) {
  // The first element spells out the pair type because the bare braces after it cannot be deduced;
  // they convert to that type.
  for (auto [count, label] : {std::pair<std::uint64_t, const char*>{0, "0"}, {10, "1-10"}, {11, "11-100"},
                              {100, "11-100"}, {101, "101-1000"}, {1000, "101-1000"}, {1001, "1000+"}})
    EXPECT_EQ(file_count_bucket_label(count), label) << count;
  for (auto [ms, label] : {std::pair<unsigned, const char*>{999, "<1s"}, {1000, "1-5s"}, {4999, "1-5s"},
                           {5000, "5-30s"}, {29999, "5-30s"}, {30000, "30s+"}})
    EXPECT_EQ(duration_bucket_label(ms), label) << ms;
  // Guards the 128-bit parameter: 2^100 cut down to 64 bits would be 0 and come out as "<1s".
  EXPECT_EQ(duration_bucket_label(static_cast<unsigned __int128>(1) << 100), "30s+");
}

// Each row pairs a builder call with the event it should give. Bucketed inputs lie inside a range:
// 12 files must give "11-100", 6000 ms "5-30s" and 1500 ms "1-5s". The merge row with both flags
// true pins the precedence of "up_to_date" over "conflicts", and the "vossel merge conflicts" row
// passes a strategy that must not appear in the result.
TEST(VcsAnalytics, Builders) {
  struct Case {
    // Added to each assertion's message, since the loop below would otherwise not tell which row
    // failed.
    const char* what;
    // The builders run while the table is initialised, before the first assertion. Builders that
    // return a plain event convert to the optional, and nullopt in `want` means that no event may
    // be produced.
    std::optional<VcsAnalyticsEvent> got, want;
  } cases[] = {
      {"push auth failure",
       vcs_outcome_event(false, Failure{"fatal: Authentication failed for remote"}, "git_changes_pushed",
                         "vossel_changes_pushed", props({{"duration_bucket", "<1s"}}), "push"),
       VcsAnalyticsEvent{"git_operation_failed", props({{"operation", "push"}, {"error_category", "auth"}})}},
      {"push time-out",
       vcs_outcome_event(false, Failure{"ssh: connect to host: Connection timed out"}, "git_changes_pushed",
                         "vossel_changes_pushed", props({}), "push"),
       VcsAnalyticsEvent{"git_operation_failed", props({{"operation", "push"}, {"error_category", "network"}})}},
      {"vossel commit success",
       vcs_outcome_event(true, std::monostate{}, "git_changes_committed", "vossel_changes_committed",
                         props({{"file_count_bucket", "1-10"}}), "commit"),
       VcsAnalyticsEvent{"vossel_changes_committed", props({{"file_count_bucket", "1-10"}})}},
      {"merge up to date wins", branch_merged_event(false, "ff", true, true),
       VcsAnalyticsEvent{"git_branch_merged", props({{"strategy", "ff"}, {"outcome", "up_to_date"}})}},
      {"vossel merge conflicts", branch_merged_event(true, "ff", true, false),
       VcsAnalyticsEvent{"vossel_branch_merged", props({{"outcome", "conflicts"}})}},
      {"bulk resolution", conflict_resolved_event(false, "ours", 12),
       VcsAnalyticsEvent{"git_conflict_resolved", props({{"resolution", "ours"}, {"file_count_bucket", "11-100"}})}},
      {"switch", branch_switched_event(true), VcsAnalyticsEvent{"vossel_branch_switched"}},
      {"vossel already current", vossel_pull_event({{}, "alreadyCurrent", ""}, 10), std::nullopt},
      {"vossel synced with conflicts", vossel_pull_event({{}, "syncedWithConflicts", ""}, 6000),
       VcsAnalyticsEvent{"vossel_changes_pulled", props({{"duration_bucket", "5-30s"}})}},
      {"vossel pull error", vossel_pull_event({"network is unreachable", "", ""}, 0),
       VcsAnalyticsEvent{"vossel_operation_failed", props({{"operation", "pull"}, {"error_category", "network"}})}},
      {"git nothing to commit", git_sync_event({{}, "nothingToCommit", ""}, 0), std::nullopt},
      {"git failed after commit", git_sync_event({{}, "failedAfterCommit", "boom"}, 0),
       VcsAnalyticsEvent{"git_operation_failed", props({{"operation", "sync"}, {"error_category", "other"}})}},
      {"git sync success", git_sync_event({{}, "success", ""}, 1500),
       VcsAnalyticsEvent{"git_changes_pushed", props({{"duration_bucket", "1-5s"}, {"source", "sync"}})}},
      {"multi commit", multi_repo_event(false, "success", 0, 0, ""),
       VcsAnalyticsEvent{"git_changes_committed", props({{"file_count_bucket", "0"}})}},
      {"multi failed without text", multi_repo_event(true, "failed", 0, 0, ""),
       VcsAnalyticsEvent{"git_operation_failed", props({{"operation", "sync"}, {"error_category", "other"}})}},
      {"multi other status", multi_repo_event(true, "skipped", 0, 0, ""), std::nullopt},
  };
  for (const auto& c : cases) {
    // Must be an ASSERT: it leaves the test when just one side holds an event, so the dereferences
    // of `want` below never meet an empty optional.
    ASSERT_EQ(c.got.has_value(), c.want.has_value()) << c.what;
    // Rows where both sides are empty have passed already and have nothing further to compare.
    if (c.got) {
      EXPECT_EQ(c.got->name, c.want->name) << c.what;
      // Comparing the serialised text checks the whole property set at once, so an extra or
      // missing property fails as well as a wrong value.
      EXPECT_EQ(c.got->properties.dump(), c.want->properties.dump()) << c.what;
    }
  }
}

}  // namespace
}  // namespace tw2::vcs_analytics
