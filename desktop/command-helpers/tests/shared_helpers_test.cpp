/*
 * Tables of inputs and expected results pin down the shared helpers: splitting by root, joining
 * below a folder, the reasons for blocked history actions and the project event names. The tests
 * share no state and can run in any order.
 */
#include "tw2/command_helpers/shared_helpers.hpp"

#include <gtest/gtest.h>

namespace tw2::command_helpers {
namespace {

TEST(SharedHelpers, SplitsByTheDeepestRoot) {
  struct Case {
    std::vector<std::string> roots;
    // When no root fits, `root` is empty and `relative` is the whole path.
    std::string path, root, relative;
  };
  const std::vector<std::string> nested{"libs", "libs/inner", "other"};
  // The first two rows differ only in the order of the roots, which must not matter. A root comes
  // back as it was listed, so "/p/" keeps its slash, while a doubled separator is dropped from the
  // rest.
  for (const Case& c : std::vector<Case>{
           {{"/p", "/p/sub"}, "/p/sub/a.txt", "/p/sub", "a.txt"},
           {{"/p/sub", "/p"}, "/p/sub/a.txt", "/p/sub", "a.txt"},
           {nested, "libs/inner/a.png", "libs/inner", "a.png"},
           {nested, "libs/a.png", "libs", "a.png"},
           {nested, "libsx/a.png", "", "libsx/a.png"},  // a text prefix, not a folder
           {{"libs", "libs/in"}, "libs/inner/a.png", "libs", "inner/a.png"},  // the deeper one only as text
           {{"/p"}, "/p", "", "/p"},                    // a root is not under itself
           {{"/p/"}, "/p/a", "/p/", "a"},
           {{"/p"}, "/p//a", "/p", "a"},
           {{"", "/p"}, "/p/a", "/p", "a"},
           {{}, "a/b", "", "a/b"},
       }) {
    const RootedPath r = split_path_by_roots(c.roots, c.path);
    EXPECT_EQ(r.root, c.root) << c.path;
    EXPECT_EQ(r.relative, c.relative) << c.path;
  }
}

TEST(SharedHelpers, JoinsOnlyNamesUnderTheFolder) {
  EXPECT_EQ(join_under_folder("/base", "a/./b")->string(), "/base/a/./b");
  EXPECT_EQ(join_under_folder("/base", "")->string(), "/base");
  for (const char* bad : {"../x", "/etc", "a/../../x"}) {
    auto r = join_under_folder("/base", bad);
    // Has to be an ASSERT, since reading error() from a result that holds a value is undefined.
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), std::string("invalid path: ") + bad);
  }
}

TEST(SharedHelpers, HistoryActionReasonsNameTheBlocker) {
  struct Case {
    HistoryBlocker blocker;
    bool revisions;
    // Empty when nothing blocks.
    std::optional<std::string> reason;
  };
  for (const Case& c : std::vector<Case>{
           {HistoryBlocker::LocalWork, false, "Not available while you have local commits"},
           {HistoryBlocker::LocalWork, true, "Not available while you have local revisions"},
           {HistoryBlocker::NoBranch, true, "Not available while the repository is on no branch"},
           {HistoryBlocker::None, false, std::nullopt},
       })
    EXPECT_EQ(history_action_availability({.blocker = c.blocker}, c.revisions).reason, c.reason);
  // The middle flag differs from its neighbours, so a mix-up between adjacent flags would show.
  const auto a = history_action_availability({true, false, true, HistoryBlocker::None}, false);
  EXPECT_TRUE(a.can_dissolve);
  EXPECT_FALSE(a.can_undo);
  EXPECT_TRUE(a.can_checkout);
}

TEST(SharedHelpers, ProjectEventsFollowTheKind) {
  // The pair holds the git name first and the vossel name second; the flag picks between them.
  auto e = new_project_event(kProjectCreatedEvents, false);
  EXPECT_EQ(e.name, "git_project_created");
  EXPECT_TRUE(e.list.empty() && e.properties.empty());
  EXPECT_EQ(new_project_event(kProjectCreatedEvents, true).name, "vossel_project_created");
  EXPECT_EQ(new_project_event(kProjectJoinedEvents, false).name, "git_project_joined");
  EXPECT_EQ(new_project_event(kProjectJoinedEvents, true).name, "vossel_project_joined");
}

}  // namespace
}  // namespace tw2::command_helpers
