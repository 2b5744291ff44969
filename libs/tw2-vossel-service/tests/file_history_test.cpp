/*
 * Checks how the versions of one file are gathered, cut into pages, marked against the remote head
 * and joined with the other side of a merge. Most tests run the page action on a fake source with
 * scripted answers and call counters, so they can tell a cached answer from a fetched one. The
 * engine tests at the end run the same action on real commits, one of them through a wrapper that
 * replaces just the walk. A page first needs the local head, then a walk from it, then a side
 * lookup for the merges shown. The cache passed in carries this work from one call to the next, so
 * the order of page calls within a test matters.
 */
#include "tw2/vossel_service/file_history.hpp"

#include <gtest/gtest.h>

#include "loads_fixture.hpp"

namespace tw2::vossel_service::test {
namespace {

// The other fields are derived from the id: version("m2") has parent "pm2" and content hash "hm2".
// Different ids therefore mean different content unless a test overwrites the hash.
vossel::FileHistoryEntry version(std::string id, std::string path = "a.txt", std::uint8_t change = 1) {
  vossel::FileHistoryEntry v;
  v.identifier = std::move(id);
  v.parent = "p" + v.identifier;
  v.path = std::move(path);
  v.change = change;
  v.content_hash = "h" + v.identifier;
  v.size = 4;
  return v;
}

// Answers from the maps below, which a test may change between two page calls. The counters show
// whether the second call came back to the source or was served from the cache.
class FakeHistorySource : public FileHistorySource {
 public:
  std::expected<std::string, vcs::VcsError> head = std::string("L");
  std::map<std::string, vossel::FileHistoryWalk> walks;  // by start revision
  std::map<std::string, std::expected<vossel::FileHistoryPage, vcs::VcsError>> sides;  // by merge parent
  std::map<std::string, std::vector<VosselRevisionEntry>> ancestry;
  int walk_calls = 0, side_calls = 0;
  std::vector<std::string> walked_paths;

  asio::awaitable<std::expected<std::string, vcs::VcsError>> local_head() override { co_return head; }
  asio::awaitable<std::expected<vossel::FileHistoryWalk, vcs::VcsError>> walk(std::string path, std::string start,
                                                                              std::uint32_t) override {
    ++walk_calls;
    walked_paths.push_back(path);
    auto it = walks.find(start);
    // A walk from a revision no test has set up is an error, so starting from the wrong head shows
    // up as a failed page and not as an empty history.
    if (it == walks.end()) co_return std::unexpected(vcs::VcsError::internal("no walk"));
    co_return it->second;
  }
  asio::awaitable<std::expected<vossel::FileHistoryPage, vcs::VcsError>> versions_at(std::string, std::string revision,
                                                                                     std::uint32_t,
                                                                                     std::uint32_t) override {
    ++side_calls;
    auto it = sides.find(revision);
    // Unlike walk, an unknown revision here gives an empty page without an error, which stands for
    // a side that has no version of the file.
    if (it == sides.end()) co_return vossel::FileHistoryPage{};
    co_return it->second;
  }
  asio::awaitable<std::expected<std::vector<VosselRevisionEntry>, vcs::VcsError>> ancestors(std::string revision,
                                                                                           std::uint32_t) override {
    co_return ancestry[revision];
  }
};

// The cache is a member, so repeated page calls within one test share it, while the next test
// starts with a new fixture and an empty one.
struct FileHistoryFake : ::testing::Test {
  tw2::testing::TempDir dir;
  VosselService service{std::make_shared<VosselState>(dir.path()), nullptr};
  FakeHistorySource source;
  FileHistoryCache cache;

