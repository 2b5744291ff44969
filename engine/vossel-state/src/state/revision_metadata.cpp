/*
 * Fetches the metadata blob named by a state's header and picks values out of its list of key and
 * value entries. All reading goes through one bounded walk over the entries, with two uses: a
 * lenient parse that fills the fields it recognises, and a strict lookup of one 16-byte id that
 * reports what went wrong. The branch reader marks its lookup errors with a context, and the two
 * predicates at the end recognise those errors by that mark.
 */
#include "vossel/state/revision_metadata.hpp"

#include <algorithm>
#include <string_view>

#include "vossel/base/byte_codec.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/error_set/interface_text_utf8.hpp"
#include "vossel/state/metadata_addresses.hpp"

namespace vossel::state {

// Named, not anonymous: the library is built as unity sources.
namespace revision_metadata_detail {

// The header is skipped unread. Of the 12 bytes heading an entry, the first eight give the key and
// value lengths; key and value bytes follow directly. With the key "branch" and a 16-byte value,
// the first entry has its head at 8, its key at 20 and its value at 26, and the next head is at
// 42.
constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kEntryHeadSize = 12;
constexpr std::string_view kMetadataKey = "metadata key";

// Both members are views into the blob and are valid only as long as it is.
struct Entry {
  std::string_view key;
  std::span<const std::uint8_t> value;
};

// Whole entries from the header on; one that would run past the end ends
// the walk.
template <class Visit>
void for_each_entry(std::span<const std::uint8_t> blob, Visit&& visit) {
  std::size_t head = kHeaderSize;
  // A blob shorter than 20 bytes has no room for a first entry head and yields no entries.
  while (head + kEntryHeadSize <= blob.size()) {
    base::ByteReader reader(blob.subspan(head, kEntryHeadSize));
    // The 32-bit lengths are widened so that the sum checked below cannot wrap: two lengths of
    // 0xFFFFFFFF add up to less than 2^33.
    const std::uint64_t key = reader.u32();
    const std::uint64_t value = reader.u32();
    const std::uint64_t start = head + kEntryHeadSize;
    if (start + key + value > blob.size()) return;
    const auto key_bytes = blob.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(key));
    Entry entry{std::string_view(reinterpret_cast<const char*>(key_bytes.data()), key_bytes.size()),
                blob.subspan(static_cast<std::size_t>(start + key), static_cast<std::size_t>(value))};
    // The visitor returns false to stop early, for instance once its key is found.
    if (!visit(entry)) return;
    head = static_cast<std::size_t>(start + key + value);
  }
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Text that is not valid UTF-8 leaves the field as it was, so it does not erase a value taken from
// an earlier entry with the same key.
void take_text(std::optional<std::string>& field, std::span<const std::uint8_t> value) {
  const std::string_view text = as_text(value);
  if (error_set::is_valid_utf8(text)) field = std::string(text);
}

// A value of any length but N is ignored; nothing is padded or cut.
template <std::size_t N>
void take_bytes(std::optional<std::array<std::uint8_t, N>>& field, std::span<const std::uint8_t> value) {
  if (value.size() != N) return;
  std::array<std::uint8_t, N> out{};
  std::copy(value.begin(), value.end(), out.begin());
  field = out;
}

}  // namespace revision_metadata_detail

namespace rmd = revision_metadata_detail;

// Does not report errors: unknown keys and values of the wrong shape are skipped, and an empty
// blob gives a result with no field filled. The walk goes on to the end, so for a repeated key the
// last well-formed value wins, unlike in metadata_id16_value, where the first entry decides.
RevisionMetadata parse_revision_metadata(std::span<const std::uint8_t> blob) {
  RevisionMetadata out;
  rmd::for_each_entry(blob, [&](const rmd::Entry& e) {
    if (e.key == "message") rmd::take_text(out.message, e.value);
    else if (e.key == "timestamp") {
      // The size test comes first because the result of the little-endian load is dereferenced
      // without a check.
      if (e.value.size() == 8) out.timestamp = *base::load_le<std::uint64_t>(e.value, 0);
    } else if (e.key == "branch") rmd::take_bytes(out.branch, e.value);
    else if (e.key == "created-by") rmd::take_text(out.created_by, e.value);
    else if (e.key == "committed-by") rmd::take_text(out.committed_by, e.value);
    else if (e.key == "reviewed-by") rmd::take_text(out.reviewed_by, e.value);
    else if (e.key == "merged-by") rmd::take_text(out.merged_by, e.value);
    else if (e.key == "change-request") rmd::take_text(out.change_request, e.value);
    else if (e.key == "p4-changelist") rmd::take_text(out.p4_changelist, e.value);
    else if (e.key == "cherry-picked-from") rmd::take_bytes(out.cherry_picked_from, e.value);
    else if (e.key == "reverted-from") rmd::take_bytes(out.reverted_from, e.value);
    return true;
  });
  return out;
}

// Takes the first entry with the key. A missing key gives FileNotFound and a value that is not 16
// bytes long gives an internal error, so callers can tell the two apart.
StateResult<BranchId16> metadata_id16_value(std::span<const std::uint8_t> blob, std::string_view key) {
  // The optional separates a key that is absent from one whose value is empty.
  std::optional<std::span<const std::uint8_t>> found;
  rmd::for_each_entry(blob, [&](const rmd::Entry& e) {
    if (e.key != key) return true;
    found = e.value;
    return false;
  });
  if (!found) return std::unexpected(StateErrorSet::make(error_set::FileNotFound{std::string(rmd::kMetadataKey)}));
  if (found->size() != 16) return std::unexpected(internal_error("metadata type mismatch"));
  BranchId16 out{};
  std::copy(found->begin(), found->end(), out.begin());
  return out;
}

asio::awaitable<StateResult<std::vector<std::uint8_t>>> read_revision_metadata_blob(const State& state,
                                                                                    const StoreAccess& access) {
  const Hash32 address = read_state_header_digest(state);
  auto blob = co_await read_metadata_blob(access, address);
  if (!blob) co_return std::unexpected(std::move(blob).error().context(kDeserializeMetadata));
  co_return std::move(*blob);
}

// Only fetching the blob can fail here, as the parse has no error result.
asio::awaitable<StateResult<RevisionMetadata>> read_revision_metadata(const State& state, const StoreAccess& access) {
  auto blob = co_await read_revision_metadata_blob(state, access);
  if (!blob) co_return std::unexpected(std::move(blob).error());
  co_return parse_revision_metadata(*blob);
}

// The two steps carry different contexts: a blob that cannot be fetched is marked as a metadata
// failure, and only a failed lookup inside it is marked with kReadingRevisionBranch. The
// predicates below depend on that split.
asio::awaitable<StateResult<BranchId16>> read_revision_metadata_branch(const State& state, const StoreAccess& access) {
  auto blob = co_await read_revision_metadata_blob(state, access);
  if (!blob) co_return std::unexpected(std::move(blob).error().context(kDeserializingRevisionMetadata));
  auto branch = metadata_id16_value(*blob, "branch");
  if (!branch) co_return std::unexpected(std::move(branch).error().context(kReadingRevisionBranch));
  co_return *branch;
}

// Looks at the last frame only, so it has to be asked before a caller adds a further context
// frame.
bool is_revision_branch_lookup_failure(const StateErrorSet& error) {
  const auto& frames = error.trace().locations;
  return !frames.empty() && frames.back().context && *frames.back().context == kReadingRevisionBranch;
}

// Both tests are needed: a FileNotFound from elsewhere lacks the branch context, and a branch
// value of the wrong size has the context but another kind.
bool is_missing_revision_branch(const StateErrorSet& error) {
  return error.is<error_set::FileNotFound>() && is_revision_branch_lookup_failure(error);
}

}  // namespace vossel::state
