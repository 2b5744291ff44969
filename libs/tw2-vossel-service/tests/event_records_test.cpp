/*
 * Builds engine events by hand and passes them to the converters that turn an event list into
 * status entries, stored sign-ins and diff entries. Nothing here starts an engine or touches the
 * disk, so a failure points at the mapping itself. The converters take a mixed list and pick out
 * the kinds they know, which is why counts are asserted before results are indexed. The remaining
 * checks cover the list splitting and time rounding used beside these records.
 */
#include "tw2/vossel_service/event_records.hpp"

#include <gtest/gtest.h>

#include "vossel/client/auth.hpp"
#include "vossel/client/events.hpp"

namespace tw2::vossel_service {
namespace {

namespace client = ::vossel::client;

// An open conflict as the engine reports it: conflicted and unresolved; a
// settled one keeps the conflict mark with the unresolved flag clear.
vossel::VosselEvent status_path_event(std::string path, std::uint32_t change, std::uint32_t node, bool staged,
                                      bool conflict, bool settled = false) {
  client::VosselRepositoryStatusPathEventData data;
  data.path = ::vossel::storage::EventText::copy(path);
  data.change_kind = change;
  data.node_kind = node;
  data.staged = staged;
  data.conflict = conflict;
  data.unresolved_conflict = conflict && !settled;
  return {vossel::kStatusPathKind, data};
}

TEST(EventRecords, StatusEventsBecomeStatusEntries) {
  struct Case {
    std::uint32_t change, node;
    bool staged, conflict;
    VosselFileStatus status;
    VosselNodeKind kind;
  };
  // The change number alone does not decide the status. Change 1 is Added when staged and
  // Untracked when not, and a conflict outranks the change, so change 2 with a conflict is
  // Conflicted and not Deleted. Change 9 falls into the same result as 4. For nodes, 0 and 4 give
  // a directory, 2 and 6 a symlink, and 1, 3 and 7 a file.
  const Case cases[] = {
      {0, 1, false, false, VosselFileStatus::Modified, VosselNodeKind::File},
      {1, 1, true, false, VosselFileStatus::Added, VosselNodeKind::File},
      {1, 1, false, false, VosselFileStatus::Untracked, VosselNodeKind::File},
      {2, 0, false, false, VosselFileStatus::Deleted, VosselNodeKind::Directory},
      {2, 1, false, true, VosselFileStatus::Conflicted, VosselNodeKind::File},
      {3, 2, true, false, VosselFileStatus::Renamed, VosselNodeKind::Symlink},
      {4, 3, false, false, VosselFileStatus::Copied, VosselNodeKind::File},
      {9, 1, false, false, VosselFileStatus::Copied, VosselNodeKind::File},
      {0, 4, false, false, VosselFileStatus::Modified, VosselNodeKind::Directory},
      {0, 6, false, false, VosselFileStatus::Modified, VosselNodeKind::Symlink},
      {0, 7, false, false, VosselFileStatus::Modified, VosselNodeKind::File},
  };
  std::vector<vossel::VosselEvent> events;
  for (const Case& c : cases) events.push_back(status_path_event("p", c.change, c.node, c.staged, c.conflict));
  // The event of another kind goes last, so skipping it leaves entries[i] matching cases[i] in the
  // loop below.
  events.push_back({client::auth::kRemoteIdentityEventKind, client::auth::VosselRemoteIdentityEvent{}});
  const auto entries = vossel_status_entries_from_events(events);
  ASSERT_EQ(entries.size(), std::size(cases)) << "other kinds give nothing";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].status, cases[i].status) << i;
    EXPECT_EQ(entries[i].kind, cases[i].kind) << i;
    EXPECT_EQ(entries[i].staged, cases[i].staged) << i;
  }
  // A conflict the user settled is the change the merge will record.
  const std::vector<vossel::VosselEvent> settled{status_path_event("s", 0, 1, true, true, true),
                                                 status_path_event("n", 1, 1, true, true, true)};
  // Both events are staged and differ in the change number: 0 comes out as Modified and 1 as
  // Added. The conflict mark they still carry must not turn them into Conflicted.
  const auto settled_entries = vossel_status_entries_from_events(settled);
  ASSERT_EQ(settled_entries.size(), 2u);
  EXPECT_EQ(settled_entries[0].status, VosselFileStatus::Modified);
  EXPECT_EQ(settled_entries[1].status, VosselFileStatus::Added);
}

