/*
 * Visits the node tree of a revision in parallel, either to queue its files for cloning or to
 * count its directories. Work moves as items, each naming the first node of a sibling chain or a
 * single dependency node, and an item goes to the one worker that has loaded the node's block. The
 * walk counts items that are submitted and not yet released; when the count returns to zero, or
 * the walk halts, the worker queues are dropped and the waiter wakes. A link opens another tree
 * and walks it as a nested walk that feeds the same file queue. Callers submit a root first and
 * wait afterwards, since a walk with nothing outstanding counts as finished.
 */
#include "vossel/clone/clone_walk.hpp"

#include "clone_failure_log.hpp"

#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <exception>
#include <random>
#include <system_error>

#include "vossel/base/log_sink.hpp"
#include "vossel/filter/filter_admits.hpp"
#include "vossel/path/parse_path.hpp"
#include "vossel/working_copy/fs/provider_paths.hpp"
#include "vossel/state/task_group.hpp"
#include "vossel/state/walk_support.hpp"
#include "vossel/storage/engine_events.hpp"
#include "vossel/storage/execution_context.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::clone {

namespace {

using working_copy::PathKind;

std::size_t walk_shard_of(std::uint64_t block) {
  // Keyed per process, so no input can pile every block onto one shard.
  static const std::uint64_t key = [] {
    // Two draws fill the 64 bits of the key. The final `| 1` makes it odd, so multiplying by it
    // modulo 2^64 maps different blocks to different products.
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32 | device()) | 1;
  }();
  // The constant is added before the multiplication so that block 0 depends on the key too: 0 *
  // key would be 0 in each process.
  std::uint64_t h = (block + 0x9E3779B97F4A7C15ull) * key;
  // The low bits of a product depend only on the low bits of its factors, so the high half is
  // folded down before the modulo picks a shard.
  h ^= h >> 29;
  return static_cast<std::size_t>(h % kWorkerMapShards);
}

bool walk_is_dry_run() {
  // Code that runs without an execution context counts as a real run, not a dry one.
  auto context = storage::try_current_execution_context();
  return context && context->dry_run;
}

std::string walk_join_path(const std::string& folder, std::string_view name) {
  // An empty folder is the root, whose children get no leading slash: "" and "art" give "art",
  // while "art" and "logo.svg" give "art/logo.svg".
  if (folder.empty()) return std::string(name);
  std::string out;
  out.reserve(folder.size() + 1 + name.size());
  out += folder;
  out += '/';
  out += name;
  return out;
}

// The stop that cancellation makes: halted without an error.
bool walk_cancelled(CloneTreeWalk& walk) {
  if (!walk.cancel.is_cancelled()) return false;
  // No error is recorded, so wait_for_clone_tree_walk returns success for a cancelled walk; a
  // caller that must tell the two apart has to ask the token. If a failure halted the walk
  // earlier, its error stays in place.
  walk.halted.store(true);
  walk.clear_workers();
  walk.ended.notify_waiters();
  return true;
}

// The flag is read first, so a walk that has already halted does not clear its workers and wake
// its waiters again on each call.
bool walk_stopping(CloneTreeWalk& walk) { return walk.halted.load() || walk_cancelled(walk); }

// Completion of a spawned walk task. One that threw never releases its
// items, so the walk would wait for them forever; it fails the walk instead.
auto fail_walk_if_thrown(SharedCloneTreeWalk walk) {
  // The handler owns a reference to the walk, which therefore outlives the task it reports on. The
  // text of the exception goes to the log alone; the walk's caller gets the general message.
  return [walk = std::move(walk)](std::exception_ptr thrown) {
    if (!thrown) return;
    CloneError error = CloneError::internal("Recursion task failed");
    detail::log_clone_task_failure(error, state::task_fault_text(thrown));
    fail_clone_tree_walk(*walk, std::move(error));
  };
}

// A failure a clone walk meets itself (a folder it cannot make, a block it
// cannot read) gets the error line a file's or a link's gets: once the walk
// has failed, a later one is dropped and would leave no trace otherwise. A
// count walk writes nothing and leaves its failure to its caller.
void fail_walk_logged(CloneTreeWalk& walk, CloneError error) {
  // Logged before the error is moved into the walk on the next line.
  if (std::holds_alternative<CloneMode>(walk.mode)) detail::log_clone_task_failure(error);
  fail_clone_tree_walk(walk, std::move(error));
}

