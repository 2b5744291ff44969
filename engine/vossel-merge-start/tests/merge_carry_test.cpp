// The merge carry as it is stored: its key, its "MDTB" blob and the rules by
// which a blob that is not quite right counts as no carry at all.

#include <gtest/gtest.h>

#include <blake3.h>

#include <algorithm>

#include "sync_fixture.hpp"
#include "vossel/base/byte_codec.hpp"
#include "vossel/filter/repository_filter.hpp"
#include "vossel/merge/merge_services.hpp"
#include "vossel/merge_start/merge_start.hpp"
#include "vossel/state/node_edits.hpp"
#include "vossel/state/node_marks.hpp"
#include "vossel/state/node_name.hpp"
#include "vossel/state/store_access.hpp"
#include "vossel/state/store_state.hpp"

namespace vossel::merge_start {
namespace {

// Pins how a merge carry is written, stored and read back, both through the merge library's
// encoder and from bytes laid out by hand. The hand-made blobs take a freely chosen magic, version
// and count, so damaged input can be built. The blob and key tests need no repository; the store
// tests use the fixture's. There a carry takes two steps: its blob lies in the immutable store,
// and one key in the mutable store holds the blob's address. Loading follows that key, so a later
// store replaces an earlier carry.
merge::MergeCarry carry_of(std::vector<std::string> paths) {
  merge::MergeCarry carry;
  carry.first_parent[0] = 0x11;
  carry.second_parent[31] = 0x22;
  carry.dirty_paths = std::move(paths);
  return carry;
}

// The blob's head with `count` announced, then the given raw entries.
std::vector<std::uint8_t> carry_blob(std::uint32_t magic, std::uint32_t version, std::uint32_t count,
                                     const std::vector<std::string>& entries) {
  // The head takes 80 bytes: 4 for the magic, 4 for the version, 32 for each parent, 4 for the
  // count and 4 zero bytes. The count is written as given, not taken from the entries, so a caller
  // can announce 2 paths and supply one.
  base::ByteWriter w(80);
  w.u32(magic);
  w.u32(version);
  w.bytes(std::array<std::uint8_t, 32>{1});
  w.bytes(std::array<std::uint8_t, 32>{2});
  w.u32(count);
  w.u32(0);
  for (const auto& e : entries) {
    w.u32(static_cast<std::uint32_t>(e.size()));
    w.text(e);
  }
  return w.take();
}

TEST(MergeCarryBlob, LayoutIsTheHeadThenLengthPrefixedPaths) {
  const auto carry = carry_of({"a.txt", "d/b c.txt"});
  const auto blob = merge::encode_merge_carry(carry);
  // A path costs 4 length bytes plus its text, 5 characters for the first and 9 for the second, so
  // the blob has 80 + 9 + 13 = 102 bytes.
  ASSERT_EQ(blob.size(), 80u + (4 + 5) + (4 + 9));
  EXPECT_EQ(std::string(blob.begin(), blob.begin() + 4), "MDTB");
  // The numbers checked by a single byte are small, so finding them in the first byte of their
  // field also fixes the low-byte-first order.
  EXPECT_EQ(blob[4], 1);
  // The marker bytes sit at opposite ends of the parents: byte 0 of the first lands at 8 + 0 = 8,
  // byte 31 of the second at 40 + 31 = 71.
  EXPECT_EQ(blob[8], 0x11) << "first parent from byte 8";
  EXPECT_EQ(blob[71], 0x22) << "second parent up to byte 72";
  EXPECT_EQ(blob[72], 2) << "path count";
  EXPECT_EQ(blob[80], 5) << "first path's length";
  auto back = merge::decode_merge_carry(blob);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first_parent, carry.first_parent);
  EXPECT_EQ(back->second_parent, carry.second_parent);
  EXPECT_EQ(back->dirty_paths, carry.dirty_paths);
}

// Damage to the structure or the text encoding rejects the whole blob, while a path that points
// outside the repository costs just that path. An empty list is a different result from nullopt: a
// valid carry that names no paths.
TEST(MergeCarryBlob, ABlobThatIsNotQuiteRightIsNoCarry) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> blob;
    std::optional<std::vector<std::string>> paths;  // none: no carry
  };
  // The second entry still announces 5 bytes but 4 are left, so a decoder has to compare the
  // length with the remaining input before it reads the text.
  auto cut = carry_blob(merge::kMergeCarryMagic, 1, 2, {"a.txt", "b.txt"});
  cut.pop_back();
  auto short_length = carry_blob(merge::kMergeCarryMagic, 1, 2, {"a.txt"});
  short_length.push_back(3);  // fewer than 4 bytes of the second length
  const Case cases[] = {
      {"version 2", carry_blob(merge::kMergeCarryMagic, 2, 0, {}), std::nullopt},
      {"another magic", carry_blob(0x4254444E, 1, 0, {}), std::nullopt},
      {"shorter than the head", std::vector<std::uint8_t>(79, 0), std::nullopt},
      {"version 1 without paths", carry_blob(merge::kMergeCarryMagic, 1, 0, {}), std::vector<std::string>{}},
      {"last entry cut short", cut, std::nullopt},
      {"length field cut short", short_length, std::nullopt},
      {"a path that is not UTF-8", carry_blob(merge::kMergeCarryMagic, 1, 2, {"a.txt", "\xff\xfe"}), std::nullopt},
      {"a path that is not repository-relative is dropped alone",
       carry_blob(merge::kMergeCarryMagic, 1, 3, {"a.txt", "../out", "b.txt"}),
       std::vector<std::string>{"a.txt", "b.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = merge::decode_merge_carry(c.blob);
    // Presence is compared first, because the expected paths may be dereferenced only in a case
    // that has them.
    ASSERT_EQ(decoded.has_value(), c.paths.has_value());
    if (decoded) {
      EXPECT_EQ(decoded->dirty_paths, *c.paths);
    }
  }
}

// The key is computed here directly with BLAKE3 and not through the merge library. A changed name
// or hash would make carries already stored under the old key impossible to find.
TEST(MergeCarryKey, IsTheHashOfThePrefixedName) {
  const std::string_view name = "kvtmerge-dirty-tracking";
  // The view's length leaves out the terminating null, so exactly these 23 bytes go into the hash.
  ASSERT_EQ(name.size(), 23u);
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, name.data(), name.size());
  mutable_store::Key32 expected{};
  blake3_hasher_finalize(&hasher, expected.data(), expected.size());
  EXPECT_EQ(merge::merge_carry_key(), expected);
}

