// vossel-host: loopback stand-in of the engine's servers for tests.
//
//   vossel-host --folder DIR
//
// Writes its test CA (DIR/ca.pem) and certificate, listens on 127.0.0.1 on a
// free port, and prints one ready line on standard output:
//   {"ready":true,"port":N,"ca":"DIR/ca.pem","identity":"https://127.0.0.1:N"}
// It runs until its standard input closes (the test ends) or it is killed.

#include <httplib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "common/request_record.hpp"
#include "common/test_ca.hpp"
#include "identity/identity_provider.hpp"

int main(int argc, char** argv) {
  std::filesystem::path folder;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--folder") folder = argv[i + 1];
  if (folder.empty()) {
    std::fprintf(stderr, "usage: vossel-host --folder DIR\n");
    return 2;
  }
  const auto certs = vossel_host::write_test_certificates(folder);
  httplib::SSLServer server(certs.cert_file.c_str(), certs.key_file.c_str());
  if (!server.is_valid()) {
    std::fprintf(stderr, "vossel-host: TLS set-up failed\n");
    return 1;
  }
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fprintf(stderr, "vossel-host: cannot listen\n");
    return 1;
  }
  const std::string base = "https://127.0.0.1:" + std::to_string(port);
  vossel_host::RequestRecord record;
  vossel_host::IdentityProvider identity(record, base);
  identity.mount(server);
  server.Get("/_control/record", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(record.to_json().dump(), "application/json");
  });
  server.Post("/_control/record/clear", [&](const httplib::Request&, httplib::Response& res) {
    record.clear();
    res.status = 204;
  });
  std::thread listener([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();
  std::printf("{\"ready\":true,\"port\":%d,\"ca\":\"%s\",\"identity\":\"%s\"}\n", port, certs.ca_file.c_str(),
              base.c_str());
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  server.stop();
  listener.join();
  return 0;
}
