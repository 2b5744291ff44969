/*
 * Runs a table of server situations through probe_server_environment and checks each outcome:
 * true, false, or an error text with a given prefix. A row starts a host process in a temporary
 * folder, points at a loopback port that refuses connections, or passes a URL that cannot be
 * parsed. For host rows the CA file is set before the probe and cleared after it, because it is
 * not an argument of the call. Two separate tests then fix how the host reacts when a field is
 * named later and when its endpoint option has an unknown value.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <expected>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tw2/vossel/read_server_probe.hpp"
#include "vossel/grpc/channel.hpp"
#include "vossel/host/host_process.hpp"
#include "vossel/testing/temp_dir.hpp"

namespace tw2::vossel::test {
namespace {

// A loopback port that refuses every connection: bound, never listening,
// held until the case ends so no other program takes it meanwhile.
class RefusingProbePort {
 public:
  RefusingProbePort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero from the value initialization, so bind lets the system pick a free one
    // and no fixed number can collide with another program.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The conditions run left to right: bind needs a valid descriptor, and getsockname is asked
    // only once bind has chosen the port, which it writes back into address.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("no loopback port to refuse on");
    // The socket address holds the port in network byte order, while the URL needs the plain
    // number.
    port_ = ntohs(address.sin_port);
  }
  ~RefusingProbePort() { ::close(fd_); }
  // The object owns its descriptor; a copy would close the same number a second time.
  RefusingProbePort(const RefusingProbePort&) = delete;
  RefusingProbePort& operator=(const RefusingProbePort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Selects the branch of the test's switch. Only host rows use host_options, environment and fault;
// the other two targets never start a host.
enum class ProbeTarget { host, refused, unparsable };

// One row of the table. The answer field decides which checks run: with a value the failure texts
// are ignored, without one they are compared with the error.
struct ProbeCase {
  const char* name;
  ProbeTarget target;
  std::vector<std::string> host_options;  // command-line options of the host
  nlohmann::json environment;             // fields replaced in the environment's answer (null: none)
  nlohmann::json fault;                   // a fault of the environment call (null: none)
  std::optional<bool> answer;             // none: a failure is expected
  const char* failure_prefix;
  const char* failure_part;  // a text the failure carries after its prefix ("" : any)
};

const ProbeCase kProbeCases[] = {
    {"sign-in URL present", ProbeTarget::host, {}, nullptr, nullptr, true, "", ""},
    {"empty sign-in URL", ProbeTarget::host, {"--environment-endpoint", "empty-sign-in"}, nullptr, nullptr, false, "",
     ""},
    {"no endpoint record", ProbeTarget::host, {"--environment-endpoint", "none"}, nullptr, nullptr, false, "", ""},
    // Only the sign-in URL is read: the other six may all be empty.
    {"only the sign-in URL is set",
     ProbeTarget::host,
     {"--environment-endpoint", "empty-sign-in"},
     {{"auth_url", "grpcs://sign-in.example"},
      {"repository_url", ""},
      {"storage_url", ""},
      {"revision_url", ""},
      {"lock_url", ""},
      {"notification_url", ""},
      {"user_url", ""}},
     nullptr,
     true,
     "",
     ""},
    {"sign-in URL emptied on a full endpoint", ProbeTarget::host, {}, {{"auth_url", ""}}, nullptr, false, "", ""},
    {"environment request refused by the server",
     ProbeTarget::host,
     {},
     nullptr,
     {{"method", "EnvironmentGet"}, {"code", 5}, {"message", "no such environment"}, {"count", -1}},
     std::nullopt,
     "getting environment config: ",
     ""},
    {"server in maintenance",
     ProbeTarget::host,
     {},
     nullptr,
     {{"method", "EnvironmentGet"}, {"code", 14}, {"message", "down for Maintenance"}, {"count", -1}},
     std::nullopt,
     "getting environment config: ",
     ""},
    {"connection refused", ProbeTarget::refused, {}, nullptr, nullptr, std::nullopt, "fetching environment: ",
     "Disconnected"},
    {"unparsable URL", ProbeTarget::unparsable, {}, nullptr, nullptr, std::nullopt, "parsing remote url: ", ""},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ProbeCase. Failure messages then show the row's name.
void PrintTo(const ProbeCase& c, std::ostream* out) { *out << c.name; }

class ServerProbeAnswers : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(ServerProbeAnswers, AnswerOrFailureOfEachServerShape) {
  const ProbeCase& c = GetParam();
  // The outer optional tells "no branch of the switch assigned a result" from a result; the
  // expected inside it holds the answer or the error text.
  std::optional<std::expected<bool, std::string>> got;
  switch (c.target) {
    case ProbeTarget::host: {
      ::vossel::testing::TempDir folder;
      ::vossel::host::HostProcess host(VOSSEL_HOST_PROGRAM, folder.path(), std::nullopt, c.host_options);
      ::vossel::grpc::set_grpc_extra_ca_file(host.ca_file());
      // Both settings must reach the host before the probe asks it. A null value leaves the host's
      // own answer, or its fault-free call, as it is.
      if (!c.environment.is_null()) host.grpc_environment(c.environment);
      if (!c.fault.is_null()) host.grpc_fault(c.fault);
      got = probe_server_environment(host.grpcs_url());
      ::vossel::grpc::set_grpc_extra_ca_file({});
      break;
    }
    case ProbeTarget::refused: {
      RefusingProbePort refusing;
      // The port object lives in this block until the probe has returned, so the number stays
      // taken during the whole call.
      got = probe_server_environment("grpcs://127.0.0.1:" + std::to_string(refusing.port()));
      break;
    }
    case ProbeTarget::unparsable:
      got = probe_server_environment("nosuch://x");
      break;
  }
  ASSERT_TRUE(got.has_value());
  if (c.answer) {
    ASSERT_TRUE(got->has_value()) << "failed: " << got->error();
    // The first star opens the optional, the second the expected, which leaves the bool itself.
    EXPECT_EQ(**got, *c.answer);
    return;
  }
  ASSERT_FALSE(got->has_value()) << "answered " << **got;
  const std::string& text = got->error();
  EXPECT_TRUE(text.starts_with(c.failure_prefix)) << text;
  // A bare prefix is not enough: an error of exactly "parsing remote url: " would pass the check
  // above and fail here.
  EXPECT_GT(text.size(), std::string(c.failure_prefix).size()) << "the failure's own text is missing: " << text;
  // The search starts behind the prefix, so the prefix cannot satisfy it. For the refused
  // connection it starts at offset 22, the length of "fetching environment: ". An empty part
  // matches at once.
  EXPECT_NE(text.find(c.failure_part, std::string(c.failure_prefix).size()), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Shapes, ServerProbeAnswers, ::testing::ValuesIn(kProbeCases),
                         [](const ::testing::TestParamInfo<ProbeCase>& info) {
                           std::string name;
                           // Test names may hold only letters, digits and underscores, so "sign-in
                           // URL present" becomes sign_in_URL_present. The cast is needed because
                           // isalnum is undefined for negative char values. Names that differ only
                           // in punctuation would collide.
                           for (const char* p = info.param.name; *p; ++p)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

// The host's endpoint shape and a field named through its control endpoint
// stack: naming a field brings an endpoint record back on a host that sends
// none.
TEST(ServerProbeHostShapes, AFieldNamedLaterBringsTheEndpointBack) {
  ::vossel::testing::TempDir folder;
  ::vossel::host::HostProcess host(VOSSEL_HOST_PROGRAM, folder.path(), std::nullopt, {"--environment-endpoint", "none"});
  ::vossel::grpc::set_grpc_extra_ca_file(host.ca_file());
  // Comparing the expected with false also fails on an error, so this shows that the probe
  // answered and that the answer was no.
  EXPECT_EQ(probe_server_environment(host.grpcs_url()), false);
  host.grpc_environment({{"auth_url", host.grpcs_url()}});
  EXPECT_EQ(probe_server_environment(host.grpcs_url()), true);
  ::vossel::grpc::set_grpc_extra_ca_file({});
}

TEST(ServerProbeHostShapes, AnUnknownShapeStopsTheHost) {
  ::vossel::testing::TempDir folder;
  // The exception has to come from the constructor itself, so a bad option shows at the start and
  // not at the first request.
  EXPECT_THROW(::vossel::host::HostProcess(VOSSEL_HOST_PROGRAM, folder.path(), std::nullopt,
                                           {"--environment-endpoint", "partial"}),
               std::runtime_error);
}

}  // namespace
}  // namespace tw2::vossel::test
