#pragma once
// The environment service: every URL of the endpoint points back at this
// host (TLS port), with the identity provider as the sign-in issuer.
// POST /_control/grpc/environment {"<endpoint field>": "..", "issuer": ".."}
// replaces those fields in later answers (an empty text included).

#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "environment.grpc.pb.h"
#include "grpc_common/fault_book.hpp"

namespace httplib {
class Server;
}

namespace vossel_host {

class EnvironmentService final : public vossel::environment::v1::EnvironmentService::Service {
 public:
  EnvironmentService(FaultBook& faults, std::shared_ptr<const std::string> grpc_url, std::string issuer)
      : faults_(faults), grpc_url_(std::move(grpc_url)), issuer_(std::move(issuer)) {}

  grpc::Status EnvironmentGet(grpc::ServerContext* context, const vossel::environment::v1::EnvironmentGetRequest*,
                              vossel::environment::v1::EnvironmentGetResponse* response) override;

  void mount(httplib::Server& server);

 private:
  FaultBook& faults_;
  std::mutex mutex_;
  nlohmann::json override_ = nlohmann::json::object();
  std::shared_ptr<const std::string> grpc_url_;  // set before the first call
  std::string issuer_;
};

}  // namespace vossel_host
