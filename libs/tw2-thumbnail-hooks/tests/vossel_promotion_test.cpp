/*
 * Checks promotion for vossel projects with a real cache, a tree built in memory and a content
 * writer that serves bytes from a map. Right after a commit, the loaded tree gives each path its
 * committed address; at a replay, the callback set by set_revision_files does. A working-copy
 * render is copied to that address, and a file without a usable one becomes a request whose source
 * reads through the writer. The writer notes its calls, so tests can see which revision and path
 * were read and where the temporary file lay. The tree or the callback has to be in place before
 * the promotion starts.
 */
#include "tw2/thumbnail_hooks/vossel_promotion.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tw2/file_metadata/provider/registry.hpp"
#include "tw2/git_service/arena_tree.hpp"
#include "vossel/testing/temp_dir.hpp"

namespace tw2::thumbnail_hooks {
namespace {
namespace fs = std::filesystem;
using file_metadata::EncodedPicture;
using file_metadata::ThumbnailResolution;

// Missing parent folders are made first, because an ofstream does not create them. The stream is a
// temporary that closes at the end of the statement, so the bytes are written out before the
// function returns.
void put_vossel_file(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

// A content id as the loaded tree holds it: the hash of the full address.
std::string address_of(char digit) { return std::string(64, digit); }

// The hook's callbacks capture this fixture by pointer, so it has to stay where it is while the
// hook is in use. They look at stored and rows when called, which lets a test fill these in after
// construction.
struct VosselPromotionFixture {
  ::vossel::testing::TempDir dir;
  fs::path root = dir.path() / "project";
  std::shared_ptr<ThumbnailCache> cache = *file_metadata::open_thumbnail_cache(dir.path() / "cache", 1 << 20);
  std::shared_ptr<vossel_service::VosselState> state = std::make_shared<vossel_service::VosselState>(root);
  std::map<std::string, std::string> stored;  // content id -> bytes the writer gives
  std::vector<fs::path> written;
  std::vector<std::pair<std::string, std::string>> read_at;  // revision, path of each read
  std::vector<ProjectRowRef> rows;
  // Must stay declared before the hook, which takes its value. Members are set up in the order of
  // declaration, so the constructor's choice for this one is made before the hook is built.
  std::shared_ptr<ThumbnailScheduler> scheduler;  // renders only where a test asks for them
  std::shared_ptr<VosselThumbnailHook> hook = std::make_shared<VosselThumbnailHook>(
      state,
      [this](const std::string& id, const std::string& revision, const std::string& path,
             const fs::path& output) -> std::expected<void, std::string> {
        // Noted before the lookup, so a failed read also shows which temporary path it was given.
        written.push_back(output);
        read_at.emplace_back(revision, path);
        auto it = stored.find(id);
        if (it == stored.end()) return std::unexpected("no such content");
        put_vossel_file(output, it->second);
        return {};
      },
      cache, scheduler, [this]() -> std::expected<std::vector<ProjectRowRef>, std::string> { return rows; });

  // Without rendering the scheduler stays null; with it, a single worker runs the jobs.
  explicit VosselPromotionFixture(bool rendering = false)
      : scheduler(rendering ? ThumbnailScheduler::create(
                                  file_metadata::make_metadata_provider(
                                      cache, std::make_shared<file_metadata::ExtractorRegistry>(
                                                 file_metadata::build_file_kind_tables({}))),
                                  1)
                            : nullptr) {
    fs::create_directories(root);
  }
  // The loaded tree: each path with its committed address.
  void load_tree(const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<git::TreePathRecord> records;
    for (const auto& [path, id] : files) {
      git::TreePathRecord r;
      r.path = path;
      // "art/a.png" has its last slash at 3, so the name starts at 4. Without a slash find_last_of
      // gives npos, and adding 1 wraps to 0, which keeps the whole of "a.png".
      r.name = path.substr(path.find_last_of('/') + 1);
      r.kind = git::TreeNodeKind::File;
      // An empty id leaves the field unset, which makes a file that the tree lists without a
      // committed address.
      if (!id.empty()) r.blob_id = id;
      records.push_back(std::move(r));
    }
    state->tree.update_if_changed(git_service::arena_tree_build_from_paths(std::move(records)));
  }
  void render_working_copy(const std::string& path, std::uint8_t shade) {
    auto locator = *file_metadata::working_copy_locator(root, path);
    // A failed ASSERT leaves only this helper; the test that called it carries on.
    ASSERT_TRUE(cache->store_render(locator, ThumbnailResolution::low(),
                                    EncodedPicture{std::vector<std::uint8_t>(16, shade), "webp", 4, 4}, nlohmann::json{}));
  }
  bool has_low(const std::string& id) {
    return cache->has_cached_render({ContentLocator::content(id)}, ThumbnailResolution::low())->front();
  }
};

// The tree is not loaded here, so a.png has a render but no address to move it to. That is no
// error: after_commit still succeeds, and the pending row is removed rather than kept for later.
TEST(VosselPromotion, NothingIsPromotedBeforeTheTreeIsLoadedAndThePendingRowGoes) {
  VosselPromotionFixture f;
  put_vossel_file(f.root / "a.png", "picture");
  f.render_working_copy("a.png", 3);
  ASSERT_TRUE(f.hook->after_commit({f.root, "m"}, std::string(64, 'e'), {"a.png"}));
  f.hook->wait_for_promotions();
  EXPECT_FALSE(f.has_low(address_of('a')));
  EXPECT_TRUE(f.cache->load_pending_promotions(f.root.string())->empty());
}

// "\" is an ordinary name character here: only the project lookup reads
// the root with "/" in its place.
TEST(VosselPromotion, ARootWithABackslashInItsNameIsPromotedWhereItLies) {
  VosselPromotionFixture f;
  // The hook was built with the earlier root, so the new one reaches the promotion through the
  // argument of after_commit.
  f.root = f.dir.path() / "pro\\ject";
  fs::create_directories(f.root);
  put_vossel_file(f.root / "a.png", "picture");
  f.render_working_copy("a.png", 3);
  f.load_tree({{"a.png", address_of('a')}});
  // The row holds the root with its backslash, just as the folder is named on disk.
  f.rows = {{"6f1c2a4e-0000-4000-8000-0000000000c3", f.root.string()}};
  ASSERT_TRUE(f.hook->after_commit({f.root, "m"}, std::string(64, 'e'), {"a.png"}));
  f.hook->wait_for_promotions();
  EXPECT_TRUE(f.has_low(address_of('a'))) << "the working-copy render was found under the real root";
}

TEST(VosselPromotion, WorkingCopyRendersMoveToTheCommittedAddressesAndTheRestAreRequested) {
  VosselPromotionFixture f;
  put_vossel_file(f.root / "art/a.png", "picture a");
  put_vossel_file(f.root / "art/b.png", "picture b");
  put_vossel_file(f.root / "art/c.png", "picture c");
  f.render_working_copy("art/a.png", 1);
  // c has no node content id: skipped; gone.png is not on disk: skipped.
  f.load_tree({{"art/a.png", address_of('a')}, {"art/b.png", address_of('b')}, {"art/c.png", ""}});
  f.stored[address_of('b')] = "committed b";
  // Has to come before b.png is rewritten, so that the record no longer matches the file
  // afterwards.
  auto files = collect_staged_files(f.root, {"art/a.png", "art/b.png", "art/c.png", "gone.png"});
  // c.png is on disk and therefore counts here; it drops out only in the promotion, for lack of an
  // address.
  ASSERT_EQ(files.size(), 3u);
  // The working copy of b changes after the commit: its request reads the
  // committed content through the writer.
  put_vossel_file(f.root / "art/b.png", "changed since the commit");
  auto requests = promote_vossel_thumbnails(*f.hook, f.root, std::string(64, '7'), files, std::nullopt);
  ASSERT_TRUE(requests) << requests.error();
  EXPECT_TRUE(f.has_low(address_of('a')));
  // Of the three files, a.png got its render by copying and c.png was skipped, which leaves b.png.
  ASSERT_EQ(requests->size(), 1u);
  auto& request = requests->front();
  EXPECT_EQ(request.locator, ContentLocator::content(address_of('b')));
  EXPECT_EQ(request.locator_text, "blob:" + address_of('b'));
  EXPECT_EQ(request.extension, "png");
  auto bytes = request.source();
  ASSERT_TRUE(bytes) << bytes.error().text();
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "committed b");
  // One call of the source means one call of the writer.
  ASSERT_EQ(f.written.size(), 1u);
  // rfind with position 0 can match only at the start, so this tests for the prefix.
  EXPECT_EQ(f.written[0].filename().string().rfind("tw2-vossel-blob-", 0), 0u) << f.written[0];
  EXPECT_FALSE(fs::exists(f.written[0])) << "the temporary file is removed";
  // The committed revision and path find the version's full address.
  EXPECT_EQ(f.read_at, (std::vector<std::pair<std::string, std::string>>{{std::string(64, '7'), "art/b.png"}}));
}

TEST(VosselPromotion, AFailedReadIsTheRenderFailureAndLeavesNoTemporaryFile) {
  VosselPromotionFixture f;
  // Nothing is stored for this address, so the writer answers "no such content", and that text has
  // to reach the error of the source.
  auto source = make_vossel_content_source(f.root, address_of('d'), std::string(64, '7'), "d.png", f.hook->writer());
  auto bytes = source();
  ASSERT_FALSE(bytes);
  EXPECT_NE(bytes.error().text().find("vossel cat_file_blob: no such content"), std::string::npos) << bytes.error().text();
  ASSERT_EQ(f.written.size(), 1u);
  EXPECT_FALSE(fs::exists(f.written[0]));
}

// A writer that claims success yet leaves no readable file: the failure
// names the system's reason, so a missing file reads apart from a folder.
TEST(VosselPromotion, AnUnreadableWrittenFileNamesTheReason) {
  struct Case {
    // Chooses what the writer leaves at the output path: a folder when true, nothing when false.
    bool leave_folder;
    std::string reason;
  };
  // The reasons are the system's own error texts, so these expectations depend on the wording of
  // the platform the test runs on.
  for (const Case& c : {Case{false, "No such file or directory"}, Case{true, "Invalid argument"}}) {
    VosselPromotionFixture f;
    CommittedContentWriter writer = [&c](const std::string&, const std::string&, const std::string&,
                                         const fs::path& output) -> std::expected<void, std::string> {
      // Success is reported in both cases, so the failure can only be noticed when the output is
      // read back.
      if (c.leave_folder) fs::create_directories(output);
      return {};
    };
    auto source = make_vossel_content_source(f.root, address_of('e'), std::string(64, '7'), "e.png", writer);
    auto bytes = source();
    ASSERT_FALSE(bytes) << c.reason;
    EXPECT_NE(bytes.error().text().find("vossel cat_file_blob: cannot read "), std::string::npos) << bytes.error().text();
    EXPECT_TRUE(bytes.error().text().ends_with(": " + c.reason)) << bytes.error().text();
  }
}

TEST(VosselPromotion, PinsNeedTheProjectRowOfTheFolder) {
  struct Case {
    std::vector<ProjectRowRef> rows;
    bool found;
  };
  VosselPromotionFixture f;
  const std::string id = "6f1c2a4e-0000-4000-8000-0000000000c3";
  // One row matches, one names another folder, one has the right folder but an id that does not
  // parse, and the last case has no rows. Only the first may yield a project.
  for (const Case& c : {Case{{{id, f.root.string()}}, true}, Case{{{id, (f.root / "other").string()}}, false},
                        Case{{{"not-an-id", f.root.string()}}, false}, Case{{}, false}}) {
    // The hook's callback returns the rows as they are at the call, so one fixture serves all the
    // cases.
    f.rows = c.rows;
    auto project = find_project_for_root(f.hook->rows(), f.root);
    EXPECT_EQ(project.has_value(), c.found);
    if (project) {
      EXPECT_EQ(file_metadata::project_id_text(*project), id);
    }
  }
}

}  // namespace
}  // namespace tw2::thumbnail_hooks

