// A provider that drops the connection or answers with something that is
// not HTTP: before an answer has begun, the request itself failed (and may
// have been sent); once an answer has begun, its body could not be read.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "vossel/auth/oidc_http.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::auth {
namespace {

// One connection on 127.0.0.1: `serve` gets the accepted socket, which is
// closed when it returns.
class OneConnectionServer {
 public:
  // The port is left at zero, so the kernel picks a free one and getsockname reads it back. All
  // this happens before the thread starts, so url() is usable once the constructor returns; a
  // client that connects before accept runs waits in the listen queue.
  template <class Serve>
  explicit OneConnectionServer(Serve serve) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    const bool listening = listener_ >= 0 && ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                           ::listen(listener_, 1) == 0 &&
                           ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    EXPECT_TRUE(listening);
    port_ = ntohs(address.sin_port);
    worker_ = std::thread([this, serve] {
      const int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) return;
      serve(connection);
      ::close(connection);
    });
  }
  // The join needs accept and serve to have returned, so the one request has to be made before the
  // server goes out of scope. listener_ is closed last because the thread still uses it until
  // then.
  ~OneConnectionServer() {
    worker_.join();
    ::close(listener_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/token"; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread worker_;
};

// Reads until the end of the request's headers and its short form body.
void read_request(int connection) {
  std::string seen;
  char buffer[4096];
  // Headers and form can arrive in separate reads, so both ends are checked. The suffix is the
  // form posted below; a different form would need a different suffix here, or the loop would read
  // on until the client gives up.
  while (seen.find("\r\n\r\n") == std::string::npos || !seen.ends_with("grant_type=x")) {
    const ssize_t n = ::read(connection, buffer, sizeof(buffer));
    if (n <= 0) return;
    seen.append(buffer, static_cast<std::size_t>(n));
  }
}

void send_text(int connection, std::string_view text) {
  // write may take only part of the text, so the rest is sent in further rounds.
  while (!text.empty()) {
    const ssize_t n = ::write(connection, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

TEST(OidcLostConnection, WhereTheConnectionBreaksOffDecidesTheFailure) {
  struct Case {
    const char* name;
    void (*serve)(int);
    const char* logged;
    bool disconnected;
  };
  const Case cases[] = {
      {"closed before the request was read", [](int) {}, "OIDC token request request failed: ", false},
      {"closed after the request, before an answer", [](int c) { read_request(c); },
       "OIDC token request request failed: ", false},
      {"answered with something that is not HTTP",
       [](int c) {
         read_request(c);
         send_text(c, "hello\r\n");
       },
       "OIDC token request request failed: ", false},
      {"closed inside the answer's body",
       [](int c) {
         read_request(c);
         // The header promises 100 bytes, but only the 8 of {"access follow before the socket is
         // closed. The answer has therefore begun and its body is short.
         send_text(c, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"access");
       },
       "OIDC token request response could not be read: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vossel::testing::LogCapture log(base::kLogTrace, "vossel_transport::auth::oidc");
    OidcExchangeResult result;
    {
      // The block ends the server, and with it its thread, before the result is checked.
      OneConnectionServer server(c.serve);
      result = post_oidc_form("token request", server.url(), {{"grant_type", "x"}}, std::nullopt);
    }
    ASSERT_FALSE(result.has_value());
    // Even the server that reads nothing gives MaybeSent: the client cannot tell how much of its
    // request got through.
    EXPECT_EQ(result.error().sent, SentState::MaybeSent);
    const std::string text = result.error().error.display();
    if (c.disconnected) {
      EXPECT_NE(text.find("Disconnected from server"), std::string::npos) << text;
    } else {
      EXPECT_EQ(text.find("Disconnected from server"), std::string::npos) << text;
      // For a failed request the step is looked for in the error's trace, among frames that may
      // have no context.
      bool named = false;
      for (const auto& frame : result.error().error.trace().locations)
        named |= frame.context && std::string_view(*frame.context) == "token request";
      EXPECT_TRUE(named) << text;
    }
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].message.find(c.logged), std::string::npos) << log.lines()[0].message;
  }
}

}  // namespace
}  // namespace vossel::auth
