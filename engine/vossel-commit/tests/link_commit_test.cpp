#include "vossel/commit/link_commit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "commit_fixture.hpp"
#include "layer_link_states.hpp"
#include "vossel/branch/branch_records.hpp"
#include "vossel/commit/commit_log.hpp"
#include "vossel/repository/anchors.hpp"
#include "vossel/state/dirty_links.hpp"
#include "vossel/state/node_marks.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::commit {
namespace {

namespace fs = std::filesystem;
using fixture::Hash32;
using state::NodeId;
using namespace state::node_flags;
using test::TestNode;

const state::RepositoryId kLib{0x4C, 0x49, 0x42};
const state::RepositoryId kInner{0x49, 0x4E, 0x4E};
constexpr branch::BranchId kLinkBranch{0xB2};

// The top repository links "lib"; with `two_levels` lib links "inner". The
// staged side adds a file to the innermost repository and pins it through
// every level; the current side pins the committed states.
class LinkCommitTest : public test::LayerLinkFixture {
 protected:
  Hash32 inner_base{}, lib_base{}, top_base{}, top_staged{}, inner_staged{}, lib_staged{};

  void SetUp() override {
    LayerLinkFixture::SetUp();
    steps.commit_through_links = commit_through_links;
  }

  // The innermost repository: "lib", or "lib/inner".
  void build(bool two_levels, bool staged_file = true) {
    inner_base = two_levels ? build_state(kInner, {}, {{"deep.txt", File, "deep"}}) : Hash32{};
    lib_base = build_state(kLib, {}, two_levels ? std::vector<TestNode>{{"mid.txt", File, "mid"}, link("inner", kInner, inner_base)}
                                                : std::vector<TestNode>{{"mid.txt", File, "mid"}});
    top_base = build_state(fixture::kIds.repository, {}, {{"top.txt", File, "top"}, link("lib", kLib, lib_base)});
    const std::string folder = two_levels ? "lib/inner/" : "lib/";
    const std::vector<TestNode> added = staged_file ? std::vector<TestNode>{{"new.txt", File | StagedAdd, "fresh", folder + "new.txt"}}
                                                    : std::vector<TestNode>{};
    if (two_levels) {
      inner_staged = build_state(kInner, inner_base, added);
      lib_staged = build_state(kLib, lib_base, {link("inner", kInner, inner_staged, StagedModify)});
    } else {
      lib_staged = build_state(kLib, lib_base, added);
    }
    top_staged = build_state(fixture::kIds.repository, top_base,
                             {link("lib", kLib, staged_file ? lib_staged : lib_base, StagedModify), {"extra.txt", File | StagedAdd, "x", "extra.txt"}});
    set_anchors(top_base, top_staged);
  }

  TestNode link(std::string name, const state::RepositoryId& repository, const Hash32& pinned,
                std::uint16_t extra = 0) {
    TestNode wanted;
    wanted.name = std::move(name);
    wanted.flags = static_cast<std::uint16_t>(Link | extra);
    wanted.link = test::TestLink{repository, kLinkBranch, pinned};
    return wanted;
  }

