// Settling staged-merge paths inside a linked repository on a real
// repository: the linked repository's own merge, its files resolved to a
// side on disk, its staged state stored and the parent's link repinned.

#include "vossel/merge_resolve/link_resolution.hpp"

#include <gtest/gtest.h>

#include "merge_tree_fixture.hpp"
#include "vossel/file_calls/conflict_resolution.hpp"
#include "vossel/file_calls/resolve_call.hpp"
#include "vossel/testing/log_capture.hpp"
#include "vossel/working_copy/fs/filesystem_provider.hpp"

namespace vossel::merge_resolve::test {
namespace {

constexpr std::uint16_t kLinkConflict = nf::StagedMergeConflict;

// The sides differ in each file: "d/x" and "f" have other content, and "g" exists only on mine, so
// taking theirs has to delete it.
const Tree kLinkedMine = {{"d/", ""}, {"d/x", "x mine"}, {"f", "f mine"}, {"g", "g mine"}};
const Tree kLinkedTheirs = {{"d/", ""}, {"d/x", "x theirs"}, {"f", "f theirs"}};
const Tree kLinkedStaged = {{"d/", ""}, {"d/x", "x mine"}, {"f", "<<< f >>>"}, {"g", "g mine"}};
// "d/x" carries no mark although its content differs between the sides, which lets a test show
// that unmarked files are left alone.
const Marks kLinkedMarks = {{"d", kLinkConflict}, {"f", kLinkConflict}, {"g", kLinkConflict}};

// Each test first calls start_linked_merge to store the states, set both anchors and fill the
// working tree, and then settles paths. settle calls the link functions directly and bypasses the
// parent's own path handling, so its results show the link route alone.
class LinkResolutionTest : public MergeTreeFixture {
 protected:
  // A merge across the link at "lib"; `merged` says whether the link list
  // records the link as merged. With `linked_pick` the linked repository
  // cherry-picks its incoming side, which only its metadata names.
  void start_linked_merge(bool merged, bool linked_pick = false, const Tree& linked_theirs = kLinkedTheirs,
                          const Marks& linked_marks = kLinkedMarks) {
    auto kind = [](state::StateHeader& h) { h.flags |= *realize::merge_kind_state_flags(1); };
    // The linked states are stored first because the parent trees below embed their addresses at
    // "lib".
    const auto lmine = store_tree(kLinkedMine, {}, [](state::StateHeader&) {}, true);
    const auto ltheirs = store_tree(linked_theirs, {}, [](state::StateHeader&) {}, true);
    state::Hash32 lmetadata{};
    // In this mode the staged header gets no second_state, so the incoming hash can be found only
    // through the metadata entry written here.
    if (linked_pick) {
      std::vector<std::uint8_t> block;
      ASSERT_TRUE(store_handles::append_metadata_entry(block, "cherry-picked-from", ltheirs,
                                                       store_handles::MetadataValueType::Hash));
      lmetadata = with_repository<state::Hash32>(
          [&](repository::SharedRepository repo) -> asio::awaitable<state::Hash32> {
            // The block is written through the linked repository's access, since the header that
            // names it belongs to the linked state.
            auto linked = state::local_store_access(repo->record->stores.immutable, kLinked);
            auto written = co_await state::poll_write_metadata(*linked, block);
            // A failed write marks the test as failed and goes on with an all-zero hash.
            EXPECT_TRUE(written);
            co_return written.value_or(state::Hash32{});
          });
    }
    const auto lstaged = store_tree(kLinkedStaged, linked_marks, [&](state::StateHeader& h) {
      h.base_state = lmine;
      if (linked_pick) {
        h.flags |= *realize::merge_kind_state_flags(2);
        h.revision_metadata = lmetadata;
      } else {
        h.second_state = ltheirs;
        kind(h);
      }
    }, true);
    // Both parent sides have the same files and differ only in the state pinned at "lib", so the
    // link is all the parent merge has to settle.
    const Tree parent = {{"lib/", ""}, {"top", "t"}};
    mine_id = store_tree(parent, {}, [](state::StateHeader& h) { h.revision_number = 1; }, false,
                         {{"lib", link_address(lmine)}});
    theirs_id = store_tree(parent, {}, [](state::StateHeader& h) { h.revision_number = 2; }, false,
                           {{"lib", link_address(ltheirs)}});
    const auto staged = store_tree(parent, {{"lib", nf::StagedMerge}}, [&](state::StateHeader& h) {
      h.base_state = mine_id;
      h.second_state = theirs_id;
      kind(h);
    }, false, {{"lib", link_address(lstaged)}}, merged);
    ASSERT_TRUE(with_repository<bool>([&](repository::SharedRepository repo) -> asio::awaitable<bool> {
      if (!co_await repository::store_current_anchor(*repo, mine_id)) co_return false;
      co_return (co_await repository::store_staged_anchor(*repo, staged)).has_value();
    }));
    // The disk matches the staged trees, with the conflict text in "lib/f". Tests compare against
    // it to see whether a file was written.
    write_tree(work, {{"top", "t"}, {"lib/", ""}, {"lib/d/", ""}, {"lib/d/x", "x mine"}, {"lib/f", "<<< f >>>"},
                      {"lib/g", "g mine"}});
  }

