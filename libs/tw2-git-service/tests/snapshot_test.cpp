/*
 * Checks that a repository state written as a binary snapshot reads back equal, and that the
 * reader refuses damaged input. The fixture builds a small real repository and loads its slices
 * into a service; the tests then take the built snapshot through encode and decode, changing
 * either the struct before encoding or the bytes after it. Where the state is empty or holds a
 * path that cannot be stored, serialize_git_state_snapshot goes from state to bytes in one step.
 * Several checks rely on fixed byte positions and on the version number, so a change of the format
 * has to be followed here.
 */
#include <gtest/gtest.h>

#include "service_fixture.hpp"
#include "tw2/git_service/snapshot.hpp"
#include "tw2/git_service/state_refresh.hpp"

namespace tw2::git_service::test {
namespace {

// Views the text without copying it, so the string must outlive the span. A temporary is fine as
// long as the decoding happens in the same full expression.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// What a snapshot of `state` reads back as: trees without parent links, the
// changes without their unstored fields.
GitStateSnapshot as_read_back(GitStateSnapshot s) {
  auto strip = [](ArenaTree& t) {
    for (TreeNode& n : t.nodes) n.parent.reset();
  };
  if (s.tree) strip(*s.tree);
  if (s.changes) {
    // The changes slice carries a tree of its own, which loses its parent links like the main one.
    strip(s.changes->tree);
    s.changes->renames.clear();
    s.changes->changed_folders.clear();
    s.changes->head_commit.reset();
    s.changes->in_progress.reset();
  }
  return s;
}

void expect_same(const GitStateSnapshot& a, const GitStateSnapshot& b) {
  EXPECT_EQ(a.version, b.version);
  EXPECT_EQ(a.saved_at, b.saved_at);
  EXPECT_EQ(a.history, b.history);
  EXPECT_EQ(a.timeline, b.timeline);
  EXPECT_EQ(a.changes, b.changes);
  // The stamps are compared by themselves as well, so the check does not depend on the slice's
  // equality covering them. EXPECT_EQ lets the function go on after a mismatch, hence the guard
  // against an empty optional.
  if (a.changes && b.changes) {
    EXPECT_EQ(a.changes->tree.stamp, b.changes->tree.stamp);
  }
  EXPECT_EQ(a.branches, b.branches);
  EXPECT_EQ(a.tree, b.tree);
  if (a.tree && b.tree) {
    EXPECT_EQ(a.tree->path_index, b.tree->path_index);
    EXPECT_EQ(a.tree->stamp, b.tree->stamp);
  }
  EXPECT_EQ(a.repo_info, b.repo_info);
  EXPECT_EQ(a.pull_state, b.pull_state);
  EXPECT_EQ(a.sparse, b.sparse);
}

TEST(GitSnapshot, AnEmptyStateIsTwentyBytes) {
  GitRepoState state("/nowhere");
  const auto bytes = serialize_git_state_snapshot(state);
  ASSERT_TRUE(bytes);
  // Twelve bytes come before the slices, the version's low byte first. Each of the eight absent
  // slices then takes one zero byte: 12 + 8 = 20.
  ASSERT_EQ(bytes->size(), 20u);
  EXPECT_EQ(static_cast<unsigned char>((*bytes)[0]), 23u);
  EXPECT_EQ(bytes->substr(12), std::string(8, '\0'));
  EXPECT_EQ(snapshot_file_path("/data", "123e4567-e89b-12d3-a456-426614174000", false),
            std::filesystem::path("/data/vcs-cache/123e4567-e89b-12d3-a456-426614174000-git.snap"));
  // The flag picks the ending after the project id: -git.snap without it, -vossel.snap with it.
  EXPECT_EQ(snapshot_file_path("/data", "p", true).filename(), "p-vossel.snap");
}

// A repository with content for the slices to show: a remote, an annotated tag, a second branch,
// an untracked file and an edited one. tmp_ is declared first and so destroyed last, after the
// service that works in its folder.
class GitSnapshotOfARepository : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = make_repo(tmp_.path() / "repo");
    // The URL carries a user and a password on purpose: the round trip test looks for them in the
    // stored bytes.
    git_ok(repo_, {"remote", "add", "origin", "https://bob:pw@example.com/r.git"});
    write_file(repo_ / "dir/file.txt", "x");
    git_ok(repo_, {"add", "dir/file.txt"});
    git_ok(repo_, {"commit", "-qm", "second"});
    git_ok(repo_, {"tag", "-a", "v1", "-m", "first release"});
    // With feature checked out the timeline has a branch to set against main; without it there
    // would be no lane sets to round trip.
    git_ok(repo_, {"checkout", "-qb", "feature"});
    write_file(repo_ / "changed.txt", "c");
    write_file(repo_ / "README.md", "edited\n");
    service_ = make_service(repo_);
    // A fatal failure in SetUp keeps the test body from running, so no test works on a half-loaded
    // state.
    ASSERT_TRUE(reload_state_after_head_change(
        *service_, {SliceKind::History, SliceKind::Changes, SliceKind::Branches, SliceKind::Tree, SliceKind::RepoInfo,
                    SliceKind::PullState, SliceKind::Sparse}));
  }
  TempDir tmp_;
  fs::path repo_;
  std::unique_ptr<GitRepoService> service_;
};