  // Runs one page request to its end before returning, so calls in a test follow one another and
  // do not overlap.
  std::expected<vcs::FileHistoryPage, vcs::VcsError> page(vcs::FileHistoryAnchor window, std::uint32_t limit,
                                                         std::string path = "a.txt") {
    return run_to_end(service_file_history_action(service, source, cache, vcs::CancellationToken(), std::move(path),
                                                  std::move(window), limit));
  }
};

TEST_F(FileHistoryFake, NoRevisionsGivesAnEmptyCompletePage) {
  // Both errors in this test are built with internal(), so the text is what tells an empty
  // repository from a real failure. The first becomes an empty, complete page; the second,
  // "other", must reach the caller as an error.
  source.head = std::unexpected(vcs::VcsError::internal("cannot resolve HEAD: repository has no revisions"));
  auto p = page(vcs::file_history_anchors::Offset{0}, 10);
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->complete);
  EXPECT_EQ(p->total_count, 0u);
  source.head = std::unexpected(vcs::VcsError::internal("other"));
  EXPECT_FALSE(page(vcs::file_history_anchors::Offset{0}, 10).has_value());
}

TEST_F(FileHistoryFake, WindowsAroundARevisionAndBeyondTheEnd) {
  vossel::FileHistoryWalk walk;
  for (int i = 0; i < 12; ++i) walk.entries.push_back(version("r" + std::to_string(i)));
  walk.complete = true;
  source.walks["L"] = walk;
  auto around = page(vcs::file_history_anchors::CommitId{"r7"}, 10);
  ASSERT_TRUE(around.has_value());
  // A revision anchor puts the revision in the middle of the window: r7 is at index 7 and half the
  // limit is 5, so the page starts at 2. For r3 the start would be -2 and is held at 0, and an
  // unknown revision also starts at 0.
  EXPECT_EQ(around->window_offset, 2u);
  EXPECT_EQ(page(vcs::file_history_anchors::CommitId{"r3"}, 10)->window_offset, 0u);
  EXPECT_EQ(page(vcs::file_history_anchors::CommitId{"zz"}, 10)->window_offset, 0u);
  auto beyond = page(vcs::file_history_anchors::Offset{40}, 10);
  EXPECT_TRUE(beyond->entries.empty());
  // Offset 40 is past the 12 versions. The page is empty and its reported offset is pulled back to
  // the total, not left at 40.
  EXPECT_EQ(beyond->window_offset, beyond->total_count);
  EXPECT_EQ(source.walk_calls, 1) << "later pages come from the cache";
  EXPECT_EQ(around->entries.front().sync, vcs::SyncState::Unknown) << "no remote head";
}

TEST_F(FileHistoryFake, SplitMarksSyncAndPutsRemoteOnlyVersionsFirst) {
  // The current branch id is the key under which the remote head is looked up. With both set the
  // local and remote lines can be compared; the test above sets neither and gets Unknown.
  service.state().current_branch.update_if_changed(VosselBranchInfo{"main", "B"});
  service.state().set_remote_head("B", "R");
  VosselRevisionEntry l, r, base;
  l.id = "L";
  r.id = "R";
  base.id = "X";
  l.parent = "X";
  r.parent = "X";
  // The all-zero parent marks X as a root. L and R both sit on X with the same order, so each line
  // has one revision of its own.
  base.parent = std::string(64, '0');
  l.order = r.order = 2;
  base.order = 1;
  source.ancestry["L"] = {l, base};
  source.ancestry["R"] = {r, base};
  vossel::FileHistoryWalk local;
  local.entries = {version("L"), version("X")};
  vossel::FileHistoryWalk remote;
  remote.entries = {version("R"), version("X")};
  source.walks["L"] = local;
  source.walks["R"] = remote;
  auto p = page(vcs::file_history_anchors::Offset{0}, 10);
  ASSERT_TRUE(p.has_value());
  // The two walks hold four records, but X is in both and is listed once. R comes first although L
  // has the same order, because versions known just to the remote go ahead of the local walk.
  ASSERT_EQ(p->entries.size(), 3u);
  EXPECT_EQ(p->entries[0].commit_id, "R");
  EXPECT_EQ(p->entries[0].sync, vcs::SyncState::RemoteOnly);
  EXPECT_EQ(p->entries[1].sync, vcs::SyncState::LocalOnly);
  EXPECT_EQ(p->entries[2].sync, vcs::SyncState::Synced);
}

TEST_F(FileHistoryFake, MergeSidesAreShownOnlyForOtherContentAndFailuresAreRetried) {
  vossel::FileHistoryWalk walk;
  auto m1 = version("m1");
  m1.merge_parent = "s1";
  auto m2 = version("m2");
  m2.merge_parent = "s2";
  walk.entries = {m1, m2, version("base")};
  source.walks["L"] = walk;
  auto other = version("s1");
  other.content_hash = "different";
  other.message = "side";
  source.sides["s1"] = vossel::FileHistoryPage{{other}, std::nullopt};
  // A side lookup that fails must not fail the page. The merge is shown without its side and stays
  // open for another try.
  source.sides["s2"] = std::unexpected(vcs::VcsError::internal("lookup broke"));
  auto p = page(vcs::file_history_anchors::Offset{0}, 10);
  ASSERT_TRUE(p.has_value());
  ASSERT_TRUE(p->entries[0].merged.has_value());
  EXPECT_EQ(p->entries[0].merged->commit_id, "s1");
  EXPECT_EQ(p->entries[0].merged->message, "side");
  EXPECT_FALSE(p->entries[1].merged.has_value());
  // Three entries but two lookups, since "base" has no merge parent.
  EXPECT_EQ(source.side_calls, 2);
  auto same = version("s2");
  // The same hash that version("m2") gave the merge itself. The side then brought no other
  // content, so there is nothing to show for it.
  same.content_hash = "hm2";
  source.sides["s2"] = vossel::FileHistoryPage{{same}, std::nullopt};
  p = page(vcs::file_history_anchors::Offset{0}, 10);
  EXPECT_EQ(source.side_calls, 3) << "only the failed lookup runs again";
  EXPECT_FALSE(p->entries[1].merged.has_value()) << "same content: no merged side";
  // Finding no side worth showing also counts as an answer. Were it treated like a failure, m2
  // would be looked up again on each page request.
  page(vcs::file_history_anchors::Offset{0}, 10);
  EXPECT_EQ(source.side_calls, 3) << "a resolved window is answered from the cache";
}

TEST_F(FileHistoryFake, MovedFileShowsThePreviousPathsHistoryAndDeletedTakesOlderPreview) {
  ChangesState changes;
  // The pair is new path, then old path. The old one is written with a backslash, while the source
  // must be asked with forward slashes.
  changes.renames = {{"new.txt", "old\\a.txt"}};
  service.state().changes.update_if_changed(changes);
  vossel::FileHistoryWalk walk;
  // Change 2 becomes Deleted. A deleted version has no content of its own to preview, so its
  // thumbnail key names the next older version, "o", with the path it had there.
  walk.entries = {version("d", "old/a.txt", 2), version("o", "old/a.txt")};
  source.walks["L"] = walk;
  auto p = page(vcs::file_history_anchors::Offset{0}, 10, "new.txt");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(source.walked_paths.front(), "old/a.txt");
  EXPECT_EQ(p->entries[0].change, vcs::FileChange::Deleted);
  EXPECT_EQ(p->entries[0].thumbnail_key, "ver:o|old/a.txt");
  EXPECT_EQ(p->entries[0].size, 4u);
}

TEST(FileHistoryCacheRules, SeventeenthHistoryPushesTheOldestOut) {
  FileHistoryCache cache;
  // Seventeen different paths against a limit of 16: p0, put in first, has to go, while p1 stays.
  for (int i = 0; i < 17; ++i) cache.put({"p" + std::to_string(i), "s", std::nullopt, std::nullopt}, {});
  EXPECT_EQ(cache.size(), 16u);
  EXPECT_FALSE(cache.get({"p0", "s", std::nullopt, std::nullopt}).has_value());
  EXPECT_TRUE(cache.get({"p1", "s", std::nullopt, std::nullopt}).has_value());
  // The optional parts belong to the key. The same path and start with a pin is another history
  // and must not be answered from the unpinned one.
  EXPECT_FALSE(cache.get({"p1", "s", std::string("pin"), std::nullopt}).has_value());
}

TEST(ForeignVersions, CutAtTheFirstVersionOfAnotherFile) {
  PathNameList names("a\\b.txt");
  // Records 1 and 3 match the starting name once the slashes agree, and record 2 has no path and
  // takes over the file's. Record 4 belongs to another file, so the list is cut there and its path
  // returned. Record 5 carries the earlier name from record 3 but lies behind the cut and goes
  // too, which leaves three.
  std::vector<vossel::FileHistoryEntry> records = {version("1", "a/b.txt"), version("2", ""),
                                                   version("3", "a/b.txt"), version("4", "other.txt")};
  records[2].previous_path = "old.txt";
  records.push_back(version("5", "old.txt"));
  auto foreign = cut_at_foreign_versions(names, records);
  EXPECT_EQ(foreign, "other.txt");
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1].path, "a/b.txt");
}

