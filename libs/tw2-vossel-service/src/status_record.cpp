/*
 * Turns a status event into a VosselStatus record and gives file statuses their text.
 * vossel_status_from_event first converts the event's ids to hex, then works out the head and
 * merge fields from those strings and the divergence from the event's flags and numbers.
 * is_absent_id is the shared test for an id that names nothing; the tree load and the undo plan
 * rely on it as well.
 */
#include "tw2/vossel_service/status_record.hpp"

#include "tw2/vossel/shared.hpp"
#include <utility>

namespace tw2::vossel_service {

std::string_view vossel_file_status_text(VosselFileStatus status) {
  switch (status) {
    case VosselFileStatus::Unchanged: return "unchanged";
    case VosselFileStatus::Modified: return "modified";
    case VosselFileStatus::Added: return "added";
    case VosselFileStatus::Deleted: return "deleted";
    case VosselFileStatus::Renamed: return "renamed";
    case VosselFileStatus::Copied: return "copied";
    case VosselFileStatus::Untracked: return "untracked";
    case VosselFileStatus::Ignored: return "ignored";
    case VosselFileStatus::Conflicted: return "conflicted";
  }
  // Reached when the value matches no enumerator, as a number cast to the enum can, so callers
  // still get a usable text.
  return "unchanged";
}

bool is_absent_id(std::string_view id) { return vossel::is_all_zero_hex(id); }

namespace {

// Unsigned subtraction would wrap if the order were reversed, so that case gives 0: 12 and 9 give
// 3, while 9 and 12 give 0.
std::uint32_t low_bits_of_gap(std::uint64_t larger, std::uint64_t smaller) {
  return larger > smaller ? static_cast<std::uint32_t>(larger - smaller) : 0;
}

}  // namespace

VosselStatus vossel_status_from_event(const VosselStatusRevisionEvent& event, std::vector<VosselStatusEntry> entries) {
  VosselStatus s;
  s.branch_name = event.branch_name;
  s.branch_id = vossel::hex_of_bytes(event.branch);
  s.revision = vossel::hex_of_bytes(event.revision);
  s.revision_local = vossel::hex_of_bytes(event.revision_local);
  s.revision_staged = vossel::hex_of_bytes(event.revision_staged);
  s.revision_merged = vossel::hex_of_bytes(event.revision_merged);
  s.entries = std::move(entries);
  // Both ahead flags together mean diverged, so that pair is tested before the one-sided branches,
  // which would otherwise claim it. A count is set just for the one-sided cases.
  if (!event.remote_available) {
    s.divergence = VosselDivergence::NoRemote;
  } else if (event.is_local_ahead && event.is_remote_ahead) {
    s.divergence = VosselDivergence::Diverged;
  } else if (event.is_remote_ahead) {
    s.divergence = VosselDivergence::RemoteAhead;
    s.divergence_count = low_bits_of_gap(event.revision_remote_number, event.revision_local_number);
  } else if (event.is_local_ahead) {
    s.divergence = VosselDivergence::LocalAhead;
    s.divergence_count = low_bits_of_gap(event.revision_local_number, event.revision_remote_number);
  } else {
    s.divergence = VosselDivergence::InSync;
  }
  s.local_revision_number = event.revision_number;
  s.remote_revision_number = event.revision_remote_number;
  // Compares the hex strings filled in above, so it has to come after them. An all-zero local id
  // means there is no other head to report.
  s.has_local_head_elsewhere = !is_absent_id(s.revision_local) && s.revision_local != s.revision;
  s.merge_in_progress = !is_absent_id(s.revision_staged) && !is_absent_id(s.revision_merged);
  return s;
}

}  // namespace tw2::vossel_service