namespace tw2::thumbnail_hooks {
namespace {

TEST(VosselStartupReplay, APendingRevisionIsPromotedFromItsOwnFilesNotFromTheTreeLoadedNow) {
  VosselPromotionFixture f;
  put_vossel_file(f.root / "a.png", "picture");
  // gone.png is in the pending record but not in the revision's files, so the replay has to cope
  // with a path that has no address.
  put_vossel_file(f.root / "gone.png", "old");
  f.render_working_copy("a.png", 5);
  const std::string revision(64, 'e');
  ASSERT_TRUE(f.cache->add_pending_promotion(revision, f.root.string(), {"a.png", "gone.png"}));
  // The tree loaded now is of a later revision (or none at all).
  f.load_tree({{"a.png", address_of('9')}});
  std::vector<std::string> asked;
  // The callback holds a reference to asked, so that list must outlive the replay that fills it.
  f.hook->set_revision_files([&](const std::string& r) -> std::expected<std::map<std::string, std::string>, std::string> {
    asked.push_back(r);
    // other.png is the opposite case: the revision holds it, but the pending record does not name
    // it.
    return std::map<std::string, std::string>{{"a.png", address_of('a')}, {"other.png", address_of('b')}};
  });
  resume_vossel_promotions(*f.hook, f.root);
  // The revision is listed once, and under the id from the pending row.
  EXPECT_EQ(asked, std::vector<std::string>{revision});
  EXPECT_TRUE(f.has_low(address_of('a'))) << "the pending revision's version got the render";
  // '9' is the address in the loaded tree; a render there would mean that the tree had been
  // consulted instead of the revision.
  EXPECT_FALSE(f.has_low(address_of('9')));
  EXPECT_TRUE(f.cache->load_pending_promotions(f.root.string())->empty());
}

TEST(VosselStartupReplay, ARevisionThatCannotBeListedIsReportedAndItsRowGoes) {
  VosselPromotionFixture f;
  put_vossel_file(f.root / "a.png", "picture");
  f.render_working_copy("a.png", 5);
  ASSERT_TRUE(f.cache->add_pending_promotion(std::string(64, 'd'), f.root.string(), {"a.png"}));
  f.hook->set_revision_files([](const std::string&) -> std::expected<std::map<std::string, std::string>, std::string> {
    // This text must appear unchanged at the end of the reported line.
    return std::unexpected(std::string("Not found"));
  });
  ::testing::internal::CaptureStderr();
  resume_vossel_promotions(*f.hook, f.root);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("vossel startup promotion: dump failed: Not found\n"), std::string::npos) << err;
  // The row goes despite the failure, so a revision that cannot be listed is not tried again at
  // each start.
  EXPECT_TRUE(f.cache->load_pending_promotions(f.root.string())->empty());
}

TEST(VosselStartupReplay, EachPendingRowIsOneReplayOldestFirstAndNothingRunsUntilStarted) {
  VosselPromotionFixture f;
  put_vossel_file(f.root / "a.png", "picture");
  f.render_working_copy("a.png", 5);
  const std::string older(64, 'e'), newer(64, 'f');
  // The rows are added oldest first, and the replays below are expected in the same order.
  ASSERT_TRUE(f.cache->add_pending_promotion(older, f.root.string(), {"a.png"}));
  ASSERT_TRUE(f.cache->add_pending_promotion(newer, f.root.string(), {"a.png"}));
  std::vector<std::string> asked;
  f.hook->set_revision_files([&](const std::string& r) -> std::expected<std::map<std::string, std::string>, std::string> {
    asked.push_back(r);
    // Each revision has its own address for the same path, so the place where a render turns up
    // tells which replay made it.
    return std::map<std::string, std::string>{{"a.png", r == older ? address_of('a') : address_of('b')}};
  });
  // Gives one callable per pending row and leaves it to the caller when each of them runs.
  auto replays = pending_vossel_replays(f.hook, f.root);
  ASSERT_TRUE(replays.has_value()) << replays.error();
  ASSERT_EQ(replays->size(), 2u);
  EXPECT_TRUE(asked.empty()) << "reading the rows replays nothing";
  EXPECT_EQ(f.cache->load_pending_promotions(f.root.string())->size(), 2u);

  (*replays)[0]();
  EXPECT_EQ(asked, std::vector<std::string>{older}) << "the first replay is the oldest row's";
  EXPECT_TRUE(f.has_low(address_of('a')));
  auto left = f.cache->load_pending_promotions(f.root.string());
  ASSERT_EQ(left->size(), 1u) << "only the replayed row goes";
  // The newer row must outlast the first replay; if the program ended here, its promotion could
  // still be taken up at the next start.
  EXPECT_EQ(left->front().commit_id, newer);

  (*replays)[1]();
  EXPECT_EQ(asked, (std::vector<std::string>{older, newer}));
  EXPECT_TRUE(f.has_low(address_of('b')));
  EXPECT_TRUE(f.cache->load_pending_promotions(f.root.string())->empty());

  auto none = pending_vossel_replays(f.hook, f.root);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // A null hook is an error, unlike the empty list above, which means that nothing is pending.
  EXPECT_FALSE(pending_vossel_replays(nullptr, f.root).has_value()) << "no hook, no rows";
}

// A replay ends only once its render jobs have: the committed version has
// its render when the replay returns.
TEST(VosselStartupReplay, AReplayEndsAfterItsRenderJobs) {
  // Needs a real scheduler, because this test waits for an actual render.
  VosselPromotionFixture f(true);
  // A genuine SVG, since it is decoded here, unlike the filler bytes that other tests store as
  // finished renders.
  f.stored[address_of('a')] =
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16"><rect width="16" height="16" fill="red"/></svg>)";
  const std::string revision(64, 'e');
  // art/a.svg is never written to disk, so there is no working-copy render to copy and the
  // thumbnail can come only from a render job.
  ASSERT_TRUE(f.cache->add_pending_promotion(revision, f.root.string(), {"art/a.svg"}));
  f.hook->set_revision_files([](const std::string&) -> std::expected<std::map<std::string, std::string>, std::string> {
    return std::map<std::string, std::string>{{"art/a.svg", address_of('a')}};
  });
  resume_vossel_promotions(*f.hook, f.root);
  EXPECT_TRUE(f.has_low(address_of('a')));
  // The job read the committed content once, under the replayed revision.
  EXPECT_EQ(f.read_at, (std::vector<std::pair<std::string, std::string>>{{revision, "art/a.svg"}}));
  EXPECT_TRUE(f.cache->load_pending_promotions(f.root.string())->empty());
  // Stops the worker while the members that the writer uses are still alive.
  f.scheduler->shutdown();
}

}  // namespace
}  // namespace tw2::thumbnail_hooks
