#include "tw2/vossel/clone_operations.hpp"

#include <utility>

#include "tw2/vossel/error_class.hpp"
#include "tw2/vossel/offline.hpp"
#include "tw2/vossel/shared.hpp"
#include "tw2/vossel/store_flush.hpp"

namespace tw2::vossel {

namespace client = ::vossel::client;

std::string repository_id_hex(const std::array<std::uint8_t, 16>& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (std::uint8_t byte : id) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0f]);
  }
  return out;
}

client::VosselGlobals clone_globals(const std::filesystem::path& target, std::string identity) {
  // Every clone is marked local-only; reaching the server named by the URL
  // stays the engine's matter.
  return build_interface_string_args(target, std::move(identity), /*local_only=*/true);
}

VosselRepositoryCloneArgs clone_arguments(std::string remote_url, std::optional<std::string> view) {
  VosselRepositoryCloneArgs args;
  args.repository_url = std::move(remote_url);
  if (view && !view->empty()) args.view = std::move(view);
  args.bare = 0;
  args.direct_file_write = 0;
  args.vfs = VosselVfs::None;
  args.use_shared_store = VosselUseSharedStore::Disabled;
  return args;
}

client::VosselGlobals create_local_globals(const std::filesystem::path& target, std::string identity) {
  client::VosselGlobals globals = build_interface_string_args(target, std::move(identity), false);
  globals.local = 1;
  return globals;
}

client::repository::VosselRepositoryCreateArgs create_local_arguments() {
  client::repository::VosselRepositoryCreateArgs args;
  args.repository_url = std::string(kLocalPlaceholderRemote);
  args.vfs = VosselVfs::None;
  args.use_shared_store = VosselUseSharedStore::Disabled;
  return args;
}

client::VosselGlobals create_on_server_globals(const std::filesystem::path& target, std::string identity) {
  return build_interface_string_args(target, std::move(identity), false);
}

client::repository::VosselRepositoryCreateArgs create_on_server_arguments(
    std::string server_url, const std::array<std::uint8_t, 16>& repository_id) {
  client::repository::VosselRepositoryCreateArgs args;
  args.repository_url = std::move(server_url);
  args.id = repository_id_hex(repository_id);
  args.vfs = VosselVfs::None;
  args.use_shared_store = VosselUseSharedStore::Disabled;
  return args;
}

std::expected<void, vcs::VcsError> backend_clone(const std::filesystem::path& target, std::string_view remote_url,
                                                 std::optional<std::string> view, std::string identity,
                                                 const LogScope& log_scope) {
  if (auto online = check_network_available(); !online) return std::unexpected(std::move(online).error());
  client::VosselGlobals globals = clone_globals(target, identity);
  VosselRepositoryCloneArgs args = clone_arguments(std::string(remote_url), std::move(view));
  auto ran = run_backend_engine_call("clone", log_scope, EngineCallEffect::Writes,
                                     [globals, args](client::VosselEventCallback callback) {
                                       return call_repository_clone(globals, args, std::move(callback));
                                     });
  std::expected<void, vcs::VcsError> result;
  if (!ran) result = std::unexpected(std::move(ran).error());
  return finish_working_copy_op(target, std::move(result));
}

std::expected<void, vcs::VcsError> backend_create_local(const std::filesystem::path& target, std::string identity,
                                                        const LogScope& log_scope) {
  client::VosselGlobals globals = create_local_globals(target, std::move(identity));
  auto ran = run_backend_engine_call("create", log_scope, EngineCallEffect::Writes,
                                     [globals](client::VosselEventCallback callback) {
                                       return client::repository::create(globals, create_local_arguments(),
                                                                         std::move(callback));
                                     });
  if (!ran) return std::unexpected(std::move(ran).error());
  return {};
}

std::expected<void, vcs::VcsError> backend_create_on_server(std::string identity,
                                                            const std::filesystem::path& target,
                                                            std::string_view server_url,
                                                            const std::array<std::uint8_t, 16>& repository_id,
                                                            const LogScope& log_scope) {
  if (auto online = check_network_available(); !online) return std::unexpected(std::move(online).error());
  client::VosselGlobals globals = create_on_server_globals(target, std::move(identity));
  client::repository::VosselRepositoryCreateArgs args =
      create_on_server_arguments(std::string(server_url), repository_id);
  auto ran = run_backend_engine_call("create-on-server", log_scope, EngineCallEffect::Writes,
                                     [globals, args](client::VosselEventCallback callback) {
                                       return client::repository::create(globals, args, std::move(callback));
                                     });
  if (!ran) return std::unexpected(std::move(ran).error());
  return {};
}

}  // namespace tw2::vossel
