// A repository made by vossel::repository::create, committed to through the
// public staging call and the commit steps, opened by a second instance
// that shares its store and dumped through the call frame.

#include <gtest/gtest.h>

#include <set>

#include "repository_fixture.hpp"
#include "vossel/branch/branch_lookup.hpp"
#include "vossel/commit/commit_operation.hpp"
#include "vossel/commit/deletions.hpp"
#include "vossel/file/stage_call.hpp"
#include "vossel/repository/dump.hpp"
#include "vossel/repository/global_folders.hpp"
#include "vossel/repository/instances.hpp"
#include "vossel/repository/repository_metadata.hpp"

namespace vossel::repository {
namespace {

namespace fs = std::filesystem;
using test::RepositoryCall;

TEST(EndToEnd, CreateCommitOpenASecondInstanceAndDump) {
  RepositoryCall call;
  const fs::path work = call.dir / "first";
  fs::create_directories(work);
  // A remote URL names the shared store; the call is offline, so no server
  // is asked.
  ASSERT_TRUE(call.create(work, {.repository_url = "vossel://host.example/team/e2e",
                                 .use_shared_store = VosselSharedStoreChoice::Enabled})
                  .ok());

  fs::create_directories(work / "dir");
  vossel::testing::write_file(work / "a.txt", "alpha");
  vossel::testing::write_file(work / "dir" / "b.txt", "bravo");
  auto staged = call.run(file::stage(work, file::VosselFileStageArgs{{work.string()}, 1, 0}));
  ASSERT_EQ(staged.code, 0) << std::string(staged.message.ptr ? staged.message.ptr : "", staged.message.len);
  error_set::free_error_record(staged);
  (void)call.run(base::drain_background_tasks());

  auto revision = call.with_repository<std::optional<state::Hash32>>(
      work, [](SharedRepository repo) -> asio::awaitable<std::optional<state::Hash32>> {
        commit::CommitRequest request;
        request.message = "first";
        auto committed = co_await commit::run_commit_in_filesystem_operation(
            repo, request, commit::default_commit_steps(commit::commit_tree_pipeline(commit::commit_deletions)));
        if (!committed) {
          ADD_FAILURE() << committed.error().display();
          co_return std::nullopt;
        }
        co_return *committed;
      });
  ASSERT_TRUE(revision);

  // A second working copy of the same repository, on the same shared store.
  const std::string id_bytes = vossel::testing::read_file(work / ".vossel" / "id");
  RepositoryId id{};
  std::copy(id_bytes.begin(), id_bytes.end(), id.begin());
  const fs::path second = call.dir / "second";
  fs::create_directories(second);
  auto settings = call.run(load_repository_config_in(work / ".vossel"));
  ASSERT_TRUE(settings);
  auto mounted = call.run([&]() -> asio::awaitable<std::optional<std::pair<std::string, std::size_t>>> {
    auto token = co_await acquire_repository_write_token(second);
    InstanceMountRequest request{second, id, branch::derive_branch_id_from_name("main"), "main", *settings, false};
    auto handle = co_await create_instance_mount(std::move(request), token);
    if (!handle) {
      ADD_FAILURE() << handle.error().display();
      co_return std::nullopt;
    }
    auto address = co_await load_repository_metadata(**handle);
    if (!address) co_return std::nullopt;
    auto record = co_await read_repository_metadata(**handle, *address);
    auto listed = co_await list_instances(**handle);
    if (!record || !listed) co_return std::nullopt;
    co_return std::make_pair(record->name, listed->size());
  }());
  ASSERT_TRUE(mounted);
  EXPECT_EQ(mounted->first, "team/e2e");
  EXPECT_EQ(mounted->second, 2u);
  (void)call.run(base::drain_background_tasks());
  (void)call.events();

  // The dump lists exactly the committed tree.
  auto dumped = call.run(dump(VosselRepositoryDumpArgs{error_set::to_lower_hex(revision->data(), 32), {}, 0}, second));
  ASSERT_TRUE(dumped.ok()) << dumped.message.value_or("");
  std::set<std::string> paths;
  std::vector<std::uint32_t> kinds;
  for (const auto& e : call.events()) {
    kinds.push_back(e.kind);
    if (auto node = e.payload_as<storage::StateDumpNodeEvent>()) paths.insert(std::string(node->path.view()));
  }
  EXPECT_EQ(paths, (std::set<std::string>{"a.txt", "dir/", "dir/b.txt"}));
  ASSERT_GE(kinds.size(), 4u);
  EXPECT_EQ(kinds.front(), kDumpStartedEvent);
  EXPECT_EQ(kinds[1], kDumpHeaderEvent);
  EXPECT_EQ(kinds[kinds.size() - 2], kDumpFinishedEvent);
  EXPECT_EQ(kinds.back(), kCallOutcomeEvent);
  (void)call.run(base::drain_background_tasks());
}

}  // namespace
}  // namespace vossel::repository