// Waits for room in a worker's queue; an item the closed queue refuses is
// released, since nobody will visit it.
asio::awaitable<void> send_walk_item_later(SharedCloneTreeWalk walk, CloneTreeWalk::WorkerQueue queue, CloneWalkItem item) {
  // The item was counted in `outstanding` by submit_clone_walk_item before this task was spawned.
  // Delivered, it is released by the worker; refused, it has to be released here or the count
  // would never reach zero.
  auto refused = co_await queue.send(std::move(item));
  if (refused) release_clone_walk_item(*walk);
}

// A folder another task made meanwhile is as good as one made here. A tree
// folder fails with its path alone; a link's folder keeps the provider's
// failure (a refused permission stays one) under the same frame.
asio::awaitable<CloneResult<void>> create_clone_directory(const std::shared_ptr<working_copy::FilesystemOperation>& operation,
                                                          const std::string& path, bool keep_failure = false) {
  auto value = path::vossel_path_value_from_str(path);
  // The folder is attempted first and looked up only on failure. Checking first would leave a gap
  // in which another task could make it. `created` keeps the original failure for the error built
  // below.
  auto created = co_await working_copy::provider_path_io_operation(operation, value);
  if (created) co_return CloneResult<void>{};
  auto there = co_await working_copy::provider_path_metadata(operation, value);
  if (there && there->kind == PathKind::Directory) co_return CloneResult<void>{};
  if (keep_failure)
    co_return std::unexpected(CloneError(std::move(created).error()).context("Failed to create directory " + path));
  co_return std::unexpected(CloneError::internal("Failed to create directory " + path));
}

// Declared ahead because the two call each other in a circle: a chain starts a link task, which
// runs a nested walk, which visits chains again.
void start_clone_link_task(const SharedCloneTreeWalk& parent, const state::Node& link,
                           std::string path, CloneMode mode);

// Hands the file to the materializer; false (walk failed) when it has gone.
asio::awaitable<bool> queue_clone_file(CloneTreeWalk& walk, const CloneMode& mode, FileQueueSender& files,
                                       const state::PathValue& path, const state::Node& node) {
  // The counters go up before the entry can reach the receiver, so a file being worked on is
  // already part of the queued totals. They are plain tallies that order no other memory, hence
  // the relaxed additions.
  mode.progress->files_queued.fetch_add(1, std::memory_order_relaxed);
  mode.progress->bytes_queued.fetch_add(node.size, std::memory_order_relaxed);
  CloneFileEntry entry{path, node, walk.access->read_context()};
  auto refused = co_await files.send(std::move(entry));
  if (!refused) co_return true;
  fail_clone_tree_walk(walk, CloneError::internal("Recursion task failed"));
  co_return false;
}

// Payload of kDependencyEvent. `source` is the path of the item whose dependencies were read and
// `target` the path of one of them; `tags` holds all tags of the entry, not just the ones that
// matched the wanted set.
struct DependencyDiscoveredEvent {
  storage::EventText source;
  storage::EventText target;
  std::vector<storage::EventText> tags;
};

