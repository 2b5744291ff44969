#include "missing_message.hpp"

namespace vossel::grpc {

namespace {

namespace gx = ::grpc::experimental;

class MissingMessage final : public gx::Interceptor {
 public:
  explicit MissingMessage(bool unary) : unary_(unary) {}

  void Intercept(gx::InterceptorBatchMethods* methods) override {
    if (unary_) {
      // gRPC reports a call without a message with a null message here.
      if (methods->QueryInterceptionHookPoint(gx::InterceptionHookPoints::POST_RECV_MESSAGE))
        got_message_ = methods->GetRecvMessage() != nullptr;
      if (methods->QueryInterceptionHookPoint(gx::InterceptionHookPoints::POST_RECV_STATUS)) {
        ::grpc::Status* status = methods->GetRecvStatus();
        if (status != nullptr && status->ok() && !got_message_)
          *status = ::grpc::Status(::grpc::StatusCode::INTERNAL, "Missing response message.");
      }
    }
    methods->Proceed();
  }

 private:
  bool unary_;
  bool got_message_ = false;
};

class MissingMessageFactory final : public gx::ClientInterceptorFactoryInterface {
 public:
  gx::Interceptor* CreateClientInterceptor(gx::ClientRpcInfo* info) override {
    return new MissingMessage(info->type() == gx::ClientRpcInfo::Type::UNARY);
  }
};

}  // namespace

std::unique_ptr<gx::ClientInterceptorFactoryInterface> missing_message_interceptor() {
  return std::make_unique<MissingMessageFactory>();
}

}  // namespace vossel::grpc
