#include "vossel/error_set/traced_error.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "vossel/error_set/error_kind.hpp"
#include "vossel/error_set/error_sets.hpp"

namespace vossel::error_set {
namespace {

TEST(TracedError, FreshErrorHasOneFrameWithoutContext) {
  const auto line = std::source_location::current().line() + 1;
  Traced<NodeNotFound> traced = new_traced(NodeNotFound{});
  ASSERT_EQ(traced.trace.locations.size(), 1u);
  EXPECT_EQ(traced.trace.locations[0].line, line);
  EXPECT_NE(std::string(traced.trace.locations[0].file).find("traced_error_test.cpp"), std::string::npos);
  EXPECT_EQ(traced.trace.locations[0].context, nullptr);
  EXPECT_FALSE(traced.trace.overflow);
  EXPECT_GE(traced.trace.locations.capacity(), kInitialTraceFrames);
  EXPECT_EQ(traced.display(), "Node not found");
  EXPECT_EQ(traced.source(), nullptr);
}

TEST(TracedError, WrappedForeignErrorDisplaysMessageThenForeignText) {
  Traced<Internal> traced = wrap_foreign(make_message_error("disk on fire"), "reading pack");
  ASSERT_EQ(traced.trace.locations.size(), 1u);
  ASSERT_NE(traced.trace.locations[0].context, nullptr);
  EXPECT_EQ(*traced.trace.locations[0].context, "reading pack");
  EXPECT_EQ(traced.display(), "reading pack: disk on fire");
  ASSERT_NE(traced.source(), nullptr);
  EXPECT_EQ(traced.source()->display(), "disk on fire");
}

TEST(TracedError, TraceKeepsTheSixteenNewestFrames) {
  Traced<NodeNotFound> traced = new_traced(NodeNotFound{});
  for (int i = 1; i <= 16; ++i) {
    push_trace_frame(traced.trace, Location{"f.cpp", static_cast<std::uint32_t>(i), 1, nullptr});
  }
  ASSERT_EQ(traced.trace.locations.size(), 16u);
  EXPECT_TRUE(traced.trace.overflow);
  EXPECT_EQ(traced.trace.locations.front().line, 1u);  // the creation frame went first
  EXPECT_EQ(traced.trace.locations.back().line, 16u);
  for (int i = 17; i <= 40; ++i) {
    push_trace_frame(traced.trace, Location{"f.cpp", static_cast<std::uint32_t>(i), 1, nullptr});
    ASSERT_EQ(traced.trace.locations.size(), 16u);
    ASSERT_TRUE(traced.trace.overflow);
  }
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(traced.trace.locations[i].line, 25u + i);
}

TEST(TracedError, FifteenPushesDoNotOverflow) {
  Traced<NodeNotFound> traced = new_traced(NodeNotFound{});
  for (int i = 0; i < 15; ++i) push_trace_frame(traced.trace, Location::here());
  EXPECT_EQ(traced.trace.locations.size(), 16u);
  EXPECT_FALSE(traced.trace.overflow);
}

TEST(TracedError, InternalDisplayUsesNewestContext) {
  struct Case {
    std::vector<const char*> contexts;  // nullptr: a frame without context
    std::string expected;
  };
  const Case cases[] = {
      {{}, "boom"},
      {{nullptr, nullptr}, "boom"},
      {{"older", "newer"}, "newer: boom"},
      {{"older", nullptr}, "older: boom"},
      {{"older", ""}, ": boom"},  // an empty context still counts
  };
  for (const Case& c : cases) {
    Traced<Internal> traced = new_traced(Internal{make_message_error("boom")});
    for (const char* ctx : c.contexts) {
      push_trace_frame(traced.trace, ctx ? Location::with_context(ctx) : Location::here());
    }
    EXPECT_EQ(traced.display(), c.expected);
  }
}

TEST(TracedError, CopiedTraceSharesContextTexts) {
  Traced<Internal> traced = wrap_foreign(make_message_error("x"), "ctx");
  push_trace_frame(traced.trace, Location::here());
  const Trace copy = traced.trace.copy();
  ASSERT_EQ(copy.locations.size(), 2u);
  EXPECT_EQ(copy.locations.capacity(), 2u);
  EXPECT_EQ(copy.locations[0].context.get(), traced.trace.locations[0].context.get());
  EXPECT_EQ(copy.locations[0].context.use_count(), 2);
  EXPECT_EQ(copy.overflow, traced.trace.overflow);
}

TEST(TracedError, ContextTextIsFreedWithItsLastHolder) {
  std::weak_ptr<const std::string> weak;
  {
    Traced<Internal> first = wrap_foreign(make_message_error("x"), "shared ctx");
    weak = first.trace.locations[0].context;
    {
      Trace second = first.trace.copy();
      EXPECT_EQ(weak.use_count(), 2);
    }
    EXPECT_EQ(weak.use_count(), 1);
    EXPECT_EQ(*weak.lock(), "shared ctx");
  }
  EXPECT_TRUE(weak.expired());
}

TEST(TracedError, DebugFormOfAFreshError) {
  const auto line = std::source_location::current().line() + 1;
  StateError error = StateError::make(NodeNotFound{});
  const std::string file = std::source_location::current().file_name();
  const std::string column = std::to_string(error.trace().locations[0].column);
  EXPECT_EQ(error.debug(),
            "NodeNotFound(Traced { inner: NodeNotFound, trace: Trace { locations: [Location { file: \"" + file +
                "\", line: " + std::to_string(line) + ", column: " + column +
                ", context: None }], overflow: false } })");
}

TEST(TracedError, AlternateDebugFormPutsOneFieldPerLine) {
  Traced<BranchNotFound> traced{BranchNotFound{"main"}, Trace::starting_with(Location{"a.cpp", 3, 4, nullptr})};
  push_trace_frame(traced.trace, Location{"b.cpp", 5, 6, std::make_shared<const std::string>("step")});
  EXPECT_EQ(traced.debug(true),
            "Traced {\n"
            "    inner: BranchNotFound {\n"
            "        branch: \"main\",\n"
            "    },\n"
            "    trace: Trace {\n"
            "        locations: [\n"
            "            Location {\n"
            "                file: \"a.cpp\",\n"
            "                line: 3,\n"
            "                column: 4,\n"
            "                context: None,\n"
            "            },\n"
            "            Location {\n"
            "                file: \"b.cpp\",\n"
            "                line: 5,\n"
            "                column: 6,\n"
            "                context: Some(\n"
            "                    \"step\",\n"
            "                ),\n"
            "            },\n"
            "        ],\n"
            "        overflow: false,\n"
            "    },\n"
            "}");
}

TEST(TracedError, DebugTextsAreEscaped) {
  EXPECT_EQ(quote_debug_text("a\"b\\c\nd\te\x01"), "\"a\\\"b\\\\c\\nd\\te\\u{1}\"");
  EXPECT_EQ(BranchNotFound{"ma\"in"}.debug_value().render(), "BranchNotFound { branch: \"ma\\\"in\" }");
}

TEST(TracedError, InternalDebugShowsItsSource) {
  Traced<Internal> traced{Internal{make_message_error("m")}, Trace::starting_with(Location{"a", 1, 2, nullptr})};
  EXPECT_EQ(traced.inner.debug_value().render(), "Internal { source: \"m\" }");
}

TEST(TracedError, ErasedKindKeepsItsTypeIdentity) {
  ErasedTraced erased = erase_inner(new_traced(BranchNotFound{"dev"}));
  EXPECT_FALSE(erased.from_internal);
  EXPECT_EQ(erased.trace.locations.size(), 1u);
  const BranchNotFound* back = downcast_kind<BranchNotFound>(erased.error.get());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->branch, "dev");
  EXPECT_EQ(downcast_kind<NodeNotFound>(erased.error.get()), nullptr);
  EXPECT_EQ(erased.error->display(), "branch not found: dev");
}

}  // namespace
}  // namespace vossel::error_set
