/*
 * Checks how progress counters and per-path results become events, and how change lists are
 * ordered and searched. The event tests run a coroutine inside a CallContext and read the
 * collected events after it has ended; the reporter and the test share one RealizeProgress, so
 * updates made meanwhile show up in later snapshots. Other tests cover concurrent recording of
 * refused renames and the item made from a change and a node. The list tests sort by content path,
 * look moves up by source through an index and walk the deletes in list order.
 */
#include "vossel/state/realize_progress.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "call_context.hpp"
#include "vossel/state/incoming_move_index.hpp"
#include "vossel/state/node_change.hpp"
#include "vossel/state/realize_item.hpp"

namespace vossel::state {
namespace {

// The checks are non-fatal because the helper returns a value. A payload of another type gives a
// default event, so the caller's own comparison fails instead of a null pointer being read.
storage::RealizeProgressEvent progress_of(const storage::EngineEvent& event) {
  EXPECT_EQ(event.kind, 180u);
  const auto* snapshot = event.payload_as<storage::RealizeProgressEvent>();
  return snapshot != nullptr ? *snapshot : storage::RealizeProgressEvent{};
}

TEST(RealizeProgressReporter, SendsAtOnceThenCurrentSnapshotsUntilStopped) {
  test::CallContext call;
  auto progress = std::make_shared<RealizeProgress>();
  // The numbers 1 to 8 are all different, so a swapped or forgotten field shows up in the
  // comparison with `want`.
  progress->files_realized = 1;
  progress->files_total = 2;
  progress->deletions_realized = 3;
  progress->deletions_total = 4;
  progress->merges_resolved = 5;
  progress->merges_conflicted = 6;
  progress->bytes_realized = 7;
  progress->bytes_total = 8;
  progress->producer_finished = true;

  // The lambda captures nothing and takes its state as parameters. Parameters are kept in the
  // coroutine frame, while captures would stay in the lambda object and dangle if that were
  // destroyed first.
  auto first = call.run([](test::CallContext& c,
                           std::shared_ptr<RealizeProgress> p) -> asio::awaitable<storage::RealizeProgressEvent> {
    auto reporter = co_await report_realize_progress(p, std::chrono::milliseconds(1));
    // Received before any counter is changed, so this snapshot must still hold the values set
    // above.
    auto message = co_await c.channel.receiver.receive();
    const storage::RealizeProgressEvent at_once = message ? progress_of(message->event) : storage::RealizeProgressEvent{};
    // A later tick shows the update.
    p->add_file_realized(100);
    // Snapshots sent before the update may still be queued with a count of 1, so they are read and
    // dropped until one shows 2.
    while (auto next = co_await c.channel.receiver.receive())
      if (progress_of(next->event).files_realized == 2) break;
    co_await reporter.stop();
    EXPECT_TRUE(reporter.finished());
    // Once stopped, nothing of the reporter follows this marker.
    p->bytes_total = 4242;
    // This snapshot does not come from the reporter. Its total of 4242 tells it apart, because the
    // total was 8 for as long as the reporter ran.
    send_realize_progress(*p);
    co_return at_once;
  }(call, progress));

  const storage::RealizeProgressEvent want{1, 2, 3, 4, 5, 6, 7, 8, true};
  EXPECT_EQ(first, want);
  const auto rest = call.events();
  ASSERT_FALSE(rest.empty());
  const auto marker = progress_of(rest.back());
  EXPECT_EQ(marker.bytes_total, 4242u);
  // 7 from the setup plus the 100 given to add_file_realized, which raises both the file count and
  // the byte count.
  EXPECT_EQ(marker.bytes_realized, 107u);
  for (const auto& event : rest) EXPECT_EQ(event.kind, 180u);
}

TEST(RealizeProgressReporter, AReporterStoppedAtOnceStillSentOneEvent) {
  test::CallContext call;
  auto progress = std::make_shared<RealizeProgress>();
  progress->deletions_total = 9;
  const bool finished = call.run([](std::shared_ptr<RealizeProgress> p) -> asio::awaitable<bool> {
    // The interval is far beyond the test: nothing but the first event.
    auto reporter = co_await report_realize_progress(p, std::chrono::hours(1));
    // Nothing is awaited between start and stop, and the first tick is an hour away, so the one
    // event expected below cannot depend on a tick.
    co_await reporter.stop();
    co_return reporter.finished();
  }(progress));
  EXPECT_TRUE(finished);
  const auto events = call.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(progress_of(events[0]).deletions_total, 9u);
}

TEST(PathRealized, PayloadCarriesPathSizeActionAndFileFlag) {
  struct Case {
    std::string path;
    std::uint64_t size;
    std::uint16_t action;
    bool is_file;
    // The number expected in the event: Keep 0, Add 1, Delete 2, Move 3, Copy 4. Graft and the
    // unknown action 999 also arrive as 0, so a receiver cannot tell them from Keep.
    std::uint16_t sent_action;
  };
  const Case cases[] = {
      {"a/b.txt", 12, change_action::Add, true, 1},   {"gone", 0, change_action::Delete, false, 2},
      {"moved", 5, change_action::Move, true, 3},     {"copied", 5, change_action::Copy, true, 4},
      {"kept", 1, change_action::Keep, true, 0},      {"grafted", 1, change_action::Graft, false, 0},
      {"odd", 1, 999, false, 0},                       {"", 0, change_action::Add, false, 1},
  };
  test::CallContext call;
  call.run([](const Case* begin, const Case* end) -> asio::awaitable<void> {
    // The emitter is given no channel, so it is called inside call.run for its events to land in
    // this call.
    for (const Case* c = begin; c != end; ++c) emit_path_realized(c->path, c->size, c->action, c->is_file);
    co_return;
  }(std::begin(cases), std::end(cases)));
  const auto events = call.events();
  // ASSERT because the loop pairs event i with case i and would read past the table if there were
  // more events than cases.
  ASSERT_EQ(events.size(), std::size(cases));
  for (std::size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(cases[i].path);
    EXPECT_EQ(events[i].kind, 179u);
    const auto* e = events[i].payload_as<storage::PathRealizedEvent>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->path.view(), cases[i].path);
    // The length counts the bytes of the path without the terminator.
    EXPECT_EQ(e->path.length(), cases[i].path.size());
    // The empty path travels as no buffer; any other as a NUL-terminated copy.
    if (cases[i].path.empty()) {
      EXPECT_EQ(e->path.data(), nullptr);
    } else {
      ASSERT_NE(e->path.data(), nullptr);
      EXPECT_EQ(e->path.data()[cases[i].path.size()], '\0');
    }
    EXPECT_EQ(e->size, cases[i].size);
    EXPECT_EQ(e->action, cases[i].sent_action);
    EXPECT_EQ(e->is_file, cases[i].is_file);
  }
}

TEST(RealizeProgress, KeepsTheFirstRefusedRenameAndCountsAll) {
  RealizeProgress progress;
  EXPECT_FALSE(progress.first_refused_rename().has_value());
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&progress, i] {
      // The same number goes into source and destination, so a record mixed from two threads would
      // show different digits after src and dst.
      progress.record_refused_rename({"src" + std::to_string(i), "dst" + std::to_string(i), "busy"});
    });
  // Joining first makes the count final and ends the race before anything is read.
  for (auto& t : threads) t.join();
  // Every refusal is counted, although the details of just one are kept.
  EXPECT_EQ(progress.refused_renames.load(), 8u);
  const auto first = progress.first_refused_rename();
  ASSERT_TRUE(first.has_value());
  // Whichever came first, its fields stay together.
  EXPECT_EQ(first->source.substr(3), first->destination.substr(3));
  EXPECT_EQ(first->error, "busy");
  progress.record_refused_rename({"late", "later", "other"});
  // The ninth record must not take the place of the one kept first.
  EXPECT_EQ(progress.first_refused_rename()->source, first->source);
}

