#include "vossel/repository/branch_handle.hpp"
#include "vossel/repository/create.hpp"

#include <chrono>
#include <system_error>

#include "vossel/base/decimal_text.hpp"
#include "vossel/base/byte_codec.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/base/version_text.hpp"
#include "vossel/branch/branch_latest.hpp"
#include "vossel/branch/branch_lookup.hpp"
#include "vossel/config/global_config.hpp"
#include "vossel/config/repository_shared_store.hpp"
#include "vossel/error_set/debug_form.hpp"
#include "vossel/error_set/interface_text_utf8.hpp"
#include "vossel/io/io_driver.hpp"
#include "vossel/repository/anchor_branch.hpp"
#include "vossel/repository/call_scope.hpp"
#include "vossel/repository/global_folders.hpp"
#include "vossel/repository/instances.hpp"
#include "vossel/repository/repository_metadata.hpp"
#include "vossel/repository/repository_paths.hpp"
#include "vossel/repository/store_limits.hpp"
#include "vossel/state/node_sweep.hpp"
#include "vossel/storage/execution_context.hpp"
#include "vossel/store_handles/metadata_entries.hpp"
#include "vossel/store_open/local_store_backend.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::repository {

namespace fs = std::filesystem;

namespace {

struct CallSwitches {
  bool dry_run = false;
  bool offline = false;
  bool force = false;
  bool local_store = false;
};

CallSwitches call_switches() {
  CallSwitches out;
  if (auto context = storage::try_current_execution_context()) {
    out.dry_run = context->dry_run;
    out.offline = context->local_only || context->stay_local;
    out.force = context->filter_bypass;
  }
  return out;
}

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

std::string quote_text(std::string_view text) {
  return error_set::quote_debug_bytes(text);
}

void send_created_event(const RepositoryId& id, std::string_view name, const fs::path& target) {
  emit_repository_notice_event(id, std::string(name), target.string());
}

// This process holds no SWFS mount registry, so no virtual-filesystem
// instance can be mounted here.
std::optional<RepositoryError> refuse_vfs_instance(config::VfsType vfs) {
  if (vfs == config::VfsType::Fuse) return RepositoryError::internal("FUSE instances are only supported on Linux");
  if (vfs == config::VfsType::Swfs)
    return RepositoryError::internal("Attempting to create a virtual-filesystem instance outside the service");
  return std::nullopt;
}

RepositoryError invalid_arguments(std::string message) {
  return RepositoryError::make(error_set::InvalidArguments{std::move(message)});
}

// The first branch's records: its metadata blob ("name", "creator",
// "created") under "branch-metadata" and the name claim.
asio::awaitable<RepositoryResult<void>> create_first_branch(const Repository& repository,
                                                            const std::array<std::uint8_t, 16>& branch,
                                                            const std::string& name,
                                                            const std::optional<std::string>& creator) {
  auto text = [](std::string_view s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  std::vector<std::uint8_t> blob;
  std::array<std::uint8_t, 8> created{};
  base::store_le<std::uint64_t>(created, 0, now_ms());
  for (auto added :
       {store_handles::append_metadata_entry(blob, "name", text(name), store_handles::MetadataValueType::Text),
        store_handles::append_metadata_entry(blob, "creator", text(creator.value_or("")),
                                             store_handles::MetadataValueType::Text),
        store_handles::append_metadata_entry(blob, "created", created, store_handles::MetadataValueType::U64)}) {
    if (!added) co_return std::unexpected(RepositoryError(std::move(added).error()));
  }
  auto address = co_await state::poll_write_metadata(*repository.access, blob);
  if (!address) co_return std::unexpected(RepositoryError(std::move(address).error()));
  auto handle = branch_handle_of(repository);
  auto stored = co_await branch::store_branch_record(handle, branch::kBranchMetadataRecord, branch, *address);
  if (!stored) co_return std::unexpected(RepositoryError(std::move(stored).error()));
  const auto claim = branch::derive_branch_name_key(name);
  mutable_store::Value32 value{};
  std::copy(branch.begin(), branch.end(), value.begin());
  auto claimed = co_await repository.record->stores.mutable_store->store(repository.id(), claim.hash, value,
                                                                         static_cast<std::uint32_t>(claim.kind));
  if (!claimed) co_return std::unexpected(RepositoryError(std::move(claimed).error()));
  co_return RepositoryResult<void>{};
}

}  // namespace

std::string VosselRepositoryCreateArgs::debug() const {
  return "VosselRepositoryCreateArgs { repository_url: " + quote_text(repository_url) +
         ", description: " + quote_text(description) + ", id: " + quote_text(id) +
         ", vfs: " + std::to_string(static_cast<std::uint32_t>(vfs)) +
         ", use_shared_store: " + std::to_string(static_cast<std::uint32_t>(use_shared_store)) +
         ", shared_store_path: " + quote_text(shared_store_path) + " }";
}

bool valid_repository_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxRepositoryNameBytes) return false;
  bool part_start = true;
  for (char c : name) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                         c == '.' || c == '-' || c == '/';
    if (!allowed) return false;
    if (c == '/') {
      if (part_start) return false;  // an empty part
      part_start = true;
      continue;
    }
    if (part_start && c == '.') return false;
    part_start = false;
  }
  return !part_start;
}

