// The requests the service route builds for the service link: one record
// per operation the link carries, a refusal for the others.

#include <gtest/gtest.h>

#include <any>
#include <filesystem>

#include "service_route.hpp"
#include "vossel/client/branch.hpp"
#include "vossel/client/file.hpp"
#include "vossel/client/notification.hpp"
#include "vossel/client/repository.hpp"
#include "vossel/client/revision.hpp"
#include "vossel/client/storage.hpp"
#include "vossel/service_link/request_messages.hpp"

namespace vossel::client::test {
namespace {

namespace sl = ::vossel::service_link;

// The link's request for each operation: the record of the service number
// the operation names, laid out so that the service decodes it; texts an
// operation leaves absent travel empty; an empty working directory is
// filled in.
TEST(ServiceRequest, EveryOperationTheLinkCarriesBecomesItsRecord) {
  struct Case {
    std::uint32_t number;
    std::any arguments;
  };
  const std::vector<std::string> paths = {"a.txt", "b/c.txt"};
  const std::vector<Case> cases = {
      {2, std::string("vossels://host/r")},
      {3, std::uint8_t{0}},
      {7, branch::VosselBranchCreateArgs{.branch = "topic"}},
      {8, branch::VosselBranchInfoArgs{.branch = "main"}},
      {12, branch::VosselBranchArchiveArgs{.branch = "old", .include_links = 1}},
      {13, branch::VosselBranchListArgs{.archived = 1}},
      {14, branch::VosselBranchMergeAbortArgs{.ignore_links = 1}},
      {15, branch::VosselBranchMergeUnresolveArgs{paths}},
      {17, branch::VosselBranchMergeResolveArgs{paths}},
      {18, branch::VosselBranchMergeResolveMineArgs{paths}},
      {19, branch::VosselBranchMergeResolveTheirsArgs{paths}},
      {21, branch::VosselBranchMergeStartArgs{.branch = "topic", .link_paths = paths}},
      {22, branch::VosselBranchSwitchArgs{.branch = "topic", .bare = 1}},
      {23, branch::VosselBranchResetArgs{.revision = "HEAD"}},
      {25, branch::VosselBranchPushArgs{.fast_forward_merge = 1}},
      {29, file::VosselFileInfoArgs{.paths = paths, .filtered = 1}},
      {31, file::VosselFileHashArgs{paths}},
      {32, file::VosselFileHistoryArgs{.path = "a.txt", .depth = 4}},
      {37, file::VosselFileResetArgs{.paths = paths, .purge = 1}},
      {39, file::VosselFileStageArgs{.paths = paths, .case_change = 1}},
      {41, file::VosselFileStageMoveArgs{.from_path = "a", .to_path = "b"}},
      {45, file::VosselFileUnstageArgs{paths}},
      {46, file::VosselFileWriteArgs{.path = "a.txt", .output = "/tmp/out"}},
      {66, repository::VosselRepositoryCloneArgs{.repository_url = "grpc://h/r", .vfs = repository::VosselVfs::Fuse,
                                                 .dependency_depth_limit = 2}},
      {68, repository::VosselRepositoryDumpArgs{.max_depth = 3}},
      {69, repository::VosselRepositoryCreateArgs{.vfs = repository::VosselVfs::Fuse,
                                                  .use_shared_store = repository::VosselUseSharedStore::Disabled}},
      {82, repository::VosselRepositoryStatusArgs{.scan = 1, .paths = paths}},
      {87, revision::VosselRevisionCommitArgs{.message = "m", .layer_messages = paths}},
      {88, revision::VosselRevisionInfoArgs{.revision = "HEAD", .metadata = 1}},
      {89, revision::VosselRevisionDiffArgs{.revision_source = "HEAD", .paths = paths}},
      {91, revision::VosselRevisionHistoryArgs{.branch = "main", .length = 3}},
      {94, revision::VosselRevisionCherryPickAbortArgs{}},
      {95, revision::VosselRevisionCherryPickUnresolveArgs{paths}},
      {97, revision::VosselRevisionCherryPickResolveArgs{paths}},
      {98, revision::VosselRevisionCherryPickResolveMineArgs{paths}},
      {99, revision::VosselRevisionCherryPickResolveTheirsArgs{paths}},
      {101, revision::VosselRevisionRevertAbortArgs{}},
      {102, revision::VosselRevisionRevertUnresolveArgs{paths}},
      {104, revision::VosselRevisionRevertResolveArgs{paths}},
      {105, revision::VosselRevisionRevertResolveMineArgs{paths}},
      {106, revision::VosselRevisionRevertResolveTheirsArgs{paths}},
      {111, revision::VosselRevisionSyncArgs{.reset = 1, .view = "v"}},
      {117, notification::VosselNotificationSubscribeArgs{}},
      {118, notification::VosselNotificationUnsubscribeArgs{}},
      {123, storage::VosselStorageOpenArgs{.repository_path = "/r", .cache_target_bytes = 5}},
      {124, storage::VosselStorageCloseArgs{{7}}},
      {125, storage::VosselStorageFlushArgs{{7}}},
      {132, storage::VosselStorageGetFileArgs{{7}, {storage::VosselStorageGetFileItem{.id = 1, .path = "/o"}}}},
  };
  for (const Case& c : cases) {
    ServiceCall call{"op", c.number, globals_for("/work/repo", "tester"), c.arguments, "", false};
    auto request = detail::service_request_of(call);
    ASSERT_TRUE(request) << c.number << ": " << request.error();
    EXPECT_EQ(request->call.position, c.number);
    EXPECT_EQ(request->globals.path, "/work/repo");
    EXPECT_EQ(request->globals.identity, "tester");
    EXPECT_EQ(request->globals.working_directory, std::filesystem::current_path().string()) << c.number;
    const auto payload = sl::encode_service_request(*request, sl::RequestEnvironment{});
    const auto decoded = sl::decode_service_request(payload);
    ASSERT_TRUE(decoded) << c.number << " does not decode as " << sl::call_variant_name(c.number);
    EXPECT_EQ(decoded->record.call.position, c.number);
  }

  // Field by field where the records differ in shape.
  ServiceCall history{"h", 91, globals_for("/r"), revision::VosselRevisionHistoryArgs{.branch = "main", .length = 3},
                      "", false};
  history.globals.working_directory = "/kept";
  auto request = detail::service_request_of(history);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->globals.working_directory, "/kept");
  const auto& fields = request->call.args;
  ASSERT_EQ(fields.size(), 5u);
  EXPECT_EQ(fields[0].as_text(), "") << "an absent revision travels empty";
  EXPECT_EQ(fields[1].as_text(), "main");
  EXPECT_EQ(fields[3].as_number(), 3u);