TEST(RealizeItem, TakesTheModeOfTheChangesToSide) {
  NodeChange change;
  change.action = change_action::Add;
  change.to.mapping.path = PathValue::from_display("tool.sh");
  change.to.mode = 1;
  Node node;
  node.flags = node_flags::File;
  node.size = 77;
  node.mode = 0;
  node.address[3] = 9;
  // The node says mode 0 and the change says 1. The item takes the mode from the change's to side,
  // while size and address come from the node.
  const RealizeItem item = make_realize_item(change, node);
  EXPECT_EQ(item.node.mode, 1);
  EXPECT_EQ(item.node.size, 77u);
  EXPECT_EQ(item.node.address, node.address);
  EXPECT_EQ(path::path_ref_as_str(item.change.to.mapping.path), "tool.sh");
}

// Either path may be empty. The tests give a delete its path on the from side and an add on the to
// side, which is where content_side() finds them.
NodeChange change_at(std::uint16_t action, std::string from, std::string to) {
  NodeChange c;
  c.action = action;
  c.from.mapping.path = PathValue::from_display(from);
  c.to.mapping.path = PathValue::from_display(to);
  return c;
}

// Reads back the key by which sort_change_records orders the list, so the result can be compared
// directly with the expected order.
std::vector<std::string> content_paths(const ChangeList& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.emplace_back(path::path_ref_as_str(c.content_side().mapping.path));
  return out;
}

