#pragma once
// Logs every exchange of the transport's channels: the outgoing request
// before it is sent, then the response head or the failure with the time the
// exchange took ("vossel_transport::grpc", information level). The
// "authorization" value prints as Sensitive.

#include <grpcpp/support/client_interceptor.h>

#include <memory>
#include <vector>

namespace vossel::grpc {

std::vector<std::unique_ptr<::grpc::experimental::ClientInterceptorFactoryInterface>> exchange_logging_interceptors();

}  // namespace vossel::grpc
