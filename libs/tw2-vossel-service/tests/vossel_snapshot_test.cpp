/*
 * Takes a snapshot of the engine state through encoding, decoding and applying to a live state,
 * both in memory and by way of a cache file. Most damage tests start from one well filled snapshot
 * and alter its bytes. Decoding either yields a whole snapshot or an error text, and a live state
 * is filled only after the whole file has decoded. Applying also wakes whoever waits on a slice
 * and marks the state as loading from the cache.
 */
#include "tw2/vossel_service/vossel_snapshot.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "tw2/testing/temp_dir.hpp"

namespace tw2::vossel_service {
namespace {

namespace fs = std::filesystem;

// The span only points into the string, which must outlive its use. A temporary created in the
// same full expression as the decode call lasts long enough.
std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Gives the parts values that differ from their defaults, so that a part lost on the way shows up
// in a comparison.
VosselStateSnapshot full_snapshot() {
  VosselStateSnapshot s;
  ArenaTree tree;
  // Node 0 is the root and node 1 a file below it. Links are indexes into nodes, and path_index
  // must agree with them, with the empty path leading to the root.
  tree.nodes.resize(2);
  tree.nodes[0].children = {1};
  tree.nodes[1].parent = 0;
  tree.nodes[1].name = "a.png";
  tree.nodes[1].path = "a.png";
  tree.nodes[1].size = 12;
  tree.path_index.emplace("", 0);
  tree.path_index.emplace("a.png", 1);
  s.tree = tree;
  ChangesState changes;
  changes.tree = tree;
  changes.branch = "main";
  s.changes = changes;
  s.current_branch = VosselBranchInfo{"main", std::string(32, 'b'), 5, 8, VosselDivergence::RemoteAhead, 3, false, true};
  git::TimelineCommit c;
  c.commit.id = std::string(64, 'c');
  c.commit.message = "first";
  c.commit.parents = {std::string(64, '0')};
  s.history = std::vector{c};
  PullStateInfo pull;
  pull.commits_to_pull = 3;
  s.pull_state = pull;
  LaneSets lanes;
  lanes.branch_id = "b";
  lanes.branch_names = {{"b", "main"}};
  // There are two levels of optional: the outer one says that the lanes were computed, the inner
  // one whether that gave a result. The explicit conversion fills both.
  s.lane_sets = std::optional<LaneSets>(lanes);
  git::BranchInfo branch;
  branch.name = "main";
  branch.id = std::string(32, 'b');
  s.branches = std::vector{branch};
  s.remote_heads = {{std::string(32, 'b'), std::string(64, 'c')}};
  return s;
}

// A failed encoding is recorded and gives an empty string, so the calling test goes on without
// reading a value that is not there.
std::string encoded(const VosselStateSnapshot& s) {
  auto bytes = encode_vossel_state_snapshot(s);
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or("");
}

// The changes and the pull state are not compared field by field below; for them, as for the tree,
// equal encodings are the check.
void expect_same(const VosselStateSnapshot& a, const VosselStateSnapshot& b) {
  // Trees read back carry no parent links; compare them by encoding.
  EXPECT_EQ(encoded(a), encoded(b));
  EXPECT_EQ(a.current_branch, b.current_branch);
  EXPECT_EQ(a.history, b.history);
  EXPECT_EQ(a.lane_sets, b.lane_sets);
  EXPECT_EQ(a.branches, b.branches);
  EXPECT_EQ(a.remote_heads, b.remote_heads);
}

TEST(VosselSnapshot, RoundTripsEveryField) {
  const VosselStateSnapshot s = full_snapshot();
  const std::string bytes = encoded(s);
  auto back = decode_vossel_state_snapshot(as_bytes(bytes));
  ASSERT_TRUE(back.has_value()) << back.error();
  expect_same(s, *back);
  // Parts that were absent must come back absent, not as present but empty values.
  auto empty = decode_vossel_state_snapshot(as_bytes(encoded(VosselStateSnapshot{})));
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->tree || empty->lane_sets || empty->branches);
}

TEST(VosselSnapshot, LaneSetsComputedWithoutAParentLaneStayComputed) {
  VosselStateSnapshot s;
  // Sets the outer level and leaves the inner one empty. If the format merged the two, lanes that
  // were computed without a result would look as if they had never been computed.
  s.lane_sets = std::optional<LaneSets>();
  auto back = decode_vossel_state_snapshot(as_bytes(encoded(s)));
  ASSERT_TRUE(back.has_value());
  ASSERT_TRUE(back->lane_sets.has_value());
  EXPECT_FALSE(back->lane_sets->has_value());
}

TEST(VosselSnapshot, AnotherVersionIsRefusedByItsNumber) {
  VosselStateSnapshot s = full_snapshot();
  // The encoder writes the number held in the snapshot, which makes it possible to produce a
  // foreign version here. The rest of the bytes is intact, so the refusal can come from the number
  // alone.
  s.version = 19;
  auto back = decode_vossel_state_snapshot(as_bytes(encoded(s)));
  ASSERT_FALSE(back.has_value());
  EXPECT_EQ(back.error(), "vossel snapshot version mismatch: got 19, expected 20");
}

TEST(VosselSnapshot, DamagedInputIsRefused) {
  const std::string good = encoded(full_snapshot());
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string bad_option = good;
  // Bytes 0 to 3 hold the version, so byte 4 says whether a tree follows. A 2 means neither absent
  // nor present.
  bad_option[4] = 2;  // the tree's option byte
  std::string huge_count = encoded(VosselStateSnapshot{});
  // An empty snapshot ends with the 8 byte count of its remote heads, which is cut off and
  // replaced. The decoder has to hold such a count against the bytes that are left before it sets
  // memory aside for it.
  huge_count.resize(huge_count.size() - 8);
  huge_count += std::string("\xff\xff\xff\xff\xff\xff\xff\x7f", 8);  // remote heads: 2^63 entries
  std::string bad_variant = encoded([] {
    VosselStateSnapshot s;
    s.current_branch = VosselBranchInfo{};
    return s;
  }());
  // Version, tree and changes absent, branch present, two empty texts, two
  // numbers: the divergence variant follows.
  bad_variant[4 + 1 + 1 + 1 + 8 + 8 + 8 + 8] = 7;
  // The cut in the history field falls right before the commit message, so its length is there but
  // its text is not. The trailing byte shows that the input must be used up exactly.
  const Case cases[] = {
      {"empty", ""},
      {"cut in the history field", good.substr(0, good.find("first"))},
      {"cut by one byte", good.substr(0, good.size() - 1)},
      {"trailing byte", good + "x"},
      {"option byte 2", bad_option},
      {"count beyond the bytes", huge_count},
      {"unknown divergence", bad_variant},
  };
  for (const Case& c : cases) {
    auto back = decode_vossel_state_snapshot(as_bytes(c.bytes));
    ASSERT_FALSE(back.has_value()) << c.name;
    EXPECT_TRUE(back.error().starts_with("vossel snapshot deserialize: ")) << c.name << ": " << back.error();
  }
}

TEST(VosselSnapshot, EveryTruncationAndByteFlipIsRefusedOrDecodedWhole) {
  const std::string good = encoded(full_snapshot());
  // No proper prefix may pass for a complete snapshot, wherever the cut falls.
  for (std::size_t n = 0; n < good.size(); ++n)
    EXPECT_FALSE(decode_vossel_state_snapshot(as_bytes(good.substr(0, n))).has_value()) << n;
  // The masks flip the lowest bit, the highest bit and all bits of each byte in turn. A changed
  // byte can still form a valid snapshot, for example with another letter in a name, so the
  // outcome itself is not checked.
  for (std::size_t i = 0; i < good.size(); ++i)
    for (std::uint8_t x : {0x01, 0x80, 0xff}) {
      std::string bad = good;
      bad[i] = static_cast<char>(bad[i] ^ x);
      (void)decode_vossel_state_snapshot(as_bytes(bad));  // must neither crash nor run away
    }
}

TEST(VosselSnapshot, SaveAndRestoreThroughTheFile) {
  tw2::testing::TempDir dir;
  const vcs::ProjectId id{{0x12, 0x3e, 0x45, 0x67, 0xe8, 0x9b, 0x12, 0xd3, 0xa4, 0x56, 0x42, 0x66, 0x14, 0x17, 0x40, 0x00}};
  VosselState state("/p");
  apply_vossel_state_snapshot(state, full_snapshot());
  // Applying a snapshot leaves this flag set. It is cleared so that the state being saved no
  // longer counts as one that is still loading from the cache.
  state.loading_from_cache = false;
  ASSERT_TRUE(save_vossel_snapshot(state, dir.path(), id).has_value());
  // The file name holds the 16 id bytes in hex, in groups of 4, 2, 2, 2 and 6 bytes.
  const fs::path file = dir.path() / "vcs-cache" / "123e4567-e89b-12d3-a456-426614174000-vossel.snap";
  ASSERT_TRUE(fs::is_regular_file(file));

  VosselState opened("/p");
  ASSERT_TRUE(restore_vossel_snapshot(opened, dir.path(), id));
  EXPECT_TRUE(opened.loading_from_cache);
  EXPECT_EQ(opened.current_branch.read(), state.current_branch.read());
  EXPECT_EQ(opened.read_remote_heads(), state.read_remote_heads());
  EXPECT_TRUE(opened.tree_loaded());

  // A file cut short fills nothing at all.
  fs::resize_file(file, fs::file_size(file) - 3);
  VosselState damaged("/p");
  EXPECT_FALSE(restore_vossel_snapshot(damaged, dir.path(), id));
  EXPECT_FALSE(damaged.tree_loaded());
  EXPECT_FALSE(damaged.current_branch.is_loaded());
  EXPECT_FALSE(damaged.loading_from_cache);
  auto read = read_vossel_snapshot(file);
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().starts_with("vossel snapshot deserialize: "));
  // A missing file is reported as a read failure and not as a decoding failure, so the two causes
  // can be told apart by the prefix.
  EXPECT_TRUE(read_vossel_snapshot(dir.path() / "none.snap").error().starts_with("vossel snapshot read: "));
}

