#pragma once
// The file area of the engine's public interface: writing a stored file to a
// destination and a file's history. Shape of call.hpp.
//
//   write              write call; may write into the working tree
//   write_read_only    read-only twin; refuses a destination in the working
//                      tree with "Operation requires write access"
//   history            read-only
//   stage              write call; records the paths' changes in the
//                      staged state
//
// The destination is written through a temporary file in its folder that is
// renamed over it, so a failure leaves no partial file.
//
// Events: write 84 once done; history 83 per version, each followed by its
// metadata entries (3).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vossel/client/call.hpp"
#include "vossel/client/globals.hpp"

namespace vossel::client::file {

struct VosselFileWriteArgs {
  std::string address{};   // "<64 hex>-<32 hex>"; not empty: written by address
  // The file's path in the working copy, when `address` is empty; a
  // relative one against `globals.working_directory`, else the process's
  // current directory.
  std::string path{};
  std::string revision{};  // a revision specifier for `path`; empty: none
  // The destination; a relative one against `globals.working_directory`,
  // else the process's current directory.
  std::string output{};

  std::string debug() const;
};

struct VosselFileStageArgs {
  std::vector<std::string> paths{};  // absolute, or relative to the call's folder
  std::uint32_t case_change = 0;   // 1 keep, 2 rename, any other: refuse
  std::uint8_t scan = 0;           // 1: scan below the paths first

  std::string debug() const;
};

struct VosselFileHistoryArgs {
  std::string path{};
  std::string revision{};  // empty: none
  std::string branch{};    // empty: none
  std::uint32_t length = 0;  // 0: 100
  std::uint32_t depth = 0;   // 0: 10

  std::string debug() const;
};

VosselCall write(VosselGlobals globals, VosselFileWriteArgs args, std::optional<VosselEventCallback> callback);
VosselCall write_read_only(VosselGlobals globals, VosselFileWriteArgs args, std::optional<VosselEventCallback> callback);
VosselCall history(VosselGlobals globals, VosselFileHistoryArgs args, std::optional<VosselEventCallback> callback);
VosselCall stage(VosselGlobals globals, VosselFileStageArgs args, std::optional<VosselEventCallback> callback);

}  // namespace vossel::client::file
