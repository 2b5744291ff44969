#pragma once
// Repository keys: one comparable value for the many spellings of a remote.
//
// The same remote can be written with or without a user name, a port or a
// trailing ".git", with the host in any letter case, as a URL or in the short
// ssh form ("user@host:path"). Two spellings of one repository give equal
// keys. A key keeps no scheme: "vossel://" and "grpcs://" for the same host,
// port and path are equal, and so are "https://", "ssh://" and the short ssh
// form among themselves.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tw2::repo_key {

struct RepoKey {
  // A remote of a Vossel server; the port counts (absent in both or equal).
  struct Vossel {
    std::string host;  // ASCII lower case
    std::optional<std::uint16_t> port;
    std::string path;  // no "/" at either end, no trailing ".git"

    bool operator==(const Vossel&) const = default;
  };
  // Any other remote; the port and user name are dropped.
  struct Git {
    std::string host;  // ASCII lower case; empty for a local "file://" remote
    std::string path;

    bool operator==(const Git&) const = default;
  };

  std::variant<Vossel, Git> value;

  bool operator==(const RepoKey&) const = default;
};

// The key of a remote text, or nothing when the text is not a recognisable
// remote (empty, an unknown "scheme://", an invalid authority, a Windows drive
// path). Never fails otherwise.
std::optional<RepoKey> repo_key_from_remote(std::string_view remote);

}  // namespace tw2::repo_key
