// The notice of other instances on a branch, and the branch switch's
// argument record and the request it hands to a synchronisation.

#include <gtest/gtest.h>

#include "call_context.hpp"
#include "vossel/repository/anchors.hpp"
#include "vossel/repository/instances.hpp"
#include "vossel/sync/branch_reset.hpp"
#include "vossel/sync/instance_notice.hpp"
#include "vossel/sync/revision_info.hpp"
#include "vossel/sync/sync_services.hpp"
#include "vossel/sync/sync_request.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::sync::test {
namespace {

// The calling instance is 0x01; the tests give the other instances ids from 0x02 up, so the notice
// can tell its caller from the rest by id alone.
const repository::InstanceIds kNoticeIds{repository::RepositoryId{0x4e, 0x4f}, repository::InstanceId{0x01}};
constexpr repository::BranchId kNoticeBranch{0xB1};
constexpr repository::BranchId kOtherBranch{0xB2};

// Works on a real repository instance in a temporary directory. place() stores which branch an
// instance's anchor names, and notify() runs the notice with a made-up listing and returns the
// events it sent. A notice therefore depends on two separate inputs: who is listed, and what each
// listed instance's anchor says.
class InstanceNotice : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so the repository handle and the call context go
  // before the directory they work in.
  vossel::testing::TempDir dir;
  state::test::CallContext call;
  repository::SharedRepository repo;

  void SetUp() override {
    ASSERT_TRUE(call.run(repository::create_repository_instance(dir / "work", kNoticeIds)));
    // The coroutine reaches the fixture through the closure's captured pointer. The closure is a
    // temporary that lives until the end of this statement, which covers the whole run.
    repo = call.run([this]() -> asio::awaitable<repository::SharedRepository> {
      auto token = co_await repository::acquire_repository_write_token(dir / "work");
      auto opened = co_await repository::open_repository_for_call(token, dir / "work");
      // A failed open becomes a null handle, which the assertion after the run turns into a failed
      // setup before a test body can dereference it.
      co_return opened ? *opened : nullptr;
    }());
    ASSERT_TRUE(repo);
  }

  // Another instance of the same store whose anchor names `branch`.
  void place(const repository::InstanceId& id, const repository::BranchId& branch) {
    // Only the copy gets the other instance id. The fixture's own handle keeps 0x01, so later
    // notices still run as the calling instance.
    repository::Repository other = *repo;
    other.ids.instance = id;
    ASSERT_TRUE(call.run(repository::store_current_anchor_branch(other, branch)));
  }

  std::vector<OtherInstancesOnBranchEvent> notify(std::vector<RegisteredInstance> listed, bool listing_fails = false) {
    // The lister captures its inputs by reference; they are parameters of this function and
    // outlive the run below. A failing listing returns an error in place of the instances.
    InstanceLister lister = [&](const repository::Repository&)
        -> asio::awaitable<repository::RepositoryResult<std::vector<RegisteredInstance>>> {
      if (listing_fails) co_return std::unexpected(error_set::RepositoryError::internal("listing registered instances"));
      co_return listed;
    };
    call.run(notify_instances_on_branch(*repo, kNoticeBranch, lister));
    std::vector<OtherInstancesOnBranchEvent> out;
    // Other kinds of event are passed over, and matching payloads are copied out so that the
    // result does not depend on the event list after the loop.
    for (const auto& e : call.events())
      if (e.kind == kOtherInstancesOnBranchEvent) out.push_back(*e.payload_as<OtherInstancesOnBranchEvent>());
    return out;
  }
};

