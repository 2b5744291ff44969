// The revision client against the host's catalog.

#include "vossel/grpc/revision_client.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "host_fixture.hpp"
#include "revision.pb.h"
#include "storage_fixture.hpp"
#include "vossel/grpc/repository_client.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::grpc {
namespace {

using vossel::testing::run_await;

storage::Id16 rev_id(std::uint8_t n) {
  storage::Id16 id{};
  id[0] = n;
  return id;
}

storage::Hash32 signature(std::uint8_t n) {
  storage::Hash32 s{};
  s.fill(n);
  return s;
}

// A repository "r" (id 1, default branch "main" with id 2) on a host, and a
// revision client of it.
struct RevisionSetup {
  testing::HostFixture fixture;
  std::shared_ptr<RevisionServiceClient> client;

  RevisionSetup() {
    auto repositories = run_await(connect_repository_client(
        ServiceClientOptions{fixture.host.grpcs_url(), {}, "server", "repository", false, {}}));
    EXPECT_TRUE(repositories);
    EXPECT_TRUE(run_await((*repositories)->repository_create(rev_id(1), "r", "", rev_id(2), "main", "")));
    client = connect(fixture.host.grpcs_url());
  }
  static std::shared_ptr<RevisionServiceClient> connect(const std::string& url) {
    auto made =
        run_await(connect_revision_client(ServiceClientOptions{url, rev_id(1), "server", "revision", false, {}}));
    EXPECT_TRUE(made) << made.error().display();
    return made ? *made : nullptr;
  }
};

TEST(RevisionClient, BranchesPushesAndRevisionPagesSurviveARestart) {
  auto s = std::make_unique<RevisionSetup>();
  auto made = run_await(s->client->branch_create(rev_id(3), "feature", "work", "ann",
                                                 {BranchPoint{signature(9), rev_id(2)}}));
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_EQ(made->stack, (std::vector<BranchPoint>{BranchPoint{signature(9), rev_id(2)}}));
  for (std::uint8_t n : {1, 2, 3}) {
    auto pushed = run_await(s->client->branch_push(rev_id(3), signature(n), false, false));
    ASSERT_TRUE(pushed) << pushed.error().display();
    EXPECT_EQ(pushed->revision_number, n);
    EXPECT_FALSE(pushed->message);
  }
  auto by_name = run_await(s->client->branch_get(std::nullopt, std::string("feature")));
  ASSERT_TRUE(by_name) << by_name.error().display();
  EXPECT_EQ(by_name->id, rev_id(3));
  EXPECT_EQ(by_name->latest, signature(3));
  EXPECT_EQ(by_name->creator, "ann");
  auto set = run_await(s->client->branch_metadata_set(rev_id(3), {}, signature(7)));
  ASSERT_TRUE(set);
  EXPECT_TRUE(set->applied);

  const auto folder = s->fixture.folder.path();
  s->fixture.host.stop();
  vossel::host::HostProcess again(VOSSEL_HOST_PROGRAM, folder);
  set_grpc_extra_ca_file(again.ca_file());
  auto client = RevisionSetup::connect(again.grpcs_url());
  auto branches = run_await(client->branch_list(std::nullopt, false));
  ASSERT_TRUE(branches) << branches.error().display();
  ASSERT_EQ(branches->size(), 2u);
  EXPECT_EQ((*branches)[0].name, "main");
  EXPECT_EQ((*branches)[1].latest, signature(3));
  auto page = run_await(client->revision_list(RevisionListFromBranch{rev_id(3), 2}));
  ASSERT_TRUE(page) << page.error().display();
  ASSERT_EQ(page->items.size(), 2u);
  EXPECT_EQ(page->items[0].number, 2u);
  EXPECT_EQ(page->items[1].signature, signature(3));
  EXPECT_EQ(page->signature_backward, signature(1));
  EXPECT_EQ(page->signature_forward, storage::Hash32{});
  auto from_signature = run_await(client->revision_list(signature(2)));
  ASSERT_TRUE(from_signature);
  ASSERT_EQ(from_signature->items.size(), 2u);
  EXPECT_EQ(from_signature->items[0].signature, signature(2)) << "back along the line, newest first";
  EXPECT_EQ(from_signature->items[1].signature, signature(1));
  EXPECT_EQ(from_signature->signature_forward, signature(3));
  EXPECT_EQ(from_signature->signature_backward, storage::Hash32{});
  auto metadata = run_await(client->branch_metadata_get(rev_id(3)));
  ASSERT_TRUE(metadata);
  EXPECT_EQ(*metadata, signature(7));
  ASSERT_TRUE(run_await(client->branch_delete(rev_id(3))));
  auto left = run_await(client->branch_list(std::nullopt, false));
  ASSERT_TRUE(left);
  EXPECT_EQ(left->size(), 1u);
  auto all = run_await(client->branch_list(std::nullopt, true));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
}

// Kills (SIGKILL, no shutdown of its own) this process's vossel-host child
// that serves `folder`; the caller reaps it.
bool revision_test_kill_host_of(const std::filesystem::path& folder) {
  const std::string own = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat_file(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), {});
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state, parent;
    rest >> state >> parent;
    if (parent != own) continue;
    std::ifstream cmdline_file(entry.path() / "cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(cmdline_file)), {});
    if (cmdline.find(folder.string()) == std::string::npos) continue;
    return ::kill(std::stoi(name), SIGKILL) == 0;
  }
  return false;
}

