/*
 * Converts node records and their file metadata between structs and stored bytes, and renders both
 * as debug text. A decoder reads the fields in the same order in which its encoder writes them, so
 * a change to one side needs the same change in the other. Short input gives an empty optional
 * when decoding, and a short buffer gives false when encoding. The debug functions build their
 * text from the two hex helpers and the flag-name table. No state is kept between calls.
 */
#include "vossel/state/node.hpp"

#include <cstring>
#include <utility>

#include "vossel/base/byte_codec.hpp"
#include "vossel/state/flag_set_debug.hpp"

namespace vossel::state {

namespace {

// Tried in this order; a name is written when all its bits are present and
// it adds at least one bit not written yet.
constexpr FlagName kFlagNames[] = {
    {"NoFlags", node_flags::NoFlags},
    {"File", node_flags::File},
    {"Link", node_flags::Link},
    {"ExternalNameDeprecated", node_flags::ExternalNameDeprecated},
    {"Dirty", node_flags::Dirty},
    {"Staged", node_flags::Staged},
    {"StagedModify", node_flags::StagedModify},
    {"StagedAdd", node_flags::StagedAdd},
    {"StagedDelete", node_flags::StagedDelete},
    {"StagedMove", node_flags::StagedMove},
    {"StagedCopy", node_flags::StagedCopy},
    {"StagedMerge", node_flags::StagedMerge},
    {"StagedMergeConflict", node_flags::StagedMergeConflict},
    {"StagedMergeResolved", node_flags::StagedMergeResolved},
    {"StagedMergeMine", node_flags::StagedMergeMine},
    {"StagedMergeTheirs", node_flags::StagedMergeTheirs},
    {"StagedBits", node_flags::StagedBits},
    {"StagedMergeBits", node_flags::StagedMergeBits},
    {"ActionBits", node_flags::ActionBits},
    {"MergeBits", node_flags::MergeBits},
    {"DirtyModify", node_flags::DirtyModify},
    {"DirtyAdd", node_flags::DirtyAdd},
    {"DirtyDelete", node_flags::DirtyDelete},
    {"DirtyMove", node_flags::DirtyMove},
    {"DirtyCopy", node_flags::DirtyCopy},
    {"DirtyBits", node_flags::DirtyBits},
    {"Discarded", node_flags::Discarded},
};

// Takes the lowest four bits first, so each digit goes in at the front: 0x2a yields "a", then
// "2a". Zero has its own return because the loop would leave the string empty. The result has
// neither prefix nor padding.
std::string hex_u(std::uint64_t v) {
  static const char digits[] = "0123456789abcdef";
  if (v == 0) return "0";
  std::string out;
  while (v != 0) {
    out.insert(out.begin(), digits[v & 0xF]);
    v >>= 4;
  }
  return out;
}

}  // namespace

// Unlike `hex_u`, this keeps leading zeros: the byte 0x0a becomes "0a", so the text is always
// twice as long as the input. Empty input gives an empty string.
std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
  }
  return out;
}

// The order of `names` decides the text, because `written` gathers the bits already covered. With
// A = 0x1, B = 0x3 and flags 0x7, A is written, B follows because it adds 0x2, and the rest is
// 0x4: "(A | B | 0x4)" after the type name.
std::string flag_set_debug(std::string_view type_name, std::uint16_t flags, std::span<const FlagName> names) {
  std::string out(type_name);
  // Returning here means that an entry with value 0, such as "NoFlags", is never printed.
  if (flags == 0) return out + "(0x0)";
  std::string list;
  std::uint16_t written = 0;
  for (const auto& [name, value] : names) {
    if (value == 0 || (flags & value) != value || (value & ~written) == 0) continue;
    if (!list.empty()) list += " | ";
    list += name;
    written |= value;
  }
  // Bits that no written name covers are shown as one hex number, so none is dropped from the
  // text.
  if (const std::uint16_t rest = flags & ~written; rest != 0) {
    if (!list.empty()) list += " | ";
    list += "0x" + hex_u(rest);
  }
  return out + "(" + list + ")";
}

std::string node_flags_debug(std::uint16_t flags) { return flag_set_debug("NodeFlags", flags, kFlagNames); }

