/*
 * Checks how a remote's URL becomes an address, how a connection to it is opened, shared, refused
 * or led around a proxy, and how a lost one is rebuilt. Most connection tests run against a host
 * process on this machine and judge by the returned error, the channel's generation and the number
 * of log lines. The tests share state of the whole process: environment variables, the installed
 * sign-in connector and the reconnect delays. A test that shortens or lengthens the delays sets
 * them back to 1 and 30 seconds at its end.
 */
#include "vossel/grpc/channel.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "channel_handle.hpp"
#include "host_fixture.hpp"
#include "vossel/auth/kvt_auth.hpp"
#include "vossel/grpc/kvt_auth_connector.hpp"
#include "vossel/testing/await.hpp"
#include "vossel/testing/cancel_during.hpp"
#include "vossel/testing/connect_proxy.hpp"
#include "vossel/testing/env_guard.hpp"
#include "vossel/testing/log_capture.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::grpc {
namespace {

TEST(ServiceAddress, SchemeChoosesTlsAndDefaultPort) {
  vossel::testing::EnvGuard env;
  // Cleared first, because a port set in the surrounding environment would replace the ones the
  // table expects.
  env.set("VOSSEL_GRPC_PORT", std::nullopt);
  // Without a port in the URL, the TLS schemes give 443 and vossel gives 41337. In a URL the
  // percent sign before a zone is written %25, and the address holds it decoded: fe80::1%25eth0
  // becomes fe80::1%eth0.
  struct Case {
    const char* url;
    const char* address;
    bool tls;
  } cases[] = {
      {"vossels://example.org", "https://example.org:443", true},
      {"vossel://example.org", "http://example.org:41337", false},
      {"grpcs://example.org:9000", "https://example.org:9000", true},
      {"grpc://example.org:9000", "http://example.org:9000", false},
      {"https://example.org", "https://example.org:443", true},
      {"grpcs://[::1]:8443", "https://[::1]:8443", true},
      // A link-local server is reached only through the interface its zone names.
      {"grpcs://[fe80::1%25eth0]:443", "https://[fe80::1%eth0]:443", true},
      {"vossel://[fe80::1%25eth0]", "http://[fe80::1%eth0]:41337", false},
  };
  for (const auto& c : cases) {
    auto address = service_address(c.url);
    ASSERT_TRUE(address) << c.url;
    EXPECT_EQ(address->text, c.address);
    EXPECT_EQ(address->tls, c.tls);
  }
  env.set("VOSSEL_GRPC_PORT", "7000");
  for (const char* url : {"vossels://example.org", "vossel://example.org", "grpcs://example.org:9000"})
    EXPECT_EQ(service_address(url)->port, "7000") << url;
}

// One text has a scheme but no host, the other is no URL at all. Both come back whole in the
// message, since they hold nothing to hide.
TEST(ServiceAddress, UrlWithoutHostIsInvalid) {
  for (const char* url : {"vossel:nothing", "not a url"}) {
    auto address = service_address(url);
    ASSERT_FALSE(address) << url;
    EXPECT_EQ(address.error().display(), std::string("remote ") + url + " is invalid");
  }
  // The refusal names the address without the password or token it holds.
  struct Case { const char* url; const char* error; };
  for (const auto& c : {Case{"vossel://user:s3cret@", "remote vossel:// is invalid"},
                        Case{"grpcs://oauth2:s3cret@/repo", "remote grpcs:///repo is invalid"}}) {
    auto address = service_address(c.url);
    ASSERT_FALSE(address) << c.url;
    EXPECT_EQ(address.error().display(), c.error);
  }
}

// Without TLS the host decides: a loopback number or the name localhost may get the token, another
// host may not. The last case fails for its scheme, as the same host passes in the first.
TEST(ServiceAddress, TokenTravelsOverTlsOrToLoopbackOnly) {
  EXPECT_TRUE(may_carry_token(*service_address("grpcs://example.org")));
  EXPECT_TRUE(may_carry_token(*service_address("grpc://127.0.0.1:80")));
  EXPECT_TRUE(may_carry_token(*service_address("grpc://localhost:80")));
  EXPECT_FALSE(may_carry_token(*service_address("grpc://example.org:80")));
}

TEST(KeepAlive, OnlyPlainDecimalSecondsCount) {
  vossel::testing::EnvGuard env;
  // Unset, empty, signed minus, non-numeric and too large for 64 bits all fall back to the default
  // of 30, while a leading plus is accepted.
  const std::pair<std::optional<std::string>, std::uint64_t> cases[] = {
      {std::nullopt, 30}, {"", 30}, {"-5", 30}, {"abc", 30}, {"99999999999999999999999", 30}, {"+45", 45}, {"12", 12}};
  for (const auto& [value, seconds] : cases) {
    env.set("VOSSEL_HTTP2_KEEP_ALIVE_INTERVAL", value);
    EXPECT_EQ(keep_alive_seconds("VOSSEL_HTTP2_KEEP_ALIVE_INTERVAL", 30), seconds) << value.value_or("<unset>");
  }
}

// The value in milliseconds has to fit a 32-bit int. 2147483 s is the last that does, as
// 2147483000; one second more is capped. The next two rows are chosen for their wrap-around:
// 4294968 * 1000 would leave 704 in 32 bits, and 18446744073709552 * 1000 would leave 384 in 64
// bits, both looking like valid short intervals.
TEST(KeepAlive, LongSettingsSaturateInsteadOfWrapping) {
  const std::pair<std::uint64_t, int> cases[] = {{0, 0},
                                                 {30, 30000},
                                                 {2147483, 2147483000},
                                                 {2147484, INT32_MAX},
                                                 {4294968, INT32_MAX},
                                                 {18446744073709552ull, INT32_MAX},
                                                 {UINT64_MAX, INT32_MAX}};
  for (const auto& [seconds, ms] : cases) EXPECT_EQ(keep_alive_ms(seconds), ms) << seconds;
}

TEST(Channel, UserAgentThatIsNoHeaderValueNamesTheStepAndTheAddress) {
  // Nothing has to listen on this port: a gRPC channel is built without connecting, so the test
  // sees the checks made on its settings.
  auto address = service_address("grpc://127.0.0.1:1");
  ASSERT_TRUE(address);
  ASSERT_TRUE(make_grpc_channel(*address, "vossel-transport/1.0"));
  // The tab makes the text unfit for the header, and the channel is refused before it is built.
  auto made = make_grpc_channel(*address, "vossel\ttransport");
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().is<error_set::Internal>());
  EXPECT_EQ(made.error().display(),
            "setting user agent for http://127.0.0.1:1: invalid user agent: vossel\ttransport");
  const auto& frames = made.error().trace().locations;
  // The message is the context of the trace's single location, followed by the cause. The size is
  // asserted first because front() on an empty list is undefined.
  ASSERT_EQ(frames.size(), 1u);
  ASSERT_TRUE(frames.front().context);
  EXPECT_EQ(*frames.front().context, "setting user agent for http://127.0.0.1:1");
}

