#pragma once
// The token-store call's helpers. The call's error set has 13 members, in
// this order: TokenNotFound, RepositoryNotFound, Disconnected, SlowDown,
// NotAuthorized, NotAuthenticated, Maintenance, NotFound, AddressNotFound,
// NoRemote, NotSupported, Oversized and Internal; codes and messages are the
// engine's per-kind ones.
//
// The token a sign-in starts from is auth::load_authentication_token
// (vossel/auth/user_token.hpp), which the engine's own requests use.
//
// Everything here blocks the calling thread (the token store's file I/O and
// locks); the token-store lock order of vossel/auth/token_store.hpp holds.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vossel/auth/token_map.hpp"
#include "vossel/auth/token_store.hpp"
#include "vossel/repository/call_frame.hpp"

namespace vossel::credential_calls {

struct TokenStoreCallErrorTag {
  static constexpr std::string_view name = "TokenStoreCallError";
};
using TokenStoreCallError =
    error_set::ErrorSet<TokenStoreCallErrorTag, error_set::TokenNotFound, error_set::RepositoryNotFound,
                        error_set::Disconnected, error_set::SlowDown, error_set::NotAuthorized,
                        error_set::NotAuthenticated, error_set::Maintenance, error_set::NotFound,
                        error_set::AddressNotFound, error_set::NoRemote, error_set::NotSupported,
                        error_set::Oversized, error_set::Internal>;

// Code 0 without texts on success; else the kind's code, message and trace.
repository::CallOutcome make_token_call_result_record(const std::expected<void, TokenStoreCallError>& result);

// Converts the result, then hands it to the call frame's relay (the level-5
// failure line and event 2); gives the code.
std::int32_t relay_token_store_result(const std::expected<void, TokenStoreCallError>& result);

// The token records stored under `key` (trailing "/" removed); empty when
// there is no such entry or the store cannot be read. The store's file lock
// is released before the map is searched.
std::vector<auth::IdentityToken> take_stored_tokens_for_key(std::string_view key);

// The repository that holds `folder` (the folder or the nearest parent with a
// repository folder, repository::find_repository_folder's choice), and in its
// "config.toml" the remote URL when present and not empty; none for every
// problem, a file the engine's configuration read refuses included (one that
// is not a regular file, or over 8 MiB). The desktop's sign-in and
// reachability checks read their default remote here.
std::optional<std::string> read_repository_config_value_at(const std::filesystem::path& folder);

}  // namespace vossel::credential_calls