// Visits one node rather than a chain. In a dependency item `first_node` is the node itself and
// `parent_path` is that node's own path, unlike in a tree item, where the path belongs to the
// folder above the chain.
asio::awaitable<void> visit_dependency_item(const SharedCloneTreeWalk& walk, const state::NodeBlock& block,
                                            FileQueueSender& files, CloneWalkItem& item) {
  auto* mode = std::get_if<CloneMode>(&walk->mode);
  if (!mode) {
    fail_walk_logged(*walk, CloneError::internal("Dependency discovery runs only for a clone"));
    co_return;
  }
  DependencyContext& dependency = *item.dependency;
  const state::Node node = block.read_node(state::slot_of(item.first_node));
  const state::PathValue path = path::vossel_path_value_from_str(item.parent_path);
  std::uint8_t decision = filter::kFilterAdmitted;
  // Dependencies are checked against the ignore and view sets, while the tree walk in
  // visit_clone_chain asks for the view set alone.
  if (walk->filter) {
    decision = filter::filter_admits_path(*walk->filter, item.matcher, path, node.is_directory(),
                                          filter::kFilterIgnoreSet | filter::kFilterViewSet, true)
                   .decision;
  }
  // A node the filter rejects is only left unqueued; control still goes on to its dependencies, so
  // an admitted file behind a rejected one is reached. A directory is not queued either, yet its
  // dependencies are followed.
  if (decision != filter::kFilterAdmitted) {
    filter::emit_path_event(path, decision);
  } else if (node.is_file()) {
    const bool queued = co_await queue_clone_file(*walk, *mode, files, path, node);
    if (!queued) co_return;
  }
  if (!dependency.recursive) co_return;
  // A limit of 0 means no limit, and a negative depth is not checked. With a limit of 2, an item
  // at depth 1 submits its dependencies at depth 2, and those queue their own file and stop here.
  if (dependency.depth_limit != 0 && item.depth >= 0 && static_cast<std::uint32_t>(item.depth) >= dependency.depth_limit)
    co_return;
  if (!dependency.read_dependencies) co_return;
  auto entries = co_await dependency.read_dependencies(*walk->state, *walk->access, item.first_node);
  if (!entries) {
    fail_walk_logged(*walk, std::move(entries).error());
    co_return;
  }
  const bool dry_run = walk_is_dry_run();
  for (const DependencyEntry& entry : *entries) {
    if (walk->halted.load()) co_return;
    // An entry passes when it shares at least one tag with the wanted set; an empty set lets all
    // entries pass. The test comes before visit(), so a target first met through an untagged entry
    // is not marked and can still be taken through a tagged one later.
    if (!dependency.tags.empty()) {
      bool tagged = false;
      for (const auto& tag : entry.tags)
        for (const auto& wanted : dependency.tags) tagged = tagged || tag == wanted;
      if (!tagged) continue;
    }
    // Marks the target for the whole walk, so dependencies that lead back to each other end here
    // and a target shared by several files is submitted once.
    if (!dependency.visit(entry.target)) continue;
    auto text = co_await state::get_state_node_path(*walk->state, *walk->access, entry.target);
    if (!text) {
      fail_walk_logged(*walk, CloneError(std::move(text).error()).context("Resolving dependency path"));
      co_return;
    }
    // A node other than the root without a path is not under the root
    // (damaged metadata); followed, it would be written at the root's path.
    if (text->empty() && entry.target != state::ROOT_NODE) {
      fail_walk_logged(*walk, CloneError::internal("Dependency target " + std::to_string(entry.target) +
                                                   " is not in the tree")
                                  .context("Resolving dependency path"));
      co_return;
    }
    auto parsed = path::parse_repo_relative_path(*text);
    if (!parsed) {
      fail_walk_logged(*walk, CloneError(std::move(parsed).error()).context("Resolving dependency path"));
      co_return;
    }
    const std::string target_path(path::path_ref_as_str(*parsed));
    DependencyDiscoveredEvent event{storage::EventText::copy(item.parent_path), storage::EventText::copy(target_path), {}};
    for (const auto& tag : entry.tags) event.tags.push_back(storage::EventText::copy(tag));
    storage::emit_engine_event(storage::EngineEvent{kDependencyEvent, std::any(std::move(event))});
    const std::string parent(path::path_ref_as_str(path::vossel_path_value_parent(*parsed)));
    // The folder is made before the item is submitted, so it exists by the time another worker
    // queues the file. An empty parent is the root of the tree and needs nothing.
    if (!parent.empty() && !dry_run) {
      auto made = co_await create_clone_directory(mode->target->operation, parent);
      if (!made) {
        fail_walk_logged(*walk, std::move(made).error().context("Creating parent directory"));
        co_return;
      }
    }
    CloneWalkItem next;
    // The matcher keeps its default, since the target may lie anywhere in the tree and the
    // position of the current item does not apply to it. The context is shared, so the next item
    // uses the same visited set.
    next.first_node = entry.target;
    next.expected_parent = state::INVALID_NODE;
    next.parent_path = target_path;
    next.depth = item.depth < 0 ? 1 : item.depth + 1;
    next.dependency = item.dependency;
    submit_clone_walk_item(walk, std::move(next));
  }
}

