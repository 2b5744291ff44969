// The link and merge steps over a real working folder and the native
// provider; the merge and link computations they bracket are the callers'.

#include "vossel/realize/link_merge_steps.hpp"

#include <gtest/gtest.h>

#include "change_list_fixture.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::realize {
namespace {

using scan::test::put;
namespace act = state::change_action;
namespace cf = state::change_flags;

// The native provider, counting the operations it starts.
class CountingProvider final : public working_copy::OsFilesystemProvider {
 public:
  using OsFilesystemProvider::OsFilesystemProvider;
  asio::awaitable<working_copy::StartedOperation> start_filesystem_operation() const override {
    // Counts before the base call, so an attempt that fails is counted as well. The override is
    // const, which is why both fields are mutable.
    ++starts;
    auto started = co_await OsFilesystemProvider::start_filesystem_operation();
    // Sharing ownership keeps the operation alive after the bracket has let go of it, so a test
    // can still read its finalized flag. A failed start leaves the previous value in place.
    if (started) last = *started;
    co_return started;
  }
  mutable int starts = 0;
  mutable std::shared_ptr<working_copy::FilesystemOperation> last;
};

// Reads the last trace frame only. No frames, or a last frame without context, gives an empty
// string, so a comparison with the expected text fails instead of dereferencing nothing.
std::string newest_context(const error_set::RealizeError& error) {
  const auto& frames = error.trace().locations;
  return frames.empty() || !frames.back().context ? std::string() : std::string(*frames.back().context);
}

class LinkMergeStepsTest : public test::ChangeListFixture {
 protected:
  // GoogleTest constructs a new fixture for each test, so the count starts at zero in every one.
  std::shared_ptr<CountingProvider> provider = std::make_shared<CountingProvider>(work.string());

  // Each call makes a new native operation, so successive verifications in one test share the
  // probe but no operation.
  LinkedWorkingCopy working_copy(const state::SharedState& current) {
    LinkedWorkingCopy w;
    w.operation = working_copy::FilesystemOperation::native(work.string());
    w.probe = probe;
    w.current = root_mapping(current);
    return w;
  }

  static state::NodeChange flagged(std::uint16_t flags) {
    state::NodeChange c;
    c.flags = flags;
    return c;
  }
};

TEST_F(LinkMergeStepsTest, LinkChangesAreVerifiedWithTheLinkSettings) {
  build_tree({{"a", "alpha"}, {"b", "bravo"}, {"c", "charlie"}});
  const auto current = open_base();
  const auto target = open(build({{"a", "alpha 2"}, {"b", "bravo 2"}, {"c", "charlie 2"}}, work, false));
  vossel::testing::LogCapture log(base::kLogTrace, kLinkLogTarget);

  auto empty = std::make_shared<const state::ChangeList>();
  auto same = call.run(verify_link_changes_with_local_file_system({}, empty, working_copy(current), false));
  ASSERT_TRUE(same);
  // Compares pointers: an empty list comes back as the very same object, and the next check shows
  // that nothing is logged for it.
  EXPECT_EQ(same->get(), empty.get());
  EXPECT_TRUE(log.lines().empty());

  // The entries are given as c, a, b and only the size of the result is checked, so this test
  // settles nothing about the order of the verified list.
  auto list = std::make_shared<state::ChangeList>(changes({Wanted{act::Keep, current, "c", target, "c"},
                                                          Wanted{act::Keep, current, "a", target, "a"},
                                                          Wanted{act::Keep, current, "b", target, "b"}}));
  auto verified = call.run(verify_link_changes_with_local_file_system({}, list, working_copy(current), false));
  ASSERT_TRUE(verified) << verified.error().display();
  EXPECT_EQ((*verified)->size(), 3u);
  EXPECT_TRUE(log.contains(base::kLogWarn, "Verifying 3 link changes with local file system"));

  // Local edits are never kept for a link: the edit refuses the whole list.
  put(work / "b", "bravo, mine");
  // The same list passed a moment ago; the edit of b on disk is the only difference, so one edited
  // file out of three is enough to refuse.
  auto refused = call.run(verify_link_changes_with_local_file_system({}, list, working_copy(current), false));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<error_set::LocalModifications>());
  EXPECT_EQ(newest_context(refused.error()), "Failed verifying local file system");
}

