#pragma once
// The process-wide write token of a repository: writing engine calls of one
// repository run one after the other, calls of different repositories side
// by side. Tokens live in one registry for the whole process, keyed by the
// canonical path of the repository folder (links resolved; a folder that does
// not exist yet is keyed by its existing ancestor resolved plus the rest made
// lexically normal), so every spelling of one repository ("a/b/", "a//b", a
// relative form, a path through a symbolic link) shares one token and two
// spellings never give two writers.
//
// Locks: the registry's mutex guards only its map and is never held across
// an await; each entry's asynchronous mutex is the token itself.

#include <asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>

namespace vossel::repository {

class RepositoryWriteToken;
using SharedWriteToken = std::shared_ptr<RepositoryWriteToken>;

// The registry key of `repository_path`: absolute, links resolved as far as
// the path exists, no trailing separator. Never fails (a path that cannot be
// resolved at all is made absolute and lexically normal).
std::filesystem::path write_token_key(const std::filesystem::path& repository_path);

// Waits until the calling task holds the write token of the repository at
// `repository_path` and gives it as a shared handle; dropping the last
// handle releases it and wakes the waiting callers (one of them takes it).
// Never fails: a wait ended by cancellation simply waits again.
asio::awaitable<SharedWriteToken> acquire_repository_write_token(std::filesystem::path repository_path);

// The token when it is free at this moment, else none; never waits. Code
// that changes another instance's records uses it to skip an instance whose
// writer is busy instead of racing it.
SharedWriteToken try_acquire_repository_write_token(const std::filesystem::path& repository_path);

// Whether some task holds the token of `repository_path` at this moment.
bool repository_write_token_held(const std::filesystem::path& repository_path);

}  // namespace vossel::repository
