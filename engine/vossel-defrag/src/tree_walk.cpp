/*
 * Walks a tree of fragment lists and sends a load request for each leaf that overlaps the wanted
 * range, in content order. start_fragment_tree_defragment shifts the caller's range to the list's
 * absolute offsets and enters the recursive walk at depth 0. Each level loads its first
 * overlapping entry to learn whether it is a leaf or another list; the remaining sublists are
 * fetched ahead while their requests still go out in order. The levels share one request channel,
 * and finding it closed stops the walk without an error of its own.
 */
#include "vossel/defrag/tree_walk.hpp"

#include <asio/this_coro.hpp>
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "fetch_task.hpp"
#include "vossel/defrag/task_set.hpp"
#include "vossel/read/load_fragment.hpp"
#include "vossel/storage/fragment_header.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::defrag {

namespace {

using Result = std::expected<void, StorageError>;

StorageError list_empty(std::uint64_t claimed) {
  return StorageError::internal("fragment list is empty, claiming " + std::to_string(claimed) +
                                " bytes of content");
}

bool is_list_fragment(const storage::Fragment& header) { return (header.flags & storage::kFragmentFlagFragmented) != 0; }

// The list entries of a fetched sublist; fails when the payload is shorter
// than its header says.
std::expected<ListEntries, StorageError> sublist_entries(const store::StoredFragment& fragment) {
  if (fragment.payload.size() < fragment.header.size_payload) {
    return std::unexpected(StorageError::internal(kInsufficientBuffer));
  }
  // A longer payload is accepted and the view is cut to size_payload. The view owns nothing, so
  // `fragment` must keep its payload for as long as the entries are used.
  return ListEntries{std::span<const std::uint8_t>(fragment.payload.data(), fragment.header.size_payload)};
}

// Whether the level below a list holds leaves (true) or more lists.
enum class LevelKind { Leaves, Lists };

// Walks the entries below one sublist whose level kind is known.
asio::awaitable<Result> walk_sublist(const ListEntries& parent, std::size_t index, std::uint64_t list_end,
                                     const store::StoredFragment& fragment, LevelKind kind, AbsoluteRange range,
                                     const RequestSender& sender, const read::ReadContext& context,
                                     storage::Id16 tail, GuardShare guard, std::size_t depth) {
  auto sub = sublist_entries(fragment);
  if (!sub) co_return std::unexpected(std::move(sub).error());
  auto window = entry_content_window(parent, index, list_end);
  if (!window) co_return std::unexpected(std::move(window).error());
  // Passing this check also means that the sublist's first offset plus size_content equals the
  // window's end, so the calls below can derive the same list end from those two values.
  auto checked = check_sublist_against_entry(parent.at(index), *sub, fragment.header.size_content, *window);
  if (!checked) co_return std::unexpected(std::move(checked).error());
  if (kind == LevelKind::Leaves) {
    auto produce = produce_leaf_loads(*sub, range, sender, fragment.header.size_content, sub->first_offset(), tail);
    co_return co_await std::move(produce);
  }
  auto walk = defragment_fragment_tree(*sub, fragment.header.size_content, range, sender, context, tail,
                                       std::move(guard), depth + 1);
  co_return co_await std::move(walk);
}

using QueueItem = std::pair<std::size_t, detail::FetchHandle>;

// Spawns one fetch per sibling sublist, in entry order, and queues its
// handle; a fetch is started before the wait for room in the queue.
asio::awaitable<TaskResult> prefetch_sublists(std::vector<std::pair<std::size_t, storage::Hash32>> siblings,
                                              read::ReadContext context, storage::Id16 tail, GuardShare guard,
                                              storage::ChannelSender<QueueItem> queue) {
  const auto executor = co_await asio::this_coro::executor;
  for (const auto& [index, hash] : siblings) {
    const storage::Address address{hash, tail};
    auto handle = detail::spawn_fetch(executor, context, address, guard);
    QueueItem item{index, std::move(handle)};
    auto send = queue.send(std::move(item));
    auto refused = co_await std::move(send);
    if (refused) break;  // the walk stopped; the fetch runs to its end unseen
  }
  co_return TaskResult{};
}

// The sibling sublists after the first overlapping one, fetched ahead and
// walked in entry order.
asio::awaitable<Result> walk_siblings(const ListEntries& parent, std::size_t from, std::size_t to,
                                      std::uint64_t list_end, LevelKind kind, AbsoluteRange range,
                                      const RequestSender& sender, const read::ReadContext& context,
                                      storage::Id16 tail, GuardShare guard, std::size_t depth) {
  std::vector<std::pair<std::size_t, storage::Hash32>> siblings;
  siblings.reserve(to - from);
  // The index travels with the hash so that the receiving side can find the parent entry again.
  // Copying the hashes keeps the prefetch task independent of the parent list's memory.
  for (std::size_t i = from; i < to; ++i) siblings.emplace_back(i, parent.at(i).hash);
  auto [queue_sender, queue_receiver] = storage::make_bounded_channel<QueueItem>(kPrefetchQueue);
  const auto executor = co_await asio::this_coro::executor;
  TaskSet prefetch;
  {
    // The task takes over the queue's sender, so the channel ends when the task is done; the
    // receive loop below relies on that to stop.
    auto task = prefetch_sublists(std::move(siblings), context, tail, guard, std::move(queue_sender));
    prefetch.spawn(executor, std::move(task));
  }
  FirstFailure failure;
  for (;;) {
    auto receive = queue_receiver.receive();
    auto item = co_await std::move(receive);
    if (!item) break;
    if (sender.is_closed()) break;
    // The wait comes before the failure test, so after a failure the loop still sees the remaining
    // fetches end, those started later included.
    auto waiting = detail::await_fetch(std::move(item->second));
    auto fetched = co_await std::move(waiting);
    if (failure.error) continue;  // drained unread once a failure is kept
    if (!fetched) {
      failure.record(StorageError::wrap(error_set::make_message_error("the task panicked or was cancelled"),
                                        "load task join"));
      continue;
    }
    if (!*fetched) {
      failure.record(std::move(*fetched).error());
      continue;
    }
    auto walk = walk_sublist(parent, item->first, list_end, **fetched, kind, range, sender, context, tail, guard,
                             depth);
    auto walked = co_await std::move(walk);
    if (!walked) failure.record(std::move(walked).error());
  }
  // Must come before the join: a prefetch task waiting for room in the queue would otherwise not
  // be refused, and the wait for it would not end.
  queue_receiver.close_and_discard();
  auto joining = prefetch.next();
  auto joined = co_await std::move(joining);
  if (joined && joined->panicked()) failure.record(*std::move(joined), "stream queue join");
  co_return failure.take();
}

}  // namespace

