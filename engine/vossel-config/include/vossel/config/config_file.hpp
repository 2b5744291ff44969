#pragma once
// Loading and saving the engine's TOML configuration files.
//
// A missing file reads as the record's defaults; a save never leaves a
// half-written file in place: the text goes to a temporary file of the
// writer's own, beside the target (the target's name + ".tmp" + a suffix
// unique to the writer), which is flushed to stable storage and then renamed
// over the target. Two writers saving the same file at once therefore never
// write into one temporary file; the last rename wins whole.
//
// A read-modify-write is made exclusive across processes by the configuration
// lock of the file: `load_config_file_locked` takes it, `save_config_file_locked`
// ends the update and always releases it. Plain loads and saves take no lock.
//
// File work runs on the engine's I/O pool; waiting for the lock is an
// asynchronous sleep.

#include <asio/awaitable.hpp>
#include <concepts>
#include <filesystem>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vossel/base/file_lock.hpp"
#include "vossel/config/config_error.hpp"
#include "vossel/error_set/interface_text_utf8.hpp"
#include "vossel/config/config_record_value.hpp"

namespace vossel::config {

// A file record of the engine (RepositoryConfig, SharedStoreConfig,
// LayerConfig, GlobalConfig, SharedStoreRegistry): default-constructible,
// read by `from_toml` and written by `to_toml`.
template <class R>
concept ConfigRecord = std::default_initializable<R> && requires(std::string_view text, const R& record) {
  { R::from_toml(text) } -> std::same_as<std::expected<R, ConfigTomlError>>;
  { record.to_toml() } -> std::same_as<std::expected<std::string, ConfigTomlError>>;
};

// The held configuration lock of one file. Move-only; destroying it or
// calling `release` unlocks and closes the lock file.
class ConfigLock {
 public:
  ConfigLock() = default;
  explicit ConfigLock(base::FileLockGuard guard) : guard_(std::move(guard)) {}
  bool held() const { return guard_.has_value(); }
  void release() { guard_.reset(); }

