/*
 * Exercises excluding, downloading and dropping paths under a view filter, with files in a real
 * temporary folder and a scripted engine. SetUp puts the same three files on disk and into the
 * listing and loads the tree, so the actions find the state ready. FakeChange records the calls in
 * order and the rules it was given but changes no file and writes no filter, so a test that needs
 * a filter in force writes .vossel/view itself. The reload after a change takes its status from
 * ListingOfDisk, not from FakeChange.
 */
#include "tw2/vossel_service/view_filter_actions.hpp"

#include <fstream>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "tw2/testing/temp_dir.hpp"
#include "tw2/vossel_service/view_filter_paths.hpp"
#include "tw2/vossel_service/view_filter_preflight.hpp"

namespace tw2::vossel_service {
namespace {

namespace fs = std::filesystem;

class ListingOfDisk : public VosselLoadProviders {
 public:
  explicit ListingOfDisk(fs::path root) : root_(std::move(root)) {}
  std::vector<std::string> listed;  // the repository's files (present or not)
  VosselStatus after_change;        // what the changes load finds
  asio::awaitable<std::expected<VosselStatus, vcs::VcsError>> status(bool) override { co_return after_change; }
  asio::awaitable<std::expected<std::vector<RecordedFile>, vcs::VcsError>> dump() override {
    co_return std::vector<RecordedFile>{};
  }
  asio::awaitable<std::expected<std::vector<std::string>, vcs::VcsError>> hash(std::vector<std::string>) override {
    co_return std::vector<std::string>{};
  }
  asio::awaitable<std::expected<std::vector<vossel::DumpEntry>, vcs::VcsError>> listing(std::optional<std::string>) override {
    // Built from listed alone, whatever is on disk, so a file that a test adds or removes there
    // does not change the listing.
    std::vector<vossel::DumpEntry> out;
    for (const std::string& p : listed) out.push_back({p, std::string(64, 'c'), 0, 0, 0, 1, 1});
    co_return out;
  }
  asio::awaitable<std::expected<std::vector<VosselRevisionEntry>, vcs::VcsError>> history(
      std::optional<std::string>, std::map<std::string, std::string>, std::uint32_t) override {
    co_return std::vector<VosselRevisionEntry>{};
  }
  asio::awaitable<std::expected<std::vector<VosselBranchSummary>, vcs::VcsError>> branch_list() override {
    co_return std::vector<VosselBranchSummary>{};
  }
  asio::awaitable<std::expected<void, vcs::VcsError>> reload_branches(VosselService& service) override {
    service.state().branches.update_if_changed({});
    co_return std::expected<void, vcs::VcsError>{};
  }

 private:
  fs::path root_;
};

class FakeChange : public ViewFilterChangeProvider {
 public:
  // What the checks before a change see; ListingOfDisk::after_change is what the reload sees
  // afterwards. A test can set them apart to play an engine that stopped halfway.
  VosselStatus status;
  int unstaged = 0;
  std::vector<std::vector<ViewFilterRule>> applied;
  std::optional<vcs::VcsError> fail_change;
  std::vector<std::string> calls;
  asio::awaitable<std::expected<VosselStatus, vcs::VcsError>> working_copy_status() override {
    calls.push_back("status");
    co_return status;
  }
  asio::awaitable<std::expected<void, vcs::VcsError>> unstage_all() override {
    calls.push_back("unstage");
    ++unstaged;
    co_return std::expected<void, vcs::VcsError>{};
  }
  asio::awaitable<std::expected<void, vcs::VcsError>> change_view_filter(std::vector<ViewFilterRule> rules) override {
    calls.push_back("change");
    // Recorded before the failure is answered, so applied counts attempts, not successes. Each
    // entry is the full rule list handed over, not the difference from the filter in force.
    applied.push_back(std::move(rules));
    if (fail_change) co_return std::unexpected(*fail_change);
    co_return std::expected<void, vcs::VcsError>{};
  }
};

class NoQueries : public SignInQueries {
  asio::awaitable<std::optional<std::string>> stored_sign_in(std::string) override { co_return std::nullopt; }
  asio::awaitable<std::expected<bool, std::string>> probe_server_sign_in(std::string) override { co_return true; }
};

class ViewFilterActions : public ::testing::Test {
 protected:
  tw2::testing::TempDir dir;
  VosselService service{std::make_shared<VosselState>(dir.path()), nullptr};
  ListingOfDisk loads{dir.path()};
  FakeChange change;
  NoQueries queries;

