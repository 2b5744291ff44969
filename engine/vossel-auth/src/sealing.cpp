#include "vossel/auth/sealing.hpp"

#include "vossel/auth/request_task.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "vossel/auth/base64.hpp"
#include "vossel/auth/token_store.hpp"
#include "vossel/base/file_lock.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/base/runtime.hpp"
#include "vossel/auth/log_text.hpp"
#include "tw2/secret_store/secret_store.hpp"
#include "vossel/base/context_settings.hpp"

namespace vossel::auth {
namespace fs = std::filesystem;
namespace ss = tw2::secret_store;

namespace {

constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;

bool secure_random(std::uint8_t* out, std::size_t size, int& error) {
  while (size > 0) {
    const std::size_t chunk = size > 256 ? 256 : size;
    if (::getentropy(out, chunk) != 0) {
      error = errno;
      return false;
    }
    out += chunk;
    size -= chunk;
  }
  return true;
}

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};


TokenStoreError decrypt_failed(std::string_view why) {
  VOSSEL_LOG(base::kLogError, kTokenStoreTarget, "Failed to decrypt user token: " + std::string(why));
  return store_message("Failed to decrypt user token");
}

}  // namespace

StoreResult<std::string> seal_token(const SealingKey& key, std::string_view plain) {
  std::vector<std::uint8_t> out(kNonce + plain.size() + kTag);
  int error = 0;
  if (!secure_random(out.data(), kNonce, error)) {
    VOSSEL_LOG(base::kLogError, kTokenStoreTarget, std::string("Failed to generate token nonce: ") + std::strerror(error));
    return std::unexpected(store_message("Failed to encrypt user token"));
  }
  CipherCtx c;
  int len = 0;
  const bool ok = c.ctx && EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                  EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) == 1 &&
                  EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.data(), out.data()) == 1 &&
                  EVP_EncryptUpdate(c.ctx, out.data() + kNonce, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                                    static_cast<int>(plain.size())) == 1 &&
                  EVP_EncryptFinal_ex(c.ctx, out.data() + kNonce + len, &len) == 1 &&
                  EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTag, out.data() + kNonce + plain.size()) == 1;
  if (!ok) {
    VOSSEL_LOG(base::kLogError, kTokenStoreTarget, "Failed to encrypt user token: cipher failure");
    return std::unexpected(store_message("Failed to encrypt user token"));
  }
  return base64_encode(out);
}

StoreResult<std::string> open_sealed_token_with(std::string_view key_bytes, std::string_view sealed) {
  auto blob = base64_decode(sealed);
  if (!blob) return std::unexpected(decrypt_failed("invalid base64"));
  if (blob->size() < kNonce) return std::unexpected(decrypt_failed("malformed token blob"));
  if (key_bytes.size() != 32) {
    VOSSEL_LOG(base::kLogError, kTokenStoreTarget, "Failed to create unbound key: key is not 32 bytes");
    return std::unexpected(store_message("Failed to create unbound key"));
  }
  if (blob->size() < kNonce + kTag) return std::unexpected(decrypt_failed("unspecified error"));
  const std::size_t text_size = blob->size() - kNonce - kTag;
  std::string plain(text_size, '\0');
  CipherCtx c;
  int len = 0;
  bool ok = c.ctx && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) == 1 &&
            EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key_bytes.data()),
                               blob->data()) == 1 &&
            EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, blob->data() + kNonce,
                              static_cast<int>(text_size)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTag, blob->data() + kNonce + text_size) == 1;
  ok = ok && EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &len) == 1;
  if (!ok) return std::unexpected(decrypt_failed("unspecified error"));
  if (!is_valid_utf8(plain)) return std::unexpected(decrypt_failed("invalid utf-8 sequence"));
  return plain;
}

StoreResult<std::string> open_sealed_token(const SealingKey& key, std::string_view sealed) {
  return open_sealed_token_with(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), sealed);
}

// ---------------------------------------------------------------- the key