  // Starts as a success that stored nothing. An error, a success with an empty optional and a
  // success with a hash are three separate outcomes.
  struct Settled {
    ResolveResult<std::optional<state::Hash32>> stored = std::optional<state::Hash32>{};
    std::size_t links = 0;
  };

  // Each path is passed both as the user's spelling and as the relative path, so paths must
  // already be relative to the working tree.
  Settled settle(std::uint8_t side, const std::vector<std::string>& paths) {
    return with_repository<Settled>([&](repository::SharedRepository repo) -> asio::awaitable<Settled> {
      auto anchors = co_await repository::load_current_anchor_state(*repo);
      EXPECT_TRUE(anchors && anchors->staged);
      ParentResolve parent;
      parent.repository = repo.get();
      parent.staging = file::make_staging_repository(*repo);
      parent.staged = anchors->staged;
      parent.context = new_merge_link_context(repo->access, anchors->staged);
      parent.side = side;
      std::vector<LinkResolveRequest> requests;
      for (const auto& p : paths) requests.push_back({p, p});
      Settled out;
      auto resolved = co_await resolve_link_merge_paths(std::move(requests), parent);
      // A failure while resolving returns before a filesystem operation is begun, with links still
      // at zero.
      if (!resolved) {
        out.stored = std::unexpected(std::move(resolved).error());
        co_return out;
      }
      // The count is taken before the resolutions are moved into the apply call.
      out.links = resolved->size();
      out.stored = co_await working_copy::run_filesystem_operation(
          repo->record->provider,
          [&](std::shared_ptr<working_copy::FilesystemOperation> operation)
              -> asio::awaitable<ResolveResult<std::optional<state::Hash32>>> {
            co_return co_await apply_link_merge_resolutions(std::move(*resolved), operation, parent);
          });
      co_return out;
    });
  }

  // The pin of the link node at "lib" in the parent's staged state and the
  // signature of its link-list entry.
  std::pair<state::Hash32, state::Hash32> parent_pin_and_signature() {
    using Pins = std::pair<state::Hash32, state::Hash32>;
    // Expectations are followed by an explicit co_return, because the fatal gtest assertions use a
    // plain return, which a coroutine does not allow. A failed lookup therefore gives zeroed
    // hashes next to a recorded failure.
    return with_repository<Pins>([&](repository::SharedRepository repo) -> asio::awaitable<Pins> {
      Pins out{};
      auto anchor = co_await repository::load_current_anchor_state(*repo);
      EXPECT_TRUE(anchor && anchor->staged);
      if (!anchor || !anchor->staged) co_return out;
      auto found = co_await state::find_node_by_path(*anchor->staged, *repo->access, "lib", {});
      EXPECT_TRUE(found);
      if (!found) co_return out;
      auto node = co_await state::read_state_node(*anchor->staged, *repo->access, found->node);
      EXPECT_TRUE(node && node->is_link());
      if (!node) co_return out;
      std::copy_n(node->address.begin(), 32, out.first.begin());
      auto links = co_await state::get_state_data(*anchor->staged, *repo->access);
      EXPECT_TRUE(links);
      if (!links) co_return out;
      // The link list is matched by node id. Without a matching entry the signature stays zero and
      // differs from the pin.
      for (const auto& entry : *links)
        if (entry.local_node == found->node) out.second = entry.signature;
      co_return out;
    });
  }