std::optional<RepositoryId> parse_requested_repository_id(std::string_view text) {
  RepositoryId id{};
  if (!branch::decode_hex_digits(text, id) || is_zero_id(id)) return std::nullopt;
  return id;
}

asio::awaitable<RepositoryResult<SharedRepository>> create_instance_mount(InstanceMountRequest request,
                                                                          SharedWriteToken token) {
  const CallSwitches call = call_switches();
  // A NUL too: the system reads the target only up to it, so the folders
  // below would be made at the shorter path.
  if (auto utf8 = require_utf8_repository_path(request.target.string()); !utf8)
    co_return std::unexpected(std::move(utf8).error());
  const InstanceId instance = new_time_ordered_id();
  const config::VfsType vfs = request.config.vfs ? request.config.vfs->vfs_type : config::VfsType::None;
  if (auto refused = refuse_vfs_instance(vfs)) co_return std::unexpected(std::move(*refused));

  const fs::path folder = request.target / ".vossel";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) co_return std::unexpected(RepositoryError::io(ec, "Failed to create repository, unable to create directory " + folder.string()));
  // "instance" before "id": a folder with "id" is a repository, and an open
  // that finds it without "instance" would give it a second identity.
  auto written_instance = co_await write_instance_id_file(folder / kInstanceFileName, instance);
  if (!written_instance)
    co_return std::unexpected(std::move(written_instance)
                                  .error()
                                  .context("Failed to write local repository state: failed to write instance ID"));
  auto written_id = co_await write_id_file(folder / kRepositoryIdFileName, request.repository);
  if (!written_id)
    co_return std::unexpected(std::move(written_id).error().context(
        "Failed to write local repository state in created tracking directory " + (folder / kRepositoryIdFileName).string()));
  if (!request.local_store && !call.local_store) {
    const fs::path records = folder / "records";
    // A folder that was not cleared would keep old records beside the new
    // marker: that is a failure, not a fresh instance.
    fs::remove_all(records, ec);
    if (!ec) fs::create_directories(records, ec);
    if (!ec) {
      auto marked = co_await config::write_config_text(records / "no-store", std::string());
      if (!marked) {
        co_return std::unexpected(RepositoryError(std::move(marked).error())
                                      .context("Failed to write local repository state: failed to mark the records"));
      }
    } else {
      co_return std::unexpected(RepositoryError::io(ec, "Failed to write local repository state: failed to mark the records"));
    }
  }

  store_open::LocalStoreBackend backend;
  config::CallSettings shared_settings{call.dry_run, std::nullopt};
  if (!request.working_directory.empty()) shared_settings.working_directory = request.working_directory;
  auto prepared = co_await config::prepare_repository_shared_store(request.config, backend, shared_settings);
  if (!prepared) co_return std::unexpected(RepositoryError(std::move(prepared).error()).context("Failed to create shared store"));

  // The open reads the configuration (its shared store) from the folder.
  auto saved = co_await config::save_repository_config(folder / kRepositoryConfigFileName, request.config);
  // The save adds its own "Failed to save config file".
  if (!saved) co_return std::unexpected(RepositoryError(std::move(saved).error()));
  // Stores kept in the folder serve an untracked instance: it is opened
  // without disk access (no folder lock, no modified-time records), still
  // writing through the caller's token.
  auto opened = co_await open_repository_for_call(token, request.target,
                                                  request.local_store ? AccessMode::NoDisk : AccessMode::Write);
  if (!opened) co_return std::unexpected(std::move(opened).error());
  SharedRepository repository = std::move(*opened);
  // The open only logs a failed registration; a new instance that is not
  // registered is a failed creation.
  if (!call.dry_run && !co_await instance_registered(*repository, instance)) {
    auto registered = co_await write_instance_metadata(*repository, request.target.string(), instance);
    if (!registered) co_return std::unexpected(std::move(registered).error().context("registering the new instance"));
  }

  auto handle = branch_handle_of(*repository);
  auto existing = co_await branch::lookup_branch_name(handle, request.default_branch_name);
  // Only a branch that is not there is made: a claim that could not be read
  // may name one a shared store already holds.
  if (!existing && !existing.error().is<error_set::BranchNotFound>())
    co_return std::unexpected(RepositoryError(std::move(existing).error()).context("Failed to create branch"));
  if (!existing) {
    auto created = co_await create_first_branch(*repository, request.default_branch, request.default_branch_name,
                                                request.config.identity);
    if (!created) co_return std::unexpected(std::move(created).error().context("Failed to create branch"));
  }
  auto anchored = co_await store_current_anchor_branch(*repository, request.default_branch);
  if (!anchored) co_return std::unexpected(std::move(anchored).error().context("Failed to serialize repository anchor"));
  auto flushed = co_await flush_repository_stores(repository->record->stores, "Failed to flush stores to disk");
  if (!flushed) co_return std::unexpected(std::move(flushed).error());
  co_return repository;
}

