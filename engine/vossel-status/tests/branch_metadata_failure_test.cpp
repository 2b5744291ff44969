#include "vossel/status/repository_status.hpp"

#include "status_fixture.hpp"
#include "vossel/branch/branch_latest.hpp"
#include "vossel/branch/branch_records.hpp"
#include "vossel/repository/instances.hpp"

namespace vossel::status {
namespace branch_metadata_failure_test {

using repository::SharedRepository;

struct BranchMetadataFailure : test::CommittedWorkingCopy {
  void SetUp() override { commit_files({{"keep.txt", "keep"}}); }
};

// A branch whose metadata record names a block the store does not hold
// fails the status with "loading branch metadata", sync point asked or
// not, before the revision event.
TEST_F(BranchMetadataFailure, UnreadableBranchMetadataFailsTheStatusBeforeTheRevisionEvent) {
  const bool broken = call.with_repository<bool>(work, [&](SharedRepository repo) -> asio::awaitable<bool> {
    const auto info = co_await repository::load_instance_branch_info(*repo, repo->ids.instance);
    branch::RepositoryHandle handle;
    handle.id = repo->id();
    handle.access = repo->access;
    handle.mutable_store = repo->record->stores.mutable_store;
    auto stored = co_await branch::store_branch_record(handle, branch::kBranchMetadataRecord, info.branch,
                                                       state::Hash32{0xDE, 0xAD, 0xBE, 0xEF});
    co_return stored.has_value();
  });
  ASSERT_TRUE(broken);
  for (const bool sync_point : {false, true}) {
    VosselRepositoryStatusArgs args;
    args.revision_only = true;
    args.sync_point = sync_point;
    auto outcome = call.run(status(work, args));
    EXPECT_FALSE(outcome.ok()) << "sync point " << sync_point;
    bool framed = false;
    for (const auto& frame : outcome.trace)
      framed = framed || (frame.context && *frame.context == "loading branch metadata");
    EXPECT_TRUE(framed) << "sync point " << sync_point << ": " << outcome.message.value_or("");
    std::size_t revision_events = 0;
    for (const auto& e : call.events()) revision_events += e.kind == kStatusRevisionEvent ? 1 : 0;
    EXPECT_EQ(revision_events, 0u) << "sync point " << sync_point;
  }
}

}  // namespace branch_metadata_failure_test
}  // namespace vossel::status
