/*
 * Starts engine operations through a table of installable entries, one slot per operation. Each
 * typed start function wraps its arguments in a std::any and goes through one shared dispatcher,
 * which calls the installed entry or, for an empty slot, answers with a call that has already
 * finished as not supported. Callers thus handle both cases through the same callback and
 * VosselCall. The table is shared by the whole process and guarded by a mutex.
 */
#include "tw2/vossel/change_engine_entries.hpp"

#include <array>
#include <future>
#include <mutex>

namespace tw2::vossel::change_engine {

namespace {

using ::vossel::client::VosselCall;
using ::vossel::client::VosselCallResult;
using ::vossel::client::VosselEvent;
using ::vossel::client::VosselEventCallback;
using ::vossel::client::VosselGlobals;

// Slots are indexed by the numeric value of MissingEngineOperation, so the array size has to cover
// its highest value; a further operation needs a larger array and a case in the name switch.
struct MissingEntryTable {
  std::mutex mutex;
  std::array<MissingEngineEntry, 5> entries;
};

MissingEntryTable& missing_entry_table() {
  // Built on first use, which C++ makes thread-safe, so entries can be installed during static
  // initialisation too.
  static MissingEntryTable table;
  return table;
}

// Reports the failure both ways a caller may wait for it: the completion event reaches the
// callback before this returns, and the returned call holds a future that is already resolved with
// the same status.
VosselCall not_offered_call(MissingEngineOperation operation, const VosselEventCallback& callback) {
  const std::int32_t status = ::vossel::client::kStatusNotSupported;
  std::string text = "Operation not supported: ";
  text += missing_engine_operation_name(operation);
  text += " is not offered by the engine's client interface in this build";
  if (callback) callback(VosselEvent{::vossel::client::kCompletionEventKind, VosselCallResult{status, text, {}}});
  std::promise<std::int32_t> resolved;
  resolved.set_value(status);
  return VosselCall(resolved.get_future().share());
}

VosselCall start_missing(MissingEngineOperation operation, VosselGlobals globals, std::any arguments,
                         VosselEventCallback callback) {
  // The entry is copied under the lock and called after its release. Called under the lock, an
  // entry that starts another of these operations or installs one would lock the same
  // non-recursive mutex again.
  MissingEngineEntry entry;
  {
    std::lock_guard lock(missing_entry_table().mutex);
    entry = missing_entry_table().entries[static_cast<std::size_t>(operation)];
  }
  if (!entry) return not_offered_call(operation, callback);
  return entry(std::move(globals), std::move(arguments), std::move(callback));
}

}  // namespace

std::string_view missing_engine_operation_name(MissingEngineOperation operation) {
  switch (operation) {
    case MissingEngineOperation::FileUnstage: return "vossel::file::unstage";
    case MissingEngineOperation::FileStageMove: return "vossel::file::stage_move";
    case MissingEngineOperation::BranchCreate: return "vossel::branch::create";
    case MissingEngineOperation::BranchSwitch: return "vossel::branch::switch";
    case MissingEngineOperation::BranchReset: return "vossel::branch::reset";
  }
  return "vossel::unknown";
}

// Hands back the entry it replaces, so a caller can install one for a while and then put the
// former back. Installing an empty entry returns the operation to the not-supported answer.
MissingEngineEntry install_missing_engine_entry(MissingEngineOperation operation, MissingEngineEntry entry) {
  std::lock_guard lock(missing_entry_table().mutex);
  auto& slot = missing_entry_table().entries[static_cast<std::size_t>(operation)];
  MissingEngineEntry previous = std::move(slot);
  slot = std::move(entry);
  return previous;
}

VosselCall start_file_unstage(VosselGlobals globals, VosselFileUnstageArgs args, VosselEventCallback callback) {
  // The std::any holds exactly the argument struct of this function, so the installed entry must
  // cast to that type; the same pairing of operation and struct holds for the functions below.
  return start_missing(MissingEngineOperation::FileUnstage, std::move(globals), std::any(std::move(args)),
                       std::move(callback));
}

VosselCall start_file_stage_move(VosselGlobals globals, VosselFileStageMoveArgs args, VosselEventCallback callback) {
  return start_missing(MissingEngineOperation::FileStageMove, std::move(globals), std::any(std::move(args)),
                       std::move(callback));
}

VosselCall start_branch_create(VosselGlobals globals, VosselBranchCreateArgs args, VosselEventCallback callback) {
  return start_missing(MissingEngineOperation::BranchCreate, std::move(globals), std::any(std::move(args)),
                       std::move(callback));
}

VosselCall start_branch_switch(VosselGlobals globals, VosselBranchSwitchArgs args, VosselEventCallback callback) {
  return start_missing(MissingEngineOperation::BranchSwitch, std::move(globals), std::any(std::move(args)),
                       std::move(callback));
}

VosselCall start_branch_reset(VosselGlobals globals, VosselBranchResetArgs args, VosselEventCallback callback) {
  return start_missing(MissingEngineOperation::BranchReset, std::move(globals), std::any(std::move(args)),
                       std::move(callback));
}

}  // namespace tw2::vossel::change_engine
