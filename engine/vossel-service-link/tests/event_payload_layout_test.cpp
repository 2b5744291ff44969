// The records the engine emits for a kind lie as the kind's catalogue layout
// says: each record, taken field by field in its declaration order, encodes
// under the kind's fields and decodes back to the same values, and its
// members lie in memory in that order.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "vossel/service_link/columnar_codec.hpp"
#include "vossel/service_link/event_catalogue.hpp"
#include "vossel/storage/event_payloads.hpp"

namespace vossel::service_link {
namespace {

using storage::EventText;

// Bytes count up from first, so filled<16>(1) is 1 to 16 and filled<32>(40) is 40 to 71. Giving
// each member of a record its own start keeps same-sized hashes from holding equal bytes.
template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t first) {
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

// Smaller integers and bools convert to this overload: true becomes 1, while a wider flag with all
// bits set keeps its whole value.
WireValue field(std::uint64_t v) { return WireValue::number(v); }
template <std::size_t N>
WireValue field(const std::array<std::uint8_t, N>& bytes) {
  return WireValue::fixed(bytes);
}
WireValue field(const EventText& text) { return WireValue::text(text.view()); }
// A content address: its hash, then its tail.
WireValue address_field(const storage::Id48& address) {
  // The 48 bytes split into 32 and 16 inside a nested record, the shape that the notation's addr
  // word stands for.
  std::span<const std::uint8_t> all(address);
  return WireValue::record({WireValue::fixed(all.first(32)), WireValue::fixed(all.subspan(32))});
}
// Two hashes that the catalogue carries as one Hash32 x 2 field.
WireValue hash_pair_field(const storage::Id32& a, const storage::Id32& b) {
  // The order matters on the wire: a fills bytes 0 to 31 and b bytes 32 to 63 of a single fixed
  // value.
  std::vector<std::uint8_t> both(a.begin(), a.end());
  both.insert(both.end(), b.begin(), b.end());
  return WireValue::fixed(both);
}

// A flag with every bit of its member set: true for a bool, and a value
// that a wider member carries but the catalogue's bool does not.
template <class T>
T all_bits_set() {
  // For a bool the cast gives true, for an unsigned 32-bit member 4294967295. A member that had
  // grown wider than the catalogue's bool would thus come back from decoding with another value
  // and fail the comparison.
  return static_cast<T>(~std::uint64_t{0});
}

// Whether the members lie in memory in the order given.
template <class T, class... M>
bool in_memory_order(const T& value, M T::*... members) {
  // Deduction needs each pointer to name a member of T itself; one inherited from a base would not
  // compile here. Addresses go through const char* since the members have different types.
  const std::vector<const char*> at = {reinterpret_cast<const char*>(&(value.*members))...};
  // Looks for a neighbouring pair whose first address is not below its second; finding none means
  // strictly rising addresses. Offsets 0, 8, 4 fail on the pair 8 and 4, and a single member
  // passes by itself.
  return std::adjacent_find(at.begin(), at.end(), std::greater_equal<>()) == at.end();
}

struct Case {
  std::uint32_t kind;
  const char* record;
  WireRecord fields;
  // Worked out while the emitted struct is still in scope, since cases() keeps just the wire
  // values and the test can no longer take member addresses.
  bool ordered;
};

// Each block fills one emitted struct and lists its members twice in declaration order, as wire
// fields and as member pointers. A member added to a struct has to go into both lists: the field
// count is compared with the catalogue, but in_memory_order sees only the members it is given.
std::vector<Case> cases() {
  std::vector<Case> out;
  {
    storage::BranchListStartEvent e;
    // decltype follows the member's declared type, so the flag is tested at whatever width the
    // struct gives it.
    e.remote = all_bits_set<decltype(e.remote)>();
    out.push_back({14, "BranchListStartEvent", {field(e.remote)}, in_memory_order(e, &decltype(e)::remote)});
  }
  {
    storage::BranchListEntry e;
    e.remote = all_bits_set<decltype(e.remote)>();
    e.id = filled<16>(1);
    e.name = "main";
    e.category = "art";
    e.head = filled<32>(40);
    e.stack = {{filled<16>(80), filled<32>(100)}, {filled<16>(140), filled<32>(160)}};
    e.creator = "maker";
    e.created = 1999;
    e.is_current = true;
    e.archived = false;
    // Each stack item becomes a two-field element. Encoded, the count 2 is followed by both branch
    // ids, starting at 80 and 140, and then by both branch points, starting at 100 and 160.
    WireArray stack;
    for (const auto& item : e.stack) stack.push_back({field(item.branch), field(item.branch_point)});
    out.push_back({15, "BranchListEntry",
                   {field(e.remote), field(e.id), WireValue::text(e.name), WireValue::text(e.category), field(e.head),
                    WireValue::array(std::move(stack)), WireValue::text(e.creator), field(e.created),
                    field(e.is_current), field(e.archived)},
                   in_memory_order(e, &decltype(e)::remote, &decltype(e)::id, &decltype(e)::name,
                                   &decltype(e)::category, &decltype(e)::head, &decltype(e)::stack,
                                   &decltype(e)::creator, &decltype(e)::created, &decltype(e)::is_current,
                                   &decltype(e)::archived)});
  }
  {
    storage::BranchListPassEvent e;
    e.remote = all_bits_set<decltype(e.remote)>();
    e.entries = 12;
    out.push_back({16, "BranchListPassEvent", {field(e.remote), field(e.entries)},
                   in_memory_order(e, &decltype(e)::remote, &decltype(e)::entries)});
  }
  {
    // The braces fill members by position, so two counters that traded places in the struct would
    // still compile; the address check is what notices.
    storage::FragmentUploadStartEvent e{filled<16>(1), filled<16>(40), 7, 3};
    out.push_back({68, "FragmentUploadStartEvent",
                   {field(e.repository), field(e.branch), field(e.fragments_total), field(e.fragments_held)},
                   in_memory_order(e, &decltype(e)::repository, &decltype(e)::branch, &decltype(e)::fragments_total,
                                   &decltype(e)::fragments_held)});
  }
  {
    // Done comes before total in both pairs: 2 of 7 fragments, 1000 of 4000 bytes.
    storage::FragmentUploadProgressEvent e{filled<16>(1), filled<16>(40), 2, 7, 1000, 4000};
    out.push_back({69, "FragmentUploadProgressEvent",
                   {field(e.repository), field(e.branch), field(e.fragments_done), field(e.fragments_total),
                    field(e.bytes_done), field(e.bytes_total)},
                   in_memory_order(e, &decltype(e)::repository, &decltype(e)::branch, &decltype(e)::fragments_done,
                                   &decltype(e)::fragments_total, &decltype(e)::bytes_done,
                                   &decltype(e)::bytes_total)});
  }
  {
    storage::FragmentUploadEndEvent e{filled<16>(1), filled<16>(40), 7, 4000};
    out.push_back({70, "FragmentUploadEndEvent",
                   {field(e.repository), field(e.branch), field(e.fragments_done), field(e.bytes_done)},
                   in_memory_order(e, &decltype(e)::repository, &decltype(e)::branch, &decltype(e)::fragments_done,
                                   &decltype(e)::bytes_done)});
  }
  {
    storage::RenumberedRevisionEvent e{filled<16>(1), filled<16>(40), filled<32>(80), filled<32>(120), 12};
    out.push_back({74, "RenumberedRevisionEvent",
                   {field(e.repository), field(e.branch), field(e.revision), field(e.pushed), field(e.revision_number)},
                   in_memory_order(e, &decltype(e)::repository, &decltype(e)::branch, &decltype(e)::revision,
                                   &decltype(e)::pushed, &decltype(e)::revision_number)});
  }
  {
    // Begins with the same five fields as kind 74 and adds a message and a flag.
    storage::PushedRevisionEvent e{filled<16>(1), filled<16>(40), filled<32>(80), filled<32>(120), 12,
                                   EventText::copy("merged on the server"), 1};
    out.push_back({75, "PushedRevisionEvent",
                   {field(e.repository), field(e.branch), field(e.revision), field(e.pushed), field(e.revision_number),
                    field(e.message), field(e.server_merged)},
                   in_memory_order(e, &decltype(e)::repository, &decltype(e)::branch, &decltype(e)::revision,
                                   &decltype(e)::pushed, &decltype(e)::revision_number, &decltype(e)::message,
                                   &decltype(e)::server_merged)});
  }
  {
    storage::PushStatisticsEvent e{1, 2, 3};
    // The size check adds what the order check cannot see: an extra member or padding would push
    // the struct past 24 bytes. Its result lands in ordered too, so a size mismatch is reported as
    // members in another order.
    out.push_back({232, "PushStatisticsEvent",
                   {field(e.fragments_already_stored), field(e.fragments_copied), field(e.fragments_put)},
                   in_memory_order(e, &decltype(e)::fragments_already_stored, &decltype(e)::fragments_copied,
                                   &decltype(e)::fragments_put) &&
                       sizeof(e) == 3 * sizeof(std::uint64_t)});
  }
  // One struct serves two kinds, so both catalogue entries must describe the same layout.
  for (const std::uint32_t kind : {77u, 78u}) {
    storage::BranchSwitchEvent e{filled<16>(1), EventText::copy("main"), filled<32>(40), filled<32>(80),
                                 filled<32>(120), all_bits_set<decltype(e.remote_sync)>()};
    out.push_back({kind, "BranchSwitchEvent",
                   {field(e.branch), field(e.branch_name), field(e.new_local_latest), field(e.remote_latest),
                    field(e.target), field(e.remote_sync)},
                   in_memory_order(e, &decltype(e)::branch, &decltype(e)::branch_name, &decltype(e)::new_local_latest,
                                   &decltype(e)::remote_latest, &decltype(e)::target, &decltype(e)::remote_sync)});
  }
  {
    storage::FileHistoryEntryEvent e;
    e.path = EventText::copy("art/a.txt");
    e.repository = filled<16>(1);
    e.revision = filled<32>(40);
    e.revision_number = 5;
    e.parent = filled<32>(80);
    e.second_parent = filled<32>(120);
    e.address = filled<48>(160);
    e.size = 4096;
    e.change = 3;
    e.previous_path = EventText::copy("old/a.txt");
    // Ten members make nine fields, because the two parents share one 64-byte field. The address
    // runs from 160 to 207, so its hash part ends at 191 and its tail starts at 192.
    out.push_back({83, "FileHistoryEntryEvent",
                   {field(e.path), field(e.repository), field(e.revision), field(e.revision_number),
                    hash_pair_field(e.parent, e.second_parent), address_field(e.address), field(e.size),
                    field(e.change), field(e.previous_path)},
                   in_memory_order(e, &decltype(e)::path, &decltype(e)::repository, &decltype(e)::revision,
                                   &decltype(e)::revision_number, &decltype(e)::parent, &decltype(e)::second_parent,
                                   &decltype(e)::address, &decltype(e)::size, &decltype(e)::change,
                                   &decltype(e)::previous_path)});
  }
  {
    storage::ResetPathEvent e{EventText::copy("b.txt"), 3, EventText::copy("B.txt")};
    out.push_back({101, "ResetPathEvent",
                   {field(e.path), field(e.state), field(e.previous)},
                   in_memory_order(e, &decltype(e)::path, &decltype(e)::state, &decltype(e)::previous)});
  }
  for (const std::uint32_t kind : {159u, 160u}) {
    // Readers of the wire take files done and files from the third and
    // fourth fields and the bytes from the eighth and ninth.
    storage::CommitProgressEvent e;
    // Each counter holds its own place in the layout, so finished_files and files are 3 and 4, and
    // the two byte counts 8 and 9.
    e.committed_files = 1;
    e.deleted_non_files = 2;
    e.finished_files = 3;
    e.files = 4;
    e.freed_file_nodes = 5;
    e.freed_other_nodes = 6;
    e.committed_links = 7;
    e.written_bytes = 8;
    e.queued_bytes = 9;
    e.finished = true;
    out.push_back({kind, "CommitProgressEvent",
                   {field(e.committed_files), field(e.deleted_non_files), field(e.finished_files), field(e.files),
                    field(e.freed_file_nodes), field(e.freed_other_nodes), field(e.committed_links),
                    field(e.written_bytes), field(e.queued_bytes), field(e.finished)},
                   in_memory_order(e, &decltype(e)::committed_files, &decltype(e)::deleted_non_files,
                                   &decltype(e)::finished_files, &decltype(e)::files, &decltype(e)::freed_file_nodes,
                                   &decltype(e)::freed_other_nodes, &decltype(e)::committed_links,
                                   &decltype(e)::written_bytes, &decltype(e)::queued_bytes, &decltype(e)::finished)});
  }
  return out;
}

TEST(EventPayloadLayout, EmittedRecordsFollowTheirKindsCatalogueLayout) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(std::string(c.record) + " as kind " + std::to_string(c.kind) + " (" +
                 std::string(event_kind_notation(c.kind)) + ")");
    EXPECT_TRUE(c.ordered) << "the members lie in another order";
    const FieldList& layout = event_kind_fields(c.kind);
    // Values and layout fields pair up by position, so unequal counts would make the encoding
    // below meaningless. Being fatal, this also ends the loop for the cases that follow.
    ASSERT_EQ(layout.size(), c.fields.size());
    std::vector<std::uint8_t> bytes;
    encode_record(layout, c.fields, bytes);
    ColumnReader reader(bytes);
    auto decoded = reader.record(layout);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(reader.at_end());
    // Catches a value that the catalogue's type cannot carry whole, such as a flag of 255 that a
    // bool field gives back as something else.
    EXPECT_TRUE(wire_equal(*decoded, c.fields)) << "a field does not survive the kind's layout";
  }
}

}  // namespace
}  // namespace vossel::service_link
