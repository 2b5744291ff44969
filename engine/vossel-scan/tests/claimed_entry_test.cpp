#include <gtest/gtest.h>

#include "scan_fixture.hpp"

namespace vossel::scan::test {
namespace {

namespace nf = state::node_flags;

// A folder that the working state and the disk spell alike while the
// reference spells it otherwise: the records that name the reference side
// give its path in the reference's spelling.
TEST_F(ScanFixture, AFolderRecordNamesTheReferenceUnderItsOwnSpelling) {
  const struct {
    const char* name;
    const char* working;  // the folder in the working state; the disk has "docs"
    std::uint16_t node_flags;
    std::uint16_t action;
    const char* from;
  } cases[] = {
      {"re-staged while merging", "docs", nf::StagedMerge, state::change_action::Keep, "Docs"},
      {"letter-case rename", "DOCS", 0, state::change_action::Move, "Docs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(work / "docs");
    base = build({{"Docs/"}, {"Docs/a.txt", "aaa"}}, work, false);
    const std::string folder = c.working;
    const auto working_hash = build({{folder + "/"}, {folder + "/a.txt", "aaa"}}, work, false);
    put(work / "docs/a.txt", "aaa");
    age(work / "docs/a.txt");
    auto working = run_on_pool(state::open_state_header(*access, working_hash)).value();

    auto out = scan_raw(ScanMode::Stage, working, nullptr, StageOptions{.node_flags = c.node_flags});
    ASSERT_TRUE(out) << out.error().display();
    const auto record = std::find_if(out->changes.begin(), out->changes.end(), [](const state::NodeChange& n) {
      return path::path_ref_as_str(n.to.mapping.path) == "docs";
    });
    ASSERT_NE(record, out->changes.end()) << ::testing::PrintToString(summary(out->changes));
    EXPECT_EQ(record->action, c.action);
    EXPECT_EQ(path::path_ref_as_str(record->from.mapping.path), std::string_view(c.from));
  }
}

}  // namespace
}  // namespace vossel::scan::test
