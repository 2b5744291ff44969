/*
 * Builds the GnuTLS credentials for QUIC clients and servers and makes sessions from them. A
 * config is built once from files, then new_session is called for each connection; the session
 * points at the config's credentials, so the config must outlive it. PEM files are read whole and
 * cut into DER certificates, which are parsed into GnuTLS handles that must be freed by hand. The
 * system roots are loaded once per process and shared, while an extra CA path, guarded by a mutex,
 * can be set at run time. Client and server use the same TLS 1.3 priority string.
 */
#include "tls_client.hpp"

#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "vossel/base/log_sink.hpp"
#include "vossel/base/unique_fd.hpp"

namespace vossel::quic {

namespace {

constexpr const char* kTlsTarget = "vossel_transport::tls";

error_set::TransportError tls_message(std::string text) {
  return error_set::TransportError::internal(std::move(text));
}

// Lock and path are function-local statics, so they exist on first use even when called from
// another file's static initialisation.
std::mutex& extra_ca_lock() {
  static std::mutex m;
  return m;
}
std::filesystem::path& extra_ca_path() {
  static std::filesystem::path p;
  return p;
}

void ensure_gnutls() {
  // Initialising a local static is thread-safe, so concurrent first callers wait until GnuTLS is
  // ready.
  static const bool done = [] {
    gnutls_global_init();
    return true;
  }();
  (void)done;
}

// Parsed certificates of a DER list; entries that do not parse are skipped.
std::vector<gnutls_x509_crt_t> parse_certificates(const std::vector<std::vector<std::uint8_t>>& ders) {
  // The caller owns the returned handles and must pass them to free_certificates, unless they are
  // meant to live for the process as the root store's are.
  std::vector<gnutls_x509_crt_t> out;
  for (const auto& der : ders) {
    gnutls_x509_crt_t crt = nullptr;
    if (gnutls_x509_crt_init(&crt) != GNUTLS_E_SUCCESS) continue;
    // The cast only satisfies the C struct, which has no const form; the import does not write to
    // the bytes.
    gnutls_datum_t datum{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
    if (gnutls_x509_crt_import(crt, &datum, GNUTLS_X509_FMT_DER) != GNUTLS_E_SUCCESS) {
      // The handle was allocated before the import, so a failed import still has to release it.
      gnutls_x509_crt_deinit(crt);
      continue;
    }
    out.push_back(crt);
  }
  return out;
}

void free_certificates(std::vector<gnutls_x509_crt_t>& crts) {
  for (auto* c : crts) gnutls_x509_crt_deinit(c);
  crts.clear();
}

// The system's trust store, read once; its certificates live for the process.
struct RootStore {
  std::vector<gnutls_x509_crt_t> anchors;
};

// Built once and never freed: connections made at any time, also during
// exit, may still read it.
const RootStore& shared_tls_root_store() {
  static const RootStore* const store = [] {
    ensure_gnutls();
    RootStore s;
    std::vector<std::string> errors;
    // The first bundle that loads is the only one used. A missing path is passed over silently;
    // one that exists but fails to load leaves its message for the log and the next is tried.
    for (const char* path : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt"}) {
      // A folder that cannot be read is no bundle here, never a throw out of
      // the first connect.
      std::error_code absent;
      if (!std::filesystem::exists(path, absent)) continue;
      auto loaded = load_pem_certificates(path);
      if (!loaded) {
        errors.push_back(loaded.error().display());
        continue;
      }
      s.anchors = parse_certificates(*loaded);
      break;
    }
    // An empty store is not fatal: a client can still connect through an explicit CA, or without
    // verification.
    if (s.anchors.empty()) {
      std::string list;
      for (const auto& e : errors) list += (list.empty() ? "" : ", ") + e;
      VOSSEL_LOG(base::kLogError, kTlsTarget,
                 "no certificates loaded from the OS trust store, continuing without system roots: [" + list + "]");
    }
    return new RootStore(std::move(s));
  }();
  return *store;
}

// The whole file, or the system's reason. A stream would read a folder or
// a failing disk as an empty file, which here means "no certificates".
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) return text;
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is simply tried again; other
      // errors discard the text read so far.
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()).message());
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

