/*
 * Sends one table of roots and paths through a disk provider and a mounted one, and expects the
 * same joined path or an InvalidPath refusal from both.
 */
#include "vossel/working_copy/fs/provider_full_path.hpp"

#include <gtest/gtest.h>

#include "revision_test_support.hpp"

namespace vossel::working_copy::test {
namespace {

struct FullPathCase {
  std::string name;
  std::string root;
  std::string path;
  std::optional<std::string> expected;  // none: refused
};

TEST(ProviderFullPath, BothProvidersJoinBelowTheirRootOrRefuse) {
  // A trailing slash on the root must not be doubled: "/work/copy/" and "a" give "/work/copy/a".
  // The last two rows refuse an engine folder as the first component and, in capitals, below
  // another folder.
  const std::vector<FullPathCase> cases{
      {"two components", "/work/copy", "dir/file.txt", "/work/copy/dir/file.txt"},
      {"root with a trailing slash", "/work/copy/", "a", "/work/copy/a"},
      {"absolute path", "/work/copy", "/etc/passwd", std::nullopt},
      {"parent step", "/work/copy", "a/../../b", std::nullopt},
      {"engine folder", "/work/copy", ".vossel/instance", std::nullopt},
      {"old engine folder", "/work/copy", "x/.KVT", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const VosselPath path = VosselPath::from_display(c.path);
    const auto native = run_await(resolve_provider_full_path(OsFilesystemProvider(c.root), path));
    const auto mounted = run_await(
        resolve_provider_full_path(SwfsFilesystemProvider(c.root, std::make_shared<SwfsFileSystem>(7)), path));
    // Both results are asserted before the branches below, since reading the value of a refused
    // result, or the error of a good one, is not allowed.
    ASSERT_EQ(native.has_value(), c.expected.has_value());
    ASSERT_EQ(mounted.has_value(), c.expected.has_value());
    if (c.expected) {
      EXPECT_EQ(native->string(), *c.expected);
      EXPECT_EQ(mounted->string(), native->string());
    } else {
      EXPECT_TRUE(native.error().is<error_set::InvalidPath>()) << native.error().display();
      EXPECT_TRUE(mounted.error().is<error_set::InvalidPath>());
    }
  }
}

}  // namespace
}  // namespace vossel::working_copy::test
