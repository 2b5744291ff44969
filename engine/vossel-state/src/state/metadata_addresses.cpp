/*
 * Collects the fragment addresses that metadata refers to, for a revision's metadata and for
 * changed file metadata blocks. A blob is read and checked as a whole, then its entries are
 * scanned for address values, and the addresses found are expanded, sorted and made unique. For
 * file metadata, a block is compared slot by slot with its base so that only new hashes in used
 * slots are followed.
 */
#include "vossel/state/metadata_addresses.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "vossel/base/byte_codec.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/state/typed_block_reads.hpp"

namespace vossel::state {

namespace {

constexpr std::size_t kEntryHeadSize = 12;

}  // namespace

StateResult<void> validate_metadata_blob(std::span<const std::uint8_t> blob) {
  // An empty blob is valid and has no entries; it needs no header.
  if (blob.empty()) return {};
  base::ByteReader reader(blob);
  const auto magic = reader.u32();
  const auto version = reader.u32();
  if (!reader.ok() || magic != kMetadataMagic || version != kMetadataVersion)
    return std::unexpected(internal_error("bad metadata header"));
  while (reader.remaining() > 0) {
    if (reader.remaining() < kEntryHeadSize) return std::unexpected(internal_error("truncated metadata entry"));
    const std::uint64_t key = reader.u32();
    const std::uint64_t value = reader.u32();
    reader.u32();
    // The sum is made in 64 bits, so two large 32-bit lengths cannot wrap round and pass. This is
    // also what makes the skip below stay inside the buffer.
    if (key + value > reader.remaining()) return std::unexpected(internal_error("metadata entry overruns the buffer"));
    reader.bytes(static_cast<std::size_t>(key + value));
  }
  return {};
}

asio::awaitable<StateResult<std::vector<std::uint8_t>>> read_metadata_blob(const StoreAccess& access,
                                                                           Hash32 hash) {
  auto bytes = co_await poll_read_immutable_data(access, hash, kMetadataBlobLimit);
  if (!bytes) co_return std::unexpected(std::move(bytes).error().context("reading metadata"));
  // Checked before the bytes are handed out, so the scan for addresses can rely on whole entries.
  if (auto valid = validate_metadata_blob(*bytes); !valid) co_return std::unexpected(std::move(valid).error());
  co_return std::move(*bytes);
}

// Adds to out without clearing it, so several blobs can feed one list. It expects a blob that has
// passed validate_metadata_blob and does not check the header again.
StateResult<void> collect_metadata_entry_addresses(std::span<const std::uint8_t> blob,
                                                   std::vector<FragmentAddress>& out) {
  bool invalid = false;
  // Skips the magic and version, 4 bytes each. An entry at 8 with a 5-byte key and a 48-byte value
  // has its value at 8 + 12 + 5 = 25, and the next entry starts at 73. An empty blob never enters
  // the loop.
  std::size_t head = 8;
  while (head + kEntryHeadSize <= blob.size()) {
    base::ByteReader reader(blob.subspan(head, kEntryHeadSize));
    const std::uint64_t key = reader.u32();
    const std::uint64_t value = reader.u32();
    const std::uint32_t type = reader.u32();
    const std::uint64_t end = head + kEntryHeadSize + key + value;
    if (end > blob.size()) break;
    if (type == kMetadataTypeAddress) {
      if (value != 48) {
        // The scan goes on and the error is given at the end, so out may hold addresses even when
        // the call fails.
        invalid = true;
      } else {
        FragmentAddress address;
        const auto at = blob.subspan(static_cast<std::size_t>(head + kEntryHeadSize + key), 48);
        // The 48 bytes are a 32-byte hash followed by a 16-byte tail.
        std::copy_n(at.begin(), 32, address.hash.begin());
        std::copy_n(at.begin() + 32, 16, address.tail.begin());
        if (!storage::is_zero_hash(address.hash)) out.push_back(address);
      }
    }
    head = static_cast<std::size_t>(end);
  }
  if (invalid) return std::unexpected(internal_error("Invalid metadata address"));
  return {};
}

asio::awaitable<StateResult<std::vector<FragmentAddress>>> collect_revision_metadata_addresses(
    const StoreAccess& access, Hash32 revision_metadata, FragmentCollectionMode mode,
    FragmentCollectionCounters& counters) {
  // A zero hash means there is no metadata, so nothing is read.
  if (is_zero_hash(revision_metadata)) co_return std::vector<FragmentAddress>{};
  auto blob = co_await read_metadata_blob(access, revision_metadata);
  if (!blob) co_return std::unexpected(std::move(blob).error().context("Failed to deserialize revision metadata"));
  // Only what the entries name is gathered; the address of the metadata blob itself is not added
  // here.
  std::vector<FragmentAddress> entries;
  if (auto scanned = collect_metadata_entry_addresses(*blob, entries); !scanned)
    co_return std::unexpected(std::move(scanned).error());
  auto expanded = co_await expand_fragment_addresses(access, std::move(entries), mode, counters);
  if (!expanded) co_return std::unexpected(std::move(expanded).error());
  sort_unique_addresses(*expanded);
  co_return std::move(*expanded);
}

asio::awaitable<StateResult<std::vector<FragmentAddress>>> collect_file_metadata_blob_addresses(
    State& state, const StoreAccess& access, std::uint32_t index, Hash32 new_block,
    std::optional<Hash32> base_block, FragmentCollectionMode mode, FragmentCollectionCounters& counters) {
  constexpr const char* kContext = "Failed to deserialize metadata";
  // Blocks stored in the earlier, shorter layout are read as the state
  // loads them, converted, so their slots are collected too.
  FileMetadataImage base;
  if (base_block) {
    auto read = co_await read_file_metadata_block(access, *base_block);
    if (!read) co_return std::unexpected(std::move(read).error().context(kContext));
    base.bytes = std::move(*read);
  }
  FileMetadataImage fresh;
  {
    auto read = co_await read_file_metadata_block(access, new_block);
    if (!read) co_return std::unexpected(std::move(read).error().context(kContext));
    fresh.bytes = std::move(*read);
  }
  auto block = co_await get_state_node_block(state, access, index);
  if (!block) co_return std::unexpected(std::move(block).error());

  std::vector<FragmentAddress> blobs;
  {
    // The lock covers just this scan of the node block and is released before the blob reads are
    // awaited.
    std::shared_lock guard((*block)->lock);
    const BlockImage& image = (*block)->content.image;
    for (std::uint32_t slot = 0; slot < kSlotsPerBlock; ++slot) {
      const auto at = kFileMetadataBlockHeaderSize + std::size_t{slot} * kNodeFileMetadataSize;
      Hash32 hash{};
      std::copy_n(fresh.bytes.begin() + static_cast<std::ptrdiff_t>(at), 32, hash.begin());
      if (is_zero_hash(hash)) continue;
      // The same hash in the same slot of the base block is not new, so it is left out. A hash
      // that moved to another slot still counts as new.
      if (std::equal(hash.begin(), hash.end(), base.bytes.begin() + static_cast<std::ptrdiff_t>(at))) continue;
      // A freed slot keeps its stale metadata hash.
      if (!is_slot_in_use(image, slot)) continue;
      blobs.push_back(address_of_hash(hash));
    }
  }

  std::vector<FragmentAddress> entries;
  for (const auto& address : blobs) {
    counters.metadata.start();
    auto blob = co_await read_metadata_blob(access, address.hash);
    // Ends the count before the result is looked at, so a failed read does not stay open.
    counters.metadata.end();
    if (!blob) co_return std::unexpected(std::move(blob).error().context(kContext));
    if (auto scanned = collect_metadata_entry_addresses(*blob, entries); !scanned)
      co_return std::unexpected(std::move(scanned).error());
  }
  // The blobs' own addresses are expanded as well as those named inside them. This moves the list
  // away, so it must follow the loop that reads it.
  auto out = co_await expand_fragment_addresses(access, std::move(blobs), mode, counters);
  if (!out) co_return std::unexpected(std::move(out).error());
  auto named = co_await expand_fragment_addresses(access, std::move(entries), mode, counters);
  if (!named) co_return std::unexpected(std::move(named).error());
  out->insert(out->end(), named->begin(), named->end());
  // Two slots may share a blob, and two blobs may name one address; the duplicates go here.
  sort_unique_addresses(*out);
  co_return std::move(*out);
}

}  // namespace vossel::state