TEST_F(GitSnapshotOfARepository, EverySliceRoundTrips) {
  const GitStateSnapshot built = build_git_state_snapshot(service_->state());
  // An absent slice would round trip trivially, so these must be present for the comparison to
  // mean something.
  ASSERT_TRUE(built.tree && built.changes && built.timeline && built.branches && built.repo_info);
  ASSERT_TRUE(built.timeline->lane_sets);  // feature against main
  const auto bytes = encode_git_state_snapshot(built);
  ASSERT_TRUE(bytes) << bytes.error();
  // The stored origin holds no credentials.
  EXPECT_EQ(bytes->find("bob"), std::string::npos);
  EXPECT_EQ(bytes->find("pw@"), std::string::npos);
  const auto read = decode_git_state_snapshot(bytes_of(*bytes));
  ASSERT_TRUE(read) << snapshot_read_error_text(read.error());
  expect_same(*read, as_read_back(built));
  for (const TreeNode& n : read->tree->nodes) EXPECT_FALSE(n.parent);

  // A built folded index changes nothing in the file.
  GitStateSnapshot folded = built;
  // Looking a path up without regard to case builds the folded index inside the copied tree. The
  // copy must still encode to the same bytes as the original.
  ASSERT_TRUE(arena_tree_lookup_path_folded(*folded.tree, "DIR/FILE.TXT"));
  EXPECT_TRUE(folded.tree->folded_index.built());
  EXPECT_EQ(encode_git_state_snapshot(folded), bytes);
}

// A name git keeps as bytes is stored readable, its bad bytes replaced; the
// snapshot still reads back.
TEST_F(GitSnapshotOfARepository, ATextThatIsNotUtf8IsStoredReadable) {
  GitStateSnapshot built = build_git_state_snapshot(service_->state());
  ASSERT_TRUE(built.branches && !built.branches->empty());
  built.branches->front().name = "odd\xff";
  const auto bytes = encode_git_state_snapshot(built);
  ASSERT_TRUE(bytes) << bytes.error();
  const auto read = decode_git_state_snapshot(bytes_of(*bytes));
  ASSERT_TRUE(read) << snapshot_read_error_text(read.error());
  ASSERT_TRUE(read->branches && !read->branches->empty());
  // The one byte 0xFF becomes the three bytes of U+FFFD, so the name grows from four bytes to six
  // and its stored length has to follow the replaced text.
  EXPECT_EQ(read->branches->front().name, "odd\xef\xbf\xbd");
}

