/*
 * Picks between the local and the remote head of a branch as the start of a history. The remote
 * head wins when the local one is unknown or lies on its first-parent line; for diverged heads, or
 * when the local one has the higher number, the local head is kept.
 */
#include "vossel/file_ops/history_start.hpp"

#include "vossel/state/state.hpp"
#include "vossel/storage/store_records.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::file_ops {

namespace {

using Chosen = std::expected<state::Hash32, FileHistoryError>;

asio::awaitable<std::expected<state::StateHeader, FileHistoryError>> header_of(const state::StoreAccess& access,
                                                                             const state::Hash32& id) {
  auto opening = state::open_state_header(access, id);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(FileHistoryError(std::move(opened).error()));
  co_return (*opened)->header();
}

}  // namespace

asio::awaitable<Chosen> choose_history_start_head(const state::StoreAccess& access, state::Hash32 local,
                                                  state::Hash32 remote) {
  if (storage::is_zero_hash(remote)) co_return local;
  if (local == remote) co_return local;
  if (storage::is_zero_hash(local)) co_return remote;
  auto local_header = co_await header_of(access, local);
  if (!local_header) co_return std::unexpected(std::move(local_header).error());
  auto remote_header = co_await header_of(access, remote);
  if (!remote_header) co_return std::unexpected(std::move(remote_header).error());
  const std::uint64_t local_number = local_header->revision_number;
  if (local_number > remote_header->revision_number) co_return local;

  // Each healthy step loses at least one number, so the local head is met,
  // passed or the line ends within this many steps.
  std::uint64_t steps_left = remote_header->revision_number - local_number + 1;
  state::Hash32 parent = remote_header->base_state;
  while (true) {
    if (parent == local) co_return remote;
    if (storage::is_zero_hash(parent)) co_return local;
    // Stops a parent line whose numbers do not fall, which could otherwise loop forever.
    if (steps_left-- == 0) co_return std::unexpected(FileHistoryError::make(error_set::MaxHistorySearchDepth{}));
    auto header = co_await header_of(access, parent);
    if (!header) co_return std::unexpected(std::move(header).error());
    // Equal numbers go on, since only a lower number proves the local head was passed.
    if (header->revision_number < local_number) co_return local;
    parent = header->base_state;
  }
}

}  // namespace vossel::file_ops
