#pragma once
// The engine's file calls of the back end's file operations: reset, unstage
// and info. `client_file_calls()` runs the client interface's; a caller may
// route them elsewhere (a test) by passing its own `FileEngineCalls`.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vossel/client/call.hpp"
#include "vossel/client/events.hpp"
#include "vossel/client/file.hpp"
#include "vossel/client/globals.hpp"

namespace tw2::vossel::files_engine {

// The client interface's records: a reset brings `paths` back to `revision`
// (empty: the current one); an unstage's one empty path names the whole
// working copy; info sends one event 80 per path.
using ::vossel::client::file::VosselFileInfoArgs;
using ::vossel::client::file::VosselFileResetArgs;
using ::vossel::client::file::VosselFileUnstageArgs;

// Event 101 (`ResetPathEvent`): a working-copy path the reset restored,
// removed or renamed. Event 80 (`FileInfoEvent`): one described path;
// `is_file` for a file node, bit 0 of `mode` an executable file.
inline constexpr std::uint32_t kResetPathEventKind = 101;
inline constexpr std::uint32_t kFileInfoEventKind = 80;
using ::vossel::client::FileInfoEvent;
using ::vossel::client::ResetPathEvent;

using ResetCall = std::function<::vossel::client::VosselCall(
    ::vossel::client::VosselGlobals, VosselFileResetArgs, ::vossel::client::VosselEventCallback)>;
using UnstageCall = std::function<::vossel::client::VosselCall(
    ::vossel::client::VosselGlobals, VosselFileUnstageArgs, ::vossel::client::VosselEventCallback)>;
using InfoCall = std::function<::vossel::client::VosselCall(
    ::vossel::client::VosselGlobals, VosselFileInfoArgs, ::vossel::client::VosselEventCallback)>;

struct FileEngineCalls {
  ResetCall reset;
  UnstageCall unstage;
  InfoCall info;
};

// The client interface's calls.
const FileEngineCalls& client_file_calls();

// A resolved call with `status` whose completion event carries `message`
// (none for status 0), delivered to `callback` before it returns.
::vossel::client::VosselCall resolved_call(std::int32_t status, std::string message,
                                           const ::vossel::client::VosselEventCallback& callback);

}  // namespace tw2::vossel::files_engine
