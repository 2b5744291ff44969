/*
 * Checks how a project folder comes into being: by a git clone or init, by a clone through a
 * callback of the caller, as a new local repository, or not at all when one already exists. The
 * fields of a MaterializeRequest choose the route, and materialize_project_folder calls back into
 * its provider_clone and sign_in_refresh. The tests fill these with lambdas that count attempts
 * and return chosen statuses, so clones from a server need no server. The git cases run real git
 * commands inside the fixture's folder. Failures carry a status both in CommandFailed and in an
 * attached VosselCallFailure, and two small helpers build and read that pair.
 */
#include <gtest/gtest.h>

#include <memory>

#include <asio/io_context.hpp>

#include "read_fixture.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/vossel/call_failure.hpp"
#include "tw2/vossel/clone_materialize.hpp"
#include "tw2/vossel/offline.hpp"

namespace tw2::vossel::test {
namespace {

// The same text and status go into the outer error and into the attached source. A test can
// therefore tell whether a later step rewrote one and left the other.
vcs::VcsError materialize_failure(std::int32_t status, std::string text) {
  return vcs::vcs_errors::CommandFailed{status, text, std::make_shared<VosselCallFailure>(text, status)};
}

// Gives null when the error is of another kind, has no source, or has a source of another type, so
// tests check it before use. The pointer belongs to the error and is valid only while that error
// lives.
const VosselCallFailure* source_of(const vcs::VcsError& error) {
  const auto* failed = error.get_if<vcs::vcs_errors::CommandFailed>();
  return failed ? dynamic_cast<const VosselCallFailure*>(failed->classification.get()) : nullptr;
}

TEST(VosselRemoteUrl, SchemesAfterTrimmingAnyCase) {
  for (const char* yes : {"vossel://h/r", "  VOSSELS://h/r", "grpc://h", "GrPcS://h", "\tvossel://x "})
    EXPECT_TRUE(is_vossel_remote_url(yes)) << yes;
  for (const char* no : {"https://h/r.git", "vossel:/h", "", "git@host:r", "x vossel://h"})
    EXPECT_FALSE(is_vossel_remote_url(no)) << no;
}

// In the second case both sides are trimmed, the trailing slashes are dropped and "assets" equals
// "ASSETS" without regard to case, so nothing differs. A URL with no path segment, or of another
// scheme, never counts as different here, while an empty name does differ from "assets".
TEST(VosselRemoteUrl, RepositoryNameDiffersByTheLastPathSegment) {
  struct Case {
    const char* url;
    const char* name;
    bool differs;
  };
  const Case cases[] = {
      {"vossel://h/team/Assets", "assets", false},
      {" GRPCS://h:443/team/assets/// ", " ASSETS\t", false},
      {"vossel://h/team/assets", "other", true},
      {"vossel://h/team/assets", "asset", true},
      {"vossel://h/assets", "", true},
      {"vossel://h", "assets", false},
      {"vossel://h/", "assets", false},
      {"https://h/team/other.git", "assets", false},
  };
  for (const auto& c : cases) EXPECT_EQ(remote_repository_name_differs(c.url, c.name), c.differs) << c.url << " " << c.name;
}

// The mapping replaces only the message of the attached source; the outer text "denied" and the
// exit code stay. Status 16 keeps its message, and an error without a source does not gain one.
TEST(RepositoryAccessFailure, OnlyExitCode17WithASource) {
  const auto mapped = map_repository_access_failure(materialize_failure(17, "denied"));
  const auto* failed = mapped.get_if<vcs::vcs_errors::CommandFailed>();
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->stderr_text, "denied");
  EXPECT_EQ(failed->exit_code, 17);
  ASSERT_NE(source_of(mapped), nullptr);
  EXPECT_EQ(source_of(mapped)->message(), kRepositoryCannotBeOpened);
  EXPECT_EQ(source_of(mapped)->status(), 17);
  EXPECT_EQ(source_of(map_repository_access_failure(materialize_failure(16, "x")))->message(), "x");
  const vcs::VcsError bare = vcs::vcs_errors::CommandFailed{17, "no source", nullptr};
  EXPECT_EQ(map_repository_access_failure(bare).get_if<vcs::vcs_errors::CommandFailed>()->classification, nullptr);
}

using Materialize = EngineRepoFixture;

TEST_F(Materialize, DecisionTable) {
  MaterializeRequest both;
  both.clone_url = "vossel://h/r";
  both.server_target = ServerTarget{"grpcs://h", {}};
  // Set as well to show that naming two targets is refused even when the repository exists, so
  // this check comes first.
  both.existing_repository = true;
  auto refused = materialize_project_folder(both);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), kMaterializeBothTargets);

  // An existing repository means success with nothing done: the URL is not cloned and the folder
  // is not even created.
  MaterializeRequest existing;
  existing.clone_url = "vossel://h/r";
  existing.folder = dir / "untouched";
  existing.existing_repository = true;
  EXPECT_TRUE(materialize_project_folder(existing));
  EXPECT_FALSE(fs::exists(dir / "untouched"));

  MaterializeRequest git_url;
  git_url.clone_url = "https://example.invalid/r.git";
  git_url.folder = dir / "git";
  auto no_git = materialize_project_folder(git_url);
  ASSERT_FALSE(no_git);
  EXPECT_EQ(no_git.error().display(), kNoGitSupport);

  MaterializeRequest git_init;
  // A name with a leading dash would be read as an option if it reached git as a bare argument, so
  // it has to be handled as a path.
  git_init.folder = dir / "parent" / "-dashed";
  auto no_git_init = materialize_project_folder(git_init);
  ASSERT_FALSE(no_git_init);
  EXPECT_EQ(no_git_init.error().display(), kNoGitSupport);
  EXPECT_TRUE(fs::is_directory(dir / "parent" / "-dashed"));  // made before git is needed
  // The same request is run again, now with a runner. The folder left by the failed attempt must
  // be accepted and initialised.
  git_init.git_runner = git::GitRunnerHandles::create(std::make_shared<git::GitRunnerConfig>());
  auto initialised = materialize_project_folder(git_init);
  ASSERT_TRUE(initialised) << initialised.error().display();
  EXPECT_TRUE(fs::is_directory(dir / "parent" / "-dashed" / ".git"));
}