  void SetUp() override {
    fs::create_directories(dir.path() / ".vossel");
    for (const char* f : {"art/a.png", "art/tex/t.png", "code/main.c"}) {
      fs::create_directories((dir.path() / f).parent_path());
      std::ofstream(dir.path() / f) << "x";
      loads.listed.push_back(f);
    }
    asio::io_context io;
    auto f = asio::co_spawn(io, load_tree(service, loads), asio::use_future);
    io.run();
    ASSERT_TRUE(f.get().has_value());
  }
  VosselStatusEntry changed_entry(std::string path, VosselFileStatus status, bool staged = false) {
    return {std::move(path), std::nullopt, staged, {}, VosselNodeKind::File, status};
  }
  // Runs one exclusion to its end on its own io_context. The fakes are not reset, so calls and
  // applied grow over repeated calls in one test.
  std::expected<void, vcs::VcsError> exclude(std::vector<std::string> paths, bool clear_ignored = false) {
    asio::io_context io;
    auto f = asio::co_spawn(io, service_view_filter_action({service, change, loads, queries, std::nullopt}, paths, clear_ignored),
                            asio::use_future);
    io.run();
    return f.get();
  }
};

TEST_F(ViewFilterActions, RefusalsComeBeforeAnyChange) {
  // The cause of each refusal is removed before the next one is set up, so an expectation meets
  // one cause at a time.
  service.state().checkout_position.update_if_changed({"other", std::string(64, 'e')});
  EXPECT_EQ(exclude({"art"}).error().display(),
            "You are viewing another branch. Go back to your checked-out branch before changing the view filter.");
  service.state().checkout_position.clear();
  EXPECT_TRUE(exclude({".tw/x"}).error().is<vcs::vcs_errors::ProtectedPath>());
  service.state().loading_from_cache = true;
  EXPECT_TRUE(exclude({"art"}).error().is<vcs::vcs_errors::StateNotReady>());
  service.state().loading_from_cache = false;
  EXPECT_EQ(exclude({"music/"}).error().display(),
            "music holds no files of the repository, so there is nothing to exclude.");
  // The conflict lies in code, outside the requested art, and still refuses the exclusion.
  change.status.entries = {changed_entry("code/main.c", VosselFileStatus::Conflicted)};
  EXPECT_TRUE(exclude({"art"}).error().is<vcs::vcs_errors::MergeInProgress>());
  EXPECT_TRUE(change.applied.empty());
  EXPECT_EQ(change.unstaged, 0);
}

TEST_F(ViewFilterActions, ModifiedFilesAreNeverExcludedWhateverTheSlash) {
  // Art/a.png counts as inside art although the case differs, and trailing slashes are ignored.
  // code/main.c is modified too but lies outside, so the message says 1 file, not 2.
  change.status.entries = {changed_entry("Art/a.png", VosselFileStatus::Modified),
                           changed_entry("code/main.c", VosselFileStatus::Modified, true)};
  for (const char* requested : {"art", "art/", "Art//"}) {
    auto r = exclude({requested});
    ASSERT_FALSE(r.has_value()) << requested;
    EXPECT_EQ(r.error().display(), "Cannot exclude \u2014 1 file(s) have pending changes. Commit or revert them first.");
  }
  EXPECT_EQ(change.unstaged, 0) << "nothing is unstaged before every check has passed";
  EXPECT_TRUE(change.applied.empty());
}

TEST_F(ViewFilterActions, AnExclusionUnstagesLastAndAppliesTheRule) {
  change.status.entries = {changed_entry("code/main.c", VosselFileStatus::Modified, true)};
  ASSERT_TRUE(exclude({"Art/"}).has_value());
  // Status comes first because it feeds the checks; unstaging waits until they have passed, so a
  // refusal leaves the staged files as they were. The change itself comes last.
  EXPECT_EQ(change.calls, (std::vector<std::string>{"status", "unstage", "change"}));
  ASSERT_EQ(change.applied.size(), 1u);
  // Art/ was asked for, but the rule says art: the case matches the tree and the slash is gone.
  // false marks an excluded path, true an included one.
  EXPECT_EQ(change.applied[0], (std::vector<ViewFilterRule>{ViewFilterPathRule{"art", false}}));
}

TEST_F(ViewFilterActions, AStoppedExclusionSaysSoAndIsNotHeldAgainstTheNextOne) {
  // The engine removed one file before it failed; the reload sees it deleted.
  loads.after_change.entries = {changed_entry("art/a.png", VosselFileStatus::Deleted)};
  change.fail_change = vcs::VcsError::internal("disk full");
  auto r = exclude({"art"});
  ASSERT_FALSE(r.has_value());
  // The message joins the engine's error and the note. The path that the reload found deleted is
  // remembered below as left over from this exclusion, and the next success empties that memory.
  EXPECT_EQ(r.error().display(), "disk full. " + std::string(kStoppedExclusionNote));
  EXPECT_EQ(service.state().stopped_exclusion_paths(), std::vector<std::string>{"art/a.png"});
  // The engine had removed the file: it shows as deleted but is no pending change.
  fs::remove(dir.path() / "art/a.png");
  change.status.entries = {changed_entry("art/a.png", VosselFileStatus::Deleted)};
  change.fail_change.reset();
  ASSERT_TRUE(exclude({"art"}).has_value());
  EXPECT_TRUE(service.state().stopped_exclusion_paths().empty());
}

TEST_F(ViewFilterActions, ClearingIgnoredFilesStaysInsideTheExcludedFolders) {
  tw2::testing::TempDir outside;
  std::ofstream(outside.path() / "keep.txt") << "x";
  std::ofstream(dir.path() / "art" / "cache.tmp") << "x";
  // Clearing must not follow this link, or keep.txt would be lost although it lies outside the
  // project. cache.tmp, which is not in the listing, goes; a.png is listed and stays, as the fake
  // engine removes nothing.
  fs::create_directory_symlink(outside.path(), dir.path() / "art" / "link");
  ASSERT_TRUE(exclude({"art"}, true).has_value());
  EXPECT_FALSE(fs::exists(dir.path() / "art" / "cache.tmp"));
  EXPECT_TRUE(fs::exists(dir.path() / "art" / "a.png")) << "repository files are the engine's to remove";
  EXPECT_TRUE(fs::exists(outside.path() / "keep.txt"));
}

TEST_F(ViewFilterActions, DownloadsIncludeAgain) {
  std::ofstream(dir.path() / ".vossel" / "view") << "/art\n";
  asio::io_context io;
  auto f = asio::co_spawn(io, download_view_filter_paths({service, change, loads, queries, std::nullopt}, {"art/tex"}),
                          asio::use_future);
  // Both actions are spawned before the context runs. The fake writes no filter, so the second
  // still starts from /art and not from the first one's result: the first adds an include rule
  // after the exclude, the second ends with no rules.
  auto all = asio::co_spawn(io, download_all_view_filter({service, change, loads, queries, std::nullopt}), asio::use_future);
  io.run();
  ASSERT_TRUE(f.get().has_value());
  ASSERT_TRUE(all.get().has_value());
  ASSERT_EQ(change.applied.size(), 2u);
  EXPECT_EQ(change.applied[0], (std::vector<ViewFilterRule>{ViewFilterPathRule{"art", false}, ViewFilterPathRule{"art/tex", true}}));
  EXPECT_TRUE(change.applied[1].empty());
}

TEST_F(ViewFilterActions, DroppedItemsTheFilterHidesAreIncludedAndOnlyThose) {
  auto drop = [&](std::vector<std::string> paths, std::vector<bool> is_dir,
                  std::optional<vcs::ProgressSender> progress = std::nullopt) {
    asio::io_context io;
    auto f = asio::co_spawn(
        io, include_dropped_in_view_filter({service, change, loads, queries, progress}, paths, is_dir), asio::use_future);
    io.run();
    return f.get();
  };
  // No filter: nothing is looked at, not even the branch view.
  service.state().checkout_position.update_if_changed({"other", std::string(64, 'e')});
  ASSERT_TRUE(drop({"art/new.png"}, {false}).has_value());
  EXPECT_TRUE(change.calls.empty());

  std::ofstream(dir.path() / ".vossel" / "view") << "/art\n";
  // The other branch is still being viewed here, yet the drop succeeds: the refusal needs a path
  // that the filter hides, such as art/new.png next.
  ASSERT_TRUE(drop({"code/new.c"}, {false}).has_value()) << "the filter shows it already";
  EXPECT_TRUE(change.calls.empty());
  EXPECT_EQ(drop({"art/new.png"}, {false}).error().display(),
            "You are viewing another branch. Go back to your checked-out branch before changing the view filter.");
  service.state().checkout_position.clear();
  service.state().loading_from_cache = true;
  EXPECT_TRUE(drop({"art/new.png"}, {false}).error().is<vcs::vcs_errors::StateNotReady>());
  service.state().loading_from_cache = false;
  EXPECT_EQ(drop({"art/new.png"}, {false, true}).error().display(), "paths and is_dir must be the same length");
  EXPECT_TRUE(change.calls.empty());

  asio::io_context progress_io;
  // The context made inside drop is gone by the time the updates are read, so the channel is bound
  // to one that outlives it. progress_io does not have to run, since try_receive takes what is
  // already buffered.
  auto channel = vcs::make_progress_channel(progress_io.get_executor());
  ASSERT_TRUE(drop({"code/new.c", "art/new.png"}, {false, false}, channel.sender).has_value());
  ASSERT_EQ(change.applied.size(), 1u);
  EXPECT_EQ(change.applied[0],
            (std::vector<ViewFilterRule>{ViewFilterPathRule{"art", false}, ViewFilterPathRule{"art/new.png", true}}));
  bool described = false;
  while (auto update = channel.receiver.try_receive())
    if (auto* m = std::get_if<vcs::progress_updates::Message>(&*update)) described |= m->text == "Adding dropped files\u2026";
  EXPECT_TRUE(described);
}

TEST_F(ViewFilterActions, DroppedItemsAreNotAnsweredAsShownWhenTheFilterCannotBeRead) {
  // A folder in the document's place opens but every read of it fails.
  fs::create_directory(dir.path() / ".vossel" / "view");
  asio::io_context io;
  std::vector<std::string> paths{"art/new.png"};
  // A missing filter file hides nothing and the drop succeeds. One that cannot be read must not be
  // taken for that, or the dropped file would pass as shown while a rule may hide it.
  auto f = asio::co_spawn(io, include_dropped_in_view_filter({service, change, loads, queries, std::nullopt}, paths, {false}),
                          asio::use_future);
  io.run();
  auto r = f.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().display().starts_with("The view filter cannot be read")) << r.error().display();
  EXPECT_TRUE(change.applied.empty());
}

// A node of the tree decides whether a path names a file; a path the tree
// does not hold, also while the tree slot is empty, by its final name.
TEST_F(ViewFilterActions, ThePreflightTellsWhichPathsNameFilesAndSamplesThreeIgnored) {
  for (const char* f : {"art/1.tmp", "art/2.tmp", "art/3.tmp", "art/tex/4.tmp"}) std::ofstream(dir.path() / f) << "x";
  const std::vector<std::string> paths = {"art", "art/a.png", "art/new.png", "music/", ""};
  // art is a directory node, so false; art/a.png is a file node. art/new.png has no node and
  // counts as a file by its last name, while music/ and the empty path end in no name. Four
  // ignored files exist, but the sample stops at three.
  const auto found = preflight_view_filter_exclusion(service, paths);
  EXPECT_EQ(found.names_file, (std::vector<bool>{false, true, true, false, false}));
  EXPECT_EQ(found.ignored_sample, (std::vector<std::string>{"art/1.tmp", "art/2.tmp", "art/3.tmp"}));

  // load_tree is not run for this service, so no node says that art is a directory and its name
  // makes it a file; the other four answers stay the same.
  VosselService unloaded{std::make_shared<VosselState>(dir.path()), nullptr};
  ASSERT_FALSE(unloaded.state().tree_loaded());
  EXPECT_EQ(preflight_view_filter_exclusion(unloaded, paths).names_file,
            (std::vector<bool>{true, true, true, false, false}));
}

}  // namespace
}  // namespace tw2::vossel_service
