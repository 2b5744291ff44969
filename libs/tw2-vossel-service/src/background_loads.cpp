/*
 * Fills an opened project's state in the background and refreshes it after file-system events.
 * Engine reads that block are started early on small thread pools and kept as futures;
 * run_background_loads takes them, finishes tree and changes, then loads history, branches and
 * file sizes, publishing slices as their loads succeed. A batch of watcher events goes through
 * refresh_after_fs_events instead, which compares the state before and after its changes load to
 * decide how much more to read, and publishes at the end. Both work on the service's shared state
 * and announce slices through the caller's publisher.
 */
#include "tw2/vossel_service/background_loads.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "tw2/git/tree_records.hpp"
#include "tw2/git_service/arena_tree.hpp"
#include "tw2/logging/event.hpp"
#include "tw2/vossel_service/browser_queries.hpp"
#include "tw2/vossel_service/view_filter_document.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace tw2::vossel_service {
namespace {

// Counted from the end of the last successful load: a call 500 ms after it returns success without
// asking again, one 800 ms after it loads.
constexpr std::chrono::milliseconds kBranchLoadSpacing{750};

// Written by length: an engine's error text may hold a NUL, which would
// otherwise cut the line short and lose its line feed.
void write_error_line(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

asio::thread_pool& background_stat_pool() {
  static asio::thread_pool pool(2);
  return pool;
}

// What a watcher refresh compares before and after its changes load to see that the working copy
// moved to another branch or revision.
struct HeadRecord {
  std::string branch_id;
  std::uint64_t local_revision_number = 0;
  bool operator==(const HeadRecord&) const = default;
};

std::optional<HeadRecord> head_record(const VosselState& state) {
  auto branch = state.current_branch.read();
  if (!branch) return std::nullopt;
  return HeadRecord{branch->id, branch->local_revision_number};
}

// `path` relative to `root`: by the stored root, then the canonical root,
// then with the parent folder canonicalised; none when none works.
std::optional<std::string> relative_to_root(const std::filesystem::path& root, const std::filesystem::path& path) {
  // Compares whole path components, so "/a/bc" is not taken to lie under "/a/b". A path equal to
  // the base gives an empty text, which watcher_scopes checks for.
  auto strip = [](const std::filesystem::path& base, const std::filesystem::path& p) -> std::optional<std::string> {
    auto [b, q] = std::mismatch(base.begin(), base.end(), p.begin(), p.end());
    if (b != base.end()) return std::nullopt;
    std::filesystem::path rest;
    for (; q != p.end(); ++q) rest /= *q;
    return rest.generic_string();
  };
  if (auto r = strip(root, path)) return r;
  std::error_code ec;
  const auto canonical_root = std::filesystem::canonical(root, ec);
  if (ec) return std::nullopt;
  if (auto r = strip(canonical_root, path)) return r;
  // Only the parent is resolved: canonical fails on a path that no longer exists, as after a
  // deletion, and would follow a link in the last component to its target.
  const auto parent = std::filesystem::canonical(path.parent_path(), ec);
  if (ec) return std::nullopt;
  return strip(canonical_root, parent / path.filename());
}

// lstat does not follow links, so a link to a folder is not a folder here; a missing path gives
// false too.
bool is_directory_no_follow(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Tells whether folders came or went, which calls for a new tree. While a checkout position is
// set, or before a tree is loaded, the answer is false, even for a rescan.
bool structure_changed(const VosselState& state, const WatcherBatch& batch) {
  if (try_peek_checkout_position(state)) return false;
  bool changed = false;
  state.tree.with_value([&](const ArenaTree& tree) {
    if (batch.rescan) {
      changed = true;
      return;
    }
    for (const std::filesystem::path& p : batch.paths) {
      auto relative = relative_to_root(state.root(), p);
      if (!relative) continue;
      const bool on_disk_dir = is_directory_no_follow(p);
      const git_service::TreeNode* node = git_service::arena_tree_lookup_path(tree, *relative);
      // Only a difference in being a folder counts. A new folder (no node, folder on disk) and a
      // deleted one (folder node, nothing on disk) are changes; a new or deleted plain file is
      // not.
      if (node ? ((node->kind == git::TreeNodeKind::Directory) != on_disk_dir) : on_disk_dir) {
        changed = true;
        return;
      }
    }
  });
  return changed;
}

bool names_engine_folder(const std::string& relative) {
  std::string_view rest = relative;
  while (!rest.empty()) {
    const auto end = rest.find('/');
    std::string component(rest.substr(0, end));
    std::transform(component.begin(), component.end(), component.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Each component is tested in lower case and by prefix, so "src/.VOSSEL/x" and ".vossel-old/x"
    // both match.
    if (component.starts_with(".vossel") || component.starts_with(".kvt") || component.starts_with("vossel~") ||
        component.starts_with("kvt~"))
      return true;
    // Without this stop, npos + 1 would wrap to 0, nothing would be removed and the loop would not
    // end.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

bool is_regular_file_no_follow(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A write through one name of a hard-linked file changes it under all its
// names, and the watcher reports only the one written through.
bool has_other_names(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1;
}

constexpr std::size_t kMostWatcherScopes = 64;

// What the batch's changes slot refresh reads: a file rewritten in place is
// its own scope; anything else (created, removed, moved, a folder) is read
// with its parent folder, so both sides of a move within it are seen
// together. None (the whole working copy) for a rescan, a path outside the
// root or at its top, one inside the engine's folders, a file with other
// names, or too many scopes.
std::optional<std::vector<std::string>> watcher_scopes(const VosselState& state, const WatcherBatch& batch) {
  // The limit is on the paths of the batch, before any of them is turned into a scope: 65 paths
  // under one folder already mean a full read.
  if (batch.rescan || batch.paths.empty() || batch.paths.size() > kMostWatcherScopes) return std::nullopt;
  std::vector<std::string> scopes;
  bool whole = false;
  const bool tree_present = state.tree.with_value([&](const ArenaTree& tree) {
    for (const std::filesystem::path& p : batch.paths) {
      auto relative = relative_to_root(state.root(), p);
      if (!relative || relative->empty() || relative->starts_with("..") || names_engine_folder(*relative) ||
          has_other_names(p)) {
        whole = true;
        return;
      }
      const git_service::TreeNode* node = git_service::arena_tree_lookup_path(tree, *relative);
      // Both the tree and the disk must call it a file. A rewritten "src/a.cpp" gives the scope
      // "src/a.cpp"; once deleted it fails the disk test and gives "src" below.
      if (node && node->kind == git::TreeNodeKind::File && is_regular_file_no_follow(p)) {
        scopes.push_back(*relative);
        continue;
      }
      const auto slash = relative->find_last_of('/');
      // No slash means the parent is the root itself, so the scope would be the whole working copy
      // anyway.
      if (slash == std::string::npos) {
        whole = true;
        return;
      }
      // Repeats are kept: two files deleted from "src" put "src" in the list twice.
      scopes.push_back(relative->substr(0, slash));
    }
  });
  if (!tree_present || whole) return std::nullopt;
  return scopes;
}

std::string rendered_view_text(const std::filesystem::path& root) {
  auto rules = read_view_filter_rules(root);
  return rules ? view_filter_text(*rules) : std::string();
}

// Adds sizes and times to the file nodes of the loaded tree. The paths are copied out first and
// the files are read with no hold on the slot; the results are then written back by path, and the
// tree is published again only if a node took a new value.
asio::awaitable<void> fill_tree_sizes(VosselService& service, const SlicePublisher& publish) {
  VosselState& state = service.state();
  std::vector<std::pair<std::string, std::string>> files;
  const std::string root = service.root().native();
  const bool present = state.tree.with_value([&](const ArenaTree& tree) {
    for (const git_service::TreeNode& n : tree.nodes)
      if (n.kind == git::TreeNodeKind::File)
        files.emplace_back(n.path, n.absolute_path.value_or(git::join_absolute_path(root, n.path)));
  });
  if (!present) co_return;
  std::vector<StatResult> stats;
  try {
    // The lambda and the list it refers to live in this coroutine's frame, which stays alive
    // because the spawned work is awaited before anything returns.
    auto run = [&]() -> asio::awaitable<std::vector<StatResult>> { co_return parallel_stat(files); };
    auto done = co_await asio::co_spawn(background_stat_pool(), run(), asio::use_awaitable);
    stats = std::move(done);
  } catch (const std::exception&) {
    // Sizes are an extra: when reading them throws, the tree stays as it was already published.
    co_return;
  }
  const bool changed = state.tree.modify_if([&](ArenaTree& tree) {
    bool any = false;
    // A negative time is skipped before the cast, which would turn it into a huge unsigned number.
    for (const StatResult& s : stats)
      if (s.mtime_ms >= 0 &&
          git_service::arena_tree_set_file_stat(tree, s.path, s.size, static_cast<std::uint64_t>(s.mtime_ms)))
        any = true;
    // Once for all files and under the same modification, so readers do not see new file sizes
    // beside old folder totals.
    if (any) git_service::arena_tree_aggregate_folders(tree);
    return any;
  });
  if (changed) publish(SliceKind::Tree);
}

// Engine calls block the thread they run on: the background load's listing
// and status have threads of their own, so that they run side by side and
// beside the opener's snapshot read.
asio::thread_pool& background_status_pool() {
  static asio::thread_pool pool(2);
  return pool;
}

asio::thread_pool& background_listing_pool() {
  static asio::thread_pool pool(2);
  return pool;
}

// Waiting for an early read blocks a thread too, but never the load's own.
asio::thread_pool& early_read_wait_pool() {
  static asio::thread_pool pool(2);
  return pool;
}

// Takes the shared pointers by value: they stay in the coroutine's frame and keep both objects
// alive while the read uses them by reference on a pool thread.
asio::awaitable<std::expected<ChangesStatusRead, vcs::VcsError>> status_of(std::shared_ptr<VosselService> service,
                                                                         std::shared_ptr<VosselLoadProviders> providers) {
  auto read = vossel_service::read_changes_status(*service, *providers, true);
  co_return co_await std::move(read);
}

asio::awaitable<std::expected<TreeListingRead, vcs::VcsError>> listing_of(
    std::shared_ptr<VosselService> service, std::shared_ptr<VosselLoadProviders> providers, std::uint64_t ticket) {
  auto read = vossel_service::read_tree_listing(*service, *providers, ticket);
  co_return co_await std::move(read);
}

template <class T>
asio::awaitable<T> wait_for_future(std::shared_ptr<std::future<T>> pending) {
  // get() blocks its thread until the read ends, and throws here whatever the read threw. That is
  // why await_future runs it on the waiting pool.
  co_return pending->get();
}

template <class T>
asio::awaitable<T> await_future(std::future<T> pending) {
  // A future can only be moved, so it is put behind a shared pointer that the waiting coroutine
  // holds until it has the result.
  auto shared = std::make_shared<std::future<T>>(std::move(pending));
  auto waiting = asio::co_spawn(early_read_wait_pool(), wait_for_future(std::move(shared)), asio::use_awaitable);
  co_return co_await std::move(waiting);
}

// Publishes a tree that was noted as loaded without reading again; otherwise takes the listing,
// stores it and publishes. A failed load is written to stderr and gives false, but an exception
// from `publish` passes through to the caller.
asio::awaitable<bool> take_and_publish_tree(std::shared_ptr<EarlyEngineReads> early, std::shared_ptr<VosselService> service,
                                            SlicePublisher publish) {
  if (early->tree_loaded()) {
    publish(SliceKind::Tree);
    co_return true;
  }
  auto listed = co_await early->take_listing();
  std::expected<void, vcs::VcsError> tree;
  if (listed) {
    auto finishing = finish_tree_load(*service, std::move(*listed));
    tree = co_await std::move(finishing);
  } else {
    tree = std::unexpected(std::move(listed.error()));
  }
  if (tree)
    publish(SliceKind::Tree);
  else
    write_error_line("background vossel load_tree failed: " + tree.error().display());
  co_return tree.has_value();
}

}  // namespace

asio::awaitable<std::expected<void, vcs::VcsError>> load_branch_list(VosselService& service,
                                                                     VosselLoadProviders& providers) {
  co_return co_await providers.reload_branches(service);
}

// Lets one branch load run at a time. A caller that waited behind a successful load finds it
// recent and returns success at once; one that waited behind a failed load makes its own attempt.
// A turn that cannot be had is reported as Cancelled.
asio::awaitable<std::expected<void, vcs::VcsError>> BranchLoadGate::load_branches(VosselService& service,
                                                                                  VosselLoadProviders& providers) {
  auto turn = co_await turn_.lock();
  if (!turn) co_return std::unexpected(vcs::VcsError(vcs::vcs_errors::Cancelled{}));
  if (finished_ && std::chrono::steady_clock::now() - *finished_ < kBranchLoadSpacing)
    co_return std::expected<void, vcs::VcsError>{};
  auto loaded = co_await load_branch_list(service, providers);
  // Only a load that worked may stand in for the next one; a failure must
  // reach the next caller too.
  if (loaded) finished_ = std::chrono::steady_clock::now();
  co_return loaded;
}

EarlyEngineReads::EarlyEngineReads(std::shared_ptr<VosselService> service, std::shared_ptr<VosselLoadProviders> providers)
    : service_(std::move(service)), providers_(std::move(providers)) {}

// Starts status and listing side by side and returns without waiting. The tree's load ticket is
// drawn here, before the listing starts, and goes with it. A read that nobody takes still runs to
// its end on its pool.
std::shared_ptr<EarlyEngineReads> EarlyEngineReads::start(std::shared_ptr<VosselService> service,
                                                          std::shared_ptr<VosselLoadProviders> providers) {
  std::shared_ptr<EarlyEngineReads> reads(new EarlyEngineReads(service, providers));
  const std::uint64_t ticket = service->state().tree.begin_load();
  // These two calls only build the coroutines; asio runs nothing of them until co_spawn below.
  auto status = status_of(service, providers);
  auto listing = listing_of(service, providers, ticket);
  std::lock_guard lock(reads->mutex_);
  reads->status_ = asio::co_spawn(background_status_pool(), std::move(status), asio::use_future);
  reads->listing_ = asio::co_spawn(background_listing_pool(), std::move(listing), asio::use_future);
  return reads;
}

// Leaves the listing unset, so the tree must either be announced with note_tree_loaded or be
// listed afresh by take_listing.
std::shared_ptr<EarlyEngineReads> EarlyEngineReads::start_status(std::shared_ptr<VosselService> service,
                                                                 std::shared_ptr<VosselLoadProviders> providers) {
  std::shared_ptr<EarlyEngineReads> reads(new EarlyEngineReads(service, providers));
  auto status = status_of(service, providers);
  std::lock_guard lock(reads->mutex_);
  reads->status_ = asio::co_spawn(background_status_pool(), std::move(status), asio::use_future);
  return reads;
}

// Has to be called before run_background_loads looks at the flag, which it does once, at its
// start; a later call does not stop the listing.
void EarlyEngineReads::note_tree_loaded() {
  std::lock_guard lock(mutex_);
  tree_loaded_ = true;
}

bool EarlyEngineReads::tree_loaded() {
  std::lock_guard lock(mutex_);
  return tree_loaded_;
}

asio::awaitable<std::expected<TreeListingRead, vcs::VcsError>> EarlyEngineReads::take_listing() {
  std::optional<std::future<std::expected<TreeListingRead, vcs::VcsError>>> pending;
  {
    std::lock_guard lock(mutex_);
    // The swap hands the future to one caller, since get() works only once; a second caller finds
    // nothing and reads afresh. The lock ends before any co_await, because a coroutine may resume
    // on another thread and a mutex must be released by the thread that locked it.
    pending.swap(listing_);
  }
  if (!pending) {
    // A late listing draws its own ticket and is awaited directly, while a late status in
    // take_status is spawned on the status pool.
    auto fresh = read_tree_listing(*service_, *providers_, service_->state().tree.begin_load());
    co_return co_await std::move(fresh);
  }
  auto waiting = await_future(std::move(*pending));
  co_return co_await std::move(waiting);
}

asio::awaitable<std::expected<ChangesStatusRead, vcs::VcsError>> EarlyEngineReads::take_status() {
  std::optional<std::future<std::expected<ChangesStatusRead, vcs::VcsError>>> pending;
  {
    std::lock_guard lock(mutex_);
    pending.swap(status_);
  }
  if (!pending) {
    auto fresh = asio::co_spawn(background_status_pool(), status_of(service_, providers_), asio::use_awaitable);
    co_return co_await std::move(fresh);
  }
  auto waiting = await_future(std::move(*pending));
  co_return co_await std::move(waiting);
}

// Publishes Tree, Changes, PullState, History and Branches in that order. A failed tree, history
// or branch load is written to stderr and skipped; a failed changes load ends the run, so history,
// branches and sizes are not loaded either.
asio::awaitable<void> run_background_loads(std::shared_ptr<VosselService> service,
                                           std::shared_ptr<VosselLoadProviders> providers, SlicePublisher publish,
                                           std::shared_ptr<EarlyEngineReads> early) {
  // The changes load's status is read while the tree is listed; the slices
  // are still published tree first.
  if (!early) early = EarlyEngineReads::start(service, providers);
  // The early reads run on pools of their own already: only the waits for
  // them are taken one after the other. Not as the two sides of an asio
  // group: when one side throws (a window that cannot take a publication)
  // the group stops the other from the throwing thread, reaching into that
  // side's waits while they resume on another pool's thread and freeing
  // handlers the stop is still calling. A throw still goes on only once the
  // status read has ended.
  std::exception_ptr thrown;
  try {
    auto tree = take_and_publish_tree(early, service, publish);
    (void)co_await std::move(tree);
  } catch (...) {
    thrown = std::current_exception();
  }
  std::optional<std::expected<ChangesStatusRead, vcs::VcsError>> read;
  try {
    auto taking = early->take_status();
    read.emplace(co_await std::move(taking));
  } catch (...) {
    // The first exception is the one passed on; a later one from the status read is dropped.
    if (!thrown) thrown = std::current_exception();
  }
  if (thrown) std::rethrow_exception(thrown);
  // `read` holds a value here: either it was filled above or the exception that prevented it has
  // just been rethrown.
  std::expected<ChangesStatusRead, vcs::VcsError> status = std::move(*read);
  std::expected<void, vcs::VcsError> changes;
  if (status) {
    auto finishing = vossel_service::finish_changes_load(*service, *providers, std::move(*status));
    changes = co_await std::move(finishing);
  } else {
    changes = std::unexpected(std::move(status.error()));
  }
  if (!changes) {
    write_error_line("background vossel load_changes failed: " + changes.error().display());
    co_return;
  }
  publish(SliceKind::Changes);
  publish(SliceKind::PullState);
  auto history = co_await load_history(*service, *providers);
  if (history)
    publish(SliceKind::History);
  else
    write_error_line("background vossel load_history failed: " + history.error().display());
  auto branches = co_await load_branch_list(*service, *providers);
  if (branches)
    publish(SliceKind::Branches);
  else
    write_error_line("background vossel load_branches failed: " + branches.error().display());
  // Last because it reads every file of the tree from disk; it may publish Tree a second time, now
  // with sizes.
  co_await fill_tree_sizes(*service, publish);
}

asio::awaitable<void> refresh_after_fs_events(std::shared_ptr<VosselService> service,
                                              std::shared_ptr<VosselLoadProviders> providers,
                                              std::shared_ptr<BranchLoadGate> gate, WatcherBatch batch,
                                              SlicePublisher publish) {
  VosselState& state = service->state();
  // Structure, view text and head are all taken before the first load, since the loads replace the
  // state they are compared with.
  const bool structure = structure_changed(state, batch);
  const bool view = rendered_view_text(service->root()) != state.view_text();
  const auto before = head_record(state);
  std::vector<SliceKind> slices{SliceKind::Changes, SliceKind::PullState};
  auto fail = [](const vcs::VcsError& e) { write_error_line("vossel watcher: refresh failed: " + e.display()); };

  std::optional<std::vector<std::string>> scopes;
  if (!structure && !view) scopes = watcher_scopes(state, batch);
  std::expected<void, vcs::VcsError> changes;
  if (scopes) {
    // A copy, because `scopes` is tested again below to tell whether the first load was a partial
    // one.
    std::vector<std::string> paths = *scopes;
    auto loading = load_changes_in_scopes(*service, *providers, std::move(paths));
    changes = co_await std::move(loading);
  } else {
    changes = co_await vossel_service::load_changes(*service, *providers, true);
  }
  if (!changes) {
    fail(changes.error());
    co_return;
  }
  const auto after = head_record(state);
  // With no branch record before, nothing counts as a move. Going from revision 12 to 13 on one
  // branch does, and so does a record that is gone afterwards.
  const bool head_moved = before && (!after || *after != *before);
  if (head_moved && scopes) {
    // Another revision on disk: the paths outside the batch changed too.
    auto whole = co_await vossel_service::load_changes(*service, *providers, true);
    if (!whole) {
      fail(whole.error());
      co_return;
    }
  }
  if (structure || view || head_moved) {
    auto tree = co_await load_tree(*service, *providers);
    if (!tree) {
      fail(tree.error());
      co_return;
    }
    slices.push_back(SliceKind::Tree);
    if (view) slices.push_back(SliceKind::Sparse);
  }
  if (head_moved) {
    auto history = co_await load_history(*service, *providers);
    if (!history) {
      fail(history.error());
      co_return;
    }
    // The gate keeps a burst of head moves from listing branches each time. A failure here is only
    // logged and both slices are still published, unlike the loads above, which end the refresh.
    auto branches = co_await gate->load_branches(*service, *providers);
    if (!branches)
      logging::log(logging::Level::Warn, "app", "vossel: load_branches after an external head move failed",
                   {{"repo", service->root().string()}, {"error", branches.error().display()}});
    slices.push_back(SliceKind::History);
    slices.push_back(SliceKind::Branches);
  }
  // Publishing waits until the loads are done, so a refresh that gave up on the way has announced
  // nothing.
  for (SliceKind s : slices) publish(s);
}

}  // namespace tw2::vossel_service