  CommitOutcome<Hash32> commit_link(const std::string& path, fixture::Switches switches = {}) {
    CommitRequest request;
    request.message = "through " + path;
    request.link = path;
    return run(request, switches);
  }
};

TEST_F(LinkCommitTest, CommitsTheLinkedRepositoryAndCarriesThePinUp) {
  struct Case {
    const char* name;
    bool two_levels;
    bool head;     // the innermost branch has a head at its base
    bool dry_run;
  } cases[] = {
      {"one level, linked branch without a head", false, false, false},
      {"one level, linked branch with a head", false, true, false},
      {"two levels", true, false, false},
      {"two levels, no record", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_instance();
    build(c.two_levels);
    const state::RepositoryId innermost = c.two_levels ? kInner : kLib;
    const Hash32 innermost_base = c.two_levels ? inner_base : lib_base;
    if (c.head) set_branch_head(innermost, kLinkBranch, innermost_base);
    const std::string path = c.two_levels ? "lib/inner" : "lib";
    const std::string committed_file = path + "/new.txt";
    const std::uint64_t disk_time = age_file(work / committed_file);
    (void)call.events();

    vossel::testing::LogCapture log(base::kLogInfo, kCommitLogTarget);
    auto committed = commit_link(path, {.dry_run = c.dry_run});
    ASSERT_TRUE(committed) << committed.error().display();
    // Each repository of the chain names the two states it commits between.
    const auto said = [&](const Hash32& current, const Hash32& staged) {
      return log.contains("Link-scoped commit: current " + error_set::to_lower_hex(current.data(), current.size()) +
                          " staged " + error_set::to_lower_hex(staged.data(), staged.size()));
    };
    EXPECT_TRUE(said(innermost_base, c.two_levels ? inner_staged : lib_staged));
    if (c.two_levels) {
      EXPECT_TRUE(said(lib_base, lib_staged));
    }
    const auto header = header_in(innermost, *committed);
    EXPECT_EQ(header.base_state, innermost_base) << "the revision the link pinned is its parent";
    EXPECT_EQ(header.revision_number, 2u);
    EXPECT_EQ(file_text(innermost, *committed, "new.txt"), "fresh");
    const auto events = call.events();
    const auto committed_events = std::ranges::count_if(events, [](const auto& e) { return e.kind == 161; });
    EXPECT_EQ(committed_events, c.two_levels ? 2 : 1);

    // The file read for the revision is trusted by its time from now on, at
    // the path the top repository's scans see it.
    const auto recorded = recorded_time(committed_file);
    if (c.dry_run) {
      EXPECT_FALSE(recorded) << "a dry run records nothing";
    } else {
      ASSERT_TRUE(recorded);
      EXPECT_EQ(*recorded, disk_time);
      const auto node = node_at(innermost, *committed, "new.txt");
      ASSERT_TRUE(node);
      const auto [outcome, reads] = probe_working_file(committed_file, *node, disk_time);
      EXPECT_EQ(outcome, state_data::ProbeOutcome::AcceptedByTime);
      EXPECT_EQ(reads, 0u) << "the next scan reads no content";
    }

    const auto after = records();
    EXPECT_EQ(after.current, top_base) << "the top repository gets no revision";
    if (c.dry_run) {
      EXPECT_EQ(after.staged, top_staged);
      EXPECT_EQ(branch_head(innermost, kLinkBranch), Hash32{});
      EXPECT_EQ(branch_head(kLib, kLinkBranch), Hash32{});
      continue;
    }
    EXPECT_EQ(branch_head(innermost, kLinkBranch), *committed);
    ASSERT_TRUE(after.staged);
    ASSERT_NE(*after.staged, top_staged);
    // The top repository's staged link node pins the new revision of lib.
    const auto top_link = node_at(fixture::kIds.repository, *after.staged, "lib");
    ASSERT_TRUE(top_link);
    EXPECT_EQ(top_link->flags & StagedModify, StagedModify);
    const Hash32 lib_revision = test::pin_of(*top_link);
    if (!c.two_levels) {
      EXPECT_EQ(lib_revision, *committed);
      continue;
    }
    EXPECT_EQ(branch_head(kLib, kLinkBranch), lib_revision);
    EXPECT_EQ(header_in(kLib, lib_revision).base_state, lib_base);
    const auto inner_link = node_at(kLib, lib_revision, "inner");
    ASSERT_TRUE(inner_link);
    EXPECT_EQ(test::pin_of(*inner_link), *committed);
    EXPECT_EQ(inner_link->flags & StagedBits, 0) << "committed, no longer staged";
  }
}

// A same-size save after the linked repository's commit read a file, in the
// tick of the time read for it: that time vouches for the saved bytes no more.
TEST_F(LinkCommitTest, ASaveInTheTickOfTheLinkedReadIsNotTrustedByTime) {
  build(false);
  const std::uint64_t tick = save_after_the_read(work / "lib/new.txt", "FRESH");
  auto committed = commit_link("lib");
  ASSERT_TRUE(committed) << committed.error().display();
  EXPECT_EQ(vossel::testing::read_file(work / "lib/new.txt"), "FRESH");
  EXPECT_NE(recorded_time("lib/new.txt"), std::optional<std::uint64_t>(tick));
}

TEST_F(LinkCommitTest, TheTopRepositorysNextCommitRecordsTheNewPin) {
  build(false);
  auto through = commit_link("lib");
  ASSERT_TRUE(through) << through.error().display();
  CommitRequest request;
  request.message = "top";
  auto top = run(request);
  ASSERT_TRUE(top) << top.error().display();
  EXPECT_EQ(records().current, *top);
  const auto link = node_at(fixture::kIds.repository, *top, "lib");
  ASSERT_TRUE(link);
  EXPECT_EQ(test::pin_of(*link), *through);
  EXPECT_EQ(link->flags & StagedBits, 0) << "committed, no longer staged";
  EXPECT_EQ(branch_head(kLib, kLinkBranch), *through) << "the linked branch stays where the link commit put it";
}

// A merged file that its repository's filter holds back is not in the
// working copy and keeps the content the merge gave it; any other is read
// from the working copy, and its time recorded at its working-copy path.
// The linked repository's own ignore file decides for its files, the top
// repository's does not; alike through the link and in the plain commit.
TEST_F(LinkCommitTest, TheLinkedRepositorysOwnFilterDecidesForItsFiles) {
  struct Case {
    const char* file;
    std::uint16_t flags;
    const char* expected;
  } cases[] = {
      {"gen.dat", File | StagedMerge, "merged"},     // ignored by the linked repository only
      {"cache.tmp", File | StagedMerge, "on disk"},  // ignored by the top repository only
      {"plain.txt", File | StagedAdd, "on disk"},    // ignored by neither
  };
  for (const bool through_link : {true, false}) {
    SCOPED_TRACE(through_link ? "through the link" : "plain commit");
    reset_instance();
    lib_base = build_state(kLib, {}, {{"mid.txt", File, "mid"}});
    std::vector<TestNode> merged;
    fs::create_directories(work / "lib");
    for (const auto& c : cases) {
      merged.push_back({c.file, c.flags, "merged"});
      vossel::testing::write_file(work / "lib" / c.file, "on disk");
    }
    const std::uint64_t plain_time = age_file(work / "lib/plain.txt");
    lib_staged = build_state(kLib, lib_base, merged);
    top_base = build_state(fixture::kIds.repository, {}, {link("lib", kLib, lib_base)});
    top_staged = build_state(fixture::kIds.repository, top_base, {link("lib", kLib, lib_staged, StagedModify)});
    set_anchors(top_base, top_staged);
    vossel::testing::write_file(work / ".vosselignore", "*.tmp\n");
    vossel::testing::write_file(work / "lib/.vosselignore", "*.dat\n");

    Hash32 revision{};
    if (through_link) {
      auto committed = commit_link("lib");
      ASSERT_TRUE(committed) << committed.error().display();
      revision = *committed;
    } else {
      CommitRequest request;
      request.message = "top";
      auto top = run(request);
      ASSERT_TRUE(top) << top.error().display();
      const auto pinned = node_at(fixture::kIds.repository, *top, "lib");
      ASSERT_TRUE(pinned);
      revision = test::pin_of(*pinned);
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(c.file);
      EXPECT_EQ(file_text(kLib, revision, c.file), c.expected);
    }
    EXPECT_EQ(recorded_time("lib/plain.txt"), plain_time);
    EXPECT_FALSE(recorded_time("lib/gen.dat")) << "a file not read is not recorded";
  }
}

TEST_F(LinkCommitTest, RefusalsAndLinkPathErrors) {
  struct Case {
    const char* name;
    std::string path;
    bool staged_file;  // the linked repository has a staged change
    bool force;
    bool clear_staged;  // no staged anchor at all
    const char* kind;   // in the debug form
    const char* context;
  } cases[] = {
      {"pin unchanged", "lib", false, false, false, "NothingStaged", nullptr},
      {"pin unchanged, forced", "lib", false, true, false, "NothingStaged", nullptr},
      {"no staged anchor, forced", "lib", true, true, true, "NothingStaged", nullptr},
      {"nothing at the path", "missing", true, false, false, "LinkPathNotFound", "resolving the staged link at path"},
      {"a file, not a link", "top.txt", true, false, false, "NotALink", "resolving the staged link at path"},
      {"below a file", "top.txt/x", true, false, false, "LinkPathNotFound", "resolving the staged link at path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_instance();
    build(false, c.staged_file);
    if (c.clear_staged) set_anchors(top_base, Hash32{});
    const auto before = records();
    auto refused = commit_link(c.path, {.force = c.force});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().debug().find(c.kind), std::string::npos) << refused.error().debug();
    if (c.context) {
      EXPECT_TRUE(vossel::testing::has_context(refused.error(), c.context)) << refused.error().debug();
    }
    const auto after = records();
    EXPECT_EQ(after.staged, before.staged) << "nothing is written";
    EXPECT_EQ(branch_head(kLib, kLinkBranch), Hash32{});
  }
}

// An anchor naming a state the store does not hold fails with that state's
// address, before anything is written.
TEST_F(LinkCommitTest, AnUnreadableTopStateNamesItsRevision) {
  for (const bool current_side : {true, false}) {
    SCOPED_TRACE(current_side ? "current state" : "staged state");
    reset_instance();
    build(false);
    Hash32 absent{};
    absent.fill(0x5A);
    if (current_side)
      set_anchors(absent, top_staged);
    else
      set_anchors(top_base, absent);
    auto refused = commit_link("lib");
    ASSERT_FALSE(refused);
    std::string expected = "Failed to deserialize revision state ";
    for (std::size_t i = 0; i < absent.size(); ++i) expected += "5a";
    EXPECT_TRUE(vossel::testing::has_context(refused.error(), expected)) << refused.error().debug();
    EXPECT_EQ(branch_head(kLib, kLinkBranch), Hash32{});
  }
}

TEST_F(LinkCommitTest, ALinkMissingFromTheCurrentStateIsNotFound) {
  build(false);
  // The current revision no longer holds the link: only the staged one does.
  const Hash32 bare = build_state(fixture::kIds.repository, {}, {{"top.txt", File, "top"}});
  set_anchors(bare, top_staged);
  auto refused = commit_link("lib");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<error_set::LinkPathNotFound>()) << refused.error().debug();
  EXPECT_TRUE(vossel::testing::has_context(refused.error(), "resolving link at path"));
}


// What stays unstaged is kept for the next staged state under the
// repository's filter and through links: a new file the ignore rules hold
// back is dropped, a tracked one they match is kept, and a change inside a
// linked repository is kept below the link's path.
TEST_F(LinkCommitTest, UnstagedChangesAreKeptUnderTheFilterAndThroughLinks) {
  lib_base = build_state(kLib, {}, {{"mid.txt", File, "mid"}});
  const Hash32 lib_dirty = mark_dirty_in(kLib, lib_base, {{"mid.txt", DirtyModify}});
  top_base = build_state(fixture::kIds.repository, {},
                         {{"top.txt", File, "top"}, {"old.tmp", File, "old"}, link("lib", kLib, lib_base)});
  top_staged = build_state(fixture::kIds.repository, top_base,
                           {link("lib", kLib, lib_dirty),
                            {"new.tmp", File, "scratch"},
                            {"new.txt", File, "fresh"},
                            {"extra.txt", File | StagedAdd, "x", "extra.txt"}});
  const Hash32 marked = mark_dirty_in(fixture::kIds.repository, top_staged,
                                      {{"lib", Dirty}, {"old.tmp", DirtyModify}, {"new.tmp", DirtyAdd},
                                       {"new.txt", DirtyAdd}});
  set_anchors(top_base, marked);
  vossel::testing::write_file(work / ".vosselignore", "*.tmp\n");
  const NodeId old_tmp = with_repository<NodeId>([&](repository::SharedRepository repo) -> asio::awaitable<NodeId> {
    auto opened = co_await state::open_state_header(*repo->access, marked);
    if (!opened) co_return state::INVALID_NODE;
    auto found = co_await state::find_node_by_path(**opened, *repo->access, "old.tmp", {});
    co_return found ? found->node : state::INVALID_NODE;
  });
  ASSERT_NE(old_tmp, state::INVALID_NODE);

  std::vector<std::string> paths;
  std::vector<state::CommitDirtyNode> marks;
  steps.remark_dirty = [&](const DirtyRemark& remark) -> asio::awaitable<CommitOutcome<void>> {
    for (const auto& p : remark.paths) paths.emplace_back(path::path_ref_as_str(p));
    marks = remark.marks;
    co_return CommitOutcome<void>{};
  };
  CommitRequest request;
  request.message = "top";
  auto committed = run(request);
  ASSERT_TRUE(committed) << committed.error().display();
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"lib/mid.txt", "new.txt"}));
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0].node, old_tmp) << "a tracked file stays tracked whatever the ignore rules say";
}

