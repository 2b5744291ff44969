/*
 * Checks which engine operation settles a conflict for the chosen side, which one follows when the
 * engine refuses the first, and when the refreshed changes are published. The fake resolver
 * supplies the working-copy status that the choice rests on and records the operations tried. The
 * loads answer with empty data, so the refresh after a resolve succeeds and the outcome depends on
 * the resolver. A listener on the service state shows whether the refresh was signalled.
 */
#include "tw2/vossel_service/conflict_resolution.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "tw2/testing/temp_dir.hpp"

namespace tw2::vossel_service {
namespace {

// Answers each load with an empty success, so an error in a result can come from the resolver
// alone.
class ResolveLoads : public VosselLoadProviders {
 public:
  asio::awaitable<std::expected<VosselStatus, vcs::VcsError>> status(bool) override { co_return VosselStatus{}; }
  asio::awaitable<std::expected<std::vector<RecordedFile>, vcs::VcsError>> dump() override {
    co_return std::vector<RecordedFile>{};
  }
  asio::awaitable<std::expected<std::vector<std::string>, vcs::VcsError>> hash(std::vector<std::string>) override {
    co_return std::vector<std::string>{};
  }
  asio::awaitable<std::expected<std::vector<vossel::DumpEntry>, vcs::VcsError>> listing(std::optional<std::string>) override {
    co_return std::vector<vossel::DumpEntry>{};
  }
  asio::awaitable<std::expected<std::vector<VosselRevisionEntry>, vcs::VcsError>> history(
      std::optional<std::string>, std::map<std::string, std::string>, std::uint32_t) override {
    co_return std::vector<VosselRevisionEntry>{};
  }
  asio::awaitable<std::expected<std::vector<VosselBranchSummary>, vcs::VcsError>> branch_list() override {
    co_return std::vector<VosselBranchSummary>{};
  }
  asio::awaitable<std::expected<void, vcs::VcsError>> reload_branches(VosselService& service) override {
    service.state().branches.update_if_changed({});
    co_return std::expected<void, vcs::VcsError>{};
  }
};

class FakeResolver : public ConflictProvider {
 public:
  // The choice depends on three fields here: the current revision, the merged revision and whether
  // a merge is in progress.
  VosselStatus status;
  std::set<ResolveOperation> invalid;  // answered with "Invalid merge type"
  bool cancelled = false;              // every resolve answered Cancelled
  std::vector<std::string> ran;
  asio::awaitable<std::expected<VosselStatus, vcs::VcsError>> working_copy_status() override { co_return status; }
  asio::awaitable<std::expected<void, vcs::VcsError>> resolve(ResolveOperation op, std::vector<std::string>) override {
    // Noted before any answer is given, so refused and cancelled operations appear in the list
    // too.
    ran.emplace_back(resolve_operation_name(op));
    // A refusal is an internal error told apart by its text, not by an error type of its own.
    if (invalid.contains(op)) co_return std::unexpected(vcs::VcsError::internal("resolve: Invalid merge type"));
    if (cancelled) co_return std::unexpected(vcs::VcsError(vcs::vcs_errors::Cancelled{}));
    co_return std::expected<void, vcs::VcsError>{};
  }
};

TEST(ConflictResolution, TheOperationThatApplies) {
  const std::string current(64, 'a'), other(64, 'b');
  // One row gives the state of the working copy, the side asked for (theirs or mine), the
  // operations to refuse and the names expected to run, in order.
  struct Case {
    const char* name;
    bool revert_active;
    bool merge;
    std::string merged;
    bool theirs;
    std::set<ResolveOperation> invalid;
    std::vector<std::string> ran;
  };
  // A waiting revert comes first, even with a merge in progress, and its sides are not exchanged
  // although merged equals current. In a merge the two revisions are compared: when they are
  // equal, asking for mine runs merge-resolve-theirs; when they differ, mine stays mine. Without a
  // merge the choice starts at the cherry-pick. A refused operation hands over to the next in the
  // order merge, cherry-pick, revert, with the side kept.
  const Case cases[] = {
      {"revert waits", true, true, current, true, {}, {"revert-resolve-theirs"}},
      {"merged is current: sides exchanged", false, true, current, false, {}, {"merge-resolve-theirs"}},
      {"merged differs", false, true, other, false, {}, {"merge-resolve-mine"}},
      {"no merge: cherry-pick", false, false, other, false, {}, {"cherry-pick-resolve-mine"}},
      {"merge refused: cherry-pick", false, true, other, true, {ResolveOperation::MergeTheirs},
       {"merge-resolve-theirs", "cherry-pick-resolve-theirs"}},
      {"cherry-pick refused: revert", false, false, other, false, {ResolveOperation::CherryPickMine},
       {"cherry-pick-resolve-mine", "revert-resolve-mine"}},
  };
  for (const Case& c : cases) {
    tw2::testing::TempDir dir;
    VosselService service(std::make_shared<VosselState>(dir.path()), nullptr);
    std::vector<std::uint8_t> published;
    // The span does not own its bytes, so they are copied out. assign replaces the earlier
    // content, so the last signal is what remains.
    service.state().set_change_listener([&](std::span<const std::uint8_t> s) { published.assign(s.begin(), s.end()); });
    if (c.revert_active) service.set_active_op({ActiveOp::Kind::Revert, "x", "y"});
    FakeResolver resolver;
    resolver.status.revision = current;
    resolver.status.revision_merged = c.merged;
    resolver.status.merge_in_progress = c.merge;
    resolver.invalid = c.invalid;
    ResolveLoads loads;
    asio::io_context io;
    auto f = asio::co_spawn(io, resolve_conflicts_with_side(service, resolver, loads, {"a.txt"}, c.theirs),
                            asio::use_future);
    io.run();
    ASSERT_TRUE(f.get().has_value()) << c.name;
    EXPECT_EQ(resolver.ran, c.ran) << c.name;
    EXPECT_EQ(published, std::vector<std::uint8_t>{1}) << c.name;
    // Whatever guard the call took must be released by its end, or later operations would find the
    // service still held.
    EXPECT_EQ(service.guard_provider().alive(), 0u);
  }
}

TEST(ConflictResolution, AFailedResolvePublishesNothing) {
  tw2::testing::TempDir dir;
  VosselService service(std::make_shared<VosselState>(dir.path()), nullptr);
  bool published = false;
  service.state().set_change_listener([&](std::span<const std::uint8_t>) { published = true; });
  FakeResolver resolver;
  resolver.status.revision = std::string(64, 'a');
  resolver.status.revision_merged = std::string(64, 'b');
  resolver.status.merge_in_progress = true;
  // The merge and its fallback are both refused. The list of operations run shows that the search
  // stops there: a revert is not tried after a merge, although it would have been accepted.
  resolver.invalid = {ResolveOperation::MergeMine, ResolveOperation::CherryPickMine};
  ResolveLoads loads;
  asio::io_context io;
  auto f = asio::co_spawn(io, resolve_conflicts_with_side(service, resolver, loads, {"a.txt"}, false), asio::use_future);
  // Runs on the same io_context and reads the same status, so it answers true whatever becomes of
  // the resolve.
  auto m = asio::co_spawn(io, merge_in_progress(resolver), asio::use_future);
  io.run();
  EXPECT_FALSE(f.get().has_value());
  EXPECT_EQ(resolver.ran, (std::vector<std::string>{"merge-resolve-mine", "cherry-pick-resolve-mine"}));
  EXPECT_FALSE(published);
  EXPECT_TRUE(m.get().value());
}

// The engine finishes a resolve it was asked to cancel: the call answers
// Cancelled, and the shown changes still follow what the resolve left.
TEST(ConflictResolution, ACancelledResolveStillRefreshesTheChanges) {
  tw2::testing::TempDir dir;
  VosselService service(std::make_shared<VosselState>(dir.path()), nullptr);
  std::vector<std::uint8_t> published;
  service.state().set_change_listener([&](std::span<const std::uint8_t> s) { published.assign(s.begin(), s.end()); });
  FakeResolver resolver;
  resolver.status.revision = std::string(64, 'a');
  resolver.status.revision_merged = std::string(64, 'b');
  resolver.status.merge_in_progress = true;
  // The set of refused operations stays empty, so the first operation reaches the Cancelled
  // answer.
  resolver.cancelled = true;
  ResolveLoads loads;
  asio::io_context io;
  auto f = asio::co_spawn(io, resolve_conflicts_with_side(service, resolver, loads, {"a.txt"}, false), asio::use_future);
  io.run();
  auto result = f.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is<vcs::vcs_errors::Cancelled>());
  // The signal arrives although the caller gets an error, so a failed result does not by itself
  // mean that nothing was published.
  EXPECT_EQ(published, std::vector<std::uint8_t>{1});
}

}  // namespace
}  // namespace tw2::vossel_service
