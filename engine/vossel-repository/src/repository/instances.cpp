/*
 * Keeps the register of working copies (instances) that share one repository: it adds, lists,
 * recovers, checks and retires them. A registration is a mutable store entry, keyed by instance
 * id, whose 32-byte value is the address of a metadata blob holding id, path and creation time; an
 * all-zero value means the instance was unregistered. Listing therefore goes from the mutable
 * store's values to the blobs and then to decoded records. Retiring first compares a record with
 * what is on disk, then tries to take that working copy's write token, and only then zeroes its
 * entries. The functions that change registrations depend on the repository being open for
 * writing.
 */
#include "vossel/repository/branch_handle.hpp"
#include "vossel/repository/instances.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "vossel/base/byte_codec.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/branch/branch_lookup.hpp"
#include "vossel/config/config_file.hpp"
#include "vossel/path/normalize_path_text.hpp"
#include "vossel/repository/call_scope.hpp"
#include "vossel/repository/global_folders.hpp"
#include "vossel/repository/repository_metadata.hpp"
#include "vossel/state/metadata_addresses.hpp"
#include "vossel/state/node_sweep.hpp"
#include "vossel/storage/engine_events.hpp"
#include "vossel/store_handles/metadata_entries.hpp"
#include "vossel/store_handles/metadata_values.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::repository {

namespace fs = std::filesystem;

namespace {

constexpr const char* kInstanceTarget = "vossel_revision::instance";
constexpr std::uint32_t kInstanceKeyClass = static_cast<std::uint32_t>(KeyClass::Instance);

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// The span borrows the text, so the string behind it must outlive each use. The callers below pass
// named strings, not temporaries.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::optional<InstanceId> parse_hex_id(std::string_view text) {
  InstanceId id{};
  if (!branch::decode_hex_digits(text, id)) return std::nullopt;
  return id;
}

// Decoding never fails: an entry that is missing or malformed leaves its field at a default, and
// an unreadable id becomes zero. Callers must therefore test is_zero_id before using the id as a
// key.
InstanceRecord decode_instance_blob(std::span<const std::uint8_t> blob) {
  InstanceRecord record;
  if (auto id = store_handles::read_metadata_text(blob, "instance-id"))
    record.id = parse_hex_id(*id).value_or(InstanceId{});
  if (auto path = store_handles::read_metadata_text(blob, "path")) record.path = std::string(*path);
  // The size and type are both checked before the bytes are read as a number. The value is
  // little-endian, as write_instance_metadata stores it: the bytes 02 01 00 00 00 00 00 00 give
  // 258. Anything else leaves the creation time at its default, which matters to
  // recover_instance_id_by_path, where the latest time wins.
  if (auto created = store_handles::find_metadata_value(blob, "created");
      created && created->bytes.size() == 8 && created->type == 5)
    record.created = base::load_le<std::uint64_t>(created->bytes, 0).value_or(0);
  return record;
}

// The non-zero registration values of the partition, in store order.
asio::awaitable<RepositoryResult<std::vector<state::Hash32>>> registration_values(
    mutable_store::MutableStorage& store, const RepositoryId& repository) {
  auto stream = co_await store.list(repository, kInstanceKeyClass);
  if (!stream) co_return std::unexpected(RepositoryError(std::move(stream).error()).context("failed to list instances"));
  std::vector<state::Hash32> out;
  for (;;) {
    auto item = co_await stream->receive();
    // An empty item is the normal end of the stream, while an item holding an error abandons the
    // whole listing. A partial list is never returned as if it were complete.
    if (!item) break;
    if (!*item)
      co_return std::unexpected(RepositoryError(std::move(*item).error()).context("failed to list instances"));
    state::Hash32 value{};
    std::copy((*item)->value.begin(), (*item)->value.end(), value.begin());
    // unregister_instance overwrites a registration with zeros instead of deleting it, so such
    // entries still come out of the listing and have to be dropped here.
    if (value != state::Hash32{}) out.push_back(value);
  }
  co_return out;
}

// Unregisters another instance only while its write token is free here.
asio::awaitable<bool> unregister_other_instance(const Repository& repository, const InstanceRecord& record) {
  SharedWriteToken token;
  // A record without a path has no working copy whose token could be taken, so it goes straight to
  // unregistering.
  if (!record.path.empty()) {
    // This only tries for the token: a busy instance stays registered and can be retired by a
    // later call. The token is a local of the coroutine, so it is held until unregister_instance
    // has finished.
    token = try_acquire_repository_write_token(record.path);
    if (!token) {
      VOSSEL_LOG(base::kLogInfo, kInstanceTarget,
                 "Instance " + id_hex(record.id) + " at " + record.path + " is busy, not retiring it now");
      co_return false;
    }
  }
  co_await unregister_instance(repository, record.id);
  // True says the token was no obstacle, not that anything was written: unregister_instance does
  // nothing on a repository that may not write. The caller combines this result with may_write()
  // for that reason.
  co_return true;
}

}  // namespace

