#pragma once
// TLS client settings of the QUIC storage connection. TLS 1.3 only, one
// application protocol. For a secure remote (scheme ending in "s") the server
// certificate chain and name are verified against the shared root store (the
// system's trust store, read once per process) plus, when set, an extra CA
// file; for the other remotes any certificate is accepted while the handshake
// signature is still checked against the presented certificate's key.
//
// Errors are transport errors of the message kind ("Other") with the texts
// "failed to read certificate file: {}", "invalid certificate: {}",
// "malformed private key: {}", "no private keys found", each under the
// context of the file it concerns ("loading CA certificate from {}", ...).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "vossel/error_set/error_sets.hpp"

namespace vossel::quic {

template <class T>
using TlsResult = std::expected<T, error_set::TransportError>;

// Optional PEM files of one connection.
struct TlsFiles {
  std::optional<std::filesystem::path> ca_certificate;      // extra trust anchors, this connection only
  std::optional<std::filesystem::path> client_certificate;  // the client authenticates only with this
  std::optional<std::filesystem::path> certificate_chain;   // appended after the client certificate
  std::optional<std::filesystem::path> private_key;
};

// The DER bodies of the CERTIFICATE sections of a PEM file, in file order;
// other sections are skipped; a file without any gives an empty list.
TlsResult<std::vector<std::vector<std::uint8_t>>> load_pem_certificates(const std::filesystem::path& path);

// An extra CA file trusted by every secure QUIC connection made afterwards
// that names no CA file of its own (the tests' CA); an empty path removes it.
void set_quic_extra_ca_file(std::filesystem::path pem_file);

// Certificates of the shared root store (0 when the system store gave none;
// its absence is logged once at error level, target vossel_transport::tls).
std::size_t shared_tls_root_count();

}  // namespace vossel::quic
