/*
 * Checks how statistics events become log text and how the commit id is found among a call's
 * events. The table tests feed counters to the formatter, both directly and wrapped in an event.
 * The next tests follow the same summaries into the log, first through a command scope and then
 * through a complete engine call run by the frame on another thread. The last test picks a
 * revision by repository out of a mixed list of events.
 */
#include <gtest/gtest.h>

#include "support_log_records.hpp"
#include <future>
#include <thread>

#include "tw2/vossel/call_frame.hpp"
#include "tw2/vossel/command_log.hpp"
#include "tw2/vossel/commit_stats.hpp"

namespace tw2::vossel {
namespace {

using ::vossel::client::VosselEvent;
using ::vossel::storage::CallCounter;
using ::vossel::storage::CallStatisticsEvent;
using ::vossel::storage::CallStatisticsSnapshot;
using ::vossel::storage::RevisionCommittedEvent;

// Builds a full snapshot from the few counters a case cares about. Counters that are not named
// stay 0, and one that is named twice keeps its last value.
CallStatisticsSnapshot counters(std::initializer_list<std::pair<CallCounter, std::uint64_t>> values) {
  CallStatisticsSnapshot out{};
  for (const auto& [which, value] : values) out[static_cast<std::size_t>(which)] = value;
  return out;
}

// Each line of the summary appears only when it has something to tell. Reads alone don't bring up
// the files line, but once an added, deleted or committed file does, its read and committed parts
// are shown even at 0.
TEST(CommitStatsSummary, Table) {
  using C = CallCounter;
  struct Case {
    const char* name;
    CallStatisticsSnapshot counters;
    // No value means that there is no summary at all, which is not the same as an empty text.
    std::optional<std::string> summary;
  };
  // Sizes change unit at 1024: 1000 stays "1000 B", 1200 reads "1.2 KB" and 2048 "2.0 KB".
  // Compression is the share saved: 500 stored of 1000 gives 50.0%, and 1200 of 1000 gives 0.0%
  // instead of a negative number. The local store divides what was written by payload plus list
  // bytes, 300 / (500 + 100) = 50.0%, and gives 0.0% when nothing was prepared. Transfer is
  // measured against committed bytes, 250 / 1000 = 25.0%.
  const std::vector<Case> cases = {
      {"nothing to show", counters({}), std::nullopt},
      {"only reads show nothing", counters({{C::FilesRead, 4}, {C::BytesRead, 10}}), std::nullopt},
      {"one file and one fragment",
       counters({{C::FilesAdded, 1}, {C::FilesRead, 1}, {C::BytesRead, 300}, {C::FilesCommitted, 1},
                 {C::BytesCommitted, 300}, {C::FragmentsProduced, 1}, {C::BytesProduced, 300},
                 {C::FragmentsProcessed, 1}, {C::BytesProcessed, 300}}),
       "commit stats:\nfiles added=1 read=1 (300 B) committed=1 (300 B)\n"
       "fragments produced=1 (300 B) already_stored=0 (0 B) processed=1 (300 B)"},
      {"directories deleted alone", counters({{C::DirectoriesDeleted, 2}}),
       "commit stats:\nfiles directories_deleted=2 read=0 (0 B) committed=0 (0 B)"},
      {"every file counter in order",
       counters({{C::FilesAdded, 1}, {C::FilesModified, 2}, {C::FilesDeleted, 3}, {C::FilesMoved, 4},
                 {C::FilesCopied, 5}, {C::DirectoriesDeleted, 6}, {C::FilesCommitted, 7}, {C::BytesCommitted, 2048}}),
       "commit stats:\nfiles added=1 modified=2 moved=4 copied=5 deleted=3 directories_deleted=6 read=0 (0 B) "
       "committed=7 (2.0 KB)"},
      {"payload compression",
       counters({{C::FragmentsProduced, 2}, {C::BytesProduced, 1000}, {C::Payloads, 2}, {C::PayloadBytesStored, 500},
                 {C::PayloadBytesIn, 1000}}),
       "commit stats:\nfragments produced=2 (1000 B) already_stored=0 (0 B) processed=0 (0 B) "
       "payloads=2 (500 B / 1000 B, 50.0% compression)"},
      {"payloads larger than their input",
       counters({{C::FragmentsProduced, 1}, {C::Payloads, 2}, {C::PayloadBytesStored, 1200}, {C::PayloadBytesIn, 1000}}),
       "commit stats:\nfragments produced=1 (0 B) already_stored=0 (0 B) processed=0 (0 B) "
       "payloads=2 (1.2 KB / 1000 B, 0.0% compression)"},
      {"dedup and lists only when counted",
       counters({{C::FragmentsProduced, 1}, {C::FragmentsDeduplicatedWithoutCache, 3},
                 {C::BytesDeduplicatedWithoutCache, 1536}, {C::Lists, 1}, {C::ListBytes, 64}}),
       "commit stats:\nfragments produced=1 (0 B) already_stored=0 (0 B) processed=0 (0 B) "
       "deduplicated_no_cache=3 (1.5 KB) lists=1 (64 B)"},
      {"local store line",
       counters({{C::LocalMetadataEntries, 3}, {C::LocalPayloads, 2}, {C::LocalBytesWritten, 300},
                 {C::PayloadBytesStored, 500}, {C::ListBytes, 100}}),
       "commit stats:\nlocal_store metadata=3 payloads=2 (300 B) written=300 B / 600 B prepared (50.0%)"},
      {"local store with nothing prepared", counters({{C::LocalMetadataEntries, 1}}),
       "commit stats:\nlocal_store metadata=1 payloads=0 (0 B) written=0 B / 0 B prepared (0.0%)"},
      {"remote line always shows copy and put", counters({{C::RemoteStoreUsed, 1}}),
       "commit stats:\nremote_store copy=0 put=0"},
      {"remote line in full",
       counters({{C::RemoteStoreUsed, 1}, {C::FragmentsCopiedOnServer, 2}, {C::FragmentsPut, 3},
                 {C::FragmentsAlreadyDurable, 4}, {C::FragmentsLocalOnly, 5}, {C::BytesTransferred, 250},
                 {C::FragmentsFailed, 6}, {C::FilesCommitted, 1}, {C::BytesCommitted, 1000}}),
       "commit stats:\nfiles read=0 (0 B) committed=1 (1000 B)\n"
       "remote_store copy=2 put=3 already_durable=4 local_only=5 transfer=250 B / 1000 B committed (25.0%) failed=6"},
  };
  for (const auto& c : cases) {
    // The same counters go in twice, bare and as an event, so both ways have to give the same
    // text.
    EXPECT_EQ(format_commit_stats_summary(c.counters), c.summary) << c.name;
    EXPECT_EQ(format_stats_event_summary(VosselEvent{kCommitStatisticsKind, CallStatisticsEvent{c.counters}}),
              c.summary)
        << c.name;
  }
}

TEST(PushStatsSummary, Table) {
  struct Case {
    // The three numbers are the fragments already stored, copied and put, in that order, as the
    // row with 1, 2 and 3 shows.
    PushStatisticsEvent stats;
    std::optional<std::string> summary;
  };
  // Parts that are 0 are left out, and with all three at 0 there is no summary. The commit summary
  // differs here: its remote line keeps copy and put at 0.
  const std::vector<Case> cases = {
      {{0, 0, 0}, std::nullopt},
      {{0, 3, 0}, "push stats:\nfragments copied=3"},
      {{1, 2, 3}, "push stats:\nfragments already_stored=1 copied=2 put=3"},
      {{5, 0, 1}, "push stats:\nfragments already_stored=5 put=1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_stats_event_summary(VosselEvent{kPushStatisticsKind, c.stats}), c.summary);
  }
}

TEST(StatsSummary, OtherKindsAndPayloadsGiveNone) {
  // The payload has to match the kind. These counters are not 0 and would give a push summary
  // under the push kind, but under the commit kind they give none.
  EXPECT_EQ(format_stats_event_summary(VosselEvent{kCommitStatisticsKind, PushStatisticsEvent{1, 1, 1}}), std::nullopt);
  EXPECT_EQ(format_stats_event_summary(VosselEvent{kPushStatisticsKind, std::string("x")}), std::nullopt);
  EXPECT_EQ(format_stats_event_summary(VosselEvent{161, CallStatisticsEvent{}}), std::nullopt);
}

TEST(StatsSummary, EachSummaryIsAMessageOfTheScope) {
  support_test::SupportLogScope logs;
  ASSERT_TRUE(logs.installed());
  CommandLogScope scope("abcdef", "commit");
  // The middle event has only zeros and so must not produce a message: three events, two messages.
  const std::vector<VosselEvent> events = {
      VosselEvent{kPushStatisticsKind, PushStatisticsEvent{0, 3, 0}},
      VosselEvent{kPushStatisticsKind, PushStatisticsEvent{0, 0, 0}},
      VosselEvent{kCommitStatisticsKind, CallStatisticsEvent{counters({{CallCounter::RemoteStoreUsed, 1}})}},
  };
  log_stats_summaries(scope, events);
  std::vector<std::string> messages;
  for (const auto& record : logs.records()) {
    // The capture may hold records of other targets, which would upset the exact comparison below.
    if (record.target != kVosselLogTarget) continue;
    // The scope's id is written as the parent, which ties each summary to the command it belongs
    // to.
    EXPECT_EQ(record.text("parent_id"), "abcdef");
    messages.push_back(record.text("message"));
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"push stats:\nfragments copied=3",
                                                "commit stats:\nremote_store copy=0 put=0"}));
}

// The frame writes each summary of a finished call, failed or not.
TEST(StatsSummary, FrameWritesOneMessagePerSummaryBetweenStartAndEnd) {
  support_test::SupportLogScope logs;
  ASSERT_TRUE(logs.installed());
  const std::vector<VosselEvent> events = {
      VosselEvent{kPushStatisticsKind, PushStatisticsEvent{0, 3, 0}},
      VosselEvent{kCommitStatisticsKind, CallStatisticsEvent{counters({{CallCounter::RemoteStoreUsed, 1}})}}};
  // Stands in for an engine call that reports from another thread. The thread is detached, so it
  // takes its own copy of the events and the callback and shares ownership of the promise, and
  // nothing it uses dies with this function.
  const auto starter = [&](::vossel::client::VosselEventCallback callback) {
    auto promise = std::make_shared<std::promise<std::int32_t>>();
    ::vossel::client::VosselCall call(promise->get_future().share());
    std::thread([events, callback = std::move(callback), promise] {
      for (const auto& e : events) callback(e);
      // The result event goes out before the promise is fulfilled, so whoever waits on the call
      // has been given every event by then. The status 41 makes the call a failure, which must not
      // suppress the summaries.
      callback(VosselEvent{2, ::vossel::client::VosselCallResult{41, std::nullopt, {}}});
      promise->set_value(41);
    }).detach();
    return call;
  };
  const auto result = run_backend_engine_call("push", LogScope{}, EngineCallEffect::Writes, starter);
  ASSERT_FALSE(result.has_value());
  std::vector<std::string> seen;
  std::string scope_id;
  for (const auto& record : logs.records()) {
    if (record.target != kVosselLogTarget) continue;
    // The start record comes first, so its id is known by the time the messages are compared with
    // it.
    if (record.text("ev") == "start") scope_id = record.text("id");
    const std::string ev = record.text("ev");
    // A record without an `ev` field reads as "<absent>"; those are the summaries, and their text
    // is kept in place of the event name.
    seen.push_back(ev != "<absent>" ? ev : record.text("message"));
    if (ev == "<absent>") {
      EXPECT_EQ(record.text("parent_id"), scope_id);
    }
  }
  // The exact sequence: the summaries follow the order of the events and are written before the
  // end record closes the scope.
  EXPECT_EQ(seen, (std::vector<std::string>{"start", "push stats:\nfragments copied=3",
                                            "commit stats:\nremote_store copy=0 put=0", "end"}));
}

// Fills each id with one repeated byte, so the expected text is easy to write: a revision of 0xaa
// bytes reads as a row of the letter a.
VosselEvent committed(std::uint8_t repository, std::uint8_t revision) {
  RevisionCommittedEvent event;
  event.repository.fill(repository);
  event.revision.fill(revision);
  return VosselEvent{kRevisionCommittedKind, event};
}

TEST(CommitRevisionFromEvents, Table) {
  RepositoryId first{};
  first.fill(0x01);
  RepositoryId second{};
  second.fill(0x02);
  RepositoryId absent{};
  absent.fill(0x09);
  // Starts with an event of another kind, which has to be passed over, followed by commits of two
  // repositories.
  const std::vector<VosselEvent> two = {VosselEvent{2, std::string("noise")}, committed(0x01, 0xaa),
                                        committed(0x02, 0xbb)};
  // 32 bytes at two hex digits each make 64 characters.
  const std::string aa(64, 'a');
  const std::string bb(64, 'b');
  // Chosen by repository and not by position: the commit of `first` comes earlier in the list and
  // must not be taken.
  EXPECT_EQ(commit_revision_from_events(two, second), bb);
  EXPECT_EQ(commit_revision_from_events(two, first), aa);
  // With no repository to go by, the first commit event is the answer.
  EXPECT_EQ(commit_revision_from_events(two, std::nullopt), aa);
  // Only other repositories' revisions, or none at all: no commit id.
  const std::vector<VosselEvent> without_own[] = {two, {VosselEvent{231, CallStatisticsEvent{}}}};
  // Paired by index with the lists above: `absent` is looked for among commits of other
  // repositories, and `first` in a list that has no commit event. Both end in the same error.
  const std::optional<RepositoryId> asked[] = {absent, first};
  for (std::size_t i = 0; i < std::size(asked); ++i) {
    const auto none = commit_revision_from_events(without_own[i], asked[i]);
    ASSERT_FALSE(none.has_value()) << i;
    EXPECT_EQ(none.error().display(), "commit emitted no revision event") << i;
    EXPECT_EQ(none.error().code(), "internal") << i;
  }
}

}  // namespace
}  // namespace tw2::vossel
