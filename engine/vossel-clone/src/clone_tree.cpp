#include "vossel/clone/clone_tree.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/this_coro.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <tuple>

#include "vossel/base/log_sink.hpp"
#include "vossel/path/parse_path.hpp"
#include "vossel/repository/anchor_branch.hpp"
#include "vossel/repository/anchors.hpp"
#include "vossel/repository/call_cancellation.hpp"
#include "vossel/repository/file_probe.hpp"
#include "vossel/working_copy/fs/provider_paths.hpp"
#include "vossel/storage/engine_events.hpp"
#include "vossel/storage/execution_context.hpp"
#include "vossel/state/task_group.hpp"
#include "vossel/clone/clone_size.hpp"
#include "vossel/layer/dependency_metadata.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::clone {

namespace {

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  char buf[3];
  for (auto b : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

// The times the clone's writes recorded: without them the first scan after
// the clone reads every file it has just written once more.
asio::awaitable<void> store_cloned_file_times(std::shared_ptr<working_copy::FilesystemOperation> operation,
                                              state::ModifiedTimeRepository times) {
  co_await repository::store_operation_modified_times(*operation, times);
}

// remote, repository, caller
using SessionKey = std::tuple<std::string, state::RepositoryId, std::string>;

struct SessionCache {
  std::mutex lock;
  StorageSessionOpener opener;                                             // guarded by lock
  StorageSessionCaller caller;                                             // guarded by lock
  std::map<SessionKey, std::shared_ptr<session::StorageSession>> sessions;  // guarded by lock
};

SessionCache& session_cache() {
  // Never destroyed: its sessions hold transports that engine threads may
  // still use while the process exits.
  static SessionCache& cache = *new SessionCache;
  return cache;
}

// The tree prefetch step: given the file's name, its list and the depth, it
// releases them; nothing is fetched ahead on their account.
void run_tree_prefetch(const std::optional<std::filesystem::path>& file, PrefetchList list, TreePrefetchDepth depth) {
  if (depth.kind == TreePrefetchDepth::Kind::Off && !file) return;
  const PrefetchList released = std::move(list);
  (void)released;
}

void read_tree_prefetch_inputs(const TreeCloneSettings& settings) {
  PrefetchList list;
  if (settings.prefetch_file) {
    auto bytes = read_prefetch_file(*settings.prefetch_file);
    if (bytes) list = parse_prefetch_file(*bytes);
  }
  const TreePrefetchDepth depth = settings.prefetch_depth ? *settings.prefetch_depth : read_tree_prefetch_depth();
  run_tree_prefetch(settings.prefetch_file, std::move(list), depth);
}

// The dependencies a file records in its metadata ("dependencies").
asio::awaitable<CloneResult<std::vector<DependencyEntry>>> read_recorded_dependencies(state::State& tree,
                                                                                     const state::StoreAccess& access,
                                                                                     state::NodeId node) {
  auto recorded = co_await layer::parse_dependency_metadata(tree, access, node, layer::kDependenciesKey);
  if (!recorded) co_return std::unexpected(CloneError(std::move(recorded).error()));
  std::vector<DependencyEntry> out;
  out.reserve(recorded->size());
  for (layer::DependencyEntry& entry : *recorded) out.push_back(DependencyEntry{std::move(entry.tags), entry.node});
  co_return out;
}

struct RootEntry {
  state::NodeId node = state::ROOT_NODE;
  std::string path;
  state::Node record;
};

// The kept root files, in the given order: each starts a dependency
// discovery; a root file inside a link is skipped.
asio::awaitable<CloneResult<std::vector<RootEntry>>> resolve_root_files(const TreeCloneInputs& in,
                                                                        const state::LinkOpener& open_link,
                                                                        state::State& tree,
                                                                        const state::StoreAccess& access, bool dry_run) {
  std::vector<RootEntry> roots;
  std::size_t skipped = 0;
  for (const std::string& text : in.settings->root_files) {
    auto parsed = path::parse_repo_relative_path(text);
    if (!parsed) co_return std::unexpected(CloneError(std::move(parsed).error()));
    const std::string path(path::path_ref_as_str(*parsed));
    auto found = co_await state::find_node_by_path(tree, access, path, open_link);
    if (!found) {
      if (found.error().is<error_set::NodeNotFound>())
        co_return std::unexpected(CloneError::internal("path not found in state"));
      co_return std::unexpected(CloneError(std::move(found).error()).context("finding the path"));
    }
    if (found->repository != in.repository->id() || found->state != in.pull_state) {
      VOSSEL_LOG(base::kLogError, "vossel_revision::dependency::resolve",
                 "Skipping root file " + path + ": file dependencies inside a link are not supported");
      ++skipped;
      continue;
    }
    if (state::is_no_node(found->node) && found->node != state::ROOT_NODE)
      co_return std::unexpected(CloneError::internal("invalid node for root file " + path));
    auto record = co_await state::read_state_node(tree, access, found->node);
    if (!record) co_return std::unexpected(CloneError(std::move(record).error()).context("finding the path"));
    const state::PathValue parent = path::vossel_path_value_parent(*parsed);
    if (!dry_run && !path::path_ref_as_str(parent).empty()) {
      auto made = co_await working_copy::provider_path_io_operation(in.operation, parent);
      if (!made) co_return std::unexpected(CloneError(std::move(made).error()).context("Failed to root path parent directory"));
    }
    roots.push_back(RootEntry{found->node, path, *record});
  }
  if (roots.empty() && skipped > 0)
    co_return std::unexpected(CloneError::internal("file dependencies on root files that are all inside links"));
  co_return roots;
}

// A link names only a repository and a state, so the linked repository is
// on the clone's server; its states are read through a session of its own.
state::LinkOpener remote_link_opener(std::string remote, std::shared_ptr<const state::StoreAccess> base) {
  return [remote = std::move(remote), base = std::move(base)](
             const state::RepositoryId& linked, const state::Hash32& pin) -> asio::awaitable<state::StateResult<state::OpenedLink>> {
    auto session = co_await get_remote_storage_session(remote, linked);
    if (!session) co_return std::unexpected(state::StateErrorSet(std::move(session).error()));
    auto access = std::make_shared<state::StoreAccess>(*base);
    access->repository_id = linked;
    access->connection = *session;
    access->connection_error.reset();
    auto opened = co_await state::open_state_header(*access, pin);
    if (!opened) co_return std::unexpected(std::move(opened).error());
    co_return state::OpenedLink{std::move(access), std::move(*opened)};
  };
}

}  // namespace

void set_storage_session_opener(StorageSessionOpener opener, StorageSessionCaller caller) {
  std::lock_guard guard(session_cache().lock);
  session_cache().opener = std::move(opener);
  session_cache().caller = std::move(caller);
  session_cache().sessions.clear();
}

void clear_storage_session_cache() {
  std::lock_guard guard(session_cache().lock);
  session_cache().sessions.clear();
}

asio::awaitable<CloneResult<std::shared_ptr<session::StorageSession>>> get_remote_storage_session(
    const std::string& remote, const state::RepositoryId& repository) {
  StorageSessionOpener opener;
  StorageSessionCaller caller;
  {
    std::lock_guard guard(session_cache().lock);
    opener = session_cache().opener;
    caller = session_cache().caller;
  }
  // Asked outside the lock: the caller's name may consult the call's context.
  SessionKey key{remote, repository, caller ? caller(remote) : std::string()};
  {
    std::lock_guard guard(session_cache().lock);
    auto found = session_cache().sessions.find(key);
    if (found != session_cache().sessions.end()) co_return found->second;
  }
  if (!opener) co_return std::unexpected(CloneError(error_set::TransportError::make(error_set::NoRemote{})));
  auto opened = co_await opener(remote, repository);
  if (!opened) co_return std::unexpected(CloneError(std::move(opened).error()));
  std::lock_guard guard(session_cache().lock);
  auto [at, inserted] = session_cache().sessions.emplace(std::move(key), *opened);
  co_return at->second;
}

namespace {

asio::awaitable<CloneResult<void>> clone_tree_with_sizes(TreeCloneInputs in, std::optional<SubtreeSizeTask>& sizes) {
  const TreeCloneSettings& settings = *in.settings;
  const repository::Repository& repo = *in.repository;
  CloneProgress& progress = *in.progress;
  auto context = storage::try_current_execution_context();
  const bool dry_run = context && context->dry_run;
  const bool empty_state = in.pull_state == state::Hash32{};
  base::CancelToken cancel;

  if (repo.provider().holds_whole_revisions()) {
    if (!settings.bare && !empty_state && !dry_run)
      co_return std::unexpected(CloneError::internal("Unable to hold a revision through an operation that holds no State")
                                    .context("Holding the cloned revision"));
    read_tree_prefetch_inputs(settings);
  } else if (!settings.bare && !empty_state) {
    if (base::log_enabled(base::kLogWarn))
      base::emit_vossel_log_message(base::kLogWarn, kCloneLogTarget, "Pull state " + hex(in.pull_state));
    auto session = co_await get_remote_storage_session(in.remote, repo.id());
    if (!session) co_return std::unexpected(std::move(session).error().context("Failed to load repository state from remote"));
    auto access = std::make_shared<state::StoreAccess>(*repo.access);
    access->connection = *session;
    access->connection_error.reset();

    read_tree_prefetch_inputs(settings);
    auto executor = co_await asio::this_coro::executor;
    // Reports from here on, so the caller sees the clone under way while the
    // root files are still being resolved, and a clone failing on them has
    // reported as well.
    storage::PeriodicTicker ticker = report_clone_progress_periodically(executor, in.progress);
    auto opened = co_await state::open_state_header(*access, in.pull_state);
    if (!opened) {
      co_await ticker.stop();
      co_return std::unexpected(
          CloneError(std::move(opened).error()).context("Failed to deserialize revision state node block"));
    }

    sizes.emplace(spawn_subtree_size_task(executor, *opened, access, repo.filter,
                                          repo.filter && repo.filter->has_rules(), settings.offline_cache));

    // The tree's links and the root files below them open the same way.
    const state::LinkOpener open_link = in.open_link ? in.open_link : remote_link_opener(in.remote, repo.access);
    auto resolved = co_await resolve_root_files(in, open_link, **opened, *access, dry_run);
    if (!resolved) {
      co_await ticker.stop();
      co_return std::unexpected(std::move(resolved).error());
    }
    std::vector<RootEntry> roots = std::move(*resolved);
    storage::emit_engine_event(storage::EngineEvent{kRootFilesResolvedEvent, std::any(RootFilesResolvedEvent{roots.size()})});
    const bool whole_tree = settings.root_files.empty();
    // A node named by several root files is queued once: walked twice, its
    // files would be written twice at once, through one temporary name.
    std::set<state::NodeId> queued_roots;
    std::erase_if(roots, [&](const RootEntry& root) { return !queued_roots.insert(root.node).second; });
    storage::emit_engine_event(storage::EngineEvent{
        kCloneWalkStartedEvent, std::any(CloneWalkStartedEvent{whole_tree ? 1 : queued_roots.size()})});

    auto target = std::make_shared<CloneTargetHandles>();
    target->operation = in.operation;
    target->key_form.repository_id = repo.id();
    target->probe = std::make_shared<state_data::FileProbe>();
    target->probe->records = repository::modified_time_repository_of(repo);
    write::StoredContentSource source;
    source.store = repo.record->stores.immutable;
    source.partition = repo.id();
    target->probe->compare = state_data::stored_content_comparer(source, repo.working_tree);
    target->keep_existing = settings.keep_existing;
    target->open_link = open_link;

    auto [files, queue] = storage::make_bounded_channel<CloneFileEntry>(kFileQueueCapacity);
    // The walk stops when the caller's operation is cancelled, unless the
    // caller gave a token of its own.
    cancel = in.cancel.can_be_cancelled() ? in.cancel : repository::current_call_cancellation();
    auto walk = new_clone_tree_walk(executor, *opened, access, repo.filter,
                                    CloneMode{target, in.progress, std::move(files)}, cancel);
    std::optional<CloneError> failed;
    // Held while the roots go in: a root walked to its end before the next
    // one is submitted would otherwise end the walk, and the next root's
    // files would find the file queue gone.
    walk->outstanding.fetch_add(1);
    if (whole_tree) {
      auto submitted = co_await submit_clone_walk_root(walk);
      if (!submitted) failed.emplace(std::move(submitted).error());
    } else {
      auto dependency = std::make_shared<DependencyContext>();
      dependency->tags = settings.dependency_tags;
      dependency->recursive = settings.dependency_recursive;
      dependency->depth_limit = settings.dependency_depth_limit;
      dependency->read_dependencies = in.read_dependencies ? in.read_dependencies : DependencyReader(read_recorded_dependencies);
      for (RootEntry& root : roots) {
        if (!root.record.is_file()) {
          // A folder named as a root file is cloned whole.
          if (state::is_no_node(root.record.child)) continue;
          CloneWalkItem item;
          item.first_node = root.record.child;
          item.expected_parent = root.node;
          item.parent_path = root.path;
          submit_clone_walk_item(walk, std::move(item));
          continue;
        }
        dependency->visit(root.node);
        CloneWalkItem item;
        item.first_node = root.node;
        item.expected_parent = state::INVALID_NODE;
        item.parent_path = root.path;
        item.depth = 0;
        item.dependency = dependency;
        submit_clone_walk_item(walk, std::move(item));
      }
    }
    if (failed) fail_clone_tree_walk(*walk, std::move(*failed));
    release_clone_walk_item(*walk);

    MaterializeInputs materialize;
    materialize.files = std::move(queue);
    materialize.target = target;
    materialize.progress = in.progress;
    if (!dry_run)
      materialize.store_modified_times = [operation = in.operation, times = target->probe->records](CloneResultCollector&) {
        return store_cloned_file_times(operation, times);
      };
    state::TaskGroup<CloneResult<void>> writer(executor);
    writer.spawn(materialize_cloned_content(std::move(materialize)));
    CloneResult<void> walked = co_await finish_clone_walk_with_progress(walk, in.progress);
    walk.reset();
    std::optional<CloneResult<void>> written;
    for (;;) {
      auto outcome = co_await writer.next();
      if (!outcome) break;
      written = outcome->has_value()
                    ? std::move(**outcome)
                    : CloneResult<void>(std::unexpected(CloneError::internal(outcome->fault).context("Recursion task failed")));
    }
    co_await ticker.stop();
    if (!walked) {
      emit_clone_progress(progress);
      co_return walked;
    }
    if (written && !*written) {
      emit_clone_progress(progress);
      co_return std::move(*written);
    }
    // A cancelled walk ends without an error of its own; the tree it leaves
    // is partial and must not be recorded as the clone's.
    if (cancel.is_cancelled()) {
      emit_clone_progress(progress);
      co_return std::unexpected(CloneError::internal(kCloneCancelledText));
    }
  }
  progress.done.store(true, std::memory_order_relaxed);
  emit_clone_progress(progress);
  if (sizes && settings.offline_cache) {
    auto cached = co_await sizes->result();
    if (!cached)
      co_return std::unexpected(std::move(cached).error().context("Caching the cloned state"));
  }

  auto branch = co_await repository::store_current_anchor_branch(repo, in.branch);
  if (!branch) co_return std::unexpected(CloneError(std::move(branch).error()).context("Failed to write current state anchor to repository"));
  auto anchor = co_await repository::store_current_anchor(repo, in.pull_state);
  if (!anchor) co_return std::unexpected(CloneError(std::move(anchor).error()).context("Failed to write current state anchor to repository"));
  co_return CloneResult<void>{};
}

}  // namespace

asio::awaitable<CloneResult<void>> clone_repository_tree(TreeCloneInputs in) {
  // Without the offline cache only the clone's progress wants the sizes, so
  // the task is stopped when the clone ends whichever way. It is waited for
  // all the same: it reads the tree through the new repository's store,
  // which keeps what it fetches, and a task left running would write into
  // the folder after the clone has answered (a failed clone's folder that
  // the caller takes away would come back with a store in it).
  std::optional<SubtreeSizeTask> sizes;
  CloneResult<void> cloned = co_await clone_tree_with_sizes(std::move(in), sizes);
  if (sizes) {
    sizes->abort();
    (void)co_await sizes->result();
  }
  co_return cloned;
}

}  // namespace vossel::clone
