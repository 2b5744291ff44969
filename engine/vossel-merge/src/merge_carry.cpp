// The dirty-tracking carry of a merge: the merge's two parents and the
// working-copy paths that were dirty when it started, so the commit of the
// merge can mark them dirty again on the revision it makes.
//
// Key: BLAKE3 of "kvt" "merge-dirty-tracking", one per repository store; its
// value is the address of the carry blob (all zero: none). Blob,
// little-endian:
//   0   u32       magic 0x4254444D ("MDTB")
//   4   u32       version 1
//   8   32 bytes  first parent
//   40  32 bytes  second parent
//   72  u32       path count N
//   76  u32       reserved, zero
//   80  N times:  u32 length L, then L bytes of the path (UTF-8)
// Readers check every length before using it; a blob that does not parse
// counts as no carry (a lost carry only costs a rescan of the paths).

#include <blake3.h>

#include <algorithm>
#include <string>

#include "vossel/base/byte_codec.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/error_set/interface_text_utf8.hpp"
#include "vossel/merge/merge_services.hpp"
#include "vossel/path/parse_path.hpp"
#include "vossel/state/staged_anchor.hpp"
#include "vossel/state/store_access.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::merge {

namespace {

using error_set::MergeError;

inline constexpr const char* kMergeCarryLogTarget = "vossel_revision::merge_carry";
inline constexpr std::uint32_t kUntypedKeyClass = 0;
// Larger blobs are not a carry this engine wrote.
inline constexpr std::uint64_t kCarryBlobLimit = 64ull << 20;

std::string carry_hex(std::span<const std::uint8_t> bytes) { return error_set::to_lower_hex(bytes.data(), bytes.size()); }

}  // namespace

mutable_store::Key32 merge_carry_key() {
  static const mutable_store::Key32 key = [] {
    constexpr std::string_view kName = "kvtmerge-dirty-tracking";
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, kName.data(), kName.size());
    mutable_store::Key32 out{};
    blake3_hasher_finalize(&hasher, out.data(), out.size());
    return out;
  }();
  return key;
}

std::optional<MergeCarry> decode_merge_carry(std::span<const std::uint8_t> blob) {
  if (blob.size() < kMergeCarryHeadSize) return std::nullopt;
  base::ByteReader r(blob);
  if (r.u32() != kMergeCarryMagic || r.u32() != kMergeCarryVersion) return std::nullopt;
  MergeCarry carry;
  carry.first_parent = r.array<32>();
  carry.second_parent = r.array<32>();
  const std::uint32_t count = r.u32();
  (void)r.u32();  // reserved
  for (std::uint32_t i = 0; i < count; ++i) {
    if (r.remaining() < 4) return std::nullopt;
    const std::uint32_t length = r.u32();
    if (length > r.remaining()) return std::nullopt;
    const std::string_view text = r.text(length);
    if (!error_set::is_valid_utf8(text)) return std::nullopt;
    auto parsed = path::parse_repo_relative_path(text);
    if (!parsed) continue;  // not a repository path: this one path is dropped
    carry.dirty_paths.emplace_back(text);
  }
  return carry;
}

std::vector<std::uint8_t> encode_merge_carry(const MergeCarry& carry) {
  std::size_t size = kMergeCarryHeadSize;
  for (const auto& path : carry.dirty_paths) size += 4 + path.size();
  base::ByteWriter w(size);
  w.u32(kMergeCarryMagic);
  w.u32(kMergeCarryVersion);
  w.bytes(carry.first_parent);
  w.bytes(carry.second_parent);
  w.u32(static_cast<std::uint32_t>(carry.dirty_paths.size()));
  w.u32(0);
  for (const auto& path : carry.dirty_paths) {
    w.u32(static_cast<std::uint32_t>(path.size()));
    w.text(path);
  }
  return w.take();
}

asio::awaitable<std::optional<MergeCarry>> load_merge_carry(const repository::Repository& repository) {
  auto value = co_await repository.record->stores.mutable_store->get(repository.id(), merge_carry_key(),
                                                                     kUntypedKeyClass);
  if (!value) co_return std::nullopt;
  state::Hash32 address{};
  std::copy(value->begin(), value->end(), address.begin());
  if (state::is_zero_hash(address)) co_return std::nullopt;
  auto blob = co_await state::poll_read_immutable_data(*repository.access, address, kCarryBlobLimit);
  if (!blob) {
    VOSSEL_LOG(base::kLogInfo, kMergeCarryLogTarget,
               "Merge dirty-tracking blob " + carry_hex(address) + " not readable, ignoring");
    co_return std::nullopt;
  }
  co_return decode_merge_carry(*blob);
}

asio::awaitable<MergeResult<void>> store_merge_carry(const repository::Repository& repository,
                                                     const MergeCarry& carry) {
  const auto blob = encode_merge_carry(carry);
  auto address = co_await state::store_state_record(*repository.access, blob);
  if (!address) co_return std::unexpected(MergeError(std::move(address).error()).context("Failed to write merge dirty-tracking blob"));
  if (!repository.write_token)
    co_return std::unexpected(MergeError::internal("Write token required to store merge carry"));
  mutable_store::Value32 value{};
  std::copy(address->begin(), address->end(), value.begin());
  auto stored =
      co_await repository.record->stores.mutable_store->store(repository.id(), merge_carry_key(), value, kUntypedKeyClass);
  if (!stored) co_return std::unexpected(MergeError(std::move(stored).error()).context("Failed to store merge dirty-tracking key"));
  co_return MergeResult<void>{};
}

asio::awaitable<MergeResult<void>> clear_merge_carry(const repository::Repository& repository) {
  // The handle's own token: another task holding the repository's token
  // must not let a reading handle drop that writer's carry.
  if (!repository.write_token)
    co_return std::unexpected(MergeError::internal("Write token required to delete merge carry"));
  auto cleared = co_await repository.record->stores.mutable_store->store(repository.id(), merge_carry_key(),
                                                                         mutable_store::Value32{}, kUntypedKeyClass);
  if (!cleared) co_return std::unexpected(MergeError(std::move(cleared).error()).context("Failed to clear merge dirty-tracking key"));
  co_return MergeResult<void>{};
}

}  // namespace vossel::merge
