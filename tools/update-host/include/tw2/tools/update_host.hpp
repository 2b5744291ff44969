/*
 * UpdateHost writes its certificates, loads them into the server, installs one catch-all GET
 * handler, binds a port and then listens on a thread of its own. The handler looks the path up in
 * routes_ at request time, so set() takes effect while the host runs, and mutex_ guards the routes
 * and the request log between the test and the server's threads. TestSigner shares no state with
 * the host: it turns bytes into key and signature text that a test can serve as a route's body.
 */
#pragma once
// Test stand-ins for the release storage: an HTTPS server on 127.0.0.1 whose
// certificate comes from a CA made when the host starts (its PEM file is
// `ca_file()`), serving whatever routes the test sets; and a minisign signer
// with a key pair made at run time. Thread-safe.

#include <httplib.h>
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "tw2/tools/test_ca.hpp"
#include "tw2/tools/listen_in_background.hpp"

namespace tw2::tools {

namespace update_host_detail {

inline std::string b64(std::string_view bytes) {
  // The encoded length counts the closing NUL, which the resize below cuts off: 3 bytes take a
  // buffer of 5 and give a string of 4.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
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
    // Must come before the server is built, since its constructor reads both PEM files.
    write_test_certificates(folder, "tw2 test CA");
    server_ = std::make_unique<httplib::SSLServer>((folder / "server.pem").c_str(), (folder / "server.key").c_str());
    server_->Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      // Logged before the lookup, so paths answered with 404 show up in requests() too. The path
      // carries no query: /a?v=2 is logged as /a and finds the route /a.
      requests_.push_back(req.path);
      auto it = routes_.find(req.path);
      if (it == routes_.end()) {
        res.status = 404;
        return;
      }
      res.status = it->second.status;
      // A 204 answer has no body, so a body set on such a route is left out.
      if (res.status != 204) res.set_content(it->second.body, it->second.content_type.c_str());
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = listen_in_background(*server_);
  }
  ~UpdateHost() {
    // The handler uses mutex_, routes_ and requests_, so the server has to stop and its thread end
    // before the members go.
    server_->stop();
    thread_.join();
  }
  UpdateHost(const UpdateHost&) = delete;
  UpdateHost& operator=(const UpdateHost&) = delete;

  const std::filesystem::path& ca_file() const { return ca_file_; }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  // Replaces an earlier route for the same path; a request sees either the old route or the new
  // one whole.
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
    // sodium_init answers 1 when it has already run, so a second signer is no error; only a
    // negative result is.
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk_, sk_);
    // The same id goes into the public key and every signature, which is how a verifier matches
    // the two.
    randombytes_buf(key_id_, sizeof key_id_);
  }
  // Base64 of the public-key file.
  std::string public_key() const {
    using update_host_detail::b64;
    // 2 + 8 + 32 = 42 bytes, which make a line of 56 base64 characters. The whole two-line file is
    // then encoded once more.
    std::string raw = "Ed" + std::string(reinterpret_cast<const char*>(key_id_), 8) +
                      std::string(reinterpret_cast<const char*>(pk_), 32);
    return b64("untrusted comment: minisign public key\n" + b64(raw) + "\n");
  }
  // Base64 of the signature file for `data`.
  std::string sign(std::string_view data) const {
    using update_host_detail::b64;
    unsigned char digest[crypto_generichash_BYTES_MAX];
    // The signature covers this 64-byte digest and not the data itself, which is what "ED" in the
    // signature line announces.
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, digest, sizeof digest, sk_);
    const std::string trusted = "timestamp:1765929600\tfile:tw2-desktop.tar.gz";
    // The second signature covers the first one plus the trusted comment, so changing the comment
    // alone breaks verification.
    std::string global_input = std::string(reinterpret_cast<const char*>(sig), 64) + trusted;
    unsigned char global[crypto_sign_BYTES];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_input.data()),
                         global_input.size(), sk_);
    // 2 + 8 + 64 = 74 bytes, or 100 base64 characters; the id sits at the same offset as in the
    // public key.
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
