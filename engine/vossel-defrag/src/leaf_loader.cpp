#include "vossel/defrag/leaf_loader.hpp"

#include <asio/this_coro.hpp>
#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "vossel/defrag/task_set.hpp"
#include "vossel/pack/payload_buffers.hpp"
#include "vossel/read/load_fragment.hpp"
#include "vossel/storage/fragment_header.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::defrag {

namespace {

using Result = std::expected<void, StorageError>;

// What a loader waits for: the next request, or the writer stopping.
struct NextRequest {
  std::optional<LeafLoadRequest> request;
  bool stop = false;
};

// Shared by the loaders of one dispatch. `requests` is only received from
// (its channel has its own lock) until every loader has ended; `loaders` and
// the counters are safe to use from any loader.
struct LoaderShared {
  RequestReceiver requests;
  std::function<void()> wake_loaders;
  std::atomic<bool> stop{false};
  asio::any_io_executor executor;
  read::ReadContext context;
  std::shared_ptr<read::ContentByteBudget> budget;
  TaskSet loaders;
  std::size_t most = 1;
  std::atomic<std::size_t> started{0};
  // Loaders started and not busy with a request: waiting for one, or not yet
  // running.
  std::atomic<std::size_t> idle{0};
};

asio::awaitable<std::expected<void, StorageError>> run_loader(std::shared_ptr<LoaderShared> shared,
                                                              PieceSender pieces);

// Starts one more loader unless `most` run already.
void start_loader(const std::shared_ptr<LoaderShared>& shared, const PieceSender& pieces) {
  if (shared->started.fetch_add(1, std::memory_order_acq_rel) >= shared->most) {
    shared->started.fetch_sub(1, std::memory_order_acq_rel);
    return;
  }
  shared->idle.fetch_add(1, std::memory_order_acq_rel);
  shared->loaders.spawn(shared->executor, run_loader(shared, pieces));
}

asio::awaitable<NextRequest> next_request(LoaderShared& shared, const PieceSender& pieces) {
  for (;;) {
    auto registration = shared.requests.register_readable();
    if (pieces.is_closed() || shared.stop.load(std::memory_order_acquire)) co_return NextRequest{std::nullopt, true};
    if (auto request = shared.requests.try_receive()) co_return NextRequest{std::move(request), false};
    if (shared.requests.is_finished()) co_return NextRequest{std::nullopt, true};
    if (!co_await shared.requests.wait_readable(registration)) co_return NextRequest{std::nullopt, true};
  }
}

// One loader: takes requests one after another, reserving budget for each
// before loading it; a failure stops every loader of the dispatch. A loader
// that takes a request while no other waits for one starts another, so one
// stands ready for the next request: a file of a few leaves starts a few
// loaders, not the most a large file may use.
asio::awaitable<std::expected<void, StorageError>> run_loader(std::shared_ptr<LoaderShared> shared,
                                                              PieceSender pieces) {
  for (;;) {
    auto waiting = next_request(*shared, pieces);
    auto next = co_await std::move(waiting);
    const std::size_t idle_left = shared->idle.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (next.stop) break;
    if (idle_left == 0) start_loader(shared, pieces);
    auto acquiring = shared->budget->acquire(next.request->leaf_size);
    auto permits = co_await std::move(acquiring);
    if (!permits) break;
    // The permits go back here when the writer or a sibling stopped.
    if (pieces.is_closed() || shared->stop.load(std::memory_order_acquire)) break;
    auto loading = load_leaf_for_file(*next.request, std::move(*permits), shared->context, pieces);
    auto loaded = co_await std::move(loading);
    if (!loaded) {
      shared->stop.store(true, std::memory_order_release);
      shared->wake_loaders();
      co_return loaded;
    }
    shared->idle.fetch_add(1, std::memory_order_acq_rel);
  }
  co_return std::expected<void, StorageError>{};
}

}  // namespace

std::size_t max_leaf_loads_in_flight() {
  static const std::size_t limit = std::max<std::size_t>(16, 4 * std::thread::hardware_concurrency());
  return limit;
}

asio::awaitable<std::expected<void, StorageError>> dispatch_leaf_loads(
    RequestReceiver requests, PieceSender pieces, read::ReadContext context, GuardShare guard,
    std::shared_ptr<read::ContentByteBudget> budget) {
  if (!budget) budget = read::content_byte_budget();
  auto shared = std::make_shared<LoaderShared>();
  shared->wake_loaders = requests.waker();
  shared->requests = std::move(requests);
  shared->executor = co_await asio::this_coro::executor;
  shared->context = std::move(context);
  shared->budget = std::move(budget);
  shared->most = max_leaf_loads_in_flight();
  // The writer stopping must also end a wait for the next request.
  pieces.on_receiver_closed(shared->wake_loaders);
  // Loaders take the next request as they finish one: few loads at a time
  // keep their buffers warm and reused, and no task is started or joined
  // per leaf. The first one starts the others as requests find none free.
  TaskSet loaders = shared->loaders;
  start_loader(shared, pieces);
  pieces.reset();
  FirstFailure failure;
  for (;;) {
    auto joining = loaders.next();
    auto finished = co_await std::move(joining);
    if (!finished) break;
    if (finished->panicked()) {
      // A loader that threw could not stop its siblings itself.
      shared->stop.store(true, std::memory_order_release);
      shared->wake_loaders();
    }
    failure.record(std::move(*finished), "task failure");
  }
  shared->requests.close_and_discard();
  guard.reset();
  co_return failure.take();
}

asio::awaitable<std::expected<void, StorageError>> load_leaf_for_file(LeafLoadRequest request,
                                                                      read::ContentReservation permits,
                                                                      read::ReadContext context,
                                                                      PieceSender pieces) {
  const storage::Address address{request.hash, request.tail};
  auto loading = read::load_fragment(std::move(context), address);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(std::move(loaded).error());
  if ((loaded->header.flags & storage::kFragmentFlagFragmented) != 0) {
    co_return std::unexpected(StorageError::internal(kExpectedLeaf));
  }
  if (loaded->payload.size() != request.leaf_size) {
    co_return std::unexpected(StorageError::internal("leaf fragment content size " +
                                                     std::to_string(loaded->payload.size()) +
                                                     " does not match expected " + std::to_string(request.leaf_size)));
  }
  if (request.start_in_leaf > request.end_in_leaf || request.end_in_leaf > request.leaf_size) {
    co_return std::unexpected(StorageError::internal("unexpected size: buffer " + std::to_string(request.leaf_size) +
                                                     " vs range " + std::to_string(request.start_in_leaf) + ".." +
                                                     std::to_string(request.end_in_leaf)));
  }
  Piece piece;
  // Back to the kept payload buffers once written, for the next leaf's read.
  piece.buffer = pack::share_payload_buffer(std::move(loaded->payload));
  piece.offset = request.start_in_leaf;
  piece.length = request.end_in_leaf - request.start_in_leaf;
  piece.file_offset = request.output_offset;
  piece.permits = std::move(permits);
  auto sending = pieces.send(std::move(piece));
  auto refused = co_await std::move(sending);
  // A refused piece is dropped here with its permits; the writer reports.
  co_return Result{};
}

}  // namespace vossel::defrag