std::string_view instance_status_name(InstanceStatus status) {
  switch (status) {
    case InstanceStatus::Active: return "Active";
    case InstanceStatus::PathMissing: return "PathMissing";
    case InstanceStatus::Superseded: return "Superseded";
    case InstanceStatus::CheckoutMissing: return "CheckoutMissing";
  }
  // Reached only by a value outside the enumerators, which a cast can produce.
  return "Active";
}

std::string normalize_path_text(std::string_view path) {
  // The one normalisation every other path comparison uses, so that "a/b/../c"
  // and "a/c" are one working copy here too.
  std::string s(path);
  vossel::path::normalize_path_string(s);
  return s;
}

// Registers an instance in three steps: build the metadata blob, write it and get its address,
// then store that address under the instance's key. The blob has to come first, so that a
// registration does not name metadata that was never written. Afterwards other instances
// registered at the same path are retired, as one working copy has one current instance.
asio::awaitable<RepositoryResult<void>> write_instance_metadata(const Repository& repository, std::string path,
                                                                InstanceId id) {
  constexpr const char* kSerialize = "failed to serialize instance metadata";
  std::vector<std::uint8_t> blob;
  const std::string id_text = id_hex(id);
  std::array<std::uint8_t, 8> created{};
  base::store_le<std::uint64_t>(created, 0, now_ms());
  if (auto a = store_handles::append_metadata_entry(blob, "instance-id", bytes_of(id_text),
                                                    store_handles::MetadataValueType::Text);
      !a)
    co_return std::unexpected(
        RepositoryError(std::move(a).error()).context("failed to set instance ID in metadata").context(kSerialize));
  if (auto a = store_handles::append_metadata_entry(blob, "path", bytes_of(path), store_handles::MetadataValueType::Text);
      !a)
    co_return std::unexpected(
        RepositoryError(std::move(a).error()).context("failed to set path in metadata").context(kSerialize));
  if (auto a = store_handles::append_metadata_entry(blob, "created", created, store_handles::MetadataValueType::U64);
      !a)
    co_return std::unexpected(
        RepositoryError(std::move(a).error()).context("failed to set created in metadata").context(kSerialize));
  auto address = co_await state::poll_write_metadata(*repository.access, blob);
  if (!address)
    co_return std::unexpected(
        RepositoryError(std::move(address).error()).context("writing metadata (local)").context(kSerialize));
  if (!repository.may_write()) co_return std::unexpected(RepositoryError::make(error_set::WriteRequired{}));
  const auto key = derive_mutable_store_key(kInstanceMetadataRecord, id);
  mutable_store::Value32 value{};
  std::copy(address->begin(), address->end(), value.begin());
  auto stored = co_await repository.record->stores.mutable_store->store(repository.id(), key.key, value, kInstanceKeyClass);
  if (!stored)
    co_return std::unexpected(RepositoryError(std::move(stored).error()).context("failed to store instance registration"));
  VOSSEL_LOG(base::kLogInfo, kInstanceTarget,
             "Registered instance " + id_text + " with metadata hash " + error_set::to_lower_hex(address->data(), 32));

  // The registration is already stored at this point, so a failed listing is logged and the call
  // still succeeds. Older instances of this path then stay registered; list_registered_instances
  // can find them later as Superseded, once the path's instance file holds another id than theirs.
  auto listed = co_await list_instances(repository);
  if (!listed) {
    VOSSEL_LOG(base::kLogError, kInstanceTarget,
               "Failed to list instances while registering " + id_text + ": " + listed.error().display());
    co_return RepositoryResult<void>{};
  }
  const std::string normalized = normalize_path_text(path);
  for (const InstanceRecord& other : *listed) {
    // The id comparison keeps the instance registered just above from retiring itself. A zero id
    // is skipped because it names no instance whose keys could be cleared. Both paths are
    // normalised before they are compared, since records keep the path text as it was given.
    if (is_zero_id(other.id) || other.id == id || normalize_path_text(other.path) != normalized) continue;
    VOSSEL_LOG(base::kLogInfo, kInstanceTarget,
               "Retiring instance " + id_hex(other.id) + " registered at " + path + ", superseded by " + id_text);
    // The path is this instance's own, whose token the caller holds.
    co_await unregister_instance(repository, other.id);
  }
  co_return RepositoryResult<void>{};
}