TEST_F(InstanceNotice, ListsExactlyTheOtherInstancesOnTheBranch) {
  place(kNoticeIds.instance, kNoticeBranch);  // the calling instance itself
  place({0x02}, kNoticeBranch);
  place({0x03}, kOtherBranch);
  place({0x05}, kNoticeBranch);
  // 0x04 has no anchor branch at all.
  const auto events = notify({{"/own", kNoticeIds.instance}, {"/two", {0x02}}, {"/three", {0x03}}, {"/four", {0x04}},
                              {"/five", {0x05}}});
  // One event covers all the instances found rather than one event each. Its ids and paths run in
  // parallel, so index 1 is 0x05 in one and "/five" in the other.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].branch, kNoticeBranch);
  EXPECT_EQ(events[0].instances, (std::vector<repository::InstanceId>{{0x02}, {0x05}}));
  ASSERT_EQ(events[0].paths.size(), 2u);
  EXPECT_EQ(events[0].paths[0].view(), "/two");
  EXPECT_EQ(events[0].paths[1].view(), "/five");
}

TEST_F(InstanceNotice, SendsNothingWithoutAnotherInstanceOnTheBranch) {
  place(kNoticeIds.instance, kNoticeBranch);
  place({0x03}, kOtherBranch);
  struct Case {
    const char* name;
    std::vector<RegisteredInstance> listed;
    bool listing_fails;
  };
  // No event is sent with an empty list: silence is the result both when nobody else is on the
  // branch and when the listing itself fails.
  const Case cases[] = {
      {"only the calling instance", {{"/own", kNoticeIds.instance}}, false},
      {"others on other branches or none", {{"/three", {0x03}}, {"/four", {0x04}}}, false},
      {"no instances", {}, false},
      {"listing fails", {{"/three", {0x02}}}, true},
  };
  for (const auto& c : cases) EXPECT_TRUE(notify(c.listed, c.listing_fails).empty()) << c.name;
}

// Uses the lister a default SyncServices provides instead of the made-up one, so the notice is
// checked against registrations that are really stored.
TEST_F(InstanceNotice, TheSynchronisationsListerFindsTheRegisteredInstances) {
  auto register_at = [&](const repository::InstanceId& id, const std::string& path) {
    ASSERT_TRUE(call.run(repository::write_instance_metadata(*repo, path, id)));
  };
  // The ids are registered out of order, 7 before 2, so the ascending order expected from the
  // listing cannot come from the order of registration.
  register_at({0x07}, "/seven");
  register_at({0x02}, "/two");
  register_at({0x03}, "/three");
  register_at({0x04}, "/four");
  place(kNoticeIds.instance, kNoticeBranch);
  place({0x07}, kNoticeBranch);
  place({0x02}, kNoticeBranch);
  place({0x03}, kOtherBranch);
  place({0x04}, kNoticeBranch);
  // Runs after 0x04 was placed on the branch, so its absence from the event is due to the
  // retirement and not to a missing anchor.
  call.run(repository::unregister_instance(*repo, {0x04}));  // retired: neither listed nor on the branch

  const SyncServices services;
  auto listed = call.run(services.instances(*repo));
  ASSERT_TRUE(listed) << listed.error().display();
  std::vector<repository::InstanceId> ids;
  for (const auto& instance : *listed) ids.push_back(instance.id);
  // The calling instance is listed although this test never registers it; creating the repository
  // instance in the setup did that. The listing keeps it, and the notice is what leaves it out.
  EXPECT_EQ(ids, (std::vector<repository::InstanceId>{kNoticeIds.instance, {0x02}, {0x03}, {0x07}}));

  call.run(notify_instances_on_branch(*repo, kNoticeBranch, services.instances));
  std::vector<OtherInstancesOnBranchEvent> events;
  for (const auto& e : call.events())
    if (e.kind == kOtherInstancesOnBranchEvent) events.push_back(*e.payload_as<OtherInstancesOnBranchEvent>());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].instances, (std::vector<repository::InstanceId>{{0x02}, {0x07}}));
  ASSERT_EQ(events[0].paths.size(), 2u);
  EXPECT_EQ(events[0].paths[0].view(), "/two");
  EXPECT_EQ(events[0].paths[1].view(), "/seven");
}

