#include "environment/environment_service.hpp"

namespace vossel_host {

grpc::Status EnvironmentService::EnvironmentGet(grpc::ServerContext* context,
                                                const vossel::environment::v1::EnvironmentGetRequest*,
                                                vossel::environment::v1::EnvironmentGetResponse* response) {
  if (auto status = faults_.enter(*context, "vossel.environment.v1.EnvironmentService", "EnvironmentGet");
      !status.ok())
    return status;
  auto* env = response->mutable_environment();
  auto* e = env->mutable_endpoint();
  e->set_auth_url(*grpc_url_);
  e->set_repository_url(*grpc_url_);
  e->set_storage_url(*grpc_url_);
  e->set_revision_url(*grpc_url_);
  e->set_lock_url(*grpc_url_);
  e->set_notification_url(*grpc_url_);
  e->set_user_url(*grpc_url_);
  env->mutable_config()->set_max_query_batch(1024);
  env->mutable_config()->set_compression_mode(1);
  auto* oidc = env->mutable_oidc();
  oidc->set_issuer(issuer_);
  oidc->set_client_id("vossel-host-client");
  oidc->add_scopes("openid");
  oidc->add_scopes("offline_access");
  return grpc::Status::OK;
}

}  // namespace vossel_host
