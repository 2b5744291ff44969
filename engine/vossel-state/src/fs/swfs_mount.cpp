/*
 * Mounts an instance through SWFS and looks up nodes by path in a state. mount_swfs_instance takes
 * the manager's mount lock, refuses duplicates and a full service, then has
 * gather_swfs_premount_resources create the write folder, open the stores through the caller's
 * steps and build NUL-terminated strings. Those strings go to the mount call, and
 * register_and_await_mount enters the result in the manager and waits until it is ready. The order
 * matters: nothing is mounted until everything the mount needs has been gathered.
 */
#include "vossel/state/swfs_mount.hpp"

#include <system_error>

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/error_set/interface_text_utf8.hpp"
#include "vossel/error_set/mount_contexts.hpp"
#include "vossel/working_copy/fs/swfs/paths.hpp"
#include "vossel/state/node.hpp"
#include "vossel/state/path_lookup.hpp"

namespace vossel::state {

namespace {
constexpr std::string_view kFindingNodeForPathContext = "finding the node a path names";
}  // namespace

// A missing config and an unrecognised type both read "none", so the result suits messages and
// cannot tell those two apart.
std::string_view vfs_kind_name(const std::optional<config::VfsConfig>& vfs) {
  if (!vfs) return "none";
  switch (vfs->vfs_type) {
    case config::VfsType::Swfs:
      return "swfs";
    case config::VfsType::Fuse:
      return "fuse";
    default:
      return "none";
  }
}

// The file system is registered and entered under its path before the wait, so the manager already
// knows it while it is becoming ready. The mount path must be free: an entry already there is an
// internal error. mount_swfs_instance keeps that true by checking under the mount lock.
StateResult<void> register_and_await_mount(working_copy::MountManager& manager, const std::string& mount_path,
                                           std::shared_ptr<working_copy::SwfsFileSystem> file_system,
                                           const std::array<std::uint8_t, 16>& instance_id) {
  manager.register_file_system(file_system);
  if (!manager.insert_mount(mount_path, working_copy::MountEntry{file_system, instance_id}))
    return std::unexpected(internal_error("Mount double created for path " + mount_path));
  auto ready = working_copy::swfs_wait_until_ready(file_system);
  if (!ready) {
    // A mount that never became ready is taken out of the manager in the reverse of the order it
    // went in, and closed last, so no entry is left pointing at a closed file system.
    manager.remove_mount(mount_path);
    manager.unregister_file_system(file_system->id());
    working_copy::swfs_close(file_system);
    return std::unexpected(internal_error("Failed waiting for mount to be ready: " + ready.error().display()));
  }
  return {};
}

// The folder is named after the id in hex, two digits a byte, so 16 bytes give a 32-character name
// below "external". The path is only computed; nothing is created here.
StateResult<std::filesystem::path> find_instance_directory(const std::optional<std::filesystem::path>& global_data,
                                                           const std::array<std::uint8_t, 16>& instance_id) {
  if (!global_data) return std::unexpected(internal_error("Missing global data directory"));
  return *global_data / "external" / hex_lower(instance_id);
}

// Text with a NUL inside is refused, since a C reader would stop there: "ab\0cd" would be taken as
// "ab". Empty text is accepted and gives a single NUL.
std::optional<std::vector<char>> nul_terminated(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<char> out(text.begin(), text.end());
  out.push_back('\0');
  return out;
}

StateResult<std::vector<char>> swfs_mount_path_cstring(std::string_view mount_path) {
  auto text = working_copy::mount_path_to_c_string(mount_path);
  if (!text) return std::unexpected(StateErrorSet(std::move(text).error()));
  return std::move(*text);
}

// The steps run in a fixed order: folder, immutable store, claimed stores, provider, strings, then
// the state update. A failure at any of them returns at once and leaves the write folder in place.
asio::awaitable<StateResult<SwfsPremountResources>> gather_swfs_premount_resources(const SwfsMountRequest& request,
                                                                                   const SwfsMountSteps& steps) {
  if (!request.vfs || request.vfs->vfs_type != config::VfsType::Swfs)
    co_return std::unexpected(internal_error("Attempting to mount a non-SWFS instance"));
  auto instance = find_instance_directory(request.global_data, request.instance_id);
  if (!instance) co_return std::unexpected(std::move(instance).error().context("Finding instance directory"));

  SwfsPremountResources out;
  out.write_directory = *instance / "write";
  // The error_code form reports failure as a value, so a folder that cannot be made becomes a
  // StateErrorSet and does not throw out of the coroutine.
  std::error_code ec;
  // mkdir reads a path only up to a NUL byte: such a path would create
  // folders elsewhere and report success.
  if (out.write_directory.native().find('\0') != std::string::npos)
    co_return std::unexpected(StateErrorSet::io(std::make_error_code(std::errc::invalid_argument),
                                                "a NUL byte in the write directory's path")
                                  .context("Creating write directory for SWFS mount"));
  // Mode 0777 less the umask, as mkdir gives; an existing folder keeps its own.
  std::filesystem::create_directories(out.write_directory, ec);
  if (ec)
    co_return std::unexpected(StateErrorSet::io(ec, "creating " + out.write_directory.string())
                                  .context("Creating write directory for SWFS mount"));
  out.engine_folder = *instance / ".vossel";

  // A step the caller left empty becomes an ordinary error here, as calling an empty function
  // object would throw.
  auto immutable = steps.open_immutable_store ? steps.open_immutable_store()
                                              : StateResult<std::shared_ptr<void>>(std::unexpected(
                                                    internal_error("no immutable store for the mount")));
  // The store, mount-path and state steps keep their failure whole below the
  // message, so its own kind and frames still read under it.
  if (!immutable)
    co_return std::unexpected(error_set::with_context_immutable_store<StateErrorSet>(std::move(immutable)).error());
  // Takes over the immutable store by move, so immutable must not be used after this call.
  auto stores = steps.open_and_claim_stores ? steps.open_and_claim_stores(std::move(*immutable))
                                            : StateResult<std::shared_ptr<void>>(std::unexpected(
                                                  internal_error("no mutable store for the mount")));
  if (!stores)
    co_return std::unexpected(std::move(stores).error().context("Creating and claiming the stores for the mount"));
  out.stores = std::move(*stores);
  // The native provider is optional: without the step, out.provider keeps its default and the
  // mount goes on.
  if (steps.make_native_provider) out.provider = steps.make_native_provider(*instance);

  if (!error_set::is_valid_utf8(request.mount_path)) co_return std::unexpected(internal_error("Unable to stringify mount path"));
  // A setting that is absent, empty or holds a NUL stays unset and the mount goes on, unlike the
  // mount name and the write path below, where a NUL is an error.
  for (std::size_t i = 0; i < request.text_settings.size(); ++i) {
    const auto& text = request.text_settings[i];
    if (text && !text->empty()) out.text_settings[i] = nul_terminated(*text);
  }
  auto name = nul_terminated(request.mount_name);
  if (!name) co_return std::unexpected(internal_error("nul byte in mount name").context("Nul terminating mount name"));
  out.mount_name = std::move(*name);
  auto write = nul_terminated(out.write_directory.string());
  if (!write) co_return std::unexpected(internal_error("nul byte in write path").context("Nul terminating write path"));
  out.write_path = std::move(*write);
  auto mount = swfs_mount_path_cstring(request.mount_path);
  if (!mount)
    co_return std::unexpected(error_set::with_context_mount_path_cstring<StateErrorSet>(std::move(mount)).error());
  out.mount_path = std::move(*mount);

  // Runs last, so the state is not updated for a mount whose stores or strings could not be
  // prepared. The step sees the resources fully filled in.
  if (steps.update_state) {
    auto updated = co_await steps.update_state(out);
    if (!updated)
      co_return std::unexpected(error_set::with_context_update_state<StateErrorSet>(std::move(updated)).error());
  }
  co_return out;
}

// The arguments other than the manager are taken by value because the coroutine suspends on the
// lock and on the gathering; the manager must outlive the whole call.
asio::awaitable<StateResult<void>> mount_swfs_instance(working_copy::MountManager& manager, std::string instance_path,
                                                       SwfsMountRequest request, SwfsMountSteps steps) {
  auto mount_path = working_copy::make_mount_path(instance_path);
  if (!mount_path)
    co_return std::unexpected(StateErrorSet(std::move(mount_path).error()).context(working_copy::kMakeMountPathContext));
  // The result stays in scope to the end of the coroutine, so the duplicate check, the count and
  // the later insert belong to one turn. Released earlier, two mounts of the same path could both
  // pass the check.
  auto held = co_await manager.mount_lock().lock();
  if (!held) co_return std::unexpected(internal_error("the mount was cancelled while waiting for the mount lock"));
  if (manager.find_mount_entry(*mount_path))
    co_return std::unexpected(internal_error("Mount already exists for path " + *mount_path));
  if (!request.vfs || request.vfs->vfs_type != config::VfsType::Swfs)
    co_return std::unexpected(
        internal_error("SWFS cannot mount a " + std::string(vfs_kind_name(request.vfs)) + " instance"));
  // The count is read before the new mount is added, so reaching the limit already refuses: with a
  // limit of 4, the fourth mount sees 3 and passes, the fifth sees 4 and fails.
  const std::size_t mounted = manager.mount_count();
  if (mounted >= working_copy::kMaxSwfsMounts)
    co_return std::unexpected(StateErrorSet::make(error_set::NotSupported{
        "mounting another SWFS instance: this service already mounts " + std::to_string(mounted) +
        ", the most SWFS supports at once"}));
  // Checked here so that a missing global data directory fails before any folder is made. The
  // gathering step computes the same path again for its own use.
  auto instance = find_instance_directory(request.global_data, request.instance_id);
  if (!instance) co_return std::unexpected(std::move(instance).error().context("Unable to get external directory"));

  // What gathering created stays on a failure: the folders it added may have
  // gained other instances' data while the stores were being opened.
  request.mount_path = *mount_path;
  auto resources = co_await gather_swfs_premount_resources(request, steps);
  if (!resources)
    co_return std::unexpected(std::move(resources).error().context("Failed gathering premount resources"));
  // From here a live mount exists, and its ownership moves on to register_and_await_mount.
  auto mounted_fs = working_copy::swfs_mount_call(resources->mount_name, resources->write_path, resources->mount_path);
  if (!mounted_fs)
    co_return std::unexpected(StateErrorSet(std::move(mounted_fs).error()).context("Failed to mount"));
  co_return register_and_await_mount(manager, *mount_path, std::move(*mounted_fs), request.instance_id);
}

// A path with no node is a success holding an empty optional; an error means the lookup or the
// read itself failed. The state and store handles are taken by value so they stay alive across the
// suspensions.
asio::awaitable<std::expected<std::optional<std::pair<NodeId, Node>>, error_set::FilesystemProviderError>>
find_node_for_path_in_state(SharedState state, std::shared_ptr<const StoreAccess> access, std::string path) {
  using Error = error_set::FilesystemProviderError;
  using Found = std::optional<std::pair<NodeId, Node>>;
  auto found = co_await find_node_by_path(*state, *access, path, LinkOpener{});
  if (!found) {
    // The lookup can say "nothing there" in two ways, as a NodeNotFound error or as a no-node id,
    // and both become the empty result. Reading the node without the second test would pass an id
    // that names no node.
    if (found.error().is<error_set::NodeNotFound>()) co_return Found{};
    co_return std::unexpected(Error(std::move(found).error()).context(kFindingNodeForPathContext));
  }
  if (is_no_node(found->node)) co_return Found{};
  auto node = co_await read_state_node(*state, *access, found->node);
  if (!node) co_return std::unexpected(Error(std::move(node).error()).context(kFindingNodeForPathContext));
  co_return Found{std::in_place, found->node, *node};
}

}  // namespace vossel::state
