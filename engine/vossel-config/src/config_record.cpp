/*
 * Converts the configuration records to and from TOML text. Each `from_toml` parses the whole
 * document, splits its top-level table into the keys the record names and the rest, then reads
 * field by field, with nested records going through the `read_` functions; the first failure ends
 * the decoding and no partial record is returned. At each nesting level the rest goes into
 * `extra_keys`, and `to_toml` puts it back after the named keys, so a load and save keeps unknown
 * keys. A new field therefore needs three things: an entry in its name table, a read and a put.
 */
#include "vossel/config/config_record.hpp"

#include "config_record_decode.hpp"
#include "config_record_write.hpp"

// Unwraps an expected value into `target`, or returns its error.
#define CONFIG_TRY(target, expression)                              \
  do {                                                              \
    auto config_try_result = (expression);                          \
    if (!config_try_result) {                                       \
      return std::unexpected(std::move(config_try_result.error())); \
    }                                                               \
    target = std::move(*config_try_result);                         \
  } while (false)

namespace vossel::config {
namespace {

using namespace detail;

// The position is the enum value: reading casts the index to `VfsType` and writing indexes with
// the enum, so the order here must match the enum. "Fuse" stands at index 2 and becomes
// `static_cast<VfsType>(2)`.
constexpr std::string_view kVfsTypeNames[] = {"None", "Swfs", "Fuse"};
// Tied to `AuthStoreKind` in the same way: "secure" is 0 and "fallback" is 1.
constexpr std::string_view kAuthStoreNames[] = {"secure", "fallback"};

// These tables decide which keys belong to a record. A key that is read below but not listed here
// would land among the extra keys, and its reader would find nothing.
constexpr FieldName kStoreFields[] = {{"max_capacity"},     {"eviction_delay"}, {"max_size"},
                                      {"compaction_delay"}, {"verify_write"},   {"cache_payloads"}};
constexpr FieldName kFileFields[] = {{"direct_write"}, {"flush_write"}};
constexpr FieldName kVfsFields[] = {{"vfs_type"}, {"base_time"}};
constexpr FieldName kSyncFields[] = {{"prefetch_tree"}};
// Where a field has a pair of names, the readers ask for the first one and `to_toml` writes the
// first one, so both must use exactly that spelling.
constexpr FieldName kSharedStoreToUseFields[] = {{"use_shared_store", "use_global_store"},
                                                 {"shared_store_path", "global_store_path"}};
constexpr FieldName kRepositoryFields[] = {
    {"remote_url"}, {"identity"}, {"shared_store_to_use", "global_store_to_use"},
    {"store"},      {"file"},     {"vfs"},
    {"sync"}};
constexpr FieldName kSharedStoreFields[] = {{"remote_url"}, {"store_config"}};
constexpr FieldName kLayerFields[] = {{"target_path"}, {"source_path"}, {"repository"},
                                      {"metadata"},    {"current"},     {"staged"}};
constexpr FieldName kLayerConfigFields[] = {{"layers"}};
constexpr FieldName kDefaultStoreFields[] = {{"path_to_store"}};
constexpr FieldName kServiceFields[] = {
    {"executable"}, {"use_automatically"}, {"idle_connection_timeout"}};
constexpr FieldName kAuthFields[] = {{"store"}, {"path"}};
constexpr FieldName kGlobalFields[] = {
    {"default_shared_stores", "default_global_stores"},
    {"use_shared_store_automatically", "use_global_store_automatically"},
    {"service"},
    {"auth"}};
constexpr FieldName kRegistryEntryFields[] = {{"remote_url"}, {"path"}};
constexpr FieldName kRegistryFields[] = {{"entries"}};

// Gives null for an absent key. The pointer refers into `fields`, so it must not be used after
// `fields` is gone or its `named` map has changed.
const TomlValue* named(const RecordFields& fields, std::string_view key) {
  auto it = fields.named.find(key);
  return it == fields.named.end() ? nullptr : &it->second;
}

// Reads the optional nested record under `key` with `read`.
template <class Record, class Read>
Decoded<std::optional<Record>> read_nested(const RecordFields& fields, std::string_view key,
                                           std::string_view path, Read read) {
  const TomlValue* value = named(fields, key);
  // An absent key is a success with an empty optional. A table that is present but empty is
  // different: it goes to `read`, which gives a record or fails on a required key.
  if (value == nullptr) return std::optional<Record>{};
  return read(*value, join_path(path, key));
}

// Reads a list of records under `key`: an array whose elements `read` takes.
template <class Record, class Read>
Decoded<std::optional<std::vector<Record>>> read_list(const RecordFields& fields,
                                                      std::string_view key, std::string_view path,
                                                      Read read) {
  const TomlValue* value = named(fields, key);
  // Absent gives an empty optional, while an empty array gives a list with no elements. Callers
  // that need the key wrap the call in `require`, which relies on this difference.
  if (value == nullptr) return std::optional<std::vector<Record>>{};
  std::string place = join_path(path, key);
  const auto* array = std::get_if<TomlArray>(&value->value);
  if (array == nullptr) {
    return std::unexpected(
        decode_error("invalid type: " + describe(*value) + ", expected a sequence", place));
  }
  std::vector<Record> out;
  // The index goes into the place text, so a fault in the third element is reported at "[2]". One
  // bad element fails the whole list.
  for (std::size_t i = 0; i < array->size(); ++i) {
    Record record;
    CONFIG_TRY(record, read((*array)[i], place + "[" + std::to_string(i) + "]"));
    out.push_back(std::move(record));
  }
  return out;
}

// Used for the repository's "store" and for the shared store's "store_config", so a change here
// affects both files. None of its keys goes through `require`.
Decoded<StoreConfig> read_store(const TomlValue& value, std::string_view path) {
  RecordFields fields;
  CONFIG_TRY(fields, split_record(value, "StoreConfig", kStoreFields, true, path));
  StoreConfig out;
  CONFIG_TRY(out.max_capacity, read_u64(fields, "max_capacity", path));
  CONFIG_TRY(out.eviction_delay, read_u64(fields, "eviction_delay", path));
  CONFIG_TRY(out.max_size, read_u64(fields, "max_size", path));
  CONFIG_TRY(out.compaction_delay, read_u64(fields, "compaction_delay", path));
  CONFIG_TRY(out.verify_write, read_bool(fields, "verify_write", path));
  CONFIG_TRY(out.cache_payloads, read_bool(fields, "cache_payloads", path));
  out.extra_keys = std::move(fields.other);
  return out;
}

Decoded<FileConfig> read_file(const TomlValue& value, std::string_view path) {
  RecordFields fields;
  CONFIG_TRY(fields, split_record(value, "FileConfig", kFileFields, true, path));
  FileConfig out;
  CONFIG_TRY(out.direct_write, read_bool(fields, "direct_write", path));
  CONFIG_TRY(out.flush_write, read_bool(fields, "flush_write", path));
  out.extra_keys = std::move(fields.other);
  return out;
}

Decoded<VfsConfig> read_vfs(const TomlValue& value, std::string_view path) {
  RecordFields fields;
  CONFIG_TRY(fields, split_record(value, "VfsConfig", kVfsFields, true, path));
  VfsConfig out;
  std::size_t type = 0;
  // The only required key of this record. The reader gives the index of the matched name, and
  // `require` turns a missing key into a failure; without it, absence could not be told from index
  // 0, "None".
  CONFIG_TRY(type, require(read_variant(fields, "vfs_type", "VfsType", kVfsTypeNames, path),
                           "vfs_type", path));
  out.vfs_type = static_cast<VfsType>(type);
  CONFIG_TRY(out.base_time, read_u64(fields, "base_time", path));
  out.extra_keys = std::move(fields.other);
  return out;
}

Decoded<SyncConfig> read_sync(const TomlValue& value, std::string_view path) {
  RecordFields fields;
  CONFIG_TRY(fields, split_record(value, "SyncConfig", kSyncFields, false, path));
  SyncConfig out;
  CONFIG_TRY(out.prefetch_tree, read_bool(fields, "prefetch_tree", path));
  out.extra_keys = std::move(fields.other);
  return out;
}

Decoded<SharedStoreToUseConfig> read_shared_store_to_use(const TomlValue& value,
                                                         std::string_view path) {
  RecordFields fields;
  CONFIG_TRY(fields, split_record(value, "SharedStoreToUseConfig", kSharedStoreToUseFields, true,
                                  path));
  SharedStoreToUseConfig out;
  CONFIG_TRY(out.use_shared_store, read_bool(fields, "use_shared_store", path));
  CONFIG_TRY(out.shared_store_path, read_string(fields, "shared_store_path", path));
  out.extra_keys = std::move(fields.other);
  return out;
}

template <std::size_t N>
DecodeResult read_hex(const RecordFields& fields, std::string_view key, std::string_view path,
                      std::array<std::uint8_t, N>& out) {
  // The key is required. `N` is deduced from the target array, so the field's own type sets the
  // size handed to `decode_hex`. The bytes go straight into the caller's record, which the caller
  // drops on failure.
  std::string text;
  CONFIG_TRY(text, require(read_string(fields, key, path), key, path));
  return decode_hex(text, out, join_path(path, key));
}

// Only "metadata" may be absent. Fields are read in the order below and the first failure wins: a
// layer that lacks both "source_path" and "staged" is reported for "source_path".
Decoded<Layer> read_layer(const TomlValue& value, std::string_view path) {
  RecordFields fields;
  CONFIG_TRY(fields, split_record(value, "Layer", kLayerFields, true, path));
  Layer out;
  CONFIG_TRY(out.target_path, require(read_string(fields, "target_path", path), "target_path", path));
  CONFIG_TRY(out.source_path, require(read_string(fields, "source_path", path), "source_path", path));
  // read_hex fills its target itself and has no value to hand back, so CONFIG_TRY, which assigns a
  // result, does not fit and the error is passed on by hand.
  if (auto done = read_hex(fields, "repository", path, out.repository); !done) {
    return std::unexpected(done.error());
  }
  CONFIG_TRY(out.metadata, read_string(fields, "metadata", path));
  if (auto done = read_hex(fields, "current", path, out.current); !done) {
    return std::unexpected(done.error());
  }
  if (auto done = read_hex(fields, "staged", path, out.staged); !done) {
    return std::unexpected(done.error());
  }
  out.extra_keys = std::move(fields.other);
  return out;
}

Decoded<DefaultSharedStoreConfigValue> read_default_store(const TomlValue& value,
                                                          std::string_view path) {
  RecordFields fields;
  CONFIG_TRY(fields, split_record(value, "DefaultSharedStoreConfigValue", kDefaultStoreFields,
                                  false, path));
  DefaultSharedStoreConfigValue out;
  // An entry without its path is an error, not an empty path, and it fails the whole global
  // configuration that contains it.
  CONFIG_TRY(out.path_to_store,
             require(read_string(fields, "path_to_store", path), "path_to_store", path));
  out.extra_keys = std::move(fields.other);
  return out;
}

Decoded<ServiceConfig> read_service(const TomlValue& value, std::string_view path) {
  RecordFields fields;
  CONFIG_TRY(fields, split_record(value, "ServiceConfig", kServiceFields, false, path));
  ServiceConfig out;
  CONFIG_TRY(out.executable, read_string(fields, "executable", path));
  CONFIG_TRY(out.use_automatically, read_bool(fields, "use_automatically", path));
  CONFIG_TRY(out.idle_connection_timeout, read_u64(fields, "idle_connection_timeout", path));
  out.extra_keys = std::move(fields.other);
  return out;
}

Decoded<AuthConfig> read_auth(const TomlValue& value, std::string_view path) {
  RecordFields fields;
  CONFIG_TRY(fields, split_record(value, "AuthConfig", kAuthFields, false, path));
  AuthConfig out;
  std::optional<std::size_t> store;
  CONFIG_TRY(store, read_variant(fields, "store", "AuthStoreKind", kAuthStoreNames, path));
  // Without the key, `out.store` keeps the default of its record. An unknown name does not get
  // this far: it has already failed in the line above.
  if (store) out.store = static_cast<AuthStoreKind>(*store);
  CONFIG_TRY(out.path, read_string(fields, "path", path));
  out.extra_keys = std::move(fields.other);
  return out;
}

Decoded<SharedStoreRegistryEntry> read_registry_entry(const TomlValue& value,
                                                      std::string_view path) {
  RecordFields fields;
  CONFIG_TRY(fields,
             split_record(value, "SharedStoreRegistryEntry", kRegistryEntryFields, true, path));
  SharedStoreRegistryEntry out;
  // Both keys must be present, but the remote may be an empty string: register_shared_store
  // records a store without a remote as "".
  CONFIG_TRY(out.remote_url, require(read_string(fields, "remote_url", path), "remote_url", path));
  CONFIG_TRY(out.path, require(read_string(fields, "path", path), "path", path));
  out.extra_keys = std::move(fields.other);
  return out;
}

// Parses the document and splits its top-level table for `record_name`.
Decoded<RecordFields> read_document(std::string_view text, std::string_view record_name,
                                    std::span<const FieldName> fields) {
  TomlTable table;
  // Text that is not TOML returns here, before a field is looked at. The empty place in the next
  // line stands for the top level; nested readers extend it with join_path.
  CONFIG_TRY(table, parse_toml_document(text));
  return split_record(TomlValue{std::move(table)}, record_name, fields, false, "");
}

// ---- writing ----

OutValue write_store(const StoreConfig& record) {
  OutTable out;
  put(out, "max_capacity", record.max_capacity);
  put(out, "eviction_delay", record.eviction_delay);
  put(out, "max_size", record.max_size);
  put(out, "compaction_delay", record.compaction_delay);
  put(out, "verify_write", record.verify_write);
  put(out, "cache_payloads", record.cache_payloads);
  put_extra(out, record.extra_keys);
  return OutValue{std::move(out)};
}

// Two lowercase digits per byte, high half first: 47 gives 47 >> 4 = 2 and 47 & 15 = 15, so "2f".
// Leading zeros stay (5 gives "05"), so n bytes always make 2n digits.
std::string hex_text(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t byte : bytes) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 15]);
  }
  return out;
}