// A change inside the linked repository that was only marked dirty re-pins
// the link to a stored working state of lib; a commit of the top
// repository alone keeps lib's committed revision as the link's pin.
TEST_F(LinkCommitTest, AnUnstagedChangeInsideALinkKeepsTheCommittedPin) {
  lib_base = build_state(kLib, {}, {{"mid.txt", File, "mid"}});
  top_base = build_state(fixture::kIds.repository, {}, {{"top.txt", File, "top"}, link("lib", kLib, lib_base)});
  top_staged = build_state(fixture::kIds.repository, top_base, {{"extra.txt", File | StagedAdd, "x", "extra.txt"}});
  // Marking lib/mid.txt dirty the way the working-copy scan does, then
  // flushing the link.
  const Hash32 marked = with_repository<Hash32>([&](repository::SharedRepository repo) -> asio::awaitable<Hash32> {
    auto top = co_await state::open_state_header(*repo->access, top_staged);
    auto lib = co_await state::open_state_header(*access_of(*repo, kLib), lib_base);
    if (!top || !lib) co_return Hash32{};
    auto link_node = co_await state::find_node_by_path(**top, *repo->access, "lib", {});
    auto mid = co_await state::find_node_by_path(**lib, *access_of(*repo, kLib), "mid.txt", {});
    if (!link_node || !mid) co_return Hash32{};
    state::MarkRequest mark;
    mark.node = mid->node;
    mark.dirty = state::MarkPart{DirtyModify, true};
    if (!co_await state::mark_node_and_ancestors(**lib, *access_of(*repo, kLib), mark)) co_return Hash32{};
    auto nested = std::make_shared<state::DirtyTrackingContext>();
    nested->state = *lib;
    nested->access = access_of(*repo, kLib);
    nested->write_access = true;
    state::DirtyTrackingContext context;
    context.state = *top;
    context.access = repo->access;
    context.write_access = true;
    context.add_pending(state::PendingLink{kLib, kLinkBranch, link_node->node, nested});
    auto flushed = co_await state::flush_dirty_links(context);
    EXPECT_TRUE(flushed) << flushed.error().display();
    auto stored = co_await state::store_state(**top, *repo->access);
    co_return stored.value_or(Hash32{});
  });
  ASSERT_NE(marked, Hash32{});
  const auto repinned = node_at(fixture::kIds.repository, marked, "lib");
  ASSERT_TRUE(repinned);
  ASSERT_NE(test::pin_of(*repinned), lib_base) << "the flush pins the working state";
  set_anchors(top_base, marked);

  CommitRequest request;
  request.message = "top";
  auto committed = run(request);
  ASSERT_TRUE(committed) << committed.error().display();
  EXPECT_EQ(file_text(fixture::kIds.repository, *committed, "extra.txt"), "x");
  const auto pinned = node_at(fixture::kIds.repository, *committed, "lib");
  ASSERT_TRUE(pinned);
  EXPECT_EQ(test::pin_of(*pinned), lib_base);
  const Hash32 listed = with_repository<Hash32>([&](repository::SharedRepository repo) -> asio::awaitable<Hash32> {
    auto opened = co_await state::open_state_header(*repo->access, *committed);
    if (!opened) co_return Hash32{};
    auto found = co_await state::find_node_by_path(**opened, *repo->access, "lib", {});
    if (!found) co_return Hash32{};
    auto entry = co_await state::find_state_link(**opened, *repo->access, kLib, found->node);
    co_return entry ? entry->signature : Hash32{};
  });
  EXPECT_EQ(listed, lib_base) << "the link list names the committed revision too";
}

