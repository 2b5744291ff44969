/*
 * Checks small helpers on fixed inputs: splitting a path by project roots, joining names under a
 * folder, the reasons that block history actions, event names and the log folder.
 */
#include "tw2/commands/media/shared_helpers.hpp"

#include <gtest/gtest.h>

namespace tw2::commands::media {
namespace {

TEST(SharedHelpers, SplitsByTheDeepestRoot) {
  // The deepest root wins although the shorter one comes first in the list.
  auto r = split_path_by_roots({"/p", "/p/sub"}, "/p/sub/a.txt");
  EXPECT_EQ(r.root, "/p/sub");
  EXPECT_EQ(r.relative, "a.txt");
  r = split_path_by_roots({"/p"}, "/p");
  EXPECT_EQ(r.root, "");
  EXPECT_EQ(r.relative, "/p") << "a root is not under itself";
  // "/p" is a textual prefix of "/px/a" but not a folder above it, so no root matches.
  r = split_path_by_roots({"/p"}, "/px/a");
  EXPECT_EQ(r.root, "");
  EXPECT_EQ(split_path_by_roots({}, "a/b").relative, "a/b");
}

TEST(SharedHelpers, JoinsOnlyNamesUnderTheFolder) {
  EXPECT_EQ(join_under_folder("/base", "a/./b")->string(), "/base/a/./b");
  // The last name enters a folder and then climbs two levels, ending above the base.
  for (const char* bad : {"../x", "/etc", "a/../../x"}) {
    auto r = join_under_folder("/base", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), std::string("invalid path: ") + bad);
  }
}

TEST(SharedHelpers, AvailabilityReasonsAndProjectEvents) {
  auto a = history_action_availability({1, 0, 1, 0}, false);
  EXPECT_EQ(a.reason, "Not available while you have local commits");
  EXPECT_TRUE(a.first);
  EXPECT_FALSE(a.second);
  EXPECT_TRUE(a.third);
  // With the first three values zero, the last decides: 0 blames local revisions, 1 the missing
  // branch, 2 nothing.
  EXPECT_EQ(history_action_availability({0, 0, 0, 0}, true).reason, "Not available while you have local revisions");
  EXPECT_EQ(history_action_availability({0, 0, 0, 1}, true).reason, "Not available while the repository is on no branch");
  EXPECT_FALSE(history_action_availability({0, 0, 0, 2}, true).reason);
  auto e = new_project_event(kProjectCreatedEvents, false);
  EXPECT_EQ(e.name, "git_project_created");
  EXPECT_TRUE(e.list.empty() && e.properties.empty());
  EXPECT_EQ(new_project_event(kProjectJoinedEvents, true).name, "vossel_project_joined");
  EXPECT_EQ(log_folder("/data"), std::filesystem::path("/data/logs"));
}

}  // namespace
}  // namespace tw2::commands::media
