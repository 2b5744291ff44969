#pragma once
// The statistics summaries that commits and pushes leave in the log (one
// message record per statistics event) and the new revision of a commit.
// Pure functions; callable from any thread.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vossel/command_log.hpp"
#include "vossel/client/call.hpp"
#include "vossel/storage/call_statistics.hpp"
#include "vossel/storage/event_payloads.hpp"

namespace tw2::vossel {

inline constexpr std::uint32_t kCommitStatisticsKind = 231;
inline constexpr std::uint32_t kPushStatisticsKind = 232;
inline constexpr std::uint32_t kRevisionCommittedKind = 161;

using RepositoryId = std::array<std::uint8_t, 16>;

// Kind 232's payload, the record the push emits.
using PushStatisticsEvent = ::vossel::storage::PushStatisticsEvent;

// "commit stats:\n" + up to four lines (files, fragments, local_store,
// remote_store); none when no line is due.
std::optional<std::string> format_commit_stats_summary(const ::vossel::storage::CallStatisticsSnapshot& counters);
// "push stats:\nfragments already_stored=.. copied=.. put=.." (non-zero
// counters only); none when all three are 0.
std::optional<std::string> format_push_stats_summary(const PushStatisticsEvent& stats);
// The summary of a kind 231 (`CallStatisticsEvent`) or 232 event; none for
// every other kind and for statistics that show nothing.
std::optional<std::string> format_stats_event_summary(const ::vossel::client::VosselEvent& event);

// One message record of `scope` per event with a summary, in arrival order.
void log_stats_summaries(const CommandLogScope& scope, std::span<const ::vossel::client::VosselEvent> events);

// The revision of the first kind 161 event that carries `repository` (of the
// first kind 161 event when the identifier could not be read); 64 lowercase
// hex digits. `Internal` "commit emitted no revision event" when there is
// none.
std::expected<std::string, vcs::VcsError> commit_revision_from_events(
    std::span<const ::vossel::client::VosselEvent> events, const std::optional<RepositoryId>& repository);

}  // namespace tw2::vossel