// Visits one sibling chain of `block` (see the header); the item is released
// by the caller.
asio::awaitable<void> visit_clone_chain(const SharedCloneTreeWalk& walk, std::uint32_t block_index,
                                        const state::NodeBlock& block, FileQueueSender& files, CloneWalkItem& item) {
  // Dependency items share the workers and queues of the tree walk, and this pointer alone tells
  // the two kinds apart.
  if (item.dependency) {
    co_await visit_dependency_item(walk, block, files, item);
    co_return;
  }
  auto* clone_mode = std::get_if<CloneMode>(&walk->mode);
  auto* count_mode = std::get_if<CountMode>(&walk->mode);
  const bool dry_run = walk_is_dry_run();
  state::NodeId id = item.first_node;
  for (;;) {
    const state::Node node = block.read_node(state::slot_of(id));
    // Each node must name the parent this chain was entered from. `item.cycle` carries the state
    // of the check from node to node and, through the `rest` item below, from block to block. The
    // check runs before a count walk skips files, so damaged links between files are found there
    // too.
    auto parent = state::check_node_parent_matches(node.parent, id, item.expected_parent, item.cycle);
    if (!parent) {
      fail_walk_logged(*walk, CloneError(std::move(parent).error()).context("invalid node hierarchy in revision state"));
      co_return;
    }
    // A count walk visits directories alone, under the same filter.
    if (!count_mode || node.is_directory()) {
      auto name = state::lookup_node_name_in_block(block, state::slot_of(id));
      if (!name) {
        fail_walk_logged(*walk, CloneError(std::move(name).error()).context("Failed to deserialize node name"));
        co_return;
      }
      if (name->empty()) {
        fail_walk_logged(*walk, CloneError::internal("Failed to deserialize node name"));
        co_return;
      }
      std::string path = walk_join_path(item.parent_path, *name);
      const state::PathValue value = path::vossel_path_value_from_str(path);
      // Without a filter the node is admitted and its children inherit the position of this item
      // unchanged.
      filter::FilterStep step{item.matcher, filter::kFilterAdmitted};
      if (walk->filter)
        step = filter::filter_admits_path(*walk->filter, item.matcher, value, node.is_directory(), filter::kFilterViewSet,
                                          true);
      if (step.decision != filter::kFilterAdmitted) {
        filter::emit_path_event(value, step.decision);
      } else if (count_mode) {
        count_mode->visited_directories->fetch_add(1, std::memory_order_relaxed);
        // The depth is that of this chain, and descent needs it to be below the limit. With a
        // limit of 1, a chain at depth 1 has its directories counted but their children are not
        // submitted. A negative depth stops the descent here, whereas a clone walk carries -1 down
        // as it is.
        if (!state::is_no_node(node.child) && item.depth >= 0 &&
            static_cast<std::uint32_t>(item.depth) < count_mode->depth_limit) {
          CloneWalkItem child;
          child.first_node = node.child;
          child.expected_parent = id;
          child.parent_path = std::move(path);
          child.matcher = step.position;
          child.depth = item.depth + 1;
          submit_clone_walk_item(walk, std::move(child));
        }
      } else {
        // A folder outside the view is entered only because something below it may be in view, so
        // it does not count as content of its parent.
        if (!step.position.outside_view) item.content_seen = true;
        if (node.is_file()) {
          const bool queued = co_await queue_clone_file(*walk, *clone_mode, files, value, node);
          if (!queued) co_return;
        } else if (node.is_link()) {
          if (walk->halted.load()) co_return;
          // The link task is no queue item but is counted like one and releases itself at its end.
          // Counting it before it is spawned keeps the walk from looking complete in between.
          walk->outstanding.fetch_add(1);
          start_clone_link_task(walk, node, std::move(path),
                                CloneMode{clone_mode->target, clone_mode->progress, walk->file_sender()});
        } else {
          const bool passing_through = step.position.outside_view;
          if (dry_run && !passing_through && base::log_enabled(base::kLogWarn))
            base::emit_vossel_log_message(base::kLogWarn, kCloneLogTarget, path);
          // A folder with children is not made at this point. If something in it is in view the
          // chain marks content as seen; otherwise the worker that reaches the end of the chain
          // makes the folder.
          if (!state::is_no_node(node.child)) {
            CloneWalkItem child;
            child.first_node = node.child;
            child.expected_parent = id;
            child.parent_path = std::move(path);
            child.matcher = step.position;
            child.depth = item.depth < 0 ? -1 : item.depth + 1;
            submit_clone_walk_item(walk, std::move(child));
          } else if (!dry_run && !passing_through) {
            auto made = co_await create_clone_directory(clone_mode->target->operation, path);
            if (!made) {
              fail_walk_logged(*walk, std::move(made).error());
              co_return;
            }
          }
        }
      }
    }
    const state::NodeId sibling = node.sibling;
    if (state::is_no_node(sibling)) break;
    // Siblings in the same block are read in this loop without going through a queue. For a chain
    // A, B in block 3 and C in block 7, A and B are visited here and C is handed to the worker of
    // block 7.
    if (state::block_index_of(sibling) == block_index) {
      id = sibling;
      continue;
    }
    CloneWalkItem rest;
    rest.first_node = sibling;
    rest.expected_parent = item.expected_parent;
    rest.parent_path = item.parent_path;
    rest.matcher = item.matcher;
    rest.depth = item.depth;
    // Whoever reaches the end of the chain decides whether the folder was left empty, so it has to
    // know what earlier blocks saw: with A in view and C filtered out, the worker of C must not
    // treat the folder as empty.
    rest.content_seen = item.content_seen;
    rest.cycle = item.cycle;
    submit_clone_walk_item(walk, std::move(rest));
    co_return;
  }
  // The chain ended here: a folder in view whose children were all left out
  // still exists on disk, empty.
  if (clone_mode && !item.content_seen && !item.parent_path.empty() && !item.matcher.outside_view && !dry_run) {
    auto made = co_await create_clone_directory(clone_mode->target->operation, item.parent_path);
    if (!made) fail_walk_logged(*walk, std::move(made).error());
  }
}

