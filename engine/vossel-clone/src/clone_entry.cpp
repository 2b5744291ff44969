#include "vossel/clone/clone_entry.hpp"

#include <asio/this_coro.hpp>
#include <chrono>
#include <cstdio>

#include "vossel/base/decimal_text.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/base/version_text.hpp"
#include "vossel/branch/branch_lookup.hpp"
#include "vossel/branch/cloned_branch.hpp"
#include "vossel/branch/metadata_block.hpp"
#include "vossel/clone/clone_layer.hpp"
#include "vossel/filter/repository_filter.hpp"
#include "vossel/history/revision_spec.hpp"
#include "vossel/repository/instances.hpp"
#include "vossel/state/metadata_addresses.hpp"
#include "vossel/state/revision_metadata.hpp"
#include "vossel/state/task_group.hpp"
#include "vossel/config/global_config.hpp"
#include "vossel/error_set/debug_form.hpp"
#include "vossel/error_set/interface_text_utf8.hpp"
#include "vossel/repository/call_scope.hpp"
#include "vossel/repository/instance_files.hpp"
#include "vossel/repository/repository_metadata.hpp"
#include "vossel/state/node_sweep.hpp"
#include "vossel/state/state.hpp"
#include "vossel/repository/repository_paths.hpp"
#include "vossel/repository/write_token.hpp"
#include "vossel/working_copy/fs/filesystem_provider.hpp"
#include "vossel/storage/execution_context.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::clone {

namespace {

namespace fs = std::filesystem;
using repository::RepositoryError;
constexpr std::string_view kSpan = "vossel::repository::clone";
constexpr const char* kUtilTarget = "vossel::util";

std::string quote_arg(std::string_view text) {
  return error_set::quote_debug_bytes(text);
}

std::string text_list(const std::vector<std::string>& items) {
  if (items.size() > 16) return "[" + std::to_string(items.size()) + " items...]";
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + quote_arg(items[i]);
  return out + "]";
}

std::string_view vfs_name(repository::VosselVfsChoice choice) {
  switch (choice) {
    case repository::VosselVfsChoice::Default: return "Default";
    case repository::VosselVfsChoice::Swfs: return "Swfs";
    case repository::VosselVfsChoice::Fuse: return "Fuse";
    default: return "None";
  }
}

std::string_view shared_name(repository::VosselSharedStoreChoice choice) {
  switch (choice) {
    case repository::VosselSharedStoreChoice::Enabled: return "Enabled";
    case repository::VosselSharedStoreChoice::Disabled: return "Disabled";
    default: return "Inherit";
  }
}

std::optional<state::RepositoryId> parse_id_hex(std::string_view text) {
  if (text.size() != 32) return std::nullopt;
  state::RepositoryId id{};
  bool any = false;
  for (std::size_t i = 0; i < 16; ++i) {
    unsigned v = 0;
    if (std::sscanf(std::string(text.substr(i * 2, 2)).c_str(), "%2x", &v) != 1 ||
        !std::isxdigit(static_cast<unsigned char>(text[i * 2])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i * 2 + 1])))
      return std::nullopt;
    id[i] = static_cast<std::uint8_t>(v);
    any = any || v != 0;
  }
  if (!any) return std::nullopt;
  return id;
}

CloneError invalid_arguments(std::string message) {
  return CloneError::make(error_set::InvalidArguments{std::move(message)});
}

// The outermost folder that making `folder` creates: `folder` itself, or
// its outermost missing parent. Only a parent known to be missing is taken,
// never one whose state could not be read.
fs::path outermost_missing_folder(const fs::path& folder) {
  fs::path at = folder;
  for (;;) {
    const fs::path parent = at.parent_path();
    if (parent.empty() || parent == at) return at;
    std::error_code ec;
    if (fs::symlink_status(parent, ec).type() != fs::file_type::not_found) return at;
    at = parent;
  }
}

