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

#include "vossel/base/log_sink.hpp"
#include "vossel/path/parse_path.hpp"
#include "vossel/repository/anchor_branch.hpp"
#include "vossel/repository/anchors.hpp"
#include "vossel/repository/file_probe.hpp"
#include "vossel/revision/fs/provider_paths.hpp"
#include "vossel/storage/engine_events.hpp"
#include "vossel/storage/execution_context.hpp"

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

struct SessionCache {
  std::mutex lock;
  StorageSessionOpener opener;                                              // guarded by lock
  std::map<std::string, std::shared_ptr<session::StorageSession>> sessions;  // guarded by lock
};

SessionCache& session_cache() {
  static SessionCache cache;
  return cache;
}

void send_progress(const CloneProgress& progress) {
  storage::emit_engine_event(storage::EngineEvent{kCloneProgressEvent, std::any(read_progress_counters(progress))});
}

// Sends event 135 at once and then every 100 ms until stopped.
struct ProgressTicker {
  std::shared_ptr<asio::steady_timer> timer;
  std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);

  static asio::awaitable<void> run(std::shared_ptr<asio::steady_timer> timer, std::shared_ptr<std::atomic<bool>> stopped,
                                   std::shared_ptr<CloneProgress> progress) {
    while (!stopped->load()) {
      send_progress(*progress);
      timer->expires_after(std::chrono::milliseconds(100));
      std::error_code ec;
      co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  void stop() {
    if (!timer) return;
    stopped->store(true);
    timer->cancel();
  }
  ~ProgressTicker() { stop(); }
};

// The prefetch file's bytes; a file that cannot be read, or is larger than
// the limit, is logged and gives none.
std::optional<std::vector<std::uint8_t>> read_prefetch_file(const std::filesystem::path& file) {
  auto fail = [&](const std::string& why) -> std::optional<std::vector<std::uint8_t>> {
    base::emit_vossel_log_message(base::kLogError, "vossel_revision::repository::prefetch",
                                  "Prefetch file " + file.string() + " was not read, nothing is prefetched from it: " +
                                      why);
    return std::nullopt;
  };
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail("cannot open the file");
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (ec) return fail(ec.message());
  if (size > kPrefetchFileLimit)
    return fail(std::to_string(size) + " bytes exceeds the " + std::to_string(kPrefetchFileLimit) +
                " byte prefetch file limit");
  std::vector<std::uint8_t> bytes(size);
  if (size > 0 && !in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size)))
    return fail("the read failed");
  return bytes;
}

struct RootEntry {
  state::NodeId node = state::ROOT_NODE;
  std::string path;
  state::Node record;
};

}  // namespace

CloneProgressCounters read_progress_counters(const CloneProgress& p) {
  constexpr auto r = std::memory_order_relaxed;
  return CloneProgressCounters{p.files_done.load(r),    p.files_unchanged.load(r), p.files_replaced.load(r),
                               p.first_further.load(r), p.files_in_flight.load(r), 0,
                               p.bytes_written.load(r), p.second_further.load(r),  p.complete.load(r) ? std::uint8_t{1} : std::uint8_t{0}};
}

void set_storage_session_opener(StorageSessionOpener opener) {
  std::lock_guard guard(session_cache().lock);
  session_cache().opener = std::move(opener);
}

void clear_storage_session_cache() {
  std::lock_guard guard(session_cache().lock);
  session_cache().sessions.clear();
}

asio::awaitable<CloneResult<std::shared_ptr<session::StorageSession>>> get_remote_storage_session(
    const std::string& remote, const state::RepositoryId& repository) {
  StorageSessionOpener opener;
  {
    std::lock_guard guard(session_cache().lock);
    auto found = session_cache().sessions.find(remote);
    if (found != session_cache().sessions.end()) co_return found->second;
    opener = session_cache().opener;
  }
  if (!opener) co_return std::unexpected(CloneError(error_set::TransportError::make(error_set::NoRemote{})));
  auto opened = co_await opener(remote, repository);
  if (!opened) co_return std::unexpected(CloneError(std::move(opened).error()));
  std::lock_guard guard(session_cache().lock);
  auto [at, inserted] = session_cache().sessions.emplace(remote, *opened);
  co_return at->second;
}

