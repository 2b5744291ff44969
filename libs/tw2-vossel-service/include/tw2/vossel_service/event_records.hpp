#pragma once
// The application's records made from the engine events of one back end
// call: each conversion takes the call's events in arrival order, keeps that
// order, copies every text (nothing is shared with the event) and skips
// events of other kinds. Pure functions.
//
// Where the back end already converts an event kind, its converter is the
// one used, and this module only names the record the service reads:
//   15   branch listings        vossel::branch_entries_from_events (`VosselBranchEntry`)
//   152  dumps                  vossel::dump_entries_from_events (`VosselDumpEntry`)
//   164  revision diff          vossel::change_entries_from_events (`VosselDiffEntry`:
//                               added: new hash only; deleted: old only; else both;
//                               events with neither file flag give nothing)
//   101  file reset             vossel::reset_paths_from_events
//   75   pushed revision lines  vossel::push_outcome_from_events
// and texts of hashes are vossel::hex_of_bytes, times floor_seconds_from_millis.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/vossel/read_branches.hpp"
#include "tw2/vossel/read_revision.hpp"
#include "tw2/vossel/read_status.hpp"
#include "tw2/vossel/shared.hpp"
#include "tw2/vossel_service/status_record.hpp"

namespace tw2::vossel_service {

using VosselBranchEntry = vossel::BranchEntry;
using VosselDumpEntry = vossel::DumpEntry;
using VosselDiffEntry = vossel::ChangedPath;

// One changed path of the back end's status as the working-copy status
// record holds it: conflicted first; else by the engine's change code
// modified, added (staged) or untracked, deleted, renamed, copied; node
// kinds folder, file, link.
VosselStatusEntry vossel_status_entry_from_backend(const vossel::BackendStatusEntry& entry);

// Each kind 154 event as a status entry.
std::vector<VosselStatusEntry> vossel_status_entries_from_events(std::span<const vossel::VosselEvent> events);

// One record of the engine's token store (kind 10).
struct StoredSignIn {
  std::string identity;
  std::string server;
  std::vector<std::string> remotes;  // the names it serves
  std::uint64_t expiry_ms = 0;       // 0: none
  bool operator==(const StoredSignIn&) const = default;
};

// Split at each ",", each piece trimmed of white space, empty pieces dropped,
// order kept.
std::vector<std::string> split_comma_list(std::string_view text);

// Each kind 10 event as a stored sign-in; every remote name goes through
// `split_comma_list`.
std::vector<StoredSignIn> stored_sign_ins_from_events(std::span<const vossel::VosselEvent> events);

}  // namespace tw2::vossel_service