asio::awaitable<RepositoryResult<void>> create_repository_on_disk(RepositoryCreateRequest request) {
  const CallSwitches call = call_switches();
  const bool online = !call.offline;
  std::string name, remote_url;
  const std::string& url = request.repository_url;
  if (!url.empty()) {
    if (online && url.find("://") == std::string::npos && url.find('/') == std::string::npos)
      co_return std::unexpected(invalid_arguments("repository URL '" + url +
                                                  "' must include a host name, pass --offline to create a local "
                                                  "repository named '" + url + "'"));
    auto address = parse_remote_repository_address(url, !online);
    if (!address) co_return std::unexpected(std::move(address).error().context("parsing repository URL"));
    name = address->name;
    remote_url = address->remote_url;
  } else if (online) {
    co_return std::unexpected(invalid_arguments(
        "a repository URL is required, pass --offline to create a local repository named after the current directory"));
  } else {
    auto derived = repository_name_from_path(request.target.string());
    if (!derived) co_return std::unexpected(RepositoryError::internal("Unable to derive repository name from path"));
    name = std::move(*derived);
  }
  if (!valid_repository_name(name)) {
    if (!url.empty() && !online)
      co_return std::unexpected(RepositoryError::internal(
          "'" + name + "' is not a valid repository name, names may hold letters, digits, '/', '-', '_' and '.'; "
                       "include a scheme such as vossel:// to name a remote"));
    if (!url.empty()) co_return std::unexpected(RepositoryError::internal("Invalid repository URL"));
    co_return std::unexpected(RepositoryError::internal("Directory name '" + name +
                                                        "' is not a valid repository name, pass a name or URL"));
  }

  if (request.vfs.vfs_type == config::VfsType::Swfs) {
    if (auto nested = check_instance_not_nested(request.target); !nested) co_return std::unexpected(std::move(nested).error());
  }
  // The shared store is named after the remote. Found only by the mount, the
  // failure would come after ".vossel" holds the new identity, and every
  // retry would then meet a repository already there. (A virtual-filesystem
  // instance is refused by the mount before it writes anything.)
  if (request.vfs.vfs_type == config::VfsType::None && request.shared_store &&
      request.shared_store->use_shared_store == true && remote_url.empty())
    co_return std::unexpected(RepositoryError::internal("no remote url").context("creating local repository on disk"));
  // The mount would refuse it only after a forced call removed the repository
  // there and the server made one; a dry run still reports what it would do.
  if (!call.dry_run)
    if (auto refused = refuse_vfs_instance(request.vfs.vfs_type))
      co_return std::unexpected(std::move(*refused).context("creating local repository on disk"));
  // A working copy may hold both the older ".kvt" and ".vossel"; a forced
  // creation replaces both, or the new instance would be written into the
  // old ".vossel" beside its stores.
  const auto present_folders = [&] {
    std::vector<fs::path> present;
    std::error_code ec;
    for (const char* name : {".kvt", ".vossel"})
      if (fs::exists(fs::symlink_status(request.target / name, ec))) present.push_back(request.target / name);
    return present;
  };
  std::error_code ec;
  if (const auto present = present_folders(); !present.empty()) {
    const auto already = [&] {
      return RepositoryError::make(error_set::RepositoryAlreadyExists{request.target.string()});
    };
    bool replaceable = call.force;
    for (const fs::path& folder : present)
      if (replaceable) replaceable = co_await may_replace_repository_folder(request.target, folder);
    if (!replaceable) co_return std::unexpected(already());
    // Removed under a live handle, the folder would come back only as far as
    // the mount writes it: the next open here is handed the old stores and
    // lock, the creation fails and neither repository is left.
    for (const fs::path& folder : present)
      if (auto free = refuse_replacing_held_repository(request.target, folder); !free)
        co_return std::unexpected(std::move(free).error());
    if (call.dry_run) {
      send_created_event(request.requested_id.value_or(new_time_ordered_id()), name, request.target);
      co_return RepositoryResult<void>{};
    }
    // The driver's removal runs on the I/O pool, unlinks a symbolic link
    // instead of following it, and refuses a file holding the folder's name.
    for (const fs::path& folder : present) {
      auto removed = co_await io::io_driver_remove_tree(io::default_io_driver(), folder);
      if (!removed)
        co_return std::unexpected(RepositoryError(io::io_error_into_traced(
            removed.error(), "removing previous repository in path " + request.target.string())));
    }
  }

  const RepositoryId id = request.requested_id.value_or(new_time_ordered_id());
  if (call.dry_run) {
    send_created_event(id, name, request.target);
    co_return RepositoryResult<void>{};
  }
  const std::string branch_name = kDefaultBranchName;
  const auto branch_id = branch::derive_branch_id_from_name(branch_name);
  // The connection stays open until the task ends; its user name is the
  // server's creator and the configuration's fallback user.
  std::shared_ptr<RemoteRepositoryConnection> connection;
  if (online && !remote_url.empty()) {
    if (!request.remote)
      co_return std::unexpected(RepositoryError::make(error_set::NotConnected{remote_url}).context("connecting to remote"));
    auto connected = co_await request.remote(remote_url);
    if (!connected) co_return std::unexpected(std::move(connected).error().context("connecting to remote"));
    connection = std::move(*connected);
    auto service = co_await connection->repository_service();
    if (!service) co_return std::unexpected(std::move(service).error().context("acquiring repository service"));
    RemoteRepositoryCreate server_request{id,          name, request.description.value_or(""), branch_id,
                                          branch_name, connection->user_name()};
    auto created = co_await (*service)->create(std::move(server_request));
    if (!created) co_return std::unexpected(std::move(created).error().context("creating repository on server"));
  }

  config::RepositoryConfig settings;
  settings.store = default_store_config();
  if (!remote_url.empty()) settings.remote_url = remote_url;
  if (request.identity && !request.identity->empty()) {
    settings.identity = request.identity;
  } else if (connection) {
    if (std::string user = connection->user_name(); !user.empty()) settings.identity = std::move(user);
  }
  if (request.vfs.vfs_type != config::VfsType::None) settings.vfs = request.vfs;
  settings.shared_store_to_use = request.shared_store;
  auto valid = validate_vfs_shared_store(settings);
  if (!valid) co_return std::unexpected(std::move(valid).error().context("Error validating repository config"));

  auto token = co_await acquire_repository_write_token(request.target);
  // The folder was checked before the server steps and the token: another
  // creation or clone may have made a repository here since, which the
  // mount would write over. The token keeps out this process's own; one of
  // another process is kept out by making the folder only if it is not there.
  if (!present_folders().empty() || !claim_new_repository_folder(request.target))
    co_return std::unexpected(RepositoryError::make(error_set::RepositoryAlreadyExists{request.target.string()}));
  InstanceMountRequest mount{request.target, id, branch_id, branch_name, settings, false, request.working_directory};
  auto mounted = co_await create_instance_mount(std::move(mount), token);
  if (!mounted) co_return std::unexpected(std::move(mounted).error().context("creating local repository on disk"));
  const Repository& repository = **mounted;

  RepositoryMetadataRecord record{name,         request.description.value_or(""), branch_id, branch_name,
                                  request.identity.value_or(""), now_ms()};
  auto blob = encode_repository_metadata(record);
  if (!blob) co_return std::unexpected(std::move(blob).error().context("Failed to store repository metadata").context("storing metadata"));
  auto address = co_await state::poll_write_metadata(*repository.access, *blob);
  if (!address)
    co_return std::unexpected(RepositoryError(std::move(address).error())
                                  .context("Failed to store repository metadata")
                                  .context("storing metadata"));
  auto pointer = co_await store_repository_metadata_hash(repository, *address);
  if (!pointer)
    co_return std::unexpected(
        std::move(pointer).error().context("Failed to store repository metadata").context("storing metadata hash"));
  const auto mapping_key = branch::derive_branch_name_key(name);
  mutable_store::Value32 mapping{};
  std::copy(id.begin(), id.end(), mapping.begin());
  auto mapped = co_await repository.record->stores.mutable_store->store(
      RepositoryId{}, mapping_key.hash, mapping, static_cast<std::uint32_t>(KeyClass::RepositoryId));
  if (!mapped)
    co_return std::unexpected(RepositoryError(std::move(mapped).error())
                                  .context("Failed to store repository metadata")
                                  .context("storing name-to-id mapping"));
  // Metadata that never reached the disk is not a created repository.
  auto flushed = co_await flush_repository_stores(repository.record->stores, "Failed to flush stores to disk");
  if (!flushed) co_return std::unexpected(std::move(flushed).error());
  send_created_event(id, name, request.target);
  co_return RepositoryResult<void>{};
}

