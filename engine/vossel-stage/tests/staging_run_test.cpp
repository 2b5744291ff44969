// The shared records of a staging run.

#include "vossel/stage/staging_run.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "vossel/state/node.hpp"

namespace vossel::stage {
namespace {

using T = StagingTally;

// Each row runs on a fresh tally and checks every counter, so a change that also lands in a second
// counter fails just as a missing one does. Codes outside the named ones, such as 9 and -7, go to
// the kind's Other counter, while a moved link raises nothing at all.
TEST(StagingTally, ChangesCountUnderTheirKindAndCode) {
  struct Case {
    StagedKind kind;
    std::int32_t code;
    std::optional<T::Counter> counter;
  };
  const Case cases[] = {
      {StagedKind::Directory, kModified, T::DirectoriesModified}, {StagedKind::Directory, kAdded, T::DirectoriesAdded},
      {StagedKind::Directory, kDeleted, T::DirectoriesDeleted},   {StagedKind::Directory, kMoved, T::DirectoriesMoved},
      {StagedKind::Directory, 9, T::DirectoriesOther},            {StagedKind::File, kModified, T::FilesModified},
      {StagedKind::File, kAdded, T::FilesAdded},                  {StagedKind::File, kDeleted, T::FilesDeleted},
      {StagedKind::File, kMoved, T::FilesMoved},                  {StagedKind::File, -7, T::FilesOther},
      {StagedKind::Link, kModified, T::LinksModified},            {StagedKind::Link, kAdded, T::LinksAdded},
      {StagedKind::Link, kDeleted, T::LinksDeleted},              {StagedKind::Link, kMoved, std::nullopt},
      {StagedKind::File, kNoChange, std::nullopt},                {StagedKind::Directory, kNoChange, std::nullopt},
  };
  for (const Case& c : cases) {
    T tally;
    tally.count_change(c.kind, c.code);
    for (std::size_t i = 0; i < T::kCounterCount; ++i) {
      // A row without a counter makes this false at every index, so the whole tally must stay at
      // 0.
      const bool expected = c.counter && *c.counter == static_cast<T::Counter>(i);
      EXPECT_EQ(tally.get(static_cast<T::Counter>(i)), expected ? 1u : 0u)
          << "kind " << static_cast<int>(c.kind) << " code " << c.code << " counter " << i;
    }
  }
}

TEST(StagingTally, VisitsGaugeAndSnapshot) {
  T tally;
  // A link is counted as a visited directory, hence the 2 expected below after one link and one
  // directory.
  tally.count_visit(StagedKind::Link);
  tally.count_visit(StagedKind::Directory);
  tally.count_visit(StagedKind::File);
  EXPECT_EQ(tally.get(T::DirectoriesVisited), 2u);
  EXPECT_EQ(tally.get(T::FilesVisited), 1u);

  tally.enter_directory();
  tally.enter_directory();
  tally.leave_directory();
  EXPECT_EQ(tally.get(T::DirectoriesInProgress), 1u);

  tally.add(T::DirectoriesAdded, 2);
  tally.add(T::FilesModified, 3);
  tally.add(T::FilesMoved, 4);
  tally.add(T::FilesOther, 100);   // not shown
  tally.add(T::LinksDeleted, 100);  // not shown
  // Slots 1, 4 and 7 hold the 2, 3 and 4 added above, and the last slot equals their sum, 9.
  // Neither 100 reaches it, nor do the earlier visits and the directory still in progress.
  EXPECT_EQ(tally.snapshot(), (std::array<std::uint64_t, 9>{0, 2, 0, 0, 3, 0, 0, 4, 9}));
}

TEST(StagedKind, FromFlags) {
  EXPECT_EQ(staged_kind_of(state::node_flags::File | state::node_flags::Staged), StagedKind::File);
  EXPECT_EQ(staged_kind_of(state::node_flags::Link), StagedKind::Link);
  // With neither the File nor the Link bit set, the kind falls back to Directory.
  EXPECT_EQ(staged_kind_of(state::node_flags::StagedDelete), StagedKind::Directory);
}

TEST(DiscardList, TasksAppendAndTheRunTakesEachIdOnceAscending) {
  auto current = std::make_shared<state::State>(state::StateHeader{}, state::Hash32{}, false);
  DiscardList list(current);
  EXPECT_EQ(list.current_state(), current);
  std::vector<std::thread> tasks;
  for (NodeId t = 0; t < 4; ++t) {
    tasks.emplace_back([&list, t] {
      // Over the four tasks i * 4 + t covers 0 to 399, so modulo 200 each value comes up twice:
      // task 0 appends id 1000 at i = 0 and again at i = 50. The 400 appends thus name 200
      // distinct ids, 801 to 1000.
      for (NodeId i = 0; i < 100; ++i) append_to_discard_list(list, 1000 - (i * 4 + t) % 200);
    });
  }
  for (auto& t : tasks) t.join();
  const std::vector<NodeId> ids = list.take_sorted();
  ASSERT_EQ(ids.size(), 200u);
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], 801 + i);
  // Taking the ids also empties the list.
  EXPECT_TRUE(list.take_sorted().empty());
}

TEST(TouchedSet, TasksShareOneStatePerRepositoryAndFlagsStay) {
  TouchedSet set;
  const RepositoryId linked{1, 2, 3};
  const RepositoryId other{17, 2, 3};  // the same shard as `linked`
  auto first = std::make_shared<state::State>(state::StateHeader{}, state::Hash32{}, false);
  auto second = std::make_shared<state::State>(state::StateHeader{}, state::Hash32{}, false);

  EXPECT_EQ(set.upsert(linked, first, 7), first);
  // The second state is passed over for the one already registered, so tasks entering the same
  // repository work on one shared state.
  EXPECT_EQ(set.upsert(linked, second, 7), first);
  EXPECT_EQ(set.find(linked), first);
  // Sharing a shard must not make two different ids match.
  EXPECT_EQ(set.find(other), nullptr);
  EXPECT_FALSE(set.any_touched());

  set.flag(linked);
  EXPECT_TRUE(set.is_touched(linked));
  EXPECT_FALSE(set.is_touched(other));
  EXPECT_TRUE(set.any_touched());
  set.upsert(linked, second, 7);
  EXPECT_TRUE(set.is_touched(linked));  // a later task entering keeps the mark

  // Flagging a repository nobody registered still records the change.
  TouchedSet fresh;
  fresh.flag(other);
  EXPECT_TRUE(fresh.any_touched());
  // The flag alone registered no state, so the first one offered afterwards is taken.
  EXPECT_EQ(fresh.upsert(other, second, 1), second);
}

}  // namespace
}  // namespace vossel::stage