std::optional<Node> decode_node(std::span<const std::uint8_t> bytes) {
  // Where the struct already has the stored layout, one copy replaces the field reads. This
  // function is not a template, so the path below must still compile when this branch is the one
  // taken.
  if constexpr (kNodeIsStoredLayout) {
    if (bytes.size() < kNodeRecordSize) return std::nullopt;
    Node n;
    std::memcpy(&n, bytes.data(), kNodeRecordSize);
    return n;
  }
  // Field order is the format here. The widths add up to 96 bytes: 32 up to `name_hash`, 16 for
  // the two 64-bit values and 48 for the address.
  base::ByteReader r(bytes);
  Node n;
  n.flags = r.u16();
  n.mode = r.u16();
  n.unused = r.u32();
  n.child = r.u32();
  n.parent = r.u32();
  n.sibling = r.u32();
  n.name_offset = r.u32();
  n.name_length = r.u32();
  n.ext_flags = r.u32();
  n.name_hash = r.u64();
  n.size = r.u64();
  n.address = r.array<48>();
  // The reader is asked once, after the last read; until then the fields of `n` must not be relied
  // on.
  if (!r.ok()) return std::nullopt;
  return n;
}

bool encode_node(const Node& n, std::span<std::uint8_t> out) {
  // Checked before the first write, so a buffer that is too small stays untouched. In a larger
  // one, only the first `kNodeRecordSize` bytes are written.
  if (out.size() < kNodeRecordSize) return false;
  if constexpr (kNodeIsStoredLayout) {
    std::memcpy(out.data(), &n, kNodeRecordSize);
    return true;
  }
  base::FixedByteWriter w(out.first(kNodeRecordSize));
  w.u16(n.flags);
  w.u16(n.mode);
  w.u32(n.unused);
  w.u32(n.child);
  w.u32(n.parent);
  w.u32(n.sibling);
  w.u32(n.name_offset);
  w.u32(n.name_length);
  w.u32(n.ext_flags);
  w.u64(n.name_hash);
  w.u64(n.size);
  w.bytes(n.address);
  return w.ok();
}

// The address is printed as its first 32 bytes, a dash and the remaining 16, the same split that
// `identity_of` uses for the file identity.
std::string node_debug(const Node& n) {
  const std::span<const std::uint8_t> addr(n.address);
  return "Node { flags: " + node_flags_debug(n.flags) + ", mode: " + std::to_string(n.mode) +
         ", _unused: " + std::to_string(n.unused) + ", child: " + std::to_string(n.child) +
         ", parent: " + std::to_string(n.parent) + ", sibling: " + std::to_string(n.sibling) +
         ", name_offset: " + std::to_string(n.name_offset) + ", name_length: " + std::to_string(n.name_length) +
         ", ext_flags: " + std::to_string(n.ext_flags) + ", name_hash: " + std::to_string(n.name_hash) +
         ", size: " + std::to_string(n.size) + ", address: " + hex_lower(addr.first(32)) + "-" +
         hex_lower(addr.subspan(32)) + " }";
}

std::optional<NodeFileMetadata> decode_node_file_metadata(std::span<const std::uint8_t> bytes) {
  base::ByteReader r(bytes);
  NodeFileMetadata m;
  m.metadata = r.array<32>();
  m.repository = r.array<16>();
  m.revision[0] = r.array<32>();
  m.revision[1] = r.array<32>();
  // Braced initializers are evaluated left to right, so the first number read lands in `node[0]`.
  // As arguments of an ordinary call, the two reads could happen in either order.
  m.node = {r.u32(), r.u32()};
  m.action[0] = r.u16();
  m.action[1] = r.u16();
  m.flags[0] = r.u16();
  m.flags[1] = r.u16();
  if (!r.ok()) return std::nullopt;
  return m;
}

bool encode_node_file_metadata(const NodeFileMetadata& m, std::span<std::uint8_t> out) {
  if (out.size() < kNodeFileMetadataSize) return false;
  base::FixedByteWriter w(out.first(kNodeFileMetadataSize));
  w.bytes(m.metadata);
  w.bytes(m.repository);
  w.bytes(m.revision[0]);
  w.bytes(m.revision[1]);
  w.u32(m.node[0]);
  w.u32(m.node[1]);
  w.u16(m.action[0]);
  w.u16(m.action[1]);
  w.u16(m.flags[0]);
  w.u16(m.flags[1]);
  return w.ok();
}

std::string node_file_metadata_debug(const NodeFileMetadata& m) {
  // Joins two finished strings and does no conversion itself, so the caller picks the base: node
  // ids in hex, actions and flags in decimal.
  auto pair_hex = [](auto a, auto b) { return "[" + a + ", " + b + "]"; };
  return "NodeFileMetadata { metadata: " + hex_lower(m.metadata) + ", repository: " + hex_lower(m.repository) +
         ", revision: " + pair_hex(hex_lower(m.revision[0]), hex_lower(m.revision[1])) +
         ", node: " + pair_hex("0x" + hex_u(m.node[0]), "0x" + hex_u(m.node[1])) +
         ", action: " + pair_hex(std::to_string(m.action[0]), std::to_string(m.action[1])) +
         ", flags: " + pair_hex(std::to_string(m.flags[0]), std::to_string(m.flags[1])) + " }";
}

}  // namespace vossel::state
