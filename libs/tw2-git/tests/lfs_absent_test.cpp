#include <string>
#include <vector>

#include "test_support.hpp"
#include "tw2/git/clone.hpp"
#include "tw2/git/text.hpp"
#include "vossel/testing/env_guard.hpp"

namespace tw2::git::test {
namespace {

const std::string kPointerStart = "version https://git-lfs.github.com/spec/v1\n";

// A bare repository whose one LFS file has its object in the repository's
// own LFS store, as a local remote serves it.
class LfsAbsent : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path seed = tmp_ / "seed";
    fs::create_directories(seed);
    git_ok(seed, {"init", "-q", "-b", "main"});
    git_ok(seed, {"lfs", "track", "*.png"});
    write_file(seed / "art.png", picture_);
    commit_all(seed, "art");
    git_ok(tmp_.path(), {"clone", "-q", "--bare", seed.string(), bare_.string()});
    fs::create_directories(bare_ / "lfs");
    fs::copy(seed / ".git" / "lfs" / "objects", bare_ / "lfs" / "objects", fs::copy_options::recursive);
  }

  // git's children find git and a shell, no git-lfs, and no LFS filter in
  // the global configuration: a machine where git-lfs was never installed.
  // git looks first beside the path it was started by, so that is the link.
  GitRunnerHandles without_git_lfs(vossel::testing::EnvGuard& env) {
    const fs::path bin = tmp_ / "bin";
    const fs::path config = tmp_ / "gitconfig";
    if (!fs::exists(bin)) {
      fs::create_directories(bin);
      fs::create_symlink(git_config()->git_path, bin / "git");
      fs::create_symlink("/bin/sh", bin / "sh");
      write_file(config, "[user]\n\tname = Test User\n\temail = test@example.com\n[init]\n\tdefaultBranch = main\n");
    }
    env.set("PATH", bin.string());
    env.set("GIT_CONFIG_GLOBAL", config.string());
    auto runner = std::make_shared<GitRunnerConfig>(*git_config());
    runner->git_path = bin / "git";
    return GitRunnerHandles::create(runner);
  }

  TempDir tmp_;
  fs::path bare_ = tmp_ / "origin.git";
  std::string picture_ = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(3000, '\x7f');
};

// A clone without git-lfs still succeeds, but its LFS files stay pointers:
// the log says so instead of the clone passing for complete.
TEST_F(LfsAbsent, ACloneWithoutGitLfsSaysItsFilesStayPointers) {
  struct Case {
    std::string name;
    bool lfs_installed;
    bool download;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"git-lfs present", true, true, {}},
      {"git-lfs absent", false, false, {"clone: Git LFS set-up failed; LFS files stay pointers"}},
      {"git-lfs absent, download asked",
       false,
       true,
       {"clone: Git LFS set-up failed; LFS files stay pointers",
        "clone: Git LFS download failed; LFS files stay pointers"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vossel::testing::EnvGuard env;
    const GitRunnerHandles handles = c.lfs_installed ? new_handles() : without_git_lfs(env);
    const fs::path destination = tmp_ / ("copy" + std::to_string(++n));
    log_capture().clear();
    auto cloned = git_clone_with_progress(CloneRequest{handles, bare_.string(), destination, std::nullopt,
                                                       std::nullopt, false, c.download, false,
                                                       ProgressRelay{vcs::CancellationToken(), nullptr, nullptr}});
    ASSERT_TRUE(cloned) << cloned.error().display();
    const std::string art = read_file(destination / "art.png");
    if (c.lfs_installed && c.download)
      EXPECT_TRUE(art == picture_);
    else
      EXPECT_TRUE(art.starts_with(kPointerStart)) << "a pointer is left in place";
    std::vector<std::string> warnings;
    for (const auto& e : log_capture().snapshot()) {
      const std::string message = e.field("message");
      if (e.level == logging::Level::Warn && message.starts_with("clone: Git LFS")) {
        warnings.push_back(message);
        EXPECT_NE(e.field("error"), "") << message;
      }
    }
    EXPECT_EQ(warnings, c.warnings);
  }
}

}  // namespace
}  // namespace tw2::git::test
