/*
 * Turns token-store results into call outcomes, and looks up stored tokens and a repository's
 * default remote. Both lookups give an empty answer for any problem, so callers cannot tell a
 * missing entry from a failed read.
 */
#include "vossel/credential_calls/credential_calls.hpp"

#include "vossel/config/config_record.hpp"
#include "vossel/io/psync_backend.hpp"
#include "vossel/repository/instance_files.hpp"

namespace vossel::credential_calls {

namespace {

std::string without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

// The nearest folder from `folder` up whose repository folder exists.
std::optional<std::filesystem::path> repository_folder_holding(const std::filesystem::path& folder) {
  std::error_code error;
  // Made absolute first, since a relative path would run out of parents before the real root.
  std::filesystem::path at = std::filesystem::absolute(folder, error);
  if (error) return std::nullopt;
  for (;;) {
    const std::filesystem::path candidate = repository::find_repository_folder(at);
    if (std::filesystem::is_directory(candidate, error)) return candidate;
    // The parent of the root is the root itself; without this check the loop would not end.
    if (!at.has_parent_path() || at.parent_path() == at) return std::nullopt;
    at = at.parent_path();
  }
}

}  // namespace

repository::CallOutcome make_token_call_result_record(const std::expected<void, TokenStoreCallError>& result) {
  return repository::outcome_of(result);
}

std::int32_t relay_token_store_result(const std::expected<void, TokenStoreCallError>& result) {
  return repository::relay_call_outcome(make_token_call_result_record(result));
}

std::vector<auth::IdentityToken> take_stored_tokens_for_key(std::string_view key) {
  const std::string wanted = without_trailing_slashes(key);
  // The lock lives only inside this lambda, so the search below works on a loaded copy. A failed
  // lock becomes an error like a failed load.
  auth::StoreResult<auth::TokenMap> map = [] {
    auth::TokenStoreLock held = auth::lock_token_store();
    if (!held.lock_file()) return auth::StoreResult<auth::TokenMap>(std::unexpected(auth::TokenStoreError::internal("Failed to lock store file")));
    auto loaded = auth::load_token_map_file();
    held.unlock_file();
    return loaded;
  }();
  if (!map) return {};
  // Only the key was trimmed; an entry whose stored remote ends in "/" does not match.
  for (const auth::RemoteIdentity& entry : *map)
    if (entry.remote == wanted) return entry.token;
  return {};
}

std::optional<std::string> read_repository_config_value_at(const std::filesystem::path& folder) {
  const auto repository_folder = repository_folder_holding(folder);
  if (!repository_folder) return std::nullopt;
  // The engine's own whole-file read: a pipe or device in the file's place
  // must not hold the caller, nor a file the engine would refuse to load
  // name the remote.
  auto bytes = io::PsyncBackend().read_whole_file((*repository_folder / "config.toml").native());
  if (!bytes) return std::nullopt;
  const std::string text(bytes->begin(), bytes->end());
  auto config = config::RepositoryConfig::from_toml(text);
  // A configuration that does not parse, has no URL or has an empty one counts as no remote.
  if (!config || !config->remote_url || config->remote_url->empty()) return std::nullopt;
  return config->remote_url;
}

}  // namespace vossel::credential_calls