  std::size_t ignored_events() {
    std::size_t n = 0;
    for (const auto& e : call.events())
      if (e.kind == static_cast<std::uint32_t>(storage::EngineEventKind::InvalidPathIgnored)) ++n;
    return n;
  }
};

// Runs the same three paths against both sides. Theirs rewrites "lib/f" and removes "lib/g", while
// mine restores "f mine" and keeps "lib/g".
TEST_F(LinkResolutionTest, LinkedFilesTakeTheSideAndTheLinkIsRepinned) {
  struct Case {
    std::uint8_t side;
    std::optional<std::string> f, g;  // on disk afterwards
    std::uint16_t f_flags, g_delete;
  } cases[] = {
      {1, "f theirs", std::nullopt, nf::StagedMergeResolved | nf::StagedMergeTheirs | nf::StagedModify,
       nf::StagedDelete},
      {0, "f mine", "g mine", nf::StagedMergeResolved | nf::StagedMergeMine, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.side));
    // The first case changes the disk and both anchors, so each case rebuilds the tree and the
    // merge before it reads the "before" values.
    clear_work();
    start_linked_merge(true);
    const auto before = staged_anchor();
    const auto pinned_before = parent_pin_and_signature();
    auto settled = settle(c.side, {"lib/f", "lib/g", "top"});
    ASSERT_TRUE(settled.stored) << settled.stored.error().display();
    // The optional inside the result has to be filled too: success alone would also fit a call
    // that stored nothing.
    ASSERT_TRUE(*settled.stored);
    EXPECT_EQ(settled.links, 1u);
    EXPECT_EQ(ignored_events(), 1u);  // "top" lies under no link
    EXPECT_NE(staged_anchor(), before);
    EXPECT_EQ(staged_anchor(), **settled.stored);
    const Tree now = disk();
    // An absent file is turned into nullopt, so one comparison covers both the content and the
    // deletion.
    EXPECT_EQ(now.contains("lib/f") ? std::optional(now.at("lib/f")) : std::nullopt, c.f);
    EXPECT_EQ(now.contains("lib/g") ? std::optional(now.at("lib/g")) : std::nullopt, c.g);
    EXPECT_EQ(now.at("lib/d/x"), "x mine");
    EXPECT_EQ(linked_flags_at("lib/f") & 0x7fe0, c.f_flags & 0x7fe0);
    // The Staged bit is masked out on both sides, so that a "g" which is merely staged does not
    // read as deleted. On side 0 nothing of the delete may remain.
    EXPECT_EQ(linked_flags_at("lib/g") & nf::StagedDelete & ~nf::Staged, c.g_delete & ~nf::Staged);
    // The link-list entry follows the node to the newly stored linked state.
    const auto [pin, signature] = parent_pin_and_signature();
    EXPECT_NE(pin, pinned_before.first);
    EXPECT_EQ(signature, pin);
  }
}

// The staged header names no incoming state here. "f theirs" can reach the disk only if the picked
// revision was read from the metadata.
TEST_F(LinkResolutionTest, ALinkedCherryPickTakesThePickedRevisionAsTheIncomingSide) {
  start_linked_merge(true, /*linked_pick=*/true);
  auto settled = settle(1, {"lib/f"});
  ASSERT_TRUE(settled.stored) << settled.stored.error().display();
  ASSERT_TRUE(*settled.stored);
  EXPECT_EQ(disk().at("lib/f"), "f theirs");
  EXPECT_EQ(linked_flags_at("lib/f") & 0x7fe0,
            (nf::StagedMergeResolved | nf::StagedMergeTheirs | nf::StagedModify) & 0x7fe0);
}

TEST_F(LinkResolutionTest, AnUnmergedLinkIsPassedOverAndNothingIsStored) {
  start_linked_merge(false);
  const auto before = staged_anchor();
  auto settled = settle(1, {"lib/f"});
  ASSERT_TRUE(settled.stored) << settled.stored.error().display();
  // The call succeeds with an empty optional: the path was reported as ignored, and no new staged
  // state came of it.
  EXPECT_FALSE(*settled.stored);
  EXPECT_EQ(settled.links, 0u);
  EXPECT_EQ(ignored_events(), 1u);
  EXPECT_EQ(staged_anchor(), before);
  EXPECT_EQ(disk().at("lib/f"), "<<< f >>>");
}

// "lib/d" is a folder that carries a conflict mark itself, which the link route refuses instead of
// settling the files below it. The message gives the path inside the linked repository, "d" and
// not "lib/d".
TEST_F(LinkResolutionTest, AConflictedFolderInsideTheLinkNamesTheAbortCommand) {
  start_linked_merge(true);
  auto settled = settle(1, {"lib/d"});
  ASSERT_FALSE(settled.stored);
  EXPECT_EQ(settled.stored.error().display(),
            "resolving the folder or link conflict at d inside a linked repository - abort with `vossel branch merge "
            "abort`");
  EXPECT_EQ(disk().at("lib/d/x"), "x mine");
}

// A linked file that cannot be written fails with the link's context, not
// the parent's as well, and nothing is stored.
TEST_F(LinkResolutionTest, AnUnwritableLinkedFileFailsWithTheLinkContextOnly) {
  Tree theirs = kLinkedTheirs;
  // Only the incoming "f" is replaced by the kUnstored content, so the states load as usual and
  // the failure comes when side 1 is restored.
  theirs["f"] = std::string(kUnstored);
  start_linked_merge(true, false, theirs);
  const auto before = staged_anchor();
  const auto pinned_before = parent_pin_and_signature();
  auto settled = settle(1, {"lib/f"});
  ASSERT_FALSE(settled.stored);
  std::vector<std::string> contexts;
  // Frames without a context are skipped. The last text collected must be the link's, and the
  // parent's wording may not occur at any depth.
  for (const auto& frame : settled.stored.error().trace().locations)
    if (frame.context) contexts.emplace_back(*frame.context);
  ASSERT_FALSE(contexts.empty());
  EXPECT_EQ(contexts.back(), "Unable to restore link path to selected state");
  EXPECT_EQ(std::count(contexts.begin(), contexts.end(), "Unable to restore path to selected state"), 0)
      << settled.stored.error().display();
  // Anchor, pin and file are all compared, since a failure halfway could have changed one and left
  // the others.
  EXPECT_EQ(staged_anchor(), before);
  EXPECT_EQ(parent_pin_and_signature(), pinned_before);
  EXPECT_EQ(disk().at("lib/f"), "<<< f >>>");
}

// A folder of the linked working copy that the user replaced by a link to
// elsewhere: the staged-merge files a walk finds below it are neither written
// nor removed through that link, as in the parent repository.
TEST_F(LinkResolutionTest, AWalkInsideALinkDoesNotWriteThroughAFolderLeadingOutOfTheTree) {
  // Here the mark sits on "d/x" and not on "d". A conflict on the folder itself would fail the
  // call before the walk got to the file.
  const Marks marks = {{"d/x", nf::StagedMerge}, {"f", kLinkConflict}};
  const fs::path outside = dir / "outside";
  // Naming "lib/d" finds only the file behind the symlink, so "lib/f" keeps its conflict text.
  // Naming "lib" settles "lib/f" to the side and still has to pass over "d/x".
  struct Case {
    const char* path;
    std::uint8_t side;
    std::optional<std::string> f;  // "lib/f" afterwards
  } cases[] = {{"lib/d", 1, "<<< f >>>"}, {"lib", 1, "f theirs"}, {"lib", 0, "f mine"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " side " + std::to_string(c.side));
    clear_work();
    fs::remove_all(outside);
    start_linked_merge(true, false, kLinkedTheirs, marks);
    on_branch();
    fs::create_directories(outside);
    // The text differs from both sides' "x", so a write through the symlink shows up as surely as
    // a removal.
    std::ofstream(outside / "x", std::ios::binary) << "x outside";
    fs::remove_all(work / "lib/d");
    fs::create_directory_symlink(outside, work / "lib/d");
    // Absolute paths go through the public resolve calls here, so the containment checks of the
    // whole route take part, unlike in settle.
    const std::vector<std::string> given{(work / c.path).string()};
    // The coroutine reads its captures through this closure object, so the closure is kept in a
    // named variable that outlives the run.
    auto resolve = [&]() -> asio::awaitable<error_set::VosselCallError> {
      if (c.side == 0) {
        file::VosselBranchMergeResolveMineArgs args{given};
        co_return co_await file::merge_resolve_mine(work, std::move(args));
      }
      file::VosselBranchMergeResolveTheirsArgs args{given};
      co_return co_await file::merge_resolve_theirs(work, std::move(args));
    };
    const auto record = file::test::take_record(call.run(resolve()));
    EXPECT_EQ(record.code, 0) << record.message;
    EXPECT_EQ(read_disk(outside), (Tree{{"x", "x outside"}}));
    // The one ignored entry is "d/x". The call still ends with code 0, as skipping it is not an
    // error.
    EXPECT_EQ(ignored_events(), 1u);
    EXPECT_EQ(disk().at("lib/f"), c.f);
  }
}

// Resolving by hand and taking back, for paths inside the linked repository.
class LinkByHandTest : public LinkResolutionTest {
 protected:
  // The paths are taken by value because they are made absolute in place, and the callback then
  // refers to them until with_repository returns.
  merge::MergeResult<void> by_hand(std::vector<std::string> paths, bool unresolve = false) {
    for (auto& p : paths) p = (work / p).string();
    return with_repository<merge::MergeResult<void>>(
        [&](repository::SharedRepository repo) -> asio::awaitable<merge::MergeResult<void>> {
          if (unresolve) co_return co_await merge::unresolve_merge_conflicts(*repo, paths, merge::MergeType::Merge);
          co_return co_await file::resolve_merge_conflicts(*repo, paths, merge::MergeType::Merge);
        });
  }
  void write(const std::string& path, const std::string& text) {
    // Truncating matters for "lib/f", whose earlier conflict text would otherwise survive behind a
    // shorter new one.
    std::ofstream(work / path, std::ios::binary | std::ios::trunc) << text;
  }
};

TEST_F(LinkByHandTest, AConflictInsideAMergedLinkIsResolvedAndTheLinkRepinned) {
  start_linked_merge(true);
  on_branch();
  // "f" is now free of markers while "g" gets a marker line, so the folder "lib" holds one file
  // that is ready and one that is not.
  write("lib/f", "f by hand");
  write("lib/g", "g\n<<<<<<< ours\n");
  const auto before = staged_anchor();

  // Below the link "g" still holds markers: the whole call is refused.
  auto refused = by_hand({"lib"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<error_set::Conflict>());
  // The error has to name the file that blocks the call, by its path from the parent's working
  // tree.
  EXPECT_NE(refused.error().display().find("lib/g"), std::string::npos) << refused.error().display();
  EXPECT_EQ(staged_anchor(), before);

  // Naming the ready file alone succeeds, as the markers in "g" are outside the request.
  auto done = by_hand({"lib/f"});
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_NE(staged_anchor(), before);
  EXPECT_EQ(linked_flags_at("lib/f") & nf::StagedMergeResolved, nf::StagedMergeResolved);
  // The conflict bits lie within the StagedMergeResolved mask. Finding just those bits under it
  // means that "g" is still an open conflict.
  EXPECT_EQ(linked_flags_at("lib/g") & nf::StagedMergeResolved, nf::StagedMergeConflict);
  EXPECT_EQ(disk().at("lib/f"), "f by hand");  // the content is the user's

  // Taking a resolution back inside a link is not supported and changes nothing.
  const auto resolved = staged_anchor();
  auto back = by_hand({"lib/f"}, /*unresolve=*/true);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().display(), "Conflict resolution inside linked repositories is not yet supported");
  EXPECT_EQ(staged_anchor(), resolved);
}

// Success alone would not show that the link was skipped. The conflict bits on "lib/f" do: they
// must still stand without the resolved ones.
TEST_F(LinkByHandTest, AConflictInsideALinkTheMergeDidNotMergeIsPassedOver) {
  start_linked_merge(false);
  on_branch();
  write("lib/f", "f by hand");
  auto done = by_hand({"lib/f"});
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(linked_flags_at("lib/f") & nf::StagedMergeResolved, nf::StagedMergeConflict);
}

// With nothing conflicted below it, the folder's own mark is what gets resolved. This is in the
// parent repository; inside a link such a folder is refused when a side is taken.
TEST_F(LinkByHandTest, AConflictedFolderWithNoConflictBelowIsResolvedAsItself) {
  const Tree tree = {{"d/", ""}, {"d/x", "x"}, {"top", "t"}};
  // The same tree is passed for each state, so the mark on "d" is the only thing left to resolve.
  start_merge(1, tree, tree, tree, {{"d", nf::StagedMergeConflict}}, tree);
  auto done = by_hand({"d"});
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(flags_at("d") & nf::StagedMergeResolved, nf::StagedMergeResolved);
  EXPECT_EQ(disk().at("d/x"), "x");
}

// Every resolution names the repository in its path line by its label, not
// by its folder: "<unset>" for a repository without a name.
TEST_F(LinkByHandTest, ThePathLineNamesAnUnnamedRepositoryUnset) {
  const Tree tree = {{"a", "a"}, {"top", "t"}};
  const std::string given = (work / "a").string();
  // The target differs per call because the by-hand calls and the side calls log under different
  // names, and the capture is made for one target at a time.
  struct Case {
    const char* name;
    const char* target;
    std::function<bool()> run;
  } cases[] = {
      {"by hand", "vossel_revision::branch::merge", [&] { return by_hand({"a"}).has_value(); }},
      {"unresolve", "vossel_revision::branch::merge", [&] { return by_hand({"a"}, /*unresolve=*/true).has_value(); }},
      {"mine", stage::kStageLogTarget,
       [&] {
         auto mine = [&]() -> asio::awaitable<error_set::VosselCallError> {
           file::VosselBranchMergeResolveMineArgs args{{given}};
           co_return co_await file::merge_resolve_mine(work, std::move(args));
         };
         return file::test::take_record(call.run(mine())).code == 0;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each call may change the mark on "a", so every case starts from a newly built conflict.
    clear_work();
    start_merge(1, tree, tree, tree, {{"a", nf::StagedMergeConflict}}, tree);
    // The capture has to exist before the call runs, or the path line would be logged unseen.
    vossel::testing::LogCapture log(base::kLogInfo, c.target);
    EXPECT_TRUE(c.run());
    const std::string line = "User path [" + given + "] transformed to relative path [a] in repository <unset>";
    EXPECT_TRUE(log.contains(base::kLogInfo, line)) << ::testing::PrintToString(log.texts());
    // Guards against a label that falls back to the folder, which a search for the expected line
    // alone would not catch if both were logged.
    EXPECT_FALSE(log.contains(base::kLogInfo, "in repository " + work.string()));
  }
}

// An empty rest and no rest are different answers: "lib" under "lib" is the mount itself and gives
// "", while "library/f" only shares its first letters and gives none. The empty mount is the root,
// so "a/b" comes back whole.
TEST(PathBelowMount, WholeComponentsOnly) {
  struct Case {
    const char* path;
    const char* mount;
    std::optional<std::string> rest;
  } cases[] = {{"lib/f", "lib", "f"}, {"lib", "lib", ""}, {"library/f", "lib", std::nullopt},
               {"a/b", "", "a/b"},    {"li", "lib", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(path_below_mount(c.path, c.mount), c.rest) << c.path << " " << c.mount;
}

}  // namespace
}  // namespace vossel::merge_resolve::test