class MergeCarryStore : public sync::test::SyncFixture {
 protected:
  std::optional<merge::MergeCarry> load() { return call.run(merge::load_merge_carry(*repo)); }
  // Writes the mutable key directly, past store_merge_carry, so that a test can aim it at a blob
  // that is absent or that the library would not have written.
  void point_key_at(const Hash32& address) {
    mutable_store::Value32 value{};
    std::copy(address.begin(), address.end(), value.begin());
    ASSERT_TRUE(call.run(repo->record->stores.mutable_store->store(repo->id(), merge::merge_carry_key(), value, 0)));
  }
};

TEST_F(MergeCarryStore, StoredLoadedAndClearedUnderTheOneKey) {
  EXPECT_FALSE(load()) << "no key: no carry";
  const auto carry = carry_of({"a.txt", "d/e.txt"});
  ASSERT_TRUE(call.run(merge::store_merge_carry(*repo, carry)));
  auto loaded = load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->dirty_paths, carry.dirty_paths);
  EXPECT_EQ(loaded->first_parent, carry.first_parent);

  // A handle without the write token writes nothing: the key keeps its value.
  auto tokenless = std::make_shared<repository::Repository>(*repo);
  tokenless->write_token.reset();
  auto refused = call.run(merge::store_merge_carry(*tokenless, carry_of({"other.txt"})));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Write token required to store merge carry");
  // Loading through the original handle shows that the refused call failed before it touched the
  // key; a late check would already have replaced the paths with other.txt.
  ASSERT_TRUE(load());
  EXPECT_EQ(load()->dirty_paths, carry.dirty_paths);

  ASSERT_TRUE(call.run(merge::clear_merge_carry(*repo)));
  EXPECT_FALSE(load());
}

