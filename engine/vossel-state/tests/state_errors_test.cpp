/*
 * Checks that a typed state error can be turned into an erased, traced error and recovered with
 * its kind, payload, text and trace length. An erased error of another origin must come back
 * through the error side of the result, and two fixed messages are pinned.
 */
#include "vossel/state/state_errors.hpp"

#include <gtest/gtest.h>

namespace vossel::state {
namespace {

TEST(StateErrors, KindsAndFramesSurviveADynamicRoundTrip) {
  StateErrorSet raised = StateErrorSet::make(error_set::NodeNotFound{});
  raised = std::move(raised).context("relocating a node");
  // Counted before the next line moves the error away, so the later comparison shows that the
  // round trip neither drops nor adds a frame.
  const std::size_t frames = raised.trace().locations.size();
  auto back = downcast_into_state_error_set(engine_error_to_traced_dyn(std::move(raised)));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->is<error_set::NodeNotFound>());
  EXPECT_EQ(back->trace().locations.size(), frames);

  auto hierarchy = StateErrorSet::make(error_set::InvalidNodeHierarchy{5, 6, 7});
  auto again = downcast_into_state_error_set(engine_error_to_traced_dyn(std::move(hierarchy)));
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->is<error_set::InvalidNodeHierarchy>());
  // Of the values 5, 6 and 7 the last lands in actual_parent, so this shows that the payload
  // survives and not just the kind.
  EXPECT_EQ(again->get_if<error_set::InvalidNodeHierarchy>()->inner.actual_parent, 7u);

  auto internal = downcast_into_state_error_set(engine_error_to_traced_dyn(internal_error("Invalid node")));
  ASSERT_TRUE(internal);
  EXPECT_EQ(internal->display(), "Invalid node");
}

TEST(StateErrors, ForeignErrorsComeBackUnchanged) {
  error_set::ErasedTraced foreign{error_set::make_message_error("disk on fire"), false,
                                  error_set::Trace::starting_with(error_set::Location::here())};
  auto result = downcast_into_state_error_set(std::move(foreign));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error->display(), "disk on fire");
}

TEST(StateErrors, FixedTexts) {
  EXPECT_EQ(StateErrorSet::make(error_set::SlowDown{}).display(), "Store overloaded, slow down");
  EXPECT_NE(StateErrorSet::make(error_set::MissingIdentity{}).display().find(".vossel/config.toml"),
            std::string::npos);
}

}  // namespace
}  // namespace vossel::state
