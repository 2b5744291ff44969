// Inherited and kind-specific merge metadata.

#include <algorithm>

#include "vossel/base/byte_codec.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/error_set/interface_text_utf8.hpp"
#include "vossel/merge_start/merge_metadata.hpp"
#include "vossel/state/metadata_addresses.hpp"
#include "vossel/state/node_sweep.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/storage/execution_context.hpp"
#include "vossel/store_handles/metadata_entries.hpp"

namespace vossel::merge_start {

namespace {

// Carries metadata from the source state of a merge into the staged one. inherit_revision_metadata
// first copies each changed path's metadata address with copy_node_metadata_to_staged, then points
// the staged header at the source's revision metadata, at a filtered copy of it or at nothing.
// filter_inherited_metadata makes that choice by walking the blob entry by entry.
// set_merged_by_metadata stands apart and adds the acting identity to a block its caller owns.
constexpr std::size_t kMetadataHeadSize = 8;
// The filter reads two u32 lengths from the start of each entry head, key before value, and steps
// over the remaining four bytes. A 5-byte key with a 3-byte value makes an entry of 12 + 5 + 3 =
// 20 bytes.
constexpr std::size_t kEntryHeadSize = 12;

// Compares whole keys, so a longer key that merely begins with a listed one is not caught.
bool never_inherited(std::string_view key) {
  return std::find(std::begin(kNeverInheritedKeys), std::end(kNeverInheritedKeys), key) != std::end(kNeverInheritedKeys);
}

// An empty path, a lookup without a result, the root and the invalid node all become nullopt,
// which the caller treats as a reason to skip the path.
asio::awaitable<std::optional<state::NodeId>> merge_node_at(state::State& s, const state::StoreAccess& access,
                                                            const std::string& path) {
  if (path.empty()) co_return std::nullopt;
  auto found = co_await state::find_node_by_path(s, access, path, state::LinkOpener{});
  if (!found || found->node == state::ROOT_NODE || found->node == state::INVALID_NODE) co_return std::nullopt;
  co_return found->node;
}

}  // namespace

// A "*" anywhere wins over the named keys: {"a", "*"} gives all = true and an empty key list. An
// empty request selects nothing.
InheritSelection InheritSelection::from_request(const std::vector<std::string>& keys) {
  InheritSelection selection;
  selection.all = std::find(keys.begin(), keys.end(), "*") != keys.end();
  if (!selection.all) selection.keys = keys;
  return selection;
}

// Returns nullopt when nothing was dropped, which lets the caller reuse the blob's existing
// address instead of writing an equal copy. A returned vector is the blob to write.
std::optional<std::vector<std::uint8_t>> filter_inherited_metadata(std::span<const std::uint8_t> blob,
                                                                   const InheritSelection& selection) {
  if (blob.size() < kMetadataHeadSize) return std::vector<std::uint8_t>{};
  std::vector<std::uint8_t> kept(blob.begin(), blob.begin() + kMetadataHeadSize);
  bool dropped = false;
  std::size_t at = kMetadataHeadSize;
  while (at < blob.size()) {
    // A tail too short for an entry head is cut off; counting it as dropped makes the shortened
    // copy the result.
    if (blob.size() - at < kEntryHeadSize) {
      dropped = true;
      break;
    }
    base::ByteReader head(blob.subspan(at, kEntryHeadSize));
    const std::uint64_t key_length = head.u32();
    const std::uint64_t value_length = head.u32();
    // The lengths were widened to 64 bits first, so two u32 values near their maximum add up to
    // about 8.6 billion instead of wrapping to a small size that would pass the check below.
    const std::size_t whole = kEntryHeadSize + key_length + value_length;
    if (whole > blob.size() - at) {
      dropped = true;
      break;
    }
    const std::string_view key(reinterpret_cast<const char*>(blob.data() + at + kEntryHeadSize), key_length);
    // The first two tests hold even under "*": a key that is not valid UTF-8 or is on the
    // exclusion list goes, whatever was selected.
    const bool keep = error_set::is_valid_utf8(key) && !never_inherited(key) &&
                      (selection.all || std::find(selection.keys.begin(), selection.keys.end(), key) != selection.keys.end());
    if (keep)
      kept.insert(kept.end(), blob.begin() + at, blob.begin() + at + whole);
    else
      dropped = true;
    at += whole;
  }
  // For 8 head bytes and two 20-byte entries, dropping the second returns 28 bytes. If both are
  // dropped, the 8 head bytes still come back.
  if (!dropped) return std::nullopt;
  return kept;
}

// Copies the 32-byte address, not the metadata behind it. A path missing on either side is logged
// and counts as success.
asio::awaitable<MergeResult<void>> copy_node_metadata_to_staged(const state::StoreAccess& access, state::State& source,
                                                                state::State& staged, std::string path,
                                                                MetadataBlockContexts contexts) {
  auto from = co_await merge_node_at(source, access, path);
  if (!from) {
    VOSSEL_LOG(base::kLogInfo, kMergeLogTarget, "Merge metadata skipped due to missing 'source' node for " + path);
    co_return MergeResult<void>{};
  }
  auto source_block = co_await state::fetch_file_metadata_block(source, access, state::block_index_of(*from));
  if (!source_block)
    co_return std::unexpected(MergeError(std::move(source_block).error()).context(contexts.source));
  // Stays zero when the source has no metadata block. It is written to the staged record all the
  // same, so an address the staged node held before is cleared.
  std::array<std::uint8_t, 32> address{};
  if (*source_block) address = state::read_node_file_metadata(**source_block, state::slot_of(*from)).metadata;

  auto to = co_await merge_node_at(staged, access, path);
  if (!to) {
    VOSSEL_LOG(base::kLogInfo, kMergeLogTarget, "Merge metadata skipped due to missing 'staged' node for " + path);
    co_return MergeResult<void>{};
  }
  const std::uint32_t index = state::block_index_of(*to);
  auto block = co_await state::get_file_metadata_block(staged, access, index);
  if (!block) co_return std::unexpected(MergeError(std::move(block).error()).context(contexts.staged));
  {
    // The record is read, changed and written back under one lock, so a concurrent update of
    // another field or slot is not lost. The guard ends with this scope, before the block is
    // queued.
    std::unique_lock guard((*block)->lock);
    state::NodeFileMetadata record = (*block)->image.record(state::slot_of(*to));
    record.metadata = address;
    (*block)->image.set_record(state::slot_of(*to), record);
    (*block)->dirty = true;
    ++(*block)->change_counter;
  }
  state::queue_dirty_file_metadata_block(staged, *block, index);
  co_return MergeResult<void>{};
}

asio::awaitable<MergeResult<void>> inherit_revision_metadata(const state::StoreAccess& access,
                                                             const state::ChangeList& changes, state::State& source,
                                                             state::State& staged, const InheritSelection& selection) {
  // One path after the other: each copy takes one block lock once, and the
  // first failure is the step's as a join in completion order would give.
  for (const auto& change : changes) {
    auto copied = co_await copy_node_metadata_to_staged(access, source, staged, std::string(naming_path(change)));
    if (!copied) co_return copied;
  }
  const Hash32 address = state::read_state_header_digest(source);
  // With nothing selected or nothing to inherit, the staged header is reset explicitly; otherwise
  // it would keep whatever revision metadata address it already had.
  if ((!selection.all && selection.keys.empty()) || state::is_zero_hash(address)) {
    staged.update_header([](state::StateHeader& h) { h.revision_metadata = Hash32{}; });
    staged.mark_dirty();
    co_return MergeResult<void>{};
  }
  auto blob = co_await state::read_metadata_blob(access, address);
  if (!blob) co_return std::unexpected(MergeError(std::move(blob).error()).context("deserializing source revision metadata"));
  // The source's address is shared as it stands unless the filter dropped something.
  Hash32 inherited = address;
  if (auto kept = filter_inherited_metadata(*blob, selection)) {
    auto written = co_await state::poll_write_metadata(access, *kept);
    if (!written)
      co_return std::unexpected(MergeError(std::move(written).error()).context("serializing inherited revision metadata"));
    inherited = *written;
  }
  staged.update_header([&](state::StateHeader& h) { h.revision_metadata = inherited; });
  staged.mark_dirty();
  co_return MergeResult<void>{};
}

asio::awaitable<MergeResult<void>> set_merged_by_metadata(std::vector<std::uint8_t>& block) {
  // The identity the call acts as, settled once for the whole call; none
  // outside an engine call.
  const auto context = storage::try_current_execution_context();
  const std::string who = context ? context->identity_slot->get().value_or("") : std::string();
  // Without an execution context or a settled identity the block stays unchanged and the call
  // succeeds.
  if (who.empty()) co_return MergeResult<void>{};
  auto added = store_handles::append_metadata_entry(
      block, "merged-by", std::span(reinterpret_cast<const std::uint8_t*>(who.data()), who.size()),
      store_handles::MetadataValueType::Text);
  if (!added) co_return std::unexpected(MergeError(std::move(added).error()).context("setting merged-by metadata"));
  co_return MergeResult<void>{};
}

}  // namespace vossel::merge_start