// Another task holding the repository's token does not lend it to a handle
// opened without one: that handle must not drop the writer's carry.
TEST_F(MergeCarryStore, ClearingNeedsTheHandlesOwnWriteToken) {
  // The original handle must really hold a token here, or the refusal would say nothing about
  // borrowing one from another handle.
  ASSERT_TRUE(repo->write_token);
  ASSERT_TRUE(call.run(merge::store_merge_carry(*repo, carry_of({"a.txt"}))));
  auto tokenless = std::make_shared<repository::Repository>(*repo);
  tokenless->write_token.reset();
  auto refused = call.run(merge::clear_merge_carry(*tokenless));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Write token required to delete merge carry");
  ASSERT_TRUE(load());
  EXPECT_EQ(load()->dirty_paths, std::vector<std::string>{"a.txt"});
}

// The key is aimed in turn at an absent blob, one of version 2 and a good one. The last proves the
// detour through point_key_at works, so the two misses before it are due to the blobs themselves.
TEST_F(MergeCarryStore, AnUnreadableOrForeignBlobIsNoCarry) {
  Hash32 missing{};
  missing[0] = 0xEE;
  point_key_at(missing);
  EXPECT_FALSE(load()) << "a blob the store does not hold";
  const auto other_version = carry_blob(merge::kMergeCarryMagic, 2, 0, {});
  // The blob is stored as a raw record, and the returned address is what the key must hold for a
  // load to find it.
  auto address = call.run(state::store_state_record(*repo->access, other_version));
  ASSERT_TRUE(address);
  point_key_at(*address);
  EXPECT_FALSE(load());
  const auto good = merge::encode_merge_carry(carry_of({"x"}));
  auto good_address = call.run(state::store_state_record(*repo->access, good));
  ASSERT_TRUE(good_address);
  point_key_at(*good_address);
  ASSERT_TRUE(load());
  EXPECT_EQ(load()->dirty_paths, std::vector<std::string>{"x"});
}

TEST_F(MergeCarryStore, NoStagedStateStoresNoCarry) {
  // A null staged state is valid input: the call succeeds, and the key stays unset.
  ASSERT_TRUE(call.run(save_merge_carry(*repo, nullptr, Hash32{1}, Hash32{2})));
  EXPECT_FALSE(load());
}