// Wraps text that is certainly present, such as a required field or a variant name. Optional
// fields are handed to `put` directly instead.
OutValue text_value(std::string text) { return OutValue{TomlValue{std::move(text)}}; }

}  // namespace

// ---- RepositoryConfig ----

std::expected<RepositoryConfig, ConfigTomlError> RepositoryConfig::from_toml(std::string_view text) {
  // No top-level key is required, so an empty document is valid and gives a record with none of
  // the nested tables set.
  RecordFields fields;
  CONFIG_TRY(fields, read_document(text, "RepositoryConfig", kRepositoryFields));
  RepositoryConfig out;
  CONFIG_TRY(out.remote_url, read_string(fields, "remote_url", ""));
  CONFIG_TRY(out.identity, read_string(fields, "identity", ""));
  // CONFIG_TRY is a macro with two parameters, so a comma outside round brackets would split the
  // expression. Naming only the record type and leaving the reader's type to deduction keeps such
  // a comma out of the angle brackets.
  CONFIG_TRY(out.shared_store_to_use, read_nested<SharedStoreToUseConfig>(
                                          fields, "shared_store_to_use", "",
                                          read_shared_store_to_use));
  CONFIG_TRY(out.store, read_nested<StoreConfig>(fields, "store", "", read_store));
  CONFIG_TRY(out.file, read_nested<FileConfig>(fields, "file", "", read_file));
  CONFIG_TRY(out.vfs, read_nested<VfsConfig>(fields, "vfs", "", read_vfs));
  CONFIG_TRY(out.sync, read_nested<SyncConfig>(fields, "sync", "", read_sync));
  out.extra_keys = std::move(fields.other);
  return out;
}

