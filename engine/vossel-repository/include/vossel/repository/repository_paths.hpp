#pragma once
// Checks of the paths and addresses a repository is opened, created or
// cloned with, before anything is touched.

#include <asio/awaitable.hpp>
#include <filesystem>
#include <string>
#include <string_view>

#include "vossel/repository/instance_files.hpp"

namespace vossel::repository {

// `InvalidPath` ("invalid path: {}", invalid sequences shown as U+FFFD) for
// a path whose bytes are not UTF-8 or hold a NUL.
RepositoryResult<void> require_utf8_repository_path(std::string_view path);

// An SWFS instance keeps its state outside the working copy, so one inside
// another repository would be walked as that repository's files:
// `InvalidArguments` ("unable to put an instance at {} inside the repository
// at {}: an instance cannot be nested in another repository") when an
// ancestor of `target` (the target excluded) holds a ".vossel" or ".kvt"
// folder. This process holds no SWFS mount registry, so no mount is asked.
RepositoryResult<void> check_instance_not_nested(const std::filesystem::path& target);

// Whether a forced creation or clone may remove the existing repository
// folder `folder` found for `target`: only a folder directly in the target,
// whose configuration cannot be read or names no virtual file system.
asio::awaitable<bool> may_replace_repository_folder(std::filesystem::path target, std::filesystem::path folder);

// Makes the repository folder ".vossel" in `target` (and `target` when
// missing) as one step that only one maker can win: false when the folder is
// there already, which another process creating or cloning into the same
// target may have made a moment ago. A folder that cannot be made is left to
// the instance mount, which reports it.
bool claim_new_repository_folder(const std::filesystem::path& target);

// A remote address split into the server address ("scheme://host[:port]",
// the host lower-cased) and the repository path (the URL's path, its "." and
// ".." segments resolved, without its leading '/'). A text with "://" is a
// URL; without, with `bare_names` it is the repository path itself and no
// server, else "vossels://" + text is parsed. No host, an empty repository
// path or a malformed URL: "Invalid URL" (`Internal`).
struct RemoteRepositoryAddress {
  std::string remote_url;  // empty: none
  std::string name;
};
RepositoryResult<RemoteRepositoryAddress> parse_remote_repository_address(std::string_view text, bool bare_names);

}  // namespace vossel::repository