asio::awaitable<std::expected<void, StorageError>> produce_leaf_loads(ListEntries entries, AbsoluteRange range,
                                                                      const RequestSender& sender,
                                                                      std::uint64_t size_content,
                                                                      std::uint64_t base_offset,
                                                                      storage::Id16 tail) {
  std::uint64_t list_end = 0;
  if (add_overflows(base_offset, size_content, list_end)) {
    co_return std::unexpected(StorageError::internal(kListBaseOverflow));
  }
  for (std::size_t i = 0; i < entries.count(); ++i) {
    auto window = entry_content_window(entries, i, list_end);
    if (!window) co_return std::unexpected(std::move(window).error());
    // Checked ahead of the range test, so an oversized entry fails the walk even when the range
    // does not touch it. Requests for earlier entries may already have been sent by then.
    if (window->length() > storage::FRAGMENT_SIZE_THRESHOLD) {
      co_return std::unexpected(StorageError::internal(
          "fragment list chunk size " + std::to_string(window->length()) + " exceeds FRAGMENT_SIZE_THRESHOLD " +
          std::to_string(storage::FRAGMENT_SIZE_THRESHOLD)));
    }
    const std::uint64_t from = std::max(window->start, range.start);
    const std::uint64_t to = std::min(window->end, range.end);
    if (from >= to) continue;
    // Leaf offsets count from the leaf's start, output_offset from the range's start. For a range
    // 90..120 over entries 0..100 and 100..150, the first request takes 90..100 of its leaf to
    // output 0, the second takes 0..20 to output 10.
    LeafLoadRequest request;
    request.hash = entries.at(i).hash;
    request.start_in_leaf = from - window->start;
    request.end_in_leaf = to - window->start;
    request.tail = tail;
    request.output_offset = from - range.start;
    request.leaf_size = window->length();
    auto send = sender.send(std::move(request));
    auto refused = co_await std::move(send);
    // A refused send means that the receiver has stopped taking requests; this ends the walk early
    // but is not reported as an error.
    if (refused) co_return Result{};
  }
  co_return Result{};
}

