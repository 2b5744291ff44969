// The store's reads: whole payloads, payloads into caller memory, metadata
// and address resolution. The index lookup and the payload read are not under
// one lock; the group's payload gate keeps the location valid between them.

#include <string>

#include "local_store_helpers.hpp"
#include "gate_guard.hpp"
#include "vossel/index/group_names.hpp"
#include "vossel/pack/packfile_read.hpp"
#include "vossel/store/find_entry.hpp"
#include "vossel/store/header_checks.hpp"
#include "vossel/store/local_immutable_store.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::store {

namespace {

using namespace file_helpers;

// Compares the enumerators as integers, so it relies on MatchLevel being declared from the weakest
// match to the strongest.
bool below(storage::MatchLevel level, storage::MatchLevel wanted) {
  return static_cast<int>(level) < static_cast<int>(wanted);
}

// The present flag is set whatever the entry's pack_file says. A caller therefore has to test
// pack_file itself before it hands this header out, as both payload reads below do.
storage::Fragment served_header(const LocalImmutableStore& store, const storage::ImmutableData& data) {
  storage::Fragment h = data.header();
  h.flags |= storage::kFlagPresent;
  if (store.serve_as_evictable()) h.flags |= storage::kFlagEvictable;
  return h;
}

// The stored bytes of an entry, exactly size_payload of them, in a buffer the
// caller keeps.
asio::awaitable<std::expected<io::Bytes, storage::StoreError>> load_payload_owned(const LocalStoreRef& store,
                                                                                 std::uint8_t g,
                                                                                 const storage::ImmutableData& data) {
  // A pack_file of 0 stands for "no local bytes". The reads below turn that into PayloadNotFound
  // before they get here, so this internal error is a second barrier for a caller that does not.
  if (data.pack_file == 0)
    co_return std::unexpected(storage::StoreError::internal("Load failed, no data stored locally"));
  auto packstore = store->packstore(g);
  auto bytes = co_await pack::read_packfile_payload_owned(std::move(packstore), data.pack_file, data.pack_offset,
                                                          data.size_payload);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()).context("Read from packstore failed"));
  co_return std::move(*bytes);
}

// Looks the address up for a payload read: absent, tombstone or too weak a
// match is AddressNotFound; an entry without local bytes PayloadNotFound.
asio::awaitable<std::expected<FoundEntry, storage::StoreError>> find_for_read(const LocalStoreRef& store,
                                                                              storage::Partition partition,
                                                                              storage::Address address,
                                                                              const char* context) {
  auto found = co_await find_entry(store, partition, address, false);
  if (!found) co_return std::unexpected(std::move(found.error()).context(context + hash_hex(address)));
  // The store's hit level decides how close a match has to be. An entry with the right hash but a
  // weaker match than that is reported exactly like an absent one, so the caller cannot tell the
  // two apart.
  if (found->tombstone() || below(found->level, store->hit_level()))
    co_return std::unexpected(address_not_found(address));
  co_return std::move(*found);
}

}  // namespace

std::string LocalImmutableStore::describe() const {
  if (!directory_) return "the local store held in memory";
  return "the local store at " + directory_->string();
}

// Claims the store, enters the group's payload gate, looks the address up and then reads the
// bytes. The gate has to be entered before the lookup and stays held until the coroutine ends,
// because the pack_file and pack_offset found are used after further suspensions.
StoreFuture<StoredFragment> LocalImmutableStore::get_fragment(storage::Partition partition,
                                                              storage::Address address) {
  auto self = shared_from_this();
  auto claim = co_await claim_store(self, ClaimMode::Shared);
  if (!claim) co_return std::unexpected(std::move(claim.error()));
  // The group comes from the hash alone, so all keys of one content share a gate whatever their
  // partition or tail.
  const std::uint8_t g = index::group_of(address.hash);
  GateGuard gate(payload_gate(g));
  auto found = co_await find_for_read(self, partition, address, "Failed to query immutable store for get ");
  if (!found) co_return std::unexpected(std::move(found.error()));
  const auto header = served_header(*this, found->data);
  // This has to look at the entry and not at the header: served_header has already set the present
  // flag there.
  if (found->data.pack_file == 0)
    co_return std::unexpected(storage::StoreError::make(error_set::PayloadNotFound{address.hash}));
  // The sizes are checked before any payload is read, so a header that is refused costs no
  // packfile access.
  if (auto sizes = check_served_sizes(header); !sizes) co_return std::unexpected(std::move(sizes.error()));
  // Read straight into the buffer the caller gets: a copy per fragment adds
  // up over a large content.
  auto bytes = co_await load_payload_owned(self, g, found->data);
  if (!bytes)
    co_return std::unexpected(std::move(bytes.error()).context("Failed to load payload from local storage."));
  // The length that was really read is compared with the header, so that the header and the bytes
  // returned together agree.
  if (auto length = check_loaded_length(header, bytes->size()); !length)
    co_return std::unexpected(std::move(length.error()));
  co_return StoredFragment{header, std::move(*bytes)};
}