TEST(Channel, ClientsOfOneAddressShareOneConnect) {
  testing::HostFixture fixture;
  vossel::testing::LogCapture logs(base::kLogInfo, "vossel_transport::grpc");
  const std::string url = fixture.host.grpcs_url();
  // The lambda is a coroutine that uses its captures by reference. Its closure is a temporary that
  // lives to the end of this full expression, so it is still there while run_await drives the
  // coroutine.
  auto both = vossel::testing::run_await([&]() -> asio::awaitable<std::pair<std::shared_ptr<SharedChannel>, std::shared_ptr<SharedChannel>>> {
    auto a = co_await get_or_connect_channel(url);
    auto b = co_await get_or_connect_channel(url);
    EXPECT_TRUE(a && b);
    co_return std::pair{a ? *a : nullptr, b ? *b : nullptr};
  }());
  ASSERT_TRUE(both.first);
  EXPECT_EQ(both.first, both.second);
  // Still the first generation: the second get neither rebuilt the connection nor opened one of
  // its own, which the single connect line confirms.
  EXPECT_EQ(both.first->generation(), 1u);
  EXPECT_EQ(logs.count("gRPC connecting: https://127.0.0.1:"), 1u);
}

TEST(Channel, ServerOfAnotherCaIsRefused) {
  testing::HostFixture trusted;
  vossel::testing::TempDir other_folder;
  // Started on a folder of its own, this host has a certificate from a CA other than the
  // fixture's, which is the one the client trusts here.
  vossel::host::HostProcess other(VOSSEL_HOST_PROGRAM, other_folder.path());
  // A private channel, so that the attempt is made for this test and no connection is taken over.
  auto refused = vossel::testing::run_await(get_or_connect_channel(other.grpcs_url(), false));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<error_set::Disconnected>());
  // Only the part up to "failed: " is fixed, as the reason after it depends on the TLS handshake.
  EXPECT_NE(refused.error().debug().find("gRPC connection to https://127.0.0.1:" +
                                          std::to_string(other.grpcs_port()) + " failed: "),
            std::string::npos)
      << refused.error().debug();
  // The counter-check: the same steps succeed with the trusted host, so the refusal above is due
  // to the certificate and not to TLS as such.
  auto accepted = vossel::testing::run_await(get_or_connect_channel(trusted.host.grpcs_url(), false));
  EXPECT_TRUE(accepted);
}

