#pragma once
// The leaf loaders between the tree walk and the file writer: loaders take
// load requests in order, reserve content byte budget for each, fetch the
// leaf, check it is the leaf that was expected and hand the needed bytes (a
// view of the fetched payload, not a copy) to the writer with their file
// offset. Pieces reach the writer in completion order. Back pressure: a full
// piece channel holds the loaders, the budget holds a loader before its
// fetch, a full request channel holds the walk.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "vossel/defrag/tree_walk.hpp"
#include "vossel/io/buffers.hpp"
#include "vossel/read/content_budget.hpp"
#include "vossel/read/read_context.hpp"
#include "vossel/storage/channel.hpp"

namespace vossel::defrag {

inline constexpr std::size_t kPieceChannelCapacity = 128;

inline constexpr const char* kExpectedLeaf = "expected leaf fragment but peer returned an intermediate fragment list";

// Bytes bound for one file offset, with the budget permits taken for their
// leaf; the permits go back when the piece is written or dropped.
struct Piece {
  std::shared_ptr<const io::Bytes> buffer;  // the fetched payload
  std::size_t offset = 0;                   // of the bytes within `buffer`
  std::size_t length = 0;
  std::uint64_t file_offset = 0;
  read::ContentReservation permits;

  std::span<const std::uint8_t> bytes() const { return {buffer->data() + offset, length}; }
};

using RequestReceiver = storage::ChannelReceiver<LeafLoadRequest>;
using PieceSender = storage::ChannelSender<Piece>;

// The most leaf loads dispatch_leaf_loads runs at once: 4 per hardware
// thread, at least 16.
std::size_t max_leaf_loads_in_flight();

// Runs loaders, each taking the next request, reserving budget for it and
// loading it, until the requests end, the writer stops (the piece channel
// closes) or a loader fails (which stops the others); then waits for every
// loader. It starts with one; a loader that takes a request while no other
// is free starts one more, up to max_leaf_loads_in_flight(), so a content of
// a few leaves costs a few loaders. Returns the first loader
// failure ("task failure" for a loader that threw). Holds `guard` until it
// returns, which covers every leaf fetch. `budget` null: the process budget.
asio::awaitable<std::expected<void, StorageError>> dispatch_leaf_loads(
    RequestReceiver requests, PieceSender pieces, read::ReadContext context, GuardShare guard,
    std::shared_ptr<read::ContentByteBudget> budget = nullptr);

// Loads the leaf `request` names, checks that it is a leaf of leaf_size bytes
// and sends its needed bytes as a piece. A closed piece channel drops the
// piece (and its permits) and is success.
asio::awaitable<std::expected<void, StorageError>> load_leaf_for_file(LeafLoadRequest request,
                                                                      read::ContentReservation permits,
                                                                      read::ReadContext context,
                                                                      PieceSender pieces);

}  // namespace vossel::defrag
