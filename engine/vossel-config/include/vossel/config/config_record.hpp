#pragma once
// The engine's configuration records and their TOML form: the repository's
// `config.toml`, a shared store's `shared_store.toml` (and its older name
// `global.toml`), a repository's `layer.toml`, the global `config.toml` and the
// shared-store `registry.toml`.
//
// Reading keeps every key a record does not name, with its value, in the
// record's `extra_keys`, and writing puts those keys back after the named ones:
// settings written by another version of the engine, or by hand, survive a
// read-modify-write. Aliases (the older "global store" key names) are accepted
// on input only; the writer uses the primary names.
//
// Plain values: no shared state, no lock. Where a file lives and how it is
// replaced safely is the configuration file code's business, not these records'.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vossel/config/config_record_value.hpp"

namespace vossel::config {

// Content-store settings. No defaults of its own: an absent value is "not
// configured" and the consuming store decides.
struct StoreConfig {
  std::optional<std::uint64_t> max_capacity;
  std::optional<std::uint64_t> eviction_delay;
  std::optional<std::uint64_t> max_size;
  std::optional<std::uint64_t> compaction_delay;
  std::optional<bool> verify_write;
  std::optional<bool> cache_payloads;
  TomlTable extra_keys;
  bool operator==(const StoreConfig&) const = default;
};

struct FileConfig {
  std::optional<bool> direct_write;
  std::optional<bool> flush_write;
  TomlTable extra_keys;
  bool operator==(const FileConfig&) const = default;
};

// Written as "None", "Swfs", "Fuse".
enum class VfsType { None, Swfs, Fuse };

struct VfsConfig {
  VfsType vfs_type = VfsType::None;  // required in the file
  std::optional<std::uint64_t> base_time;
  TomlTable extra_keys;
  bool operator==(const VfsConfig&) const = default;
};

struct SyncConfig {
  std::optional<bool> prefetch_tree;
  TomlTable extra_keys;
  bool operator==(const SyncConfig&) const = default;
};

struct SharedStoreToUseConfig {
  std::optional<bool> use_shared_store;          // alias "use_global_store"
  std::optional<std::string> shared_store_path;  // alias "global_store_path"
  TomlTable extra_keys;
  bool operator==(const SharedStoreToUseConfig&) const = default;
};

// A repository's `.vossel/config.toml`.
struct RepositoryConfig {
  std::optional<std::string> remote_url;
  std::optional<std::string> identity;
  std::optional<SharedStoreToUseConfig> shared_store_to_use;  // alias "global_store_to_use"
  std::optional<StoreConfig> store;
  std::optional<FileConfig> file;
  std::optional<VfsConfig> vfs;
  std::optional<SyncConfig> sync;
  TomlTable extra_keys;
  bool operator==(const RepositoryConfig&) const = default;

  // Reads the file's text. Fails, with no partial record, on bad TOML, a
  // missing required key, a key given twice (also under its alias) or a value
  // of the wrong type or range; the message names the key, value or position.
  static std::expected<RepositoryConfig, ConfigTomlError> from_toml(std::string_view text);
  // The file's text; absent settings write no key. Fails only on text that is
  // not UTF-8.
  std::expected<std::string, ConfigTomlError> to_toml() const;
};

// A shared store's `shared_store.toml` (same form as the older `global.toml`).
struct SharedStoreConfig {
  std::optional<std::string> remote_url;
  std::optional<StoreConfig> store_config;
  TomlTable extra_keys;
  bool operator==(const SharedStoreConfig&) const = default;

  // As RepositoryConfig::from_toml / to_toml.
  static std::expected<SharedStoreConfig, ConfigTomlError> from_toml(std::string_view text);
  std::expected<std::string, ConfigTomlError> to_toml() const;
};

// One entry of `layers`. The byte fields are written as lowercase hexadecimal
// and read in either case.
struct Layer {
  std::string target_path;
  std::string source_path;
  std::array<std::uint8_t, 16> repository{};
  std::optional<std::string> metadata;
  std::array<std::uint8_t, 32> current{};
  std::array<std::uint8_t, 32> staged{};
  TomlTable extra_keys;
  bool operator==(const Layer&) const = default;
};

// A repository's `.vossel/layer.toml`; `layers` is required (may be empty).
struct LayerConfig {
  std::vector<Layer> layers;
  TomlTable extra_keys;
  bool operator==(const LayerConfig&) const = default;

  // As RepositoryConfig::from_toml / to_toml.
  static std::expected<LayerConfig, ConfigTomlError> from_toml(std::string_view text);
  std::expected<std::string, ConfigTomlError> to_toml() const;
};

struct DefaultSharedStoreConfigValue {
  std::string path_to_store;  // required
  TomlTable extra_keys;
  bool operator==(const DefaultSharedStoreConfigValue&) const = default;
};

struct ServiceConfig {
  std::optional<std::string> executable;
  std::optional<bool> use_automatically;
  std::optional<std::uint64_t> idle_connection_timeout;
  TomlTable extra_keys;
  bool operator==(const ServiceConfig&) const = default;
};

// Written as "secure", "fallback".
enum class AuthStoreKind { Secure, Fallback };

struct AuthConfig {
  std::optional<AuthStoreKind> store;
  std::optional<std::string> path;
  TomlTable extra_keys;
  bool operator==(const AuthConfig&) const = default;
};

// The engine's global `config.toml`.
struct GlobalConfig {
  // Remote key to its default shared store; written in key order.
  std::map<std::string, DefaultSharedStoreConfigValue, std::less<>>
      default_shared_stores;                                // alias "default_global_stores"
  std::optional<bool> use_shared_store_automatically;  // alias "use_global_store_automatically"
  ServiceConfig service;                                // always written
  AuthConfig auth;                                      // always written
  TomlTable extra_keys;
  bool operator==(const GlobalConfig&) const = default;

  // As RepositoryConfig::from_toml / to_toml.
  static std::expected<GlobalConfig, ConfigTomlError> from_toml(std::string_view text);
  std::expected<std::string, ConfigTomlError> to_toml() const;
};

struct SharedStoreRegistryEntry {
  std::string remote_url;  // required
  std::string path;        // required
  TomlTable extra_keys;
  bool operator==(const SharedStoreRegistryEntry&) const = default;
};

// The shared-store `registry.toml`; `entries` is required (may be empty).
struct SharedStoreRegistry {
  std::vector<SharedStoreRegistryEntry> entries;
  TomlTable extra_keys;
  bool operator==(const SharedStoreRegistry&) const = default;

  // As RepositoryConfig::from_toml / to_toml.
  static std::expected<SharedStoreRegistry, ConfigTomlError> from_toml(std::string_view text);
  std::expected<std::string, ConfigTomlError> to_toml() const;
};

}  // namespace vossel::config
