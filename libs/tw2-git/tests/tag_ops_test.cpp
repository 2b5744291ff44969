/*
 * Runs create_tag and delete_tag against real temporary repositories and reads the outcome back
 * with plain git commands. A tag change has a local step and, where an origin exists, a remote
 * one, and the two are checked separately: when the remote step fails the call must return an
 * error while the local result stays. The origin is in turn a bare clone, absent, a listener that
 * stays silent, and an HTTP host that demands credentials.
 */
#include "tw2/git/tag_ops.hpp"

#include <httplib.h>

#include <fstream>
#include <thread>
#include <utility>
#include <vector>

#include "test_support.hpp"
#include "tw2/tools/git_http_host.hpp"
#include "tw2/git/error_class.hpp"

namespace tw2::git::test {
namespace {

// Git prints one name per line, so a lone tag reads "v1\n" and a repository without tags gives an
// empty string.
std::string tags_of(const fs::path& repo) { return git_ok(repo, {"tag", "-l"}); }

TEST(TagOps, CreateAndDeleteMirroredOnOrigin) {
  TempDir tmp;
  const fs::path work = make_repo(tmp / "work");
  const fs::path bare = make_bare_clone(work, tmp / "origin.git");
  const fs::path repo = tmp / "clone";
  git_ok(tmp.path(), {"clone", "-q", bare.string(), repo.string()});
  const auto h = new_handles();
  // rev-parse ends its output with a newline; the first 40 characters keep just the commit id.
  const std::string head = git_ok(repo, {"rev-parse", "HEAD"}).substr(0, 40);
  git_ok(repo, {"branch", "v1"});  // a branch of the same name is never pushed instead

  ASSERT_TRUE(create_tag(h, repo, "v1", head));
  EXPECT_EQ(tags_of(repo), "v1\n");
  EXPECT_EQ(tags_of(bare), "v1\n");
  EXPECT_EQ(git_ok(bare, {"branch", "--list", "v1"}), "");

  auto twice = create_tag(h, repo, "v1", head);
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().get_if<vcs::vcs_errors::CommandFailed>()->classification, nullptr);

  ASSERT_TRUE(delete_tag(h, repo, "v1"));
  EXPECT_EQ(tags_of(repo), "");
  EXPECT_EQ(tags_of(bare), "");

  // Only local: deleted here; the origin has nothing to delete.
  git_ok(repo, {"tag", "local-only"});
  // Only the local outcome is pinned here; the returned result is not part of the check.
  delete_tag(h, repo, "local-only");
  EXPECT_EQ(tags_of(repo), "");

  // Hostile names never become options.
  const std::string refs = git_ok(repo, {"show-ref"});
  for (const char* name : {"--delete", "-d", ""}) EXPECT_TRUE(create_tag(h, repo, name, head).error().is<vcs::vcs_errors::Internal>());
  EXPECT_TRUE(create_tag(h, repo, "ok", "--output=x").error().is<vcs::vcs_errors::Internal>());
  EXPECT_EQ(git_ok(repo, {"show-ref"}), refs);
  EXPECT_EQ(tags_of(bare), "");
}

TEST(TagOps, WithoutOriginOnlyLocal) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  const auto h = new_handles();
  EXPECT_EQ(origin_url(h, repo), std::nullopt);
  ASSERT_TRUE(create_tag(h, repo, "solo", "HEAD"));
  EXPECT_EQ(tags_of(repo), "solo\n");
}

// A user's signing settings never turn the lightweight tag into a signed tag
// object, which would ask an editor for its message.
TEST(TagOps, CreatedTagStaysLightweightWhateverTheUsersSigningSettings) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> config;
  };
  const Case cases[] = {
      {{{"tag.gpgSign", "true"}}},
      {{{"tag.gpgSign", "true"}, {"tag.forceSignAnnotated", "true"}}},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const fs::path repo = make_repo(tmp / "r");
    const auto h = new_handles();
    const fs::path marker = tmp / "editor-ran";
    // Git runs the editor through a shell with the message file appended. The trailing # comments
    // that path out, so only the marker is touched, and false makes the editor fail.
    git_ok(repo, {"config", "core.editor", "touch " + marker.string() + "; false #"});
    std::string settings;
    for (const auto& [key, value] : c.config) {
      settings += key + "=" + value + " ";
      git_ok(repo, {"config", key, value});
    }
    SCOPED_TRACE(settings);
    ASSERT_TRUE(create_tag(h, repo, "solo", "HEAD"));
    // A lightweight tag resolves straight to the commit; an annotated or signed one would print
    // "tag" here.
    EXPECT_EQ(git_ok(repo, {"cat-file", "-t", "solo"}), "commit\n");
    EXPECT_FALSE(fs::exists(marker));
  }
}

TEST(TagOps, SilentRemoteEndsByTimeOutAndLeavesNoChild) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  const SilentListener server;  // accepts and never answers
  git_ok(repo, {"remote", "add", "origin", server.url("/r.git")});
  const auto h = pid_logging_handles(tmp / "wrap");
  auto pushed = create_tag(h, repo, "t", "HEAD", std::chrono::seconds(2));
  ASSERT_FALSE(pushed);
  EXPECT_TRUE(pushed.error().is<vcs::vcs_errors::Timeout>()) << pushed.error().display();
  EXPECT_EQ(tags_of(repo), "t\n") << "the local tag stands";
  // The handles log under the same wrap path, and " push " picks the network call out from the
  // other git commands.
  const int pgid = logged_group(tmp / "wrap", " push ");
  ASSERT_GT(pgid, 0);
  EXPECT_TRUE(process_group_gone(pgid)) << "no git child is left behind";
}

TEST(TagOps, RemoteAskingForCredentialsFailsClassifiedWithoutPrompt) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  tw2::tools::CredentialDemandingHost host;
  git_ok(repo, {"remote", "add", "origin", host.url("r.git")});
  const auto h = new_handles();
  // The order matters: the first pass creates t and leaves it locally despite the failed push,
  // which gives the second pass a tag to delete.
  for (bool remove : {false, true}) {
    auto out = remove ? delete_tag(h, repo, "t") : create_tag(h, repo, "t", "HEAD");
    ASSERT_FALSE(out) << remove;
    const auto* failed = out.error().get_if<vcs::vcs_errors::CommandFailed>();
    ASSERT_NE(failed, nullptr) << out.error().display();
    ASSERT_NE(failed->classification, nullptr);
    EXPECT_EQ(failed->classification->category(), "authentication");
    EXPECT_EQ(tags_of(repo), remove ? "" : "t\n") << "the local step stands";
  }
}

}  // namespace
}  // namespace tw2::git::test
