#pragma once
// A test CA made at start-up and a server certificate for 127.0.0.1 and
// localhost signed by it; written as PEM files into a folder.

#include <filesystem>

namespace vossel_host {

struct TestCertificates {
  std::filesystem::path ca_file;
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
};

// Writes ca.pem, server.pem and server.key into `folder`.
TestCertificates write_test_certificates(const std::filesystem::path& folder);

}  // namespace vossel_host
