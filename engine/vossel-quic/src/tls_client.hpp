#pragma once
// The GnuTLS side of a QUIC client connection: credentials built from the
// shared root store and the connection's files, and the session set-up that
// the QUIC crypto helper needs. One `TlsClientConfig` per connect; it owns
// its credentials and must outlive every session made from it.

#include <gnutls/gnutls.h>

#include <memory>
#include <string>

#include "vossel/quic/tls_settings.hpp"

namespace vossel::quic {

class TlsClientConfig {
 public:
  ~TlsClientConfig();
  TlsClientConfig(const TlsClientConfig&) = delete;
  TlsClientConfig& operator=(const TlsClientConfig&) = delete;

  // `secure`: verify the chain and `server_name`; otherwise accept any.
  static TlsResult<std::shared_ptr<TlsClientConfig>> build(bool secure, const TlsFiles& files, std::string alpn);

  // Initialises a client session for `server_name` (SNI only for a DNS name);
  // the caller owns it. A message on failure.
  std::expected<gnutls_session_t, std::string> new_session(const std::string& server_name) const;

  bool secure() const { return secure_; }

 private:
  TlsClientConfig() = default;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  bool secure_ = false;
  std::string alpn_;
};

// Server credentials for the loopback host: certificate and key files.
class TlsServerConfig {
 public:
  ~TlsServerConfig();
  static std::expected<std::shared_ptr<TlsServerConfig>, std::string> build(const std::filesystem::path& cert_file,
                                                                            const std::filesystem::path& key_file,
                                                                            std::string alpn);
  std::expected<gnutls_session_t, std::string> new_session() const;

 private:
  TlsServerConfig() = default;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  std::string alpn_;
};

// The priority string of every QUIC session: TLS 1.3 with the QUIC ciphers.
const char* quic_tls_priority();

}  // namespace vossel::quic
