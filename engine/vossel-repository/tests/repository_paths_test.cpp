/*
 * Table-driven tests for four entry checks: splitting a remote address, refusing path text that
 * cannot be used, deciding whether a repository folder may be replaced, and refusing an instance
 * nested below another repository. Each test lists its cases as rows and runs them in one loop,
 * streaming the row's text or name so that a failure shows which row broke. The two address and
 * path-text tests work on strings alone. The other two build real folders in a temporary directory
 * and clear them between rows, because their rows share the same paths.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "vossel/repository/repository_paths.hpp"
#include "vossel/testing/await.hpp"
#include "vossel/testing/test_support.hpp"
#include "vossel/testing/temp_dir.hpp"

namespace vossel::repository {
namespace {

TEST(RemoteAddress, SplitsIntoServerAndRepositoryPath) {
  // Null and empty differ in the expected values: a null remote means the address is refused,
  // while an empty remote is a successful parse of a bare name that has no server.
  struct Case {
    const char* text;
    bool bare_names;
    const char* remote;  // null: "Invalid URL"
    const char* name;
  };
  // Dot segments are resolved before the name is taken, and percent-encoded dots count as dots. In
  // "/../../team/%2E%2e/x" the two leading ".." have nothing to remove, "team" is removed by the
  // encoded "..", and "x" remains. "/team/.." leaves no name at all and is refused, whereas "..."
  // is an ordinary segment. Ports are compared as numbers, so 065535 comes back as 65535 and 65536
  // is refused.
  const Case cases[] = {
      {"host/team/project", false, "vossels://host", "team/project"},
      {"vossel://host:4000/team/project", false, "vossel://host:4000", "team/project"},
      {"vossel://Host.Example//team/project/", true, "vossel://host.example", "team/project"},
      {"vossel://host/", false, nullptr, nullptr},
      {"vossel:///team", false, nullptr, nullptr},
      {"project", true, "", "project"},
      {"project", false, nullptr, nullptr},
      {"vossel://host:port/x", false, nullptr, nullptr},
      {"VOSSEL://host/team", false, "vossel://host", "team"},
      {"vossel://host:065535/team", false, "vossel://host:65535", "team"},
      {"vossel://host:0/team", false, "vossel://host:0", "team"},
      {"vossel://host:65536/team", false, nullptr, nullptr},
      {"vossel://host:99999999999999999999999/team", false, nullptr, nullptr},
      {"vossel://host?x/team", false, nullptr, nullptr},
      {"vossel://host#x/team", false, nullptr, nullptr},
      {"vossel://ho st/team", false, nullptr, nullptr},
      {"vossel://ho|st/team", false, nullptr, nullptr},
      {"vossel://[::1]:4000/team", false, "vossel://[::1]:4000", "team"},
      {"vossel://[::1/team", false, nullptr, nullptr},
      {"vossel://host:1:2/team", false, nullptr, nullptr},
      {"vossel://host/team?x", false, "vossel://host", "team"},
      {"vossel://host/team/../other", false, "vossel://host", "other"},
      {"host/team/./project", false, "vossels://host", "team/project"},
      {"vossel://host/../../team/%2E%2e/x", false, "vossel://host", "x"},
      {"vossel://host/team/%2e/", false, "vossel://host", "team"},
      {"vossel://host/team/..", false, nullptr, nullptr},
      {"vossel://host/team/.%2E?x", false, nullptr, nullptr},
      {"vossel://host/..", false, nullptr, nullptr},
      {"vossel://host/team/...", false, "vossel://host", "team/..."},
      {" vossel://host/team\r\n", false, "vossel://host", "team"},
      {"vossel://ho\tst/te\nam", false, "vossel://host", "team"},
      {"host/team ", false, "vossels://host", "team"},
  };
  for (const Case& c : cases) {
    auto got = parse_remote_repository_address(c.text, c.bare_names);
    // The pointer is tested, not the text, so the bare-name row with its empty remote still goes
    // on to the success checks below.
    if (!c.remote) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().display(), "Invalid URL") << c.text;
      continue;
    }
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(got->remote_url, c.remote) << c.text;
    EXPECT_EQ(got->name, c.name) << c.text;
  }
}

TEST(RepositoryPaths, APathThatIsNotUtf8OrHoldsANulIsRefused) {
  using namespace std::string_literals;
  struct Case {
    std::string path;
    std::optional<std::string> shown;  // none: accepted
  };
  // The s suffix gives each literal its full length; without it the string would end at the
  // embedded NUL and the row would test a plain valid path. The lone byte e9 is not valid UTF-8
  // and is shown as the replacement character, bytes ef bf bd, while a NUL is kept as it is in the
  // message.
  const Case cases[] = {
      {"/work/caf\xc3\xa9", std::nullopt},
      {"/work/caf\xe9", "invalid path: /work/caf\xef\xbf\xbd"},
      {"/work/a\0b"s, "invalid path: /work/a\0b"s},
      {"/work/a\0"s, "invalid path: /work/a\0"s},
  };
  for (const Case& c : cases) {
    auto checked = require_utf8_repository_path(c.path);
    if (!c.shown) {
      EXPECT_TRUE(checked) << c.path;
      continue;
    }
    ASSERT_FALSE(checked) << c.path;
    EXPECT_EQ(checked.error().code(), 4) << c.path;
    EXPECT_EQ(checked.error().display(), *c.shown) << c.path;
  }
}

TEST(RepositoryPaths, OnlyAFolderDirectlyInTheTargetWithoutAVirtualFileSystemMayBeReplaced) {
  namespace fs = std::filesystem;
  vossel::testing::TempDir dir;
  const fs::path target = dir.path() / "w";
  // A row passes only if both conditions are judged correctly: where the folder lies relative to
  // the target, and what its configuration says.
  struct Case {
    const char* name;
    fs::path folder;
    const char* config;  // null: no "config.toml"
    bool replaceable;
  };
  // A configuration that cannot be parsed, here an unclosed table header, does not block
  // replacement; only a readable virtual file system entry does. The last row has no configuration
  // either, yet is refused because its parent is the directory above the target.
  const Case cases[] = {
      {"no configuration", target / ".vossel", nullptr, true},
      {"plain configuration", target / ".kvt", "", true},
      {"unreadable configuration", target / ".vossel", "[vfs\n", true},
      {"virtual file system", target / ".vossel", "[vfs]\nvfs_type = \"Swfs\"\n", false},
      {"enclosing folder's", dir.path() / ".vossel", nullptr, false},
  };
  for (const Case& c : cases) {
    // Several rows use the same ".vossel" folder, so a config.toml left by one row would change
    // the answer for the next.
    fs::remove_all(c.folder);
    fs::create_directories(c.folder);
    // An empty string still writes an empty file, which is a different case from null, where no
    // file exists.
    if (c.config) vossel::testing::write_file(c.folder / "config.toml", c.config);
    EXPECT_EQ(vossel::testing::run_await(may_replace_repository_folder(target, c.folder)), c.replaceable) << c.name;
    fs::remove_all(c.folder);
  }
}

TEST(RepositoryPaths, AnInstanceIsRefusedBelowTheNearestAncestorHoldingARepositoryFolder) {
  namespace fs = std::filesystem;
  vossel::testing::TempDir dir;
  const fs::path outer = dir.path() / "outer";
  const fs::path inner = outer / "inner";
  const fs::path target = inner / "sub" / "w";
  struct Case {
    const char* name;
    std::vector<fs::path> folders;
    std::vector<fs::path> files;
    // The ancestor whose repository folder causes the refusal, not the repository folder itself;
    // none means the target is accepted.
    std::optional<fs::path> refused_by;
  };
  const std::vector<Case> cases = {
      {"no repository above", {}, {}, std::nullopt},
      {"the target's own folder", {target / ".vossel"}, {}, std::nullopt},
      {"a file, not a folder", {}, {inner / ".vossel", inner / ".kvt"}, std::nullopt},
      {"grandparent", {inner / ".vossel"}, {}, inner},
      {"short name", {inner / ".kvt"}, {}, inner},
      {"nearest of two", {outer / ".vossel", inner / ".kvt"}, {}, inner},
  };
  for (const Case& c : cases) {
    // Removing the outermost folder wipes the previous row's whole tree. Creating the target then
    // brings back "outer" and "inner" as well, so the files below have a parent to be written
    // into.
    fs::remove_all(outer);
    fs::create_directories(target);
    for (const auto& folder : c.folders) fs::create_directories(folder);
    for (const auto& file : c.files) vossel::testing::write_file(file, "");
    const auto checked = check_instance_not_nested(target);
    if (!c.refused_by) {
      // The streamed part is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(checked) << c.name << ": " << checked.error().display();
      continue;
    }
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error().code(), 3) << c.name;
    EXPECT_EQ(checked.error().display(), "invalid arguments: unable to put an instance at " + target.string() +
                                             " inside the repository at " + c.refused_by->string() +
                                             ": an instance cannot be nested in another repository")
        << c.name;
  }
}

}  // namespace
}  // namespace vossel::repository
