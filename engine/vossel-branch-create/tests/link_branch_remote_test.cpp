// The server's half of a branch made in a linked repository: its refusals,
// the names it picks and the failures it passes on.

#include <gtest/gtest.h>

#include <functional>

#include "branch_test_fixture.hpp"
#include "call_context.hpp"
#include "vossel/branch_create/link_branch_remote.hpp"

namespace vossel::branch::test {
namespace {

// The two ids and the two revisions differ, so a check can tell whether a value came from the
// request or from the server.
constexpr BranchId kLinkBranch{0x11, 0x22, 0x33};
constexpr BranchId kOtherBranch{0x44, 0x55};
constexpr Hash32 kPinned{0xAA, 0xBB};
constexpr Hash32 kServerLatest{0xCC};

// The main repository's connection: it hands out the revision service of
// whichever repository is asked for and remembers which one was.
class RecordingConnection final : public service_client::RemoteConnection {
 public:
  explicit RecordingConnection(std::shared_ptr<FakeRevisionService> server) : server_(std::move(server)) {}
  std::vector<RepositoryId> asked;
  // Makes the service fail although the connection itself was made, which is another path than a
  // failing connect.
  std::optional<error_set::TransportError> service_failure;
  asio::awaitable<TransportResult<std::shared_ptr<service_client::RevisionServiceClient>>> connect_revision_service(
      const RepositoryId& repository) override {
    // Noted before the failure is returned, so refused requests are recorded too.
    asked.push_back(repository);
    if (service_failure) co_return std::unexpected(*service_failure);
    co_return std::static_pointer_cast<service_client::RevisionServiceClient>(server_);
  }

