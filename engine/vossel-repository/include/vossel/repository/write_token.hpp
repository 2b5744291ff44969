#pragma once
// The process-wide write token of a repository: writing engine calls of one
// repository run one after the other, calls of different repositories side
// by side. Tokens live in one registry for the whole process, keyed by the
// repository path (lexically normalised, so "a/b/" and "a/b" are one key).
//
// Locks: the registry's mutex guards only its map and is never held across
// an await; each entry's asynchronous mutex is the token itself.

#include <asio/awaitable.hpp>
#include <filesystem>
#include <memory>

namespace vossel::repository {

class RepositoryWriteToken;
using SharedWriteToken = std::shared_ptr<RepositoryWriteToken>;

// Waits until the calling task holds the write token of the repository at
// `repository_path` and gives it as a shared handle; dropping the last
// handle releases it and wakes the waiting callers (one of them takes it).
// Never fails: a wait ended by cancellation simply waits again.
asio::awaitable<SharedWriteToken> acquire_repository_write_token(std::filesystem::path repository_path);

// Whether some task holds the token of `repository_path` at this moment.
bool repository_write_token_held(const std::filesystem::path& repository_path);

}  // namespace vossel::repository
