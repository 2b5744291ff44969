#pragma once
// The methods no service of the host registers. One of them,
// "/vossel_host.Silent/NoMessage", answers a unary call with status OK and
// no response message, as a broken server might; a client must not take that
// for an answer. Every other unknown method is UNIMPLEMENTED, as without it.

#include <grpcpp/generic/async_generic_service.h>

namespace vossel_host {

class SilentAnswer final : public grpc::CallbackGenericService {
 public:
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override;
};

}  // namespace vossel_host
