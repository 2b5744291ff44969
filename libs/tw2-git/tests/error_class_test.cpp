#include <httplib.h>

#include <limits>
#include <thread>

#include "test_support.hpp"
#include "tw2/git/error_class.hpp"
#include "tw2/git/remote_url.hpp"
#include "tw2/tools/listen_in_background.hpp"

namespace tw2::git::test {
namespace {

namespace k = git_error_kinds;
namespace ve = vcs::vcs_errors;

struct RuleCase {
  std::string stderr_text;
  GitErrorKind expected;
};

TEST(ClassifyGitStderr, RulesInOrder) {
  const std::string hash(64, 'a');
  const std::string upper_hash(64, 'A');
  const RuleCase cases[] = {
      {"", k::Unknown{""}},
      {"git@host: Permission denied (publickey).\nfatal: Connection timed out", k::SshKeyFailed{}},
      {"fatal: Authentication failed for 'https://example.com/r.git/'", k::InvalidCredentials{}},
      {"fatal: could not read Username for 'https://x': terminal prompts disabled", k::InvalidCredentials{}},
      {"remote: HTTP Basic authentication failed for 'https://x'", k::InvalidCredentials{}},
      {"The 'acme' organization has enabled or enforced SAML SSO.", k::SamlSsoRequired{}},
      {"remote: Repository not found.\nfatal: repository 'https://h/o/r.git/' not found",
       k::RepositoryNotFound{"https://h/o/r.git/"}},
      {"remote: You are not permitted to push", k::AccessForbidden{}},
      {"fatal: unable to access 'x': Failed to connect to 127.0.0.1 port 1: Connection refused", k::ConnectionRefused{}},
      {"error: RPC failed; curl 56 Recv failure: Connection reset by peer", k::ConnectionReset{false}},
      {"fatal: unable to access 'https://dev.azure.com/o/p/_git/r/': Connection reset by peer", k::ConnectionReset{true}},
      {"fatal: unable to access 'https://nohost/': Could not resolve host: nohost", k::HostNotFound{"nohost"}},
      {"ssh: connect to host x port 22: Operation timed out", k::Timeout{}},
      {"error: index file corrupt\nfatal: index file corrupt", k::IndexCorrupted{}},
      {"fatal: Unable to create '/r/.git/index.lock': File exists.", k::IndexLocked{"/r/.git/index.lock"}},
      {"fatal: Unable to create '/r/.git/refs/heads/x.lock': File exists.", k::IndexLocked{"/r/.git/refs/heads/x.lock"}},
      {"fatal: unable to create lock: File exists (.lock)", k::IndexLocked{".git/index.lock"}},
      {"error: The branch 'feature' is not fully merged.", k::BranchNotFullyMerged{"feature"}},
      {"fatal: You have not concluded your merge (MERGE_HEAD exists).", k::MergeInProgress{false}},
      {"error: Merging is not possible because you have unmerged files. CONFLICT\nfatal: MERGE_HEAD exists",
       k::MergeInProgress{true}},
      {"fatal: It seems that there is already a rebase-merge directory; rebase in progress", k::RebaseInProgress{}},
      {"fatal: cannot do a partial commit during a merge.", k::MergeInProgress{true}},
      {"fatal: You are not currently on a branch.", k::DetachedHead{}},
      {"There is no tracking information for the current branch.\nfatal: no upstream configured for branch 'x'",
       k::NoUpstream{}},
      {"fatal: 'origin' does not appear to be a git repository", k::RemoteGone{}},
      {"Aborting commit due to empty commit message.", k::EmptyCommitMessage{}},
      {"fatal: detected dubious ownership in repository at '/srv/r'", k::DubiousOwnership{"/srv/r"}},
      {"error: Your local changes would be overwritten by reset.\n\ta.txt\n\tb.txt\nAborting",
       k::LocalChangesWouldBeOverwritten{{"a.txt", "b.txt"}}},
      {"error: Your local changes would be overwritten by reset.\r\n\t a.txt\r\nAborting",
       k::LocalChangesWouldBeOverwritten{{"a.txt"}}},
      {"error: Your local changes to the following files would be overwritten by merge:\n\ta.txt\nAborting",
       k::FilesWouldBeOverwritten{{"a.txt"}}},
      {"error: The following untracked working tree files would be overwritten by checkout:\n\tx.png\n\ty.png\nAborting",
       k::FilesWouldBeOverwritten{{"x.png", "y.png"}}},
      {"error: you have staged changes in your working tree", k::StagedChangesConflict{}},
      {"error: Pulling is not possible because you have unmerged files.\n\tboth.txt", k::UnmergedPaths{{"both.txt"}}},
      {" ! [rejected]        main -> main (fetch first)\nerror: failed to push some refs", k::NonFastForward{}},
      {"remote: error: GH006: Protected branch update failed for refs/heads/main.", k::ProtectedBranch{}},
      {"remote: error: protected branch'main' cannot be pushed", k::ProtectedBranch{"main", std::nullopt}},
      {"error: the file is locked", k::ProtectedBranch{}},
      {"error: index.lock is locked by another process", k::Unknown{"error: index.lock is locked by another process"}},
      {"error: the lfs object is locked", k::Unknown{"error: the lfs object is locked"}},
      {" ! [remote rejected] main -> main (pre-receive hook declined: policy)\n", k::PreReceiveHookDeclined{"policy)"}},
      {"remote: no pushes on Fridays\nremote:\nremote: ask the release team  \nTo /srv/origin.git\n"
       " ! [remote rejected] v1 -> v1 (pre-receive hook declined)\nerror: failed to push some refs to '/srv/origin.git'\n",
       k::PreReceiveHookDeclined{"no pushes on Fridays ask the release team"}},
      {" ! [remote rejected] main -> main (pre-receive hook declined)\n",
       k::PreReceiveHookDeclined{"pre-receive hook declined"}},
      {"remote: error: File big.psd is 120.00 MB; this exceeds GitHub's file size limit of 100.00 MB",
       k::FileSizeExceeded{"big.psd", 100000000}},
      {"remote: error: GH007: Your push would publish a private email address.\npush declined due to email privacy",
       k::EmailPrivacyRestriction{}},
      {"batch response: This repository is over its data quota.", k::LfsQuotaExceeded{}},
      {"batch request: info/lfs/objects/batch: Repository or object not found", k::LfsDisabled{}},
      {"Error downloading object: a.psd (abc123): Smudge error: object does not exist on the server\n"
       "error downloading object: dir/b c.psd (DEF456): Smudge error\nlfs: not found",
       k::LfsMissing{{"a.psd", "dir/b c.psd"}}},
      {"LFS: Server error https://dev.azure.com/o/p/_git/r.git/info/lfs/objects/" + upper_hash + " from HTTP 503 lfs 503 missing",
       k::LfsUploadFailed{std::nullopt, hash, true}},
      {"LFS: Server error https://example.com/r.git/info/lfs/objects/" + hash + " from HTTP 503",
       k::LfsUploadFailed{std::nullopt, hash, false}},
      {"lfs upload 503 object missing", k::LfsUploadFailed{std::nullopt, std::nullopt, true}},
      {"error: git lfs upload failed", k::LfsUploadFailed{std::nullopt, std::nullopt, false}},
      {"Git LFS is disabled for this repository.", k::LfsDisabled{}},
      {"Unable to push locked files:\n* a.psd - Ann (git lfs)", k::LfsFileLocked{}},
      {"error: unable to unlink old 'art/hero.psd': Permission denied", k::FileInUse{"art/hero.psd", "Photoshop"}},
      {"error: unable to index file 'x.bin'", k::FileInUse{"x.bin", std::nullopt}},
      {"fatal: write error: No space left on device", k::DiskFull{}},
      {"fatal: Out of memory, malloc failed", k::OutOfMemory{}},
      {"error: nested git repositories found", k::NestedRepositories{}},
      {"fatal: Fetched in submodule path 'libs/core', but it did not contain 0123abcd. Direct fetching failed.",
       k::SubmoduleFetchFailed{"libs/core", "0123abcd"}},
      {"fatal: 'feature' is already used by worktree at '/w/f'", k::WorktreeBranchInUse{"feature"}},
      {"error: could not restore untracked files from stash", k::StashUntrackedConflict{}},
      {"CONFLICT (content): Merge conflict in a.txt\nThe stash entry is kept", k::StashConflict{}},
      {"error: gpg failed to sign the data", k::SigningFailed{}},
      {"remote: Internal Server Error: boom \nfatal: x", k::InternalServerError{"boom"}},
      {"error: RPC failed; HTTP 500 curl 22", k::InternalServerError{"error: RPC failed; HTTP 500 curl 22"}},
      {"warning: something\nfatal: odd failure", k::Unknown{"warning: something\nfatal: odd failure"}},
  };
  for (const auto& tc : cases) {
    const GitErrorKind got = classify_git_stderr(tc.stderr_text);
    EXPECT_EQ(got.debug_text(), tc.expected.debug_text()) << tc.stderr_text;
  }
}

TEST(ClassifyGitStderr, SizeLimitBeyondDoubleRange) {
  const std::string huge(400, '9');
  const std::string tiny = "0." + std::string(400, '0') + "1";
  const RuleCase cases[] = {
      {"remote: this exceeds the limit of 100.5 MB", k::FileSizeExceeded{std::nullopt, 100500000}},
      {"remote: this exceeds the limit of 1.0.0 MB", k::FileSizeExceeded{std::nullopt, 0}},
      {"remote: this exceeds the limit of " + huge + " MB",
       k::FileSizeExceeded{std::nullopt, std::numeric_limits<std::uint64_t>::max()}},
      {"remote: this exceeds the limit of " + tiny + " MB", k::FileSizeExceeded{std::nullopt, 0}},
  };
  for (const auto& tc : cases) {
    const GitErrorKind got = classify_git_stderr(tc.stderr_text);
    EXPECT_EQ(got.debug_text(), tc.expected.debug_text()) << tc.stderr_text.substr(0, 40);
  }
}

TEST(ClassifyGitStderr, CredentialsAreRedacted) {
  const GitErrorKind kind = classify_git_stderr("fatal: repository 'https://ann:s3cret@host/r.git/' not found");
  ASSERT_TRUE(kind.is<k::RepositoryNotFound>());
  EXPECT_EQ(kind.user_message().find("s3cret"), std::string::npos) << kind.user_message();
  EXPECT_EQ(kind.details().at("url").find("s3cret"), std::string::npos);
  const GitErrorKind unknown = classify_git_stderr("fatal: could not fetch https://ann:s3cret@host/r.git");
  EXPECT_EQ(unknown.user_message().find("s3cret"), std::string::npos) << unknown.user_message();
}

TEST(GitErrorKindTexts, MessagesClassesDetails) {
  GitErrorKind unknown = k::Unknown{""};
  EXPECT_EQ(unknown.user_message(), "An unexpected error occurred.");
  EXPECT_EQ(unknown.error_class(), "unknown");
  EXPECT_FALSE(unknown.retriable());
  GitErrorKind fatal = k::Unknown{"warning: a\n  fatal: the reason  \r\nmore"};
  EXPECT_EQ(fatal.user_message(), "fatal: the reason");

  GitErrorKind overwritten = classify_git_stderr(
      "error: Your local changes to the following files would be overwritten by checkout:\n\ta\n\tb\nAborting");
  EXPECT_TRUE(overwritten.is<k::FilesWouldBeOverwritten>());
  EXPECT_EQ(overwritten.user_message(), "2 files would be overwritten. Commit or stash your changes first.");
  EXPECT_EQ(overwritten.details().at("paths"), "a, b");

  GitErrorKind size = k::FileSizeExceeded{"big.psd", 100000000};
  EXPECT_EQ(size.user_message(), "The file 'big.psd' exceeds the size limit (100 MB). Remove it or use Git LFS.");
  EXPECT_EQ(size.details().at("size_limit_bytes"), "100000000");
  EXPECT_EQ(size.error_class(), "push_rejection");

  GitErrorKind missing = k::LfsMissing{{"a", "b"}};
  EXPECT_EQ(missing.user_message(),
            "2 Git LFS files are missing on the server. This often occurs when team members use Git clients that "
            "aren't configured for LFS.");

  GitErrorKind lock = k::IndexLocked{".git/index.lock"};
  EXPECT_EQ(lock.short_text(), "repository locked: \".git/index.lock\"");
  EXPECT_EQ(lock.details().at("lock_path"), ".git/index.lock");
  EXPECT_TRUE(lock.retriable());

  GitErrorKind locked = k::LfsFileLocked{{{"a.psd", "Ann"}}};
  EXPECT_EQ(locked.user_message(), "The file 'a.psd' is locked by Ann.");
  EXPECT_EQ(locked.details().at("locks"), "a.psd: Ann");

  GitErrorKind upload = k::LfsUploadFailed{std::nullopt, "abc", true};
  EXPECT_EQ(upload.details().at("azure_503"), "true");
  EXPECT_EQ(upload.details().at("hash"), "abc");
  EXPECT_FALSE(upload.details().contains("file"));

  GitErrorKind detached = k::DetachedHead{};
  EXPECT_EQ(detached.short_text(), "detached HEAD \u2014 cannot perform this operation");

  GitErrorKind pushed = k::SubmodulesNotPushed{{{"a\\b", "c1", UnpushedReason::NotOnBranch}}};
  EXPECT_EQ(pushed.user_message(), "a/b has commits that are not on the server yet. Push it first.");
  EXPECT_EQ(pushed.details().at("submodules"), R"([{"path":"a\\b","commit":"c1","reason":"notOnBranch"}])");
}

TEST(GitErrorKindTexts, DebugFormShowsEveryField) {
  const GitErrorKind pushed = k::SubmodulesNotPushed{{{"a", "c1", UnpushedReason::NotOnBranch}}};
  EXPECT_EQ(pushed.debug_text(),
            R"(SubmodulesNotPushed { submodules: [UnpushedSubmodule { path: "a", commit: "c1", reason: NotOnBranch }] })");
  const GitErrorKind unverifiable = k::SubmodulesNotPushed{{{"a", "c1", UnpushedReason::Unverifiable}}};
  EXPECT_NE(pushed.debug_text(), unverifiable.debug_text());
}

TEST(SubmoduleErrors, Constructors) {
  auto missing = submodule_commit_missing_error("libs\\core", "0123456789abcdef", false);
  const auto* f = missing.get_if<ve::CommandFailed>();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->exit_code, 1);
  EXPECT_EQ(f->stderr_text, "submodule libs/core: commit 0123456789abcdef is missing");
  EXPECT_EQ(f->classification->user_message(),
            "libs/core: commit 01234567 is not on the server. It has to be pushed in libs/core first.");
  EXPECT_EQ(f->classification->category(), "submodules");
  auto short_commit = submodule_commit_missing_error("a", "abc", true);
  EXPECT_EQ(short_commit.get_if<ve::CommandFailed>()->classification->user_message(),
            "a: could not download commit abc. Check your connection and your access to a, then try again.");
  auto changes = submodule_has_local_changes_error("x\\y");
  EXPECT_EQ(changes.get_if<ve::CommandFailed>()->stderr_text, "submodule x/y has local changes");
  EXPECT_EQ(changes.get_if<ve::CommandFailed>()->classification->category(), "uncommitted_changes");
  auto unpushed = submodules_not_pushed_error({{"a\\b", "1", UnpushedReason::NotOnRemote}, {"c", "2", UnpushedReason::Unverifiable}});
  EXPECT_EQ(unpushed.get_if<ve::CommandFailed>()->stderr_text, "submodules have unpushed commits: a/b, c");
  // The VcsError reads code, class and message from the classification.
  EXPECT_EQ(unpushed.user_message(), "2 submodules have commits that are not on the server yet. Push them first.");
  auto invalid = submodules_not_pushed_error({{"a\xff", "1", UnpushedReason::NotOnRemote}});
  EXPECT_EQ(invalid.get_if<ve::CommandFailed>()->stderr_text, "submodules have unpushed commits: a\uFFFD");
  EXPECT_EQ(invalid.user_message(), "a\uFFFD has commits that are not on the server yet. Push it first.");
}

TEST(SubmoduleErrors, PathsThatAreNotUtf8BecomeReplacementCharacters) {
  struct Case {
    vcs::VcsError error;
    std::string text;
    std::string message;
    std::string detail;
  };
  const Case cases[] = {
      {submodule_commit_missing_error("libs\\c\xff", "0123456789abcdef", false),
       "submodule libs/c\uFFFD: commit 0123456789abcdef is missing",
       "libs/c\uFFFD: commit 01234567 is not on the server. It has to be pushed in libs/c\uFFFD first.", "libs/c\uFFFD"},
      {submodule_has_local_changes_error("x\xc3"), "submodule x\uFFFD has local changes",
       "x\uFFFD has local changes. Commit or revert them first.", "x\uFFFD"},
  };
  for (const auto& tc : cases) {
    const auto* f = tc.error.get_if<ve::CommandFailed>();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->stderr_text, tc.text);
    EXPECT_EQ(f->classification->user_message(), tc.message);
    EXPECT_EQ(f->classification->details().at("submodule"), tc.detail);
  }
}

