/*
 * Checks how engine events become the progress text and percentage a user sees, from number
 * formatting up to the channel that carries the updates. read_progress_event turns an event's kind
 * and payload into a reading, and the context's callback sends the parts of it that changed. The
 * same callback also buffers the event for take_events. The two outlets are independent: a missing
 * sender, a cleared progress slot or a full channel stops updates but never the buffering.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <clocale>
#include <string>
#include <variant>
#include <vector>

#include "tw2/vossel/op_context.hpp"
#include "tw2/vossel/progress_events.hpp"
#include "tw2/vossel/progress_text.hpp"
#include "vossel/storage/engine_events.hpp"

namespace tw2::vossel {
namespace {

namespace pu = vcs::progress_updates;
using ::vossel::storage::RealizeProgressEvent;

// Kind and payload are not checked against each other, which lets the tables below build
// mismatched events. std::any keeps the exact payload type, so a reader must ask for that same
// type.
template <class Payload>
VosselEvent event_of(std::uint32_t kind, Payload payload) {
  return VosselEvent{kind, std::any(std::move(payload))};
}

TEST(ByteSizeText, Table) {
  struct Case { std::uint64_t bytes; const char* text; };
  // The unit is chosen before rounding, so 1048575 bytes are 1023.999 KB and print as 1024.0 KB,
  // not 1.0 MB. An exact tie goes to the even digit: 1280 / 1024 is 1.25 and gives 1.2, as 12.25
  // gives 12.2 below.
  const Case cases[] = {{0, "0 B"},           {1023, "1023 B"},         {1024, "1.0 KB"},
                        {1536, "1.5 KB"},     {1048575, "1024.0 KB"},   {1048576, "1.0 MB"},
                        {2097152, "2.0 MB"},  {1073741824, "1.0 GB"},   {5368709120, "5.0 GB"},
                        {1280, "1.2 KB"},     {1126, "1.1 KB"},         {1075, "1.0 KB"}};
  for (const auto& c : cases) EXPECT_EQ(format_byte_size(c.bytes), c.text) << c.bytes;
  EXPECT_EQ(one_decimal_text(12.25), "12.2");
  EXPECT_EQ(one_decimal_text(99.96), "100.0");
}

// The shell sets the user's locale; a decimal comma must not reach the texts.
TEST(ByteSizeText, LocaleFree) {
  // Copied into a string because a later setlocale call may overwrite the buffer that the returned
  // pointer refers to.
  const std::string before = std::setlocale(LC_NUMERIC, nullptr);
  const char* comma = nullptr;
  // Locale names are spelled differently between systems. A failed attempt returns null and
  // changes nothing, so the skip below leaves the locale as it was.
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "de_DE", "fr_FR"})
    if (std::setlocale(LC_NUMERIC, name)) {
      comma = name;
      break;
    }
  if (!comma) GTEST_SKIP() << "no decimal-comma locale is installed";
  const std::string size = format_byte_size(1536);
  const std::string share = one_decimal_text(0.5);
  // The locale belongs to the whole process, so it is restored before the expectations; both texts
  // were already made under the comma locale.
  std::setlocale(LC_NUMERIC, before.c_str());
  EXPECT_EQ(size, "1.5 KB") << comma;
  EXPECT_EQ(share, "0.5") << comma;
}

TEST(ProgressPercentage, RoundsToNearestAndSaturates) {
  struct Case { std::uint64_t done, total; std::optional<std::uint8_t> pct; };
  // A zero total has no percentage, even with work done. In the row with both values at the
  // maximum, done times 100 is capped at 2^64-1, and dividing that by the same number gives 1. The
  // last row is far above 100 and is cut to 100.
  const Case cases[] = {{1, 3, 33}, {2, 3, 67}, {5, 10, 50}, {0, 0, std::nullopt}, {7, 0, std::nullopt},
                        {20, 10, 100}, {~0ull, ~0ull, 1}, {~0ull / 2, 1, 100}};
  for (const auto& c : cases) EXPECT_EQ(progress_percentage(c.done, c.total), c.pct) << c.done << "/" << c.total;
}

TEST(ProgressText, EveryKindItReads) {
  struct Case { const char* name; VosselEvent event; std::optional<std::string> text; std::optional<std::uint8_t> pct; };
  // Some counts are sums: kind 99 adds 2 and 3 to 5 files, and kind 180 adds 3 + 1 of 4 + 4 to 4
  // of 8. Kind 69 takes its percentage from the fragments, 3 of 10, not from the bytes. For kinds
  // 135, 159 and 180 a clear last flag keeps the text but withholds the percentage. An unread kind
  // or a payload of the wrong type gives an empty reading, not an error.
  const std::vector<Case> cases = {
      {"37", event_of(37, FragmentProgressEvent{5, 10}), "Transferring 5 of 10 fragments", 50},
      {"37 zero", event_of(37, FragmentProgressEvent{0, 0}), "Transferring 0 of 0 fragments", std::nullopt},
      {"69 no size", event_of(69, FragmentUploadProgressEvent{{}, {}, 3, 10, 1536, 0}), "Uploading 3 of 10 fragments", 30},
      {"69 size", event_of(69, FragmentUploadProgressEvent{{}, {}, 3, 10, 1536, 2097152}),
       "Uploading 3 of 10 fragments \u00b7 1.5 KB of 2.0 MB", 30},
      {"99", event_of(99, ResetCounts{0, 0, 2, 3}), "Reverting 5 files", std::nullopt},
      {"104", event_of(104, StageTallyEvent{{1, 0, 0, 0, 2, 4, 0, 0, 7}}), "Staging 7 items", std::nullopt},
      {"109", event_of(109, UnstageCountersEvent{{1, 1, 1, 1, 4}}), "Unstaging 4 items", std::nullopt},
      {"135 cloning", event_of(135, CloneProgressCounters{0, 0, 0, 1, 0, 0, 0, 0, 1}), "Cloning\u2026", std::nullopt},
      {"135 bytes", event_of(135, CloneProgressCounters{0, 0, 0, 1, 0, 0, 2048, 1048576, 1}), "Cloning 2.0 KB of 1.0 MB",
       std::nullopt},
      {"135 flag clear", event_of(135, CloneProgressCounters{1, 0, 0, 2, 0, 0, 0, 0, 0}), "Downloading 1 of 2 files",
       std::nullopt},
      {"135 flag set", event_of(135, CloneProgressCounters{1, 0, 0, 4, 0, 0, 512, 1024, 1}),
       "Downloading 1 of 4 files \u00b7 512 B of 1.0 KB", 25},
      {"159 zero", event_of(159, CommitProgressEvent{.written_bytes = 5, .queued_bytes = 5, .finished = true}),
       std::nullopt, std::nullopt},
      {"159", event_of(159, CommitProgressEvent{.finished_files = 1, .files = 2, .finished = true}),
       "Processing 1 of 2 files", 50},
      {"159 flag clear",
       event_of(159, CommitProgressEvent{.finished_files = 1, .files = 2, .written_bytes = 10, .queued_bytes = 20}),
       "Processing 1 of 2 files \u00b7 10 B of 20 B", std::nullopt},
      {"172", event_of(172, FragmentProgressEvent{1, 4}), "Restoring 1 of 4 fragments", 25},
      {"180 empty", event_of(180, RealizeProgressEvent{}), "Preparing sync", std::nullopt},
      {"180", event_of(180, RealizeProgressEvent{3, 4, 1, 4, 0, 0, 0, 0, true}), "Updating files 4 of 8", 50},
      {"180 flag clear", event_of(180, RealizeProgressEvent{3, 4, 1, 4, 0, 0, 0, 0, false}), "Updating files 4 of 8",
       std::nullopt},
      {"other kind", event_of(161, FragmentProgressEvent{1, 2}), std::nullopt, std::nullopt},
      {"wrong payload", event_of(37, StageTallyEvent{{3}}), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const ProgressReading r = read_progress_event(c.event);
    EXPECT_EQ(r.text, c.text) << c.name;
    EXPECT_EQ(r.percentage, c.pct) << c.name;
  }
}

// Feeds events through a fresh context's callback and gives what reached the channel.
struct CallbackRun {
  // The order of these members matters: the channel is built on the executor of io, and the
  // context takes the channel's sender.
  asio::io_context io;
  vcs::ProgressChannel channel = vcs::make_progress_channel(io.get_executor());
  BackendOpContext context = init_backend_op_log_context(channel.sender);

  // Takes what is waiting without blocking and empties the channel, so a second call gives only
  // newer updates.
  std::vector<vcs::ProgressUpdate> received() {
    std::vector<vcs::ProgressUpdate> out;
    while (auto u = channel.receiver.try_receive()) out.push_back(std::move(*u));
    return out;
  }
};

std::string describe(const vcs::ProgressUpdate& u) {
  if (const auto* m = std::get_if<pu::Message>(&u)) return "text:" + m->text;
  if (const auto* p = std::get_if<pu::Percent>(&u)) return "pct:" + std::to_string(p->value);
  // Any other update still yields a string, so an unexpected one breaks the comparison instead of
  // vanishing.
  return "other";
}

TEST(EventCallback, SendsChangesOnlyAndBuffersEveryEvent) {
  struct Case { const char* name; std::vector<VosselEvent> events; std::vector<std::string> sent; };
  // Text and percentage are compared with the last ones separately. Going from 6 of 10 to 4 of 10
  // sends the new text but holds the percentage at 60, which makes three updates. A first 0 is
  // sent because no percentage came before it.
  const std::vector<Case> cases = {
      {"identical events send once",
       {event_of(37, FragmentProgressEvent{5, 10}), event_of(37, FragmentProgressEvent{5, 10})},
       {"text:Transferring 5 of 10 fragments", "pct:50"}},
      {"percentage never goes down, text still changes",
       {event_of(37, FragmentProgressEvent{6, 10}), event_of(37, FragmentProgressEvent{4, 10})},
       {"text:Transferring 6 of 10 fragments", "pct:60", "text:Transferring 4 of 10 fragments"}},
      {"first percentage of 0 is sent",
       {event_of(37, FragmentProgressEvent{0, 10}), event_of(37, FragmentProgressEvent{0, 10})},
       {"text:Transferring 0 of 10 fragments", "pct:0"}},
      {"non-progress kinds send nothing", {event_of(161, 1), event_of(159, CommitProgressEvent{})}, {}},
  };
  for (const auto& c : cases) {
    // The context remembers what it last sent, so each case needs a new one; otherwise an earlier
    // 60 would hold back a later 50.
    CallbackRun run;
    for (const auto& e : c.events) run.context.callback(e);
    std::vector<std::string> sent;
    for (const auto& u : run.received()) sent.push_back(describe(u));
    EXPECT_EQ(sent, c.sent) << c.name;
    // Repeated and silent events are counted too. Taking the events empties the buffer, as the
    // second call shows.
    EXPECT_EQ(run.context.take_events().size(), c.events.size()) << c.name;
    EXPECT_TRUE(run.context.take_events().empty()) << c.name;
  }
}

TEST(EventCallback, EventsAfterTheSlotWasEmptiedAreStillBuffered) {
  CallbackRun run;
  // With the slot still filled, the event below would send a text and 50 percent.
  run.context.clear_progress();
  run.context.callback(event_of(37, FragmentProgressEvent{1, 2}));
  EXPECT_TRUE(run.received().empty());
  const auto events = run.context.take_events();
  ASSERT_EQ(events.size(), 1u);
  ASSERT_NE(events[0].payload_as<FragmentProgressEvent>(), nullptr);
  EXPECT_EQ(events[0].payload_as<FragmentProgressEvent>()->done, 1u);
}

TEST(EventCallback, NoSenderStillCollects) {
  BackendOpContext context = init_backend_op_log_context(std::nullopt);
  context.callback(event_of(104, StageTallyEvent{{0, 0, 0, 0, 0, 0, 0, 0, 3}}));
  EXPECT_EQ(context.take_events().size(), 1u);
}

TEST(EventCallback, FullChannelDropsWithoutBlocking) {
  CallbackRun run;
  // Each i makes a different text, so no event is dropped as a repeat. Nothing reads the channel
  // during the loop, so a send that waited for space would never return.
  for (std::uint64_t i = 0; i < 200; ++i) run.context.callback(event_of(104, StageTallyEvent{{0, 0, 0, 0, 0, 0, 0, 0, i}}));
  EXPECT_EQ(run.received().size(), vcs::kProgressChannelSlots);
  EXPECT_EQ(run.context.take_events().size(), 200u);
}

TEST(EventCallback, BufferedCopyOutlivesTheEngineEvent) {
  BackendOpContext context = init_backend_op_log_context(std::nullopt);
  {
    // The event is destroyed at the end of this block, so the buffer must own its payload and not
    // point into the engine's event.
    VosselEvent transient = event_of(152, ::vossel::storage::StateDumpNodeEvent{});
    context.callback(transient);
  }
  const auto events = context.take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].payload_as<::vossel::storage::StateDumpNodeEvent>(), nullptr);
}

}  // namespace
}  // namespace tw2::vossel
