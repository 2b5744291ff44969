#pragma once
// The store's sealing key and the sealed form of tokens.
//
// Sealed value: Base64 (standard alphabet, "=" padding, canonical only) of
// nonce (12 random bytes) || AES-256-GCM ciphertext || 16-byte tag, empty
// associated data. The empty token seals to 40 characters.
//
// The key: 32 random bytes, kept in the Secret Service (service "org.vossel",
// account "tokenstore_encryption_key") when one answers, else in the owner-only
// file "sec-tokenstore_encryption_key" of the store folder. VOSSEL_AUTH_STORE
// = "fallback" keeps it in the file only. A failed write to the Secret Service
// puts that one key into the file; it does not switch the process (or its
// children) away from the Secret Service.
//
// A key is created under the store lock and the token map's file lock, after
// the key is looked for again under them, so processes that find no key at the
// same moment agree on one key and none wipes the tokens another stored under
// it. Creating a key resets the token map (old sealed values cannot open).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "vossel/auth/auth_errors.hpp"

namespace vossel::auth {

using SealingKey = std::array<std::uint8_t, 32>;

inline constexpr const char* kSealingKeyName = "tokenstore_encryption_key";
inline constexpr const char* kSecretServiceName = "org.vossel";

// The key of the current store selection (folder, fallback-only flag); cached
// per process after the first success. Must not be called while holding the
// store lock. Blocks (Secret Service, files).
StoreResult<SealingKey> token_encryption_key();

// Fails with "Failed to encrypt user token".
StoreResult<std::string> seal_token(const SealingKey& key, std::string_view plain);
// Fails with "Failed to decrypt user token" (not Base64, shorter than 28
// bytes, not authentic, or not UTF-8).
StoreResult<std::string> open_sealed_token(const SealingKey& key, std::string_view sealed);
// Opens with a key of any length: "Failed to create unbound key" unless 32 bytes.
StoreResult<std::string> open_sealed_token_with(std::string_view key_bytes, std::string_view sealed);

// Forgets the cached keys (tests that swap stores within one process).
void forget_cached_sealing_keys();

}  // namespace vossel::auth
