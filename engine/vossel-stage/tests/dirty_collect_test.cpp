// The dirty paths a staging run collects below a folder are the ones dirty
// marking left on real working-copy changes, under the staging filter.

#include <algorithm>

#include "dirty_fixture.hpp"
#include "prefix_filter.hpp"
#include "vossel/stage/dirty_tracking.hpp"

namespace vossel::dirty::test {
namespace {

// Commits a small tree, changes it on disk and lets dirty marking run, so each test starts from
// marks made by real changes.
class MarkedThenCollected : public DirtyFixture {
 protected:
  // Marking in SetUp and the later collections share this state; the marks travel from one to the
  // other through it.
  SharedState staged;

  void SetUp() override {
    const Hash32 revision_id = commit({"a.txt", "d/b.txt", "d/c.txt", "m/old.txt", "skip/s.txt", "k.txt"});
    SharedState revision = open(revision_id);
    staged = open(revision_id);
    write_file("a.txt", "edited");
    fs::remove(work / "d/c.txt");
    write_file("d/new.txt", "new");
    fs::rename(work / "m/old.txt", work / "m/moved.txt");
    write_file("skip/s.txt", "edited");
    auto run = counted(staged, revision, paths({"a.txt", "d", "m", "skip/s.txt"}));
    ASSERT_EQ(run->modified.load(), 3u);  // a.txt, d/b.txt (touched in its folder walk), skip/s.txt
    // The rename counts on both sides: m/moved.txt with d/new.txt makes two added, m/old.txt with
    // d/c.txt two deleted.
    ASSERT_EQ(run->added.load(), 2u);
    ASSERT_EQ(run->deleted.load(), 2u);
  }

  std::vector<std::string> collect(std::string_view folder, bool bypass) {
    stage::DirtyCollectionRequest request;
    request.state = staged;
    request.access = access;
    request.path = PathValue::from_display(folder);
    request.walk.filter = std::make_shared<state::test::PrefixFilter>(std::vector<std::string>{},
                                                                       std::vector<std::string>{"skip"});
    // The bypass sits on the shared call context, not in the request, so it is reset after the run
    // to keep it out of later collections.
    call.context->filter_bypass = bypass;
    auto got = run(stage::collect_dirty_paths_task(std::move(request)));
    call.context->filter_bypass = false;
    EXPECT_TRUE(got) << got.error().display();
    std::vector<std::string> out;
    // A successful run may still hold no collection, which reads as an empty list.
    if (!got || !*got) return out;
    for (const auto& p : (*got)->paths) out.emplace_back(path::path_ref_as_str(p));
    // Sorted so the expectations do not depend on collection order.
    std::ranges::sort(out);
    return out;
  }
};

TEST_F(MarkedThenCollected, EveryKindOfChangeIsCollectedOnceUnderTheFilter) {
  // Seven paths were marked (3 modified, 2 added, 2 deleted); the filter holds back skip/s.txt,
  // which leaves six.
  EXPECT_EQ(collect("", false),
            (std::vector<std::string>{"a.txt", "d/b.txt", "d/c.txt", "d/new.txt", "m/moved.txt", "m/old.txt"}));
  EXPECT_EQ(collect("d", false), (std::vector<std::string>{"d/b.txt", "d/c.txt", "d/new.txt"}));
  EXPECT_EQ(collect("k.txt", false), std::vector<std::string>{}) << "a file is no folder to collect below";
}

TEST_F(MarkedThenCollected, TheFilterBypassCollectsWhatTheFilterHoldsBack) {
  // The same mark is read twice with only the bypass changed, so an empty first result shows the
  // filter at work and not a missing mark.
  EXPECT_EQ(collect("skip", false), std::vector<std::string>{});
  EXPECT_EQ(collect("skip", true), std::vector<std::string>{"skip/s.txt"});
  const auto all = collect("", true);
  EXPECT_TRUE(std::ranges::find(all, "skip/s.txt") != all.end());
}

}  // namespace
}  // namespace vossel::dirty::test