std::expected<std::string, ConfigTomlError> RepositoryConfig::to_toml() const {
  OutTable out;
  put(out, "remote_url", remote_url);
  put(out, "identity", identity);
  // A nested record is written only when it is set, so a table that was absent on loading is still
  // absent after a save.
  if (shared_store_to_use) {
    OutTable table;
    put(table, "use_shared_store", shared_store_to_use->use_shared_store);
    put(table, "shared_store_path", shared_store_to_use->shared_store_path);
    // Extra keys return to the table they were read from; put into `out`, they would change their
    // meaning.
    put_extra(table, shared_store_to_use->extra_keys);
    put(out, "shared_store_to_use", OutValue{std::move(table)});
  }
  if (store) put(out, "store", write_store(*store));
  if (file) {
    OutTable table;
    put(table, "direct_write", file->direct_write);
    put(table, "flush_write", file->flush_write);
    put_extra(table, file->extra_keys);
    put(out, "file", OutValue{std::move(table)});
  }
  if (vfs) {
    OutTable table;
    // The enum value indexes the name table without a check, so it must be 0, 1 or 2. A new
    // `VfsType` value needs its name in kVfsTypeNames first.
    put(table, "vfs_type", text_value(std::string(kVfsTypeNames[static_cast<int>(vfs->vfs_type)])));
    put(table, "base_time", vfs->base_time);
    put_extra(table, vfs->extra_keys);
    put(out, "vfs", OutValue{std::move(table)});
  }
  if (sync) {
    OutTable table;
    put(table, "prefetch_tree", sync->prefetch_tree);
    put_extra(table, sync->extra_keys);
    put(out, "sync", OutValue{std::move(table)});
  }
  put_extra(out, extra_keys);
  return write_document(out);
}