TEST_F(LinkMergeStepsTest, VerifiedMergeLosesOnlyTheVerificationMarks) {
  MergeStep step;
  step.changes = {flagged(cf::LocalMode | cf::Modify), flagged(cf::HoldsContent | cf::Staged), flagged(cf::Merge)};
  // The first member is the incoming side and the second the local one. Both carry LocalMode here,
  // so the checks below can tell which side is cleared.
  step.conflicts = {MergeEntry{flagged(cf::LocalMode | cf::Conflict), flagged(cf::LocalMode | cf::HoldsContent)}};
  auto details = std::make_shared<const int>(7);
  step.details = details;

  MergeStepCalls calls;
  // Holds its own copy of step and returns a copy of that, so the flags set above stay as they
  // were.
  calls.compute = [step]() -> asio::awaitable<RealizeResult<MergeStep>> { co_return step; };
  calls.verify = [](std::shared_ptr<working_copy::FilesystemOperation> operation,
                    MergeStep&) -> asio::awaitable<RealizeResult<void>> {
    EXPECT_FALSE(operation->finalized.load());
    co_return RealizeResult<void>{};
  };
  auto out = call.run(prepare_verified_merge(provider, std::move(calls)));
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->changes[0].flags, cf::Modify);
  EXPECT_EQ(out->changes[1].flags, cf::Staged);
  EXPECT_EQ(out->changes[2].flags, cf::Merge);
  // The incoming side of a conflict keeps its LocalMode mark; the local side goes from LocalMode
  // and HoldsContent to 0.
  EXPECT_EQ(out->conflicts[0].incoming.flags, cf::LocalMode | cf::Conflict);
  EXPECT_EQ(out->conflicts[0].local.flags, 0);
  // The same pointer must come out: the details are passed through, not rebuilt.
  EXPECT_EQ(out->details.get(), details.get());
  EXPECT_EQ(provider->starts, 1);
  // Verification saw the operation still open; by the time the result is returned it has to be
  // finalized.
  EXPECT_TRUE(provider->last->finalized.load());
}

TEST_F(LinkMergeStepsTest, BracketFailuresAsTheCallersSeeThem) {
  // Returns a void result, so callables with another value type take its error and wrap it in
  // their own result.
  const auto fails = []() -> RealizeResult<void> {
    return std::unexpected(error_set::realize_error_message("step failed"));
  };
  // A failed computation starts no operation.
  MergeStepCalls no_merge;
  // No verify is set, since a failed compute has to end the bracket before verification. Capturing
  // by reference is fine because run returns only when the coroutine has finished.
  no_merge.compute = [&]() -> asio::awaitable<RealizeResult<MergeStep>> {
    co_return std::unexpected(fails().error());
  };
  EXPECT_FALSE(call.run(prepare_verified_merge(provider, no_merge)));
  EXPECT_EQ(provider->starts, 0);

  // The body finishes the operation itself, so the bracket's finish fails:
  // a failing body's error wins; after a good body the finish error shows.
  for (const bool body_fails : {true, false}) {
    MergeStepCalls calls;
    calls.compute = []() -> asio::awaitable<RealizeResult<MergeStep>> { co_return MergeStep{}; };
    calls.verify = [&](std::shared_ptr<working_copy::FilesystemOperation> operation,
                       MergeStep&) -> asio::awaitable<RealizeResult<void>> {
      (void)co_await working_copy::finish_filesystem_operation(std::move(operation));
      // Reached only after the operation has been finished, so in both passes the bracket's own
      // finish comes second.
      if (body_fails) co_return fails();
      co_return RealizeResult<void>{};
    };
    auto out = call.run(prepare_verified_merge(provider, calls));
    ASSERT_FALSE(out);
    if (body_fails) {
      EXPECT_NE(out.error().display().find("step failed"), std::string::npos) << out.error().display();
    } else {
      EXPECT_EQ(newest_context(out.error()), "Failed to finish filesystem operation");
    }
  }

  // A failed link sync starts nothing; a failed realization still finishes.
  LinkUpdateCalls link;
  link.sync_target = [&]() -> asio::awaitable<RealizeResult<std::shared_ptr<const void>>> {
    co_return std::unexpected(fails().error());
  };
  // Both passes of the loop got as far as starting an operation, so the count has to be cleared
  // before zero can be expected again.
  provider->starts = 0;
  EXPECT_FALSE(call.run(update_link_in_filesystem_operation(provider, link)));
  EXPECT_EQ(provider->starts, 0);

  link.sync_target = []() -> asio::awaitable<RealizeResult<std::shared_ptr<const void>>> {
    // The synced target travels as a pointer to const void; realize has to cast it back to the
    // type stored here, const int.
    co_return std::make_shared<const int>(1);
  };
  link.realize = [&](std::shared_ptr<working_copy::FilesystemOperation>,
                     std::shared_ptr<const void> synced) -> asio::awaitable<RealizeResult<void>> {
    EXPECT_EQ(*std::static_pointer_cast<const int>(synced), 1);
    co_return fails();
  };
  EXPECT_FALSE(call.run(update_link_in_filesystem_operation(provider, link)));
  // The failed sync added nothing to the cleared count, so this one start belongs to the
  // realization that failed.
  EXPECT_EQ(provider->starts, 1);
  EXPECT_TRUE(provider->last->finalized.load());
}

}  // namespace
}  // namespace vossel::realize
