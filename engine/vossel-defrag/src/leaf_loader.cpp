#include "vossel/defrag/leaf_loader.hpp"

#include <asio/this_coro.hpp>
#include <string>
#include <utility>

#include "vossel/defrag/task_set.hpp"
#include "vossel/read/load_fragment.hpp"
#include "vossel/storage/fragment_header.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::defrag {

namespace {

using Result = std::expected<void, StorageError>;

// What the dispatcher waits for: the next request, or the writer stopping.
struct NextRequest {
  std::optional<LeafLoadRequest> request;
  bool stop = false;
};

asio::awaitable<NextRequest> next_request(RequestReceiver& requests, const PieceSender& pieces) {
  for (;;) {
    auto registration = requests.register_readable();
    if (pieces.is_closed()) co_return NextRequest{std::nullopt, true};
    if (auto request = requests.try_receive()) co_return NextRequest{std::move(request), false};
    if (requests.is_finished()) co_return NextRequest{std::nullopt, true};
    if (!co_await requests.wait_readable(registration)) co_return NextRequest{std::nullopt, true};
  }
}

}  // namespace

asio::awaitable<std::expected<void, StorageError>> dispatch_leaf_loads(
    RequestReceiver requests, PieceSender pieces, read::ReadContext context, GuardShare guard,
    std::shared_ptr<read::ContentByteBudget> budget) {
  if (!budget) budget = read::content_byte_budget();
  // The writer stopping must also end a wait for the next request.
  pieces.on_receiver_closed(requests.waker());
  const auto executor = co_await asio::this_coro::executor;
  TaskSet loaders;
  FirstFailure failure;
  for (;;) {
    auto waiting = next_request(requests, pieces);
    auto next = co_await std::move(waiting);
    if (next.stop) break;
    auto acquiring = budget->acquire(next.request->leaf_size);
    auto permits = co_await std::move(acquiring);
    if (!permits) break;
    if (pieces.is_closed()) break;  // the permits go back here
    auto task = load_leaf_for_file(*next.request, std::move(*permits), context, pieces);
    loaders.spawn(executor, std::move(task));
    while (auto finished = loaders.try_next()) failure.record(std::move(*finished), "task failure");
    if (failure.error) break;
  }
  requests.close_and_discard();
  for (;;) {
    auto joining = loaders.next();
    auto finished = co_await std::move(joining);
    if (!finished) break;
    failure.record(std::move(*finished), "task failure");
  }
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
  piece.buffer = std::make_shared<const io::Bytes>(std::move(loaded->payload));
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
