#pragma once
// The repository area of the engine's public interface: status, create and
// dump. Shape of call.hpp.
//
//   status             write call when `scan`, `check_dirty` or `reset` is
//                      set (it may store the staged state); otherwise it
//                      runs as the read-only twin
//   status_read_only   read-only twin: no token, writes nothing
//   create             write call on the target folder; refuses an existing
//                      repository unless `globals.force` is 1
//   dump               read-only
//   clone              makes a working copy in `globals.path` of the
//                      repository at `repository_url`
//                      ("grpc://host:port/name", or its 32-digit id in
//                      place of the name) from its server: the default
//                      branch's latest revision with its files (none with
//                      `bare`). The target's repository folder must not
//                      exist (status 58 "Repository already exist in path
//                      {}"; `globals.force` replaces a plain one); a dry run
//                      leaves no folder it made. Views, layers, virtual file
//                      systems and other revisions are refused (status 3).
//
// Events: status 153 (once, first), 155, 154 per path, 156; create 133;
// dump 142, 151, 152 per node, 143; clone 134 (started), 135 progress
// (storage::CloneProgressCounters), 137, 139, 136 (finished).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vossel/client/call.hpp"
#include "vossel/client/globals.hpp"

namespace vossel::client::repository {

struct VosselRepositoryStatusArgs {
  std::uint8_t staged = 0;
  std::uint8_t scan = 0;
  std::uint8_t check_dirty = 0;
  std::uint8_t reset = 0;
  std::uint8_t sync_point = 0;
  std::uint8_t revision_only = 0;
  std::uint8_t count = 0;
  std::vector<std::string> paths{};  // empty: the whole working copy

  std::string debug() const;
};

enum class VosselVfs : std::uint32_t { None = 0, Default = 1, Swfs = 2, Fuse = 3 };
enum class VosselUseSharedStore : std::uint32_t { Inherit = 0, Enabled = 1, Disabled = 2 };

struct VosselRepositoryCreateArgs {
  std::string repository_url{};  // a URL or a bare name; empty: none
  std::string description{};
  std::string id{};  // 32 hex digits; anything else: none
  VosselVfs vfs = VosselVfs::None;
  VosselUseSharedStore use_shared_store = VosselUseSharedStore::Inherit;
  std::string shared_store_path{};  // empty: the default shared store

  std::string debug() const;
};

struct VosselRepositoryDumpArgs {
  std::string revision{};  // a 64-digit state address; empty: the working copy's own state
  std::string path{};      // empty: the whole tree
  std::uint64_t max_depth = 0;  // 0: no limit

  std::string debug() const;
};

struct VosselRepositoryCloneArgs {
  std::string repository_url{};
  std::string revision{};  // empty: the default branch's latest
  std::string view{};      // a view file to install; empty: none
  std::uint8_t bare = 0;   // 1: the revision's state without its files
  std::uint8_t direct_file_write = 0;
  VosselVfs vfs = VosselVfs::None;
  std::string layer{};
  std::string layer_metadata{};
  std::string prefetch{};  // a prefetch file; empty: none
  VosselUseSharedStore use_shared_store = VosselUseSharedStore::Inherit;
  std::string shared_store_path{};
  std::uint8_t no_tracking = 0;
  std::vector<std::string> root_files{};       // restrict the clone to these root entries
  std::vector<std::string> dependency_tags{};
  std::uint8_t dependency_recursive = 0;
  std::uint32_t dependency_depth_limit = 0;

  std::string debug() const;
};

VosselCall status(VosselGlobals globals, VosselRepositoryStatusArgs args, std::optional<VosselEventCallback> callback);
VosselCall status_read_only(VosselGlobals globals, VosselRepositoryStatusArgs args,
                            std::optional<VosselEventCallback> callback);
// `globals.path` is the folder the repository is made in (created when
// missing).
VosselCall create(VosselGlobals globals, VosselRepositoryCreateArgs args, std::optional<VosselEventCallback> callback);
VosselCall dump(VosselGlobals globals, VosselRepositoryDumpArgs args, std::optional<VosselEventCallback> callback);
// `globals.path` is the folder the working copy is made in (created when
// missing).
VosselCall clone(VosselGlobals globals, VosselRepositoryCloneArgs args, std::optional<VosselEventCallback> callback);

}  // namespace vossel::client::repository
