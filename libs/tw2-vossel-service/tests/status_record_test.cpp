/*
 * Checks how a raw status event becomes the status record that callers read: flags and revision
 * numbers become a kind and count of divergence, and id bytes become lowercase hex. The events are
 * built in memory, so no repository is involved. The last test carries such a record on into the
 * branch info.
 */
#include "tw2/vossel_service/status_record.hpp"

#include <gtest/gtest.h>

#include "tw2/vossel_service/branch_info.hpp"

namespace tw2::vossel_service {
namespace {

VosselStatusRevisionEvent event_with(bool local_ahead, bool remote_ahead, bool remote, std::uint64_t local_number,
                                     std::uint64_t remote_number) {
  VosselStatusRevisionEvent e;
  e.branch_name = "main";
  // One byte at the front of the branch and one at the end of the revision make a swapped or cut
  // id visible in the hex text.
  e.branch[0] = 0xab;
  e.revision[31] = 0x01;
  e.is_local_ahead = local_ahead;
  e.is_remote_ahead = remote_ahead;
  e.remote_available = remote;
  e.revision_number = 7;
  e.revision_local_number = local_number;
  e.revision_remote_number = remote_number;
  return e;
}

TEST(VosselStatusRecord, DivergenceKindAndCountFollowTheFlags) {
  struct Case {
    bool local_ahead, remote_ahead, remote;
    std::uint64_t local_number, remote_number;
    VosselDivergence kind;
    std::uint32_t count;
  };
  // The count is the lead of the side that is ahead: 8 - 5 = 3, 9 - 5 = 4. It is 0 when the
  // numbers contradict the flag (8 against 5), when both sides moved, and without a remote, which
  // overrides both flags. The last case keeps the low 32 bits: 2^32 + 2 gives 2.
  const Case cases[] = {
      {false, false, true, 5, 5, VosselDivergence::InSync, 0},
      {false, true, true, 5, 8, VosselDivergence::RemoteAhead, 3},
      {false, true, true, 8, 5, VosselDivergence::RemoteAhead, 0},
      {true, false, true, 9, 5, VosselDivergence::LocalAhead, 4},
      {true, true, true, 9, 5, VosselDivergence::Diverged, 0},
      {true, true, false, 9, 5, VosselDivergence::NoRemote, 0},
      {false, true, true, 0, (1ull << 32) + 2, VosselDivergence::RemoteAhead, 2},
  };
  for (const Case& c : cases) {
    const VosselStatus s =
        vossel_status_from_event(event_with(c.local_ahead, c.remote_ahead, c.remote, c.local_number, c.remote_number), {});
    EXPECT_EQ(s.divergence, c.kind);
    EXPECT_EQ(s.divergence_count, c.count);
    EXPECT_EQ(s.local_revision_number, 7u);
    EXPECT_EQ(s.remote_revision_number, c.remote_number);
  }
}

TEST(VosselStatusRecord, IdentifiersAreLowercaseHexAndZeroMeansAbsent) {
  VosselStatusRevisionEvent e = event_with(false, false, true, 1, 1);
  const VosselStatus s = vossel_status_from_event(e, {});
  // Two digits for the set byte and 30 zeros make 32 digits, so a branch id has 16 bytes; a
  // revision has 64 digits, so 32 bytes.
  EXPECT_EQ(s.branch_id, "ab" + std::string(30, '0'));
  EXPECT_EQ(s.revision, std::string(62, '0') + "01");
  EXPECT_EQ(s.revision_local, std::string(64, '0'));
  EXPECT_TRUE(is_absent_id(s.revision_local));
  EXPECT_FALSE(s.has_local_head_elsewhere);
  EXPECT_FALSE(s.merge_in_progress);

  // A local head counts as elsewhere when it is non-zero and differs from the revision; making
  // them equal below clears the mark. A staged revision alone is not a merge; the merged id has to
  // be set as well.
  e.revision_local[0] = 0x10;
  e.revision_staged[0] = 0x20;
  EXPECT_TRUE(vossel_status_from_event(e, {}).has_local_head_elsewhere);
  EXPECT_FALSE(vossel_status_from_event(e, {}).merge_in_progress);
  e.revision_merged[0] = 0x30;
  EXPECT_TRUE(vossel_status_from_event(e, {}).merge_in_progress);
  e.revision_local = e.revision;
  EXPECT_FALSE(vossel_status_from_event(e, {}).has_local_head_elsewhere);
}

TEST(VosselStatusRecord, StatusTextsAndBranchRecord) {
  EXPECT_EQ(vossel_file_status_text(VosselFileStatus::Untracked), "untracked");
  EXPECT_EQ(vossel_file_status_text(VosselFileStatus::Conflicted), "conflicted");
  // Pins the number behind the name, so inserting or reordering enumerators before it fails here.
  EXPECT_EQ(static_cast<int>(VosselFileStatus::Conflicted), 8);

  const VosselStatus s = vossel_status_from_event(event_with(false, true, true, 5, 8), {});
  const VosselBranchInfo b = branch_info_from_status(s);
  EXPECT_EQ(b.name, "main");
  EXPECT_EQ(b.divergence, VosselDivergence::RemoteAhead);
  EXPECT_EQ(b.divergence_count, 3u);
  EXPECT_EQ(b.remote_revision_number, 8u);
}

}  // namespace
}  // namespace tw2::vossel_service
