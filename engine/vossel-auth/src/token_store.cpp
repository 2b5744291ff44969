#include "vossel/auth/token_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>

#include "vossel/auth/jwt_claims.hpp"
#include "vossel/auth/sealing.hpp"
#include "vossel/auth/url.hpp"
#include "vossel/base/file_lock.hpp"
#include "vossel/base/project_dirs.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/base/runtime.hpp"
#include "vossel/auth/log_text.hpp"
#include "vossel/base/context_settings.hpp"
#include "vossel/error_set/dyn_error.hpp"

namespace vossel::auth {
namespace fs = std::filesystem;

namespace {

// Through the call's context: a call may name its own global folder and
// token store.
std::optional<std::string> env_value(const char* name) {
  auto v = base::lookup_execution_context_value(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

std::optional<fs::path> user_data_folder() {
  if (auto global = env_value("VOSSEL_GLOBAL_PATH")) return fs::path(*global) / "data";
  // The engine's one per-user folder identity.
  if (auto dirs = base::vossel_project_dirs()) return dirs->data;
  return std::nullopt;
}

// The engine's own display of an operating-system error, as every other
// I/O failure in the logs reads.
std::string os_error_text(int error) { return error_set::make_errno_error(error)->display(); }

bool make_private_folders(const fs::path& folder, int& error) {
  fs::path partial;
  for (const auto& part : folder) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      error = errno;
      return false;
    }
  }
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = errno ? errno : ENOTDIR;
    return false;
  }
  return true;
}


std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
std::map<fs::path, TokenStoreState>& token_store_registry() {
  static std::map<fs::path, TokenStoreState> r;
  return r;
}

}  // namespace

StoreResult<fs::path> token_store_folder(bool create) {
  fs::path folder;
  if (auto configured = env_value("VOSSEL_AUTH_PATH")) {
    folder = *configured;
  } else if (auto data = user_data_folder()) {
    folder = *data;
  } else {
    return std::unexpected(store_message("Failed to find base path"));
  }
  if (create) {
    int error = 0;
    if (!make_private_folders(folder, error)) {
      VOSSEL_LOG(base::kLogError, kTokenStoreTarget, "Failed to find base path: " + os_error_text(error));
      return std::unexpected(store_message("Failed to find base path"));
    }
  }
  return folder;
}

StoreResult<fs::path> token_map_path(bool create) {
  auto folder = token_store_folder(create);
  if (!folder) return std::unexpected(std::move(folder).error());
  return *folder / kTokenMapFileName;
}

StoreResult<TokenMap> load_token_map_file() {
  auto path = token_map_path(false);
  if (!path) return std::unexpected(std::move(path).error());
  const int fd = ::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    VOSSEL_LOG(base::kLogInfo, kTokenStoreTarget, "Failed to load token map file: " + os_error_text(e));
    return std::unexpected(store_message("Failed to load token map"));
  }
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      VOSSEL_LOG(base::kLogError, kTokenStoreTarget,
                 "Failed to read token map file in " + path->string() + ": " + os_error_text(e));
      return std::unexpected(store_message("Failed to load token map"));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!is_valid_utf8(text)) {
    VOSSEL_LOG(base::kLogError, kTokenStoreTarget,
               "Failed to read token map file in " + path->string() + ": stream did not contain valid UTF-8");
    return std::unexpected(store_message("Failed to load token map"));
  }
  auto map = parse_token_map(text);
  if (!map) {
    VOSSEL_LOG(base::kLogError, kTokenStoreTarget,
               "Failed to parse token map file in " + path->string() + ": " + map.error());
    return std::unexpected(store_message("Failed to load token map"));
  }
  return std::move(*map);
}