 private:
  std::shared_ptr<FakeRevisionService> server_;
};

// One situation and what is expected of it. The defaults describe a reachable server on which
// neither id nor name is known, so a case sets just what differs from that.
struct LinkRemoteCase {
  const char* name;
  std::string branch_name = "feature";
  bool no_remote = false;
  std::optional<error_set::TransportError> connect_failure;
  std::optional<error_set::TransportError> service_failure;
  std::optional<error_set::TransportError> create_failure;
  bool server_knows_id = false;
  bool server_has_name = false;
  bool local_claim = false;
  bool dry_run = false;
  // Expected:
  bool fails = false;
  const char* failure_text = "";
  bool existed = false;
  bool create_call = false;
  bool id_appended = false;
};

class LinkBranchRemote : public ::testing::TestWithParam<LinkRemoteCase> {};

TEST_P(LinkBranchRemote, NamesCallsAndFailures) {
  const LinkRemoteCase& c = GetParam();
  BranchRepo repo(!c.no_remote);
  // The fake server is used in each case, also without a remote, where it serves to show that no
  // creation reached it.
  auto connection = std::make_shared<RecordingConnection>(repo.server);
  connection->service_failure = c.service_failure;
  if (!c.no_remote) {
    // Takes the place of the fixture's own connection. The connection and the failure are captured
    // by value, and the copy of the handle inside the request keeps them alive during the run.
    repo.handle.connect = [connection, failure = c.connect_failure]()
        -> asio::awaitable<TransportResult<std::shared_ptr<service_client::RemoteConnection>>> {
      if (failure) co_return std::unexpected(*failure);
      co_return std::static_pointer_cast<service_client::RemoteConnection>(connection);
    };
  }
  if (c.server_knows_id) repo.server->set_branch(kLinkBranch, kServerLatest);
  // The name belongs to another id, so a lookup by id finds nothing while a lookup by name does.
  if (c.server_has_name) repo.server->set_branch_record({.id = kOtherBranch, .latest = kServerLatest}, c.branch_name);
  // This name is taken in the local stores alone; the server has not heard of it.
  if (c.local_claim) repo.put_claim(c.branch_name, kOtherBranch);
  repo.server->fail_branch_create(c.create_failure);

  LinkBranchRemoteRequest request;
  request.linked = repo.handle;
  request.id = kLinkBranch;
  request.name = c.branch_name;
  request.category = "art";
  request.creator = "ana";
  request.stack = {BranchPoint{kPinned, kOtherBranch}};
  state::test::CallContext call;
  // A dry run is a property of the call's context here, not a field of the request.
  call.context->dry_run = c.dry_run;
  auto outcome = call.run(create_link_branch_on_server(request));

  ASSERT_EQ(!outcome, c.fails) << c.name << ": " << (outcome ? "" : outcome.error().display());
  const auto creates = repo.server->creates();
  // The counter includes refused calls. In the "refused creation" case nothing is created, yet the
  // call must have been made.
  EXPECT_EQ(repo.server->branch_creates.load() > 0, c.create_call || (c.fails && c.create_failure)) << c.name;
  if (c.fails) {
    bool framed = false;
    // The text is looked for in the frames of the error's trace, where it has to equal a frame's
    // context exactly.
    for (const auto& frame : outcome.error().trace().locations) framed = framed || (frame.context && *frame.context == c.failure_text);
    EXPECT_TRUE(framed) << c.name << ": no frame \"" << c.failure_text << "\"";
    // Picks the failure the case injected. A case with `fails` set must therefore set one of the
    // three, as the last one is dereferenced without a check.
    const auto& failure = c.create_failure ? *c.create_failure : c.service_failure ? *c.service_failure : *c.connect_failure;
    EXPECT_EQ(outcome.error().code(), failure.code()) << c.name << ": the transport's kind passes through";
    return;
  }
  // With no remote nothing was asked, and the loop has nothing to check.
  for (const auto& asked : connection->asked) EXPECT_EQ(asked, repo.handle.id) << c.name << ": the linked repository's service";
  EXPECT_EQ(outcome->existed, c.existed) << c.name;
  EXPECT_EQ(outcome->created, c.create_call) << c.name;
  // A name that cannot be used is kept and extended by the whole id: "feature" becomes
  // "feature-112233" followed by the zeros that fill up the id.
  const std::string expected_name =
      c.id_appended ? c.branch_name + "-" + error_set::to_lower_hex(kLinkBranch.data(), kLinkBranch.size()) : c.branch_name;
  if (!c.existed) {
    EXPECT_EQ(outcome->name, expected_name) << c.name;
  }
  // An existing branch reports where the server has it. Otherwise the pin from the request's stack
  // is reported, also when nothing was created, as in a dry run.
  EXPECT_EQ(outcome->signature, c.existed ? kServerLatest : kPinned) << c.name;
  if (c.create_call) {
    ASSERT_EQ(creates.size(), 1u) << c.name;
    EXPECT_EQ(creates[0].id, kLinkBranch);
    EXPECT_EQ(creates[0].name, expected_name);
    EXPECT_EQ(creates[0].category, "art");
    EXPECT_EQ(creates[0].creator, "ana");
    ASSERT_EQ(creates[0].stack.size(), 1u);
    EXPECT_EQ(creates[0].stack[0].revision, kPinned);
    EXPECT_EQ(creates[0].stack[0].branch, kOtherBranch);
  }
}

// Turns an error kind into the transport error that the fakes return.
error_set::TransportError transport(auto kind) { return error_set::TransportError::make(kind); }

// `set` may be left out; an empty std::function must not be called, hence the test.
LinkRemoteCase link_case(const char* name, const std::function<void(LinkRemoteCase&)>& set = {}) {
  LinkRemoteCase c;
  c.name = name;
  if (set) set(c);
  return c;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinkBranchRemote,
    ::testing::ValuesIn(std::vector<LinkRemoteCase>{
        link_case("created under its own name", [](auto& c) { c.create_call = true; }),
        link_case("no remote: nothing on the server", [](auto& c) { c.no_remote = true; }),
        link_case("a remote that is not configured",
                  [](auto& c) { c.connect_failure = transport(error_set::NoRemote{}); }),
        link_case("a connection that fails",
                  [](auto& c) {
                    // Passed on as a failure, unlike NoRemote in the case before, which is treated
                    // as having no remote at all.
                    c.connect_failure = transport(error_set::Disconnected{});
                    c.fails = true;
                    c.failure_text = "Not connected";
                  }),
        link_case("a revision service that cannot be reached",
                  [](auto& c) {
                    c.service_failure = transport(error_set::Maintenance{});
                    c.fails = true;
                    c.failure_text = "Not connected";
                  }),
        link_case("a refused creation",
                  [](auto& c) {
                    // `create_call` stays false because it stands for a branch that was made, not
                    // for an attempt.
                    c.create_failure = transport(error_set::NotAuthorized{});
                    c.fails = true;
                    c.failure_text = "Failed to create branch in linked repository";
                  }),
        link_case("the server knows the id",
                  [](auto& c) {
                    // A known id ends the work: nothing is created and the server's latest
                    // revision is returned.
                    c.server_knows_id = true;
                    c.existed = true;
                  }),
        link_case("a name the server holds",
                  [](auto& c) {
                    c.server_has_name = true;
                    c.create_call = true;
                    c.id_appended = true;
                  }),
        link_case("a name claimed here",
                  [](auto& c) {
                    c.local_claim = true;
                    c.create_call = true;
                    c.id_appended = true;
                  }),
        link_case("an id-like name",
                  [](auto& c) {
                    // Thirty-two hex digits would read as an id. With the dash and the id appended
                    // the name has 65 characters and no longer does.
                    c.branch_name = "0123456789abcdef0123456789abcdef";
                    c.create_call = true;
                    c.id_appended = true;
                  }),
        link_case("zeros are a name",
                  [](auto& c) {
                    // Also 32 hex digits, but zeros are accepted as a name, so nothing is
                    // appended.
                    c.branch_name = "00000000000000000000000000000000";
                    c.create_call = true;
                  }),
        link_case("a dry run decides the name only",
                  [](auto& c) {
                    // The server is still asked about the name, so the suffix is decided although
                    // no branch is made.
                    c.server_has_name = true;
                    c.dry_run = true;
                    c.id_appended = true;
                  }),
    }),
    [](const auto& info) {
      std::string out;
      // gtest accepts letters, digits and underscores in test names, so "no remote: nothing"
      // becomes "no_remote__nothing". Two case names must not become equal this way. The cast is
      // needed because isalnum is undefined for negative values.
      for (const char ch : std::string(info.param.name)) out += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return out;
    });

}  // namespace
}  // namespace vossel::branch::test
