/*
 * Turns the statistics events of a commit or push into short text summaries for the command log,
 * and picks the new revision out of the same kind of event list. An event is first matched by its
 * kind and then by its payload type, and the counters are rendered into lines of name=value parts.
 * Sections with nothing to report are left out, and a summary with no sections becomes nullopt, so
 * nothing is logged for it. The functions keep no state between calls.
 */
#include "tw2/vossel/commit_stats.hpp"

#include <vector>

#include "tw2/vossel/progress_text.hpp"
#include "tw2/vossel/shared.hpp"

namespace tw2::vossel {

namespace {

using ::vossel::storage::CallCounter;
using ::vossel::storage::CallStatisticsSnapshot;

// The enumerator's numeric value is the index into the snapshot, so the order of CallCounter and
// the layout of the snapshot must stay in step.
std::uint64_t counter_of(const CallStatisticsSnapshot& counters, CallCounter which) {
  return counters[static_cast<std::size_t>(which)];
}

// Zero counts are dropped to keep the line short. Counts that should show even at zero are pushed
// directly or through sized_part instead.
void add_counter_part(std::vector<std::string>& parts, std::string_view name, std::uint64_t count) {
  if (count != 0) parts.push_back(std::string(name) + "=" + std::to_string(count));
}

std::string sized_part(std::string_view name, std::uint64_t count, std::uint64_t bytes) {
  return std::string(name) + "=" + std::to_string(count) + " (" + format_byte_size(bytes) + ")";
}

// A zero whole gives 0.0 instead of a division by zero. The result is not capped: a part of 3 in a
// whole of 2 gives 150.
double share_percent(std::uint64_t part, std::uint64_t whole) {
  return whole == 0 ? 0.0 : static_cast<double>(part) * 100.0 / static_cast<double>(whole);
}

std::string joined_parts(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += ' ';
    out += part;
  }
  return out;
}

}  // namespace

// Builds up to four sections, each behind its own gate, and joins them below a "commit stats:"
// heading. Returns nullopt when no gate opens.
std::optional<std::string> format_commit_stats_summary(const CallStatisticsSnapshot& c) {
  std::vector<std::string> lines;
  const auto get = [&](CallCounter which) { return counter_of(c, which); };

  // The added, modified, moved and copied counters do not open this section by themselves; it
  // takes a committed file, a deleted file or a deleted directory. Once it is open, read and
  // committed are shown even at zero.
  if (get(CallCounter::FilesCommitted) + get(CallCounter::FilesDeleted) + get(CallCounter::DirectoriesDeleted) != 0) {
    std::vector<std::string> parts;
    add_counter_part(parts, "added", get(CallCounter::FilesAdded));
    add_counter_part(parts, "modified", get(CallCounter::FilesModified));
    add_counter_part(parts, "moved", get(CallCounter::FilesMoved));
    add_counter_part(parts, "copied", get(CallCounter::FilesCopied));
    add_counter_part(parts, "deleted", get(CallCounter::FilesDeleted));
    add_counter_part(parts, "directories_deleted", get(CallCounter::DirectoriesDeleted));
    parts.push_back(sized_part("read", get(CallCounter::FilesRead), get(CallCounter::BytesRead)));
    parts.push_back(sized_part("committed", get(CallCounter::FilesCommitted), get(CallCounter::BytesCommitted)));
    lines.push_back("files " + joined_parts(parts));
  }

  if (get(CallCounter::FragmentsProduced) != 0) {
    std::vector<std::string> parts;
    parts.push_back(sized_part("produced", get(CallCounter::FragmentsProduced), get(CallCounter::BytesProduced)));
    parts.push_back(
        sized_part("already_stored", get(CallCounter::FragmentsAlreadyStored), get(CallCounter::BytesAlreadyStored)));
    parts.push_back(sized_part("processed", get(CallCounter::FragmentsProcessed), get(CallCounter::BytesProcessed)));
    if (get(CallCounter::FragmentsDeduplicatedWithoutCache) != 0) {
      parts.push_back(sized_part("deduplicated_no_cache", get(CallCounter::FragmentsDeduplicatedWithoutCache),
                                 get(CallCounter::BytesDeduplicatedWithoutCache)));
    }
    if (get(CallCounter::Payloads) != 0) {
      const std::uint64_t stored = get(CallCounter::PayloadBytesStored);
      const std::uint64_t in = get(CallCounter::PayloadBytesIn);
      // The saving relative to the input: 1000 bytes in and 250 stored gives 75%. The test for in
      // < stored comes first because the unsigned subtraction would wrap around when the stored
      // form is larger.
      const double compression = (in == 0 || in < stored) ? 0.0 : share_percent(in - stored, in);
      parts.push_back("payloads=" + std::to_string(get(CallCounter::Payloads)) + " (" + format_byte_size(stored) +
                      " / " + format_byte_size(in) + ", " + one_decimal_text(compression) + "% compression)");
    }
    if (get(CallCounter::Lists) != 0) {
      parts.push_back(sized_part("lists", get(CallCounter::Lists), get(CallCounter::ListBytes)));
    }
    lines.push_back("fragments " + joined_parts(parts));
  }

  if (get(CallCounter::LocalMetadataEntries) != 0) {
    const std::uint64_t written = get(CallCounter::LocalBytesWritten);
    // Prepared bytes are stored payloads plus lists. With 300 and 100 of them and 100 bytes
    // written, the line ends in 25%; with nothing prepared, share_percent yields 0.
    const std::uint64_t prepared = get(CallCounter::PayloadBytesStored) + get(CallCounter::ListBytes);
    lines.push_back("local_store metadata=" + std::to_string(get(CallCounter::LocalMetadataEntries)) + " " +
                    sized_part("payloads", get(CallCounter::LocalPayloads), written) +
                    " written=" + format_byte_size(written) + " / " + format_byte_size(prepared) + " prepared (" +
                    one_decimal_text(share_percent(written, prepared)) + "%)");
  }

  // Gated on the use of the remote store, not on a fragment count, so copy=0 and put=0 can appear
  // and show that nothing had to be sent.
  if (get(CallCounter::RemoteStoreUsed) != 0) {
    std::vector<std::string> parts;
    parts.push_back("copy=" + std::to_string(get(CallCounter::FragmentsCopiedOnServer)));
    parts.push_back("put=" + std::to_string(get(CallCounter::FragmentsPut)));
    add_counter_part(parts, "already_durable", get(CallCounter::FragmentsAlreadyDurable));
    add_counter_part(parts, "local_only", get(CallCounter::FragmentsLocalOnly));
    const std::uint64_t committed = get(CallCounter::BytesCommitted);
    // The transfer is stated relative to the committed bytes, so the whole part is omitted when
    // there are none.
    if (committed != 0) {
      const std::uint64_t transferred = get(CallCounter::BytesTransferred);
      parts.push_back("transfer=" + format_byte_size(transferred) + " / " + format_byte_size(committed) +
                      " committed (" + one_decimal_text(share_percent(transferred, committed)) + "%)");
    }
    add_counter_part(parts, "failed", get(CallCounter::FragmentsFailed));
    lines.push_back("remote_store " + joined_parts(parts));
  }

  if (lines.empty()) return std::nullopt;
  std::string summary = "commit stats:";
  for (const auto& line : lines) summary += "\n" + line;
  return summary;
}