// ---- SharedStoreConfig ----

std::expected<SharedStoreConfig, ConfigTomlError> SharedStoreConfig::from_toml(
    std::string_view text) {
  RecordFields fields;
  CONFIG_TRY(fields, read_document(text, "SharedStoreConfig", kSharedStoreFields));
  SharedStoreConfig out;
  CONFIG_TRY(out.remote_url, read_string(fields, "remote_url", ""));
  // The key here is "store_config", while a repository calls the same record "store"; the two
  // names are not interchangeable.
  CONFIG_TRY(out.store_config, read_nested<StoreConfig>(fields, "store_config", "", read_store));
  out.extra_keys = std::move(fields.other);
  return out;
}

std::expected<std::string, ConfigTomlError> SharedStoreConfig::to_toml() const {
  OutTable out;
  put(out, "remote_url", remote_url);
  if (store_config) put(out, "store_config", write_store(*store_config));
  put_extra(out, extra_keys);
  return write_document(out);
}

// ---- LayerConfig ----

std::expected<LayerConfig, ConfigTomlError> LayerConfig::from_toml(std::string_view text) {
  RecordFields fields;
  CONFIG_TRY(fields, read_document(text, "LayerConfig", kLayerConfigFields));
  LayerConfig out;
  // The key is required: a document without it fails, while "layers = []" loads as an empty list.
  // The empty list for a missing file therefore has to come from the code that loads the file, not
  // from parsing empty text.
  CONFIG_TRY(out.layers,
             require(read_list<Layer>(fields, "layers", "", read_layer), "layers", ""));
  out.extra_keys = std::move(fields.other);
  return out;
}

