#include "tw2/desktop/remote_web_url.hpp"

#include <gtest/gtest.h>

namespace tw2::desktop {
namespace {

TEST(RemoteWebUrl, Forms) {
  struct Case {
    const char* remote;
    std::optional<std::string> web;
  } cases[] = {
      {"git@github.com:team/castle.git", "https://github.com/team/castle"},
      {"https://me:secret@git.example.com:8443/team/castle.git/", "https://git.example.com:8443/team/castle"},
      {"http://host/a", "http://host/a"},
      {"https://host", "https://host"},
      {"ssh://git@git.example.com:2222/team/castle.git", "https://git.example.com/team/castle"},
      {"ssh://git@host", std::nullopt},
      {"ssh://@:22/x", std::nullopt},
      {"  git@host:x.git  ", "https://host/x"},
      {"git@host:.git", "https://host"},
      {"@:path", std::nullopt},
      {"/home/me/castle", std::nullopt},
      {"file:///srv/castle.git", std::nullopt},
      {"   ", std::nullopt},
      // White space is Unicode's: a no-break space or an ideographic space pasted around the address.
      {"\u00a0git@host:team/castle.git\u3000", "https://host/team/castle"},
      {"\u2003\u00a0", std::nullopt},
      {"\u00a0file:///srv/castle.git", std::nullopt},
      {"HTTPS://host/a", "https://HTTPS/host/a"},  // only lower-case schemes count; the rest is host:path
      // ... whose authority never brings its credentials into the link.
      {"HTTPS://me:pw@host/a", "https://HTTPS/host/a"},
      {"git://user:token@host/r.git", "https://git/host/r"},
      {"git://user:token@host", "https://git/host"},
      {"git@ssh.dev.azure.com:v3/org/proj/repo", "https://dev.azure.com/org/proj/_git/repo"},
      {"ssh://git@ssh.dev.azure.com:22/v3/org/proj/repo.git/", "https://dev.azure.com/org/proj/_git/repo"},
      {"org@vs-ssh.visualstudio.com:v3/org/proj/repo", "https://org.visualstudio.com/proj/_git/repo"},
  };
  for (const auto& c : cases) EXPECT_EQ(remote_web_url(c.remote), c.web) << c.remote;
}

// The address comes from outside: its length must not exhaust the stack.
TEST(RemoteWebUrl, VeryLongAddressGivesNull) {
  EXPECT_EQ(remote_web_url(std::string(200'000, 'a')), std::nullopt);
}

}  // namespace
}  // namespace tw2::desktop
