#pragma once
// A unary call that ends with status OK but without a response message fails
// with INTERNAL "Missing response message.". gRPC's callback API would hand
// the caller an empty response as if the server had answered with one, and
// an empty message reads as real values (no stored value, nothing corrupted).

#include <grpcpp/support/client_interceptor.h>

#include <memory>

namespace vossel::grpc {

std::unique_ptr<::grpc::experimental::ClientInterceptorFactoryInterface> missing_message_interceptor();

}  // namespace vossel::grpc