std::expected<std::string, ConfigTomlError> LayerConfig::to_toml() const {
  OutArray list;
  // Layers are put in list order and read_list appends in array order, so their order survives a
  // save and load.
  for (const Layer& layer : layers) {
    OutTable table;
    put(table, "target_path", text_value(layer.target_path));
    put(table, "source_path", text_value(layer.source_path));
    // TOML has no type for raw bytes, so the three byte fields are written as hex text, which
    // read_hex turns back into bytes.
    put(table, "repository", text_value(hex_text(layer.repository)));
    put(table, "metadata", layer.metadata);
    put(table, "current", text_value(hex_text(layer.current)));
    put(table, "staged", text_value(hex_text(layer.staged)));
    put_extra(table, layer.extra_keys);
    list.push_back(OutValue{std::move(table)});
  }
  OutTable out;
  // Put for an empty list as well, because from_toml refuses a document without this key.
  put(out, "layers", OutValue{std::move(list)});
  put_extra(out, extra_keys);
  return write_document(out);
}

// ---- GlobalConfig ----

std::expected<GlobalConfig, ConfigTomlError> GlobalConfig::from_toml(std::string_view text) {
  RecordFields fields;
  CONFIG_TRY(fields, read_document(text, "GlobalConfig", kGlobalFields));
  GlobalConfig out;
  // Read by hand, because the keys of this table are remote names from the user's file, which no
  // fixed field table can list. Without the key the map stays empty.
  if (const TomlValue* stores = named(fields, "default_shared_stores")) {
    const auto* table = std::get_if<TomlTable>(&stores->value);
    if (table == nullptr) {
      return std::unexpected(decode_error(
          "invalid type: " + describe(*stores) + ", expected a map", "default_shared_stores"));
    }
    for (const auto& [remote, entry] : *table) {
      DefaultSharedStoreConfigValue value;
      // One bad entry fails the whole configuration, and the place names the remote whose entry is
      // at fault.
      CONFIG_TRY(value, read_default_store(entry, join_path("default_shared_stores", remote)));
      // Keys are kept as written here; bringing them to one form is the work of
      // normalize_default_shared_store_keys. The source table holds each key once, so the
      // insertion does not meet a duplicate.
      out.default_shared_stores.emplace(remote, std::move(value));
    }
  }
  CONFIG_TRY(out.use_shared_store_automatically,
             read_bool(fields, "use_shared_store_automatically", ""));
  std::optional<ServiceConfig> service;
  CONFIG_TRY(service, read_nested<ServiceConfig>(fields, "service", "", read_service));
  // `service` and `auth` are plain members, not optionals, so an absent table leaves their
  // defaults, and afterwards it cannot be told from an empty table.
  if (service) out.service = std::move(*service);
  std::optional<AuthConfig> auth;
  CONFIG_TRY(auth, read_nested<AuthConfig>(fields, "auth", "", read_auth));
  if (auth) out.auth = std::move(*auth);
  out.extra_keys = std::move(fields.other);
  return out;
}

