#include "vossel/state/swfs_mount.hpp"

#include <system_error>

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/error_set/interface_text_utf8.hpp"
#include "vossel/state/node.hpp"

namespace vossel::state {

namespace {

class UnavailableSwfs final : public SwfsApi {
 public:
  std::expected<void, std::string> wait_until_ready(const SwfsMountHandle&) override {
    return std::unexpected(std::string(kSwfsUnavailable));
  }
  void release(const SwfsMountHandle&) override {}
  std::expected<void, std::string> freeze() override { return std::unexpected(std::string(kSwfsUnavailable)); }
  std::expected<void, std::string> thaw() override { return std::unexpected(std::string(kSwfsUnavailable)); }
};

}  // namespace

std::shared_ptr<SwfsApi> platform_swfs_api() { return std::make_shared<UnavailableSwfs>(); }

bool SwfsMountManager::add(const std::string& mount_path, SwfsMountHandle handle) {
  std::lock_guard guard(lock_);
  return mounts_.emplace(mount_path, handle).second;
}

void SwfsMountManager::remove(const std::string& mount_path) {
  std::lock_guard guard(lock_);
  mounts_.erase(mount_path);
}

bool SwfsMountManager::contains(const std::string& mount_path) const {
  std::lock_guard guard(lock_);
  return mounts_.contains(mount_path);
}

StateResult<void> await_swfs_mount_ready(SwfsMountManager& manager, SwfsApi& swfs, const std::string& mount_path,
                                         SwfsMountHandle handle) {
  if (!manager.add(mount_path, handle)) return std::unexpected(internal_error("Mount double created for path " + mount_path));
  auto ready = swfs.wait_until_ready(handle);
  if (!ready) {
    manager.remove(mount_path);
    swfs.release(handle);
    return std::unexpected(internal_error("Failed waiting for mount to be ready: " + ready.error()));
  }
  return {};
}

StateResult<std::filesystem::path> find_instance_directory(const std::optional<std::filesystem::path>& global_data,
                                                           const std::array<std::uint8_t, 16>& instance_id) {
  if (!global_data) return std::unexpected(internal_error("Missing global data directory"));
  return *global_data / "external" / hex_lower(instance_id);
}

std::optional<std::vector<char>> nul_terminated(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<char> out(text.begin(), text.end());
  out.push_back('\0');
  return out;
}

StateResult<std::vector<char>> swfs_mount_path_cstring(std::string_view mount_path) {
  constexpr std::string_view kPrefix = "\\\\?\\";
  if (mount_path.starts_with(kPrefix)) {
    mount_path.remove_prefix(kPrefix.size());
    if (mount_path.empty()) return std::unexpected(internal_error("Unable to strip prefix off mount path"));
  }
  auto copy = nul_terminated(mount_path);
  if (!copy) return std::unexpected(internal_error("nul byte in mount path").context("Turning mount path into a CString"));
  return std::move(*copy);
}

asio::awaitable<StateResult<SwfsPremountResources>> gather_swfs_premount_resources(const SwfsMountRequest& request,
                                                                                   const SwfsMountSteps& steps) {
  if (!request.vfs || request.vfs->vfs_type != config::VfsType::Swfs)
    co_return std::unexpected(internal_error("Attempting to mount a non-SWFS instance"));
  auto instance = find_instance_directory(request.global_data, request.instance_id);
  if (!instance) co_return std::unexpected(std::move(instance).error().context("Finding instance directory"));

  SwfsPremountResources out;
  out.write_directory = *instance / "write";
  std::error_code ec;
  std::filesystem::create_directories(out.write_directory, ec);
  if (!ec)
    std::filesystem::permissions(out.write_directory, std::filesystem::perms::all,
                                 std::filesystem::perm_options::replace, ec);
  if (ec)
    co_return std::unexpected(StateErrorSet::io(ec, "creating " + out.write_directory.string())
                                  .context("Creating write directory for SWFS mount"));
  out.engine_folder = *instance / ".vossel";

  auto immutable = steps.open_immutable_store ? steps.open_immutable_store()
                                              : StateResult<std::shared_ptr<void>>(std::unexpected(
                                                    internal_error("no immutable store for the mount")));
  if (!immutable) co_return std::unexpected(std::move(immutable).error().context("Creating immutable store"));
  auto stores = steps.open_and_claim_stores ? steps.open_and_claim_stores(std::move(*immutable))
                                            : StateResult<std::shared_ptr<void>>(std::unexpected(
                                                  internal_error("no mutable store for the mount")));
  if (!stores)
    co_return std::unexpected(std::move(stores).error().context("Creating and claiming the stores for the mount"));
  out.stores = std::move(*stores);
  if (steps.make_native_provider) out.provider = steps.make_native_provider(*instance);

  if (!error_set::is_valid_utf8(request.mount_path)) co_return std::unexpected(internal_error("Unable to stringify mount path"));
  for (std::size_t i = 0; i < request.text_settings.size(); ++i) {
    const auto& text = request.text_settings[i];
    if (text && !text->empty()) out.text_settings[i] = nul_terminated(*text);
  }
  auto name = nul_terminated(request.mount_name);
  if (!name) co_return std::unexpected(internal_error("nul byte in mount name").context("Nul terminating mount name"));
  out.mount_name = std::move(*name);
  auto write = nul_terminated(request.write_path.string());
  if (!write) co_return std::unexpected(internal_error("nul byte in write path").context("Nul terminating write path"));
  out.write_path = std::move(*write);
  auto mount = swfs_mount_path_cstring(request.mount_path);
  if (!mount) co_return std::unexpected(std::move(mount).error().context("Nul terminating mount path"));
  out.mount_path = std::move(*mount);

  if (steps.update_state) {
    auto updated = co_await steps.update_state(out);
    if (!updated) co_return std::unexpected(std::move(updated).error().context("Updating state before mounting"));
  }
  co_return out;
}

}  // namespace vossel::state
