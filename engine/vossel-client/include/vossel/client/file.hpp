#pragma once
// The file area of the engine's public interface: writing a stored file to a
// destination and a file's history. Shape of call.hpp.
//
//   write              write call when `output` lies inside the working
//                      copy (empty and "." count as inside); otherwise it
//                      runs as the read-only twin, without the token
//   write_read_only    read-only twin; refuses a destination in the working
//                      tree with "Operation requires write access"
//   history            read-only
//   stage              write call; records the paths' changes in the
//                      staged state
//   stage_move         write call; records that `from_path` was moved on
//                      disk to `to_path` (which must exist)
//   unstage            write call; takes the staging off the paths (one
//                      empty path: the whole working copy)
//   reset              write call; brings the paths of the working copy back
//                      to `revision` (empty: the current one), dropping
//                      their local changes; `purge` also removes untracked
//                      entries below them. A staged path is refused ("...
//                      the working node is staged"): unstage it first.
//   info               read-only; describes each path
//   hash               read-only; the content address the store would give
//                      each file, storing nothing; refuses a folder
//                      (status 3, "invalid arguments: path is not a file")
//
// Paths are absolute, or relative to `globals.working_directory` (else the
// process's current directory).
//
// The destination is written through a temporary file in its folder that is
// renamed over it, so a failure leaves no partial file.
//
// Events: write 84 once done; history 83 per version, each followed by its
// metadata entries (3); stage and stage_move 103, 105, 106; unstage 108 to
// 111; reset 98 to 101 (101 per working-copy path it removed or renamed);
// info 80 per path with a node or a file, followed by that version's
// metadata entries (3); hash 82 per file, in the order of `paths`.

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

struct VosselFileStageMoveArgs {
  std::string from_path{};
  std::string to_path{};

  std::string debug() const;
};

struct VosselFileUnstageArgs {
  std::vector<std::string> paths{};

  std::string debug() const;
};

struct VosselFileResetArgs {
  std::vector<std::string> paths{};
  std::string revision{};  // a revision specifier; empty: the current revision
  std::uint8_t purge = 0;

  std::string debug() const;
};

struct VosselFileInfoArgs {
  std::vector<std::string> paths{};
  std::string revision{};  // empty: the staged state when there is one, else the current revision
  std::uint8_t local = 0;     // 1: measure the bytes each path takes on disk
  std::uint8_t filtered = 0;  // 1: measure the bytes the view admits

  std::string debug() const;
};

struct VosselFileHashArgs {
  std::vector<std::string> paths{};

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
VosselCall stage_move(VosselGlobals globals, VosselFileStageMoveArgs args, std::optional<VosselEventCallback> callback);
VosselCall unstage(VosselGlobals globals, VosselFileUnstageArgs args, std::optional<VosselEventCallback> callback);
VosselCall reset(VosselGlobals globals, VosselFileResetArgs args, std::optional<VosselEventCallback> callback);
VosselCall info(VosselGlobals globals, VosselFileInfoArgs args, std::optional<VosselEventCallback> callback);
VosselCall hash(VosselGlobals globals, VosselFileHashArgs args, std::optional<VosselEventCallback> callback);

}  // namespace vossel::client::file