// The carry keeps the working-copy changes a commit would keep: a new file
// the ignore rules hold back is left out, a tracked one they match stays, and
// changes inside a linked repository are carried below the link's path.
TEST_F(MergeCarryStore, CarriesDirtyPathsUnderTheFilterAndThroughLinks) {
  const state::RepositoryId linked_id{0x4C, 0x4B};
  // The linked repository shares the immutable store with the main one; its records are kept apart
  // by the repository id.
  const auto linked_access = state::local_store_access(repo->record->stores.immutable, linked_id);
  const Hash32 base = commit(realize::test::Tree{{"old.tmp", {"old.tmp", false, "old"}}});
  vossel::testing::write_file(work / ".vosselignore", "*.tmp\n");
  auto filter = filter::compose_repository_filter(filter::read_working_copy_ignore_text(work),
                                                  repo->engine_folder / "view", repo->engine_folder / "ignore");
  ASSERT_TRUE(filter);
  // The filter goes on a copy of the handle. Loading later through the plain repo still finds the
  // carry, as both share the key and the stores.
  auto filtered = std::make_shared<repository::Repository>(*repo);
  filtered->filter = std::make_shared<const filter::RepositoryFilter>(std::move(*filter));

  auto mark = [](state::State& s, const state::StoreAccess& access, state::NodeId id,
                 std::uint16_t bits) -> asio::awaitable<bool> {
    state::MarkRequest request;
    request.node = id;
    request.dirty = state::MarkPart{bits, true};
    co_return (co_await state::mark_node_and_ancestors(s, access, request)).has_value();
  };
  // Attaches a node directly below the root and returns its id, or INVALID_NODE after recording a
  // failure.
  auto add = [](state::State& s, const state::StoreAccess& access, std::uint16_t flags, const std::string& name,
                const state::NodeAddress& address = {}) -> asio::awaitable<state::NodeId> {
    state::Node record;
    record.flags = flags;
    record.name_hash = state::hash_node_name(name);
    record.address = address;
    auto id = co_await state::attach_child_node(s, access, state::ROOT_NODE, record, name);
    EXPECT_TRUE(id) << name;
    co_return id.value_or(state::INVALID_NODE);
  };
  // ASSERT macros contain a plain return, which a coroutine does not allow. Failures in here are
  // recorded with EXPECT and end in a null state, which the ASSERT after the call turns into a
  // stop.
  auto staged = call.run([&]() -> asio::awaitable<state::SharedState> {
    auto inner = std::make_shared<state::State>(state::StateHeader{}, Hash32{}, false);
    const state::NodeId inner_file = co_await add(*inner, *linked_access, state::node_flags::File, "inner.txt");
    EXPECT_TRUE(co_await mark(*inner, *linked_access, inner_file, state::node_flags::DirtyModify));
    // The inner state must be stored before the link is made, since the link's address contains
    // the hash this returns.
    auto pinned = co_await state::store_state(*inner, *linked_access);
    EXPECT_TRUE(pinned);
    if (!pinned) co_return nullptr;

    auto opened = co_await state::open_state_header(*repo->access, base);
    EXPECT_TRUE(opened);
    if (!opened) co_return nullptr;
    state::State& s = **opened;
    // With revision number 0 and base as its base state, the opened state stands for changes on
    // top of base and no longer for that revision itself.
    s.update_header([&](state::StateHeader& h) {
      h.revision_number = 0;
      h.base_state = base;
    });
    auto old = co_await state::find_node_by_path(s, *repo->access, "old.tmp", {});
    EXPECT_TRUE(old);
    if (!old) co_return nullptr;
    EXPECT_TRUE(co_await mark(s, *repo->access, old->node, state::node_flags::DirtyModify));
    // Both names are new and marked as added, so they differ only in whether the *.tmp rule
    // matches. old.tmp matches it too but is already in base.
    for (const char* name : {"new.tmp", "new.txt"}) {
      const state::NodeId id = co_await add(s, *repo->access, state::node_flags::File, name);
      EXPECT_TRUE(co_await mark(s, *repo->access, id, state::node_flags::DirtyAdd));
    }
    // A link's address is the pinned state's hash in the first 32 bytes, followed by the linked
    // repository's id.
    state::NodeAddress pin{};
    std::copy(pinned->begin(), pinned->end(), pin.begin());
    std::copy(linked_id.begin(), linked_id.end(), pin.begin() + 32);
    const state::NodeId link = co_await add(s, *repo->access, state::node_flags::Link, "lib", pin);
    EXPECT_TRUE(co_await mark(s, *repo->access, link, state::node_flags::Dirty));
    co_return *opened;
  }());
  ASSERT_TRUE(staged);

  struct Case {
    bool bypass;  // the call's filter switch
    std::vector<std::string> paths;
  };
  // Switching the filter off adds new.tmp and nothing else. The link is marked dirty as well, yet
  // lib does not appear by itself, just the changed file below it.
  const Case cases[] = {{false, {"lib/inner.txt", "new.txt", "old.tmp"}},
                        {true, {"lib/inner.txt", "new.tmp", "new.txt", "old.tmp"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bypass ? "filter switched off" : "filter applies");
    // The switch covers the save alone and is put back before the load, so a difference in the
    // paths comes from what was stored.
    call.context->filter_bypass = c.bypass;
    ASSERT_TRUE(call.run(save_merge_carry(*filtered, staged, Hash32{1}, Hash32{2})));
    call.context->filter_bypass = false;
    auto loaded = load();
    ASSERT_TRUE(loaded);
    auto paths = loaded->dirty_paths;
    // The order in which paths are collected is not part of the expectation, so they are sorted
    // before the comparison.
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, c.paths);
  }
}

}  // namespace
}  // namespace vossel::merge_start