std::expected<std::string, ConfigTomlError> GlobalConfig::to_toml() const {
  OutTable out;
  OutTable stores;
  for (const auto& [remote, value] : default_shared_stores) {
    OutTable entry;
    put(entry, "path_to_store", text_value(value.path_to_store));
    put_extra(entry, value.extra_keys);
    put(stores, remote, OutValue{std::move(entry)});
  }
  // This table, "service" and "auth" are put whether or not they hold anything, unlike the nested
  // tables of RepositoryConfig, which are put only when set.
  put(out, "default_shared_stores", OutValue{std::move(stores)});
  put(out, "use_shared_store_automatically", use_shared_store_automatically);
  OutTable service_table;
  put(service_table, "executable", service.executable);
  put(service_table, "use_automatically", service.use_automatically);
  put(service_table, "idle_connection_timeout", service.idle_connection_timeout);
  put_extra(service_table, service.extra_keys);
  put(out, "service", OutValue{std::move(service_table)});
  OutTable auth_table;
  // The kind is optional, so it must be tested before it is used as an index. When it is unset the
  // key is left out, and the next load falls back to the record's default.
  if (auth.store) {
    put(auth_table, "store",
        text_value(std::string(kAuthStoreNames[static_cast<int>(*auth.store)])));
  }
  put(auth_table, "path", auth.path);
  put_extra(auth_table, auth.extra_keys);
  put(out, "auth", OutValue{std::move(auth_table)});
  put_extra(out, extra_keys);
  return write_document(out);
}

// ---- SharedStoreRegistry ----

std::expected<SharedStoreRegistry, ConfigTomlError> SharedStoreRegistry::from_toml(
    std::string_view text) {
  RecordFields fields;
  CONFIG_TRY(fields, read_document(text, "SharedStoreRegistry", kRegistryFields));
  SharedStoreRegistry out;
  // The key is required here as well. An entry that cannot be decoded fails the whole registry;
  // skipping it would make the next save drop it from the file.
  CONFIG_TRY(out.entries,
             require(read_list<SharedStoreRegistryEntry>(fields, "entries", "",
                                                         read_registry_entry),
                     "entries", ""));
  out.extra_keys = std::move(fields.other);
  return out;
}

std::expected<std::string, ConfigTomlError> SharedStoreRegistry::to_toml() const {
  OutArray list;
  // Entries keep their order, and each one carries its own extra keys, so adding a store leaves
  // the unknown keys of the others in place.
  for (const auto& entry : entries) {
    OutTable table;
    put(table, "remote_url", text_value(entry.remote_url));
    put(table, "path", text_value(entry.path));
    put_extra(table, entry.extra_keys);
    list.push_back(OutValue{std::move(table)});
  }
  OutTable out;
  // As with the layers, an empty list is put too, since from_toml needs the key.
  put(out, "entries", OutValue{std::move(list)});
  put_extra(out, extra_keys);
  return write_document(out);
}

}  // namespace vossel::config