asio::awaitable<CloneResult<void>> clone_repository_tree(TreeCloneInputs in) {
  const TreeCloneSettings& settings = *in.settings;
  const repository::Repository& repo = *in.repository;
  CloneProgress& progress = *in.progress;
  auto context = storage::try_current_execution_context();
  const bool dry_run = context && context->dry_run;
  const bool empty_state = in.pull_state == state::Hash32{};

  if (repo.provider().holds_whole_revisions()) {
    if (!settings.bare && !empty_state && !dry_run)
      co_return std::unexpected(CloneError::internal("Unable to hold a revision through an operation that holds no State")
                                    .context("Holding the cloned revision"));
    if (settings.prefetch_file) (void)read_prefetch_file(*settings.prefetch_file);
  } else if (!settings.bare && !empty_state) {
    if (base::log_enabled(base::kLogWarn))
      base::emit_vossel_log_message(base::kLogWarn, kCloneLogTarget, "Pull state " + hex(in.pull_state));
    auto session = co_await get_remote_storage_session(in.remote, repo.id());
    if (!session) co_return std::unexpected(std::move(session).error().context("Failed to load repository state from remote"));
    auto access = std::make_shared<state::StoreAccess>(*repo.access);
    access->connection = *session;
    access->connection_error.reset();

    auto executor = co_await asio::this_coro::executor;
    ProgressTicker ticker;
    ticker.timer = std::make_shared<asio::steady_timer>(executor);
    asio::co_spawn(executor, ProgressTicker::run(ticker.timer, ticker.stopped, in.progress), asio::detached);

    auto opened = co_await state::open_state_header(*access, in.pull_state);
    if (!opened)
      co_return std::unexpected(
          CloneError(std::move(opened).error()).context("Failed to deserialize revision state node block"));

    // Root files: each kept one is walked on its own; a root file inside a
    // link is skipped.
    std::vector<RootEntry> roots;
    std::size_t skipped = 0;
    for (const std::string& text : settings.root_files) {
      auto parsed = path::parse_repo_relative_path(text);
      if (!parsed) co_return std::unexpected(CloneError(std::move(parsed).error()));
      const std::string path(path::path_ref_as_str(*parsed));
      auto found = co_await state::find_node_by_path(**opened, *access, path, in.open_link);
      if (!found) {
        if (found.error().is<error_set::NodeNotFound>())
          co_return std::unexpected(CloneError::internal("path not found in state"));
        co_return std::unexpected(CloneError(std::move(found).error()).context("finding the path"));
      }
      if (found->repository != repo.id() || found->state != in.pull_state) {
        base::emit_vossel_log_message(base::kLogError, "vossel_revision::dependency::resolve",
                                      "Skipping root file " + path +
                                          ": file dependencies inside a link are not supported");
        ++skipped;
        continue;
      }
      if (state::is_no_node(found->node) && found->node != state::ROOT_NODE)
        co_return std::unexpected(CloneError::internal("invalid node for root file " + path));
      auto record = co_await state::read_state_node(**opened, *access, found->node);
      if (!record) co_return std::unexpected(CloneError(std::move(record).error()).context("finding the path"));
      const state::PathValue parent = path::vossel_path_value_parent(*parsed);
      if (!dry_run && !path::path_ref_as_str(parent).empty()) {
        auto made = co_await revision::provider_path_io_operation(in.operation, parent);
        if (!made) co_return std::unexpected(CloneError(std::move(made).error()).context("Failed to root path parent directory"));
      }
      roots.push_back(RootEntry{found->node, path, *record});
    }
    if (roots.empty() && skipped > 0)
      co_return std::unexpected(CloneError::internal("file dependencies on root files that are all inside links"));
    storage::emit_engine_event(storage::EngineEvent{kRootFilesResolvedEvent, std::any(RootFilesResolvedEvent{roots.size()})});
    if (settings.root_files.empty()) roots.push_back(RootEntry{state::ROOT_NODE, "", {}});
    storage::emit_engine_event(
        storage::EngineEvent{kCloneWalkStartedEvent, std::any(CloneWalkStartedEvent{roots.size()})});

    auto shared = std::make_shared<CloneWalkShared>();
    shared->operation = in.operation;
    shared->key_form.repository_id = repo.id();
    shared->probe = std::make_shared<state_data::FileProbe>();
    shared->probe->records = repository::modified_time_repository_of(repo);
    write::StoredContentSource source;
    source.store = repo.record->stores.immutable;
    source.partition = repo.id();
    shared->probe->compare = state_data::stored_content_comparer(source, repo.working_tree);
    shared->keep_existing = settings.keep_existing;
    shared->progress = in.progress;
    shared->open_link = in.open_link;

    std::optional<CloneError> first;
    for (RootEntry& root : roots) {
      CloneResult<void> walked;
      if (!settings.root_files.empty() && root.record.is_file()) {
        const bool permitted = co_await progress.file_inflight->acquire();
        if (!permitted) {
          walked = std::unexpected(CloneError::internal("file_inflight semaphore closed unexpectedly"));
        } else {
          CloneFileTask task;
          task.path = path::vossel_path_value_from_str(root.path);
          task.node = root.record;
          task.operation = in.operation;
          task.key_form = shared->key_form;
          task.store = access->read_context();
          task.probe = shared->probe;
          task.keep_existing = settings.keep_existing;
          task.progress = in.progress;
          progress.files_queued.fetch_add(1, std::memory_order_relaxed);
          progress.files_in_flight.fetch_add(1, std::memory_order_relaxed);
          auto checked = co_await check_clone_target_files(std::move(task));
          progress.file_inflight->release();
          if (!checked) walked = std::unexpected(std::move(checked).error());
        }
      } else {
        if (!root.path.empty() && !dry_run) {
          auto made = co_await revision::provider_path_io_operation(in.operation, path::vossel_path_value_from_str(root.path));
          if (!made) walked = std::unexpected(CloneError::internal("Failed to create directory " + root.path));
        }
        if (walked) {
          CloneWalk top{shared, *opened, access, root.node, root.path};
          CloneResult<void> done = co_await clone_directory_recursive(std::move(top));
          walked = std::move(done);
        }
      }
      if (!walked && !first) first.emplace(std::move(walked).error());
    }
    progress.complete.store(true, std::memory_order_relaxed);
    ticker.stop();
    if (first) {
      send_progress(progress);
      co_return std::unexpected(std::move(*first));
    }
  }
  send_progress(progress);

  auto branch = co_await repository::store_current_anchor_branch(repo, in.branch);
  if (!branch) co_return std::unexpected(CloneError(std::move(branch).error()).context("Failed to write current state anchor to repository"));
  auto anchor = co_await repository::store_current_anchor(repo, in.pull_state);
  if (!anchor) co_return std::unexpected(CloneError(std::move(anchor).error()).context("Failed to write current state anchor to repository"));
  co_return CloneResult<void>{};
}

}  // namespace vossel::clone
