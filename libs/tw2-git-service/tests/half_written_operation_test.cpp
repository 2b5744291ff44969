#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "service_fixture.hpp"
#include "tw2/git_service/actions/abort_in_progress.hpp"
#include "tw2/git_service/actions/continue_in_progress.hpp"

namespace tw2::git_service::test {
namespace {

// A rebase folder left empty by a crash: git refuses to abort or continue it
// and says why only in a warning.
struct HalfWrittenCase {
  const char* name;
  const char* folder;  // below .git
  bool abort;          // else continue
};

class HalfWrittenOperation : public ::testing::TestWithParam<HalfWrittenCase> {
 protected:
  void SetUp() override {
    repo_ = make_repo(tmp_.path() / "repo");
    write_file(repo_ / "file.txt", "base\n");
    commit_all(repo_, "base");
    fs::create_directories(repo_ / ".git" / GetParam().folder);
    service_ = make_service(repo_);
  }

  TempDir tmp_;
  fs::path repo_;
  std::unique_ptr<GitRepoService> service_;
};

TEST_P(HalfWrittenOperation, FailsWithGitsReasonAndLeavesTheFolder) {
  const HalfWrittenCase& c = GetParam();
  std::optional<vcs::VcsError> error;
  if (c.abort) {
    auto aborted = abort_in_progress(*service_);
    ASSERT_FALSE(aborted);
    error = aborted.error();
  } else {
    auto continued = continue_in_progress(*service_);
    ASSERT_FALSE(continued);
    error = continued.error();
  }
  const std::string message = error->user_message();
  EXPECT_NE(message, "An unexpected error occurred.");
  EXPECT_NE(message.find(std::string(c.folder) + "/head-name"), std::string::npos) << message;
  // Nothing is repaired behind the person's back: the folder stays for git's own tools.
  EXPECT_TRUE(fs::is_directory(repo_ / ".git" / c.folder));
}

INSTANTIATE_TEST_SUITE_P(InterruptedOps, HalfWrittenOperation,
                         ::testing::Values(HalfWrittenCase{"AbortEmptyRebaseMerge", "rebase-merge", true},
                                           HalfWrittenCase{"AbortEmptyRebaseApply", "rebase-apply", true},
                                           HalfWrittenCase{"ContinueEmptyRebaseMerge", "rebase-merge", false},
                                           HalfWrittenCase{"ContinueEmptyRebaseApply", "rebase-apply", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tw2::git_service::test
