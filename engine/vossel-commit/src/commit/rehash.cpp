/*
 * Recomputes directory hashes from the bottom up, limited to the staged part of the tree below the
 * root. One call walks a directory's children, starts a task for each staged subdirectory, joins
 * those tasks to complete its records, then hashes the records and writes hash and total size into
 * the directory's node. Records, name buffer and running total belong to that one call; child
 * tasks hand back values, and the parent alone stores them. On the way it checks that earlier
 * commit steps left no deleted, dirty or staged leftovers.
 */
#include "vossel/commit/rehash.hpp"

#include <blake3.h>

#include <algorithm>
#include <asio/this_coro.hpp>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "vossel/base/byte_codec.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/commit/commit_log.hpp"
#include "vossel/commit/weave.hpp"
#include "vossel/state/block_format.hpp"
#include "vossel/state/node_cursor.hpp"
#include "vossel/state/node_slots.hpp"
#include "vossel/state/task_group.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::commit {

namespace {

using state::Node;
using state::NodeId;
using Result = std::expected<void, CommitError>;
using ChildResult = std::expected<RehashedChild, CommitError>;

constexpr const char* kBlockReadFailed = "Failed deserializing state block";
// Records keep name offsets in 32 bits. A buffer of exactly 4294967296 bytes would give an end
// offset that wraps to 0, so reaching the limit is already an error.
constexpr std::uint64_t kNameBufferLimit = std::uint64_t{1} << 32;
// `File`, `Link`, `ExternalNameDeprecated`, `Dirty`: what a committed
// directory keeps of its flags.
constexpr std::uint16_t kKeptFlags = 0xF;

template <class T, class E>
std::expected<T, CommitError> as_commit_error(std::expected<T, E>&& result, std::string_view message) {
  return error_set::add_context<CommitError>(std::move(result), message);
}

CommitError check_failure(std::string message) { return CommitError::internal(std::move(message)); }

// Unpadded, as flags print in every other engine line.
std::string hex_flags(std::uint16_t flags) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kDigits[(flags >> shift) & 0xF]);
  // Drops leading zeros but keeps one digit: 0x0021 gives "0021" and returns "21", while 0 gives
  // "0000", where the search finds nothing and the minimum falls back to index 3, returning "0".
  return out.substr(std::min(out.find_first_not_of('0'), out.size() - 1));
}

// Hash, "-", identity: how a content address is shown everywhere else.
std::string address_text(const state::NodeAddress& address) {
  const std::span<const std::uint8_t> bytes(address);
  return state::hex_lower(bytes.first(32)) + "-" + state::hex_lower(bytes.subspan(32));
}

DirectoryChildRecord record_of(const Node& node, std::uint32_t name_begin, std::uint32_t name_end) {
  DirectoryChildRecord r;
  r.name_hash = node.name_hash;
  r.mode = node.mode;
  r.address = node.address;
  // `child` counts only for links. Other nodes record 0, so that their `child` value cannot change
  // the parent's hash.
  r.link_target = node.is_link() ? node.child : 0;
  r.size = node.size;
  r.name_begin = name_begin;
  r.name_end = name_end;
  return r;
}

// Logs a leftover node at information level with its path.
asio::awaitable<void> log_leftover(const state::StoreAccess& access, state::State& state, const char* what,
                                   NodeId id, const Node& node) {
  // Tested first to spare the path lookup, which is asynchronous work, when the line would not be
  // printed.
  if (!base::log_enabled(base::kLogInfo)) co_return;
  const std::string path = co_await node_path_or_empty(access, state, id);
  VOSSEL_LOG(base::kLogInfo, kCommitLogTarget,
             "Node " + std::to_string(id) + " " + path + " " + what + " flags not cleared 0x" + hex_flags(node.flags) +
                 " address " + address_text(node.address));
}

