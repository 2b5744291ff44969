/*
 * Checks two operations on path text: a rewrite in place to forward slashes without empty, "." or
 * resolvable ".." components, and the making of absolute paths from a given base or the working
 * directory. They differ on ".." components that climb too far: the rewrite keeps them, while the
 * absolute form refuses a relative text that leaves its base.
 */
#include "vossel/path/normalize_path_text.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "vossel/testing/test_support.hpp"

namespace vossel::path {
namespace {

struct NormalizeCase {
  std::string in;
  std::string out;
};

TEST(NormalizePathString, RewritesIntoTheCanonicalForm) {
  // Two results are easy to confuse: "a/.." becomes the empty text, but a lone "." stays ".".
  const NormalizeCase cases[] = {
      {R"(\\?\C:\Users\ada\art)", "C:/Users/ada/art"},  // verbatim prefix gone, drive letter kept
      {R"(\\.\pipe\vossel)", "pipe/vossel"},            // device prefix gone
      {R"(dir\sub\file.txt)", "dir/sub/file.txt"},
      {"a//b///c", "a/b/c"},
      {"./a/./b/.", "a/b"},
      {"a/././b", "a/b"},
      {"./././a", "a"},
      {"a/./.", "a"},
      {"a/.", "a"},
      {"/", "/"},
      {"/.", "/"},  // the root stays rooted
      {"//./.", "/"},
      {".", "."},
      {"", ""},
      {"a/b/../../../c", "../c"},
      {"/x/../..", "/.."},
      {"/a/b/../c/", "/a/c"},
      {"../../a", "../../a"},
      {"a/..", ""},
      {"a..b//c", "a..b/c"},  // ".." inside a name resolves nothing
      {"a..b/", "a..b"},      // but the walk still drops empty components
      {"//server/share", "/server/share"},
      {R"(C:\a\..\b)", "C:/b"},
  };
  // In "a/b/../../../c" two parents cancel b and a, and the third has nothing left to cancel, so
  // it stays: "../c". A rooted text keeps its surplus parent too, as "/x/../.." becomes "/..".
  for (const NormalizeCase& c : cases) {
    std::string text = c.in;
    normalize_path_string(text);
    EXPECT_EQ(text, c.out) << "input: " << c.in;
  }
}

TEST(NormalizePathString, IsIdempotentOnItsOutput) {
  // The first and last inputs leave a ".." in their output, which a second pass must neither drop
  // nor resolve.
  for (std::string text : {"a/b/../../../c", "./a/./b/.", R"(\\?\C:\x\.\y)", "/x/../.."}) {
    normalize_path_string(text);
    std::string again = text;
    normalize_path_string(again);
    EXPECT_EQ(again, text);
  }
}

TEST(AbsolutizePath, AbsoluteTextsAreReturnedNormalised) {
  // The double slash collapses, "." goes and "a/.." cancels out. The base must leave no trace in
  // the result.
  auto out = absolutize_path_from_cwd("/srv//repo/./a/../b", std::string_view("/base"));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "/srv/repo/b");
  auto root = absolutize_path_from_cwd("/.", std::string_view("/base"));
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(*root, "/");
}

TEST(AbsolutizePath, RelativeTextsAreJoinedOntoTheBase) {
  struct Case {
    std::string_view path;
    std::string_view base;
    std::string_view out;
  };
  const Case cases[] = {
      {"a/b", "/base", "/base/a/b"},
      {"a/b", "/base/", "/base/a/b"},
      {"./x/../y", "/base", "/base/y"},
      {R"(sub\file)", "/r", "/r/sub/file"},
      {"a/../..b", "/r", "/r/..b"},  // a name that merely starts with ".."
  };
  // A base with or without a trailing slash gives the same path. In "./x/../y" the parent cancels
  // x inside the relative text, so the base is not left.
  for (const Case& c : cases) {
    auto out = absolutize_path_from_cwd(c.path, c.base);
    ASSERT_TRUE(out.has_value()) << c.path;
    EXPECT_EQ(*out, c.out) << c.path;
  }
}

TEST(AbsolutizePath, RelativeTextsWithoutABaseUseTheWorkingDirectory) {
  // Without a base the result depends on where the tests run, so the expected text is built from
  // the current directory.
  auto out = absolutize_path_from_cwd("a/./b");
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, (std::filesystem::current_path() / "a/b").string());
}

TEST(AbsolutizePath, ParentsThatLeaveTheBaseAreRefused) {
  // These texts end up above their starting point: "a/../../etc/passwd" goes down once and up
  // twice. Backslashes count as separators, so the fourth is refused like its forward-slash form.
  for (std::string_view path : {"..", "../x", "a/../../etc/passwd", R"(..\..\secret)", "./../x"}) {
    for (std::optional<std::string_view> base :
         {std::optional<std::string_view>("/srv/repo"), std::optional<std::string_view>()}) {
      auto out = absolutize_path_from_cwd(path, base);
      ASSERT_FALSE(out.has_value()) << path;
      ASSERT_TRUE(out.error().is<error_set::InvalidPath>()) << path;
      // The message quotes the input as passed, backslashes and leading "./" included.
      EXPECT_EQ(out.error().display(), "invalid path: " + std::string(path));
    }
  }
}

// Run in a child: the working directory is process-wide.
TEST(AbsolutizePath, UnreadableWorkingDirectoryFailsWithItsContext) {
  // This style runs the test binary anew for the child, so the child does not inherit a fork of a
  // process with other threads. It also repeats the lines up to the death check and so makes a
  // temporary folder of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // other tests leave pool threads behind
  vossel::testing::TempDir dir;
  const std::filesystem::path gone = dir.path() / "gone";
  std::filesystem::create_directory(gone);
  // The order matters: the child enters the folder, removes it from under itself, then removes the
  // parent, which rmdir accepts only once it is empty. Asking for the working directory then fails
  // with ENOENT.
  EXPECT_EXIT(
      {
        // The child ends without unwinding, so it removes its folders itself.
        if (::chdir(gone.c_str()) != 0 || ::rmdir(gone.c_str()) != 0 || ::rmdir(dir.path().c_str()) != 0) {
          // Exit code 2 marks a failed setup, apart from 1 for a wrong result; the test passes on
          // 0 alone.
          std::_Exit(2);
        }
        auto out = absolutize_path_from_cwd("relative/file");
        const bool right = !out.has_value() && out.error().is<error_set::Internal>() &&
                           out.error().trace().locations.size() == 1 &&
                           *out.error().trace().locations[0].context == "getting the current working directory" &&
                           out.error().display().starts_with("getting the current working directory: ") &&
                           out.error().io_error_code() == std::error_code(ENOENT, std::system_category());
        // An absolute text or a given base never needs the working directory.
        const bool others = absolutize_path_from_cwd("/abs").has_value() &&
                            absolutize_path_from_cwd("x", std::string_view("/b")).has_value();
        std::_Exit(right && others ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vossel::path