asio::awaitable<CallOutcome> create(VosselRepositoryCreateArgs args, fs::path target, fs::path working_directory,
                                    std::optional<std::string> identity, RemoteRepositoryConnector remote) {
  constexpr std::string_view kSpan = "vossel::repository::create";
  if (base::log_enabled(base::kLogInfo)) {
    base::emit_vossel_log_message(base::kLogInfo, kUtilLogTarget, base::executing_command_log_text(kSpan));
    base::emit_vossel_log_message(base::kLogInfo, kUtilLogTarget, "Command arguments: " + args.debug());
  }
  const auto start = std::chrono::steady_clock::now();
  auto body = [&]() -> asio::awaitable<RepositoryResult<void>> {
    RepositoryCreateRequest request;
    std::error_code ec;
    if (target.is_relative()) {
      const fs::path base_folder = working_directory.empty() ? fs::current_path(ec) : working_directory;
      if (ec) co_return std::unexpected(RepositoryError::io(ec, "resolving repository path"));
      target = base_folder / target;
    }
    request.target = target.lexically_normal();
    if (!request.target.has_filename() && request.target.has_relative_path()) request.target = request.target.parent_path();
    // Before anything is read or removed: no instance can be made at such a
    // path, so a forced call must not cost the repository it would replace.
    if (auto utf8 = require_utf8_repository_path(request.target.string()); !utf8)
      co_return std::unexpected(std::move(utf8).error());
    request.repository_url = args.repository_url;
    request.requested_id = parse_requested_repository_id(args.id);
    // Loaded whatever the choices: a broken global configuration fails the
    // call even when its shared-store default is not needed.
    auto global = co_await config::load_global_config();
    if (!global) co_return std::unexpected(RepositoryError(std::move(global).error()).context("loading global config"));
    const bool use_shared_store_automatically = global->use_shared_store_automatically.value_or(false);
    if (!args.description.empty()) request.description = error_set::decode_utf8_lossy(args.description);
    request.identity = std::move(identity);
    request.remote = std::move(remote);
    request.working_directory = working_directory;
    switch (args.vfs) {
      case VosselVfsChoice::Swfs: request.vfs.vfs_type = config::VfsType::Swfs; break;
      case VosselVfsChoice::Fuse: request.vfs.vfs_type = config::VfsType::Fuse; break;
      default: request.vfs.vfs_type = config::VfsType::None; break;
    }
    VosselSharedStoreChoice shared = args.use_shared_store;
    if (request.vfs.vfs_type != config::VfsType::None) {
      if (shared == VosselSharedStoreChoice::Disabled)
        co_return std::unexpected(RepositoryError::make(error_set::InvalidArguments{
            "An instance with the " + std::string(vfs_display_name(request.vfs.vfs_type)) +
            " VFS always uses a shared store, so it can't be made with the shared store disabled"}));
      if (shared == VosselSharedStoreChoice::Inherit) shared = VosselSharedStoreChoice::Enabled;
    }
    if (shared == VosselSharedStoreChoice::Inherit)
      shared = use_shared_store_automatically ? VosselSharedStoreChoice::Enabled : VosselSharedStoreChoice::Disabled;
    if (shared == VosselSharedStoreChoice::Enabled) {
      config::SharedStoreToUseConfig choice;
      choice.use_shared_store = true;
      if (!args.shared_store_path.empty()) {
        fs::path folder(args.shared_store_path);
        if (folder.is_relative()) {
          fs::path base_folder = working_directory;
          if (base_folder.empty()) base_folder = fs::current_path(ec);
          if (ec) co_return std::unexpected(RepositoryError::io(ec, "resolving shared store config"));
          folder = base_folder / folder;
        }
        choice.shared_store_path = folder.string();
      }
      request.shared_store = choice;
    }
    co_return co_await create_repository_on_disk(std::move(request));
  };
  CallOutcome outcome = outcome_of(co_await body());
  if (base::log_enabled(base::kLogInfo)) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    base::emit_vossel_log_message(
        base::kLogInfo, kUtilLogTarget,
        "Finished command: " + std::string(kSpan) + " (" + base::fixed_decimal_text(seconds, 2) + "s)");
  }
  relay_call_outcome(outcome);
  co_return outcome;
}

}  // namespace vossel::repository
