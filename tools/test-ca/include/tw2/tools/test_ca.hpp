#pragma once
// A test CA made at run time and a server certificate for 127.0.0.1 and
// localhost signed by it, written as PEM files into a folder: the loopback
// stand-ins serve TLS with them and the tests trust the CA file.

#include <filesystem>
#include <string>

namespace tw2::tools {

struct TestCertificates {
  std::filesystem::path ca_file;    // ca.pem
  std::filesystem::path cert_file;  // server.pem
  std::filesystem::path key_file;   // server.key
};

// Writes ca.pem, server.pem and server.key into `folder` (created when
// missing); the CA's common name is `ca_name`. Both are valid from an hour ago
// for seven days. server.key is 0600 whatever the umask; the certificates
// are 0666 less the umask. Throws std::runtime_error when a file cannot be written.
TestCertificates write_test_certificates(const std::filesystem::path& folder, const std::string& ca_name);

}  // namespace tw2::tools
