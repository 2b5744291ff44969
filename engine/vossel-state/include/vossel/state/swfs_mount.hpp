#pragma once
// What the engine gathers before it mounts an SWFS instance (the virtual file
// system that serves working copies on x86-64 Windows), the wait for a mount
// to become ready, and the registry of mounts. On every other platform the
// SWFS calls are a stub that fails with "SWFS is only available on x86-64
// Windows", so a mount fails at the platform mount call and registers nothing.
//
// The pieces that belong to the mount operation of the repositories and
// instances code (opening and claiming the stores, the native provider over
// the instance, the state update run last) are handed in as steps, and run
// in their place in the order below.
//
// Thread-safe: the registry's lock guards its map and is held only for an
// insert or erase.

#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vossel/config/config_record.hpp"
#include "vossel/working_copy/fs/mount_manager.hpp"
#include "vossel/state/provider_paths.hpp"
#include "vossel/state/state_errors.hpp"

namespace vossel::state {

// The name a VFS kind has in messages: "none", "swfs" or "fuse".
std::string_view vfs_kind_name(const std::optional<config::VfsConfig>& vfs);

// The end of a mount: registers the mounted file system and the entry
// for `mount_path` ("Mount double created for path {}" when the path has one;
// the file-system registration stays), then waits until it is ready; a failed
// wait removes both registrations, closes the file system and fails with
// "Failed waiting for mount to be ready: {}" carrying the platform's text.
StateResult<void> register_and_await_mount(working_copy::MountManager& manager, const std::string& mount_path,
                                           std::shared_ptr<working_copy::SwfsFileSystem> file_system,
                                           const std::array<std::uint8_t, 16>& instance_id);

// The instance's folder: the global data directory's "external" folder
// joined with the instance id in lowercase hex; "Missing global data
// directory" without one.
StateResult<std::filesystem::path> find_instance_directory(const std::optional<std::filesystem::path>& global_data,
                                                           const std::array<std::uint8_t, 16>& instance_id);

// A NUL-terminated copy of `text`; none when it holds a NUL byte.
std::optional<std::vector<char>> nul_terminated(std::string_view text);

// The mount path as the SWFS interface takes it: without the extended-length
// prefix ("\\?\"), NUL-terminated. Errors: "Unable to strip prefix off mount
// path" (a prefix not followed by a path), "Turning mount path into a
// CString" (a NUL byte).
StateResult<std::vector<char>> swfs_mount_path_cstring(std::string_view mount_path);

struct SwfsPremountResources {
  std::shared_ptr<void> stores;    // the claimed immutable and mutable stores
  std::shared_ptr<void> provider;  // the native provider over the instance
  std::filesystem::path engine_folder;
  std::filesystem::path write_directory;
  std::vector<char> mount_name;
  std::vector<char> write_path;
  std::vector<char> mount_path;
  // The execution context's text settings, passed through; an absent or
  // empty text has no buffer.
  std::array<std::optional<std::vector<char>>, 6> text_settings;
};

// The mount operation's own steps, run in place.
struct SwfsMountSteps {
  std::function<StateResult<std::shared_ptr<void>>()> open_immutable_store;
  std::function<StateResult<std::shared_ptr<void>>(std::shared_ptr<void> immutable)> open_and_claim_stores;
  std::function<std::shared_ptr<void>(const std::filesystem::path& instance_directory)> make_native_provider;
  std::function<asio::awaitable<StateResult<void>>(const SwfsPremountResources&)> update_state;
};

struct SwfsMountRequest {
  std::optional<config::VfsConfig> vfs;  // the instance's settings
  std::optional<std::filesystem::path> global_data;
  std::array<std::uint8_t, 16> instance_id{};
  std::string mount_name;
  std::string mount_path;  // must be valid UTF-8
  std::array<std::optional<std::string>, 6> text_settings;
};

// Gathers everything for the mount, in order: the instance must be an SWFS
// instance ("Attempting to mount a non-SWFS instance", nothing created);
// the instance directory ("Finding instance directory"); its "write" folder,
// created with mode 0777 less the umask ("Creating write directory for SWFS mount"); its
// ".vossel" folder; the stores ("Creating immutable store", "Creating and
// claiming the stores for the mount"); the provider; the mount path as text
// ("Unable to stringify mount path"); the text settings; the NUL-terminated
// names ("Nul terminating mount name", "Nul terminating write path", "Nul
// terminating mount path"); last the state update ("Updating state before
// mounting"). The immutable store, mount path and state update steps fail
// as `Internal` over the whole failure of the step, whatever its kind.
// A failure hands back none of the resources; the write directory stays.
asio::awaitable<StateResult<SwfsPremountResources>> gather_swfs_premount_resources(const SwfsMountRequest& request,
                                                                                   const SwfsMountSteps& steps);

// Mounts the SWFS instance at `instance_path` (its mount path from
// `request.mount_path` is ignored and derived here), holding the manager's
// mount lock throughout: "Failed to make mount path"; "Mount already exists
// for path {}"; "SWFS cannot mount a {} instance"; `NotSupported` "mounting
// another SWFS instance: this service already mounts {}, the most SWFS
// supports at once" from kMaxSwfsMounts registered mounts on; "Unable to
// get external directory"; "Failed gathering premount resources" over the
// gathering's failure; "Failed to mount" over the platform's; then
// registration and the wait (register_and_await_mount). On this platform the
// platform call always fails. A failure leaves what gathering created on
// disk (the write directory and its missing parents) in place.
asio::awaitable<StateResult<void>> mount_swfs_instance(working_copy::MountManager& manager, std::string instance_path,
                                                       SwfsMountRequest request, SwfsMountSteps steps);

// The node `path` names in the state a mount serves, with its record: what a
// virtual provider answers path queries from. None when no node holds the
// path, and for ids 0 (the root) and INVALID_NODE. A failed walk, also one
// that would have to enter a linked repository (the mount serves one
// state), carries "finding the node a path names".
asio::awaitable<std::expected<std::optional<std::pair<NodeId, Node>>, error_set::FilesystemProviderError>>
find_node_for_path_in_state(SharedState state, std::shared_ptr<const StoreAccess> access, std::string path);

}  // namespace vossel::state
