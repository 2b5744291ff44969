// The dirty-tracking carry of a finished merge: the merge's two parents and
// the working-copy paths that were dirty when it started, so the commit of
// the merge can mark them dirty again on the revision it makes.
//
// Record "merge-carry" of the instance (untyped key class) holds the
// address of the carry blob, which is, little-endian:
//   0   32 bytes  first parent
//   32  32 bytes  second parent
//   64  u32       path count N
//   68  N times:  u32 length L, then L bytes of the path
// Readers check every length before using it; a blob that does not parse
// counts as no carry (a lost carry only costs a rescan of the paths).

#include <algorithm>
#include <string>

#include "vossel/base/byte_codec.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/merge/merge_services.hpp"
#include "vossel/state/staged_anchor.hpp"
#include "vossel/state/store_access.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::merge {

namespace {

using error_set::MergeError;

inline constexpr const char* kMergeCarryRecord = "merge-carry";
inline constexpr const char* kMergeCarryLogTarget = "vossel_revision::merge_carry";
inline constexpr std::uint32_t kUntypedKeyClass = 0;
inline constexpr std::size_t kCarryHeadSize = 68;
// Larger blobs are not a carry this engine wrote.
inline constexpr std::uint64_t kCarryBlobLimit = 64ull << 20;

std::string carry_hex(std::span<const std::uint8_t> bytes) { return error_set::to_lower_hex(bytes.data(), bytes.size()); }

std::optional<MergeCarry> decode_carry(std::span<const std::uint8_t> blob) {
  base::ByteReader r(blob);
  MergeCarry carry;
  carry.first_parent = r.array<32>();
  carry.second_parent = r.array<32>();
  const std::uint32_t count = r.u32();
  if (!r.ok() || count > r.remaining() / 4) return std::nullopt;
  carry.dirty_paths.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t length = r.u32();
    if (!r.ok() || length > r.remaining()) return std::nullopt;
    carry.dirty_paths.emplace_back(r.text(length));
  }
  if (!r.at_end()) return std::nullopt;
  return carry;
}

std::vector<std::uint8_t> encode_carry(const MergeCarry& carry) {
  base::ByteWriter w(kCarryHeadSize);
  w.bytes(carry.first_parent);
  w.bytes(carry.second_parent);
  w.u32(static_cast<std::uint32_t>(carry.dirty_paths.size()));
  for (const auto& path : carry.dirty_paths) {
    w.u32(static_cast<std::uint32_t>(path.size()));
    w.text(path);
  }
  return w.take();
}

mutable_store::Key32 carry_key(const repository::Repository& repository) {
  return state::instance_record_key(kMergeCarryRecord, repository.ids.instance);
}

}  // namespace

asio::awaitable<MergeResult<std::optional<MergeCarry>>> load_merge_carry(const repository::Repository& repository) {
  auto value = co_await repository.record->stores.mutable_store->get(repository.id(), carry_key(repository),
                                                                     kUntypedKeyClass);
  if (!value) {
    if (value.error().is<error_set::AddressNotFound>()) co_return std::nullopt;
    co_return std::unexpected(MergeError(std::move(value).error()).context("Failed reading merge dirty-tracking carry"));
  }
  state::Hash32 address{};
  std::copy(value->begin(), value->end(), address.begin());
  if (state::is_zero_hash(address)) co_return std::nullopt;
  auto blob = co_await state::poll_read_immutable_data(*repository.access, address, kCarryBlobLimit);
  std::optional<MergeCarry> carry;
  if (blob) carry = decode_carry(*blob);
  if (!carry)
    VOSSEL_LOG(base::kLogWarn, kMergeCarryLogTarget,
               "Merge dirty-tracking blob " + carry_hex(address) + " not readable, ignoring");
  co_return carry;
}

asio::awaitable<MergeResult<void>> store_merge_carry(const repository::Repository& repository,
                                                     const MergeCarry& carry) {
  const auto blob = encode_carry(carry);
  auto address = co_await state::store_state_record(*repository.access, blob);
  if (!address) co_return std::unexpected(MergeError(std::move(address).error()).context("Failed to write merge dirty-tracking blob"));
  mutable_store::Value32 value{};
  std::copy(address->begin(), address->end(), value.begin());
  auto stored =
      co_await repository.record->stores.mutable_store->store(repository.id(), carry_key(repository), value, kUntypedKeyClass);
  if (!stored) co_return std::unexpected(MergeError(std::move(stored).error()).context("Failed to store merge dirty-tracking key"));
  co_return MergeResult<void>{};
}

asio::awaitable<MergeResult<void>> clear_merge_carry(const repository::Repository& repository) {
  if (!repository::repository_write_token_held(repository.working_tree))
    co_return std::unexpected(MergeError::internal("Write token required to delete merge carry"));
  auto cleared = co_await repository.record->stores.mutable_store->store(repository.id(), carry_key(repository),
                                                                         mutable_store::Value32{}, kUntypedKeyClass);
  if (!cleared) co_return std::unexpected(MergeError(std::move(cleared).error()).context("Failed to clear merge dirty-tracking key"));
  co_return MergeResult<void>{};
}

}  // namespace vossel::merge