// A port on which nothing listens: bound, never listened on, so a connect
// to it is refused while the socket holds it.
struct RevisionTestRefusedPort {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  RevisionTestRefusedPort() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port = ntohs(address.sin_port);
  }
  ~RevisionTestRefusedPort() { ::close(fd); }
};

// The server of a cached connection is killed: the next call fails with
// Disconnected once the reconnect's attempts are used up, every attempt
// refused as a connect to an address where nothing listens is (never a
// connect time-out), and the call after it tries once and fails at once.
// The back-off between attempts is shortened; the attempts stay.
TEST(RevisionClient, ACallAfterItsServerWasKilledFailsAsARefusedAddressDoes) {
  RevisionTestRefusedPort nothing;
  ASSERT_GT(nothing.port, 0);
  auto refused = run_await(get_or_connect_channel("grpc://127.0.0.1:" + std::to_string(nothing.port), false));
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().is<error_set::Disconnected>());
  EXPECT_NE(refused.error().debug().find("failed: connection or handshake failed"), std::string::npos)
      << refused.error().debug();

  RevisionSetup s;
  SharedChannel::set_reconnect_delays_for_tests(std::chrono::milliseconds(1), std::chrono::milliseconds(2));
  ASSERT_TRUE(run_await(s.client->branch_get(std::nullopt, std::string("main"))));
  ASSERT_TRUE(revision_test_kill_host_of(s.fixture.folder.path()));
  s.fixture.host.stop();  // reaps the killed host
  {
    vossel::testing::LogCapture logs(base::kLogInfo, "vossel_transport::grpc");
    const auto started = std::chrono::steady_clock::now();
    auto cut = run_await(s.client->branch_get(std::nullopt, std::string("main")));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().is<error_set::Disconnected>()) << cut.error().debug();
    EXPECT_NE(cut.error().debug().find("failed: connection or handshake failed"), std::string::npos)
        << cut.error().debug();
    EXPECT_EQ(logs.count(" / 10"), 11u);
    EXPECT_EQ(logs.count("Reconnect attempts exhausted, giving up"), 1u);
    EXPECT_EQ(logs.count("timed out after 5 s"), 0u);
    // A guard only: eleven attempts that each waited out the 5-second connect
    // time-out would take close to a minute.
    EXPECT_LT(took, std::chrono::seconds(30));
  }
  {
    vossel::testing::LogCapture logs(base::kLogInfo, "vossel_transport::grpc");
    auto again = run_await(s.client->branch_get(std::nullopt, std::string("main")));
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is<error_set::Disconnected>()) << again.error().debug();
    EXPECT_EQ(logs.count("gRPC connecting: "), 1u);
    EXPECT_EQ(logs.count("Reconnecting to "), 0u);
  }
  SharedChannel::set_reconnect_delays_for_tests(std::chrono::milliseconds(1000), std::chrono::milliseconds(30000));
}

TEST(RevisionClient, LimitedListingAndListingRestartedAfterSlowDown) {
  RevisionSetup s;
  for (std::uint8_t n : {4, 5}) ASSERT_TRUE(run_await(s.client->branch_create(rev_id(n), "b" + std::to_string(n), "", "", {})));
  auto over = run_await(s.client->branch_list_limited(2));
  ASSERT_TRUE(over) << over.error().display();
  EXPECT_FALSE(*over);
  auto fits = run_await(s.client->branch_list_limited(3));
  ASSERT_TRUE(fits && *fits);
  EXPECT_EQ((*fits)->size(), 3u);
  s.fixture.host.clear_record();
  s.fixture.host.grpc_fault({{"method", "BranchList"}, {"code", 8}, {"drop_after", 2}, {"count", 1}});
  // Restarted from its first branch, the listing gives each branch once.
  auto listed = run_await(s.client->branch_list(std::nullopt, false));
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_EQ(listed->size(), 3u);
  EXPECT_EQ(testing::calls_of(s.fixture.host, "BranchList").size(), 2u);
  // An empty creator is still a creator to match.
  auto by_creator = run_await(s.client->branch_list(std::string(""), false));
  ASSERT_TRUE(by_creator);
  EXPECT_EQ(by_creator->size(), 3u);
  auto by_other = run_await(s.client->branch_list(std::string("ann"), false));
  ASSERT_TRUE(by_other);
  EXPECT_TRUE(by_other->empty());
}

