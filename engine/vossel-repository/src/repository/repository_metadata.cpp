/*
 * Keeps a repository's metadata in two steps: a pointer in the mutable store, under a key derived
 * from the repository id, holds the address of a blob of typed entries. Loading yields only that
 * address, from the local store or else from the server, and reading then fetches the blob and
 * decodes it into a record. Encoding builds such a blob in memory without storing it, and storing
 * the hash moves the pointer. Encoder and reader have to agree on entry names and kinds, as the
 * load and store of the pointer do on the key, which both derive here.
 */
#include "vossel/repository/repository_metadata.hpp"

#include "vossel/base/byte_codec.hpp"
#include "vossel/repository/open_remote_hooks.hpp"
#include "vossel/storage/execution_context.hpp"
#include "vossel/state/metadata_addresses.hpp"
#include "vossel/state/node_sweep.hpp"
#include "vossel/state/staged_anchor.hpp"
#include "vossel/store_handles/metadata_entries.hpp"
#include "vossel/store_handles/metadata_values.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::repository {

namespace {

using store_handles::MetadataValueType;

constexpr const char* kDeserializeContext = "Failed to deserialize repository metadata";

// The value readers check only the bytes; an entry stored under another kind
// is refused here as a type mismatch, like the "created" entry.
RepositoryResult<void> check_kind(std::span<const std::uint8_t> blob, std::string_view key, MetadataValueType kind) {
  // A failed lookup ends here as a deserialize error, before any kind is compared, so no entry is
  // optional to the callers.
  auto found = store_handles::find_metadata_value(blob, key);
  if (!found) return std::unexpected(RepositoryError(std::move(found).error()).context(kDeserializeContext));
  if (found->type != static_cast<std::uint32_t>(kind))
    return std::unexpected(RepositoryError::internal("metadata type mismatch").context(kDeserializeContext));
  return {};
}

// Checks the kind first, then the bytes, and returns a string of its own, so the result may
// outlive the blob it was read from.
RepositoryResult<std::string> read_text(std::span<const std::uint8_t> blob, std::string_view key) {
  if (auto kind = check_kind(blob, key, MetadataValueType::Text); !kind) return std::unexpected(std::move(kind).error());
  auto value = store_handles::read_metadata_text(blob, key);
  if (!value) return std::unexpected(RepositoryError(std::move(value).error()).context(kDeserializeContext));
  return std::string(*value);
}

// The server's metadata address, or none when the call stays local, the
// repository has no remote or the server cannot be asked.
asio::awaitable<std::optional<state::Hash32>> remote_metadata_address(const Repository& repository) {
  // Every way out without an address is the same empty result, not an error: the caller already
  // holds the local failure and reports that one instead.
  const auto context = storage::try_current_execution_context();
  if (context && (context->local_only || context->stay_local)) co_return std::nullopt;
  const auto& remote = repository.config.remote_url;
  if (!remote || remote->empty()) co_return std::nullopt;
  auto hooks = open_remote_hooks();
  if (!hooks.repository_metadata) co_return std::nullopt;
  auto asking = hooks.repository_metadata(*remote, repository.id());
  auto answer = co_await std::move(asking);
  if (!answer) co_return std::nullopt;
  state::Hash32 address{};
  std::copy(answer->begin(), answer->end(), address.begin());
  co_return address;
}

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a class is added; a value outside the enumeration falls through to "Untyped".
std::string_view key_class_name(KeyClass key_class) {
  switch (key_class) {
    case KeyClass::Untyped: return "Untyped";
    case KeyClass::BranchMetadata: return "BranchMetadata";
    case KeyClass::BranchId: return "BranchId";
    case KeyClass::BranchLatestPointer: return "BranchLatestPointer";
    case KeyClass::RepositoryMetadata: return "RepositoryMetadata";
    case KeyClass::RepositoryId: return "RepositoryId";
    case KeyClass::Instance: return "Instance";
    case KeyClass::Resolve: return "Resolve";
  }
  return "Untyped";
}

MutableStoreKey derive_mutable_store_key(std::string_view name, const std::array<std::uint8_t, 16>& id) {
  MutableStoreKey out;
  // The state library derives the same keys for its own records; one
  // derivation keeps the two from drifting apart.
  out.key = state::instance_record_key(name, id);
  // The class is part of the lookup along with the key, so a record stored under one class has to
  // be asked for under the same one. Only the repository metadata name gets a class of its own;
  // any other name gives Untyped.
  out.key_class = name == kRepositoryMetadataRecord ? KeyClass::RepositoryMetadata : KeyClass::Untyped;
  return out;
}

// Returns either the whole blob or an error, never a partly filled one: the blob is local and is
// dropped on failure.
RepositoryResult<std::vector<std::uint8_t>> encode_repository_metadata(const RepositoryMetadataRecord& record) {
  std::vector<std::uint8_t> blob;
  // A view of the string's own bytes without a copy; the record outlives the appends that read it.
  auto text = [](std::string_view s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  std::array<std::uint8_t, 8> created{};
  // Little-endian whatever the host, to match load_le in the reader: a created of 258 becomes the
  // bytes 2, 1 and then six zeros.
  base::store_le<std::uint64_t>(created, 0, record.created);
  // A braced list is evaluated left to right, so the entries are appended in the order written.
  // All six appends have run before the loop looks at the first result; if several failed, the
  // earliest error is the one returned.
  for (auto added : {store_handles::append_metadata_entry(blob, "name", text(record.name), MetadataValueType::Text),
                     store_handles::append_metadata_entry(blob, "description", text(record.description),
                                                          MetadataValueType::Text),
                     store_handles::append_metadata_entry(blob, "default-branch", record.default_branch,
                                                          MetadataValueType::Id),
                     store_handles::append_metadata_entry(blob, "default-branch-name",
                                                          text(record.default_branch_name), MetadataValueType::Text),
                     store_handles::append_metadata_entry(blob, "creator", text(record.creator),
                                                          MetadataValueType::Text),
                     store_handles::append_metadata_entry(blob, "created", created, MetadataValueType::U64)}) {
    if (!added) return std::unexpected(RepositoryError(std::move(added).error()));
  }
  return blob;
}

asio::awaitable<RepositoryResult<state::Hash32>> load_repository_metadata(const Repository& repository) {
  const auto key = derive_mutable_store_key(kRepositoryMetadataRecord, repository.id());
  auto value = co_await repository.record->stores.mutable_store->get(repository.id(), key.key,
                                                                     static_cast<std::uint32_t>(key.key_class));
  // A local hit returns without asking the server. Any failure of the get, not just a missing
  // pointer, goes on to the remote attempt.
  if (value) {
    state::Hash32 address{};
    std::copy(value->begin(), value->end(), address.begin());
    co_return address;
  }
  // Kept aside before the server is asked, since this is the error the caller sees when no remote
  // address comes back.
  auto local = RepositoryError(std::move(value).error()).context("Failed to load repository metadata");
  auto remote = co_await remote_metadata_address(repository);
  if (!remote) co_return std::unexpected(std::move(local));
  // A working copy without the pointer keeps the server's answer so later
  // loads need no server; failing to keep it leaves the answer valid.
  if (repository.may_write()) (void)co_await store_repository_metadata_hash(repository, *remote);
  co_return *remote;
}

// Decodes entry by entry and stops at the first that fails, so a caller gets a complete record or
// an error.
asio::awaitable<RepositoryResult<RepositoryMetadataRecord>> read_repository_metadata(const Repository& repository,
                                                                                    const state::Hash32& address) {
  // A default address is refused before the store is read, as one that names no blob.
  if (address == state::Hash32{})
    co_return std::unexpected(RepositoryError::make(error_set::NotFound{}).context("Repository not found"));
  auto blob = co_await state::read_metadata_blob(*repository.access, address);
  // The underlying error is kept and only gains this context, so a failed read of the blob can
  // still be told from the refusal above.
  if (!blob) co_return std::unexpected(RepositoryError(std::move(blob).error()).context("Repository not found"));
  RepositoryMetadataRecord record;
  auto name = read_text(*blob, "name");
  if (!name) co_return std::unexpected(std::move(name).error());
  record.name = std::move(*name);
  auto description = read_text(*blob, "description");
  if (!description) co_return std::unexpected(std::move(description).error());
  record.description = std::move(*description);
  if (auto kind = check_kind(*blob, "default-branch", MetadataValueType::Id); !kind)
    co_return std::unexpected(std::move(kind).error());
  auto branch = store_handles::read_metadata_id16(*blob, "default-branch");
  if (!branch) co_return std::unexpected(RepositoryError(std::move(branch).error()).context(kDeserializeContext));
  record.default_branch = *branch;
  auto branch_name = read_text(*blob, "default-branch-name");
  if (!branch_name) co_return std::unexpected(std::move(branch_name).error());
  record.default_branch_name = std::move(*branch_name);
  auto creator = read_text(*blob, "creator");
  if (!creator) co_return std::unexpected(std::move(creator).error());
  record.creator = std::move(*creator);
  auto created = store_handles::find_metadata_value(*blob, "created");
  if (!created) co_return std::unexpected(RepositoryError(std::move(created).error()).context(kDeserializeContext));
  // The length is checked along with the kind, so a U64 entry of four bytes is refused as a
  // mismatch instead of reaching the zero fallback below and passing for a creation time of 0.
  if (created->type != static_cast<std::uint32_t>(MetadataValueType::U64) || created->bytes.size() != 8)
    co_return std::unexpected(RepositoryError::internal("metadata type mismatch").context(kDeserializeContext));
  record.created = base::load_le<std::uint64_t>(created->bytes, 0).value_or(0);
  co_return record;
}

asio::awaitable<RepositoryResult<void>> store_repository_metadata_hash(const Repository& repository,
                                                                       const state::Hash32& address) {
  // Checked here as well as in load_repository_metadata, because a caller coming directly has had
  // no such check; a handle that may not write gets WriteRequired and the store is not touched.
  if (!repository.may_write()) co_return std::unexpected(RepositoryError::make(error_set::WriteRequired{}));
  const auto key = derive_mutable_store_key(kRepositoryMetadataRecord, repository.id());
  mutable_store::Value32 value{};
  std::copy(address.begin(), address.end(), value.begin());
  // Writes the pointer alone. The blob behind the address is not looked at, so a caller has to see
  // to it that a later read can find it.
  auto stored = co_await repository.record->stores.mutable_store->store(repository.id(), key.key, value,
                                                                        static_cast<std::uint32_t>(key.key_class));
  if (!stored) co_return std::unexpected(RepositoryError(std::move(stored).error()));
  co_return RepositoryResult<void>{};
}

std::string_view vfs_display_name(config::VfsType type) {
  switch (type) {
    case config::VfsType::Swfs: return "swfs";
    case config::VfsType::Fuse: return "fuse";
    // Leaves the switch to share the return below with values outside the enumeration.
    case config::VfsType::None: break;
  }
  return "none";
}

// Passes a configuration without a VFS whatever its store, and one with a VFS only if
// use_shared_store is explicitly true. Fuse with that setting absent fails with "Using the fuse
// VFS without a shared store".
RepositoryResult<void> validate_vfs_shared_store(const config::RepositoryConfig& config) {
  if (!config.vfs || config.vfs->vfs_type == config::VfsType::None) return {};
  if (config.shared_store_to_use && config.shared_store_to_use->use_shared_store.value_or(false)) return {};
  return std::unexpected(RepositoryError::internal("Using the " + std::string(vfs_display_name(config.vfs->vfs_type)) +
                                                   " VFS without a shared store"));
}

}  // namespace vossel::repository
