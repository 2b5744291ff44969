/*
 * Checks how prefix_unpushed_submodule_paths turns an error about unpushed submodules, raised in a
 * nested repository, into one whose paths start at the project. The error text, the user's message
 * and the JSON list in the details must all name the same rewritten paths. Errors from the root
 * repository, errors of other kinds and lists that cannot be read come back as they were.
 */
#include <gtest/gtest.h>

#include "tw2/git/error_class.hpp"
#include "tw2/operations/environment.hpp"

namespace tw2::operations::test {
namespace {

using git::UnpushedReason;
using git::UnpushedSubmodule;

// Errors other than a failed command carry no such text; the marker returned for them makes a
// comparison fail readably instead of following a null pointer.
std::string stderr_of(const vcs::VcsError& e) {
  const auto* failed = e.get_if<vcs::vcs_errors::CommandFailed>();
  return failed ? failed->stderr_text : std::string("(no failed run)");
}

TEST(UnpushedSubmodulePaths, ANestedRepositoryMakesTheRecordsProjectRelative) {
  // `folder` and `records` go in; the other three are the texts expected after the rewrite.
  struct Case {
    std::string folder;
    std::vector<UnpushedSubmodule> records;
    std::string stderr_text, message, details;
  };
  // One record is named in the message, while two or more are only counted there; the error text
  // and the list name each of them in the order given.
  const std::vector<Case> cases{
      {"tools/lib", {{"art", "c1", UnpushedReason::NotOnRemote}},
       "submodules have unpushed commits: tools/lib/art",
       "tools/lib/art has commits that are not on the server yet. Push it first.",
       R"([{"path":"tools/lib/art","commit":"c1","reason":"notOnRemote"}])"},
      {"tools/lib", {{"a", "c1", UnpushedReason::NotOnBranch}, {"b", "c2", UnpushedReason::Unverifiable}},
       "submodules have unpushed commits: tools/lib/a, tools/lib/b",
       "2 submodules have commits that are not on the server yet. Push them first.",
       R"([{"path":"tools/lib/a","commit":"c1","reason":"notOnBranch"},{"path":"tools/lib/b","commit":"c2","reason":"unverifiable"}])"},
      // Invalid bytes are replaced; an empty path is the folder itself.
      {"lib", {{"a\xff", "c1", UnpushedReason::NotOnRemote}, {"", "c2", UnpushedReason::NotOnRemote}},
       "submodules have unpushed commits: lib/a\xEF\xBF\xBD, lib",
       "2 submodules have commits that are not on the server yet. Push them first.",
       "[{\"path\":\"lib/a\xEF\xBF\xBD\",\"commit\":\"c1\",\"reason\":\"notOnRemote\"},"
       "{\"path\":\"lib\",\"commit\":\"c2\",\"reason\":\"notOnRemote\"}]"},
  };
  for (const auto& c : cases) {
    const auto out = prefix_unpushed_submodule_paths(c.folder, git::submodules_not_pushed_error(c.records));
    EXPECT_EQ(stderr_of(out), c.stderr_text);
    EXPECT_EQ(out.user_message(), c.message);
    EXPECT_EQ(out.details().at("submodules"), c.details);
  }
}

TEST(UnpushedSubmodulePaths, TheRootRepositoryAndOtherErrorsPassUnchanged) {
  // An empty folder stands for the root repository, whose paths already start at the project.
  const auto listed = git::submodules_not_pushed_error({{"art", "c1", UnpushedReason::NotOnRemote}});
  const auto root = prefix_unpushed_submodule_paths("", listed);
  EXPECT_EQ(stderr_of(root), "submodules have unpushed commits: art");
  EXPECT_EQ(root.details(), listed.details());
  const vcs::VcsError other(vcs::vcs_errors::NothingToCommit{});
  EXPECT_EQ(prefix_unpushed_submodule_paths("tools/lib", other).display(), other.display());
}

// A step may stand its own texts in for the classification; the list in its
// details is still rewritten, and one that does not read passes untouched.
TEST(UnpushedSubmodulePaths, TheListIsReadFromTheDetails) {
  // Builds a failed push whose own texts say nothing about submodules, so the list in the details
  // is the only source for the paths.
  auto carried = [](std::string listed) {
    return vcs::VcsError(vcs::vcs_errors::CommandFailed{
        1, "push failed",
        std::make_shared<const git::SectionFailure>("It failed.", "submodules", false,
                                                    vcs::ErrorDetails{{"submodules", std::move(listed)}})});
  };
  // The record is written as a bare array of path, commit and reason. It is read all the same and
  // comes out in the object form, and the step's "push failed" and "It failed." give way to texts
  // made from the list.
  const auto rewritten = prefix_unpushed_submodule_paths("tools/lib", carried(R"([["art","c1","notOnBranch"]])"));
  EXPECT_EQ(stderr_of(rewritten), "submodules have unpushed commits: tools/lib/art");
  EXPECT_EQ(rewritten.user_message(), "tools/lib/art has commits that are not on the server yet. Push it first.");
  EXPECT_EQ(rewritten.details().at("submodules"), R"([{"path":"tools/lib/art","commit":"c1","reason":"notOnBranch"}])");
  // Three lists that do not read: an object that is not inside an array, a record without its
  // commit and a record with an unknown reason. In each case the error text and the list stay
  // exactly as they were.
  for (const std::string unread : {R"({"path":"art","commit":"c1","reason":"notOnRemote"})",
                                   R"([{"path":"art","reason":"notOnRemote"}])",
                                   R"([{"path":"art","commit":"c1","reason":"elsewhere"}])"}) {
    const auto out = prefix_unpushed_submodule_paths("tools/lib", carried(unread));
    EXPECT_EQ(stderr_of(out), "push failed") << unread;
    EXPECT_EQ(out.details().at("submodules"), unread);
  }
}

}  // namespace
}  // namespace tw2::operations::test