// Checks one child and records it; a staged directory also gets its task.
asio::awaitable<Result> take_child(const state::StoreAccess& access, state::State& state, NodeId directory,
                                   NodeId id, const Node& node, std::uint32_t name_begin, std::uint32_t name_end,
                                   std::vector<DirectoryChildRecord>& records, std::uint64_t& total,
                                   state::TaskGroup<ChildResult>& tasks) {
  using namespace state::node_flags;
  // Compared with the whole mask, so a node carrying only some of these bits goes on to the checks
  // below. Deletion is tested before dirtiness, and dirtiness before staging, so a staged
  // directory that is also dirty fails and gets no task.
  if ((node.flags & StagedDelete) == StagedDelete) {
    const std::string path = co_await node_path_or_empty(access, state, id);
    VOSSEL_LOG(base::kLogError, kCommitLogTarget,
               "Encountered deleted node " + std::to_string(id) + " when rehashing directory node " +
                   std::to_string(directory) + ": " + path);
    co_return std::unexpected(check_failure("Deleted node remains after nodes were committed"));
  }
  if ((node.flags & Dirty) != 0) {
    co_await log_leftover(access, state, "dirty", id, node);
    co_return std::unexpected(check_failure("Dirty node remain after nodes were committed"));
  }
  const bool staged = (node.flags & Staged) != 0;
  if (staged && node.is_directory()) {
    // The position is handed to the task instead of a pointer, because later push_back calls may
    // move the records in memory.
    const auto index = static_cast<std::uint32_t>(records.size());
    // A placeholder: join_children replaces everything but the name range. The old size is not
    // added to the total here, since the join adds the new one and the directory would count
    // twice.
    records.push_back(record_of(node, name_begin, name_end));
    tasks.spawn(rehash_child_directory(access, state, id, index));
    co_return Result{};
  }
  // Directories left above, so this is a file or link whose staging should have been settled by
  // the commit.
  if (staged) {
    co_await log_leftover(access, state, "staged", id, node);
    co_return std::unexpected(check_failure("Staged node remain after nodes were committed"));
  }
  if (node.is_link()) {
    VOSSEL_LOG(base::kLogInfo, kCommitLogTarget,
               "Rehashing encountered link node " + std::to_string(id) + ", address " +
                   address_text(node.address));
  } else if (node.is_file() && node.size != 0 &&
             std::all_of(node.address.begin(), node.address.begin() + 32, [](std::uint8_t b) { return b == 0; })) {
    // A file of 10 bytes without a hash stops the commit. An empty file may have a zero hash, and
    // unstaged directories are not checked for one.
    co_return std::unexpected(check_failure("Node with zero hash remain after nodes were committed"));
  }
  // An unstaged directory adds its stored size; its subtree is not walked again.
  total += node.size;
  records.push_back(record_of(node, name_begin, name_end));
  co_return Result{};
}

// Takes every child task's outcome, also after a failure: a task must never
// outlive the records and state it borrows. The first child error wins.
asio::awaitable<Result> join_children(state::TaskGroup<ChildResult>& tasks, std::vector<DirectoryChildRecord>& records,
                                      std::uint64_t& total) {
  std::optional<CommitError> first_error;
  bool abnormal = false;
  while (auto outcome = co_await tasks.next()) {
    // An empty outcome means the task ended without giving a result. It is noted and the loop goes
    // on, so that the remaining tasks are still taken.
    if (!*outcome) {
      abnormal = true;
      continue;
    }
    auto& child = **outcome;
    if (!child) {
      if (!first_error) first_error = std::move(child).error();
      continue;
    }
    // Tasks finish in any order, so the index leads back to the right record. The records must
    // still be in walk order here, before hash_directory_children sorts them.
    auto& r = records[child->index];
    r.name_hash = child->name_hash;
    r.mode = child->mode;
    r.address = child->address;
    r.link_target = child->link_target;
    r.size = child->size;
    total += child->size;
  }
  // A child's own error says more than the general task failure, so it is preferred when both
  // occurred.
  if (first_error) co_return std::unexpected(std::move(*first_error));
  if (abnormal) co_return std::unexpected(check_failure("Recursion task failed"));
  co_return Result{};
}

