// Link merge state blob: any input decodes without reading past it, each
// entry decoded holds the bytes at its place in the input, and what it decodes
// to encodes back to the whole entries it came from. The merge's own reader
// of the blob (merge_state_model.hpp) must read the same entries.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vossel/link/link_merge_state.hpp"
#include "vossel/merge/merge_state_model.hpp"

using namespace vossel::link;

namespace {

// Aborting is what makes the fuzzer record the input as a crash; the message tells which check
// failed.
[[noreturn]] void link_merge_fuzz_broken(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

// Reads little-endian byte by byte, so neither alignment nor the host's byte order matters: 01 02
// 00 00 gives 513. The caller guarantees four readable bytes.
std::uint32_t link_merge_fuzz_u32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Decoding comes before the size check so that inputs shorter than the header reach the decoder
  // too.
  const auto entries = decode_link_merge_state(std::span<const std::uint8_t>(data, size));
  // Returning here also protects the code below: the count needs four bytes, and the unsigned
  // subtraction would wrap for a size under 8.
  if (size < kLinkMergeStateHeaderSize) {
    if (!entries.empty()) link_merge_fuzz_broken("entries from a blob without a header");
    return 0;
  }
  // A 186-byte input has 178 bytes after the header, which is 2 whole entries and 10 spare bytes;
  // a count of 5 must then still yield 2.
  const std::size_t whole = (size - kLinkMergeStateHeaderSize) / kLinkMergeStateEntrySize;
  const std::size_t count = link_merge_fuzz_u32(data);
  // Once this holds, each `at` below has a full 84 bytes inside the input.
  if (entries.size() != std::min(count, whole)) link_merge_fuzz_broken("not min(count, whole entries) read");
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::uint8_t* at = data + kLinkMergeStateHeaderSize + i * kLinkMergeStateEntrySize;
    const auto& e = entries[i];
    if (e.node != link_merge_fuzz_u32(at)) link_merge_fuzz_broken("node");
    // The list entry starts at offset 8, after the node and a reserved word that is not compared;
    // its fields of 16, 16, 32, 4, 4 and 4 bytes end at 84.
    if (std::memcmp(e.entry.link_id.data(), at + 8, 16) != 0) link_merge_fuzz_broken("link id");
    if (std::memcmp(e.entry.branch.data(), at + 24, 16) != 0) link_merge_fuzz_broken("branch");
    if (std::memcmp(e.entry.signature.data(), at + 40, 32) != 0) link_merge_fuzz_broken("pin");
    if (e.entry.local_node != link_merge_fuzz_u32(at + 72) || e.entry.flags != link_merge_fuzz_u32(at + 76) ||
        e.entry.reserved != link_merge_fuzz_u32(at + 80))
      link_merge_fuzz_broken("local node, flags or reserved word");
  }
  const auto merge_read = vossel::merge::decode_link_merge_state(std::span<const std::uint8_t>(data, size));
  if (merge_read.size() != entries.size()) link_merge_fuzz_broken("the merge's reader reads another count");
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::uint8_t* at = data + kLinkMergeStateHeaderSize + i * kLinkMergeStateEntrySize;
    if (merge_read[i].link_node != entries[i].node ||
        std::memcmp(merge_read[i].link_entry.data(), at + 8, merge_read[i].link_entry.size()) != 0)
      link_merge_fuzz_broken("the merge's reader reads another entry");
  }
  // The result is not compared with the input itself, since spare bytes, an excessive count and
  // the reserved words need not survive; size and a second decoding are checked instead.
  const auto encoded = encode_link_merge_state(entries);
  if (encoded.size() != kLinkMergeStateHeaderSize + entries.size() * kLinkMergeStateEntrySize)
    link_merge_fuzz_broken("encoded size");
  if (decode_link_merge_state(encoded) != entries) link_merge_fuzz_broken("round trip");
  if (vossel::merge::encode_link_merge_state(merge_read) != encoded) link_merge_fuzz_broken("the encoders differ");
  return 0;
}
