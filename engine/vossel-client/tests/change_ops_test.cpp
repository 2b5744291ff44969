// The branch and file calls that change a working copy, through the public
// headers only, on real repositories: a branch made, switched to and back
// with the working copy following, a branch reset to an older revision, a
// staged move, unstaging, a file reset, file info and hash, and the
// refusals of each.

#include <set>

#include "client_fixture.hpp"
#include "vossel/client/branch.hpp"

namespace vossel::client::test {
namespace {

// Runs the public branch and file calls against a new repository for each test, then checks the
// completion status and message, the events sent and the files left on disk. The helpers wrap one
// call each and hand back its `Ran`, so a test can assert on a failure as well as on a success.
// Steps within a test build on each other: a commit has to come before the first successful branch
// creation, creating a branch also moves the working copy onto it, and a file staged for one
// refusal stays staged for the steps after it.
struct ChangeOps : ClientFixture {
  fs::path work = dir / "work";

  // A fatal assertion inside `create_repository` only leaves that function; the wrapper makes
  // SetUp stop as well, so no test body runs on a half-made repository.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(create_repository(work)); }

  // On success the working copy stands on the new branch, so a test that wants to work on "main"
  // again has to call `switch_to` afterwards.
  Ran create_branch(const std::string& name) {
    return run([&](VosselEventCallback cb) {
      return branch::create(local_globals(work), branch::VosselBranchCreateArgs{.branch = name}, cb);
    });
  }
  Ran switch_to(const std::string& name, std::uint8_t reset = 0) {
    return run([&](VosselEventCallback cb) {
      return branch::switch_branch(local_globals(work), branch::VosselBranchSwitchArgs{.branch = name, .reset = reset},
                                   cb);
    });
  }
  // Passes the full path, so the result does not depend on the folder the test process runs in.
  // `StageMoveAndUnstage` shows what a relative path needs instead.
  Ran stage(const fs::path& path) {
    return run([&](VosselEventCallback cb) {
      return file::stage(local_globals(work), file::VosselFileStageArgs{{path.string()}, 1, 0}, cb);
    });
  }
  // The paths of the state the dump shows: the staged state when there is
  // one, else the current revision.
  std::set<std::string> dumped_paths() {
    const Ran dumped = run([&](VosselEventCallback cb) { return repository::dump(local_globals(work), {}, cb); });
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
    // returning void. After a failed dump the set is still returned, and the failure stays
    // recorded.
    EXPECT_EQ(dumped.status, 0) << dumped.message();
    std::set<std::string> out;
    // Events of other kinds, the completion among them, give a null payload here and are passed
    // over. The paths are copied into strings because `dumped` and its events end with this
    // function.
    for (const auto& e : dumped.events)
      if (auto node = e.payload_as<StateDumpNodeEvent>()) out.insert(std::string(node->path.view()));
    return out;
  }
};

TEST_F(ChangeOps, BranchCreateNeedsARevisionAndAFreeName) {
  // Has to run before the first commit: the repository is still without a revision, and that is
  // the refusal being checked.
  const Ran early = create_branch("feature");
  EXPECT_NE(early.status, 0);
  EXPECT_NE(early.message().find("Unable to create a branch without a previous revision"), std::string::npos)
      << early.message();

  vossel::testing::write_file(work / "a.txt", "one");
  commit_everything(work, "base");
  const Ran created = create_branch("feature");
  ASSERT_EQ(created.status, 0) << created.message();
  // The same name a second time, without force. The message points to switching, since the branch
  // is there already.
  const Ran again = create_branch("feature");
  EXPECT_NE(again.status, 0);
  EXPECT_NE(again.message().find("already exists, use switch instead"), std::string::npos) << again.message();

  // Forced: a dry run reports the holder (event 11); otherwise the name's
  // holder is archived and the branch made again.
  VosselGlobals forced = local_globals(work);
  // Both calls below share these globals. Only `dry_run` is cleared between them, so the second is
  // still forced and is not refused for the name being taken, as `again` was.
  forced.force = 1;
  forced.dry_run = 1;
  const Ran previewed = run([&](VosselEventCallback cb) {
    return branch::create(forced, branch::VosselBranchCreateArgs{.branch = "feature"}, cb);
  });
  ASSERT_EQ(previewed.status, 0) << previewed.message();
  EXPECT_EQ(previewed.count(11), 1u);
  forced.dry_run = 0;
  const Ran recreated = run([&](VosselEventCallback cb) {
    return branch::create(forced, branch::VosselBranchCreateArgs{.branch = "feature"}, cb);
  });
  ASSERT_EQ(recreated.status, 0) << recreated.message();
}

// The layer and link selections of an archive, on a repository that has
// neither: "all" selects nothing and succeeds; a named layer or link that
// is not there fails after the branch was archived here.
TEST_F(ChangeOps, ArchiveSelectionsOfLayersAndLinks) {
  // The loop below creates branches, which is refused until there is a revision to start from.
  vossel::testing::write_file(work / "a.txt", "one");
  commit_everything(work, "base");
  struct Case {
    const char* branch;
    branch::VosselBranchArchiveArgs args;
    // The exact status expected, except that -2 is this table's own mark for "any status but 0".
    std::int32_t status;
    const char* message;  // contained in the completion's message
  };
  // The branch is left out of `args` here and filled in by the loop, so the name is written once
  // per case.
  const std::vector<Case> cases = {
      {"all-layers", {.layer = "", .include_layers = 1}, 0, ""},
      {"all-links", {.link = "", .include_links = 1}, 0, ""},
      {"all-of-both", {.include_layers = 1, .include_links = 1}, 0, ""},
      {"named-layer", {.layer = "art"}, 7, "Path is not a layer: art"},
      {"named-link", {.link = "vendor"}, -2, "Link not found"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(create_branch(c.branch).status, 0) << c.branch;
    // Creating the branch moved the working copy onto it; going back to "main" means the branch
    // being archived is not the current one.
    ASSERT_EQ(switch_to("main").status, 0) << c.branch;
    branch::VosselBranchArchiveArgs args = c.args;
    args.branch = c.branch;
    const Ran ran = run([&](VosselEventCallback cb) { return branch::archive(local_globals(work), args, cb); });
    // For "named-link" (-2) any failure will do, and its message is checked below. "named-layer"
    // has to end with exactly 7, and the three "all" cases with exactly 0.
    if (c.status == -2) EXPECT_NE(ran.status, 0) << c.branch;
    else EXPECT_EQ(ran.status, c.status) << c.branch << ": " << ran.message();
    // An empty expected text is found at position 0 of any message, so this check holds trivially
    // for the cases that succeed.
    EXPECT_NE(ran.message().find(c.message), std::string::npos) << c.branch << ": " << ran.message();
    // Even a failing selection is told through the completion alone, with no separate error report
    // event.
    EXPECT_EQ(ran.count(branch::kErrorReportEventKind), 0u) << c.branch;
  }
  // Each was archived here first, whatever its selection then met.
  const Ran listed = run([&](VosselEventCallback cb) {
    return branch::list(local_globals(work), branch::VosselBranchListArgs{0}, cb);
  });
  ASSERT_EQ(listed.status, 0) << listed.message();
  std::set<std::string> names;
  for (const auto& e : listed.events)
    if (const auto* entry = e.payload_as<storage::BranchListEntry>()) names.insert(entry->name);
  // Five branches were created and none is listed any more, including those of the two cases whose
  // call failed. A failed archive call therefore does not mean that the branch is still there.
  EXPECT_EQ(names, (std::set<std::string>{"main"}));
  // Branch information through a link path that names no link fails
  // before any event.
  const Ran info = run([&](VosselEventCallback cb) {
    // "main" exists, so the link path is the only thing that can make this call fail.
    return branch::info(local_globals(work), branch::VosselBranchInfoArgs{"main", "vendor"}, cb);
  });
  EXPECT_NE(info.status, 0);
  EXPECT_EQ(info.count(branch::kBranchInfoEventKind), 0u);
  EXPECT_NE(info.message().find("Link not found"), std::string::npos) << info.message();
}

// A branch name that is no UTF-8 was made under its lossy reading; the
// information and the archive read the name the same way and so find it.
TEST_F(ChangeOps, BranchInformationAndArchiveReadTheNameLossily) {
  vossel::testing::write_file(work / "a.txt", "one");
  commit_everything(work, "base");
  // The byte FF cannot occur in UTF-8. A lossy reading puts U+FFFD in its place, encoded as EF BF
  // BD, so the 4 bytes given become the 6 bytes in `stored`.
  const std::string given = "caf\xFF";
  const std::string stored = "caf\xEF\xBF\xBD";
  ASSERT_EQ(create_branch(given).status, 0);
  ASSERT_EQ(switch_to("main").status, 0);

  const Ran info = run([&](VosselEventCallback cb) {
    // Asks with the original bytes, not with `stored`: the call succeeds only if it converts the
    // name as the creation did.
    return branch::info(local_globals(work), branch::VosselBranchInfoArgs{given, ""}, cb);
  });
  ASSERT_EQ(info.status, 0) << info.message();
  ASSERT_EQ(info.count(branch::kBranchInfoEventKind), 1u);
  EXPECT_EQ(info.events.front().payload_as<branch::VosselBranchInfoEvent>()->name, stored);

  const Ran archived = run([&](VosselEventCallback cb) {
    // Again the unconverted bytes. The listing below proves that they reached the right branch,
    // since "main" alone is left.
    return branch::archive(local_globals(work), branch::VosselBranchArchiveArgs{.branch = given}, cb);
  });
  ASSERT_EQ(archived.status, 0) << archived.message();
  const Ran listed = run([&](VosselEventCallback cb) {
    return branch::list(local_globals(work), branch::VosselBranchListArgs{0}, cb);
  });
  ASSERT_EQ(listed.status, 0) << listed.message();
  std::set<std::string> names;
  for (const auto& e : listed.events)
    if (const auto* entry = e.payload_as<storage::BranchListEntry>()) names.insert(entry->name);
  EXPECT_EQ(names, (std::set<std::string>{"main"}));
}

TEST_F(ChangeOps, SwitchMovesTheWorkingCopyBetweenBranches) {
  vossel::testing::write_file(work / "a.txt", "one");
  commit_everything(work, "base");
  ASSERT_EQ(create_branch("feature").status, 0);
  // The new branch is the working copy's: a commit lands on it.
  vossel::testing::write_file(work / "a.txt", "feature's");
  vossel::testing::write_file(work / "b.txt", "only on feature");
  commit_everything(work, "on feature");

  const Ran to_main = switch_to("main");
  ASSERT_EQ(to_main.status, 0) << to_main.message();
  // Both files were committed on "feature" only. The switch therefore has to put back the older
  // text of a.txt and also delete b.txt, which "main" does not have.
  EXPECT_EQ(vossel::testing::read_file(work / "a.txt"), "one");
  EXPECT_FALSE(fs::exists(work / "b.txt"));

  const Ran back = switch_to("feature");
  ASSERT_EQ(back.status, 0) << back.message();
  EXPECT_EQ(vossel::testing::read_file(work / "a.txt"), "feature's");
  EXPECT_EQ(vossel::testing::read_file(work / "b.txt"), "only on feature");

  // Refusals: no such branch; a staged state; edits the switch would lose.
  const Ran unknown = switch_to("nowhere");
  EXPECT_NE(unknown.status, 0);
  EXPECT_EQ(unknown.message(), "branch not found: nowhere");
  vossel::testing::write_file(work / "c.txt", "staged");
  ASSERT_EQ(stage(work / "c.txt").status, 0);
  // "main" was switched to without trouble above, so the staged c.txt is what stands in the way
  // now.
  const Ran staged = switch_to("main");
  EXPECT_NE(staged.status, 0);
  EXPECT_NE(staged.message().find("Unable to switch branch when there is a staged state"), std::string::npos)
      << staged.message();
  // b.txt is not on "main", so finding it here shows that the refused switch had not begun to
  // change the working copy.
  EXPECT_EQ(vossel::testing::read_file(work / "b.txt"), "only on feature");
}

TEST_F(ChangeOps, BranchResetMovesTheBranchAndTheWorkingCopyBack) {
  vossel::testing::write_file(work / "a.txt", "first");
  // Kept because the resets below name this revision, as hex text made by `hex_of`.
  const auto first = commit_everything(work, "first");
  vossel::testing::write_file(work / "a.txt", "second");
  vossel::testing::write_file(work / "b.txt", "new");
  commit_everything(work, "second");

  const Ran reset = run([&](VosselEventCallback cb) {
    return branch::reset(local_globals(work), branch::VosselBranchResetArgs{.revision = hex_of(first)}, cb);
  });
  ASSERT_EQ(reset.status, 0) << reset.message();
  EXPECT_EQ(reset.count(76), 1u);
  // The reset undoes both parts of the second commit: the changed text of a.txt and the added
  // b.txt.
  EXPECT_EQ(vossel::testing::read_file(work / "a.txt"), "first");
  EXPECT_FALSE(fs::exists(work / "b.txt"));
  // The branch's latest is the older revision now: history starts there.
  const Ran history = run([&](VosselEventCallback cb) { return revision::history(local_globals(work), {}, cb); });
  ASSERT_EQ(history.status, 0) << history.message();
  // Two revisions were committed, but only one entry comes back, because history is read from the
  // branch's new latest.
  EXPECT_EQ(history.count(167), 1u);

  // A revision of another branch, and a staged state, are refused.
  vossel::testing::write_file(work / "a.txt", "on side");
  // The edit to a.txt is not yet committed when the branch is made. It stays in the working copy
  // and is committed on "side", so "main" never gets that revision.
  ASSERT_EQ(create_branch("side").status, 0);
  const auto on_side = commit_everything(work, "on side");
  // The reset acts on the current branch. It has to be "main" here, as `on_side` would be a
  // revision of the same branch if the working copy stayed on "side".
  ASSERT_EQ(switch_to("main").status, 0);
  const Ran foreign = run([&](VosselEventCallback cb) {
    return branch::reset(local_globals(work), branch::VosselBranchResetArgs{.revision = hex_of(on_side)}, cb);
  });
  EXPECT_NE(foreign.status, 0);
  EXPECT_NE(foreign.message().find("Given revision is not on the same branch"), std::string::npos) << foreign.message();
  vossel::testing::write_file(work / "c.txt", "staged");
  ASSERT_EQ(stage(work / "c.txt").status, 0);
  const Ran staged = run([&](VosselEventCallback cb) {
    // `first` is a revision of this branch and was accepted above, which leaves the staged state
    // as the reason for the refusal.
    return branch::reset(local_globals(work), branch::VosselBranchResetArgs{.revision = hex_of(first)}, cb);
  });
  EXPECT_NE(staged.status, 0);
  EXPECT_NE(staged.message().find("Unable to reset branch when there is a staged state"), std::string::npos)
      << staged.message();
}

TEST_F(ChangeOps, StageMoveAndUnstage) {
  vossel::testing::write_file(work / "a.txt", "moved");
  vossel::testing::write_file(work / "keep.txt", "kept");
  commit_everything(work, "base");
  // The file is moved on disk first: `stage_move` records a move that has already happened and
  // refuses a destination that is not there.
  fs::rename(work / "a.txt", work / "c.txt");

  const Ran moved = run([&](VosselEventCallback cb) {
    return file::stage_move(local_globals(work), file::VosselFileStageMoveArgs{"a.txt", "c.txt"}, cb);
  });
  // Relative paths are the call's working directory's: here the process's.
  EXPECT_NE(moved.status, 0);
  // With the working copy as working directory, the same "a.txt" and "c.txt" that just failed
  // resolve to files inside it.
  VosselGlobals in_work = local_globals(work);
  in_work.working_directory = work.string();
  const Ran relative = run([&](VosselEventCallback cb) {
    return file::stage_move(in_work, file::VosselFileStageMoveArgs{"a.txt", "c.txt"}, cb);
  });
  ASSERT_EQ(relative.status, 0) << relative.message();
  EXPECT_EQ(relative.count(106), 1u);
  // The dump now shows the staged state, in which the node has changed its name: c.txt is there
  // and a.txt is gone.
  EXPECT_EQ(dumped_paths(), (std::set<std::string>{"c.txt", "keep.txt"}));

  // Refusals: onto itself; a destination that is not on disk.
  const Ran itself = run([&](VosselEventCallback cb) {
    // keep.txt is on disk, so the refusal is about source and destination being the same and not
    // about a missing file.
    return file::stage_move(in_work, file::VosselFileStageMoveArgs{"keep.txt", "keep.txt"}, cb);
  });
  EXPECT_NE(itself.status, 0);
  EXPECT_NE(itself.message().find("Cannot move a path to itself"), std::string::npos) << itself.message();
  const Ran absent = run([&](VosselEventCallback cb) {
    return file::stage_move(in_work, file::VosselFileStageMoveArgs{"keep.txt", "nowhere.txt"}, cb);
  });
  EXPECT_NE(absent.status, 0);

  // One empty path unstages the whole working copy: the dump is the
  // committed state again, the file stays where it is on disk.
  const Ran unstaged = run([&](VosselEventCallback cb) {
    return file::unstage(local_globals(work), file::VosselFileUnstageArgs{{""}}, cb);
  });
  ASSERT_EQ(unstaged.status, 0) << unstaged.message();
  EXPECT_EQ(unstaged.count(110), 1u);
  EXPECT_EQ(dumped_paths(), (std::set<std::string>{"a.txt", "keep.txt"}));
  // State and disk differ from here on: the state names a.txt again while the disk still has
  // c.txt, since unstaging does not move files back.
  EXPECT_TRUE(fs::exists(work / "c.txt"));
}

TEST_F(ChangeOps, FileResetBringsPathsBack) {
  vossel::testing::write_file(work / "a.txt", "first");
  const auto first = commit_everything(work, "first");
  vossel::testing::write_file(work / "a.txt", "second");
  commit_everything(work, "second");

  vossel::testing::write_file(work / "a.txt", "edited");
  const Ran reset = run([&](VosselEventCallback cb) {
    // An empty revision stands for the current one, so the edit gives way to "second" and not to
    // "first".
    return file::reset(local_globals(work), file::VosselFileResetArgs{{(work / "a.txt").string()}, "", 0}, cb);
  });
  ASSERT_EQ(reset.status, 0) << reset.message();
  EXPECT_EQ(vossel::testing::read_file(work / "a.txt"), "second");

  // With `purge`, an untracked file named goes, reported by 101.
  vossel::testing::write_file(work / "junk.txt", "untracked");
  const Ran purged = run([&](VosselEventCallback cb) {
    return file::reset(local_globals(work), file::VosselFileResetArgs{{(work / "junk.txt").string()}, "", 1}, cb);
  });
  ASSERT_EQ(purged.status, 0) << purged.message();
  EXPECT_FALSE(fs::exists(work / "junk.txt"));
  std::set<std::string> removed;
  // The file was named by its full path, but the event reports it relative to the repository, as
  // "junk.txt".
  for (const auto& e : purged.events)
    if (auto path = e.payload_as<ResetPathEvent>()) removed.insert(std::string(path->path.view()));
  EXPECT_TRUE(removed.contains("junk.txt")) << "no event 101 for the purged file";

  // A staged path is refused and left as it is.
  vossel::testing::write_file(work / "new.txt", "added");
  ASSERT_EQ(stage(work / "new.txt").status, 0);
  const Ran staged = run([&](VosselEventCallback cb) {
    return file::reset(local_globals(work), file::VosselFileResetArgs{{(work / "new.txt").string()}, "", 0}, cb);
  });
  EXPECT_NE(staged.status, 0);
  EXPECT_NE(staged.message().find("the working node is staged"), std::string::npos) << staged.message();
  // The text is still the staged one, so the refusal came before the file was touched.
  EXPECT_EQ(vossel::testing::read_file(work / "new.txt"), "added");

  const Ran older = run([&](VosselEventCallback cb) {
    // new.txt is still staged at this point. The reset succeeds all the same, because only the
    // paths it names are checked for being staged.
    return file::reset(local_globals(work), file::VosselFileResetArgs{{(work / "a.txt").string()}, hex_of(first), 0}, cb);
  });
  ASSERT_EQ(older.status, 0) << older.message();
  EXPECT_EQ(vossel::testing::read_file(work / "a.txt"), "first");

  const Ran bad = run([&](VosselEventCallback cb) {
    // No branch has this name, so the revision cannot be resolved. a.txt keeps the "first" of the
    // previous reset, which shows that nothing is written before the revision is known.
    return file::reset(local_globals(work), file::VosselFileResetArgs{{(work / "a.txt").string()}, "nosuch@LATEST", 0}, cb);
  });
  EXPECT_NE(bad.status, 0);
  EXPECT_EQ(vossel::testing::read_file(work / "a.txt"), "first");
}

TEST_F(ChangeOps, FileInfoAndHashNameTheSameContent) {
  vossel::testing::write_file(work / "a.txt", "described");
  fs::create_directories(work / "sub");
  vossel::testing::write_file(work / "sub" / "b.txt", "below");
  commit_everything(work, "base");

  const Ran info = run([&](VosselEventCallback cb) {
    return file::info(local_globals(work), file::VosselFileInfoArgs{{(work / "a.txt").string()}, "", 1, 0}, cb);
  });
  ASSERT_EQ(info.status, 0) << info.message();
  ASSERT_EQ(info.count(event_kind::kFileInfo), 1u);
  // Points into an event held by `info`, which therefore has to stay alive until the address is
  // compared with the hash below.
  const FileInfoEvent* described = nullptr;
  for (const auto& e : info.events)
    if (auto p = e.payload_as<FileInfoEvent>()) described = p;
  ASSERT_NE(described, nullptr);
  // The path went in absolute and comes back relative to the repository.
  EXPECT_EQ(described->path.view(), "a.txt");
  EXPECT_TRUE(described->is_file);
  EXPECT_FALSE(described->modified);

  const Ran hashed = run([&](VosselEventCallback cb) {
    return file::hash(local_globals(work),
                      file::VosselFileHashArgs{{(work / "a.txt").string(), (work / "sub" / "b.txt").string()}}, cb);
  });
  ASSERT_EQ(hashed.status, 0) << hashed.message();
  // Filled in the order the events arrive, which the checks below take to be the order of the
  // paths given: a.txt first, then sub/b.txt.
  std::vector<const FileHashEvent*> hashes;
  for (const auto& e : hashed.events)
    if (auto p = e.payload_as<FileHashEvent>()) hashes.push_back(p);
  ASSERT_EQ(hashes.size(), 2u);
  // The length in bytes of "described", the text written to a.txt.
  EXPECT_EQ(hashes[0]->size, 9u);
  EXPECT_EQ(hashes[0]->address, described->address) << "the stored file's address is the one hash names";
  // The two files have different contents ("described" and "below"), so a shared address would
  // mean that the hash does not depend on the content.
  EXPECT_NE(hashes[1]->address, hashes[0]->address);

  // Refusals: a folder for hash; a path outside the working tree for info.
  const Ran folder = run([&](VosselEventCallback cb) {
    // The folder exists, so the refusal is about its kind and not about a missing path.
    return file::hash(local_globals(work), file::VosselFileHashArgs{{(work / "sub").string()}}, cb);
  });
  EXPECT_EQ(folder.status, kStatusInvalidArguments);
  EXPECT_EQ(folder.message(), "invalid arguments: path is not a file");
  const Ran outside = run([&](VosselEventCallback cb) {
    // A sibling of `work`, and thus outside the repository although it lies in the same test
    // folder.
    return file::info(local_globals(work), file::VosselFileInfoArgs{{(dir / "elsewhere").string()}, "", 0, 0}, cb);
  });
  EXPECT_NE(outside.status, 0);
  EXPECT_EQ(outside.count(event_kind::kFileInfo), 0u);
}

TEST_F(ChangeOps, CallsOnAFolderWithoutARepositoryAreRefused) {
  const fs::path nothing = dir / "nothing";
  fs::create_directories(nothing);
  // The closures below hold this by reference and run only in the loop, so it has to live as long
  // as `calls` does.
  const VosselGlobals g = local_globals(nothing);
  // Keeping the calls as closures lets one loop hold them all to the same outcome. A new call that
  // needs a repository can be covered by adding a line.
  const std::vector<std::function<VosselCall(VosselEventCallback)>> calls{
      [&](VosselEventCallback cb) { return branch::create(g, {.branch = "x"}, cb); },
      [&](VosselEventCallback cb) { return branch::switch_branch(g, {.branch = "main"}, cb); },
      [&](VosselEventCallback cb) { return branch::reset(g, {.revision = "main@LATEST"}, cb); },
      [&](VosselEventCallback cb) { return file::stage_move(g, {"a", "b"}, cb); },
      [&](VosselEventCallback cb) { return file::unstage(g, {{""}}, cb); },
      [&](VosselEventCallback cb) { return file::reset(g, {{""}, "", 0}, cb); },
      [&](VosselEventCallback cb) { return file::info(g, {{""}, "", 0, 0}, cb); },
      [&](VosselEventCallback cb) { return file::hash(g, {{(nothing / "a").string()}}, cb); },
  };
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Ran ran = run(calls[i]);
    EXPECT_EQ(ran.status, kStatusInvalidPath) << "call " << i << ": " << ran.message();
    // The completion is the only event, so the missing repository is found before the call reports
    // anything of its own. The index in the message tells which closure failed.
    EXPECT_EQ(ran.kinds(), (std::vector<std::uint32_t>{kCompletionEventKind})) << "call " << i;
  }
}

}  // namespace
}  // namespace vossel::client::test