TEST_F(Materialize, GitInitOfAFolderWithTrailingSeparatorsInitsThatFolder) {
  // The request uses a relative path, so the process changes its current folder for the call. It
  // is restored before the first ASSERT, which would otherwise leave the function with later tests
  // running in the wrong place.
  const fs::path saved = fs::current_path();
  fs::current_path(dir.path());
  MaterializeRequest request;
  request.folder = "parent/proj//";
  request.git_runner = git::GitRunnerHandles::create(std::make_shared<git::GitRunnerConfig>());
  auto initialised = materialize_project_folder(request);
  fs::current_path(saved);
  ASSERT_TRUE(initialised) << initialised.error().display();
  EXPECT_TRUE(fs::is_directory(dir / "parent" / "proj" / ".git"));
  // This nested folder would appear if the relative path were applied twice, once as the place to
  // run git and once more as its argument.
  EXPECT_FALSE(fs::exists(dir / "parent" / "proj" / "parent"));
}

TEST_F(Materialize, AGitCloneReportsItsProgressToTheOperation) {
  const auto runner = git::GitRunnerHandles::create(std::make_shared<git::GitRunnerConfig>());
  const fs::path source = dir / "source";
  write_file(source / "a.txt", "one");
  // The commit gets its name and mail address through -c, so it does not depend on the git
  // settings of the machine.
  for (std::vector<std::string> args : {std::vector<std::string>{"init", "-q"},
                                        {"add", "a.txt"},
                                        {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "first"}}) {
    auto ran = git::run_git_command(git::git_command_args_from_vec(git::new_git_command(runner, source), args),
                                    vcs::CancellationToken());
    ASSERT_TRUE(ran) << ran.error().display();
  }
  asio::io_context io;
  auto channel = vcs::make_progress_channel(io.get_executor());
  MaterializeRequest request;
  request.clone_url = "file://" + source.string();
  request.folder = dir / "clone";
  request.git_runner = runner;
  request.log_scope.progress = channel.sender;
  auto cloned = materialize_project_folder(request);
  ASSERT_TRUE(cloned) << cloned.error().display();
  EXPECT_EQ(::vossel::testing::read_file(dir / "clone" / "a.txt"), "one");
  bool saw_percent = false;
  // The clone has already returned, so this drains what is waiting in the channel without
  // blocking. One percentage among the updates is enough.
  while (auto update = channel.receiver.try_receive())
    saw_percent = saw_percent || std::holds_alternative<vcs::progress_updates::Percent>(*update);
  EXPECT_TRUE(saw_percent);
}

TEST_F(Materialize, VosselCloneGoesThroughTheProviderInAnyCase) {
  std::vector<std::string> cloned;
  MaterializeRequest request;
  request.clone_url = "VOSSEL://h/r";
  request.folder = dir / "work";
  // Only the first option is set, so the callback would notice if the two flags were swapped on
  // the way.
  request.clone_first_option = true;
  request.provider_clone = [&](const std::string& url, const fs::path& folder, bool first, bool second,
                               const LogScope&) -> std::expected<void, vcs::VcsError> {
    // Kept to show that the URL arrives as it was typed; the upper-case scheme is recognised but
    // not rewritten.
    cloned.push_back(url);
    EXPECT_EQ(folder, dir / "work");
    EXPECT_TRUE(first);
    EXPECT_FALSE(second);
    return {};
  };
  EXPECT_TRUE(materialize_project_folder(request));
  EXPECT_EQ(cloned, (std::vector<std::string>{"VOSSEL://h/r"}));
}