// A failed lookup and an all-zero value both count as not registered, the latter because that is
// what unregister_instance leaves behind.
asio::awaitable<bool> instance_registered(const Repository& repository, InstanceId id) {
  const auto key = derive_mutable_store_key(kInstanceMetadataRecord, id);
  auto registered = co_await repository.record->stores.mutable_store->get(repository.id(), key.key, kInstanceKeyClass);
  co_return registered && *registered != mutable_store::Value32{};
}

// Removes an instance by storing zeros over its registration and its three anchor records. The
// store results are dropped, so callers cannot tell a failed write from a successful one. Nothing
// is flushed here either; list_registered_instances does that once after all its retirements. The
// metadata blob itself is not touched.
asio::awaitable<void> unregister_instance(const Repository& repository, InstanceId id) {
  if (!repository.may_write()) co_return;
  auto& store = *repository.record->stores.mutable_store;
  const mutable_store::Value32 zero{};
  const auto registration = derive_mutable_store_key(kInstanceMetadataRecord, id);
  (void)co_await store.store(repository.id(), registration.key, zero, kInstanceKeyClass);
  // The anchors are keyed by record name and instance id and lie in key class 0, while the
  // registration lies in the Instance class. Storing them under the wrong class would not address
  // the same entries.
  for (const char* name : {kCurrentAnchorRecord, "anchor-current-branch", state::kStagedAnchorRecord}) {
    const auto key = derive_mutable_store_key(name, id);
    (void)co_await store.store(repository.id(), key.key, zero, 0);
  }
}

asio::awaitable<RepositoryResult<InstanceRecord>> read_instance_metadata(const Repository& repository,
                                                                         const state::Hash32& address) {
  auto blob = co_await state::read_metadata_blob(*repository.access, address);
  if (!blob)
    co_return std::unexpected(RepositoryError(std::move(blob).error()).context("failed to deserialize instance metadata"));
  co_return decode_instance_blob(*blob);
}

// One unreadable blob fails the whole listing, in contrast to recover_instance_id_by_path, which
// skips such blobs. Records with a zero id are returned too, so each caller has to filter them.
asio::awaitable<RepositoryResult<std::vector<InstanceRecord>>> list_instances(const Repository& repository) {
  auto values = co_await registration_values(*repository.record->stores.mutable_store, repository.id());
  if (!values) co_return std::unexpected(std::move(values).error());
  std::vector<InstanceRecord> out;
  for (const auto& value : *values) {
    auto record = co_await read_instance_metadata(repository, value);
    if (!record) co_return std::unexpected(std::move(record).error());
    out.push_back(std::move(*record));
  }
  co_return out;
}

// Finds which registered id belongs to a working copy path. It takes the store and access
// directly, so it needs no Repository, and takes them by value so that they stay alive while the
// coroutine is suspended. A store failure and the absence of a match both give an empty result.
asio::awaitable<std::optional<InstanceId>> recover_instance_id_by_path(
    std::shared_ptr<mutable_store::MutableStorage> store, std::shared_ptr<const state::StoreAccess> access,
    RepositoryId repository, std::string path) {
  auto values = co_await registration_values(*store, repository);
  if (!values) co_return std::nullopt;
  const std::string wanted = normalize_path_text(path);
  // Holds the best match so far, so the outcome does not depend on the store's order. With records
  // created at 100, 200 and 200, the first loses to either of the others, and of the two at 200
  // the one with the greater id wins.
  std::optional<InstanceRecord> best;
  for (const auto& value : *values) {
    auto blob = co_await state::read_metadata_blob(*access, value);
    if (!blob) continue;
    InstanceRecord record = decode_instance_blob(*blob);
    // A blob without a readable id decodes to zero, which names no instance:
    // taking it would key this working copy's anchors under "no id".
    if (is_zero_id(record.id) || normalize_path_text(record.path) != wanted) continue;
    // Byte arrays compare as unsigned big-endian numbers.
    if (!best || record.created > best->created || (record.created == best->created && record.id > best->id))
      best = std::move(record);
  }
  if (!best) co_return std::nullopt;
  VOSSEL_LOG(base::kLogInfo, "vossel_revision::repository", "Recovered instance ID " + id_hex(best->id) + " from path match");
  co_return best->id;
}