 private:
  std::optional<base::FileLockGuard> guard_;
};

template <class R>
struct LockedConfig {
  R record;
  ConfigLock lock;
};

// The text the path of a configuration file has in messages.
std::string config_path_text(const std::filesystem::path& path);

// The staging name a plain ".tmp" save would use: `path` + ".tmp".
std::filesystem::path config_temp_path(const std::filesystem::path& path);

// ", an interrupted save left {file} which may hold a recoverable copy" when a
// regular file left by a save lies beside `path` (`path` + ".tmp", else the
// newest of the writers' own `path` + ".tmp." + suffix files); otherwise "".
// A folder of such a name gives no hint.
std::string config_recovery_hint(const std::filesystem::path& path);

// Reads the whole file on the I/O pool: none when it does not exist, else its
// bytes. Other failures: "failed to read config {path}: {cause}{hint}".
asio::awaitable<ConfigResult<std::optional<std::string>>> read_config_bytes(std::filesystem::path path);

// read_config_bytes of each path, in order, with all reads in one I/O job.
asio::awaitable<std::vector<ConfigResult<std::optional<std::string>>>> read_config_bytes_each(
    std::vector<std::filesystem::path> paths);

// Replaces the file with `text` through a temporary file of this writer's own.
// Failures: "failed to write config {temporary path}: {cause}, {path} is
// unchanged" (the temporary file is removed) and "failed to rename {temporary
// path} onto {path}: {cause}, the new configuration is in the temporary file"
// (the temporary file stays). Texts over 8,388,608 bytes are refused as a
// write failure before any file is touched. `held` (a lock, say) is kept
// until the write itself has ended, also when the caller stops waiting first.
asio::awaitable<ConfigResult<void>> write_config_text(std::filesystem::path path, std::string text,
                                                      std::shared_ptr<void> held = {});

// Takes the configuration lock of `path`, creating the file's folder with its
// parents first. Waits without limit while another holder has it (logging
// once it has waited 5 seconds). Failure: "failed to lock config {path}: {cause}".
asio::awaitable<ConfigResult<ConfigLock>> lock_config_file(std::filesystem::path path);

namespace detail {
ConfigError config_failure(std::string message, std::source_location loc);
}  // namespace detail

// The text-to-record step of a load; `path` only names the file in messages.
// Fails with "config {path} is not valid UTF-8{hint}" or "failed to parse
// config {path}: {parser message}{hint}".
template <ConfigRecord R>
ConfigResult<R> parse_config_text(const std::filesystem::path& path, std::string_view bytes,
                                  std::source_location loc = std::source_location::current()) {
  if (!error_set::is_valid_utf8(bytes)) {
    return std::unexpected(detail::config_failure(
        "config " + config_path_text(path) + " is not valid UTF-8" + config_recovery_hint(path), loc));
  }
  auto record = R::from_toml(bytes);
  if (!record) {
    return std::unexpected(detail::config_failure("failed to parse config " + config_path_text(path) + ": " +
                                                      record.error().message + config_recovery_hint(path),
                                                  loc));
  }
  return std::move(*record);
}

// g++ 12 takes asio's matched frame allocation of these coroutines for a
// mismatched new/delete pair once it inlines their destroy path (a false
// positive); the diagnostic state must cover the templates themselves.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// The record in the file at `path`; the record's defaults when the file does
// not exist (nothing is created).
template <ConfigRecord R>
asio::awaitable<ConfigResult<R>> load_config_file(std::filesystem::path path) {
  auto bytes = co_await read_config_bytes(path);
  if (!bytes) co_return std::unexpected(std::move(bytes).error());
  if (!bytes->has_value()) co_return R{};
  co_return parse_config_text<R>(path, **bytes);
}

// Arguments are taken by value: the coroutines may outlive the caller's
// expressions.

// Serialises `record` and replaces the file (see write_config_text). A record
// that cannot be written fails with "failed to format config {path} as TOML:
// {cause}" and leaves the file untouched.
template <ConfigRecord R>
asio::awaitable<ConfigResult<void>> save_config_file(std::filesystem::path path, R record,
                                                     std::shared_ptr<void> held = {}) {
  auto text = record.to_toml();
  if (!text) {
    co_return std::unexpected(detail::config_failure(
        "failed to format config " + config_path_text(path) + " as TOML: " + text.error().message,
        std::source_location::current()));
  }
  auto written = co_await write_config_text(std::move(path), std::move(*text), std::move(held));
  co_return written;
}

// Takes the configuration lock, then loads. On any failure the lock is
// released and the error carries the context "Loading global config".
template <ConfigRecord R>
asio::awaitable<ConfigResult<LockedConfig<R>>> load_config_file_locked(std::filesystem::path path) {
  auto lock = co_await lock_config_file(path);
  if (!lock) co_return std::unexpected(std::move(lock).error().context("Loading global config"));
  auto record = co_await load_config_file<R>(path);
  if (!record) {
    lock->release();
    co_return std::unexpected(std::move(record).error().context("Loading global config"));
  }
  co_return LockedConfig<R>{std::move(*record), std::move(*lock)};
}

// Saves as save_config_file and releases `lock` whatever the outcome; an
// error carries the context "saving global config".
template <ConfigRecord R>
asio::awaitable<ConfigResult<void>> save_config_file_locked(std::filesystem::path path, R record, ConfigLock lock) {
  // A caller that stops waiting must not free the lock while the write goes
  // on: another holder's save could then land first and be overwritten.
  auto held = std::make_shared<ConfigLock>(std::move(lock));
  auto saved = co_await save_config_file<R>(std::move(path), std::move(record), held);
  held.reset();
  if (!saved) co_return std::unexpected(std::move(saved).error().context("saving global config"));
  co_return ConfigResult<void>{};
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace vossel::config