TlsResult<std::vector<std::vector<std::uint8_t>>> load_with_context(const std::filesystem::path& path,
                                                                    std::string_view context) {
  auto loaded = load_pem_certificates(path);
  if (!loaded) return std::unexpected(std::move(loaded.error()).context(std::string(context) + path.string()));
  return loaded;
}

}  // namespace

// Gives the DER bytes of the CERTIFICATE sections in file order. Other sections, such as a key in
// the same file, are skipped, and a file without certificates gives an empty list, not an error.
// One broken section fails the whole file.
TlsResult<std::vector<std::vector<std::uint8_t>>> load_pem_certificates(const std::filesystem::path& path) {
  ensure_gnutls();
  auto text = read_whole_file(path);
  if (!text) return std::unexpected(tls_message("failed to read certificate file: " + text.error()));
  std::vector<std::vector<std::uint8_t>> out;
  std::size_t at = 0;
  const std::string& s = *text;
  static constexpr std::string_view kBegin = "-----BEGIN ";
  for (;;) {
    const auto begin = s.find(kBegin, at);
    if (begin == std::string::npos) break;
    const auto label_end = s.find("-----", begin + kBegin.size());
    if (label_end == std::string::npos) return std::unexpected(tls_message("invalid certificate: unterminated PEM label"));
    // For "-----BEGIN CERTIFICATE-----" at offset 0 the label starts at 11 and label_end is 22, so
    // the label is the 11 characters "CERTIFICATE".
    const std::string label = s.substr(begin + kBegin.size(), label_end - begin - kBegin.size());
    const std::string end_marker = "-----END " + label + "-----";
    const auto end = s.find(end_marker, label_end);
    if (end == std::string::npos) return std::unexpected(tls_message("invalid certificate: section " + label + " has no end"));
    // Moved past the section before the label test, or the continue below would find the same
    // section forever.
    at = end + end_marker.size();
    if (label != "CERTIFICATE") continue;
    // Spans the section with both its markers, which the GnuTLS decoder needs to see.
    gnutls_datum_t pem{reinterpret_cast<unsigned char*>(const_cast<char*>(s.data() + begin)),
                       static_cast<unsigned>(at - begin)};
    gnutls_datum_t der{};
    const int rc = gnutls_pem_base64_decode2("CERTIFICATE", &pem, &der);
    if (rc != GNUTLS_E_SUCCESS) return std::unexpected(tls_message(std::string("invalid certificate: ") + gnutls_strerror(rc)));
    out.emplace_back(der.data, der.data + der.size);
    // GnuTLS allocated this buffer, so it is freed with gnutls_free once the bytes are copied into
    // out.
    gnutls_free(der.data);
  }
  return out;
}

void set_quic_extra_ca_file(std::filesystem::path pem_file) {
  std::lock_guard lock(extra_ca_lock());
  // Read when a secure client config is built without its own CA file. Configs built earlier keep
  // what they loaded, and an empty path turns the extra CA off.
  extra_ca_path() = std::move(pem_file);
}

// Loads the store if no one has yet, so the first call may read from disk.
std::size_t shared_tls_root_count() { return shared_tls_root_store().anchors.size(); }

const char* quic_tls_priority() {
  // QUIC requires TLS 1.3, so other versions are removed. Ciphers and groups are cleared and added
  // back one by one, which makes the listed order the order of preference. The last option turns
  // off the middlebox compatibility mode, which QUIC does not allow.
  return "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
         "-GROUP-ALL:+GROUP-SECP256R1:+GROUP-X25519:+GROUP-SECP384R1:+GROUP-SECP521R1:%DISABLE_TLS13_COMPAT_MODE";
}

TlsClientConfig::~TlsClientConfig() {
  if (credentials_ != nullptr) gnutls_certificate_free_credentials(credentials_);
}