// Writes the new hash and size, unless the node was discarded meanwhile.
asio::awaitable<Result> write_directory_hash(const state::StoreAccess& access, state::State& state, NodeId id,
                                             const state::Hash32& hash, std::uint64_t total) {
  const std::uint32_t index = state::block_index_of(id);
  auto block = as_commit_error(co_await state::get_state_node_block(state, access, index), kBlockReadFailed);
  if (!block) co_return std::unexpected(std::move(block).error());
  bool changed = false;
  {
    // Taken only after the block is loaded, and released before the block is queued. Reading,
    // checking and writing the node under one lock keeps other edits from slipping in between.
    std::unique_lock guard((*block)->lock);
    auto& content = (*block)->content;
    Node node = content.image.node(state::slot_of(id));
    if (!node.is_discarded()) {
      // Replaces the 32 hash bytes and leaves the remainder of the address as it was.
      std::copy(hash.begin(), hash.end(), node.address.begin());
      node.size = total;
      // Clears the staged mark along with the other dropped bits. A later rehash of this directory
      // then returns at once, unless it is the root.
      node.flags &= kKeptFlags;
      content.image.set_node(state::slot_of(id), node);
      content.touch();
      changed = true;
    }
  }
  if (changed) state::queue_dirty_node_block(state, *block, index);
  co_return Result{};
}

}  // namespace