// A name that gives no address is named in the failure of both ways the
// program opens a gRPC connection; a name that resolves to a port where
// nothing listens keeps the refused connection's cause. Nothing listens on
// port 1 of this machine, and ".invalid" names never resolve.
TEST(Channel, ANameThatDoesNotResolveIsNamedInTheConnectFailure) {
  install_grpc_kvt_auth_connector();
  // Installing a connector returns the one before it. Putting in null and then the returned one
  // back gives the test a copy to call while the installed one stays the same.
  auto connector = auth::install_kvt_auth_connector(nullptr);
  auth::install_kvt_auth_connector(connector);
  // Both ways of connecting are reduced to a function from host to failure text, so one loop can
  // check them. An unexpected success gives an empty text, in which no cause is found.
  struct Client {
    const char* name;
    std::function<std::string(const std::string& host)> failure;
    const char* refused_cause;
  } clients[] = {
      {"service channel",
       [](const std::string& host) {
         auto got = vossel::testing::run_await(get_or_connect_channel("grpc://" + host + ":1", false));
         EXPECT_TRUE(!got && got.error().is<error_set::Disconnected>()) << host;
         return got ? std::string() : got.error().debug();
       },
       "connection or handshake failed"},
      {"sign-in endpoint",
       [&connector](const std::string& host) {
         // The sign-in connector reports its error as plain text, whereas the channel gives an
         // error object whose debug text holds the cause.
         auto got = connector(auth::KvtAuthEndpoint{"http://" + host + ":1", false});
         EXPECT_FALSE(got) << host;
         return got ? std::string() : got.error();
       },
       "the connection failed"},
  };
  for (const auto& client : clients) {
    // A name that cannot resolve, a name that does, and an address literal that needs no lookup.
    // The last two must not be reported as unfound.
    struct Case {
      std::string host, cause;
    } cases[] = {
        {"nosuch.invalid", "could not find the server nosuch.invalid"},
        {"localhost", client.refused_cause},
        {"[::1]", client.refused_cause},
    };
    for (const auto& c : cases) {
      const std::string text = client.failure(c.host);
      EXPECT_NE(text.find(c.cause), std::string::npos) << client.name << " " << c.host << ": " << text;
    }
  }
}