// Decides whether a registration still has a working copy behind it. Whatever cannot be determined
// counts as Active, because the other statuses can lead to the instance being retired: an
// unreadable file must not cost a live working copy its anchors.
asio::awaitable<InstanceStatus> check_registered_instance(InstanceRecord record) {
  if (record.path.empty()) co_return InstanceStatus::Active;
  InstanceStatus status = InstanceStatus::Active;
  std::error_code ec;
  const fs::path path(record.path);
  (void)fs::status(path, ec);
  // An absent path can show up as an error code or as a clear code with a "not found" status, so
  // both forms are tested. Any other error, such as denied access, says nothing about whether the
  // path exists, and the branch below keeps the instance Active.
  if (ec == std::errc::no_such_file_or_directory || (!ec && !fs::exists(path, ec))) {
    status = InstanceStatus::PathMissing;
  } else if (ec) {
    co_return InstanceStatus::Active;
  } else {
    auto bytes = co_await config::read_config_bytes(find_repository_folder(path) / kInstanceFileName);
    if (!bytes) co_return InstanceStatus::Active;
    // A missing or short instance file means the folder is there but the checkout is not. This is
    // provisional, like PathMissing above: the external folder check further down may still turn
    // it into Active.
    if (!bytes->has_value() || (*bytes)->size() < kIdFileSize) {
      status = InstanceStatus::CheckoutMissing;
    } else {
      InstanceId on_disk{};
      std::copy_n((*bytes)->begin(), on_disk.size(), on_disk.begin());
      // Another id on disk shows that a different instance has taken over the path. This is final
      // and skips the external folder check. A record with a zero id cannot be compared and passes
      // as Active.
      if (!is_zero_id(record.id) && record.id != on_disk) co_return InstanceStatus::Superseded;
      co_return InstanceStatus::Active;
    }
  }
  // A virtual instance's working copy may be away while its external
  // repository folder keeps it alive.
  auto external = co_await external_repository_folder(record.id);
  if (!external) co_return status;
  auto bytes = co_await config::read_config_bytes(*external / kRepositoryConfigFileName);
  // A configuration that cannot be read or parsed leaves the question open and gives Active. One
  // that does not exist is a clear answer, so the status found above stands.
  if (!bytes) co_return InstanceStatus::Active;
  if (!bytes->has_value()) co_return status;
  auto parsed = config::parse_config_text<config::RepositoryConfig>(*external / kRepositoryConfigFileName, **bytes);
  if (!parsed) co_return InstanceStatus::Active;
  if (!parsed->vfs || parsed->vfs->vfs_type == config::VfsType::None) co_return status;
  if (parsed->vfs->vfs_type == config::VfsType::Swfs) co_return InstanceStatus::Active;
  // For the remaining virtual types only the missing checkout is excused: CheckoutMissing becomes
  // Active, while PathMissing stays PathMissing. The Swfs type above is kept alive in both cases.
  co_return status == InstanceStatus::CheckoutMissing ? InstanceStatus::Active : status;
}

// The strict reader: a failed lookup of the branch, its metadata or the anchor ends the call with
// that error. load_instance_branch_info gathers the same fields but leaves out whatever it cannot
// read.
asio::awaitable<RepositoryResult<InstanceBranchInfo>> read_instance_branch_info(const Repository& repository,
                                                                                InstanceId id) {
  InstanceBranchInfo info;
  auto branch = co_await load_keyed_value(repository, "anchor-current-branch", id);
  if (!branch) co_return std::unexpected(std::move(branch).error());
  // Only the leading 16 bytes of the stored value are the branch id. Without a stored value the id
  // is expected to be zero, and the name lookup below is skipped.
  if (*branch) std::copy_n((*branch)->begin(), info.branch.size(), info.branch.begin());
  if (!is_zero_id(info.branch)) {
    auto handle = branch_handle_of(repository);
    auto metadata = co_await branch::load_branch_record(handle, branch::kBranchMetadataRecord, info.branch);
    if (!metadata) co_return std::unexpected(RepositoryError(std::move(metadata).error()));
    auto blob = co_await state::read_metadata_blob(*repository.access, *metadata);
    if (!blob) co_return std::unexpected(RepositoryError(std::move(blob).error()));
    // A block without a usable name entry names no branch; only an unreadable
    // store is a failure.
    if (auto name = store_handles::read_metadata_text(*blob, "name")) info.branch_name = std::string(*name);
  }
  auto anchor = co_await load_keyed_value(repository, kCurrentAnchorRecord, id);
  if (!anchor) co_return std::unexpected(std::move(anchor).error());
  if (*anchor) info.anchor = **anchor;
  co_return info;
}

