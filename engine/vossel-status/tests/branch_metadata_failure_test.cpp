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

// A branch whose metadata record names a block the store does not hold,
// or whose record is cleared (the branch has no metadata), fails the status
// with "loading branch metadata", sync point asked or not, before the
// revision event: neither passes for a branch without a name or parent.
TEST_F(BranchMetadataFailure, UnreadableOrMissingBranchMetadataFailsTheStatusBeforeTheRevisionEvent) {
  const struct {
    const char* name;
    state::Hash32 record;
  } cases[] = {
      {"unreadable block", state::Hash32{0xDE, 0xAD, 0xBE, 0xEF}},
      {"cleared record", state::Hash32{}},
  };
  const auto branch_id = call.with_repository<std::optional<branch::BranchId>>(
      work, [&](SharedRepository repo) -> asio::awaitable<std::optional<branch::BranchId>> {
        auto info = co_await repository::read_instance_branch_info(*repo, repo->ids.instance);
        co_return info ? std::optional(info->branch) : std::nullopt;
      });
  ASSERT_TRUE(branch_id);
  for (const auto& c : cases) {
    const bool broken = call.with_repository<bool>(work, [&](SharedRepository repo) -> asio::awaitable<bool> {
      branch::RepositoryHandle handle;
      handle.id = repo->id();
      handle.access = repo->access;
      handle.mutable_store = repo->record->stores.mutable_store;
      auto stored = co_await branch::store_branch_record(handle, branch::kBranchMetadataRecord, *branch_id, c.record);
      co_return stored.has_value();
    });
    ASSERT_TRUE(broken) << c.name;
    for (const bool sync_point : {false, true}) {
      (void)call.events();
      VosselRepositoryStatusArgs args;
      args.revision_only = true;
      args.sync_point = sync_point;
      auto outcome = call.run(status(work, args));
      EXPECT_FALSE(outcome.ok()) << c.name << ", sync point " << sync_point;
      bool framed = false;
      for (const auto& frame : outcome.trace)
        framed = framed || (frame.context && *frame.context == "loading branch metadata");
      EXPECT_TRUE(framed) << c.name << ", sync point " << sync_point << ": " << outcome.message.value_or("");
      std::size_t revision_events = 0;
      for (const auto& e : call.events()) revision_events += e.kind == kStatusRevisionEvent ? 1 : 0;
      EXPECT_EQ(revision_events, 0u) << c.name << ", sync point " << sync_point;
    }
  }
}

}  // namespace branch_metadata_failure_test
}  // namespace vossel::status
