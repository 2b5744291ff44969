#pragma once
// The engine's clone entry. The client interface does not offer
// `vossel::repository::clone` yet, so the back end holds the record and the
// entry point here: the installed entry runs the call; until one is
// installed every clone resolves with status 9 ("not available in this
// build") and its completion event, like every other missing engine call.
//
// Lock: the installed entry has its own mutex, held only to copy or replace
// it (never while a call runs).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vossel/client/call.hpp"
#include "vossel/client/globals.hpp"
#include "vossel/client/repository.hpp"

namespace tw2::vossel {

using ::vossel::client::repository::VosselUseSharedStore;
using ::vossel::client::repository::VosselVfs;

// The clone's argument record, fields in the engine's order; an absent text
// is none (the engine receives a null buffer, never an empty text).
struct VosselRepositoryCloneArgs {
  std::string repository_url{};
  std::optional<std::string> revision{};
  std::optional<std::string> view{};
  std::uint8_t bare = 0;
  std::uint8_t direct_file_write = 0;
  VosselVfs vfs = VosselVfs::None;
  std::optional<std::string> layer{};
  std::optional<std::string> layer_metadata{};
  std::optional<std::string> prefetch{};
  VosselUseSharedStore use_shared_store = VosselUseSharedStore::Inherit;
  std::optional<std::string> shared_store_path{};
  std::uint8_t no_tracking = 0;
  std::vector<std::string> root_files{};
  std::vector<std::string> dependency_tags{};
  std::uint8_t dependency_recursive = 0;
  std::uint32_t dependency_depth_limit = 0;

  bool operator==(const VosselRepositoryCloneArgs&) const = default;
};

using RepositoryCloneEntry = std::function<::vossel::client::VosselCall(
    ::vossel::client::VosselGlobals, VosselRepositoryCloneArgs, ::vossel::client::VosselEventCallback)>;

// Replaces the process-wide clone entry; an empty function restores the
// built-in one that answers status 9.
void install_repository_clone_entry(RepositoryCloneEntry entry);

// Runs the clone through the installed entry.
::vossel::client::VosselCall call_repository_clone(::vossel::client::VosselGlobals globals,
                                                   VosselRepositoryCloneArgs args,
                                                   ::vossel::client::VosselEventCallback callback);

// A call that has already resolved with `status` and a completion event
// carrying `message` (sent to `callback` before the call is returned).
::vossel::client::VosselCall resolved_engine_call(std::int32_t status, std::string message,
                                                  const ::vossel::client::VosselEventCallback& callback);

}  // namespace tw2::vossel