TEST(EventRecords, CommaListsAndStoredSignIns) {
  // The pieces are " a", " ", "b" and two empty ones. Trimming comes before the empty check, so
  // the blank piece is dropped as well and two names remain.
  EXPECT_EQ(split_comma_list(" a, ,b,,"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(split_comma_list(""), std::vector<std::string>{});
  client::auth::VosselRemoteIdentityEvent record;
  record.identity = "me@example";
  record.server = "grpcs://server";
  // One remotes item may itself hold a comma list. The first gives two servers and the blank
  // second gives none, so the stored sign-in has a flat list of two. The expiry stays in
  // milliseconds, 1999 unrounded.
  record.remotes = {"server.example, .corp.example", " "};
  record.expiry_ms = 1999;
  const std::vector<vossel::VosselEvent> events{{client::auth::kRemoteIdentityEventKind, record}};
  const auto stored = stored_sign_ins_from_events(events);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0], (StoredSignIn{"me@example", "grpcs://server", {"server.example", ".corp.example"}, 1999}));
}

TEST(EventRecords, TimesRoundDownToWholeSeconds) {
  // Plain integer division would turn -1 ms into 0. Rounding down gives -1, while -1000 is already
  // a whole second and stays at -1.
  EXPECT_EQ(vossel::floor_seconds_from_millis(-1), -1);
  EXPECT_EQ(vossel::floor_seconds_from_millis(1999), 1);
  EXPECT_EQ(vossel::floor_seconds_from_millis(-1000), -1);
}

TEST(EventRecords, DiffEventsWithoutAFileSideGiveNothing) {
  client::RevisionDiffEvent neither;
  neither.path = ::vossel::storage::EventText::copy("a");
  neither.action = 1;
  // Copied before the new side is filled in, so the two events differ just in the file flag and
  // the address. The first has no file on either side and must yield no entry.
  client::RevisionDiffEvent added = neither;
  added.to_is_file = 1;
  added.to_address.fill(0xab);
  const std::vector<vossel::VosselEvent> events{{vossel::kRevisionDiffKind, neither}, {vossel::kRevisionDiffKind, added}};
  const std::vector<VosselDiffEntry> entries = vossel::change_entries_from_events(events);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].status, 0) << "added";
  EXPECT_TRUE(entries[0].new_address.has_value());
  EXPECT_FALSE(entries[0].old_address.has_value()) << "an added path has only the new side's hash";
}

// A file replaced by a folder: the delete is the file's, the add the folder's
// (whose files come as adds of their own), and the other way round.
TEST(EventRecords, AKindChangeListsOnlyTheFileSide) {
  client::RevisionDiffEvent removed;
  removed.path = ::vossel::storage::EventText::copy("x");
  removed.action = 2;
  removed.from_is_file = 1;
  // The copy keeps from_is_file = 1, so both events say the old side was the file and only the
  // action differs. The delete is listed because its old side is a file; the add is dropped
  // because its new side is not.
  client::RevisionDiffEvent added = removed;
  added.action = 1;
  const std::vector<vossel::VosselEvent> to_folder{{vossel::kRevisionDiffKind, removed}, {vossel::kRevisionDiffKind, added}};
  auto entries = vossel::change_entries_from_events(to_folder);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].status, 2) << "deleted";
  // With the flags swapped the new side is the file, so the same two actions give the opposite
  // result: the delete is dropped and the add is listed with status 0.
  removed.from_is_file = 0;
  removed.to_is_file = 1;
  added.from_is_file = 0;
  added.to_is_file = 1;
  const std::vector<vossel::VosselEvent> to_file{{vossel::kRevisionDiffKind, removed}, {vossel::kRevisionDiffKind, added}};
  entries = vossel::change_entries_from_events(to_file);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].status, 0) << "added";
}

}  // namespace
}  // namespace tw2::vossel_service
