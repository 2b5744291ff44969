#include "tw2/vossel_service/undo_plan.hpp"

#include <gtest/gtest.h>

#include "loads_fixture.hpp"

namespace tw2::vossel_service::test {
namespace {

std::vector<vossel::ChangedPath> touched(std::vector<std::string> paths) {
  std::vector<vossel::ChangedPath> out;
  for (auto& p : paths) out.push_back({std::move(p)});
  return out;
}

struct UndoPlanFake : ::testing::Test {
  tw2::testing::TempDir dir;
  VosselService service{std::make_shared<VosselState>(dir.path()), nullptr};
  FakeProvider provider;
  void SetUp() override {
    // r1 <- r2 <- r3 (current); r0 is the first revision.
    provider.revision_infos["r0"] = {std::string(64, '0'), std::string(64, '0'), 1};
    provider.revision_infos["r1"] = {"r0", std::string(64, '0'), 2};
    provider.revision_infos["r2"] = {"r1", std::string(64, '0'), 3};
    provider.revision_infos["r3"] = {"r2", std::string(64, '0'), 4};
    provider.revision_infos["empty"] = {"r3", std::string(64, '0'), 5};
    provider.diffs[{"r0", "r1"}] = touched({"a.txt", "b.txt"});
    provider.diffs[{"r1", "r2"}] = touched({"a.txt", "dir/c.txt"});
    provider.diffs[{"r2", "r3"}] = touched({"b.txt"});
    provider.diffs[{"r1", "r3"}] = touched({"a.txt", "b.txt", "dir/c.txt"});
    provider.diffs[{"r2", "r3"}] = touched({"b.txt"});
    provider.diffs[{"r3", "empty"}] = {};
    VosselStatus status;
    status.revision = "r3";
    provider.statuses = {status};
  }
  std::expected<UndoPlan, vcs::VcsError> plan(std::vector<std::string> revisions) {
    return run_to_end(service_undo_action(service, provider, std::move(revisions), {}));
  }
};

TEST_F(UndoPlanFake, EarliestTouchChoosesTheContentWhateverTheChosenOrder) {
  auto p = plan({"r2", "r1"});
  ASSERT_TRUE(p.has_value()) << p.error().display();
  EXPECT_EQ(p->restore_groups,
            (std::vector<UndoRestoreGroup>{{"r0", {"a.txt", "b.txt"}}, {"r1", {"dir/c.txt"}}}));
  EXPECT_EQ(p->changed_since, (std::vector<std::string>{"b.txt"})) << "r3 changed b.txt again";
  EXPECT_TRUE(p->local_changes.empty());
}

TEST_F(UndoPlanFake, UndoingTheCurrentRevisionHasNothingChangedSinceAndLocalChangesAreFilesOnly) {
  ChangesState changes;
  git::TreePathRecord file;
  file.path = "b.txt";
  file.name = "b.txt";
  git::TreePathRecord link = file;
  link.path = "dir";
  link.name = "dir";
  link.kind = git::TreeNodeKind::Symlink;
  changes.tree = git_service::arena_tree_build_from_paths({file, link});
  service.state().changes.update_if_changed(changes);
  auto p = plan({"r3"});
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->changed_since.empty());
  EXPECT_EQ(p->local_changes, (std::vector<std::string>{"b.txt"}));
  EXPECT_EQ(describe_undo_confirmation(1, *p),
            "This will undo this revision by creating new changed files.\n\n1 file has changed since and will lose "
            "that change.");
}

TEST_F(UndoPlanFake, RefusalsAndTheirTexts) {
  auto first = plan({"r2", "r0"});
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().display(), "The first revision has no earlier state to restore, so it cannot be undone.");
  auto none = plan({"empty"});
  EXPECT_EQ(none.error().user_message(), "This revision changed no files, so there is nothing to undo.");
  EXPECT_EQ(none.error().code(), "nothing_to_do");
  provider.revision_infos["empty2"] = {"empty", std::string(64, '0'), 6};
  provider.diffs[{"empty", "empty2"}] = {};
  EXPECT_EQ(plan({"empty", "empty2"}).error().user_message(),
            "These revisions changed no files, so there is nothing to undo.");
}

TEST(UndoConfirmation, CountsEachEndangeredFileOnce) {
  UndoPlan p;
  p.changed_since = {"a.txt", "b.txt"};
  p.local_changes = {"a//./a.txt", "c.txt"};
  p.changed_since.insert(p.changed_since.begin(), "a/a.txt");
  EXPECT_EQ(describe_undo_confirmation(3, p),
            "This will undo 3 revisions by creating new changed files.\n\n4 files have changed since and will lose "
            "those changes.");
  EXPECT_EQ(describe_undo_confirmation(2, UndoPlan{}), "This will undo 2 revisions by creating new changed files.");
  EXPECT_TRUE(undo_path_less("a", "a/b"));
  EXPECT_FALSE(undo_path_less("a//b/", "a/b"));
  EXPECT_FALSE(undo_path_less("a/b", "a//b/"));
}

}  // namespace
}  // namespace tw2::vossel_service::test