// The early return guarantees at least one nonzero count, so the fragments line is not left
// without parts. Counts of 0, 2 and 1 give "fragments copied=2 put=1".
std::optional<std::string> format_push_stats_summary(const PushStatisticsEvent& stats) {
  if (stats.fragments_already_stored + stats.fragments_copied + stats.fragments_put == 0) return std::nullopt;
  std::vector<std::string> parts;
  add_counter_part(parts, "already_stored", stats.fragments_already_stored);
  add_counter_part(parts, "copied", stats.fragments_copied);
  add_counter_part(parts, "put", stats.fragments_put);
  return "push stats:\nfragments " + joined_parts(parts);
}

// The kind selects the formatter, and payload_as then confirms the type. A matching kind with
// another payload type gives nullopt, just as an unrelated kind does.
std::optional<std::string> format_stats_event_summary(const ::vossel::client::VosselEvent& event) {
  if (event.kind == kCommitStatisticsKind) {
    if (const auto* stats = event.payload_as<::vossel::storage::CallStatisticsEvent>()) {
      return format_commit_stats_summary(stats->counters);
    }
  } else if (event.kind == kPushStatisticsKind) {
    if (const auto* stats = event.payload_as<PushStatisticsEvent>()) return format_push_stats_summary(*stats);
  }
  return std::nullopt;
}

// Logs summaries in event order, one message per event that has something to report, each with the
// scope's id as its parent.
void log_stats_summaries(const CommandLogScope& scope, std::span<const ::vossel::client::VosselEvent> events) {
  for (const auto& event : events) {
    if (auto summary = format_stats_event_summary(event)) log_backend_op_message(scope, *summary);
  }
}

// Returns the revision as hex text. The first acceptable event wins and the search stops there;
// without a repository, that is the first committed event of any repository.
std::expected<std::string, vcs::VcsError> commit_revision_from_events(
    std::span<const ::vossel::client::VosselEvent> events, const std::optional<RepositoryId>& repository) {
  // A linked repository's revision is never this commit's: with the
  // repository known, only its own event counts.
  const ::vossel::storage::RevisionCommittedEvent* chosen = nullptr;
  for (const auto& event : events) {
    if (event.kind != kRevisionCommittedKind) continue;
    const auto* committed = event.payload_as<::vossel::storage::RevisionCommittedEvent>();
    // An event of the right kind whose payload is not the expected type is passed over, so a later
    // one can still be chosen.
    if (committed == nullptr) continue;
    if (!repository || committed->repository == *repository) {
      chosen = committed;
      break;
    }
  }
  // Reached for an empty list too, and also when revision events exist but belong to other
  // repositories.
  if (chosen == nullptr) return std::unexpected(vcs::VcsError::internal("commit emitted no revision event"));
  return hex_of_bytes(chosen->revision);
}

}  // namespace tw2::vossel
