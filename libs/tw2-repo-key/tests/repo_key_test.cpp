#include "tw2/repo_key/repo_key.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tw2::repo_key {
namespace {

RepoKey git(std::string host, std::string path) {
  return RepoKey{RepoKey::Git{std::move(host), std::move(path)}};
}

RepoKey vossel(std::string host, std::optional<std::uint16_t> port, std::string path) {
  return RepoKey{RepoKey::Vossel{std::move(host), port, std::move(path)}};
}

struct KeyCase {
  const char* remote;
  std::optional<RepoKey> expected;
};

TEST(RepoKeyFromRemote, GivesTheExpectedKey) {
  const std::vector<KeyCase> cases = {
      {"https://example.com/team/game.git", git("example.com", "team/game")},
      {"  https://Example.COM/team/game/  \n", git("example.com", "team/game")},
      {"https://alice:secret@example.com:8443/team/game", git("example.com", "team/game")},
      {"HTTP://example.com/team/game", git("example.com", "team/game")},
      {"git://example.com//team//game.git//", git("example.com", "team//game")},
      {"ssh://git@example.com:2222/team/game.git", git("example.com", "team/game")},
      {"git@example.com:team/game.git", git("example.com", "team/game")},
      {"Example.com:Team/Game", git("example.com", "Team/Game")},
      {"a@b:repo", git("b", "repo")},
      {"https://example.com/team/game.GIT", git("example.com", "team/game.GIT")},
      {"https://example.com/.git", git("example.com", "")},
      {"https://example.com", git("example.com", "")},
      {"https://example.com:notaport/x", git("example.com", "x")},
      {"file:///srv/repos/game.git", git("", "srv/repos/game")},
      {"FILE://relative/x/", git("", "relative/x")},
      {"vossel://Host.Example:7000/studio/proj", vossel("host.example", 7000, "studio/proj")},
      {"vossels://host.example/studio/proj", vossel("host.example", std::nullopt, "studio/proj")},
      {"grpc://user@host.example:+443/p.git", vossel("host.example", 443, "p")},
      {"GRPCS://host.example:70000/p", vossel("host.example", std::nullopt, "p")},
      {"grpcs://host.example:-1/p", vossel("host.example", std::nullopt, "p")},
      {"grpcs://host.example:/p", vossel("host.example", std::nullopt, "p")},
      {"grpcs://[::1]:9000/p", vossel("[::1]", 9000, "p")},
      // Not a remote.
      {"", std::nullopt},
      {"   \t ", std::nullopt},
      {"ftp://example.com/x", std::nullopt},
      {"svn+ssh://example.com/x", std::nullopt},
      {"host:repo://x", std::nullopt},
      {"C:\\work\\repo", std::nullopt},
      {"c:/work/repo", std::nullopt},
      {"/just/a/path", std::nullopt},
      {"host:", std::nullopt},
      {"@:repo", std::nullopt},
      {":repo", std::nullopt},
      {"https://:443/x", std::nullopt},
      {"https://user@/x", std::nullopt},
      {"vossel:///x", std::nullopt},
      {"file://", std::nullopt},
      {"file:////", std::nullopt},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.remote);
    EXPECT_EQ(repo_key_from_remote(c.remote), c.expected);
  }
}

TEST(RepoKeyFromRemote, SpellingsOfOneGitRepositoryAreEqual) {
  const std::vector<const char*> spellings = {
      "https://example.com/team/game",
      "https://example.com/team/game.git",
      "https://example.com/team/game/",
      "https://bob@EXAMPLE.com/team/game.git/",
      "http://example.com:8080/team/game",
      "ssh://git@example.com:22/team/game.git",
      "git@example.com:team/game.git",
      "example.com:/team/game/",
  };
  const auto first = repo_key_from_remote(spellings.front());
  ASSERT_TRUE(first.has_value());
  for (const char* s : spellings) {
    SCOPED_TRACE(s);
    EXPECT_EQ(repo_key_from_remote(s), first);
  }
}

TEST(RepoKeyFromRemote, VosselSchemesCompareWithoutSchemeButWithPort) {
  EXPECT_EQ(repo_key_from_remote("vossel://h/p"), repo_key_from_remote("grpcs://h/p"));
  EXPECT_EQ(repo_key_from_remote("vossels://h:5/p"), repo_key_from_remote("grpc://u@H:5/p.git"));
  EXPECT_NE(repo_key_from_remote("vossel://h:5/p"), repo_key_from_remote("vossel://h/p"));
  EXPECT_NE(repo_key_from_remote("vossel://h:5/p"), repo_key_from_remote("vossel://h:6/p"));
  // A Vossel key never equals a Git key of the same host and path.
  EXPECT_NE(repo_key_from_remote("vossel://h/p"), repo_key_from_remote("https://h/p"));
}

TEST(RepoKeyFromRemote, DriveLetterOnlyRejectedWithoutUserName) {
  EXPECT_FALSE(repo_key_from_remote("D:repo").has_value());
  EXPECT_EQ(repo_key_from_remote("user@D:repo"), git("d", "repo"));
  EXPECT_EQ(repo_key_from_remote("db:repo"), git("db", "repo"));
  EXPECT_EQ(repo_key_from_remote("1:repo"), git("1", "repo"));
}

TEST(RepoKeyFromRemote, DamagedInputNeverCrashes) {
  const std::string odd[] = {std::string("\0://x", 5), "\xC2", "\xE2\x80", "@@@:::///", ":::", "a@", "https://"};
  for (const std::string& s : odd) {
    SCOPED_TRACE(s);
    (void)repo_key_from_remote(s);
  }
  EXPECT_FALSE(repo_key_from_remote("https://").has_value());
  EXPECT_EQ(repo_key_from_remote("\xC2\xA0git@h:r\xE3\x80\x80"), git("h", "r"));
}

}  // namespace
}  // namespace tw2::repo_key