TlsResult<std::shared_ptr<TlsClientConfig>> TlsClientConfig::build(bool secure, const TlsFiles& files,
                                                                   std::string alpn) {
  ensure_gnutls();
  // Owned from the start, so each early return below also frees the credentials through the
  // destructor.
  std::shared_ptr<TlsClientConfig> config(new TlsClientConfig());
  config->secure_ = secure;
  config->alpn_ = std::move(alpn);
  if (gnutls_certificate_allocate_credentials(&config->credentials_) != GNUTLS_E_SUCCESS)
    return std::unexpected(tls_message("configuring QUIC client crypto"));
  // Without secure, no trust is loaded, the CA file is not even read, and new_session installs no
  // certificate check.
  if (secure) {
    auto& roots = shared_tls_root_store().anchors;
    if (!roots.empty())
      gnutls_certificate_set_x509_trust(config->credentials_, const_cast<gnutls_x509_crt_t*>(roots.data()),
                                        static_cast<int>(roots.size()));
    // The config's own CA file wins over the process-wide one. Whichever is used adds to the
    // system roots and does not replace them.
    std::optional<std::filesystem::path> ca = files.ca_certificate;
    if (!ca) {
      // Held just long enough to copy the path; the file is read after the lock is released.
      std::lock_guard lock(extra_ca_lock());
      if (!extra_ca_path().empty()) ca = extra_ca_path();
    }
    if (ca) {
      auto extra = load_with_context(*ca, "loading CA certificate from ");
      if (!extra) return std::unexpected(std::move(extra.error()));
      auto crts = parse_certificates(*extra);
      if (!crts.empty())
        gnutls_certificate_set_x509_trust(config->credentials_, crts.data(), static_cast<int>(crts.size()));
      // GnuTLS made its own copies when the trust was set, so these handles can go.
      free_certificates(crts);
    }
  }
  // The chain and key files matter only together with a client certificate; without one they are
  // not looked at.
  if (files.client_certificate) {
    auto chain = load_with_context(*files.client_certificate, "loading client certificate from ");
    if (!chain) return std::unexpected(std::move(chain.error()));
    if (files.certificate_chain) {
      auto more = load_with_context(*files.certificate_chain, "loading certificate chain from ");
      if (!more) return std::unexpected(std::move(more.error()));
      // The client's own certificate must come first, followed by its issuers, because GnuTLS
      // matches the key against the first entry.
      chain->insert(chain->end(), more->begin(), more->end());
    }
    const std::string key_context = "loading private key from " + (files.private_key ? files.private_key->string() : "");
    if (!files.private_key) return std::unexpected(tls_message("no private keys found").context(key_context));
    auto text = read_whole_file(*files.private_key);
    if (!text) return std::unexpected(tls_message("malformed private key: " + text.error()).context(key_context));
    const std::string& pem = *text;
    // Tells a file with no key apart from one with a damaged key. The text fits several headers,
    // such as "BEGIN PRIVATE KEY-----" and "BEGIN RSA PRIVATE KEY-----".
    if (pem.find("PRIVATE KEY-----") == std::string::npos)
      return std::unexpected(tls_message("no private keys found").context(key_context));
    gnutls_x509_privkey_t key = nullptr;
    gnutls_x509_privkey_init(&key);
    gnutls_datum_t datum{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                         static_cast<unsigned>(pem.size())};
    if (int rc = gnutls_x509_privkey_import(key, &datum, GNUTLS_X509_FMT_PEM); rc != GNUTLS_E_SUCCESS) {
      gnutls_x509_privkey_deinit(key);
      return std::unexpected(tls_message(std::string("malformed private key: ") + gnutls_strerror(rc)).context(key_context));
    }
    auto crts = parse_certificates(*chain);
    // If no certificate parsed, the matching GnuTLS code is put in rc, so both failures leave
    // through the same check below.
    const int rc = crts.empty() ? GNUTLS_E_NO_CERTIFICATE_FOUND
                                : gnutls_certificate_set_x509_key(config->credentials_, crts.data(),
                                                                  static_cast<int>(crts.size()), key);
    // Freed before rc is looked at, so success and failure both release the handles; the
    // credentials hold their own copies.
    free_certificates(crts);
    gnutls_x509_privkey_deinit(key);
    if (rc != GNUTLS_E_SUCCESS)
      return std::unexpected(tls_message(gnutls_strerror(rc)).context("building client auth certificate chain"));
  }
  return config;
}

namespace {
bool is_ip_literal(const std::string& name) {
  return name.find(':') != std::string::npos ||
         (!name.empty() && name.find_first_not_of("0123456789.") == std::string::npos);
}
}  // namespace

