#pragma once
// Instance registrations: every working copy of a repository announces itself
// to the others that share its stores with the entry "instance-metadata" of
// its instance id (class `Instance`) in the repository's partition, whose
// value is the address of a metadata blob in the immutable store with the
// entries "instance-id" (32 hex digits), "path" (the working-copy path) and
// "created" (milliseconds since the Unix epoch). Retiring an instance zeroes
// its registration and its three anchor entries.
//
// Another instance's records are changed only while this process holds that
// instance's write token (taken without waiting; a busy instance is skipped
// and looked at again next time), so a retirement never races a writer of
// that working copy in this process.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vossel/repository/anchors.hpp"
#include "vossel/repository/open_repository.hpp"
#include "vossel/storage/engine_events.hpp"

namespace vossel::repository {

inline constexpr const char* kInstanceMetadataRecord = "instance-metadata";
inline constexpr std::uint32_t kInstanceStatusEvent = 145;

struct InstanceRecord {
  std::string path;
  InstanceId id{};
  std::uint64_t created = 0;
  bool operator==(const InstanceRecord&) const = default;
};

enum class InstanceStatus : std::uint8_t { Active = 0, PathMissing = 1, Superseded = 2, CheckoutMissing = 3 };
std::string_view instance_status_name(InstanceStatus status);

struct InstanceBranchInfo {
  std::string branch_name;
  BranchId branch{};
  state::Hash32 anchor{};
};

struct InstanceReportEntry {
  InstanceRecord record;
  InstanceStatus status = InstanceStatus::Active;
  std::optional<InstanceBranchInfo> branch;
};

// Event 145: the status of a registered instance.
struct InstanceStatusEvent {
  InstanceId instance{};
  storage::EventText path;
  storage::EventText branch_name;
  BranchId branch{};
  state::Hash32 anchor{};
  std::uint8_t status = 0;
};

// The path text for comparisons (vossel::path::normalize_path_string):
// prefixes "\\?\" and "\\.\" removed, "\" turned into "/", repeated "/" and
// "." segments dropped, ".." resolved. Never fails.
std::string normalize_path_text(std::string_view path);

// Registers instance `id` at `path`: writes its metadata blob and entry
// ("failed to serialize instance metadata", "failed to store instance
// registration"; `WriteRequired` without write access), then retires every
// other registration of the same path. A failed listing afterwards is only
// logged.
asio::awaitable<RepositoryResult<void>> write_instance_metadata(const Repository& repository, std::string path,
                                                                InstanceId id);

// Whether `id` has a registration entry that is not zero; an entry that
// cannot be read counts as none.
asio::awaitable<bool> instance_registered(const Repository& repository, InstanceId id);

// Zeroes the registration and anchors of `id`; does nothing without write
// access; store failures are dropped.
asio::awaitable<void> unregister_instance(const Repository& repository, InstanceId id);

// The registered instances in store order ("failed to list instances";
// a registration that cannot be read ends the listing with "failed to
// deserialize instance metadata").
asio::awaitable<RepositoryResult<std::vector<InstanceRecord>>> list_instances(const Repository& repository);

// The registration at `address`, decoded leniently (missing entries give the
// zero id, the empty path, 0).
asio::awaitable<RepositoryResult<InstanceRecord>> read_instance_metadata(const Repository& repository,
                                                                         const state::Hash32& address);

// The id registered for `path`: the newest registration (then the larger id)
// whose normalised path equals it; none when there is none or the listing
// fails.
asio::awaitable<std::optional<InstanceId>> recover_instance_id_by_path(
    std::shared_ptr<mutable_store::MutableStorage> store, std::shared_ptr<const state::StoreAccess> access,
    RepositoryId repository, std::string path);

// Whether a registration's working copy is still that instance. Failures
// other than "not found" count as `Active`.
asio::awaitable<InstanceStatus> check_registered_instance(InstanceRecord record);

// The branch, its name and the current anchor of instance `id`; never fails
// (what cannot be read is empty).
asio::awaitable<InstanceBranchInfo> load_instance_branch_info(const Repository& repository, InstanceId id);

// The same, for callers that must not take an unreadable record for an
// empty one: a failed read of the anchor records, of the branch's metadata
// record (also an absent one) or of its block is returned. A block without a
// text "name" entry gives the empty name.
asio::awaitable<RepositoryResult<InstanceBranchInfo>> read_instance_branch_info(const Repository& repository,
                                                                                InstanceId id);

struct RegisteredInstances {
  std::vector<InstanceRecord> kept;
  std::vector<InstanceReportEntry> report;
};

// Sorts the registrations into kept ones and a report: the own and zero ids
// and active instances are kept; superseded ones (and, with
// `retire_missing`, missing ones) are retired when their write token is free
// (else left registered and reported); others are reported when
// `collect_report`. Listing failures carry "listing registered instances".
asio::awaitable<RepositoryResult<RegisteredInstances>> list_registered_instances(const Repository& repository,
                                                                                 bool retire_missing,
                                                                                 bool collect_report);

// Retires stale instances and sends event 145 for each reported one; the
// number of report entries. `WriteRequired` without write access.
asio::awaitable<RepositoryResult<std::uint32_t>> retire_stale_instances(SharedRepository repository);

}  // namespace vossel::repository
