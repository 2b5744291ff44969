/*
 * Checks the small conversions that context steps rest on. An error set is erased to a common
 * form, coerce_error tries to rebuild the held kind in another set, and on a mismatch it hands the
 * erased error back so that wrap_internal_error can make an Internal of it.
 */
#include "vossel/error_set/context_conversions.hpp"

#include <gtest/gtest.h>

namespace vossel::error_set {
namespace {

TEST(ContextConversions, EraseThenCoerceKeepsKindAndTrace) {
  BranchError error = BranchError::make(BranchNotFound{"main"});
  error.push_frame(Location::with_context("listing"));
  ErasedTraced erased = erase_error(std::move(error));
  EXPECT_FALSE(erased.from_internal);
  EXPECT_EQ(erased.error->display(), "branch not found: main");
  auto merged = coerce_error<MergeError>(std::move(erased));
  ASSERT_TRUE(merged.has_value());
  ASSERT_TRUE(merged->is<BranchNotFound>());
  EXPECT_EQ(merged->get_if<BranchNotFound>()->inner.branch, "main");
  // make and push_frame gave one frame each; the round trip neither adds nor loses any.
  EXPECT_EQ(merged->trace().locations.size(), 2u);
}

TEST(ContextConversions, NoMatchGivesTheErrorBackForTheInternalWrap) {
  ErasedTraced erased = erase_error(StateError::make(BranchNotFound{"main"}));
  auto coerced = coerce_error<MountError>(std::move(erased));
  ASSERT_FALSE(coerced.has_value());
  // The unmatched error is moved out of the failed result, so its text and single frame reach the
  // wrapper intact.
  MountError wrapped = wrap_internal_error<MountError>(std::move(coerced).error());
  ASSERT_TRUE(wrapped.is<Internal>());
  EXPECT_EQ(wrapped.display(), "branch not found: main");
  EXPECT_EQ(wrapped.trace().locations.size(), 1u);
}

TEST(ContextConversions, InternalNeverCoercesAndKeepsItsSourceWhenWrapped) {
  const SharedDynError source = make_message_error("gone");
  ErasedTraced erased = erase_error(StateError::internal(source));
  EXPECT_TRUE(erased.from_internal);
  // Fails even for the set it came from, since from_internal rules out a match. Wrapping then
  // reuses the source pointer instead of nesting a second Internal.
  auto coerced = coerce_error<StateError>(std::move(erased));
  ASSERT_FALSE(coerced.has_value());
  const PathError wrapped = wrap_internal_error<PathError>(std::move(coerced).error());
  EXPECT_EQ(wrapped.get_if<Internal>()->inner.source, source);
}

// Works on the set as a whole, without the caller naming the held variant.
TEST(ContextConversions, PushFrameReachesWhicheverVariantIsHeld) {
  MountError busy = MountError::make(MountsBusy{{"/a"}});
  push_frame_onto_error(busy, Location::with_context("Failed to mount"));
  EXPECT_EQ(trace_of(busy).locations.size(), 2u);
  EXPECT_EQ(*trace_of(busy).locations.back().context, "Failed to mount");
}

}  // namespace
}  // namespace vossel::error_set