// Removes, when set on drop, a folder a dry run made.
struct TargetFolderGuard {
  fs::path path;
  bool existed = false;
  bool remove_on_drop = false;
  TargetFolderGuard(fs::path folder, bool dry_run) : path(std::move(folder)) {
    // Only a folder known to be missing counts as made here: a link whose
    // target is gone, or an entry that cannot be read, was there before.
    std::error_code ec;
    existed = fs::symlink_status(path, ec).type() != fs::file_type::not_found;
    remove_on_drop = dry_run && !existed;
  }
  TargetFolderGuard(const TargetFolderGuard&) = delete;
  TargetFolderGuard& operator=(const TargetFolderGuard&) = delete;
  ~TargetFolderGuard() {
    std::error_code ec;
    if (remove_on_drop) fs::remove_all(path, ec);
  }
};

asio::awaitable<CloneResult<RemoteRepositoryRecord>> resolve_remote_repository(const CloneRemote& remote,
                                                                               const std::string& url,
                                                                               const std::string& name) {
  if (!remote.get_repository)
    co_return std::unexpected(CloneError(error_set::TransportError::make(error_set::NotConnected{url}))
                                  .context("Failed to connect to remote repository " + url)
                                  .context("Failed to resolve repository"));
  const RemoteRepositorySelector named{false, {}, name};
  auto by_name = co_await remote.get_repository(url, named);
  if (by_name) co_return *by_name;
  if (!by_name.error().is<error_set::NotFound>())
    co_return std::unexpected(
        CloneError(std::move(by_name).error()).context("Repository not found").context("Failed to resolve repository"));
  const auto id = parse_id_hex(name);
  if (!id) co_return std::unexpected(CloneError::make(error_set::NotFound{}).context("Failed to resolve repository"));
  const RemoteRepositorySelector identified{true, *id, {}};
  auto by_id = co_await remote.get_repository(url, identified);
  if (by_id) co_return *by_id;
  co_return std::unexpected(
      CloneError(std::move(by_id).error()).context("Repository not found").context("Failed to resolve repository"));
}

asio::awaitable<CloneResult<service_client::RemoteBranchRecord>> get_remote_branch_info(const CloneRemote& remote,
                                                                                        const state::RepositoryId& id,
                                                                                        const repository::BranchId& branch) {
  if (!remote.connection)
    co_return std::unexpected(CloneError(error_set::TransportError::make(error_set::NoRemote{}))
                                  .context("Failed to load repository state from remote"));
  auto service = co_await remote.connection->connect_revision_service(id);
  if (!service)
    co_return std::unexpected(CloneError(std::move(service).error()).context("Failed to load repository state from remote"));
  const auto request = service_client::BranchGetRequest::for_branch(branch);
  auto record = co_await (*service)->branch_get(request);
  if (!record)
    co_return std::unexpected(CloneError(std::move(record).error()).context("Failed to load repository state from remote"));
  co_return *record;
}

// Waits for every task of `group`; their outcomes are dropped.
template <class T>
asio::awaitable<void> drain_task_group(state::TaskGroup<T>& group) {
  for (;;) {
    auto outcome = co_await group.next();
    if (!outcome) break;
  }
}

// The branch a "branch@LATEST" (or "@HEAD") specifier names, when the
// server knows it; none for any other specifier.
asio::awaitable<std::optional<repository::BranchId>> find_named_empty_branch(const branch::RepositoryHandle& handle,
                                                                             std::string_view specifier) {
  const auto at = specifier.find('@');
  if (at == std::string_view::npos || at == 0 || specifier.find('~') != std::string_view::npos) co_return std::nullopt;
  auto part = history::parse_revision_specifier(specifier.substr(at + 1), specifier);
  if (!part || part->kind != history::RevisionSpecifier::Kind::Latest) co_return std::nullopt;
  auto found = co_await branch::lookup_branch_name_remotely(handle, specifier.substr(0, at));
  if (!found) co_return std::nullopt;
  co_return *found;
}

