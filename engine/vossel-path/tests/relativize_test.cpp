/*
 * These tests turn a path given by a user into one relative to a root folder. The root is matched
 * component by component, either exactly or ignoring case, and the remainder must then pass the
 * component checks. The on-disk form first asks the file system which case rule holds for that
 * root and then does the same work. Refusals are compared by the text they carry, which shows the
 * stage that refused.
 */
#include "vossel/path/relativize.hpp"

#include <gtest/gtest.h>

#include "vossel/io/io_driver.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::path::test {
namespace {

using error_set::InvalidPath;
namespace fs = std::filesystem;

// Another kind of error yields a marked text instead of a null read, so a failed comparison prints
// what really came back.
std::string carried(const error_set::PathError& e) {
  const auto* invalid = e.get_if<InvalidPath>();
  return invalid ? invalid->inner.path : "<not InvalidPath: " + e.display() + ">";
}

// Folding applies to the root's components alone. "Docs/File.txt" keeps its capitals in the
// display text and is lower-cased only in the key.
TEST(RelativizePathUnderRoot, FoldingRootKeepsTheRestsSpelling) {
  auto r = relativize_path_under_root("/Users/ann/Repo", "/users/ANN/repo/Docs/File.txt", RootCaseRule::Fold);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(path_ref_as_str(*r), "Docs/File.txt");
  EXPECT_EQ(path_entry_as_str(*r), "docs/file.txt");
}

TEST(RelativizePathUnderRoot, ExactRootComparesComponentsAsTheyStand) {
  auto r = relativize_path_under_root("/Users/ann/Repo", "/users/ANN/repo/Docs/File.txt", RootCaseRule::Exact);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(carried(r.error()), "/users/ANN/repo/Docs/File.txt");
  auto exact = relativize_path_under_root("/Users/ann/Repo", "/Users/ann/Repo/Docs/File.txt", RootCaseRule::Exact);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(path_ref_as_str(*exact), "Docs/File.txt");
}

// Empty components and "." are skipped, so "//r//a//" under "/r" gives "a". A path equal to the
// root gives the empty path. When the root and the path are both relative they are still compared
// on the same footing.
TEST(RelativizePathUnderRoot, RootsAndRelativeTexts) {
  struct Case {
    std::string_view root;
    std::string_view path;
    std::string_view display;
  };
  const Case cases[] = {
      {"/r", "/r", ""},           {"/r", ".", ""},           {"/r", "", ""},
      {"/r/", "/r/", ""},         {"/r", "/r/.", ""},        {"/r", "//r//a//", "a"},
      {"/r", "x/y", "x/y"},       // relative to the current directory /r
      {"sub", "sub/z", "z"},      // both relative
      {"/", "/etc/hosts", "etc/hosts"},
  };
  for (const Case& c : cases) {
    // The last argument is the current directory, used to make relative texts absolute: "x/y"
    // becomes "/r/x/y" and then loses "/r".
    auto r = relativize_path_under_root(c.root, c.path, RootCaseRule::Exact, "/r");
    ASSERT_TRUE(r.has_value()) << c.root << " " << c.path << ": " << r.error().display();
    EXPECT_EQ(path_ref_as_str(*r), c.display) << c.root << " " << c.path;
  }
}

// A path outside the root is reported whole, while a bad component is reported with the remainder
// only, so "/r/a/.VOSSEL/x" carries "a/.VOSSEL/x". A ".." is not resolved before the match:
// "/r/../etc/passwd" matches "/r" and is then refused for the rest. Text that is not UTF-8 is
// reported whole, with replacement characters.
TEST(RelativizePathUnderRoot, Refusals) {
  struct Case {
    std::string_view root;
    std::string_view path;
    std::string_view carried;
  };
  const Case cases[] = {
      {"/r", "/r2/x", "/r2/x"},  // whole components, not text prefixes
      {"/r/s", "/r", "/r"},      // the path runs out first
      {"/r", "/r/.vossel", ".vossel"},
      {"/r", "/r/a/.VOSSEL/x", "a/.VOSSEL/x"},
      {"/r", "/r/.vossel.", ".vossel."},
      {"/r", "/r/.vossel  ", ".vossel  "},
      {"/r", "/r/.kvt:stream", ".kvt:stream"},
      {"/r", "/r/VOSSEL~1", "VOSSEL~1"},
      {"/r", "/r/vossel~12.", "vossel~12."},
      {"/r", "/r/a:b", "a:b"},
      {"/r", "/r/x:$y", "x:$y"},
      {"/r", "/r/name ", "name "},
      {"/r", "/r/name:", "name:"},
      {"/r", "/r/../etc/passwd", "../etc/passwd"},
      {"/r", "../r/x", "../r/x"},  // joined onto the current directory /r
      {"/r", "/r/a\\b", "a\\b"},
      {"/r", "/r/\xFF", "/r/\xEF\xBF\xBD"},
      // A character cut short is one replacement, not one per byte.
      {"/r", "/r/\xE2\x82x", "/r/\xEF\xBF\xBDx"},
  };
  for (const Case& c : cases) {
    auto r = relativize_path_under_root(c.root, c.path, RootCaseRule::Fold, "/r");
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(carried(r.error()), c.carried) << c.path;
  }
  // Near misses of the refused names must pass unchanged, so the checks stay no wider than needed.
  const std::string_view accepted[] = {".vosselx", "vossel~", "VOSSEL~1a", ".kvtfile", "ab:c", "a.b/c d"};
  for (auto name : accepted) {
    auto r = relativize_path_under_root("/r", "/r/" + std::string(name), RootCaseRule::Fold);
    ASSERT_TRUE(r.has_value()) << name;
    EXPECT_EQ(path_ref_as_str(*r), name);
  }
}

// The expected result depends on the disk the test runs on, so both outcomes are covered. The
// folder has mixed case because a respelled name is the only way to tell the two rules apart.
TEST(ProbeRootCaseRule, FollowsTheFileSystem) {
  vossel::testing::TempDir dir;
  fs::create_directory(dir.path() / "Repo");
  const io::IoDriver driver = io::default_io_driver();
  const std::string root = (dir.path() / "Repo").string();
  // Does this file system fold case? Ask it directly, outside the engine.
  const bool folds = fs::exists(dir.path() / "rEPO");
  const RootCaseRule rule = vossel::testing::run_await(probe_root_case_rule(driver, root));
  EXPECT_EQ(rule, folds ? RootCaseRule::Fold : RootCaseRule::Exact);

  // Only the last folder is respelled; the part above it keeps its real spelling, so the result
  // depends on how this one name is looked up.
  std::string respelled = dir.path().string() + "/REPO/Docs/a.txt";
  auto r = vossel::testing::run_await(relativize_path_under_root_on_disk(driver, root, respelled));
  if (folds) {
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(path_ref_as_str(*r), "Docs/a.txt");
  } else {
    // Another folder on a case-sensitive disk: never relativized into this one.
    ASSERT_FALSE(r.has_value());
    // The refusal happens at the root match, so the full path is carried.
    EXPECT_EQ(carried(r.error()), respelled);
  }
  auto same = vossel::testing::run_await(relativize_path_under_root_on_disk(driver, root, root + "/Docs/a.txt"));
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(path_ref_as_str(*same), "Docs/a.txt");
  // The root folder has no name that could be respelled, and a missing folder cannot be asked.
  // Both give the exact rule, under which two spellings are never treated as one folder.
  EXPECT_EQ(vossel::testing::run_await(probe_root_case_rule(driver, "/")), RootCaseRule::Exact);
  EXPECT_EQ(vossel::testing::run_await(probe_root_case_rule(driver, dir.path().string() + "/missing")),
            RootCaseRule::Exact);
}

}  // namespace
}  // namespace vossel::path::test