TEST_F(GitSnapshotOfARepository, DamagedInputIsRefusedNeverTrusted) {
  const GitStateSnapshot built = build_git_state_snapshot(service_->state());
  const std::string bytes = *encode_git_state_snapshot(built);
  // Every truncation is refused (and none reads past the end).
  for (std::size_t n = 0; n < bytes.size(); ++n)
    ASSERT_FALSE(decode_git_state_snapshot(bytes_of(bytes.substr(0, n)))) << n;
  // A complete snapshot with one byte more has an error of its own: the reader must finish exactly
  // at the end of the input.
  EXPECT_EQ(decode_git_state_snapshot(bytes_of(bytes + "x")).error(), SnapshotReadError::TrailingBytes);
  std::string other_version = bytes;
  // Byte 0 holds the version's low byte. With 22 in place of 23 the file is refused as a whole,
  // not converted.
  other_version[0] = 22;
  EXPECT_EQ(decode_git_state_snapshot(bytes_of(other_version)).error(), SnapshotReadError::WrongVersion);
  // A presence byte is 0 or 1, so 2 is refused instead of being taken for true.
  std::string bad_tag = bytes;
  bad_tag[12] = 2;  // the history's presence byte
  EXPECT_EQ(decode_git_state_snapshot(bytes_of(bad_tag)).error(), SnapshotReadError::BadTag);

  // Each row breaks one rule of the tree's node ids: children and index entries stay in range, the
  // root (node 0) is nobody's child, a node is listed once, and there are no cycles. The writer
  // encodes such trees without complaint, so the reader has to find the damage.
  const struct {
    const char* name;
    std::function<void(ArenaTree&)> damage;
  } trees[] = {
      {"child out of range", [](ArenaTree& t) { t.nodes[0].children.push_back(t.nodes.size() + 5); }},
      {"index out of range", [](ArenaTree& t) { t.path_index["ghost"] = 1u << 30; }},
      {"root as a child", [](ArenaTree& t) { t.nodes.back().children.push_back(0); }},
      {"child listed twice", [](ArenaTree& t) { t.nodes[0].children.push_back(t.nodes[0].children.front()); }},
      {"cycle", [](ArenaTree& t) {
         // Once pushed, the two nodes have the ids size and size + 1, and each lists the other. In
         // a tree of 5 nodes, a is 5 with child 6 and b is 6 with child 5. Neither hangs from the
         // root, so a walk from node 0 alone would not meet them.
         TreeNode a, b;
         a.children = {t.nodes.size() + 1};
         b.children = {t.nodes.size()};
         t.nodes.push_back(a);
         t.nodes.push_back(b);
       }},
  };
  for (const auto& c : trees) {
    // Each row damages a fresh copy, so one row's damage does not reach the next.
    GitStateSnapshot damaged = built;
    c.damage(*damaged.tree);
    const auto encoded = encode_git_state_snapshot(damaged);
    ASSERT_TRUE(encoded);
    const auto read = decode_git_state_snapshot(bytes_of(*encoded));
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error(), SnapshotReadError::BadNodeId) << c.name;
  }
  GitStateSnapshot bad_variant = built;
  // The cast makes a status outside the enum's named values; it is written as it stands, and the
  // reader must check the range.
  bad_variant.tree->nodes[0].status = static_cast<NodeStatus>(9);
  EXPECT_EQ(decode_git_state_snapshot(bytes_of(*encode_git_state_snapshot(bad_variant))).error(),
            SnapshotReadError::BadVariant);
  // The writer stores only UTF-8, so the bad byte is put into the file.
  GitStateSnapshot bad_text = built;
  // The text marks its own place in the bytes. Overwriting its last letter keeps the stored length
  // right, so the text check is what fails.
  bad_text.tree->nodes[0].display_name = "badZ";
  std::string bad_text_bytes = *encode_git_state_snapshot(bad_text);
  const auto marker = bad_text_bytes.find("badZ");
  ASSERT_NE(marker, std::string::npos);
  bad_text_bytes[marker + 3] = '\xff';
  EXPECT_EQ(decode_git_state_snapshot(bytes_of(bad_text_bytes)).error(), SnapshotReadError::BadText);

  // A count far beyond the data reserves little and fails.
  std::string huge(20, '\0');
  huge[0] = 23;
  // Byte 12 says that a history is present, so the reader goes on to take the bytes behind it as
  // its content.
  huge[12] = 1;
  huge += std::string("\xff\xff\xff\xff\xff\xff\xff\x0f", 8);
  EXPECT_EQ(decode_git_state_snapshot(bytes_of(huge)).error(), SnapshotReadError::Truncated);
}

// A path is refused where a branch name is repaired, because a path with a replaced byte would
// name another file. One bad path in any of these places fails the whole save.
TEST(GitSnapshot, APathThatIsNotUtf8CannotBeSaved) {
  const std::string bad = "bad\xff.psd";
  const struct {
    const char* where;
    // The rows' lambdas capture nothing, so a plain function pointer can hold them.
    void (*store)(GitRepoState&, const std::string&);
  } cases[] = {
      {"tree path",
       [](GitRepoState& s, const std::string& p) {
         git::TreePathRecord r;
         r.path = p;
         r.name = p;
         update_slice_if_changed(s.tree, arena_tree_build_from_paths({r}, std::filesystem::path("/p")));
       }},
      {"files to pull",
       [](GitRepoState& s, const std::string& p) {
         PullStateInfo pull;
         pull.files_to_pull = {p};
         update_slice_if_changed(s.pull_state, pull);
       }},
      {"files to push",
       [](GitRepoState& s, const std::string& p) {
         PullStateInfo pull;
         pull.files_to_push = {p};
         update_slice_if_changed(s.pull_state, pull);
       }},
      {"conflicting paths",
       [](GitRepoState& s, const std::string& p) {
         PullStateInfo pull;
         pull.conflicting_paths = {p};
         update_slice_if_changed(s.pull_state, pull);
       }},
      {"staged paths",
       [](GitRepoState& s, const std::string& p) {
         ChangesState changes;
         changes.staged_paths = {p};
         update_slice_if_changed(s.changes, changes);
       }},
  };
  for (const auto& c : cases) {
    // A new state for each row holds just that row's bad path, so the error cannot come from an
    // earlier one.
    GitRepoState state("/nowhere");
    c.store(state, bad);
    const auto bytes = serialize_git_state_snapshot(state);
    ASSERT_FALSE(bytes) << c.where;
    EXPECT_EQ(bytes.error(), "serialization error: path contains invalid UTF-8 characters") << c.where;
  }
}

}  // namespace
}  // namespace tw2::git_service::test