// gRPC takes its proxy from the environment. A server on this machine is
// reached directly: a proxy that is down must not fail every call to the
// loopback host, and a plain connection that may carry a token in the clear
// must not pass through a proxy.
TEST(Channel, LoopbackServersAreReachedAroundTheProxyOfTheEnvironment) {
  testing::HostFixture fixture;
  install_grpc_kvt_auth_connector();
  auto connector = auth::install_kvt_auth_connector(nullptr);
  auth::install_kvt_auth_connector(connector);
  const std::string port = std::to_string(fixture.host.grpc_port());
  // Records the requests it gets, which shows a detour even when the connection through it works.
  vossel::testing::ConnectProxy recording;
  for (const char* variable : {"grpc_proxy", "https_proxy", "http_proxy"}) {
    // A proxy that is down would make a connection through it fail, and the recording one would
    // note it: together they catch both kinds of detour.
    for (const std::string& proxy : {vossel::testing::ConnectProxy::down_url(), recording.url()}) {
      vossel::testing::EnvGuard env;
      // All five are cleared in each round, so that just the variable under test counts. A
      // no_proxy left over from outside could exempt the loopback host and let the test pass for
      // the wrong reason.
      for (const char* name : {"grpc_proxy", "https_proxy", "http_proxy", "no_proxy", "no_grpc_proxy"})
        env.set(name, std::nullopt);
      env.set(variable, proxy);
      const std::string where = std::string(variable) + "=" + proxy;
      // Without TLS, with TLS, and by name instead of by number.
      for (const std::string& url :
           {fixture.host.grpc_url(), fixture.host.grpcs_url(), "grpc://localhost:" + port}) {
        auto got = vossel::testing::run_await(get_or_connect_channel(url, false));
        EXPECT_TRUE(got) << where << " " << url << ": " << (got ? "" : got.error().debug());
      }
      auto signed_in = connector(auth::KvtAuthEndpoint{"http://127.0.0.1:" + port, false});
      EXPECT_TRUE(signed_in) << where << ": " << (signed_in ? "" : signed_in.error());
    }
  }
  // The checks in the loop would pass for a connection that went through the recording proxy. This
  // one shows that none did.
  EXPECT_EQ(recording.requests(), std::vector<std::string>{});
}