TEST(SubmoduleErrors, TheSubmodulesDetailReadsBack) {
  using R = UnpushedReason;
  const std::vector<UnpushedSubmodule> art{{"art", "c1", R::NotOnRemote}};
  const std::vector<std::pair<std::string, std::optional<std::vector<UnpushedSubmodule>>>> cases{
      {R"([])", std::vector<UnpushedSubmodule>{}},
      {R"([{"path":"art","commit":"c1","reason":"notOnRemote"}])", art},
      {" \t[\r\n{\"reason\" : \"notOnRemote\", \"x\":[1,{}], \"commit\":\"c1\",\"path\":\"art\"} ]\n ", art},
      {R"([["art","c1","notOnRemote"]])", art},
      {R"([["a","c1",{"notOnBranch":null}],{"path":"b","commit":"c2","reason":"unverifiable"}])",
       std::vector<UnpushedSubmodule>{{"a", "c1", R::NotOnBranch}, {"b", "c2", R::Unverifiable}}},
      {R"({"path":"art","commit":"c1","reason":"notOnRemote"})", std::nullopt},
      {R"([{"path":"art","reason":"notOnRemote"}])", std::nullopt},
      {R"([{"path":"art","path":"x","commit":"c1","reason":"notOnRemote"}])", std::nullopt},
      {R"([{"path":"art","commit":"c1","reason":"gone"}])", std::nullopt},
      {R"([{"path":"art","commit":"c1","reason":"NotOnRemote"}])", std::nullopt},
      {R"([{"path":"art","commit":"c1","reason":{"notOnRemote":null,"notOnBranch":null}}])", std::nullopt},
      {R"([{"path":1,"commit":"c1","reason":"notOnRemote"}])", std::nullopt},
      {R"([["art","c1"]])", std::nullopt},
      {R"([["art","c1","notOnRemote","x"]])", std::nullopt},
      {R"([["art","c1","notOnRemote"]] x)", std::nullopt},
      {R"([["art","c1","notOnRemote"])", std::nullopt},
      {"\xEF\xBB\xBF[[\"art\",\"c1\",\"notOnRemote\"]]", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(read_unpushed_submodules_json(text), expected) << text;
  // What the error writes, it reads back.
  const auto written = submodules_not_pushed_error({{"a\\b", "1", R::NotOnRemote}}).details().at("submodules");
  EXPECT_EQ(read_unpushed_submodules_json(written),
            (std::vector<UnpushedSubmodule>{{"a\\b", "1", R::NotOnRemote}}));
}

TEST(SectionFailure, CarriesItsTexts) {
  SectionFailure s("It failed.", "network", true, {{"k", "v"}});
  EXPECT_EQ(s.user_message(), "It failed.");
  EXPECT_EQ(s.category(), "network");
  EXPECT_TRUE(s.is_retryable());
  EXPECT_EQ(s.details().at("k"), "v");
  EXPECT_EQ(s.display_text(), "It failed.");
  EXPECT_EQ(s.debug_text(),
            R"(SectionFailure { message: "It failed.", category: "network", retriable: true, metadata: {"k": "v"} })");
}

TEST(ErrorHelpers, PathsAndApps) {
  EXPECT_EQ(tab_indented_paths("a\n\tx y\nb\tz\n\t\n"), (std::vector<std::string>{"x y", "z"}));
  EXPECT_EQ(tab_indented_paths("x\n\t a.txt \n\tb.txt\r\n\t \n"), (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(tab_indented_paths("\ta.txt\u00A0\n\t\u3000\n\t\u2003b.txt\n"), (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(lfs_download_error_paths("error downloading object: p (zz): x\nERROR DOWNLOADING OBJECT: q (0a): y"),
            (std::vector<std::string>{"q"}));
  EXPECT_EQ(likely_app_for_path("Scene.MA"), "Maya");
  EXPECT_EQ(likely_app_for_path("blend1"), "Blender");
  EXPECT_EQ(likely_app_for_path("a.txt"), std::nullopt);
}

// A loopback HTTP remote that refuses every credential.
class RefusingServer {
 public:
  RefusingServer() {
    server_.Get(".*", [](const httplib::Request&, httplib::Response& res) {
      res.status = 401;
      res.set_header("WWW-Authenticate", "Basic realm=\"test\"");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = tw2::tools::listen_in_background(server_);
  }
  ~RefusingServer() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST(ClassifyRealFailures, WrongCredentialsMissingUpstreamLockedIndex) {
  RefusingServer server;
  ASSERT_GT(server.port(), 0);
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  auto h = new_handles();
  auto classify = [](GitExpected<GitOutput> out) -> GitErrorKind {
    EXPECT_FALSE(out);
    if (out) return k::Unknown{""};
    auto e = attach_git_error_class(std::move(out.error()));
    const auto* f = e.get_if<ve::CommandFailed>();
    EXPECT_NE(f, nullptr);
    return *std::static_pointer_cast<const GitErrorKind>(f->classification);
  };

  GitCommand fetch = new_git_command(h, repo);
  fetch.args = {"fetch", "http://user:wrongpass@127.0.0.1:" + std::to_string(server.port()) + "/r.git"};
  fetch.envs = {{"GIT_TERMINAL_PROMPT", "0"}};
  auto refused = run_git_command(std::move(fetch), vcs::CancellationToken());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display().find("wrongpass"), std::string::npos) << refused.error().display();
  EXPECT_TRUE(classify(std::move(refused)).is<k::InvalidCredentials>());

  GitCommand pull = new_git_command(h, repo);
  pull.args = {"push"};
  const GitErrorKind upstream = classify(run_git_command(std::move(pull), vcs::CancellationToken()));
  EXPECT_TRUE(upstream.is<k::NoUpstream>()) << upstream.debug_text();

  write_file(repo / ".git" / "index.lock", "");
  write_file(repo / "new.txt", "x");
  GitCommand add = new_git_command(h, repo);
  add.args = {"add", "new.txt"};
  const GitErrorKind locked = classify(run_git_command(std::move(add), vcs::CancellationToken()));
  ASSERT_TRUE(locked.is<k::IndexLocked>()) << locked.debug_text();
  EXPECT_EQ(locked.get_if<k::IndexLocked>()->lock_path, repo / ".git" / "index.lock");
}

TEST(RemoteUrls, StripCredentials) {
  EXPECT_EQ(strip_url_credentials("https://user:pw@host/o/r.git"), "https://host/o/r.git");
  EXPECT_EQ(strip_url_credentials("HTTP://user@host/r"), "HTTP://host/r");
  EXPECT_EQ(strip_url_credentials("https://host/a@b/r"), "https://host/a@b/r");
  EXPECT_EQ(strip_url_credentials("ssh://git@host/r"), "ssh://git@host/r");
  EXPECT_EQ(strip_url_credentials("git@host:r"), "git@host:r");
}

TEST(RemoteUrls, DisplayFormHasNoCredentials) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://user:pw@host/o/r.git", "https://host/o/r.git"},
      {"ssh://u:secret@h/r.git", "ssh://h/r.git"},
      {"SSH://git@host:2222/r", "SSH://host:2222/r"},
      {"git+ssh://token@host/r", "git+ssh://host/r"},
      {"ftp://a:b@c@host/r", "ftp://host/r"},
      {"https://host/a@b/r", "https://host/a@b/r"},
      {"https://host?x=a@b", "https://host?x=a@b"},
      {"  https://host/r \n", "https://host/r"},
      {"git@host:r.git", "git@host:r.git"},
      {"/srv/a@b/r.git", "/srv/a@b/r.git"},
      {"file:///srv/r.git", "file:///srv/r.git"},
      {"://x@y", "://x@y"},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(normalize_remote_url(url), expected) << url;
}

TEST(RemoteUrls, WebUrl) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"https://github.com/o/r.git/", "https://github.com/o/r"},
      {"https://u:p@host.example/o/r", "https://host.example/o/r"},
      {"http://host", "http://host"},
      {"ssh://git@host.example:2222/o/r.git", "https://host.example/o/r"},
      {"git@host.example:owner/repo.git", "https://host.example/owner/repo"},
      {"C:\\work\\repo", std::nullopt},
      {"../relative/path", std::nullopt},
      {"file:///srv/r.git", std::nullopt},
      {"  ", std::nullopt},
      {"git@ssh.dev.azure.com:v3/org/proj/repo", "https://dev.azure.com/org/proj/_git/repo"},
      {"org@vs-ssh.visualstudio.com:v3/org/proj/repo.git", "https://org.visualstudio.com/proj/_git/repo"},
      {"git://user:token@host.example/o/r.git", std::nullopt},
      {"ftp://a:b@host/r", std::nullopt},
      {"git@:o/r.git", std::nullopt},
      {":o/r", std::nullopt},
      {"ssh://git@:22/o/r", std::nullopt},
      // Bytes that are not UTF-8 are kept as they stand.
      {"g\xe9@ssh.dev.azure.com:v3/org/proj/r\xe9po", "https://dev.azure.com/org/proj/_git/r\xe9po"},
      {"o@vs-ssh.visualstudio.com:v3/\xff/proj/repo", "https://\xff.visualstudio.com/proj/_git/repo"},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(remote_web_url(url), expected) << url;
}

TEST(RemoteUrls, HostingServices) {
  EXPECT_EQ(hosting_service_of("https://github.com/o/r"), HostingService::GitHub);
  EXPECT_EQ(hosting_service_of("git@gitlab.com:o/r"), HostingService::GitLab);
  EXPECT_EQ(hosting_service_of("https://bitbucket.org/o/r"), HostingService::Bitbucket);
  EXPECT_EQ(hosting_service_of("git@ssh.dev.azure.com:v3/o/p/r"), HostingService::AzureDevOps);
  EXPECT_EQ(hosting_service_of("https://org.visualstudio.com/p/_git/r"), HostingService::AzureDevOpsLegacy);
  EXPECT_EQ(hosting_service_of("https://git-codecommit.us-east-1.amazonaws.com/v1/repos/r"),
            HostingService::AwsCodeCommit);
  EXPECT_EQ(hosting_service_of("https://source.developers.google.com/p/x/r/y"), HostingService::GoogleCloudSource);
  EXPECT_EQ(hosting_service_of("https://GITHUB.COM/o/r"), HostingService::Other);
}

}  // namespace
}  // namespace tw2::git::test
