#pragma once
// Engine operations the change side needs that the engine's client interface
// of this build does not offer: unstage, stage-move, branch create, switch
// and reset. Each has its argument record (members in the engine's order)
// and a starter with the shape of the client's calls. Until an entry is
// installed a started call resolves at once with status 9 and the text
// "Operation not supported: {operation} is not offered by the engine's client
// interface in this build", so the operations fail cleanly instead of
// reaching into the engine's internals.
//
// Lock: one process-wide mutex guards the installed entries; it is never
// held while a call runs.

#include <any>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vossel/client/call.hpp"
#include "vossel/client/globals.hpp"

namespace tw2::vossel::change_engine {

// `paths`: one empty path names the whole working copy.
struct VosselFileUnstageArgs {
  std::vector<std::string> paths{};
};

struct VosselFileStageMoveArgs {
  std::string from_path{};
  std::string to_path{};
};

struct VosselBranchCreateArgs {
  std::string branch{};
  std::string category{};
  std::string id{};
};

struct VosselBranchSwitchArgs {
  std::string branch{};
  std::string revision{};
  std::uint8_t reset = 0;
  std::uint8_t bare = 0;
};

// `branch` empty: the current branch.
struct VosselBranchResetArgs {
  std::string revision{};
  std::string branch{};
};

enum class MissingEngineOperation { FileUnstage, FileStageMove, BranchCreate, BranchSwitch, BranchReset };

// "vossel::file::unstage", "vossel::file::stage_move", "vossel::branch::create",
// "vossel::branch::switch", "vossel::branch::reset".
std::string_view missing_engine_operation_name(MissingEngineOperation operation);

// An installed entry receives the argument record as the matching type above.
using MissingEngineEntry = std::function<::vossel::client::VosselCall(
    ::vossel::client::VosselGlobals globals, std::any arguments, ::vossel::client::VosselEventCallback callback)>;

// Installs `entry` for `operation` (an empty function restores the status 9
// answer); returns the entry it replaces.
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