// The caller owns the returned session and must release it with gnutls_deinit.
std::expected<gnutls_session_t, std::string> TlsClientConfig::new_session(const std::string& server_name) const {
  gnutls_session_t session = nullptr;
  // QUIC carries early data in its own packet type and has no EndOfEarlyData message, hence the
  // last flag.
  if (gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA) != GNUTLS_E_SUCCESS)
    return std::unexpected("configuring QUIC client crypto");
  // From here on the session exists, so each failing step must release it before returning.
  auto fail = [&](const char* what) {
    gnutls_deinit(session);
    return std::unexpected(std::string("configuring QUIC client crypto: ") + what);
  };
  if (gnutls_priority_set_direct(session, quic_tls_priority(), nullptr) != GNUTLS_E_SUCCESS) return fail("priority");
  // Connects the session to ngtcp2, so that handshake bytes and keys pass through QUIC and not
  // through a TLS record layer.
  if (ngtcp2_crypto_gnutls_configure_client_session(session) != 0) return fail("crypto helper");
  if (gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials_) != GNUTLS_E_SUCCESS)
    return fail("credentials");
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn_.data())),
                       static_cast<unsigned>(alpn_.size())};
  // Mandatory means the handshake fails when the two sides share no protocol, as QUIC demands.
  if (gnutls_alpn_set_protocols(session, &proto, 1, GNUTLS_ALPN_MANDATORY) != GNUTLS_E_SUCCESS) return fail("alpn");
  // The server name extension carries DNS names only, so an address is not sent.
  if (!is_ip_literal(server_name))
    gnutls_server_name_set(session, GNUTLS_NAME_DNS, server_name.data(), server_name.size());
  // Checks the chain and the name during the handshake. GnuTLS keeps the pointer to the name and
  // not a copy, so the caller's string must stay alive and unchanged until the handshake is over.
  if (secure_) gnutls_session_set_verify_cert(session, server_name.c_str(), 0);
  return session;
}

TlsServerConfig::~TlsServerConfig() {
  if (credentials_ != nullptr) gnutls_certificate_free_credentials(credentials_);
}

std::expected<std::shared_ptr<TlsServerConfig>, std::string> TlsServerConfig::build(
    const std::filesystem::path& cert_file, const std::filesystem::path& key_file, std::string alpn) {
  ensure_gnutls();
  std::shared_ptr<TlsServerConfig> config(new TlsServerConfig());
  config->alpn_ = std::move(alpn);
  if (gnutls_certificate_allocate_credentials(&config->credentials_) != GNUTLS_E_SUCCESS) return std::unexpected("credentials");
  // GnuTLS reads both PEM files itself and also fails when key and certificate do not belong
  // together, so a mismatch shows at start and not at the first handshake.
  if (int rc = gnutls_certificate_set_x509_key_file(config->credentials_, cert_file.c_str(), key_file.c_str(),
                                                    GNUTLS_X509_FMT_PEM);
      rc != GNUTLS_E_SUCCESS)
    return std::unexpected(std::string("server certificate: ") + gnutls_strerror(rc));
  return config;
}

// The server counterpart of the client's new_session, with the same ownership rule. It asks for no
// client certificate.
std::expected<gnutls_session_t, std::string> TlsServerConfig::new_session() const {
  gnutls_session_t session = nullptr;
  if (gnutls_init(&session, GNUTLS_SERVER | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA) != GNUTLS_E_SUCCESS)
    return std::unexpected("server session");
  auto fail = [&](const char* what) {
    gnutls_deinit(session);
    return std::unexpected(std::string("server session: ") + what);
  };
  if (gnutls_priority_set_direct(session, quic_tls_priority(), nullptr) != GNUTLS_E_SUCCESS) return fail("priority");
  if (ngtcp2_crypto_gnutls_configure_server_session(session) != 0) return fail("crypto helper");
  if (gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials_) != GNUTLS_E_SUCCESS)
    return fail("credentials");
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn_.data())),
                       static_cast<unsigned>(alpn_.size())};
  if (gnutls_alpn_set_protocols(session, &proto, 1, GNUTLS_ALPN_MANDATORY) != GNUTLS_E_SUCCESS) return fail("alpn");
  return session;
}

}  // namespace vossel::quic
