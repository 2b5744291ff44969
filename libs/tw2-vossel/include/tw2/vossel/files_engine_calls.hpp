#pragma once
// The engine's file calls that the back end's file operations need and the
// client interface of this build does not offer: reset, unstage and info.
// Their records follow the engine's published shape; `client_file_calls()`
// answers each with status 9 ("Operation not supported: ...") until the
// client interface has them, and a caller may route them elsewhere (a
// build that has them, a test) by passing its own `FileEngineCalls`.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vossel/client/call.hpp"
#include "vossel/client/globals.hpp"

namespace tw2::vossel::files_engine {

// `vossel::file::reset`: brings `paths` of the working copy back to
// `revision` (empty: none).
struct VosselFileResetArgs {
  std::vector<std::string> paths{};
  std::string revision{};
  std::uint8_t purge = 0;
};

// `vossel::file::unstage`: drops the staged state of `paths`; one empty
// path names the whole working copy.
struct VosselFileUnstageArgs {
  std::vector<std::string> paths{};
};

// `vossel::file::info`: one event 80 per path, at `revision`.
struct VosselFileInfoArgs {
  std::vector<std::string> paths{};
  std::string revision{};
  std::uint8_t local = 0;
  std::uint8_t filtered = 0;
};

// Event 101: a working-copy path the reset removed or renamed.
inline constexpr std::uint32_t kResetPathEventKind = 101;
struct ResetPathEvent {
  std::string path;
};

// Event 80: one described path. `is_file` is set for a file node; bit 0 of
// `mode` marks an executable file.
inline constexpr std::uint32_t kFileInfoEventKind = 80;
struct FileInfoEvent {
  std::string path;
  std::uint8_t is_file = 0;
  std::uint16_t mode = 0;
};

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

// The calls as this build's client interface has them: each resolves at
// once with status 9 and a completion event naming the operation.
const FileEngineCalls& client_file_calls();

// A resolved call with `status` whose completion event carries `message`
// (none for status 0), delivered to `callback` before it returns.
::vossel::client::VosselCall resolved_call(std::int32_t status, std::string message,
                                           const ::vossel::client::VosselEventCallback& callback);

}  // namespace tw2::vossel::files_engine