TEST(ChangeOrdering, SmallAndLargeListsSortAlikeWithPrefixesFirst) {
  // Paths chosen so that byte order differs from other plausible orders: a
  // prefix before its extensions, "/" (0x2F) after "-" and ".", upper case
  // before lower, bytes above 0x7F last.
  const std::vector<std::string> sorted = {
      "A",    "B",     "Z",      "a",      "a-b",   "a.b",   "a/b",   "a/b/c", "a/bc",  "a0",  "ab",
      "b",    "b/",    "b/a",    "c",      "d",     "e",     "f",     "g",     "h",     "z",   "\xc3\xa9",
  };
  ASSERT_EQ(sorted.size(), 22u);
  // Any leading part of `sorted` is itself sorted, so `want` needs no sort of its own. 20 entries
  // end at h, 21 add z, and 22 add the name with bytes above 0x7F.
  for (const std::size_t count : {std::size_t{20}, std::size_t{21}, std::size_t{22}}) {
    SCOPED_TRACE(count);
    std::vector<std::string> want(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(count));
    // Seeded from the count, so a failing shuffle comes back on the next run.
    std::mt19937 random(static_cast<unsigned>(count));
    // Round 0 sorts a list already in order, round 1 a reversed one, and rounds 2 to 4 shuffled
    // ones.
    for (int round = 0; round < 5; ++round) {
      std::vector<std::string> shuffled = want;
      if (round == 1) std::reverse(shuffled.begin(), shuffled.end());  // strictly descending
      if (round > 1) std::shuffle(shuffled.begin(), shuffled.end(), random);
      ChangeList list;
      // Every third record is a delete with its path on the from side. A sort that read one fixed
      // side would see empty paths for part of the list.
      for (std::size_t i = 0; i < shuffled.size(); ++i)
        list.push_back(i % 3 == 0 ? change_at(change_action::Delete, shuffled[i], "")
                                  : change_at(change_action::Add, "", shuffled[i]));
      sort_change_records(list);
      EXPECT_EQ(content_paths(list), want) << "round " << round;
    }
  }
}