TEST(BranchSwitch, HandsTheChosenRevisionToTheSyncAsHex) {
  // Only the first and last bytes are set, so a reversed or shortened conversion would show. The
  // 30 zero bytes between them give 60 zeros, and with "ab" and "01" the text has 64 digits.
  Hash32 revision{};
  revision[0] = 0xAB;
  revision[31] = 0x01;
  struct Case {
    std::uint8_t reset;
    bool force;
  };
  for (const Case c : {Case{0, false}, Case{1, true}}) {
    // The record's own revision is left empty: the request must take the revision from the first
    // argument, which has already been chosen.
    const SyncRequest request = branch_switch_sync_request(revision, VosselBranchSwitchArgs{"dev", {}, c.reset, 0}, c.force);
    ASSERT_TRUE(request.revision);
    EXPECT_EQ(*request.revision, "ab" + std::string(60, '0') + "01");
    EXPECT_TRUE(request.root_files.empty() && request.dependency_tags.empty() && !request.view);
    EXPECT_EQ(request.realization_mode, 2);
    EXPECT_EQ(request.dependency_depth_limit, 0u);
    // The record carries reset as a number and the request as a flag, so any value but 0 counts as
    // set.
    EXPECT_EQ(request.reset, c.reset != 0);
    EXPECT_EQ(request.forward_changes, c.force);
    EXPECT_FALSE(request.realization_flag || request.dependency_recursive);
  }
}

TEST(BranchSwitch, DebugFormShowsTextsLossilyAndFlagsAsNumbers) {
  // The byte 0xFF is never valid in UTF-8 and comes out as the replacement character U+FFFD, bytes
  // EF BF BD. An absent revision prints like an empty one.
  EXPECT_EQ(debug_form(VosselBranchSwitchArgs{"dev\xff", std::nullopt, 1, 0}),
            "VosselBranchSwitchArgs { branch: \"dev\xEF\xBF\xBD\", revision: \"\", reset: 1, bare: 0 }");
}

TEST(CallArguments, DebugFormsEscapeTheirTexts) {
  // A name with quotes, a backslash or a line break stays inside its field
  // and on its log line.
  struct Case {
    std::string form;
    std::string expected;
  };
  // Expected texts are escaped twice, once for C++ and once by the form itself: a quote in the
  // branch is written \\\" here and printed as a backslash and a quote. Lossy replacement and
  // escaping also apply together, as in the branch that ends in 0xFF and a tab.
  const Case cases[] = {
      {debug_form(VosselBranchSwitchArgs{"a\"b", "r\nINFO forged", 0, 1}),
       "VosselBranchSwitchArgs { branch: \"a\\\"b\", revision: \"r\\nINFO forged\", reset: 0, bare: 1 }"},
      {debug_form(VosselBranchResetArgs{"x\\y", "dev\xff\t"}),
       "VosselBranchResetArgs { revision: \"x\\\\y\", branch: \"dev\xEF\xBF\xBD\\t\" }"},
      {debug_form(VosselRevisionInfoArgs{"r\r\"", true, false}),
       "VosselRevisionInfoArgs { revision: \"r\\r\\\"\", delta: true, metadata: false }"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.form, c.expected);
}

TEST(NormalizedPath, ComparesTheNormalisedForm) {
  // One buffer serves all three calls, so whatever a call leaves in it must not sway the next.
  std::string buffer;
  // Dot segments and doubled slashes vanish, but the trailing slash stays and is part of the
  // comparison.
  EXPECT_TRUE(normalized_path_equals("/work/./a//b/", buffer, "/work/a/b/"));
  EXPECT_TRUE(normalized_path_equals("/work/x/../a", buffer, "/work/a"));
  EXPECT_FALSE(normalized_path_equals("/work/a", buffer, "/work/b"));
}

}  // namespace
}  // namespace vossel::sync::test
