/*
 * Checks single steps of the path filter: the decision for one path, and the position that is
 * handed on to the paths below it. Most tests build a filter from ignore and view text, ask about
 * a folder, then pass the returned position on for its children. The rest cover how far view
 * exclusions reach and the event sent for a path that is not admitted.
 */
#include "vossel/filter/filter_admits.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "vossel/filter/filter_eval.hpp"
#include "vossel/storage/engine_events.hpp"
#include "vossel/storage/event_channel.hpp"
#include "vossel/storage/execution_context.hpp"

namespace vossel::filter {
namespace {

path::VosselPath p(std::string_view text) { return path::vossel_path_value_from_str(text); }

// Both texts have to parse, as the results are dereferenced without a check.
RepositoryFilter make(std::string_view ignore, std::string_view view) {
  RepositoryFilter f;
  f.ignore = std::move(*parse_path_filter(ignore, "ignore"));
  f.view = std::move(*parse_path_filter(view, "view"));
  return f;
}

constexpr std::uint8_t kBoth = kFilterIgnoreSet | kFilterViewSet;

TEST(FilterAdmits, NoRulesRootAndDotLeaveThePositionAlone) {
  FilterPosition parent;
  // Values other than the defaults, so a step that reset the position instead of passing it on
  // would fail the comparison.
  parent.ignore_index = 4;
  parent.ignore_caller = {1, 2, 3};
  parent.view_caller = {4, 5, 6};
  const RepositoryFilter empty;
  const RepositoryFilter ruled = make("*", "*");
  for (const auto& [filter, path] :
       {std::pair{&empty, "a/b"}, std::pair{&ruled, ""}, std::pair{&ruled, "."}}) {
    const FilterStep step = filter_admits_path(*filter, parent, p(path), true, kBoth, true);
    EXPECT_EQ(step.decision, kFilterAdmitted) << path;
    EXPECT_EQ(step.position, parent) << path;
  }
  // Only the requested sets count.
  EXPECT_EQ(filter_admits_path(make("", "*"), {}, p("a"), false, kFilterIgnoreSet, true).decision, kFilterAdmitted);
}

TEST(FilterAdmits, FoldersAreCutOffOnlyWhenNothingBelowCanComeBack) {
  // Counted from 0, rule 2 brings back a file below the folder of rule 0, while nothing brings
  // back what rule 1 excludes. So 'build' must stay open and 'out' can be cut off.
  const RepositoryFilter f = make("/build\n/out\n!/build/keep.txt\n*.tmp", "");
  // The capital letter is on purpose: rules match without regard to case, as 'KEEP.txt' shows
  // again below.
  const FilterStep build = filter_admits_path(f, {}, p("Build"), true, kBoth, true);
  EXPECT_EQ(build.decision, kFilterAdmitted) << "a later inclusion reaches below it";
  EXPECT_TRUE(build.position.ignored);
  EXPECT_EQ(filter_admits_path(f, build.position, p("Build/other.txt"), false, kBoth, true).decision,
            kFilterIgnored);
  // The parent position is already ignored, yet the inclusion of this very file wins.
  EXPECT_EQ(filter_admits_path(f, build.position, p("build/KEEP.txt"), false, kBoth, true).decision,
            kFilterAdmitted);
  EXPECT_EQ(filter_admits_path(f, {}, p("out"), true, kBoth, true).decision, kFilterIgnored);
  EXPECT_EQ(filter_admits_path(f, {}, p("x.tmp"), false, kBoth, true).decision, kFilterIgnored);

  // Advancing without deciding: the position still carries the exclusion.
  const FilterStep quiet = filter_admits_path(f, {}, p("out"), true, kBoth | kFilterNoIgnoredDecision, true);
  EXPECT_EQ(quiet.decision, kFilterAdmitted);
  EXPECT_TRUE(quiet.position.ignored);
  EXPECT_EQ(filter_admits_path(f, quiet.position, p("out/a"), false, kBoth | kFilterNoIgnoredDecision, true).decision,
            kFilterAdmitted);
  // Without the flag the carried exclusion is still there, so the earlier admitted answer did not
  // clear it.
  EXPECT_TRUE(filter_admits_path(f, quiet.position, p("out/a"), false, kBoth, true).position.ignored);
}

TEST(FilterAdmits, ViewDecisions) {
  // The first rule shuts everything out, and the two inclusions bring back 'src' and 'docs/api'.
  const RepositoryFilter f = make("", "*\n!/src\n!/docs/api");
  EXPECT_EQ(filter_admits_path(f, {}, p("other"), true, kBoth, true).decision, kFilterOutsideView);
  EXPECT_EQ(filter_admits_path(f, {}, p("other"), false, kBoth, true).decision, kFilterOutsideView);
  EXPECT_EQ(filter_admits_path(f, {}, p("src"), true, kBoth, true).decision, kFilterAdmitted);
  const FilterStep docs = filter_admits_path(f, {}, p("docs"), true, kBoth, true);
  EXPECT_EQ(docs.decision, kFilterAdmitted) << "docs/api lies below";
  // 'docs' was admitted merely as the way to 'docs/api', so a sibling of that folder stays
  // outside.
  EXPECT_EQ(filter_admits_path(f, docs.position, p("docs/guide"), true, kBoth, true).decision, kFilterOutsideView);
  EXPECT_EQ(filter_admits_path(f, docs.position, p("docs/api"), true, kBoth, true).decision, kFilterAdmitted);
  // Staged nodes pass the view set.
  EXPECT_EQ(filter_admits_path(f, {}, p("other"), false, kBoth | kFilterNoOutsideDecision, true).decision,
            kFilterAdmitted);
}

TEST(FilterAdmits, ViewExclusionsReachOnlyTheirOwnFolders) {
  // Both rules are tied to a folder, so they can be ruled out for 'src' by its name alone.
  const RepositoryFilter anchored = make("", "/art/raw\n/docs/*.psd");
  EXPECT_TRUE(view_exclusions_may_reach_below(anchored, "art", 1));
  EXPECT_TRUE(view_exclusions_may_reach_below(anchored, "docs", 1));
  EXPECT_FALSE(view_exclusions_may_reach_below(anchored, "src", 1));
  EXPECT_FALSE(view_exclusions_may_reach_below(anchored, "art/raw", 2)) << "the rule ends at art/raw itself";
  EXPECT_TRUE(view_exclusions_may_reach_below(make("", "*.psd"), "src", 1)) << "a name rule reaches everywhere";
  EXPECT_FALSE(view_exclusions_may_reach_below(RepositoryFilter{}, "src", 1));
}

TEST(FilterAdmits, PathEventsCarryTheDisplayText) {
  storage::EventChannel channel = storage::make_event_channel();
  auto context = std::make_shared<storage::ExecutionContext>();
  context->event_sender = channel.handle();
  // Makes the context current for this test, so emit_path_event finds the channel made above.
  storage::ExecutionContextScope scope(context);

  // An admitted path sends nothing; the empty channel at the end confirms that one event came from
  // the two calls.
  EXPECT_FALSE(emit_path_event(p("a/b"), kFilterAdmitted));
  EXPECT_TRUE(emit_path_event(p("a/B"), kFilterIgnored));
  auto message = channel.receiver.try_receive();
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->event.kind, 102u);
  const auto* payload = message->event.payload_as<storage::PathStateEvent>();
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload->state, kFilterIgnored);
  EXPECT_EQ(payload->path.length(), 3u);
  // Compares four bytes although the length is 3: the text keeps its case and is followed by a
  // zero byte that the length leaves out.
  EXPECT_EQ(std::memcmp(payload->path.data(), "a/B\0", 4), 0);
  EXPECT_FALSE(channel.receiver.try_receive().has_value());
}

}  // namespace
}  // namespace vossel::filter
