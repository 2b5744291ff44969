#pragma once
// The "vossel-unix" remote protocol: remotes of that scheme keep their
// storage on the machine server, reached through the local storage socket
// (uds_storage_client.hpp, the socket named by VOSSEL_UDS_SOCKET); their other
// services are the shared gRPC ones of the remote registry.

namespace vossel::service_link {

// Adds "vossel-unix" to the process's remote protocols (once; later calls do
// nothing). Without VOSSEL_UDS_SOCKET such a remote is refused when it is
// resolved, with the socket-path message of uds_socket_path_from_env.
void register_vossel_unix_protocol();

}  // namespace vossel::service_link
