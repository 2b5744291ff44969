#pragma once
// Small secrets (keys of a few bytes) kept for the user of this machine.
//
// Two places: the freedesktop Secret Service (reached through libsecret on
// the session bus; an item is named by a service and an account and holds raw
// bytes), and a fallback file that only its owner can read (mode 0600 in a
// folder of mode 0700). Callers decide which to try first; nothing here
// switches between them on its own.
//
// Every call blocks (D-Bus round trips, file I/O) and is safe from any thread.
// Secret bytes are never part of an error text.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw2::secret_store {

using SecretBytes = std::vector<std::uint8_t>;

// Why a call failed. `message` is for logs and users; it names no secret.
struct SecretStoreError {
  enum class Kind {
    Unavailable,  // no session bus, or no Secret Service answers on it
    Failed,       // the service or the file system refused the operation
    // Of `write_secret_file` only:
    Unrestricted,      // the temporary file's mode could not be set to 0600 (removed)
    FolderNotFlushed,  // the secret is in place; only the folder's flush failed
  };
  Kind kind = Kind::Failed;
  std::string message;
};

// True when a Secret Service answers on the session bus (an open session
// could be made). Asked afresh on every call; a missing bus answers quickly.
bool secret_service_available();

// The bytes of the item (service, account); nullopt when there is no such
// item. Unavailable when no Secret Service answers.
std::expected<std::optional<SecretBytes>, SecretStoreError> read_service_secret(std::string_view service,
                                                                                std::string_view account);

// Stores `secret` as the item (service, account) in the default collection,
// replacing an item of the same name. `label` is what key managers show.
std::expected<void, SecretStoreError> write_service_secret(std::string_view service, std::string_view account,
                                                           std::string_view label, const SecretBytes& secret);

// Removes the item; removing a missing item succeeds.
std::expected<void, SecretStoreError> clear_service_secret(std::string_view service, std::string_view account);

// The content of the fallback file `path`, opened without following a
// symbolic link at its last component; nullopt when it does not exist. A file
// that is not a regular file, is not owned by this user, or that others may
// read or write, is refused (Failed) rather than trusted.
std::expected<std::optional<SecretBytes>, SecretStoreError> read_secret_file(const std::filesystem::path& path);

// Writes `secret` to `path` by temp+rename: "<path>.new" (mode 0600, no link
// followed) is written, flushed to the device, renamed over `path`, and the
// folder is flushed (a failure of that last step alone is `FolderNotFlushed`).
// The folder is made private first (`ensure_private_folder`). A failure
// removes the temporary file. Callers serialise writers (the temporary name is fixed).
std::expected<void, SecretStoreError> write_secret_file(const std::filesystem::path& path, const SecretBytes& secret);

// Creates `folder` and its missing parents with mode 0700. The folder itself
// must be a folder of this user (Failed otherwise); one that others may enter
// has its group and other bits cleared.
std::expected<void, SecretStoreError> ensure_private_folder(const std::filesystem::path& folder);

}  // namespace tw2::secret_store