  // The sign-in: the remote's address, then the flags 1 and 0; the lookup:
  // the caller's flag.
  auto sign_in =
      detail::service_request_of(ServiceCall{"s", 2, globals_for(""), std::string("vossels://h/r"), "", false});
  ASSERT_TRUE(sign_in);
  ASSERT_EQ(sign_in->call.args.size(), 3u);
  EXPECT_EQ(sign_in->call.args[0].as_text(), "vossels://h/r");
  EXPECT_EQ(sign_in->call.args[1].as_number(), 1u);
  EXPECT_EQ(sign_in->call.args[2].as_number(), 0u);
  auto lookup = detail::service_request_of(ServiceCall{"l", 3, globals_for(""), std::uint8_t{1}, "", false});
  ASSERT_TRUE(lookup);
  ASSERT_EQ(lookup->call.args.size(), 1u);
  EXPECT_EQ(lookup->call.args[0].as_number(), 1u);
}

TEST(ServiceRequest, AnOperationWithoutALinkRecordOrWithAnotherRecordIsRefused) {
  struct Case {
    std::uint32_t number;
    std::any arguments;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {4, std::string("vossels://host"), "the service link has no request record for service number 4"},
      {2, std::uint8_t{0}, "its argument record is not a remote address"},
      {3, std::string("vossels://host"), "its argument record is not a flag byte"},
      {13, branch::VosselBranchInfoArgs{}, "its argument record is not a VosselBranchListArgs"},
  };
  for (const Case& c : cases) {
    auto request = detail::service_request_of(ServiceCall{"op", c.number, globals_for("/r"), c.arguments, "", true});
    ASSERT_FALSE(request) << c.number;
    EXPECT_EQ(request.error(), "op cannot be handed to the Vossel service: " + c.reason);
  }
}

}  // namespace
}  // namespace vossel::client::test
