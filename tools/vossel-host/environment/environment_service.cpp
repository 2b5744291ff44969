/*
 * Answers the environment call with the host's own addresses, fixed limits and sign-in settings.
 * The answer is built in layers: the endpoint mode decides the defaults, then the fields last
 * posted to the control endpoint overwrite them. The posted object is shared between the HTTP
 * handler and the gRPC calls, so both take the mutex.
 */
#include "environment/environment_service.hpp"

#include <httplib.h>

namespace vossel_host {

// The match is exact, including case; other text gives nullopt, which is distinct from the mode
// named none.
std::optional<EndpointMode> parse_endpoint_mode(std::string_view text) {
  if (text == "full") return EndpointMode::full;
  if (text == "none") return EndpointMode::none;
  if (text == "empty-sign-in") return EndpointMode::empty_sign_in;
  return std::nullopt;
}

grpc::Status EnvironmentService::EnvironmentGet(grpc::ServerContext* context,
                                                const vossel::environment::v1::EnvironmentGetRequest*,
                                                vossel::environment::v1::EnvironmentGetResponse* response) {
  // Only the status is used, so a fault can delay or fail this call but its canned answer has no
  // effect here.
  if (auto status = faults_.enter(*context, "vossel.environment.v1.EnvironmentService", "EnvironmentGet");
      !status.ok())
    return status;
  auto* env = response->mutable_environment();
  if (endpoint_mode_ != EndpointMode::none) {
    // mutable_endpoint() creates the record, so it must not be called in mode none: a client could
    // then see an empty endpoint instead of an absent one.
    auto* e = env->mutable_endpoint();
    if (endpoint_mode_ == EndpointMode::full) e->set_auth_url(*auth_url_);
    e->set_repository_url(*grpc_url_);
    e->set_storage_url(*grpc_url_);
    e->set_revision_url(*grpc_url_);
    e->set_lock_url(*grpc_url_);
    e->set_notification_url(*grpc_url_);
    e->set_user_url(*grpc_url_);
  }
  env->mutable_config()->set_max_query_batch(1024);
  env->mutable_config()->set_compression_mode(1);
  auto* oidc = env->mutable_oidc();
  oidc->set_issuer(issuer_);
  oidc->set_client_id("vossel-host-client");
  oidc->add_scopes("openid");
  oidc->add_scopes("offline_access");
  std::lock_guard lock(mutex_);
  // Pairs each JSON key with the accessor of its field. The loop calls mutable_endpoint() only for
  // a key that was posted, which keeps the endpoint absent in mode none otherwise.
  const std::pair<const char*, std::string* (vossel::environment::v1::Endpoint::*)()> fields[] = {
      {"auth_url", &vossel::environment::v1::Endpoint::mutable_auth_url},
      {"repository_url", &vossel::environment::v1::Endpoint::mutable_repository_url},
      {"storage_url", &vossel::environment::v1::Endpoint::mutable_storage_url},
      {"revision_url", &vossel::environment::v1::Endpoint::mutable_revision_url},
      {"lock_url", &vossel::environment::v1::Endpoint::mutable_lock_url},
      {"notification_url", &vossel::environment::v1::Endpoint::mutable_notification_url},
      {"user_url", &vossel::environment::v1::Endpoint::mutable_user_url}};
  for (const auto& [name, field] : fields)
    if (override_.contains(name)) *(env->mutable_endpoint()->*field)() = override_.at(name).get<std::string>();
  if (override_.contains("issuer")) oidc->set_issuer(override_.at("issuer").get<std::string>());
  // Whether the server favours its identity provider over its own login
  // service when a client leaves the choice to it.
  if (override_.contains("oidc_preferred")) oidc->set_preferred(override_.at("oidc_preferred").get<bool>());
  return grpc::Status::OK;
}

void EnvironmentService::mount(httplib::Server& server) {
  server.Post("/_control/grpc/environment", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
      res.status = 400;
      return;
    }
    std::lock_guard lock(mutex_);
    // The new object replaces the old one whole: posting "lock_url" and then only "issuer" brings
    // the default lock URL back, and {} drops every override. The fault book's reset does not
    // touch it.
    override_ = std::move(body);
    res.status = 204;
  });
}

}  // namespace vossel_host