TEST(MergeSideRequests, OnlyMergesAskUnderTheirOwnPath) {
  auto merge = file_version_to_history_entry(version("m", "dir/a.txt"), vcs::SyncState::Synced);
  merge.merge_parent_id = "side";
  const std::vector<vcs::FileHistoryEntry> entries = {
      file_version_to_history_entry(version("plain"), vcs::SyncState::Synced), merge};
  EXPECT_FALSE(merge_side_request(entries, 0).has_value());
  // The request carries the entry's own path, its index in the list and the merge parent. The
  // index lets the answer be put back on the right entry.
  EXPECT_EQ(merge_side_request(entries, 1), (MergeSideRequest{"dir/a.txt", 1, "side"}));
}

TEST(RemoteOnlyEntries, AppendedInOrderAsServerOnly) {
  std::vector<vcs::FileHistoryEntry> entries;
  append_remote_only_entries(entries, {version("r2"), version("r1")});
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].commit_id, "r2");
  EXPECT_EQ(entries[1].commit_id, "r1");
  for (const auto& e : entries) EXPECT_EQ(e.sync, vcs::SyncState::RemoteOnly);
}

TEST(MergeSideLookup, EngineOutcomes) {
  const auto not_found =
      vcs::VcsError(vcs::vcs_errors::CommandFailed{vossel::kFileNotFoundStatus, "not found", nullptr});
  const auto broken = vcs::VcsError::internal("engine broke");
  struct Case {
    const char* name;
    std::expected<vossel::FileHistoryPage, vcs::VcsError> answer;
    bool fails;
    std::optional<std::string> found;
  };
  // A version that was found wins over an error that came after it. Not-found means "no version
  // there", whether it arrives inside the page or as the call's own error. Any other error without
  // a version is a failure, and so is a cancel. A version under b.txt does not count, because the
  // request asks for a.txt.
  const std::vector<Case> cases = {
      {"a version", vossel::FileHistoryPage{{version("s")}, std::nullopt}, false, "s"},
      {"none there", vossel::FileHistoryPage{}, false, std::nullopt},
      {"not found, no version", vossel::FileHistoryPage{{}, not_found}, false, std::nullopt},
      {"not found as the call's error", std::unexpected(not_found), false, std::nullopt},
      {"failure, no version", vossel::FileHistoryPage{{}, broken}, true, std::nullopt},
      {"failure after a version", vossel::FileHistoryPage{{version("s")}, broken}, false, "s"},
      {"only another file's version", vossel::FileHistoryPage{{version("s", "b.txt")}, std::nullopt}, false,
       std::nullopt},
      {"cancelled", std::unexpected(vcs::VcsError(vcs::vcs_errors::Cancelled{})), true, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeHistorySource source;
    source.sides["side"] = c.answer;
    auto got = run_to_end(lookup_merge_side_version(source, MergeSideRequest{"a.txt", 0, "side"}));
    ASSERT_EQ(!got.has_value(), c.fails) << c.name;
    // A failed lookup holds no result to compare, and reading it below would be invalid.
    if (!got) continue;
    // Two layers: the expected says whether the lookup worked, the optional inside it whether a
    // version was found.
    EXPECT_EQ(got->has_value() ? std::optional((*got)->identifier) : std::nullopt, c.found) << c.name;
  }
}

struct FileHistoryEngine : EngineServiceFixture {};

TEST_F(FileHistoryEngine, VersionsOfACommittedFileNewestFirst) {
  write_file(work / "a.txt", "one");
  const std::string first = commit_all(work, "first");
  write_file(work / "a.txt", "two!");
  const std::string second = commit_all(work, "second");
  auto source = engine_file_history_source(*service);
  FileHistoryCache cache;
  auto p = run_to_end(service_file_history_action(*service, *source, cache, vcs::CancellationToken(), "a.txt",
                                                  vcs::file_history_anchors::Offset{0}, 10));
  // The streamed error() is evaluated just when the assertion fails, which is when p really holds
  // an error.
  ASSERT_TRUE(p.has_value()) << p.error().display();
  ASSERT_EQ(p->entries.size(), 2u);
  EXPECT_EQ(p->entries[0].commit_id, second);
  EXPECT_EQ(p->entries[0].message, "second");
  EXPECT_EQ(p->entries[1].commit_id, first);
  EXPECT_EQ(p->entries[0].thumbnail_key, "ver:" + second + "|a.txt");
  EXPECT_TRUE(p->complete);
}

TEST_F(FileHistoryEngine, TheOperationsTokenStopsTheEngineCalls) {
  write_file(work / "a.txt", "one");
  const std::string first = commit_all(work, "first");
  vcs::CancellationToken cancel;
  // Cancelled before the source is made. The file and the revision exist, so the walk would have
  // something to return, and the Cancelled error can come from the token alone.
  cancel.cancel();
  auto source = engine_file_history_source(*service, cancel);
  auto walked = run_to_end(source->walk("a.txt", first, 10));
  ASSERT_FALSE(walked.has_value());
  EXPECT_TRUE(walked.error().is<vcs::vcs_errors::Cancelled>()) << walked.error().display();
}

// The engine's own reads, with a walk that names `merge_parent` as the
// merge parent of a version of a.txt.
class MergeOntoEngine : public FileHistorySource {
 public:
  MergeOntoEngine(std::unique_ptr<FileHistorySource> engine, std::string merge_parent)
      : engine_(std::move(engine)), merge_parent_(std::move(merge_parent)) {}
  asio::awaitable<std::expected<std::string, vcs::VcsError>> local_head() override {
    co_return co_await engine_->local_head();
  }
  asio::awaitable<std::expected<vossel::FileHistoryWalk, vcs::VcsError>> walk(std::string, std::string,
                                                                              std::uint32_t) override {
    // Ignores its arguments and returns one version whose merge parent is the given revision. Its
    // made-up hash "hm" keeps a side version, if one were found, from being hidden as equal
    // content.
    auto merge = version("m");
    merge.merge_parent = merge_parent_;
    vossel::FileHistoryWalk walk;
    walk.entries = {merge};
    walk.complete = true;
    co_return walk;
  }
  asio::awaitable<std::expected<vossel::FileHistoryPage, vcs::VcsError>> versions_at(
      std::string path, std::string revision, std::uint32_t length, std::uint32_t depth) override {
    // Passes on the length and depth chosen by the page action. The test below depends on the real
    // engine seeing that depth.
    co_return co_await engine_->versions_at(std::move(path), std::move(revision), length, depth);
  }
  asio::awaitable<std::expected<std::vector<VosselRevisionEntry>, vcs::VcsError>> ancestors(
      std::string revision, std::uint32_t limit) override {
    co_return co_await engine_->ancestors(std::move(revision), limit);
  }

 private:
  std::unique_ptr<FileHistorySource> engine_;
  std::string merge_parent_;
};

TEST_F(FileHistoryEngine, MergeSideSearchesOnlyTenRevisionsBack) {
  write_file(work / "a.txt", "side");
  commit_all(work, "add");
  std::filesystem::remove(work / "a.txt");
  commit_all(work, "remove");
  std::string tip;
  // Writes a different number each time so that each commit changes something. From the tip there
  // are 12 of these and the removal before the revision that had a.txt, so a search of ten
  // revisions ends while still among the b.txt commits.
  for (int i = 0; i < 12; ++i) {
    write_file(work / "b.txt", std::to_string(i));
    tip = commit_all(work, "b " + std::to_string(i));
  }
  MergeOntoEngine source(engine_file_history_source(*service), tip);
  FileHistoryCache cache;
  auto p = run_to_end(service_file_history_action(*service, source, cache, vcs::CancellationToken(), "a.txt",
                                                  vcs::file_history_anchors::Offset{0}, 10));
  ASSERT_TRUE(p.has_value()) << p.error().display();
  ASSERT_EQ(p->entries.size(), 1u);
  EXPECT_FALSE(p->entries[0].merged.has_value()) << "a.txt was last present 13 revisions back";
  // Finding nothing within the depth is a final answer, so the entry is resolved and is not looked
  // up again as a failed one would be.
  EXPECT_TRUE(p->entries[0].resolved);
}

}  // namespace
}  // namespace tw2::vossel_service::test
