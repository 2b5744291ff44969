#include "grpc_common/silent_answer.hpp"

namespace vossel_host {

namespace {

// Ends the call at once: OK without a message, or UNIMPLEMENTED.
class Ending final : public grpc::ServerGenericBidiReactor {
 public:
  explicit Ending(bool silent) {
    Finish(silent ? grpc::Status::OK : grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
  }
  void OnDone() override { delete this; }
};

}  // namespace

grpc::ServerGenericBidiReactor* SilentAnswer::CreateReactor(grpc::GenericCallbackServerContext* context) {
  return new Ending(context->method() == "/vossel_host.Silent/NoMessage");
}

}  // namespace vossel_host
