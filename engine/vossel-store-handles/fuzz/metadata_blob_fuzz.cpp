// Metadata blobs of any bytes: the checked read, the lookups, the event
// decoding and the editing operations stay inside the blob, and what the
// check accepts stays accepted after every edit.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "vossel/state/metadata_addresses.hpp"
#include "vossel/store_handles/metadata_blob.hpp"
#include "vossel/store_handles/metadata_entries.hpp"

using namespace vossel;

namespace {

// libFuzzer counts an abort as a crash and keeps the input that caused it.
[[noreturn]] void metadata_fuzz_broken(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

// The keys of the whole entries from offset 8, as the lookups walk them.
std::vector<std::string> metadata_fuzz_keys(std::span<const std::uint8_t> blob) {
  std::vector<std::string> keys;
  std::size_t at = 8;
  // The size test comes first because `at` starts at 8 and the unsigned subtraction would wrap for
  // a shorter blob. With 25 bytes, 17 remain at offset 8; an entry with k = 2 and v = 3 moves `at`
  // to 25, and the walk ends with 0 left.
  while (blob.size() >= 8 && blob.size() - at >= 12) {
    auto u32 = [&](std::size_t o) {
      return std::uint32_t(blob[o]) | std::uint32_t(blob[o + 1]) << 8 | std::uint32_t(blob[o + 2]) << 16 |
             std::uint32_t(blob[o + 3]) << 24;
    };
    // Widened to 64 bits so that the sum cannot wrap: k = 0xFFFFFFFF with v = 2 would be 1 in 32
    // bits and pass the bound below.
    const std::uint64_t k = u32(at), v = u32(at + 4);
    if (k + v > blob.size() - at - 12) break;
    keys.emplace_back(reinterpret_cast<const char*>(blob.data() + at + 12), k);
    at += 12 + k + v;
  }
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> blob(data, size);
  const bool valid = state::validate_metadata_blob(blob).has_value();
  if (size == 0 && !valid) metadata_fuzz_broken("the empty blob is refused");

  const auto decoded = store_handles::decodable_metadata_entries(blob);
  // 20 bytes are the 8-byte header plus the 12 bytes of lengths and type that an entry has even
  // with no key or value.
  if (size < 20 && !decoded.empty()) metadata_fuzz_broken("entries decoded from a blob under 20 bytes");
  // A blob of 44 bytes leaves 36 after the header, so at most 3 entries.
  if (size >= 8 && decoded.size() > (size - 8) / 12) metadata_fuzz_broken("more entries than the blob holds");

  const auto keys = metadata_fuzz_keys(blob);
  // Runs for refused blobs too, since the lookups must stay in bounds on any input. The typed
  // reads may fail on a mismatch, so their results are ignored.
  for (const auto& key : keys) {
    const auto found = store_handles::find_metadata_entry(blob, key);
    if (found && (found->bytes.data() < data || found->bytes.data() + found->bytes.size() > data + size))
      metadata_fuzz_broken("a value outside the blob");
    (void)store_handles::get_metadata_u64_value(blob, key);
    (void)store_handles::get_metadata_hash_value(blob, key);
    (void)store_handles::get_metadata_address_value(blob, key);
    (void)store_handles::read_metadata_text(blob, key);
    (void)store_handles::read_metadata_id16(blob, key);
    (void)store_handles::read_metadata_bool(blob, key);
  }
  (void)store_handles::find_metadata_entry(blob, "message");

  std::vector<state::FragmentAddress> addresses;
  (void)state::collect_metadata_entry_addresses(blob, addresses);
  // An address entry takes at least 60 bytes: 12 before the key and 48 of value.
  if (addresses.size() * 60 > size) metadata_fuzz_broken("more addresses than the blob can hold");

  if (!valid || size < 8) return 0;
  // Edits of an accepted blob give accepted blobs.
  std::vector<std::uint8_t> edited(blob.begin(), blob.end());
  // A key already present exercises replacement; without one, "message" exercises appending.
  const std::string key = keys.empty() ? std::string("message") : keys.front();
  const std::uint8_t value[3] = {'a', 'b', 'c'};
  // A refusal is allowed, since the size limit can cause one, so only a successful edit is
  // checked.
  if (store_handles::set_metadata_entry(edited, key, value, store_handles::MetadataValueType::Text)) {
    if (!state::validate_metadata_blob(edited)) metadata_fuzz_broken("set_metadata_entry broke the blob");
    // Only the first entry under a key is replaced; an earlier repeat would still be read.
    if (std::count(keys.begin(), keys.end(), key) <= 1) {
      const auto text = store_handles::read_metadata_text(edited, key);
      if (!text || *text != "abc") metadata_fuzz_broken("the value set is not read back");
    }
  }
  if (!keys.empty()) {
    // Each edit starts from a fresh copy of the input, so a broken result points at one operation.
    std::vector<std::uint8_t> removed(blob.begin(), blob.end());
    if (!store_handles::remove_metadata_key(removed, keys.back())) metadata_fuzz_broken("a present key not removed");
    if (!state::validate_metadata_blob(removed)) metadata_fuzz_broken("remove_metadata_key broke the blob");
    // Removal covers repeats as well, so not even an earlier entry under the same key may be
    // found.
    if (store_handles::find_metadata_entry(removed, keys.back())) metadata_fuzz_broken("a removed key is found");
  }
  std::vector<std::uint8_t> stripped(blob.begin(), blob.end());
  (void)store_handles::strip_commit_metadata(stripped, store_handles::KeepAllOtherKeys{});
  // Stripping may empty the block, which still passes because the empty blob is an accepted one.
  if (!state::validate_metadata_blob(stripped)) metadata_fuzz_broken("strip_commit_metadata broke the blob");
  return 0;
}
