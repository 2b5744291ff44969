#include "tw2/tools/test_ca.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace tw2::tools {
namespace {

X509* make_cert(EVP_PKEY* key, EVP_PKEY* signer, X509* issuer, const char* cn, bool ca) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), ca ? 1 : 2);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (ca) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add(NID_basic_constraints, "critical,CA:FALSE");
    add(NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  X509_sign(cert, signer, EVP_sha256());
  return cert;
}

// `write` answers what the PEM writer did (1 for success). The stream holds
// the PEM text until it closes, so a full disk shows only at the close.
// A `secret` file is its owner's alone whatever the umask, also when an
// earlier run left it wider, and never written through a link planted in its
// place: anyone who reads the server key can answer as the stand-in.
template <class F>
void write_pem(const std::filesystem::path& p, F write, bool secret = false) {
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (secret ? O_NOFOLLOW : 0);
  const int fd = ::open(p.c_str(), flags, secret ? 0600 : 0666);
  if (fd < 0) throw std::runtime_error("cannot write " + p.string() + ": " + std::strerror(errno));
  if (secret && ::fchmod(fd, 0600) != 0) {
    const int error = errno;
    ::close(fd);
    throw std::runtime_error("cannot restrict " + p.string() + ": " + std::strerror(error));
  }
  FILE* f = ::fdopen(fd, "w");
  if (!f) {
    const int error = errno;
    ::close(fd);
    throw std::runtime_error("cannot write " + p.string() + ": " + std::strerror(error));
  }
  errno = 0;
  int error = write(f) == 1 ? 0 : (errno ? errno : EIO);
  if (std::fclose(f) != 0 && error == 0) error = errno ? errno : EIO;
  if (error != 0) throw std::runtime_error("cannot write " + p.string() + ": " + std::strerror(error));
}

}  // namespace

TestCertificates write_test_certificates(const std::filesystem::path& folder, const std::string& ca_name) {
  std::filesystem::create_directories(folder);
  TestCertificates out{folder / "ca.pem", folder / "server.pem", folder / "server.key"};
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* server_key = EVP_EC_gen("P-256");
  X509* ca = make_cert(ca_key, ca_key, nullptr, ca_name.c_str(), true);
  X509* server = make_cert(server_key, ca_key, ca, "127.0.0.1", false);
  write_pem(out.ca_file, [&](FILE* f) { return PEM_write_X509(f, ca); });
  write_pem(out.cert_file, [&](FILE* f) { return PEM_write_X509(f, server); });
  write_pem(out.key_file,
            [&](FILE* f) { return PEM_write_PrivateKey(f, server_key, nullptr, nullptr, 0, nullptr, nullptr); },
            true);
  X509_free(ca);
  X509_free(server);
  EVP_PKEY_free(ca_key);
  EVP_PKEY_free(server_key);
  return out;
}

}  // namespace tw2::tools
