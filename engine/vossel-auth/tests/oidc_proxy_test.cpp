// Requests to a provider on this machine with a proxy in the environment:
// libcurl would send them to the proxy, a plain one with its form and its
// authorization in the clear, and a proxy that is down would fail each one.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "vossel/auth/oidc_http.hpp"
#include "vossel/host/host_process.hpp"
#include "vossel/testing/connect_proxy.hpp"
#include "vossel/testing/env_guard.hpp"
#include "vossel/testing/temp_dir.hpp"

namespace vossel::auth {
namespace {

// Answers each request on 127.0.0.1 with an empty JSON object until it ends.
class PlainProvider {
 public:
  // As the kernel chooses the port, it is read back before the thread starts and url() is complete
  // once construction ends.
  PlainProvider() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    EXPECT_TRUE(::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                ::listen(listener_, 8) == 0 &&
                ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0);
    port_ = ntohs(address.sin_port);
    worker_ = std::thread([this] {
      for (;;) {
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) return;
        std::string seen;
        char buffer[4096];
        // The form posted below ends in this value, so the loop stops at the end of the body
        // without reading Content-Length. If the client closes early, the inner break still leads
        // to an answer and to the next accept.
        while (seen.find("\r\n\r\n") == std::string::npos || !seen.ends_with("refresh-secret")) {
          const ssize_t n = ::read(connection, buffer, sizeof(buffer));
          if (n <= 0) break;
          seen.append(buffer, static_cast<std::size_t>(n));
        }
        // Connection: close matches the close below: each connection carries one request, and the
        // next one has to connect anew.
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
        (void)!::write(connection, answer.data(), answer.size());
        ::close(connection);
      }
    });
  }
  // shutdown makes the blocked accept4 return an error, which ends the worker's loop; without it
  // the join would wait for another client. The descriptor is closed only once the thread is done
  // with it.
  ~PlainProvider() {
    ::shutdown(listener_, SHUT_RDWR);
    worker_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/token"; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread worker_;
};

TEST(OidcProxy, ALoopbackProviderIsReachedAroundTheProxyOfTheEnvironment) {
  vossel::testing::TempDir folder;
  vossel::host::HostProcess host(VOSSEL_HOST_PROGRAM, folder.path());
  PlainProvider plain;
  vossel::testing::ConnectProxy recording;
  vossel::testing::EnvGuard env;
  env.set("VOSSEL_TLS_CA_FILE", host.ca_file());
  for (const char* name :
       {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
    env.set(name, std::nullopt);
  for (const char* variable : {"http_proxy", "https_proxy", "all_proxy"}) {
    // The two proxies show a wrong route in different ways: the one that is down makes the request
    // fail, the recording one notes it. Three variables times two proxies give six rounds, each
    // with a plain http POST and an https GET.
    for (const std::string& proxy : {vossel::testing::ConnectProxy::down_url(), recording.url()}) {
      env.set(variable, proxy);
      const std::string where = std::string(variable) + "=" + proxy;
      auto posted = post_oidc_form("token request", plain.url(), {{"refresh_token", "refresh-secret"}},
                                   std::string("Basic Y2xpZW50OnNlY3JldA=="));
      EXPECT_TRUE(posted && posted->status == 200) << where;
      auto discovered = oidc_http_get(host.issuer() + "/.well-known/openid-configuration");
      EXPECT_TRUE(discovered && discovered->status == 200)
          << where << ": " << (discovered ? std::to_string(discovered->status) : discovered.error().message);
      // Each variable is tried alone, so it is taken out again before the next round.
      env.set(variable, std::nullopt);
    }
  }
  // Checked once after all rounds: neither a parsed request nor raw bytes holding the form's
  // secret may have reached the recording proxy.
  EXPECT_EQ(recording.requests(), std::vector<std::string>{});
  EXPECT_EQ(recording.received().find("refresh-secret"), std::string::npos);
}

}  // namespace
}  // namespace vossel::auth
