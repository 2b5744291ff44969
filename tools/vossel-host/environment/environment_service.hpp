#pragma once
// The environment service: every URL of the endpoint points back at this
// host (TLS port), with the identity provider as the sign-in issuer.
// `EndpointMode` (--environment-endpoint) shapes the endpoint record of every
// answer: all seven URLs, none at all, or all but an empty sign-in URL.
// POST /_control/grpc/environment {"<endpoint field>": "..", "issuer": ".."}
// replaces those fields in later answers (an empty text included); a field
// named there puts an endpoint record into the answer in every mode.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "environment.grpc.pb.h"
#include "grpc_common/fault_book.hpp"

namespace httplib {
class Server;
}

namespace vossel_host {

enum class EndpointMode { full, none, empty_sign_in };

// "full", "none" or "empty-sign-in"; none for any other text.
std::optional<EndpointMode> parse_endpoint_mode(std::string_view text);

class EnvironmentService final : public vossel::environment::v1::EnvironmentService::Service {
 public:
  EnvironmentService(FaultBook& faults, std::shared_ptr<const std::string> grpc_url,
                     std::shared_ptr<const std::string> auth_url, std::string issuer,
                     EndpointMode endpoint_mode = EndpointMode::full)
      : faults_(faults),
        grpc_url_(std::move(grpc_url)),
        auth_url_(std::move(auth_url)),
        issuer_(std::move(issuer)),
        endpoint_mode_(endpoint_mode) {}

  grpc::Status EnvironmentGet(grpc::ServerContext* context, const vossel::environment::v1::EnvironmentGetRequest*,
                              vossel::environment::v1::EnvironmentGetResponse* response) override;

  void mount(httplib::Server& server);

 private:
  FaultBook& faults_;
  std::mutex mutex_;
  nlohmann::json override_ = nlohmann::json::object();
  std::shared_ptr<const std::string> grpc_url_;  // set before the first call
  // The login service's address, on the TLS port as the services, with the
  // "https" scheme a client's sign-in knows it by; set with grpc_url_.
  std::shared_ptr<const std::string> auth_url_;
  std::string issuer_;
  EndpointMode endpoint_mode_;
};

}  // namespace vossel_host