TEST(VosselSnapshot, APathThatIsNotUtf8CannotBeSavedAndSaysSoOnce) {
  tw2::testing::TempDir dir;
  const vcs::ProjectId id{{1}};
  VosselStateSnapshot snapshot = full_snapshot();
  // The byte FF never occurs in UTF-8. The encoder reports the bare cause, and saving puts its own
  // prefix before it exactly once.
  snapshot.tree->nodes[1].path = "bad\xff.psd";
  snapshot.tree->nodes[1].name = snapshot.tree->nodes[1].path;
  EXPECT_EQ(encode_vossel_state_snapshot(snapshot).error(), "path contains invalid UTF-8 characters");
  VosselState state("/p");
  apply_vossel_state_snapshot(state, snapshot);
  state.loading_from_cache = false;
  const auto saved = save_vossel_snapshot(state, dir.path(), id);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "vossel snapshot serialize: path contains invalid UTF-8 characters");
}

TEST(VosselSnapshot, RestoredHeadsLeaveOutAbsentIds) {
  VosselStateSnapshot s;
  // The snapshot may carry an id of zeros; it is dropped when the heads are applied, not when they
  // are encoded.
  s.remote_heads = {{"a", std::string(64, '0')}, {"b", std::string(64, 'f')}};
  VosselState state("/p");
  apply_vossel_state_snapshot(state, s);
  EXPECT_EQ(state.read_remote_heads(), (std::map<std::string, std::string>{{"b", std::string(64, 'f')}}));
}