TEST(RevisionClient, PushAndCreateAreNotResentAfterUnknownButDeleteIsRetried) {
  RevisionSetup s;
  SharedChannel::set_reconnect_delays_for_tests(std::chrono::milliseconds(1), std::chrono::milliseconds(2));
  s.fixture.host.grpc_fault({{"method", "BranchPush"}, {"code", 2}, {"message", "lost"}, {"count", 1}});
  auto pushed = run_await(s.client->branch_push(rev_id(2), signature(1), false, false));
  EXPECT_FALSE(pushed);
  EXPECT_EQ(testing::calls_of(s.fixture.host, "BranchPush").size(), 1u);
  {
    testing::LogLines lines;
    s.fixture.host.grpc_fault({{"method", "BranchDelete"}, {"code", 14}, {"message", "gone"}, {"count", 2}});
    EXPECT_TRUE(run_await(s.client->branch_delete(rev_id(2))));
    EXPECT_EQ(testing::calls_of(s.fixture.host, "BranchDelete").size(), 3u);
    EXPECT_EQ(testing::LogLines::count(base::kLogInfo, "Deleting remote branch 02" + std::string(30, '0')), 3u);
    // RESOURCE_EXHAUSTED is waited out within one attempt: one line.
    s.fixture.host.grpc_fault({{"method", "BranchCreate"}, {"code", 8}, {"count", 3}});
    ASSERT_TRUE(run_await(s.client->branch_create(rev_id(6), "six", "", "", {})));
    EXPECT_EQ(testing::calls_of(s.fixture.host, "BranchCreate").size(), 4u);
    EXPECT_EQ(testing::LogLines::count(base::kLogInfo, "Creating remote branch six (06" + std::string(30, '0') +
                                                           ") with stack []"),
              1u);
  }
  SharedChannel::set_reconnect_delays_for_tests(std::chrono::milliseconds(1000), std::chrono::milliseconds(30000));
}

TEST(RevisionClient, RequestsCarryOnlyTheFieldsTheyMust) {
  RevisionSetup s;
  s.fixture.host.clear_record();
  ASSERT_TRUE(run_await(s.client->branch_push(rev_id(2), signature(1), false, false)));
  ASSERT_TRUE(run_await(s.client->branch_create(rev_id(7), "seven", "", "", {})));
  // The routing keys name the client's repository.
  const auto push = testing::calls_of(s.fixture.host, "BranchPush").at(0);
  EXPECT_EQ(testing::metadata_of(push, "vossel-partition-bin"), "01" + std::string(30, '0'));
  ::vossel::revision::v1::BranchPushRequest request;
  request.set_branch_id(std::string(16, '\2'));
  request.set_revision_signature(std::string(32, '\1'));
  EXPECT_EQ(request.ByteSizeLong(), 2u + 16u + 2u + 32u);  // fields 1 and 2 only
  ::vossel::revision::v1::BranchCreateRequest create;
  create.set_creator("");
  EXPECT_EQ(create.SerializeAsString(), std::string("\x1a\x00", 2));
}

// A token that cannot travel ends the attempt before anything is sent; the
// attempt still writes its line.
TEST(RevisionClient, AnAttemptWhoseTokenCannotTravelStillWritesItsLine) {
  RevisionSetup s;
  ObtainAuthorization broken = []() -> asio::awaitable<TransportResult<Authorization>> {
    co_return Authorization{"m", "bad\ntoken", {}};
  };
  auto made = run_await(connect_revision_client(
      ServiceClientOptions{s.fixture.host.grpcs_url(), rev_id(1), "server", "revision", false, std::move(broken)}));
  ASSERT_TRUE(made) << made.error().display();
  s.fixture.host.clear_record();
  testing::LogLines lines;
  auto pushed = run_await((*made)->branch_push(rev_id(2), signature(1), false, false));
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().display().rfind("remote rejected the request", 0), 0u) << pushed.error().display();
  EXPECT_TRUE(testing::calls_of(s.fixture.host, "BranchPush").empty());
  EXPECT_EQ(testing::LogLines::count(base::kLogInfo, "Pushing branch: 02" + std::string(30, '0') + " at " +
                                                         testing::hex_of(std::string(32, '\1'))),
            1u);
}