namespace {

struct Selection {
  fs::path folder;
  bool fallback_only = false;
  bool operator<(const Selection& o) const {
    return folder != o.folder ? folder < o.folder : fallback_only < o.fallback_only;
  }
};

std::mutex& key_cache_mutex() {
  static std::mutex m;
  return m;
}
std::map<Selection, SealingKey>& key_cache() {
  static std::map<Selection, SealingKey> cache;
  return cache;
}

// Logged whenever the Secret Service cannot be reached, reading or writing:
// the key then lives in the fallback file.
void log_plain_text_fallback(const ss::SecretStoreError& error) {
  VOSSEL_LOG(base::kLogError, kTokenStoreTarget,
             "Failed to store secret in secure storage, encryption key will be stored in plain text: " + error.message);
}

fs::path fallback_path(const Selection& s) { return s.folder / (std::string("sec-") + kSealingKeyName); }

std::optional<base::FileLockGuard> lock_fallback(const fs::path& file) {
  auto locked = base::main_runtime_handle().block_on(base::open_lock_file(file, true));
  if (!locked || !*locked) {
    VOSSEL_LOG(base::kLogError, kTokenStoreTarget, "Failed to lock store file: " +
                   (locked ? locked->error().display() : locked.error().message));
    return std::nullopt;
  }
  return std::move(**locked);
}

// The stored secret, or nullopt when neither place holds one.
StoreResult<std::optional<std::vector<std::uint8_t>>> read_stored_key(const Selection& s) {
  if (!s.fallback_only) {
    using Read = std::expected<std::optional<ss::SecretBytes>, ss::SecretStoreError>;
    std::move_only_function<Read()> reading = [] { return ss::read_service_secret(kSecretServiceName, kSealingKeyName); };
    auto ran = run_request_task<Read>(std::move(reading));
    if (!ran) return std::unexpected(store_message("Secure store read task failed"));
    Read secret = std::move(*ran);
    if (secret && *secret) return std::optional<std::vector<std::uint8_t>>(std::move(**secret));
    if (secret) {
      VOSSEL_LOG(base::kLogInfo, kTokenStoreTarget, std::string("No secret in secure store ") + kSealingKeyName);
    } else if (secret.error().kind == ss::SecretStoreError::Kind::Failed) {
      VOSSEL_LOG(base::kLogError, kTokenStoreTarget,
                 std::string("Failed to load secret from secure store ") + kSealingKeyName + ": " + secret.error().message);
      return std::unexpected(store_message("Failed to load secret from secure storage"));
    } else {
      log_plain_text_fallback(secret.error());
    }
  }
  const fs::path file = fallback_path(s);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) return std::optional<std::vector<std::uint8_t>>{};
  auto lock = lock_fallback(file);
  if (!lock) return std::unexpected(store_message("Failed to lock store file"));
  auto content = ss::read_secret_file(file);
  if (!content) {
    VOSSEL_LOG(base::kLogError, kTokenStoreTarget, "Failed to read secret from fallback path: " + content.error().message);
    return std::unexpected(store_message("Failed to read secret from fallback path"));
  }
  return std::move(*content);
}

StoreResult<void> write_fallback_key(const Selection& s, const SealingKey& key) {
  if (auto made = ss::ensure_private_folder(s.folder); !made) {
    VOSSEL_LOG(base::kLogError, kTokenStoreTarget, "Failed to make fallback path: " + made.error().message);
    return std::unexpected(store_message("Failed to make fallback path"));
  }
  const fs::path file = fallback_path(s);
  auto lock = lock_fallback(file);
  if (!lock) return std::unexpected(store_message("Failed to lock store file"));
  // The task owns the lock and lets go of it when the write is done.
  using Written = std::expected<void, ss::SecretStoreError>;
  std::move_only_function<Written()> writing = [file, secret = ss::SecretBytes(key.begin(), key.end()),
                                                held = std::make_shared<base::FileLockGuard>(std::move(*lock))] {
    return ss::write_secret_file(file, secret);
  };
  auto ran = run_request_task<Written>(std::move(writing));
  if (!ran) return std::unexpected(store_message("Fallback secret write task failed"));
  const Written written = std::move(*ran);
  if (!written && written.error().kind == ss::SecretStoreError::Kind::FolderNotFlushed) {
    // The key file is in place; only its folder entry may not be durable yet.
    VOSSEL_LOG(base::kLogError, kTokenStoreTarget,
               "Failed to flush the fallback secret's directory: " + written.error().message);
    return {};
  }
  if (!written && written.error().kind == ss::SecretStoreError::Kind::Unrestricted) {
    VOSSEL_LOG(base::kLogError, kTokenStoreTarget, "Failed to restrict the fallback secret file: " + written.error().message);
    return std::unexpected(store_message("Failed to restrict the fallback secret file"));
  }
  if (!written) {
    VOSSEL_LOG(base::kLogError, kTokenStoreTarget, "Failed to write secret to fallback path: " + written.error().message);
    return std::unexpected(store_message("Failed to write secret to fallback path"));
  }
  return {};
}