// Returns a block-load permit however the load ends.
struct BlockLoadPermit {
  // Null when no permit is held. release() clears it, so an early release followed by the
  // destructor returns the permit once.
  std::shared_ptr<PermitSemaphore> semaphore;
  void release() {
    if (semaphore) semaphore->release();
    semaphore.reset();
  }
  ~BlockLoadPermit() { release(); }
};

// The single worker of one block: it loads the block once and then serves chains until the queue
// closes. Its arguments are taken by value because it is spawned detached and outlives the call
// that started it.
asio::awaitable<void> run_block_worker(SharedCloneTreeWalk walk, std::uint32_t block_index,
                                       storage::ChannelReceiver<CloneWalkItem> queue, FileQueueSender files) {
  BlockLoadPermit permit;
  if (auto* count = std::get_if<CountMode>(&walk->mode); count && count->block_loads) {
    if (!co_await count->block_loads->acquire()) co_return;
    permit.semaphore = count->block_loads;
  }
  if (walk_stopping(*walk)) co_return;
  auto loaded = co_await state::get_state_node_block_with_names(*walk->state, *walk->access, block_index);
  // The permit limits loads, not visits. Kept through the loop below, it would block other loads
  // for as long as this worker waits for items.
  permit.release();
  if (!loaded) {
    fail_walk_logged(*walk, CloneError(std::move(loaded).error()).context("Failed to deserialize revision state node block"));
    co_return;
  }
  if (auto* count = std::get_if<CountMode>(&walk->mode)) count->loaded_blocks->fetch_add(1, std::memory_order_relaxed);
  const state::SharedNodeBlock block = *loaded;
  for (;;) {
    // Yields nothing once clear_workers has dropped the stored sender and the remaining copies are
    // gone; that is how a worker ends.
    auto item = co_await queue.receive();
    if (!item) break;
    // After a halt the queued items are still taken out and released, just not visited. The
    // release follows the visit, so whatever the visit submitted is already counted and the total
    // cannot touch zero while work remains.
    if (!walk->halted.load()) co_await visit_clone_chain(walk, block_index, *block, files, *item);
    release_clone_walk_item(*walk);
  }
}

