#pragma once
// The engine operations of the change side that tests replace: unstage,
// stage-move, branch create, switch and reset, with the client interface's
// records. Without an installed entry each runs the client interface's call.
//
// Lock: one process-wide mutex guards the installed entries; it is never
// held while a call runs.

#include <any>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vossel/client/branch.hpp"
#include "vossel/client/call.hpp"
#include "vossel/client/file.hpp"
#include "vossel/client/globals.hpp"

namespace tw2::vossel::change_engine {

// The client interface's records (`paths`: one empty path names the whole
// working copy; a reset's empty `branch` is the current branch).
using ::vossel::client::branch::VosselBranchCreateArgs;
using ::vossel::client::branch::VosselBranchResetArgs;
using ::vossel::client::branch::VosselBranchSwitchArgs;
using ::vossel::client::file::VosselFileStageMoveArgs;
using ::vossel::client::file::VosselFileUnstageArgs;

enum class MissingEngineOperation { FileUnstage, FileStageMove, BranchCreate, BranchSwitch, BranchReset };

// "vossel::file::unstage", "vossel::file::stage_move", "vossel::branch::create",
// "vossel::branch::switch", "vossel::branch::reset".
std::string_view missing_engine_operation_name(MissingEngineOperation operation);

// An installed entry receives the argument record as the matching type above.
using MissingEngineEntry = std::function<::vossel::client::VosselCall(
    ::vossel::client::VosselGlobals globals, std::any arguments, ::vossel::client::VosselEventCallback callback)>;

// Installs `entry` for `operation` (an empty function restores the client's
// call); returns the entry it replaces.
MissingEngineEntry install_missing_engine_entry(MissingEngineOperation operation, MissingEngineEntry entry);

::vossel::client::VosselCall start_file_unstage(::vossel::client::VosselGlobals globals, VosselFileUnstageArgs args,
                                                ::vossel::client::VosselEventCallback callback);
::vossel::client::VosselCall start_file_stage_move(::vossel::client::VosselGlobals globals,
                                                   VosselFileStageMoveArgs args,
                                                   ::vossel::client::VosselEventCallback callback);
::vossel::client::VosselCall start_branch_create(::vossel::client::VosselGlobals globals, VosselBranchCreateArgs args,
                                                 ::vossel::client::VosselEventCallback callback);
::vossel::client::VosselCall start_branch_switch(::vossel::client::VosselGlobals globals, VosselBranchSwitchArgs args,
                                                 ::vossel::client::VosselEventCallback callback);
::vossel::client::VosselCall start_branch_reset(::vossel::client::VosselGlobals globals, VosselBranchResetArgs args,
                                                ::vossel::client::VosselEventCallback callback);

}  // namespace tw2::vossel::change_engine