// Gives one hash for a directory's children, independent of the order in which they were walked.
// Sorts `records` in place, so positions taken earlier are no longer valid afterwards. Children
// with equal name hashes keep their walk order, and that order then does affect the result. With
// no records, the hash is that of empty input under the key.
state::Hash32 hash_directory_children(std::span<DirectoryChildRecord> records, std::string_view names) {
  std::stable_sort(records.begin(), records.end(),
                   [](const DirectoryChildRecord& a, const DirectoryChildRecord& b) { return a.name_hash < b.name_hash; });
  blake3_hasher hasher;
  // BLAKE3's keyed mode reads exactly 32 key bytes. Another key would change the hash of each
  // directory.
  blake3_hasher_init_keyed(&hasher, reinterpret_cast<const std::uint8_t*>(kDirectoryHashKey.data()));
  for (const auto& r : records) {
    // Fixed offsets and little-endian fields make the hash the same on every platform: name hash
    // at 0, mode at 8, 48 address bytes at 12, link target at 60, size at 64. Any change to this
    // layout changes directory hashes.
    std::uint8_t bytes[kChildRecordHashedSize + 4];
    base::store_le<std::uint64_t>(bytes, 0, r.name_hash);
    base::store_le<std::uint32_t>(bytes, 8, r.mode);
    std::memcpy(bytes + 12, r.address.data(), r.address.size());
    base::store_le<std::uint32_t>(bytes, 60, r.link_target);
    base::store_le<std::uint64_t>(bytes, 64, r.size);
    // Stays empty if the range does not fit the buffer: begin 5 with end 3 is hashed as a name of
    // length 0.
    std::string_view name;
    if (r.name_begin <= r.name_end && r.name_end <= names.size())
      name = names.substr(r.name_begin, r.name_end - r.name_begin);
    // The length goes ahead of the name, so the end of a name cannot be confused with the start of
    // the next record.
    base::store_le<std::uint32_t>(bytes, kChildRecordHashedSize, static_cast<std::uint32_t>(name.size()));
    blake3_hasher_update(&hasher, bytes, sizeof bytes);
    blake3_hasher_update(&hasher, name.data(), name.size());
  }
  state::Hash32 out{};
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

// Copies the node and appends its name under one shared lock, so the two belong together. The
// caller learns the name's range from the size of `names` before and after; on failure nothing is
// appended.
state::StateResult<Node> resolve_node_name_from_name_table(const state::NodeBlock& block, std::uint32_t slot,
                                                           std::string& names) {
  std::shared_lock guard(block.lock);
  const Node node = block.content.image.node(slot);
  auto name = state::resolve_node_name(block.content.names, node.name_offset, node.name_length);
  if (!name) return std::unexpected(std::move(name).error());
  names.append(*name);
  return node;
}

asio::awaitable<Result> rehash_directory(const state::StoreAccess& access, state::State& state, NodeId id) {
  auto directory = as_commit_error(co_await state::read_state_node(state, access, id), kBlockReadFailed);
  if (!directory) co_return std::unexpected(std::move(directory).error());
  // An unstaged directory keeps its stored hash. The root is exempt from the test and is rehashed
  // each time.
  if (id != state::ROOT_NODE && (directory->flags & state::node_flags::Staged) == 0) co_return Result{};

  std::vector<DirectoryChildRecord> records;
  std::string names;
  std::uint64_t total = 0;
  state::TaskGroup<ChildResult> tasks(co_await asio::this_coro::executor);

  // Wrapped in a lambda so that an early co_return leaves only the walk. Every way out of it still
  // reaches join_children, which the running tasks need.
  Result walked = co_await [&]() -> asio::awaitable<Result> {
    auto walk = as_commit_error(co_await state::open_child_record_walk(state, access, id), kBlockReadFailed);
    if (!walk) co_return std::unexpected(std::move(walk).error());
    for (;;) {
      auto next = as_commit_error(co_await state::next_child_record(*walk), kBlockReadFailed);
      if (!next) co_return std::unexpected(std::move(next).error());
      if (!*next) co_return Result{};
      const NodeId child = (*next)->id;
      auto block = as_commit_error(
          co_await state::get_state_node_block_with_names(state, access, state::block_index_of(child)),
          kBlockReadFailed);
      if (!block) co_return std::unexpected(std::move(block).error());
      // Marks where this child's name starts. If `names` holds the 5 bytes "a.txt" and the next
      // child is "src", its range is 5 to 8.
      const auto name_begin = names.size();
      auto node = as_commit_error(resolve_node_name_from_name_table(**block, state::slot_of(child), names),
                                  kBlockReadFailed);
      if (!node) co_return std::unexpected(std::move(node).error());
      // Checked before the casts below, which would cut larger offsets short.
      if (names.size() >= kNameBufferLimit)
        co_return std::unexpected(check_failure("Names of a directory's children exceed 4 GiB"));
      auto taken = co_await take_child(access, state, id, child, *node, static_cast<std::uint32_t>(name_begin),
                                       static_cast<std::uint32_t>(names.size()), records, total, tasks);
      if (!taken) co_return taken;
    }
  }();

  // Children are joined even after this folder's own check failed; that
  // failure, found first here, is the one reported.
  auto joined = co_await join_children(tasks, records, total);
  if (!walked) co_return walked;
  if (!joined) co_return joined;

  // Only now do the records of staged subdirectories hold their new addresses and sizes.
  const state::Hash32 hash = hash_directory_children(records, names);
  co_return co_await write_directory_hash(access, state, id, hash, total);
}

asio::awaitable<ChildResult> rehash_child_directory(const state::StoreAccess& access, state::State& state,
                                                    NodeId child, std::uint32_t index) {
  if (auto done = co_await rehash_directory(access, state, child); !done)
    co_return std::unexpected(std::move(done).error());
  // Read again after the rehash, because the new hash and size went into the node's block and were
  // not returned by the call above.
  auto node = as_commit_error(co_await state::read_state_node(state, access, child), kBlockReadFailed);
  if (!node) co_return std::unexpected(std::move(node).error());
  RehashedChild out;
  out.index = index;
  out.name_hash = node->name_hash;
  out.mode = node->mode;
  out.address = node->address;
  out.link_target = node->is_link() ? node->child : 0;
  out.size = node->size;
  co_return out;
}

}  // namespace vossel::commit
