#include "vossel/repository/call_cancellation.hpp"

#include <gtest/gtest.h>

#include "repository_fixture.hpp"

namespace vossel::repository {
namespace {

TEST(CallCancellation, TheTokenAttachedToTheCallsContextReachesItsTasks) {
  test::RepositoryCall call;
  base::CancelSource source;
  attach_call_cancellation(call.call.context, source.token());
  auto seen = call.run([]() -> asio::awaitable<base::CancelToken> { co_return current_call_cancellation(); }());
  EXPECT_TRUE(seen.can_be_cancelled());
  EXPECT_FALSE(seen.is_cancelled());
  source.cancel();
  EXPECT_TRUE(seen.is_cancelled());

  // A copy made for a part of the call finds the call's token.
  auto part = std::make_shared<storage::ExecutionContext>(*call.call.context);
  part->copied_from = storage::call_record_key(*call.call.context);
  EXPECT_TRUE(call_cancellation(part).is_cancelled());

  // Another context, or none, has no cancellation.
  auto other = std::make_shared<storage::ExecutionContext>();
  EXPECT_FALSE(call_cancellation(other).can_be_cancelled());
  EXPECT_FALSE(call_cancellation(nullptr).can_be_cancelled());
  EXPECT_FALSE(current_call_cancellation().can_be_cancelled());

  // A second attach replaces the first.
  base::CancelSource second;
  attach_call_cancellation(call.call.context, second.token());
  EXPECT_FALSE(call_cancellation(call.call.context).is_cancelled());
}

TEST(CallCancellation, AContextThatIsGoneLeavesNothingForALaterOne) {
  base::CancelSource source;
  source.cancel();
  // Many short-lived contexts: later ones, even at a reused address, see
  // none of the earlier tokens.
  for (int i = 0; i < 500; ++i) {
    auto context = std::make_shared<storage::ExecutionContext>();
    EXPECT_FALSE(call_cancellation(context).can_be_cancelled()) << i;
    attach_call_cancellation(context, source.token());
    EXPECT_TRUE(call_cancellation(context).is_cancelled()) << i;
  }
}

}  // namespace
}  // namespace vossel::repository