TEST(ChangeOrdering, MoveIndexFindsMovesBySourcePath) {
  auto list = std::make_shared<ChangeList>(ChangeList{
      change_at(change_action::Move, "src/b", "dst/b"),
      change_at(change_action::Add, "", "new"),
      change_at(change_action::Move, "src/a", "dst/a"),
      change_at(change_action::Move, "", "no-source"),
      change_at(change_action::Delete, "src", ""),
      change_at(change_action::Move, "other/x", "x"),
      change_at(change_action::Move, "src", "moved-src"),
  });
  // Records that are not moves sort as the empty path, before every move.
  EXPECT_TRUE(move_source_less((*list)[1], (*list)[0]));
  EXPECT_FALSE(move_source_less((*list)[0], (*list)[1]));
  // Record 3 is a move without a source and record 4 is a delete. Both count as the empty path, so
  // neither sorts before the other.
  EXPECT_FALSE(move_source_less((*list)[3], (*list)[4]));
  // The delete does have src as its from path, but that is ignored because the record is not a
  // move.
  EXPECT_EQ(move_source_path((*list)[4]), "");

  const IncomingMoveIndex index(list);
  // These are positions in the unsorted list, given in the order of the source paths. Records 1
  // and 4 are missing because they are not moves, and record 3 because its source is empty.
  const std::vector<std::size_t> want_positions = {5, 6, 2, 0};  // other/x, src, src/a, src/b
  const auto positions = index.positions();
  EXPECT_EQ(std::vector<std::size_t>(positions.begin(), positions.end()), want_positions);

  struct Lookup {
    std::string source;
    int found;  // position in the list, -1 for none
  };
  // src must give the move at 6 and not the delete at 4. new and dst/b are destinations, so they
  // are not found, and the empty source finds nothing even though record 3 has one.
  const Lookup exact[] = {{"src/a", 2}, {"src", 6}, {"other/x", 5}, {"src/c", -1}, {"new", -1}, {"", -1}, {"dst/b", -1}};
  for (const Lookup& l : exact) {
    const NodeChange* got = index.find_move_from(l.source);
    // The index returns a pointer into the list's own storage, so subtracting data() gives the
    // position.
    EXPECT_EQ(got == nullptr ? -1 : static_cast<int>(got - list->data()), l.found) << l.source;
  }
  // Moves out of a folder: the first source at or after "folder/" that begins with it.
  const NodeChange* below_src = index.first_move_from_at_or_after("src/");
  ASSERT_NE(below_src, nullptr);
  // src/ sorts after src and before src/a, so the move of the folder itself is passed over.
  EXPECT_EQ(move_source_path(*below_src), "src/a");
  const NodeChange* below_dst = index.first_move_from_at_or_after("dst/");
  ASSERT_NE(below_dst, nullptr);
  // No source begins with dst/, and the lookup then gives the next one in order, other/x. A caller
  // that wants the moves out of one folder has to check the prefix itself.
  EXPECT_FALSE(move_source_path(*below_dst).starts_with("dst/"));
  EXPECT_EQ(index.first_move_from_at_or_after("zzz"), nullptr);

  // Built once and shared: concurrent first users see one order.
  const IncomingMoveIndex shared(list);
  std::vector<std::thread> users;
  // The threads only count matches; the check itself is made after the joins, on the test's own
  // thread.
  std::atomic<int> agreeing{0};
  for (int i = 0; i < 6; ++i)
    users.emplace_back([&] {
      const auto p = shared.positions();
      if (std::vector<std::size_t>(p.begin(), p.end()) == want_positions) ++agreeing;
    });
  for (auto& t : users) t.join();
  EXPECT_EQ(agreeing.load(), 6);
}

TEST(NextDeletedChange, PicksTheDeletesInOrder) {
  // The path goes on the from side for every action, so the walk has to pick deletes by their
  // action and not by which side is filled.
  auto change = [](std::uint16_t action, const char* path) {
    NodeChange c;
    c.action = action;
    c.from.mapping.path = path::vossel_path_value_from_str(path);
    return c;
  };
  struct Case {
    const char* name;
    ChangeList list;
    std::vector<std::string> deleted;
  };
  const Case cases[] = {
      {"no deletes", {change(change_action::Add, "a"), change(change_action::Move, "b")}, {}},
      {"empty", {}, {}},
      {"deletes among others",
       {change(change_action::Add, "a"), change(change_action::Delete, "b"), change(change_action::Keep, "c"),
        change(change_action::Delete, "d")},
       {"b", "d"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    auto it = c.list.cbegin();
    // The call moves `it` past the delete it returns, so the same iterator serves for the next
    // call. When no delete is left it returns nothing and leaves `it` at the end, even if other
    // records followed the last delete.
    while (auto next = next_deleted_change(it, c.list.cend())) {
      got.emplace_back(path::path_ref_as_str(next->from.mapping.path));
      EXPECT_EQ(next->from.mapping.path.pair.use_count(), 2) << c.name;  // the copy shares the path
    }
    EXPECT_EQ(got, c.deleted) << c.name;
    EXPECT_EQ(it, c.list.cend()) << c.name;
  }
}

}  // namespace
}  // namespace vossel::state