// A link re-pointed at another repository since the current revision: the
// linked repository has no current revision there, so without a head of its
// own nothing is committed on the other repository's state.
TEST_F(LinkCommitTest, ALinkThatPinnedAnotherRepositoryGivesNoCurrentRevision) {
  const state::RepositoryId other_repository{0x4F, 0x54, 0x48};
  for (const bool force : {false, true}) {
    SCOPED_TRACE(force ? "forced" : "not forced");
    reset_instance();
    build(false);
    const Hash32 other = build_state(other_repository, {}, {{"other.txt", File, "other"}});
    const Hash32 elsewhere =
        build_state(fixture::kIds.repository, {}, {{"top.txt", File, "top"}, link("lib", other_repository, other)});
    set_anchors(elsewhere, top_staged);
    auto refused = commit_link("lib", {.force = force});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<error_set::LinkPathNotFound>()) << refused.error().debug();
    EXPECT_TRUE(vossel::testing::has_context(refused.error(), "resolving link at path"));
    EXPECT_EQ(branch_head(kLib, kLinkBranch), Hash32{});
    EXPECT_EQ(records().staged, top_staged);
  }
}

// The current side may hold the innermost link in a plain folder where the
// staged side nests it in an intermediate link: that repository has no
// current revision then, and no other repository's state stands in for it.
TEST_F(LinkCommitTest, AnIntermediateWithoutACurrentPinIsNotCommittedOnAnotherRepositorysState) {
  build(true);
  const Hash32 unnested =
      build_state(fixture::kIds.repository, {}, {{"top.txt", File, "top"}, link("lib/inner", kInner, inner_base)});
  set_anchors(unnested, top_staged);
  auto refused = commit_link("lib/inner");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<error_set::LinkPathNotFound>()) << refused.error().debug();
  EXPECT_TRUE(vossel::testing::has_context(refused.error(), "Failed to deserialize intermediate link current state"));
  EXPECT_EQ(branch_head(kInner, kLinkBranch), Hash32{}) << "refused before anything is committed";
  EXPECT_EQ(branch_head(kLib, kLinkBranch), Hash32{});
  EXPECT_EQ(records().staged, top_staged);

  // With a head of its own it is on that revision.
  reset_instance();
  build(true);
  set_anchors(build_state(fixture::kIds.repository, {}, {{"top.txt", File, "top"}, link("lib/inner", kInner, inner_base)}),
              top_staged);
  set_branch_head(kLib, kLinkBranch, lib_base);
  auto committed = commit_link("lib/inner");
  ASSERT_TRUE(committed) << committed.error().display();
  const Hash32 lib_revision = branch_head(kLib, kLinkBranch);
  ASSERT_NE(lib_revision, lib_base);
  EXPECT_EQ(header_in(kLib, lib_revision).base_state, lib_base);
  const auto inner_link = node_at(kLib, lib_revision, "inner");
  ASSERT_TRUE(inner_link);
  EXPECT_EQ(test::pin_of(*inner_link), *committed);
}