// `walked`: set once the linked tree's own walk runs, whose failures are
// logged where they arise.
asio::awaitable<CloneResult<void>> clone_linked_tree(SharedCloneTreeWalk parent, state::Node link,
                                                     std::string path, CloneMode mode, bool& walked) {
  const state::LinkedStateRef linked = state::linked_state_of(link);
  const std::string id_text = state::hex_lower(linked.repository);
  // Links that lead back into each other would otherwise nest without end.
  if (parent->link_depth >= state::kMaxLinkDepth)
    co_return std::unexpected(CloneError::make(error_set::InvalidPath{
        "more than " + std::to_string(state::kMaxLinkDepth) + " links at " + path}));
  if (base::log_enabled(base::kLogInfo))
    base::emit_vossel_log_message(base::kLogInfo, kCloneLogTarget,
                                  "Resolve link " + id_text + " node " + std::to_string(link.child));
  auto opened = co_await state::open_linked_state(mode.target->open_link, link);
  if (!opened) {
    // No access to the linked repository is still content missing: the
    // clone fails rather than report success without it.
    const auto& why = opened.error();
    // Decided while the error is still in `opened`: `why` refers into it, and the error is moved
    // out below.
    const bool unreachable = why.is<error_set::Disconnected>() || why.is<error_set::NotAuthorized>() ||
                             why.is<error_set::NotAuthenticated>() || why.is<error_set::NoRemote>() ||
                             why.is<error_set::NotConnected>();
    if (unreachable && base::log_enabled(base::kLogInfo))
      base::emit_vossel_log_message(base::kLogInfo, kCloneLogTarget,
                                    "Failed connecting to link remote storage, assume no access rights");
    CloneError failed(std::move(opened).error());
    // Reached, but the pinned state would not load.
    if (!unreachable) failed = std::move(failed).context("Failed to load revision state");
    co_return std::unexpected(std::move(failed).context("Failed to load linked repository " + id_text + " for link " + path));
  }
  if (base::log_enabled(base::kLogWarn))
    base::emit_vossel_log_message(base::kLogWarn, kCloneLogTarget, "Clone link " + id_text + " in " + path);
  if (!walk_is_dry_run()) {
    const std::uint64_t key = parent_folder_key(path);
    // The lookup and the insertion are separate, with no lock held while the folder is made. Two
    // tasks may both find the key absent; the second then meets an existing folder, which
    // create_clone_directory accepts. The key is stored only after success.
    if (!mode.target->link_directories->contains(key)) {
      auto made = co_await create_clone_directory(mode.target->operation, path, /*keep_failure=*/true);
      if (!made) co_return std::unexpected(std::move(made).error());
      mode.target->link_directories->insert(key);
    }
  }
  filter::FilterPosition matcher;
  // The nested tree is filtered by its place in the parent tree, so the link's path is matched as
  // a directory and its position becomes the starting point for the nodes below.
  if (parent->filter)
    matcher = filter::filter_admits_path(*parent->filter, {}, path::vossel_path_value_from_str(path), true,
                                         filter::kFilterViewSet, true)
                  .position;
  // `mode` is moved away here, so its target must not be used afterwards. The nested walk shares
  // the cancel token, so one cancellation stops both.
  auto nested = new_clone_tree_walk(parent->executor, opened->state, opened->access, parent->filter, std::move(mode),
                                    parent->cancel);
  nested->link_depth = parent->link_depth + 1;
  // The link places the node it names at its path, not always the linked root.
  const state::NodeId start = link.child == state::INVALID_NODE ? state::ROOT_NODE : link.child;
  auto submitted = co_await submit_clone_walk_root(nested, path, matcher, 1, start);
  if (!submitted) {
    fail_clone_tree_walk(*nested, CloneError::internal("link root unreadable"));
    // Returns the read failure itself rather than the text used to halt the nested walk. `walked`
    // is still false, so run_clone_link_task logs it.
    co_return submitted;
  }
  walked = true;
  co_return co_await wait_for_clone_tree_walk(nested);
}

