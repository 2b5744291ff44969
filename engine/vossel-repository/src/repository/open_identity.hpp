#pragma once
// The identity a repository open settles for its call, first match wins:
// the identity the call gave ("Using given identity: {}"), else the
// configuration's ("Using repository config identity: {}"), else, unless the
// call is local only or the configuration names no remote, the identity the
// connection to the remote signed in as (open_remote_hooks.hpp; "Using
// cached auth identity: {}"). Each choice is logged at info level, target
// "vossel_revision::repository". A remote out of reach, no installed hooks
// or an empty sign-in leave the identity unset: the call may still work
// locally.
//
// Only the signed-in identity is new to config.toml, so only it is marked
// to be saved, and only by a writing open that is not a dry run; the open
// saves it once it holds the folder (save_repository_config_change).

#include <asio/awaitable.hpp>
#include <optional>
#include <string>

#include "vossel/config/config_record.hpp"
#include "vossel/repository/open_repository.hpp"
#include "vossel/storage/execution_context.hpp"

namespace vossel::repository {

struct SettledIdentity {
  std::optional<std::string> identity;  // none: the call acts as nobody in particular
  bool save = false;                    // config.toml's "identity" takes it
};

// `context` may be null (no call context: nothing given, not local only, no
// dry run).
asio::awaitable<SettledIdentity> settle_open_identity(const storage::ExecutionContext* context,
                                                      const config::RepositoryConfig& config,
                                                      const RepositoryId& repository, AccessMode mode);

}  // namespace vossel::repository
