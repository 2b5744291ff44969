#pragma once
// The token store: the folder that holds "tokenstore.toml", reading and
// writing that file, and the locks that guard it.
//
// Store folder: VOSSEL_AUTH_PATH when set and not empty, else the engine's
// per-user data folder (VOSSEL_GLOBAL_PATH/data, else $XDG_DATA_HOME/vossel or
// ~/.local/share/vossel). Created with mode 0700 before a write.
//
// Lock order (every operation of the authentication code follows it): the
// authorization-token cache mutex, then the sealing-key cache mutex, then the
// process-wide store lock (`TokenStoreLock`), then the file lock on
// "tokenstore.toml.lock", then the fallback key file's lock. Locks are
// released in reverse order. The sealing key is never requested while the
// store lock is held, except by the key's own creation, which takes the store
// lock itself after the key-cache mutex.
//
// All functions block the calling thread (file I/O, lock waits) and are safe
// from any thread.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vossel/auth/auth_errors.hpp"
#include "vossel/auth/token_map.hpp"

namespace vossel::auth {

inline constexpr const char* kTokenMapFileName = "tokenstore.toml";

// The folder; with `create`, made with its parents (mode 0700). Fails with
// "Failed to find base path".
StoreResult<std::filesystem::path> token_store_folder(bool create);
StoreResult<std::filesystem::path> token_map_path(bool create);

// Reads the file (no symbolic link followed). Fails with "Failed to load token
// map" when it is missing (logged at information level only), unreadable, not
// UTF-8 or does not parse.
StoreResult<TokenMap> load_token_map_file();

// Writes the file by temp+rename: "tokenstore.toml.new" (mode 0600) is
// written, flushed, renamed over the file, and the folder is flushed, so a
// reader (or a crash) sees the old map or the new one, never a part. A token
// map file that is a symbolic link is refused, and so is a map holding a
// text that is not UTF-8 (nothing could read it back). Fails with "Failed to
// store token map". The caller holds the file lock.
StoreResult<void> store_token_map_file(const TokenMap& map);

// One store folder's state: the cached map, absent until first read or write.
struct TokenStoreState {
  std::optional<TokenMap> cached;
};

// The process-wide store lock with the current folder's state; the file lock
// is taken and released through it. Destroying it releases the file lock,
// then the store lock.
class TokenStoreLock {
 public:
  TokenStoreLock(TokenStoreLock&&) noexcept;
  TokenStoreLock& operator=(TokenStoreLock&&) = delete;
  ~TokenStoreLock();

  TokenStoreState& state() { return *state_; }
  // Takes the file lock (creating the store folder). Logs "Failed to lock
  // store file: ..." and fails with "Failed to lock store file".
  StoreResult<void> lock_file();
  void unlock_file();
  bool file_locked() const;
  // Rereads the file into the cache; a failure keeps the cached map.
  void reload_cached_token_map();
  // Writes the cached map. With none cached, logs "Unexpected, no token map
  // to store to file" and fails with "Failed to store token map", writing
  // nothing.
  StoreResult<void> write_cached_map();

 private:
  friend TokenStoreLock lock_token_store();
  struct FileLock;
  TokenStoreLock(std::unique_lock<std::mutex> lock, TokenStoreState* state);
  std::unique_lock<std::mutex> lock_;
  TokenStoreState* state_;
  std::unique_ptr<FileLock> file_;
};

// Takes the store lock: resolves the folder (without creating it; the empty
// path when it cannot be resolved) and hands out its state.
TokenStoreLock lock_token_store();

// Writes an empty map under `held` (whose file lock is held) and empties the
// cache. Used when a new sealing key makes the old sealed values unreadable.
StoreResult<void> reset_tokens_locked(TokenStoreLock& held);

// One stored identity, as the listing produces it.
struct StoredIdentity {
  std::string server;      // the entry key without a repository segment
  std::string repository;  // 32 hex digits, a "kvt-..." segment, or empty
  IdentityToken record;
  std::uint64_t expiry_ms = 0;  // from the token's claims; 0 when unreadable
  std::string plain_token;      // only when asked for
};

// Every stored identity, in file order (the file is reread under the locks).
std::vector<StoredIdentity> open_token_store(bool include_tokens);

}  // namespace vossel::auth