asio::awaitable<void> run_clone_link_task(SharedCloneTreeWalk parent, state::Node link,
                                          std::string path, CloneMode mode) {
  bool walked = false;
  auto done = co_await clone_linked_tree(parent, link, std::move(path), std::move(mode), walked);
  // Logged here: once the walk has failed, a later link's failure is dropped.
  if (!done) {
    if (!walked) detail::log_clone_task_failure(done.error());
    fail_clone_tree_walk(*parent, std::move(done).error());
  }
  // Released last: the failure has halted the parent by then, so a waiter that sees the count at
  // zero also sees the error.
  release_clone_walk_item(*parent);
}

void start_clone_link_task(const SharedCloneTreeWalk& parent, const state::Node& link,
                           std::string path, CloneMode mode) {
  asio::co_spawn(parent->executor, run_clone_link_task(parent, link, std::move(path), std::move(mode)),
                 fail_walk_if_thrown(parent));
}

}  // namespace

bool LinkDirectorySet::contains(std::uint64_t key) const {
  std::lock_guard guard(lock_);
  return keys_.contains(key);
}

void LinkDirectorySet::insert(std::uint64_t key) {
  std::lock_guard guard(lock_);
  keys_.insert(key);
}

bool DependencyContext::visit(state::NodeId target) {
  std::lock_guard guard(lock_);
  // True for the first caller with this target and false for later ones, also when two workers ask
  // at once.
  return visited_.insert(target).second;
}

CloneTreeWalk::CloneTreeWalk(asio::any_io_executor executor_value, state::SharedState state_value,
                             std::shared_ptr<const state::StoreAccess> access_value,
                             std::shared_ptr<const filter::RepositoryFilter> filter_value,
                             std::variant<CloneMode, CountMode> mode_value, base::CancelToken cancel_value)
    : executor(std::move(executor_value)),
      state(std::move(state_value)),
      access(std::move(access_value)),
      filter(std::move(filter_value)),
      mode(std::move(mode_value)),
      cancel(std::move(cancel_value)) {}

std::optional<CloneError> CloneTreeWalk::first_error() const {
  std::lock_guard guard(error_lock_);
  return first_error_;
}

bool CloneTreeWalk::halt_with_error(CloneError error) {
  std::lock_guard guard(error_lock_);
  bool expected = false;
  // Only the first stop wins; a later error is dropped, also after a cancellation. The flag is
  // raised while the lock is held, so a reader that sees it and then calls first_error() waits
  // until the error has been stored.
  if (!halted.compare_exchange_strong(expected, true)) return false;
  first_error_.emplace(std::move(error));
  return true;
}

// Breaks the ring that keeps a walk alive: the walk holds the senders, and each worker holds the
// walk until its queue closes. Calling it again is harmless because the maps are empty by then.
void CloneTreeWalk::clear_workers() {
  for (Shard& shard : shards) {
    std::unordered_map<std::uint64_t, WorkerQueue> dropped;
    {
      std::unique_lock guard(shard.lock);
      // Swapped out under the lock and destroyed after it, so closing the queues does not run
      // while the shard is locked.
      dropped.swap(shard.workers);
    }
  }
  // The walk's own sender goes too, so the file queue can close once every
  // worker has let go of its copy.
  std::lock_guard guard(files_lock);
  if (auto* clone = std::get_if<CloneMode>(&mode)) clone->files.reset();
}

// Gives an empty sender for a count walk, and for a clone walk whose workers have been cleared.
FileQueueSender CloneTreeWalk::file_sender() {
  std::lock_guard guard(files_lock);
  if (auto* clone = std::get_if<CloneMode>(&mode)) return clone->files;
  return {};
}

SharedCloneTreeWalk new_clone_tree_walk(asio::any_io_executor executor, state::SharedState state,
                                        std::shared_ptr<const state::StoreAccess> access,
                                        std::shared_ptr<const filter::RepositoryFilter> filter,
                                        std::variant<CloneMode, CountMode> mode, base::CancelToken cancel) {
  return std::make_shared<CloneTreeWalk>(std::move(executor), std::move(state), std::move(access), std::move(filter),
                                         std::move(mode), std::move(cancel));
}