StoreResult<void> store_new_key(const Selection& s, const SealingKey& key) {
  if (!s.fallback_only) {
    using Written = std::expected<void, ss::SecretStoreError>;
    std::move_only_function<Written()> writing = [secret = ss::SecretBytes(key.begin(), key.end())] {
      return ss::write_service_secret(kSecretServiceName, kSealingKeyName, "Vossel token store key", secret);
    };
    auto ran = run_request_task<Written>(std::move(writing));
    if (!ran) return std::unexpected(store_message("Secure store write task failed"));
    const Written written = std::move(*ran);
    if (written) return {};
    log_plain_text_fallback(written.error());
  }
  return write_fallback_key(s, key);
}

std::optional<SealingKey> as_key(const std::optional<std::vector<std::uint8_t>>& secret) {
  if (!secret || secret->size() != 32) return std::nullopt;
  SealingKey key;
  std::copy(secret->begin(), secret->end(), key.begin());
  return key;
}

StoreResult<SealingKey> load_or_create_sealing_key(const Selection& s) {
  auto found = read_stored_key(s);
  if (!found) return std::unexpected(std::move(found).error());
  if (auto key = as_key(*found)) return *key;

  // Look again under the locks that every writer of the token map holds: a
  // process that made a key meanwhile has stored it and reset the map.
  TokenStoreLock held = lock_token_store();
  if (auto locked = held.lock_file(); !locked) return std::unexpected(std::move(locked).error());
  found = read_stored_key(s);
  if (!found) return std::unexpected(std::move(found).error());
  if (auto key = as_key(*found)) return *key;

  VOSSEL_LOG(base::kLogInfo, kTokenStoreTarget,
             "Encryption key not found in secure store or fallback, generate new key and reset tokens");
  SealingKey key;
  int error = 0;
  if (!secure_random(key.data(), key.size(), error)) {
    VOSSEL_LOG(base::kLogError, kTokenStoreTarget, std::string("Failed to generate encryption key: ") + std::strerror(error));
    return std::unexpected(store_message("Failed to generate encryption key"));
  }
  VOSSEL_LOG(base::kLogInfo, kTokenStoreTarget, "Generated new encryption key");
  if (auto stored = store_new_key(s, key); !stored) return std::unexpected(std::move(stored).error());
  if (auto reset = reset_tokens_locked(held); !reset) return std::unexpected(std::move(reset).error());
  return key;
}

}  // namespace

StoreResult<SealingKey> token_encryption_key() {
  std::lock_guard lock(key_cache_mutex());
  auto folder = token_store_folder(false);
  if (!folder) return std::unexpected(std::move(folder).error());
  const auto store = base::lookup_execution_context_value(base::kAuthStoreSetting);
  const Selection s{*folder, store.has_value() && *store == "fallback"};
  if (auto it = key_cache().find(s); it != key_cache().end()) return it->second;
  auto key = load_or_create_sealing_key(s);
  if (key) key_cache()[s] = *key;
  return key;
}

void forget_cached_sealing_keys() {
  std::lock_guard lock(key_cache_mutex());
  key_cache().clear();
}

}  // namespace vossel::auth