// Best effort, for reports: a step that fails leaves its field as it was, and the anchor is still
// looked up when the branch part failed. A default-looking field therefore does not prove that
// nothing was stored.
asio::awaitable<InstanceBranchInfo> load_instance_branch_info(const Repository& repository, InstanceId id) {
  InstanceBranchInfo info;
  if (auto branch = co_await load_keyed_value(repository, "anchor-current-branch", id); branch && *branch)
    std::copy_n((*branch)->begin(), info.branch.size(), info.branch.begin());
  if (!is_zero_id(info.branch)) {
    auto handle = branch_handle_of(repository);
    auto metadata = co_await branch::load_branch_record(handle, branch::kBranchMetadataRecord, info.branch);
    if (metadata) {
      auto blob = co_await state::read_metadata_blob(*repository.access, *metadata);
      if (blob) {
        if (auto name = store_handles::read_metadata_text(*blob, "name")) info.branch_name = std::string(*name);
      }
    }
  }
  if (auto anchor = co_await load_keyed_value(repository, kCurrentAnchorRecord, id); anchor && *anchor)
    info.anchor = **anchor;
  co_return info;
}

// Sorts the registrations into kept and reported ones, retiring on the way. Superseded instances
// are retired even when retire_missing is false; PathMissing and CheckoutMissing ones only when it
// is true. A record that is not Active is left out of the kept list in either case, and without
// collect_report it appears nowhere in the result.
asio::awaitable<RepositoryResult<RegisteredInstances>> list_registered_instances(const Repository& repository,
                                                                                 bool retire_missing,
                                                                                 bool collect_report) {
  auto listed = co_await list_instances(repository);
  if (!listed) co_return std::unexpected(std::move(listed).error().context("listing registered instances"));
  RegisteredInstances out;
  bool retired_any = false;
  for (InstanceRecord& record : *listed) {
    // The calling instance is never checked against the disk, so it cannot retire itself. Records
    // with a zero id are kept as well, since there is no usable key to unregister them by.
    if (is_zero_id(record.id) || record.id == repository.ids.instance) {
      out.kept.push_back(std::move(record));
      continue;
    }
    const InstanceStatus status = co_await check_registered_instance(record);
    if (status == InstanceStatus::Active) {
      out.kept.push_back(std::move(record));
      continue;
    }
    if (retire_missing || status == InstanceStatus::Superseded) {
      std::optional<InstanceBranchInfo> info;
      // The branch information must be loaded before the unregistering below, which zeroes the
      // anchor records it is read from.
      if (collect_report) info = co_await load_instance_branch_info(repository, record.id);
      VOSSEL_LOG(base::kLogDebug, kInstanceTarget,
                 "Retiring " + std::string(instance_status_name(status)) + " instance " + id_hex(record.id) +
                     " registered at " + record.path);
      // Only a retirement that could really write asks for the flush after the loop. The report
      // entry that follows is added even when the instance was busy and stayed registered.
      if (co_await unregister_other_instance(repository, record)) retired_any = repository.may_write() || retired_any;
      if (collect_report) out.report.push_back({std::move(record), status, std::move(info)});
    } else if (collect_report) {
      out.report.push_back({std::move(record), status, std::nullopt});
    }
  }
  // One flush covers all retirements of this call. Its failure is ignored, so the listing is
  // returned anyway.
  if (retired_any) (void)co_await flush_repository_stores(repository.record->stores, "Failed to flush stores to disk");
  co_return out;
}

// Retires what it can and emits one status event for each reported instance. The shared repository
// is taken by value, which keeps it alive across the awaits.
asio::awaitable<RepositoryResult<std::uint32_t>> retire_stale_instances(SharedRepository repository) {
  if (!repository->may_write()) co_return std::unexpected(RepositoryError::make(error_set::WriteRequired{}));
  auto listed = co_await list_registered_instances(*repository, true, true);
  if (!listed) co_return std::unexpected(std::move(listed).error());
  for (InstanceReportEntry& entry : listed->report) {
    // Not a conditional expression around the await: g++ 12 destroys such
    // temporaries twice.
    InstanceBranchInfo info;
    if (entry.branch) {
      info = *entry.branch;
    } else {
      info = co_await load_instance_branch_info(*repository, entry.record.id);
    }
    InstanceStatusEvent event;
    event.instance = entry.record.id;
    event.path = storage::EventText::copy(entry.record.path);
    event.branch_name = storage::EventText::copy(info.branch_name);
    event.branch = info.branch;
    event.anchor = info.anchor;
    event.status = static_cast<std::uint8_t>(entry.status);
    storage::emit_engine_event(storage::EngineEvent{kInstanceStatusEvent, std::any(std::move(event))});
  }
  const std::size_t count = listed->report.size();
  // The count is of report entries, so it includes instances that were busy and not retired. It is
  // capped instead of cut off: 0x100000000 entries would otherwise come out as 0.
  co_return count > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(count);
}

}  // namespace vossel::repository