void submit_clone_walk_item(const SharedCloneTreeWalk& walk, CloneWalkItem item) {
  if (walk_stopping(*walk)) return;
  // Counted before the item is visible to a worker; otherwise the worker could release it first
  // and end the walk early. An item refused by the check above was never counted and needs no
  // release.
  walk->outstanding.fetch_add(1);
  const std::uint32_t block = state::block_index_of(item.first_node);
  CloneTreeWalk::Shard& shard = walk->shards[walk_shard_of(block)];
  CloneTreeWalk::WorkerQueue queue;
  {
    // Lookup and insertion happen under one lock, so two submitters for the same block cannot
    // start two workers. The sender is copied out and used after the lock is gone.
    std::unique_lock guard(shard.lock);
    auto found = shard.workers.find(block);
    if (found == shard.workers.end()) {
      auto [sender, receiver] = storage::make_bounded_channel<CloneWalkItem>(kWorkerQueueCapacity);
      found = shard.workers.emplace(block, std::move(sender)).first;
      asio::co_spawn(walk->executor, run_block_worker(walk, block, std::move(receiver), walk->file_sender()),
                     fail_walk_if_thrown(walk));
    }
    queue = found->second;
  }
  if (queue.is_closed()) {
    release_clone_walk_item(*walk);
    return;
  }
  auto refused = queue.try_send(std::move(item));
  if (!refused) return;
  // try_send hands the item back both when the queue is full and when it has closed in the
  // meantime. Only the closed case drops the item.
  if (queue.is_closed()) {
    release_clone_walk_item(*walk);
    return;
  }
  // A full queue is waited for in a task of its own, not by the submitter. A worker often submits
  // chains of its own block, and as the only reader of that queue it would wait for itself
  // forever.
  asio::co_spawn(walk->executor, send_walk_item_later(walk, std::move(queue), std::move(*refused)),
                 fail_walk_if_thrown(walk));
}

void release_clone_walk_item(CloneTreeWalk& walk) {
  // fetch_sub returns the value before the subtraction: at 3 two items remain and nothing happens,
  // at 1 this was the last item and the walk ends.
  if (walk.outstanding.fetch_sub(1) != 1) return;
  walk.clear_workers();
  walk.ended.notify_waiters();
}

void fail_clone_tree_walk(CloneTreeWalk& walk, CloneError error) {
  if (!walk.halt_with_error(std::move(error))) return;
  walk.clear_workers();
  walk.ended.notify_waiters();
}

asio::awaitable<CloneResult<void>> wait_for_clone_tree_walk(SharedCloneTreeWalk walk) {
  for (;;) {
    // Registered before the state is read, so a notification that arrives between the checks and
    // the wait is not lost.
    auto registration = walk->ended.register_waiter();
    // Read before the halt: a failure raises it before its item's release,
    // so a walk seen complete here shows any failure that ended it.
    const bool complete = walk->outstanding.load() == 0;
    if (walk->halted.load()) {
      auto error = walk->first_error();
      if (error) co_return std::unexpected(std::move(*error));
      co_return CloneResult<void>{};
    }
    if (complete) {
      // Also covers a walk that never had an item, such as one with an empty root: no release ran
      // there, and the walk's file sender would otherwise keep the file queue open.
      walk->clear_workers();
      co_return CloneResult<void>{};
    }
    const bool woken = co_await walk->ended.wait(registration);
    if (!woken) co_return std::unexpected(CloneError::internal("Recursion task failed"));
  }
}

asio::awaitable<CloneResult<void>> submit_clone_walk_root(const SharedCloneTreeWalk& walk, std::string root_path,
                                                          filter::FilterPosition matcher, std::int32_t depth,
                                                          state::NodeId start) {
  auto root = co_await state::read_state_node(*walk->state, *walk->access, start);
  if (!root)
    co_return std::unexpected(CloneError(std::move(root).error()).context("Failed to deserialize revision state node block"));
  // The start node itself is not visited, only its children. A file or a childless directory
  // therefore submits nothing and succeeds, and the wait that follows returns at once.
  if (!root->is_directory() || state::is_no_node(root->child)) co_return CloneResult<void>{};
  CloneWalkItem item;
  item.first_node = root->child;
  item.expected_parent = start;
  item.parent_path = std::move(root_path);
  item.matcher = matcher;
  item.depth = depth;
  submit_clone_walk_item(walk, std::move(item));
  co_return CloneResult<void>{};
}

}  // namespace vossel::clone