// Behind a proxy the failure is the proxy's: it is down, or it refused the
// server. The cause names it (without its password), and a name the proxy
// was to resolve is not reported unfound because this machine cannot.
TEST(Channel, AConnectFailureThroughAProxyNamesTheProxy) {
  install_grpc_kvt_auth_connector();
  auto connector = auth::install_kvt_auth_connector(nullptr);
  auth::install_kvt_auth_connector(connector);
  vossel::testing::ConnectProxy refusing;
  const std::string down = vossel::testing::ConnectProxy::down_url();
  const std::string down_with_password = "http://someone:pr0xy-pw@" + down.substr(7);
  // A row sets one proxy variable and perhaps no_proxy, and names the cause both clients must
  // report. The fifth row's no_proxy entry is in another letter case than the host and still
  // exempts it, so the lookup fails on this machine.
  struct Case {
    const char* variable;
    std::string proxy;
    std::optional<std::string> no_proxy;
    std::string host;
    std::string cause;
  } cases[] = {
      {"http_proxy", down, std::nullopt, "192.0.2.1", "(through the proxy " + down + ")"},
      {"https_proxy", down, std::nullopt, "nosuch.invalid", "(through the proxy " + down + ")"},
      {"grpc_proxy", down_with_password, std::nullopt, "192.0.2.1", "(through the proxy " + down + ")"},
      {"http_proxy", refusing.url(), std::nullopt, "nosuch.invalid", "(through the proxy " + refusing.url() + ")"},
      {"http_proxy", refusing.url(), "example.org,.INVALID", "nosuch.invalid",
       "could not find the server nosuch.invalid"},
      // gRPC ignores a proxy of another scheme or of an upper-case one.
      {"http_proxy", "HTTP://" + down.substr(7), std::nullopt, "nosuch.invalid",
       "could not find the server nosuch.invalid"},
      {"http_proxy", "https://" + down.substr(7), std::nullopt, "nosuch.invalid",
       "could not find the server nosuch.invalid"},
      // gRPC takes an entry as written: one with a space before it ends no name.
      {"http_proxy", down, "example.org, .invalid", "nosuch.invalid", "(through the proxy " + down + ")"},
  };
  for (const auto& c : cases) {
    vossel::testing::EnvGuard env;
    for (const char* name : {"grpc_proxy", "https_proxy", "http_proxy", "no_proxy", "no_grpc_proxy"})
      env.set(name, std::nullopt);
    env.set(c.variable, c.proxy);
    // Set after the clearing loop; a row without a value leaves the variable unset.
    env.set("no_proxy", c.no_proxy);
    const std::string where = std::string(c.variable) + "=" + c.proxy + " " + c.host;
    auto got = vossel::testing::run_await(get_or_connect_channel("grpc://" + c.host + ":1", false));
    ASSERT_FALSE(got) << where;
    EXPECT_TRUE(got.error().is<error_set::Disconnected>()) << where;
    const std::string channel_text = got.error().debug();
    auto signed_in = connector(auth::KvtAuthEndpoint{"http://" + c.host + ":1", false});
    ASSERT_FALSE(signed_in) << where;
    // The channel's and the sign-in's text must both name the cause. The password is looked for in
    // each row, although one proxy alone contains it.
    for (const std::string& text : {channel_text, signed_in.error()}) {
      EXPECT_NE(text.find(c.cause), std::string::npos) << where << ": " << text;
      EXPECT_EQ(text.find("pr0xy-pw"), std::string::npos) << where << ": " << text;
    }
  }
  // Both requests come from the fourth row, one from the channel and one from the sign-in. The
  // fifth uses the same proxy but is exempt and adds none. The name arrives as written, so
  // resolving it was left to the proxy.
  EXPECT_EQ(refusing.requests(), (std::vector<std::string>{"CONNECT nosuch.invalid:1 HTTP/1.1",
                                                            "CONNECT nosuch.invalid:1 HTTP/1.1"}));
}

TEST(Channel, ReconnectGivesUpOnADeadServerAndTheNextGetConnectsAfresh) {
  SharedChannel::set_reconnect_delays_for_tests(std::chrono::milliseconds(1), std::chrono::milliseconds(2));
  auto fixture = std::make_unique<testing::HostFixture>();
  const std::string url = fixture->host.grpc_url();
  auto channel = vossel::testing::run_await(get_or_connect_channel(url));
  ASSERT_TRUE(channel);
  // The channel is kept while its server goes away, so the reconnect below has an address where
  // nobody answers.
  fixture->host.stop();
  vossel::testing::LogCapture logs(base::kLogInfo, "vossel_transport::grpc");
  // The argument is the generation the caller found broken, here the first.
  auto rebuilt = vossel::testing::run_await((*channel)->reconnect(1));
  EXPECT_FALSE(rebuilt);
  EXPECT_EQ((*channel)->generation(), 0u);
  // The first attempt and ten retries give 11 lines, and the last reads "attempt 11 / 10".
  EXPECT_EQ(logs.count(" / 10"), 11u);
  EXPECT_EQ(logs.count("attempt 11 / 10"), 1u);
  EXPECT_EQ(logs.count("Reconnect attempts exhausted, giving up"), 1u);
  // Called with the generation 0 of the given-up channel, while the server is still gone: this
  // fails as well.
  auto again = vossel::testing::run_await((*channel)->reconnect(0));
  EXPECT_FALSE(again);
  SharedChannel::set_reconnect_delays_for_tests(std::chrono::milliseconds(1000), std::chrono::milliseconds(30000));
}

