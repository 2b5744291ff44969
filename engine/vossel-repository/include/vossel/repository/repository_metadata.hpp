#pragma once
// The repository's metadata record and the keys of the repository layer's
// mutable-store records.
//
// Record key of the record N for the 16-byte id I: BLAKE3 of "kvt", the bytes
// of N and I as 32 lowercase hex digits (the key every instance and anchor
// record uses). Key classes travel with every store call.
//
// The metadata record is a metadata blob in the immutable store (entries
// "name", "description", "default-branch", "default-branch-name", "creator",
// "created"); the pointer to it is the entry "repository-metadata" of the
// repository id, class `RepositoryMetadata`, in the repository's partition.

#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "vossel/branch/branch_records.hpp"
#include "vossel/config/config_record.hpp"
#include "vossel/repository/open_repository.hpp"

namespace vossel::repository {

using KeyClass = branch::MutableKeyKind;

inline constexpr const char* kRepositoryMetadataRecord = "repository-metadata";

// The display name of a key class ("Untyped", "BranchMetadata", ...).
std::string_view key_class_name(KeyClass key_class);

struct MutableStoreKey {
  std::array<std::uint8_t, 32> key{};
  KeyClass key_class = KeyClass::Untyped;
};

// The record key of `name` for `id`; class `RepositoryMetadata` for
// "repository-metadata", `Untyped` for every other name.
MutableStoreKey derive_mutable_store_key(std::string_view name, const std::array<std::uint8_t, 16>& id);

struct RepositoryMetadataRecord {
  std::string name;
  std::string description;
  std::array<std::uint8_t, 16> default_branch{};
  std::string default_branch_name;
  std::string creator;
  std::uint64_t created = 0;  // milliseconds since the Unix epoch
  bool operator==(const RepositoryMetadataRecord&) const = default;
};

// The record as a metadata blob, entries in the order above.
RepositoryResult<std::vector<std::uint8_t>> encode_repository_metadata(const RepositoryMetadataRecord& record);

// The content address the metadata pointer holds (all zero included). When
// the pointer cannot be read, the repository's remote is asked for the
// address, which is kept as the pointer when the handle may write (a failure
// to keep it is dropped). Without an answer the local failure is returned,
// with "Failed to load repository metadata".
asio::awaitable<RepositoryResult<state::Hash32>> load_repository_metadata(const Repository& repository);

// The record at `address`. A blob that cannot be read carries "Repository
// not found"; a missing entry or one of another kind "Failed to deserialize
// repository metadata".
asio::awaitable<RepositoryResult<RepositoryMetadataRecord>> read_repository_metadata(const Repository& repository,
                                                                                    const state::Hash32& address);

// Stores the metadata pointer; a write without write access is `WriteRequired`.
asio::awaitable<RepositoryResult<void>> store_repository_metadata_hash(const Repository& repository,
                                                                       const state::Hash32& address);

// Refuses a configuration whose VFS is swfs or fuse unless it uses a shared
// store: "Using the {} VFS without a shared store" (the VFS's display name).
RepositoryResult<void> validate_vfs_shared_store(const config::RepositoryConfig& config);

// The display name of a VFS kind: "none", "swfs", "fuse".
std::string_view vfs_display_name(config::VfsType type);

}  // namespace vossel::repository