// Has two successful outcomes. A plain payload lands in the caller's buffer and bytes_read gives
// its length; any other payload comes back in out.payload, with the caller's buffer untouched, for
// the caller to decode. A caller must look at out.payload before it uses the buffer.
StoreFuture<ReadIntoResult> LocalImmutableStore::read_payload_into(storage::Partition partition,
                                                                   storage::Address address,
                                                                   std::span<std::uint8_t> buffer) {
  auto self = shared_from_this();
  auto claim = co_await claim_store(self, ClaimMode::Shared);
  if (!claim) co_return std::unexpected(std::move(claim.error()));
  const std::uint8_t g = index::group_of(address.hash);
  GateGuard gate(payload_gate(g));
  auto found = co_await find_for_read(self, partition, address, "Failed to query immutable store for get_into ");
  if (!found) co_return std::unexpected(std::move(found.error()));
  const auto header = served_header(*this, found->data);
  // Sizes come before the presence test here, the reverse of get_fragment: an entry that fails
  // both gives the size error from this method and PayloadNotFound from that one.
  if (auto sizes = check_served_sizes(header); !sizes) co_return std::unexpected(std::move(sizes.error()));
  if (found->data.pack_file == 0)
    co_return std::unexpected(storage::StoreError::make(error_set::PayloadNotFound{address.hash}));
  ReadIntoResult out;
  out.header = header;
  // Tests the stored header, not the served one, which has flags added for the caller.
  if (!is_plain_payload(found->data.header())) {
    // Read into the buffer handed back: the caller decodes it from there.
    auto bytes = co_await load_payload_owned(self, g, found->data);
    if (!bytes)
      co_return std::unexpected(std::move(bytes.error()).context("Failed to load payload from local storage."));
    if (auto length = check_loaded_length(header, bytes->size()); !length)
      co_return std::unexpected(std::move(length.error()));
    out.payload.emplace(std::move(*bytes));
    co_return out;
  }
  // From here on the stored bytes are the content itself, so size_payload is the number of bytes
  // the caller's buffer has to take.
  const std::uint32_t size = found->data.size_payload;
  // Must come before buffer.first(size) below, which is undefined behaviour when size is greater
  // than the span's length.
  if (auto fits = check_destination_length(size, buffer.size()); !fits)
    co_return std::unexpected(std::move(fits.error()));
  // An empty payload ends here with its header filled in and no packfile read.
  if (size == 0) co_return out;
  // Straight from the packfile into the caller's memory: no buffer between.
  auto read = co_await pack::read_packfile_payload_into(packstore(g), found->data.pack_file,
                                                        found->data.pack_offset, buffer.first(size));
  if (!read)
    co_return std::unexpected(
        std::move(read.error()).context("Failed to load payload into caller buffer from local storage."));
  // A short read is an error, not a partial success. The caller's buffer may then already hold the
  // first part of the payload, so its contents mean nothing after a failure.
  if (*read != size)
    co_return std::unexpected(
        storage::StoreError::internal("file ended before the requested read length")
            .context("Failed to load payload into caller buffer from local storage."));
  out.bytes_read = size;
  co_return out;
}

// Answers from the index alone, and as no pack location is used or returned it does not enter the
// payload gate. An address that is missing, a tombstone or matched too weakly is not an error
// here: the result keeps its default values.
StoreFuture<MetadataResult> LocalImmutableStore::read_metadata(storage::Partition partition,
                                                               storage::Address address) {
  auto self = shared_from_this();
  auto claim = co_await claim_store(self, ClaimMode::Shared);
  if (!claim) co_return std::unexpected(std::move(claim.error()));
  auto found = co_await find_entry(self, partition, address, false);
  if (!found)
    co_return std::unexpected(
        std::move(found.error()).context("Failed to read immutable store metadata " + hash_hex(address)));
  MetadataResult out;
  if (found->tombstone() || below(found->level, hit_level())) co_return out;
  const auto& d = found->data;
  out.level = found->level;
  // Present is worked out from pack_file and not taken from a stored bit. The two masks pass
  // 0x2f02ff in all, so bit 0x100, which the masks used when storing do keep, is dropped here:
  // stored flags of 0xc0100 contribute 0xc0000.
  out.header.flags = (d.pack_file != 0 ? storage::kFlagPresent : 0) | (d.flags & 0xc0000) |
                     (serve_as_evictable() ? storage::kFlagEvictable : 0) | (d.flags & 0x2302ff);
  out.header.size_payload = d.size_payload;
  out.header.size_content = d.size_content;
  co_return out;
}

// Gives one answer per address, in the order asked, so a caller can pair them by index. A miss
// still takes its place, with default values, while a failed lookup ends the call and discards the
// answers gathered so far. The addresses are looked up one after another with no lock held across
// them, so the answers are not one snapshot of the index.
StoreFuture<std::vector<ResolvedAddress>> LocalImmutableStore::resolve_addresses(
    storage::Partition partition, std::vector<storage::Address> addresses) {
  auto self = shared_from_this();
  auto claim = co_await claim_store(self, ClaimMode::Shared);
  if (!claim) co_return std::unexpected(std::move(claim.error()));
  std::vector<ResolvedAddress> answers;
  answers.reserve(addresses.size());
  for (const auto& address : addresses) {
    auto found = co_await find_entry(self, partition, address, false);
    if (!found)
      co_return std::unexpected(
          std::move(found.error()).context("Failed to resolve immutable store " + hash_hex(address)));
    ResolvedAddress answer;
    if (!found->tombstone() && !below(found->level, hit_level())) {
      answer.level = found->level;
      // The whole entry data goes out, location included. No payload gate is held here, so a
      // caller that wants to read at that location has to look it up again inside the gate.
      answer.data = found->data;
      answer.partition = found->partition;
      answer.tail = found->tail;
      answer.payload_present = found->data.pack_file != 0;
      // Either source is enough: the entry's own flag, or a store that serves everything as
      // evictable.
      answer.evictable = (found->data.flags & storage::kFlagEvictable) != 0 || serve_as_evictable();
    }
    answers.push_back(answer);
  }
  co_return answers;
}

}  // namespace vossel::store