// Eight links can be crossed to reach a link below them; a ninth crossing is
// too deep.
TEST_F(LinkCommitTest, TheLinkChainCrossesEightLinks) {
  constexpr int kRepositories = 10;  // the top one and nine linked ones
  auto id_of = [](int k) { return state::RepositoryId{0x4E, static_cast<std::uint8_t>(k)}; };
  Hash32 pin = build_state(id_of(kRepositories - 1), {}, {{"leaf.txt", File, "leaf"}});
  for (int k = kRepositories - 2; k >= 1; --k) pin = build_state(id_of(k), {}, {link("l", id_of(k + 1), pin)});
  const Hash32 top = build_state(fixture::kIds.repository, {}, {link("l", id_of(1), pin)});
  struct Case {
    int links;  // in the path; all but the last are crossed
    bool resolves;
  } cases[] = {{9, true}, {10, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.links);
    std::string path = "l";
    for (int i = 1; i < c.links; ++i) path += "/l";
    auto chain = with_repository<std::optional<std::string>>(
        [&](repository::SharedRepository repo) -> asio::awaitable<std::optional<std::string>> {
          auto opened = co_await state::open_state_header(*repo->access, top);
          EXPECT_TRUE(opened);
          if (!opened) co_return std::nullopt;
          auto resolved = co_await resolve_nested_links(repo->record->stores.immutable, repo->access, *opened, path);
          if (!resolved) co_return resolved.error().display();
          EXPECT_EQ(resolved->size(), static_cast<std::size_t>(c.links));
          co_return std::string();
        });
    ASSERT_TRUE(chain);
    if (c.resolves) {
      EXPECT_EQ(*chain, "");
    } else {
      EXPECT_EQ(*chain, kLinkNestingTooDeep);
    }
  }
}

}  // namespace
}  // namespace vossel::commit