// Reads through `access` go to the server through `session`. A session that
// could not be opened is kept as the access's connection failure, so that a
// read the local store cannot serve reports it (a server in maintenance, a
// refused sign-in) instead of "not found".
void use_clone_session(state::StoreAccess& access, CloneResult<std::shared_ptr<session::StorageSession>> session) {
  if (session) {
    access.connection = std::move(*session);
    access.connection_error.reset();
  } else if (!access.connection) {
    access.connection_error = error_set::TransportError(std::move(session).error());
  }
}

struct ClonePlan {
  fs::path target;
  std::string url;
  std::optional<std::string> identity;
  std::optional<config::SharedStoreToUseConfig> shared_store;
  std::optional<fs::path> view;
  TreeCloneSettings settings;
  // The call's working folder; relative shared store folders resolve there.
  fs::path working_directory;
};

asio::awaitable<CloneResult<void>> run_clone(const VosselRepositoryCloneArgs& args, ClonePlan plan,
                                             const CloneRemote& remote) {
  auto context = storage::try_current_execution_context();
  const bool dry_run = context && context->dry_run;
  const bool force = context && context->filter_bypass;
  if (args.vfs == repository::VosselVfsChoice::Swfs || args.vfs == repository::VosselVfsChoice::Fuse) {
    const std::string kind = args.vfs == repository::VosselVfsChoice::Swfs ? "an SWFS" : "a FUSE";
    if (dry_run) co_return std::unexpected(invalid_arguments("--dry-run is not supported for " + kind + " clone"));
  }
  // Before anything is removed, looked up or written.
  if (args.vfs == repository::VosselVfsChoice::Swfs) {
    if (auto nested = repository::check_instance_not_nested(plan.target); !nested)
      co_return std::unexpected(CloneError(std::move(nested).error()));
  }
  const fs::path folder = repository::find_repository_folder(plan.target);
  std::error_code ec;
  bool replace = false;
  if (fs::exists(folder, ec)) {
    if (force) replace = co_await repository::may_replace_repository_folder(plan.target, folder);
    if (!replace)
      co_return std::unexpected(CloneError::make(error_set::RepositoryAlreadyExists{plan.target.string()}));
    // Removed under a live handle, the folder's stores and lock would stay
    // cached here and the new instance be handed them.
    if (auto free = repository::refuse_replacing_held_repository(plan.target, folder); !free)
      co_return std::unexpected(CloneError(std::move(free).error()));
    if (dry_run)
      co_return std::unexpected(invalid_arguments("--dry-run with --force would replace the repository in " +
                                                  plan.target.string() + ", clone to another path to preview it"));
  }
  auto address = repository::parse_remote_repository_address(plan.url, false);
  if (!address) co_return std::unexpected(CloneError(std::move(address).error()).context("Invalid repository URL"));
  // Removed only once the address is known to be usable: a mistyped URL must
  // not cost the repository it was meant to replace.
  if (replace) {
    // A plain file holding the folder's name is not a repository to replace.
    const fs::file_status held = fs::symlink_status(folder, ec);
    if (!ec && !fs::is_directory(held) && !fs::is_symlink(held)) ec = std::make_error_code(std::errc::not_a_directory);
    if (!ec) fs::remove_all(folder, ec);
    if (ec) co_return std::unexpected(CloneError::io(ec, "removing previous repository in path " + plan.target.string()));
  }
  // Making the target makes its missing parents too; they go with it.
  TargetFolderGuard target_guard(outermost_missing_folder(plan.target), dry_run);
  TargetFolderGuard folder_guard(folder, dry_run);

  auto record = co_await resolve_remote_repository(remote, address->remote_url, address->name);
  if (!record) co_return std::unexpected(std::move(record).error());

  config::RepositoryConfig settings;
  config::StoreConfig limits;
  limits.max_capacity = 2'000'000;
  limits.max_size = 10'737'418'240ull;
  limits.compaction_delay = 30;
  limits.eviction_delay = 50;
  settings.store = limits;
  settings.remote_url = address->remote_url;
  if (plan.identity && !plan.identity->empty()) settings.identity = plan.identity;
  settings.shared_store_to_use = plan.shared_store;
  // The instance mount refuses a virtual file system this process cannot serve.
  if (args.vfs == repository::VosselVfsChoice::Swfs) settings.vfs = config::VfsConfig{config::VfsType::Swfs, {}, {}};
  if (args.vfs == repository::VosselVfsChoice::Fuse) settings.vfs = config::VfsConfig{config::VfsType::Fuse, {}, {}};

  // The instance mount expects its target folder to exist.
  fs::create_directories(plan.target, ec);
  if (ec) co_return std::unexpected(CloneError::io(ec, "Invalid path: " + plan.target.string()));
  auto token = co_await repository::acquire_repository_write_token(plan.target);
  // The check above ran before the token: another clone or creation may have
  // made a repository here since. The mount would write over it, and what
  // stands there now is not this clone's to remove. The token keeps out this
  // process's own; one of another process is kept out by making the folder
  // only if it is not there.
  if (fs::exists(repository::find_repository_folder(plan.target), ec) ||
      !repository::claim_new_repository_folder(plan.target)) {
    target_guard.remove_on_drop = false;
    folder_guard.remove_on_drop = false;
    co_return std::unexpected(CloneError::make(error_set::RepositoryAlreadyExists{plan.target.string()}));
  }
  repository::InstanceMountRequest mount{plan.target,      record->id,           record->default_branch,
                                         record->default_branch_name, settings, args.no_tracking,
                                         plan.working_directory};
  auto mounted = co_await repository::create_instance_mount(std::move(mount), token);
  if (!mounted) co_return std::unexpected(CloneError(std::move(mounted).error()).context("Failed to initialize repository on disk"));
  repository::SharedRepository repo = *mounted;
  // The repository's own record (name, default branch), as a creation
  // writes it: a push asks it for the default branch. It is on disk before
  // any file is cloned, so a clone that dies part way leaves a repository
  // that a sync finishes and that pushes; the server may hold no record to
  // recover it from.
  if (!dry_run) {
    const repository::RepositoryMetadataRecord described{record->name, "", record->default_branch,
                                                         record->default_branch_name, plan.identity.value_or(""),
                                                         static_cast<std::uint64_t>(
                                                             std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                 std::chrono::system_clock::now().time_since_epoch())
                                                                 .count())};
    constexpr const char* kStoring = "storing repository metadata";
    auto blob = repository::encode_repository_metadata(described);
    if (!blob) co_return std::unexpected(CloneError(std::move(blob).error()).context(kStoring));
    auto stored = co_await state::poll_write_metadata(*repo->access, *blob);
    if (!stored) co_return std::unexpected(CloneError(std::move(stored).error()).context(kStoring));
    auto pointer = co_await repository::store_repository_metadata_hash(*repo, *stored);
    if (!pointer) co_return std::unexpected(CloneError(std::move(pointer).error()).context(kStoring));
    auto flushed =
        co_await repository::flush_repository_stores(repo->record->stores, "Failed to flush stores to disk");
    if (!flushed) co_return std::unexpected(CloneError(std::move(flushed).error()));
  }
  if (base::log_enabled(base::kLogInfo))
    base::emit_vossel_log_message(base::kLogInfo, kCloneLogTarget, "Initialized repository on disk in " + plan.target.string());

  // The view: installed as the repository's "view" file, its rules the
  // filter every later step of the clone walks with.
  if (plan.view) {
    const fs::path installed = repo->engine_folder / "view";
    fs::copy_file(*plan.view, installed, fs::copy_options::overwrite_existing, ec);
    if (ec)
      co_return std::unexpected(CloneError::io(ec, "Failed to copy file from " + plan.view->string() + " to " +
                                                       installed.string()));
    // The view alone: whatever ignore file the target folder already holds
    // must not keep the server's files out of the clone.
    auto filtered = filter::load_view_filter_for_clone(installed);
    if (!filtered)
      co_return std::unexpected(
          CloneError(std::move(filtered).error()).context("Failed to load view " + error_set::decode_utf8_lossy(args.view)));
    repo->filter = std::make_shared<const filter::RepositoryFilter>(std::move(*filtered));
  }

  branch::RepositoryHandle handle;
  handle.id = repo->ids.repository;
  handle.access = repo->access;
  handle.mutable_store = repo->record->stores.mutable_store;
  handle.writable = !dry_run;
  handle.connect = [connection = remote.connection]()
      -> asio::awaitable<service_client::TransportResult<std::shared_ptr<service_client::RemoteConnection>>> {
    if (!connection) co_return std::unexpected(error_set::TransportError::make(error_set::NoRemote{}));
    co_return connection;
  };

  // The state of `revision` (below), read through the server's session;
  // opened once, after `revision` is settled.
  state::Hash32 revision{};
  std::optional<state::SharedState> revision_state;
  auto state_access = std::make_shared<state::StoreAccess>(*repo->access);
  const auto open_revision_state = [&]() -> asio::awaitable<CloneResult<state::SharedState>> {
    if (revision_state) co_return *revision_state;
    auto session = co_await get_remote_storage_session(address->remote_url, record->id);
    use_clone_session(*state_access, std::move(session));
    auto header = co_await state::open_state_header(*state_access, revision);
    if (!header) co_return std::unexpected(CloneError(std::move(header).error()).context("Failed to load revision state"));
    revision_state = *header;
    co_return *header;
  };

  // The revision to clone and the branch it is on: without a specifier the
  // default branch's latest; a specifier without a branch names a revision
  // of the default branch; a bare signature the branch its revision records
  // (the default branch when it records none).
  repository::BranchId branch_id = record->default_branch;
  bool branch_recorded = false;  // taken from the revision's own record
  std::optional<service_client::RemoteBranchRecord> branch_record;
  if (!args.revision.empty()) {
    auto resolved = co_await history::resolve_revision_specifier(args.revision, handle,
                                                                 history::RevisionLookupSource::LocalAndRemote,
                                                                 record->default_branch, {});
    if (resolved) {
      revision = resolved->revision;
      if (resolved->branch) {
        branch_id = resolved->branch->id;
      } else if (revision != state::Hash32{}) {
        auto opened = co_await open_revision_state();
        if (!opened) co_return std::unexpected(std::move(opened).error());
        auto recorded = co_await state::read_revision_metadata_branch(**opened, *state_access);
        if (recorded) {
          branch_id = *recorded;
          branch_recorded = true;
        } else if (!state::is_missing_revision_branch(recorded.error())) {
          co_return std::unexpected(CloneError(std::move(recorded).error()).context("Invalid revision signature"));
        }
      }
    } else {
      // "branch@LATEST" of a branch without revisions names nothing to the
      // resolver; the clone still knows the branch and says it is empty.
      auto empty = co_await find_named_empty_branch(handle, args.revision);
      if (!empty || !resolved.error().is<error_set::RevisionNotFound>())
        co_return std::unexpected(CloneError(std::move(resolved).error()).context("Invalid revision signature"));
      branch_id = *empty;
    }
  }
  {
    auto answer = co_await get_remote_branch_info(remote, record->id, branch_id);
    // A revision may record a branch the server no longer has; the clone
    // then stays on the default branch.
    if (!answer && branch_recorded && answer.error().is<error_set::NotFound>()) {
      branch_id = record->default_branch;
      answer = co_await get_remote_branch_info(remote, record->id, branch_id);
    }
    if (!answer) co_return std::unexpected(std::move(answer).error());
    branch_record = *answer;
    if (args.revision.empty()) revision = answer->latest;
  }
  // The layer is resolved against the revision to clone before anything of
  // the tree is written, so an unresolvable layer leaves no files.
  if (!args.layer.empty()) {
    auto main_session = co_await get_remote_storage_session(address->remote_url, record->id);
    auto main_access = std::make_shared<state::StoreAccess>(*repo->access);
    use_clone_session(*main_access, std::move(main_session));
    branch::RepositoryHandle main_handle = handle;
    main_handle.access = main_access;
    CloneLayerRequest layer_request{address->remote_url, args.layer, std::nullopt, branch_id, revision};
    if (!args.layer_metadata.empty()) layer_request.metadata = args.layer_metadata;
    const CloneLayerOpener layer_opener = same_store_layer_opener(main_handle);
    auto layer = co_await resolve_clone_layer(remote, main_handle, layer_request, layer_opener);
    if (!layer) {
      // Nothing of the tree is written yet: the repository folder this clone
      // made (and the target, when it made that too) would only make the
      // next clone into the same place fail with "Repository already exist".
      folder_guard.remove_on_drop = true;
      target_guard.remove_on_drop = !target_guard.existed;
      co_return std::unexpected(std::move(layer).error());
    }
  }

  // The revision's state must be readable before its branch is claimed and
  // the clone starts: a bare clone reads nothing of the tree and would
  // otherwise record a revision the copy can never load.
  if (revision != state::Hash32{}) {
    auto opened = co_await open_revision_state();
    if (!opened) co_return std::unexpected(std::move(opened).error());
  }

  // A shared store's registrations of instances that are gone are retired
  // while the clone runs.
  auto executor = co_await asio::this_coro::executor;
  state::TaskGroup<repository::RepositoryResult<std::uint32_t>> retirement(executor);
  if (plan.shared_store && !dry_run) retirement.spawn(repository::retire_stale_instances(repo));
  auto wait_retirement = [&retirement]() { return drain_task_group(retirement); };

  if (revision == state::Hash32{} && branch_record->latest == state::Hash32{}) {
    if (branch_id != record->default_branch) {
      co_await wait_retirement();
      co_return std::unexpected(CloneError::internal(
          "Cloned an empty repository without revisions - did you try to clone a non-existing branch?"));
    }
    VOSSEL_LOG(base::kLogError, kCloneLogTarget,
               "Cloned an empty repository without revisions - did you forget to push?");
  }
  if (!args.bare && revision != state::Hash32{} && !args.root_files.empty() && repo->provider().holds_whole_revisions()) {
    co_await wait_retirement();
    co_return std::unexpected(
        invalid_arguments("Unable to restrict a clone to a dependency set on a provider that holds whole revisions"));
  }

  // The branch's name as its metadata gives it; the default branch's name
  // is known from the server's record already.
  std::string branch_name = branch_id == record->default_branch ? record->default_branch_name : std::string();
  if (branch_name.empty() && branch_record->metadata != state::Hash32{}) {
    auto session = co_await get_remote_storage_session(address->remote_url, record->id);
    if (session) {
      auto metadata_access = std::make_shared<state::StoreAccess>(*repo->access);
      metadata_access->connection = *session;
      metadata_access->connection_error.reset();
      auto blob = co_await state::read_metadata_blob(*metadata_access, branch_record->metadata);
      if (blob) {
        auto name = branch::read_branch_name(*blob);
        if (name) branch_name = std::string(*name);
      }
    }
  }

  // A branch the specifier named keeps that name when its metadata gives
  // none, so no empty name is claimed for it.
  if (branch_name.empty()) {
    const std::string_view specifier = args.revision;
    const auto at = specifier.find('@');
    if (at != std::string_view::npos && at > 0) branch_name = std::string(specifier.substr(0, at));
  }

  // The cloned branch's local records, written beside the tree clone:
  // without its head the copy would take the server's revision for one it
  // lacks, and could not push on top of it.
  // The task takes both by reference; they live until it was waited for.
  const branch::ClonedBranch cloned_branch{branch_name, branch_id, branch_record->metadata, revision};
  state::TaskGroup<CloneResult<void>> branch_task(executor);
  if (!dry_run) branch_task.spawn(branch::create_cloned_branch_records(handle, cloned_branch));

  storage::emit_engine_event(storage::EngineEvent{
      kCloneStartedEvent, std::any(CloneStartedEvent{record->id, storage::EventText::copy(branch_name), revision,
                                                     storage::EventText::copy(plan.target.string())})});
  auto progress = std::make_shared<CloneProgress>();
  auto operation = co_await repo->record->provider->start_filesystem_operation();
  if (!operation) {
    co_await drain_task_group(branch_task);
    co_await wait_retirement();
    co_return std::unexpected(CloneError(std::move(operation).error()).context("Starting clone file operation"));
  }

  TreeCloneInputs in;
  in.repository = repo;
  in.operation = *operation;
  in.pull_state = revision;
  in.branch = branch_id;
  in.settings = std::make_shared<const TreeCloneSettings>(plan.settings);
  in.progress = progress;
  in.remote = address->remote_url;
  CloneResult<void> cloned = co_await clone_repository_tree(std::move(in));
  // A panicked branch task fails the clone; a cancelled one counts as done.
  // Only the group's own cancellation text tells them apart: a panic's text
  // may mention a cancellation too.
  CloneResult<void> branch_outcome{};
  for (;;) {
    auto outcome = co_await branch_task.next();
    if (!outcome) break;
    if (outcome->has_value()) {
      branch_outcome = std::move(**outcome);
    } else if (outcome->fault != "task was cancelled") {
      branch_outcome = std::unexpected(CloneError::internal("Store task failed: " + outcome->fault));
    }
  }
  if (cloned) cloned = std::move(branch_outcome);

  auto flushed = co_await repository::flush_repository_stores(repo->record->stores, "Failed to flush stores to disk");
  auto finished = co_await working_copy::finish_filesystem_operation(*operation);
  if (!dry_run) {
    target_guard.remove_on_drop = false;
    folder_guard.remove_on_drop = false;
  }
  co_await wait_retirement();
  storage::emit_engine_event(storage::EngineEvent{
      kCloneFinishedEvent, std::any(CloneFinishedEvent{storage::EventText::copy(branch_name), revision,
                                                       read_progress_counters(*progress)})});
  if (!cloned) co_return cloned;
  if (!flushed) co_return std::unexpected(CloneError(std::move(flushed).error()));
  if (!finished) co_return std::unexpected(CloneError(std::move(finished).error()).context("Finishing operation"));
  co_return CloneResult<void>{};
}

}  // namespace

