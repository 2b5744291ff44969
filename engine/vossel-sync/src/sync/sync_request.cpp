#include "vossel/sync/sync_request.hpp"

#include "vossel/error_set/debug_form.hpp"
#include "vossel/error_set/error_kind.hpp"

namespace vossel::sync {

namespace {

// Escaped, so that a branch name can neither end its quoted field early nor
// start a forged line in the call's log.
std::string quoted(const std::optional<std::string>& text) {
  return error_set::quote_debug_bytes(text.value_or(std::string()));
}

}  // namespace

std::string debug_form(const VosselBranchSwitchArgs& args) {
  return "VosselBranchSwitchArgs { branch: " + quoted(args.branch) + ", revision: " + quoted(args.revision) +
         ", reset: " + std::to_string(args.reset) + ", bare: " + std::to_string(args.bare) + " }";
}

SyncRequest branch_switch_sync_request(const Hash32& revision, const VosselBranchSwitchArgs& args, bool force) {
  SyncRequest request;
  request.revision = error_set::to_lower_hex(revision.data(), revision.size());
  request.realization_mode = 2;
  request.forward_changes = force;
  request.reset = args.reset != 0;
  return request;
}

}  // namespace vossel::sync