// Statuses 16 and 17 lead to one refresh and one more attempt: {16, 0} fails, refreshes and then
// succeeds. A second 17 gets the replaced message, a second 16 keeps "refused 16". Without a hook
// there is no retry and 17 keeps its own text, and 41 is returned at once.
TEST_F(Materialize, SignInRetryRunsTheStepAtMostTwice) {
  struct Case {
    const char* name;
    std::vector<std::int32_t> statuses;  // the provider's answers in turn; 0 success
    bool hook;
    bool refresh_ok;
    int attempts;
    std::int32_t exit_code;  // 0: success; -1: Internal
    std::string source_text;
  };
  const std::vector<Case> cases = {
      {"success", {0}, true, true, 1, 0, ""},
      {"refresh then success", {16, 0}, true, true, 2, 0, ""},
      {"refresh fails", {16}, true, false, 1, -1, "refresh broke"},
      {"17 twice", {17, 17}, true, true, 2, 17, std::string(kRepositoryCannotBeOpened)},
      {"16 twice keeps its source", {16, 16}, true, true, 2, 16, "refused 16"},
      {"no hook keeps 17", {17}, false, true, 1, 17, "refused 17"},
      {"not an authorization failure", {41}, true, true, 1, 41, "refused 41"},
  };
  for (const auto& c : cases) {
    int attempts = 0;
    int refreshes = 0;
    MaterializeRequest request;
    request.clone_url = "vossels://server/repo";
    request.folder = dir / "w";
    request.provider_clone = [&](const std::string&, const fs::path&, bool, bool,
                                 const LogScope&) -> std::expected<void, vcs::VcsError> {
      // at() throws when the step runs more often than the case has answers, so a third attempt
      // cannot pass unnoticed.
      const std::int32_t status = c.statuses.at(static_cast<std::size_t>(attempts++));
      if (status == 0) return {};
      return std::unexpected(materialize_failure(status, "refused " + std::to_string(status)));
    };
    if (c.hook)
      request.sign_in_refresh = [&](const std::string& url) -> std::expected<void, std::string> {
        ++refreshes;
        EXPECT_EQ(url, "vossels://server/repo");
        if (!c.refresh_ok) return std::unexpected(std::string("refresh broke"));
        return {};
      };
    auto result = materialize_project_folder(request);
    EXPECT_EQ(attempts, c.attempts) << c.name;
    if (c.exit_code == 0) {
      EXPECT_TRUE(result) << c.name;
      continue;
    }
    ASSERT_FALSE(result) << c.name;
    // A failed refresh ends the operation with the refresh's own text in place of the clone's
    // refusal, so there is no exit code to compare.
    if (c.exit_code == -1) {
      EXPECT_EQ(result.error().display(), c.source_text) << c.name;
      continue;
    }
    EXPECT_EQ(result.error().get_if<vcs::vcs_errors::CommandFailed>()->exit_code, c.exit_code) << c.name;
    ASSERT_NE(source_of(result.error()), nullptr) << c.name;
    EXPECT_EQ(source_of(result.error())->message(), c.source_text) << c.name;
  }
}

// The cancel must win whether the refresh then succeeds or fails: the result is Cancelled, not a
// second clone and not "sign-in window closed".
TEST_F(Materialize, ACancelDuringTheSignInRefreshEndsBeforeASecondAttempt) {
  for (const bool refresh_ok : {true, false}) {
    int attempts = 0;
    MaterializeRequest request;
    request.clone_url = "vossel://server/repo";
    request.folder = dir / "w";
    request.provider_clone = [&](const std::string&, const fs::path&, bool, bool,
                                 const LogScope&) -> std::expected<void, vcs::VcsError> {
      ++attempts;
      return std::unexpected(materialize_failure(16, "refused 16"));
    };
    // The user cancels while the sign-in is still open.
    request.sign_in_refresh = [&](const std::string&) -> std::expected<void, std::string> {
      // Cancels the request that is being run, from inside its own callback, which is why the
      // lambda captures request by reference.
      request.log_scope.cancel.cancel();
      if (!refresh_ok) return std::unexpected(std::string("sign-in window closed"));
      return {};
    };
    auto result = materialize_project_folder(request);
    EXPECT_EQ(attempts, 1) << refresh_ok;
    ASSERT_FALSE(result) << refresh_ok;
    EXPECT_TRUE(result.error().is<vcs::vcs_errors::Cancelled>()) << refresh_ok << " " << result.error().display();
  }
}

TEST_F(Materialize, VosselFoldersWithoutACloneAreCreated) {
  MaterializeRequest local;
  local.vossel = true;
  // The parent "new" does not exist either, so the missing folders above the project have to be
  // created too.
  local.folder = dir / "new" / "project";
  auto made = materialize_project_folder(local);
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_TRUE(repository_state_folder(dir / "new" / "project"));

  MaterializeRequest blocked;
  blocked.vossel = true;
  // A regular file stands where a folder is needed, so creating the path below it fails and is
  // reported as an Io error.
  write_file(dir / "file", "x");
  blocked.folder = dir / "file" / "below";
  auto io = materialize_project_folder(blocked);
  ASSERT_FALSE(io);
  EXPECT_TRUE(io.error().is<vcs::vcs_errors::Io>());
}

}  // namespace
}  // namespace tw2::vossel::test