struct PushAnswer {
  const char* name;
  std::size_t signature_bytes;
  std::uint64_t number;
  bool merged;
  storage::Hash32 expected_signature;
};

class RevisionPushAnswers : public ::testing::TestWithParam<PushAnswer> {};

// The push code tells a refused push (number 0) and a renumbered one from
// the answer, so the client hands every answer on as it came.
TEST_P(RevisionPushAnswers, ArePassedOnAsTheServerSentThem) {
  const auto& c = GetParam();
  RevisionSetup s;
  ::vossel::revision::v1::BranchPushResponse answer;
  answer.set_revision_signature(std::string(c.signature_bytes, '\1'));
  answer.set_revision_number(c.number);
  answer.set_fast_forward_merged(c.merged);
  answer.set_message("");
  s.fixture.host.grpc_fault({{"method", "BranchPush"}, {"answer_hex", testing::hex_of(answer.SerializeAsString())}});
  auto pushed = run_await(s.client->branch_push(rev_id(2), signature(1), false, true));
  ASSERT_TRUE(pushed) << pushed.error().display();
  EXPECT_EQ(pushed->message, std::optional<std::string>(""));
  EXPECT_EQ(pushed->revision_signature, c.expected_signature);
  EXPECT_EQ(pushed->revision_number, c.number);
  EXPECT_EQ(pushed->fast_forward_merged, c.merged);
}

INSTANTIATE_TEST_SUITE_P(Answers, RevisionPushAnswers,
                         ::testing::Values(PushAnswer{"Pushed", 32, 4, false, signature(1)},
                                           PushAnswer{"LongSignatureCut", 40, 4, false, signature(1)},
                                           PushAnswer{"ShortSignatureIsZeros", 20, 4, false, storage::Hash32{}},
                                           PushAnswer{"NumberZero", 32, 0, false, signature(1)},
                                           PushAnswer{"MergedForward", 20, 5, true, storage::Hash32{}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RevisionClient, AnswersFillInWhatTheServerLeftOut) {
  RevisionSetup s;
  ::vossel::revision::v1::BranchGetResponse answer;
  answer.mutable_branch()->set_name("main");
  s.fixture.host.grpc_fault({{"method", "BranchGet"}, {"answer_hex", testing::hex_of(answer.SerializeAsString())}, {"count", 2}});
  auto by_id = run_await(s.client->branch_get(rev_id(2), std::nullopt));
  ASSERT_TRUE(by_id);
  EXPECT_EQ(by_id->id, rev_id(2));
  auto by_name = run_await(s.client->branch_get(std::nullopt, std::string("main")));
  ASSERT_TRUE(by_name);
  EXPECT_EQ(by_name->id, storage::Id16{});
  s.fixture.host.grpc_fault({{"method", "BranchGet"}, {"answer_hex", ""}});
  auto none = run_await(s.client->branch_get(rev_id(2), std::nullopt));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "BranchGet response missing branch");
  // An empty answer to a swap to zeros is not "applied".
  s.fixture.host.grpc_fault({{"method", "BranchMetadataSet"}, {"answer_hex", ""}});
  auto swap = run_await(s.client->branch_metadata_set(rev_id(2), {}, {}));
  ASSERT_TRUE(swap);
  EXPECT_FALSE(swap->applied);
}

TEST(RevisionClient, TheListingStrategyIsLoggedWhenPrintable) {
  RevisionSetup s;
  ASSERT_TRUE(run_await(s.client->branch_push(rev_id(2), signature(1), false, false)));
  testing::LogLines lines;
  ASSERT_TRUE(run_await(s.client->revision_list(RevisionListFromBranch{rev_id(2), 0})));
  EXPECT_TRUE(testing::LogLines::has(base::kLogInfo, "Revision list strategy: host-linear"));
  // gRPC itself refuses header bytes outside tab and 0x20..0x7e, so only
  // printable values reach the client.
  s.fixture.host.grpc_fault({{"method", "RevisionList"}, {"header_hex", "6578616d706c65"}});
  ASSERT_TRUE(run_await(s.client->revision_list(RevisionListFromBranch{rev_id(2), 0})));
  EXPECT_TRUE(testing::LogLines::has(base::kLogInfo, "Revision list strategy: example"));
}

}  // namespace
}  // namespace vossel::grpc
