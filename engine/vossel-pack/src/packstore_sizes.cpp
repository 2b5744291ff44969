/*
 * Measures a packstore's packfiles, for callers that need a total, length records or a check of
 * payload positions. The coroutines walk the packfile list under a guard on the packstore and read
 * each live length under that packfile's own data lock, one at a time. A lock wait can be
 * cancelled, and each coroutine turns that into its own kind of result. The two plain functions
 * take no lock and go by open_length instead.
 */
#include "vossel/pack/packstore_sizes.hpp"

#include <algorithm>
#include <utility>

#include "pack_errors.hpp"

namespace vossel::pack {

namespace {

// Under the packfile's data lock, since appends move it.
asio::awaitable<std::optional<std::uint64_t>> current_length(Packfile& packfile) {
  auto guard = co_await packfile.data_lock.lock_shared();
  if (!guard) co_return std::nullopt;
  co_return packfile.data.length;
}

// Clamps rather than wraps: 4294967296 becomes 4294967295, where a bare cast would give 0.
std::uint32_t capped(std::uint64_t length) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(length, 0xFFFFFFFFULL));
}

}  // namespace

// Lengths are read one after another, so with appends running the sum need not match any single
// moment.
asio::awaitable<PackResult<std::uint64_t>> packstore_total_size(std::shared_ptr<Packstore> packstore) {
  auto view = co_await packfile_read_guard(packstore);
  if (!view) co_return std::unexpected(std::move(view).error());
  std::uint64_t total = 0;
  for (const auto& packfile : view->packfiles()) {
    auto length = co_await current_length(*packfile);
    if (!length) co_return std::unexpected(detail::lock_wait_cancelled());
    total += *length;
  }
  co_return total;
}

std::vector<std::uint32_t> packfile_open_lengths(const std::vector<std::shared_ptr<Packfile>>& packfiles) {
  std::vector<std::uint32_t> lengths;
  lengths.reserve(packfiles.size());
  for (const auto& packfile : packfiles) lengths.push_back(packfile->open_length);
  return lengths;
}

// Ids count from 1, so id 2 is checked against packfiles[1]. Id 0 or an id beyond the list gets a
// limit of 0, which makes every payload with a nonzero end count as past it. A payload ending
// exactly at open_length still fits.
bool locations_past_packfile_end(std::span<const PackfileExtent> payload_ends,
                                 const std::vector<std::shared_ptr<Packfile>>& packfiles) {
  for (const PackfileExtent& payload : payload_ends) {
    std::uint64_t limit = 0;
    if (payload.id != 0 && payload.id <= packfiles.size()) limit = packfiles[payload.id - 1]->open_length;
    if (payload.end > limit) return true;
  }
  return false;
}

asio::awaitable<std::expected<std::vector<PackLength>, PackLengthRecordsError>> collect_pack_length_records(
    std::shared_ptr<Packstore> packstore, std::size_t limit) {
  using Result = std::expected<std::vector<PackLength>, PackLengthRecordsError>;
  auto guard = co_await packstore->packfiles_lock.lock_shared();
  if (!guard) co_return std::unexpected(PackLengthRecordsError::Cancelled);
  std::vector<PackLength> records;
  // Without packfiles there is nothing to measure, so the pending marks stand in for the records;
  // they are held to the same limit below.
  if (packstore->packfiles.empty()) {
    std::lock_guard lock(packstore->marks_lock);
    records = packstore->pending_marks;
  } else {
    for (const auto& packfile : packstore->packfiles) {
      if (packfile->sealed.load()) continue;
      auto length = co_await current_length(*packfile);
      if (!length) co_return std::unexpected(PackLengthRecordsError::Cancelled);
      records.push_back(PackLength{packfile->id, capped(*length)});
      // One record over the limit already settles the answer, so the remaining packfiles are not
      // locked. With a limit of 2, the third unsealed packfile ends the loop and the check below
      // reports TooManyUnsealed.
      if (records.size() > limit) break;
    }
  }
  if (records.size() > limit) co_return std::unexpected(PackLengthRecordsError::TooManyUnsealed);
  co_return Result(std::move(records));
}

asio::awaitable<std::vector<PackfileExtent>> collect_open_packfiles(std::shared_ptr<Packstore> packstore) {
  std::vector<PackfileExtent> open;
  auto guard = co_await packstore->packfiles_lock.lock_shared();
  if (!guard) co_return open;
  for (const auto& packfile : packstore->packfiles) {
    if (!packfile->needs_sync.load() || packfile->sealed.load()) continue;
    auto length = co_await current_length(*packfile);
    // A cancelled wait ends the walk, and the extents gathered up to then are returned.
    if (!length) break;
    open.push_back(PackfileExtent{packfile->id, *length});
  }
  co_return open;
}

}  // namespace vossel::pack