TEST(VosselSnapshot, AnEmptySnapshotStillWakesEverySliceAndMarksTheStateLoading) {
  VosselState state("/p");
  // Waiters notice a change by the version number. Each of these slices must therefore move even
  // when the snapshot has nothing for it.
  const std::uint64_t before[] = {state.tree.version(), state.changes.version(), state.current_branch.version(),
                                  state.history.version(), state.lane_sets.version(), state.pull_state.version(),
                                  state.branches.version()};
  apply_vossel_state_snapshot(state, VosselStateSnapshot{});
  const std::uint64_t after[] = {state.tree.version(), state.changes.version(), state.current_branch.version(),
                                 state.history.version(), state.lane_sets.version(), state.pull_state.version(),
                                 state.branches.version()};
  for (std::size_t i = 0; i < std::size(before); ++i) EXPECT_GT(after[i], before[i]) << "slice " << i;
  EXPECT_FALSE(state.tree_loaded());
  EXPECT_FALSE(state.branches.is_loaded());
  EXPECT_TRUE(state.loading_from_cache);
  EXPECT_TRUE(state.read_remote_heads().empty());

  // A restored value equal to the stored one still wakes its waiters.
  VosselStateSnapshot heads;
  heads.branches = std::vector<git::BranchInfo>{};
  apply_vossel_state_snapshot(state, heads);
  const std::uint64_t once = state.branches.version();
  apply_vossel_state_snapshot(state, heads);
  EXPECT_GT(state.branches.version(), once);
}

TEST(VosselSnapshot, RemoteHeadsKeepOnlyRealIds) {
  VosselStateSnapshot s;
  // An id counts as absent if it is empty or consists of zeros at whatever length, so 0000 goes
  // and 00a0 stays. An empty key is dropped even with a usable id.
  s.remote_heads = {{"", "abc"}, {"empty", ""}, {"zeros", "0000"}, {"lettered", "00a0"}, {"plain", "12"}};
  VosselState state("/p");
  apply_vossel_state_snapshot(state, s);
  EXPECT_EQ(state.read_remote_heads(), (std::map<std::string, std::string>{{"lettered", "00a0"}, {"plain", "12"}}));
}

}  // namespace
}  // namespace tw2::vossel_service