// The first back-off lasts an hour; cancelled during it, the reconnect makes
// no second attempt and the channel is not given up. Both ways of taking a
// cancellation: going on, and throwing at the next step.
TEST(Channel, CancellingDuringTheReconnectBackOffEndsTheReconnect) {
  // With an hour to wait, a second attempt can start only if the cancellation ends the back-off
  // without ending the reconnect.
  SharedChannel::set_reconnect_delays_for_tests(std::chrono::hours(1), std::chrono::hours(1));
  auto fixture = std::make_unique<testing::HostFixture>();
  auto channel = vossel::testing::run_await(get_or_connect_channel(fixture->host.grpc_url()));
  ASSERT_TRUE(channel);
  fixture->host.stop();
  for (const bool throw_if_cancelled : {false, true}) {
    SCOPED_TRACE(throw_if_cancelled);
    // A new capture for each round, since the lines of the first would otherwise meet the
    // conditions of the second at once.
    vossel::testing::LogCapture logs(base::kLogInfo, "vossel_transport::grpc");
    // The failure's log line and the start of the back-off run in one handler.
    auto run = vossel::testing::cancel_during(
        throw_if_cancelled, [&] { return (*channel)->reconnect(1); },
        [&] { return logs.contains("Reconnect attempt failed"); }, [&] { return logs.contains("attempt 2 / 10"); });
    ASSERT_TRUE(run.paused);
    EXPECT_EQ(logs.count("attempt 2 / 10"), 0u);
    ASSERT_TRUE(run.ended);
    // No exception may leave the coroutine, even when it is set to throw on cancellation: the
    // caller gets an error value in both modes.
    ASSERT_FALSE(run.escaped);
    // Two layers: the outer value says that the coroutine returned, the inner one that it returned
    // an error.
    ASSERT_TRUE(run.outcome.has_value());
    ASSERT_FALSE(run.outcome->has_value());
    EXPECT_EQ(run.outcome->error().display(), "reconnect cancelled");
    // Still 1 and not 0, so the channel was not given up, and the second round can again ask to
    // replace generation 1.
    EXPECT_EQ((*channel)->generation(), 1u);
  }
  SharedChannel::set_reconnect_delays_for_tests(std::chrono::milliseconds(1000), std::chrono::milliseconds(30000));
}

// Callers that saw the same broken generation share one reconnect: the
// second gets the first one's channel without connecting again.
TEST(Channel, CallersOfOneBrokenGenerationShareOneReconnect) {
  testing::HostFixture fixture;
  // A private channel, so its generations are moved by this test alone.
  auto channel = vossel::testing::run_await(get_or_connect_channel(fixture.host.grpc_url(), false));
  ASSERT_TRUE(channel);
  const std::string address = (*channel)->address().text;
  vossel::testing::LogCapture logs(base::kLogInfo, "vossel_transport::grpc");
  auto first = vossel::testing::run_await((*channel)->reconnect(1));
  ASSERT_TRUE(first);
  // Passes 1 again although the channel is at 2 by now. The mismatch shows that the broken
  // connection has already been replaced, so the present handle is returned.
  auto second = vossel::testing::run_await((*channel)->reconnect(1));
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ((*channel)->current(), *first);
  // Two calls, one step: a second rebuild would have given 3 and doubled each of the log lines
  // counted below.
  EXPECT_EQ((*channel)->generation(), 2u);
  EXPECT_EQ(logs.count("Reconnecting to " + address + " attempt 1 / 10"), 1u);
  EXPECT_EQ(logs.count("gRPC reconnection to " + address + " complete in "), 1u);
  EXPECT_EQ(logs.count("ms (1 -> 2)"), 1u);
  EXPECT_EQ(logs.count("Reconnected to " + address), 1u);
}

}  // namespace
}  // namespace vossel::grpc
