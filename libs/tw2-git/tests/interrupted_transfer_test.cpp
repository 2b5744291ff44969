#include <functional>
#include <optional>

#include "test_support.hpp"
#include "tw2/git/clone.hpp"
#include "tw2/git/fetch.hpp"
#include "tw2/git/gitmodules.hpp"
#include "tw2/git/push.hpp"
#include "tw2/git/submodule_ops.hpp"
#include "tw2/tools/git_http_host.hpp"

namespace tw2::git::test {
namespace {

// Lock files anywhere below `git_dir`: what a transfer cut off part way must
// not leave for the next command to refuse.
std::vector<std::string> lock_files(const fs::path& git_dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(git_dir, ec))
    if (e.path().extension() == ".lock") out.push_back(e.path().string());
  return out;
}

// A hosted project with an LFS file and a hosted submodule, and a working
// copy of it with a commit (and an LFS object) not pushed yet.
struct HostedProject {
  TempDir tmp;
  std::optional<tools::GitHttpHost> host;
  fs::path bare = tmp / "hosted" / "project.git";
  fs::path wc = tmp / "wc";

  HostedProject() {
    fs::create_directories(tmp / "hosted");
    tools::GitHttpHostOptions options;
    options.lfs = true;
    host.emplace(tmp / "hosted", options);
    make_bare_clone(make_repo(tmp / "subsrc"), tmp / "hosted" / "sub.git");
    git_ok(tmp.path(), {"init", "-q", "--bare", "-b", "main", bare.string()});
    const fs::path src = tmp / "src";
    make_repo(src);
    git_ok(src, {"lfs", "track", "*.bin"});
    write_file(src / "a.bin", std::string(3000, 'a'));
    git_ok(src, {"submodule", "add", "-q", host->url("sub.git"), "libs/sub"});
    commit_all(src, "content");
    git_ok(src, {"remote", "add", "origin", host->url("project.git")});
    git_ok(src, {"push", "-q", "origin", "HEAD:main"});
    git_ok(tmp.path(), {"clone", "-q", host->url("project.git"), wc.string()});
    write_file(wc / "b.bin", std::string(4000, 'b'));
    commit_all(wc, "unpushed");
  }
};

struct CutOffCase {
  const char* name;
  const char* failing_path;  // requests the host fails, all of them until restored
  std::function<GitExpected<void>(HostedProject&)> transfer;
  std::function<void(HostedProject&)> check_after_failure;
  std::function<void(HostedProject&)> check_after_success = [](HostedProject&) {};
};

GitExpected<void> clone_into(HostedProject& p, const fs::path& destination) {
  CloneRequest request;
  request.handles = new_handles();
  request.url = p.host->url("project.git");
  request.destination = destination;
  return git_clone_with_progress(request);
}

const CutOffCase kCases[] = {
    {"Clone", "/git-upload-pack", [](HostedProject& p) { return clone_into(p, p.tmp / "copy"); },
     [](HostedProject& p) { EXPECT_FALSE(fs::exists(p.tmp / "copy")) << "no half-cloned folder is left"; },
     [](HostedProject& p) { EXPECT_TRUE(fs::exists(p.tmp / "copy" / "README.md")); }},
    {"Fetch", "/git-upload-pack",
     [](HostedProject& p) -> GitExpected<void> {
       auto out = git_fetch_with_progress(new_handles(), p.wc, FetchOptions{"origin", true, true, true}, {});
       if (!out) return std::unexpected(std::move(out.error()));
       return {};
     },
     [](HostedProject&) {}},
    {"Push", "/git-receive-pack",
     [](HostedProject& p) { return git_push_with_upstream(new_handles(), p.wc, PushRequest{}, {}); },
     [](HostedProject& p) {
       EXPECT_NE(git_ok(p.bare, {"rev-parse", "main"}), git_ok(p.wc, {"rev-parse", "HEAD"})) << "nothing pushed";
     }},
    {"LfsUpload", "/info/lfs/objects",
     [](HostedProject& p) { return git_push_with_upstream(new_handles(), p.wc, PushRequest{}, {}); },
     [](HostedProject& p) {
       EXPECT_NE(git_ok(p.bare, {"rev-parse", "main"}), git_ok(p.wc, {"rev-parse", "HEAD"}))
           << "no commit lands without its LFS objects";
     }},
    {"LfsDownload", "/info/lfs/objects",
     [](HostedProject& p) {
       // Only the pushed a.bin's object goes, if it is there: git-lfs may want
       // the local one of the unpushed b.bin as well (when the index cannot
       // vouch for its file), which the server never had.
       std::vector<fs::path> pushed;
       for (const auto& e : fs::recursive_directory_iterator(p.wc / ".git" / "lfs" / "objects"))
         if (e.is_regular_file() && e.file_size() == 3000) pushed.push_back(e.path());
       for (const auto& object : pushed) fs::remove(object);
       fs::remove(p.wc / "a.bin");
       return lfs_pull_with_retry(p.wc, new_handles(), {});
     },
     [](HostedProject&) {},
     [](HostedProject& p) {
       EXPECT_EQ(read_file(p.wc / "a.bin"), std::string(3000, 'a')) << "content, not a pointer";
     }},
    {"SubmoduleInit", "/sub.git/git-upload-pack",
     [](HostedProject& p) {
       GitmodulesEntry entry;
       entry.name = "libs/sub";
       entry.path = "libs/sub";
       return init_submodule(SubmoduleInitRequest{std::nullopt, new_handles(), p.wc, entry, {}, false});
     },
     [](HostedProject& p) {
       EXPECT_TRUE(fs::is_empty(p.wc / "libs" / "sub")) << "the failed clone's files are taken back";
     }},
};

class InterruptedTransfer : public ::testing::TestWithParam<CutOffCase> {};

// The server failing part way makes the transfer an error in words, leaves no
// lock behind, and the same transfer succeeds once the server answers again.
TEST_P(InterruptedTransfer, FailsInWordsAndSucceedsOnceTheServerIsBack) {
  const CutOffCase& c = GetParam();
  HostedProject project;
  project.host->fail_requests(c.failing_path, 1000);
  auto failed = c.transfer(project);
  ASSERT_FALSE(failed) << "a transfer the server cut off is no success";
  const auto* command_failed = failed.error().get_if<vcs::vcs_errors::CommandFailed>();
  ASSERT_NE(command_failed, nullptr) << failed.error().display();
  EXPECT_NE(command_failed->exit_code, 0);
  EXPECT_FALSE(failed.error().user_message().empty());
  EXPECT_EQ(lock_files(project.wc / ".git"), std::vector<std::string>{});
  c.check_after_failure(project);

  project.host->fail_requests("", 0);
  auto again = c.transfer(project);
  ASSERT_TRUE(again) << again.error().display();
  c.check_after_success(project);
}

INSTANTIATE_TEST_SUITE_P(Transfers, InterruptedTransfer, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tw2::git::test