asio::awaitable<std::expected<void, StorageError>> defragment_fragment_tree(ListEntries entries,
                                                                            std::uint64_t claimed_size,
                                                                            AbsoluteRange range,
                                                                            const RequestSender& sender,
                                                                            const read::ReadContext& context,
                                                                            storage::Id16 tail, GuardShare guard,
                                                                            std::size_t depth) {
  if (sender.is_closed()) co_return Result{};
  // The root is depth 0, and kMaxWalkDepth itself still passes. The limit bounds the recursion on
  // lists nested too deeply.
  if (depth > kMaxWalkDepth) {
    co_return std::unexpected(StorageError::internal("fragment tree recursion depth exceeded " +
                                                     std::to_string(kMaxWalkDepth)));
  }
  if (entries.empty()) co_return std::unexpected(list_empty(claimed_size));
  std::uint64_t list_end = 0;
  if (add_overflows(entries.first_offset(), claimed_size, list_end)) {
    co_return std::unexpected(StorageError::internal(kListBaseOverflow));
  }
  // Validates the whole list before the first fetch, so a damaged entry anywhere in it fails here,
  // before this level has sent a request. A range that touches no entry succeeds with nothing
  // sent.
  auto overlap = find_overlapping_entries(entries, list_end, range.start, range.end);
  if (!overlap) co_return std::unexpected(std::move(overlap).error());
  if (!overlap->found) co_return Result{};

  const std::size_t first = overlap->first;
  const storage::Address first_address{entries.at(first).hash, tail};
  auto fetch_first = read::load_fragment(context, first_address);
  auto first_fragment = co_await std::move(fetch_first);
  if (!first_fragment) co_return std::unexpected(std::move(first_fragment).error());
  // One entry decides for the whole level: if the first overlapping one is a leaf, the others are
  // treated as leaves too. It was loaded for its header alone, so its payload is dropped before
  // the sends, which may wait, and the leaf is requested again with the others.
  if (!is_list_fragment(first_fragment->header)) {
    first_fragment->payload = {};
    auto produce = produce_leaf_loads(entries, range, sender, claimed_size, entries.first_offset(), tail);
    co_return co_await std::move(produce);
  }

  // The first overlapping entry is a sublist: learn the kind of the level
  // below it from its first overlapping child.
  auto sub = sublist_entries(*first_fragment);
  if (!sub) co_return std::unexpected(std::move(sub).error());
  auto window = entry_content_window(entries, first, list_end);
  if (!window) co_return std::unexpected(std::move(window).error());
  auto checked =
      check_sublist_against_entry(entries.at(first), *sub, first_fragment->header.size_content, *window);
  if (!checked) co_return std::unexpected(std::move(checked).error());
  auto sub_overlap = find_overlapping_entries(*sub, window->end, range.start, range.end);
  if (!sub_overlap) co_return std::unexpected(std::move(sub_overlap).error());
  if (!sub_overlap->found) {
    co_return std::unexpected(StorageError::internal("fragment sublist at content offset " +
                                                     std::to_string(window->start) +
                                                     " holds none of the range it was entered for"));
  }
  LevelKind kind = LevelKind::Leaves;
  {
    // Just the header of this child is used; the fragment goes at the end of the block, and the
    // walk below asks for the child again by hash. The kind found here is also applied to the
    // sibling sublists, which are not probed themselves.
    const storage::Address probe_address{sub->at(sub_overlap->first).hash, tail};
    auto probe = read::load_fragment(context, probe_address);
    auto probed = co_await std::move(probe);
    if (!probed) co_return std::unexpected(std::move(probed).error());
    kind = is_list_fragment(probed->header) ? LevelKind::Lists : LevelKind::Leaves;
  }
  auto walk_first =
      walk_sublist(entries, first, list_end, *first_fragment, kind, range, sender, context, tail, guard, depth);
  auto walked = co_await std::move(walk_first);
  // A closed channel starts no sibling fetches: they may go to the peer.
  if (!walked || first + 1 >= overlap->last_end || sender.is_closed()) co_return walked;
  // `sub` views this payload and must not be read from here on. The first sublist is finished, so
  // its bytes need not stay while the siblings are walked.
  first_fragment->payload = {};

  // The entries from first + 1 up to last_end all overlap the range, because the windows of a
  // validated list follow each other without gaps.
  auto siblings = walk_siblings(entries, first + 1, overlap->last_end, list_end, kind, range, sender, context,
                                tail, std::move(guard), depth);
  co_return co_await std::move(siblings);
}

// The levels below hold views into the payload and a reference to the sender. Both are taken by
// value, so this coroutine's frame keeps them alive until the walk ends.
asio::awaitable<std::expected<void, StorageError>> start_fragment_tree_defragment(
    storage::Fragment header, std::shared_ptr<const io::Bytes> payload, std::uint64_t start, std::uint64_t end,
    storage::Id16 tail, read::ReadContext context, GuardShare guard, RequestSender sender) {
  if (!payload || payload->size() < header.size_payload) {
    co_return std::unexpected(StorageError::internal(kInsufficientBuffer));
  }
  const ListEntries root{std::span<const std::uint8_t>(payload->data(), header.size_payload)};
  if (root.empty()) co_return std::unexpected(list_empty(header.size_content));
  const std::uint64_t first = root.first_offset();
  AbsoluteRange range;
  // The caller's start and end count from the beginning of this list's content, while entry
  // offsets may start higher. With a first offset of 1000, a range of 90..120 becomes 1090..1120.
  if (add_overflows(start, first, range.start) || add_overflows(end, first, range.end)) {
    co_return std::unexpected(StorageError::internal(kRangeOffsetOverflow));
  }
  auto walk = defragment_fragment_tree(root, header.size_content, range, sender, context, tail, std::move(guard), 0);
  auto result = co_await std::move(walk);
  // Given up once the walk that borrowed it has ended, on success and failure alike, so this
  // sender does not stay open until the coroutine's frame is destroyed.
  sender.reset();
  co_return result;
}

}  // namespace vossel::defrag
