#pragma once
// Connects the sign-in code's login-service seam to real gRPC channels: after
// `install_grpc_kvt_auth_connector`, the server's own authentication service
// is reached over a channel of this transport (TLS for "https", the clear only
// for the loopback "http" endpoints the sign-in code allows).

namespace vossel::grpc {

// Installs the process's connector; returns nothing (idempotent).
void install_grpc_kvt_auth_connector();

}  // namespace vossel::grpc
