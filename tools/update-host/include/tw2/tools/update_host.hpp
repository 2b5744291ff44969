#pragma once
// Test stand-ins for the release storage: an HTTPS server on 127.0.0.1 whose
// certificate comes from a CA made when the host starts (its PEM file is
// `ca_file()`), serving whatever routes the test sets; and a minisign signer
// with a key pair made at run time. Thread-safe.

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace tw2::tools {

namespace update_host_detail {

inline std::string b64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

inline X509* make_cert(EVP_PKEY* key, EVP_PKEY* signer, X509* issuer, const char* cn, bool ca) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), ca ? 1 : 2);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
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

template <class F>
void write_pem(const std::filesystem::path& p, F write) {
  FILE* f = std::fopen(p.c_str(), "w");
  write(f);
  std::fclose(f);
}

}  // namespace update_host_detail

class UpdateHost {
 public:
  struct Route {
    int status = 200;
    std::string body;
    std::string content_type = "application/octet-stream";
  };

  // `folder` receives ca.pem, server.pem and server.key.
  explicit UpdateHost(const std::filesystem::path& folder) : ca_file_(folder / "ca.pem") {
    using namespace update_host_detail;
    EVP_PKEY* ca_key = EVP_EC_gen("P-256");
    EVP_PKEY* server_key = EVP_EC_gen("P-256");
    X509* ca = make_cert(ca_key, ca_key, nullptr, "tw2 test CA", true);
    X509* server = make_cert(server_key, ca_key, ca, "127.0.0.1", false);
    write_pem(ca_file_, [&](FILE* f) { PEM_write_X509(f, ca); });
    write_pem(folder / "server.pem", [&](FILE* f) { PEM_write_X509(f, server); });
    write_pem(folder / "server.key", [&](FILE* f) { PEM_write_PrivateKey(f, server_key, nullptr, nullptr, 0, nullptr, nullptr); });
    X509_free(ca);
    X509_free(server);
    EVP_PKEY_free(ca_key);
    EVP_PKEY_free(server_key);
    server_ = std::make_unique<httplib::SSLServer>((folder / "server.pem").c_str(), (folder / "server.key").c_str());
    server_->Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      requests_.push_back(req.path);
      auto it = routes_.find(req.path);
      if (it == routes_.end()) {
        res.status = 404;
        return;
      }
      res.status = it->second.status;
      if (res.status != 204) res.set_content(it->second.body, it->second.content_type.c_str());
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
  }
  ~UpdateHost() {
    server_->stop();
    thread_.join();
  }
  UpdateHost(const UpdateHost&) = delete;
  UpdateHost& operator=(const UpdateHost&) = delete;

  const std::filesystem::path& ca_file() const { return ca_file_; }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  void set(const std::string& path, Route route) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(route);
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  std::filesystem::path ca_file_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::vector<std::string> requests_;
};

// A minisign key pair made at run time; signs as "ED" (prehashed).
class TestSigner {
 public:
  TestSigner() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk_, sk_);
    randombytes_buf(key_id_, sizeof key_id_);
  }
  // Base64 of the public-key file.
  std::string public_key() const {
    using update_host_detail::b64;
    std::string raw = "Ed" + std::string(reinterpret_cast<const char*>(key_id_), 8) +
                      std::string(reinterpret_cast<const char*>(pk_), 32);
    return b64("untrusted comment: minisign public key\n" + b64(raw) + "\n");
  }
  // Base64 of the signature file for `data`.
  std::string sign(std::string_view data) const {
    using update_host_detail::b64;
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, digest, sizeof digest, sk_);
    const std::string trusted = "timestamp:1765929600\tfile:tw2-desktop.tar.gz";
    std::string global_input = std::string(reinterpret_cast<const char*>(sig), 64) + trusted;
    unsigned char global[crypto_sign_BYTES];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_input.data()),
                         global_input.size(), sk_);
    std::string line = "ED" + std::string(reinterpret_cast<const char*>(key_id_), 8) +
                       std::string(reinterpret_cast<const char*>(sig), 64);
    return b64("untrusted comment: signature from minisign secret key\n" + b64(line) + "\ntrusted comment: " +
               trusted + "\n" + b64(std::string(reinterpret_cast<const char*>(global), 64)) + "\n");
  }

 private:
  unsigned char pk_[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk_[crypto_sign_SECRETKEYBYTES];
  unsigned char key_id_[8];
};

}  // namespace tw2::tools
