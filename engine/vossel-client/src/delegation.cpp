#include "vossel/client/delegation.hpp"

#include <cstdlib>
#include <mutex>
#include <string_view>

#include "client_frame.hpp"
#include "delegation_route.hpp"
#include "service_route.hpp"
#include "vossel/config/config_record.hpp"
#include "vossel/io/psync_backend.hpp"
#include "vossel/repository/instance_files.hpp"
#include "vossel/service_link/service_call.hpp"
#include "vossel/service_link/service_socket.hpp"

namespace vossel::client {
namespace {

constexpr const char* kUseServiceVariable = "VOSSEL_USE_SERVICE";

// Every process that links the client reaches the service through the
// service link unless a caller replaced the route.
struct RouteSlot {
  std::mutex lock;
  ServiceRoute route = &detail::route_over_service_link;
};

RouteSlot& route_slot() {
  static RouteSlot slot;
  return slot;
}

}  // namespace

// The service link's cell is the one process-wide answer: its asynchronous
// decision and this one fill and read the same value.
bool use_service_process_sync() { return service_link::use_service_process_sync(); }

std::optional<bool> cached_service_decision() { return service_link::service_decision_cell().decided(); }

bool settle_in_process_for_this_process() {
  const char* saved = std::getenv(kUseServiceVariable);
  const std::optional<std::string> value = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv(kUseServiceVariable, "0", 1);
  const bool delegate = use_service_process_sync();
  if (value)
    ::setenv(kUseServiceVariable, value->c_str(), 1);
  else
    ::unsetenv(kUseServiceVariable);
  return !delegate;
}

bool repository_config_requires_service(const VosselGlobals& globals) {
  if (globals.path.empty()) return false;
  const auto absolute = detail::absolute_call_path(globals.path, globals.working_directory);
  const auto folder = ::vossel::repository::find_repository_folder(absolute);
  // Read as the repository's open reads it: a named pipe in the file's place
  // would hold a plain stream in open() before every call.
  const auto bytes = ::vossel::io::PsyncBackend().read_whole_file((folder / "config.toml").native());
  if (!bytes) return false;
  auto parsed = config::RepositoryConfig::from_toml(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!parsed) return false;
  return parsed->vfs && parsed->vfs->vfs_type == config::VfsType::Fuse;
}

std::string service_socket_name() { return service_link::service_socket_name(); }

void install_service_route(ServiceRoute route) {
  std::lock_guard guard(route_slot().lock);
  route_slot().route = route ? std::move(route) : ServiceRoute(&detail::route_over_service_link);
}

namespace detail {

std::optional<std::int32_t> route_to_service(const ServiceCall& call, const VosselEventCallback& callback,
                                             std::string& failure_text) {
  ServiceRoute route;
  {
    std::lock_guard guard(route_slot().lock);
    route = route_slot().route;
  }
  if (!route) return std::nullopt;
  return route(call, callback, failure_text);
}

}  // namespace detail
}  // namespace vossel::client