std::string VosselRepositoryCloneArgs::debug() const {
  return "VosselRepositoryCloneArgs { repository_url: " + quote_arg(repository_url) + ", revision: " + quote_arg(revision) +
         ", view: " + quote_arg(view) + ", bare: " + std::to_string(bare) +
         ", direct_file_write: " + std::to_string(direct_file_write) + ", vfs: " + std::string(vfs_name(vfs)) +
         ", layer: " + quote_arg(layer) + ", layer_metadata: " + quote_arg(layer_metadata) + ", prefetch: " + quote_arg(prefetch) +
         ", use_shared_store: " + std::string(shared_name(use_shared_store)) +
         ", shared_store_path: " + quote_arg(shared_store_path) + ", no_tracking: " + std::to_string(no_tracking) +
         ", root_files: " + text_list(root_files) + ", dependency_tags: " + text_list(dependency_tags) +
         ", dependency_recursive: " + std::to_string(dependency_recursive) +
         ", dependency_depth_limit: " + std::to_string(dependency_depth_limit) + " }";
}

asio::awaitable<repository::CallOutcome> clone_repository(VosselRepositoryCloneArgs args, fs::path target,
                                                          fs::path working_directory, CloneRemote remote,
                                                          std::optional<std::string> identity,
                                                          std::optional<bool> offline_cache) {
  if (base::log_enabled(base::kLogInfo)) {
    base::emit_vossel_log_message(base::kLogInfo, kUtilTarget, base::executing_command_log_text(kSpan));
    base::emit_vossel_log_message(base::kLogInfo, kUtilTarget, "Command arguments: " + args.debug());
  }
  const auto start = std::chrono::steady_clock::now();
  auto body = [&]() -> asio::awaitable<CloneResult<void>> {
    ClonePlan plan;
    std::error_code ec;
    // Every relative path of the call is taken from the call's working
    // folder, not from the process's.
    const auto from_call_folder = [&](const fs::path& path) -> std::optional<fs::path> {
      if (!path.is_relative()) return path;
      if (!working_directory.empty()) return working_directory / path;
      fs::path current = fs::current_path(ec);
      if (ec) return std::nullopt;
      return current / path;
    };
    const std::string as_passed = target.string();
    if (auto absolute = from_call_folder(target))
      target = std::move(*absolute);
    else
      co_return std::unexpected(CloneError::io(ec, "Invalid path: " + as_passed));
    plan.working_directory = working_directory;
    plan.target = target.lexically_normal();
    if (!plan.target.has_filename() && plan.target.has_relative_path()) plan.target = plan.target.parent_path();
    // Before anything is read or removed: no instance can be made at such a
    // path, so a forced clone must not cost the repository it would replace.
    if (auto utf8 = repository::require_utf8_repository_path(plan.target.string()); !utf8)
      co_return std::unexpected(CloneError(std::move(utf8).error()));
    plan.url = args.repository_url;
    plan.identity = identity;
    plan.settings.bare = args.bare;
    plan.settings.direct_file_write = args.direct_file_write;
    plan.settings.no_tracking = args.no_tracking;
    plan.settings.root_files = args.root_files;
    plan.settings.dependency_tags = args.dependency_tags;
    plan.settings.dependency_recursive = args.dependency_recursive;
    plan.settings.dependency_depth_limit = args.dependency_depth_limit;
    if (!args.view.empty()) {
      plan.view = from_call_folder(args.view);
      if (!plan.view)
        co_return std::unexpected(CloneError::io(ec, "Failed to load view " + error_set::decode_utf8_lossy(args.view)));
    }
    if (!args.prefetch.empty()) {
      plan.settings.prefetch_file = from_call_folder(args.prefetch);
      if (!plan.settings.prefetch_file) co_return std::unexpected(CloneError::io(ec, "Invalid path: " + args.prefetch));
    }
    {
      auto context = storage::try_current_execution_context();
      plan.settings.offline_cache = offline_cache.value_or(context && context->offline_cache);
    }
    auto global = co_await config::load_global_config();
    if (!global) co_return std::unexpected(CloneError(std::move(global).error()).context("Couldn't load global config"));
    auto shared = args.use_shared_store;
    if (args.vfs == repository::VosselVfsChoice::Swfs || args.vfs == repository::VosselVfsChoice::Fuse) {
      if (shared == repository::VosselSharedStoreChoice::Disabled)
        co_return std::unexpected(invalid_arguments(
            std::string("An instance with the ") + (args.vfs == repository::VosselVfsChoice::Swfs ? "SWFS" : "FUSE") +
            " VFS always uses a shared store, so it can't be made with the shared store disabled"));
      shared = repository::VosselSharedStoreChoice::Enabled;
    }
    const bool use_shared = shared == repository::VosselSharedStoreChoice::Enabled ||
                            (shared == repository::VosselSharedStoreChoice::Inherit &&
                             global->use_shared_store_automatically.value_or(false));
    if (use_shared) {
      config::SharedStoreToUseConfig choice;
      choice.use_shared_store = true;
      if (!args.shared_store_path.empty()) {
        auto folder = from_call_folder(args.shared_store_path);
        if (!folder) co_return std::unexpected(CloneError::io(ec, "Invalid path: " + args.shared_store_path));
        choice.shared_store_path = folder->string();
      }
      plan.shared_store = choice;
    }
    CloneResult<void> ran = co_await run_clone(args, std::move(plan), remote);
    co_return ran;
  };
  CloneResult<void> result = co_await body();
  repository::CallOutcome outcome = repository::outcome_of(result);
  if (base::log_enabled(base::kLogInfo)) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    base::emit_vossel_log_message(
        base::kLogInfo, kUtilTarget,
        "Finished command: " + std::string(kSpan) + " (" + base::fixed_decimal_text(seconds, 2) + "s)");
  }
  repository::relay_call_outcome(outcome);
  co_return outcome;
}

}  // namespace vossel::clone