StoreResult<void> store_token_map_file(const TokenMap& map) {
  auto path = token_map_path(true);
  if (!path) return std::unexpected(std::move(path).error());
  const std::string text = serialize_token_map(map);
  auto fail = [&](const char* prefix, int error, std::uint32_t level) -> StoreResult<void> {
    VOSSEL_LOG(level, kTokenStoreTarget, prefix + os_error_text(error));
    return std::unexpected(store_message("Failed to store token map"));
  };
  // TOML is UTF-8: a text that is not would leave a file that no reader
  // parses, and every stored token would be lost with it.
  if (!is_valid_utf8(text)) {
    VOSSEL_LOG(base::kLogError, kTokenStoreTarget, "Failed to store token map: a text is not valid UTF-8");
    return std::unexpected(store_message("Failed to store token map"));
  }
  struct stat st {};
  if (::lstat(path->c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return fail("Failed to store token map file: ", ELOOP, base::kLogInfo);
  const fs::path temp = path->string() + ".new";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail("Failed to store token map file: ", errno, base::kLogInfo);
  auto fail_fd = [&](int error) {
    ::close(fd);
    ::unlink(temp.c_str());
    return fail("Failed to store token map: ", error, base::kLogError);
  };
  if (::fchmod(fd, 0600) != 0) return fail_fd(errno);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_fd(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail_fd(errno);
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(temp.c_str());
    return fail("Failed to store token map: ", e, base::kLogError);
  }
  if (::rename(temp.c_str(), path->c_str()) != 0) {
    const int e = errno;
    ::unlink(temp.c_str());
    return fail("Failed to store token map: ", e, base::kLogError);
  }
  const int dir = ::open(path->parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || ::fsync(dir) != 0) {
    const int e = errno;
    if (dir >= 0) ::close(dir);
    return fail("Failed to store token map: ", e, base::kLogError);
  }
  ::close(dir);
  return {};
}

struct TokenStoreLock::FileLock {
  base::FileLockGuard guard;
};

TokenStoreLock::TokenStoreLock(std::unique_lock<std::mutex> lock, TokenStoreState* state)
    : lock_(std::move(lock)), state_(state) {}
TokenStoreLock::TokenStoreLock(TokenStoreLock&&) noexcept = default;
TokenStoreLock::~TokenStoreLock() { unlock_file(); }

bool TokenStoreLock::file_locked() const { return file_ != nullptr; }

StoreResult<void> TokenStoreLock::lock_file() {
  if (file_) return {};
  auto path = token_map_path(true);
  if (!path) return std::unexpected(std::move(path).error());
  auto locked = base::main_runtime_handle().block_on(base::lock_token_store_file(*path));
  if (!locked) {
    VOSSEL_LOG(base::kLogError, kTokenStoreTarget, "Failed to lock store file: " + locked.error().message);
    return std::unexpected(store_message("Failed to lock store file"));
  }
  if (!*locked) return std::unexpected(TokenStoreError(std::move(*locked).error()));
  file_ = std::make_unique<FileLock>(FileLock{std::move(**locked)});
  return {};
}

void TokenStoreLock::unlock_file() { file_.reset(); }

void TokenStoreLock::reload_cached_token_map() {
  auto map = load_token_map_file();
  if (map) state_->cached = std::move(*map);
}

StoreResult<void> TokenStoreLock::write_cached_map() {
  // Writing an empty map in its place would wipe every stored token.
  if (!state_->cached) {
    VOSSEL_LOG(base::kLogInfo, kTokenStoreTarget, "Unexpected, no token map to store to file");
    return std::unexpected(store_message("Failed to store token map"));
  }
  return store_token_map_file(*state_->cached);
}

TokenStoreLock lock_token_store() {
  std::unique_lock lock(registry_mutex());
  auto folder = token_store_folder(false);
  TokenStoreState* state = &token_store_registry()[folder ? *folder : fs::path()];
  return TokenStoreLock(std::move(lock), state);
}

StoreResult<void> reset_tokens_locked(TokenStoreLock& held) {
  if (auto ok = store_token_map_file(TokenMap{}); !ok) return ok;
  if (held.state().cached) held.state().cached = TokenMap{};
  return {};
}

namespace {

bool is_hex32(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

void split_remote(const std::string& remote, std::string& server, std::string& repository) {
  server = remote;
  repository.clear();
  auto parsed = parse_url(remote);
  if (!parsed) return;
  const auto last = remote.rfind('/');
  if (last != std::string::npos && last + 1 < remote.size() && is_hex32(std::string_view(remote).substr(last + 1)) &&
      remote.find("://") != std::string::npos && last > remote.find("://") + 2) {
    server = remote.substr(0, last);
    repository = remote.substr(last + 1);
    return;
  }
  const auto kvt = remote.rfind("/kvt-");
  if (kvt != std::string::npos && kvt > remote.find("://") + 2) {
    server = remote.substr(0, kvt);
    repository = remote.substr(kvt + 1);
  }
}

}  // namespace

std::vector<StoredIdentity> open_token_store(bool include_tokens) {
  std::vector<StoredIdentity> items;
  {
    TokenStoreLock held = lock_token_store();
    if (held.lock_file()) {
      held.reload_cached_token_map();
      held.unlock_file();
    }
    if (!held.state().cached) return items;
    for (const auto& entry : *held.state().cached) {
      std::string server, repository;
      split_remote(entry.remote, server, repository);
      for (const auto& rec : entry.token) items.push_back(StoredIdentity{server, repository, rec, 0, {}});
    }
  }
  for (auto& item : items) {
    auto key = token_encryption_key();
    if (!key) continue;
    auto plain = open_sealed_token(*key, item.record.token);
    if (!plain) continue;
    if (auto claims = read_token_claims(*plain)) item.expiry_ms = claims->expiry_ms;
    if (include_tokens) item.plain_token = std::move(*plain);
  }
  return items;
}

}  // namespace vossel::auth
