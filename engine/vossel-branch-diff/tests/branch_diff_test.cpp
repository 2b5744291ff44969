// The branch diff over real branches of a repository without a remote:
// a file changed on both sides in different places merges cleanly, in the
// same place it stays a conflict, and a deletion or two different moves
// reach the caller as the three-way diff gives them.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "local_commit.hpp"
#include "vossel/base/runtime.hpp"
#include "vossel/branch/branch_latest.hpp"
#include "vossel/branch/branch_lookup.hpp"
#include "vossel/branch/branch_metadata_records.hpp"
#include "vossel/branch_diff/branch_diff.hpp"
#include "vossel/repository/create.hpp"
#include "vossel/state/change_records.hpp"
#include "vossel/testing/log_capture.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::branch::test {
namespace {

namespace fs = std::filesystem;
using sync::test::create_local_repository;
using sync::test::LocalInstance;

// A fixed id that `sides` registers and `diff` passes as the source branch, so neither needs a
// name lookup.
constexpr BranchId kOther{0x07, 0x07};

// What one diff gave: its outcome and the items it sent, which are collected even when `result` is
// an error.
struct DiffRun {
  BranchResult<void> result;
  std::vector<change::ThreeWayItem> items;
};

class BranchDiffTest : public ::testing::Test {
 protected:
  // Declared before `instance`, so it is destroyed after it: the repository is let go before its
  // folder is deleted. `work` is built from it and needs it initialised first.
  vossel::testing::TempDir dir;
  fs::path work = dir / "work";
  std::unique_ptr<LocalInstance> instance;
  BranchId main{};
  // All zero until `make_base` runs. `sides` rewinds to it and forks the source branch from it, so
  // a test that makes a further base commit has to assign it again.
  Hash32 base{};

  void SetUp() override {
    const auto failed = create_local_repository(work);
    // `*failed` is evaluated only when there is an error text. A fatal failure here also keeps the
    // test body from running with a null `instance`.
    ASSERT_FALSE(failed) << *failed;
    instance = std::make_unique<LocalInstance>(work);
    main = with_repo<BranchId>([](repository::SharedRepository repo) -> asio::awaitable<BranchId> {
      auto id = co_await lookup_branch_name(handle(*repo), "main");
      // A failed lookup becomes the zero id instead of stopping the setup.
      co_return id.value_or(BranchId{});
    });
  }

  // `T` has to be spelled out at each call, because a lambda gives the compiler nothing to deduce
  // it from through `std::function`.
  template <class T>
  T with_repo(std::function<asio::awaitable<T>(repository::SharedRepository)> body) {
    return instance->with_repository<T>(std::move(body));
  }
  static RepositoryHandle handle(const repository::Repository& repo) {
    RepositoryHandle h;
    h.id = repo.ids.repository;
    h.access = repo.access;
    h.mutable_store = repo.record->stores.mutable_store;
    return h;
  }

  Hash32 commit(const char* message) {
    // An empty string means that staging worked. The checks here don't end the test: a failed
    // commit is reported and the zero hash is returned.
    EXPECT_EQ(instance->stage_all(), "");
    auto committed = instance->commit(message);
    EXPECT_TRUE(committed) << committed.error().display();
    return committed.value_or(Hash32{});
  }

  // Moves the working copy and its anchors back to `revision` on `branch`
  // (files written by the test), as a checkout would.
  void stand_on(const Hash32& revision, const BranchId& branch) {
    // Writes only the two stored anchors and leaves the files in `work` alone, so the caller has
    // to put the matching content there itself.
    with_repo<bool>([&](repository::SharedRepository repo) -> asio::awaitable<bool> {
      auto a = co_await repository::store_current_anchor(*repo, revision);
      auto b = co_await repository::store_current_anchor_branch(*repo, branch);
      co_return a && b;
    });
  }

  // Runs the branch diff from `source` on `kOther` to `target` on main and gathers what it sends.
  // Without `temp_folder` the version files go to the engine's own temporary folder.
  DiffRun diff(const Hash32& source, const Hash32& target, bool auto_resolve = true,
               std::optional<fs::path> temp_folder = std::nullopt) {
    DiffRun run;
    run.result = with_repo<BranchResult<void>>(
        [&](repository::SharedRepository repo) -> asio::awaitable<BranchResult<void>> {
          // Nothing reads while the diff runs, as the receiver is drained only after
          // `run_branch_diff` returns. What one run sends therefore has to fit into the channel's
          // capacity.
          auto [sender, receiver] = storage::make_bounded_channel<change::ThreeWayItem>(kBranchDiffChannelCapacity);
          BranchDiffRequest request;
          request.repository = handle(*repo);
          request.source_branch = kOther;
          request.source_revision = source;
          request.target_branch = main;
          request.target_revision = target;
          request.output = std::move(sender);
          request.auto_resolve = auto_resolve;
          request.temp_folder = temp_folder.value_or(engine_temp_folder(repo->engine_folder));
          auto r = co_await run_branch_diff(std::move(request));
          while (auto item = receiver.try_receive()) run.items.push_back(std::move(*item));
          co_return r;
        });
    return run;
  }

  // Reads content back by the first 32 bytes of the node address, which are its hash. A failed
  // read gives a marker text, so a comparison fails with something legible.
  std::string stored_text(const state::NodeAddress& address) {
    return with_repo<std::string>([&](repository::SharedRepository repo) -> asio::awaitable<std::string> {
      Hash32 hash{};
      std::copy_n(address.begin(), 32, hash.begin());
      auto bytes = co_await state::poll_read_immutable_data(*repo->access, hash, std::nullopt);
      co_return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<unreadable>");
    });
  }

  // Source revision on `kOther` and target revision on main, both from `base`.
  std::pair<Hash32, Hash32> sides(const std::function<void()>& source_edit, const std::function<void()>& target_edit) {
    // The target side goes first because the working copy still stands on main at the base after
    // `make_base`, so this commit lands on main without moving any anchor.
    target_edit();
    const Hash32 target = commit("target side");
    // Back to the base's files for the source side.
    for (const auto& entry : fs::directory_iterator(work))
      if (entry.path().filename() != ".vossel") fs::remove_all(entry.path());
    vossel::testing::write_file(work / "notes.txt", kBaseText);
    stand_on(base, main);
    with_repo<bool>([&](repository::SharedRepository repo) -> asio::awaitable<bool> {
      auto h = handle(*repo);
      // The source branch exists with metadata and starts at the base.
      MetadataBlock block;
      (void)set_metadata_text(block, kMetaName, "other");
      // The stack's single point says that the branch left main at `base`, which gives the two
      // sides their common ancestor.
      const BranchPoint start[] = {BranchPoint{base, main}};
      (void)set_metadata_entry(block, kMetaStack, encode_branch_stack(start), kMetadataRaw);
      // The metadata is written first because the branch record stores the address that this
      // returns.
      auto address = co_await write_branch_metadata_blob(h, block);
      auto stored = co_await store_branch_record(h, kBranchMetadataRecord, kOther, *address);
      co_return stored.has_value();
    });
    // Done once the branch record exists, so that the following commit extends `kOther` from the
    // base instead of main.
    stand_on(base, kOther);
    source_edit();
    const Hash32 source = commit("source side");
    // Source comes first in the pair although it was committed second.
    return {source, target};
  }

  // Seven lines, so edits to the first and the last keep five untouched lines between them, while
  // two edits of line three collide.
  static constexpr const char* kBaseText = "one\ntwo\nthree\nfour\nfive\nsix\nseven\n";

  void make_base() {
    vossel::testing::write_file(work / "notes.txt", kBaseText);
    base = commit("base");
  }
};

// The pointer leads into `run.items` and is valid only as long as `run` is. Null means that no
// item is a conflict.
const change::ConflictPair* first_conflict(const DiffRun& run) {
  for (const auto& item : run.items)
    if (item.conflict()) return item.conflict();
  return nullptr;
}

TEST_F(BranchDiffTest, EditsInDifferentPlacesMergeCleanly) {
  make_base();
  auto [source, target] = sides(
      [&] { vossel::testing::write_file(work / "notes.txt", "ONE\ntwo\nthree\nfour\nfive\nsix\nseven\n"); },
      [&] { vossel::testing::write_file(work / "notes.txt", "one\ntwo\nthree\nfour\nfive\nsix\nSEVEN\n"); });
  auto run = diff(source, target);
  ASSERT_TRUE(run.result) << run.result.error().display();
  EXPECT_EQ(first_conflict(run), nullptr);
  // A merged file arrives as a plain change with every bit of `kAutoResolvedFlags` set, so the
  // mask is compared with the whole constant, not just tested for non-zero.
  const state::NodeChange* merged = nullptr;
  for (const auto& item : run.items)
    if (item.change() && (item.change()->flags & kAutoResolvedFlags) == kAutoResolvedFlags) merged = item.change();
  ASSERT_NE(merged, nullptr);
  // "ONE" comes from the source and "SEVEN" from the target; finding both in the stored content
  // proves a real merge, not one side being picked.
  EXPECT_EQ(stored_text(merged->to.address), "ONE\ntwo\nthree\nfour\nfive\nsix\nSEVEN\n");
  // Without the switch the conflict stays.
  auto plain = diff(source, target, false);
  ASSERT_TRUE(plain.result);
  EXPECT_NE(first_conflict(plain), nullptr);
}

TEST_F(BranchDiffTest, EditsInTheSamePlaceStayAConflict) {
  make_base();
  auto [source, target] = sides(
      [&] { vossel::testing::write_file(work / "notes.txt", "one\ntwo\nTHREE source\nfour\nfive\nsix\nseven\n"); },
      [&] { vossel::testing::write_file(work / "notes.txt", "one\ntwo\nTHREE target\nfour\nfive\nsix\nseven\n"); });
  // Starts after `sides`, so the log lines of its commits are not captured.
  vossel::testing::LogCapture logs(base::kLogInfo);
  auto run = diff(source, target);
  ASSERT_TRUE(run.result) << run.result.error().display();
  const auto* conflict = first_conflict(run);
  ASSERT_NE(conflict, nullptr);
  EXPECT_EQ(path::path_ref_as_str(state::change_current_path(conflict->source)), "notes.txt");
  // The log names the three version files, each "<label>-" with 16 random
  // letters or digits and the temporary suffix.
  const fs::path tmp = work / ".vossel" / "tmp";
  // The folder goes into a regular expression, so its special characters are escaped: `$&` stands
  // for the matched character and the backslash before it is literal, which turns ".vossel" into
  // "\.vossel".
  const std::string folder = std::regex_replace(tmp.string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
  const auto named = [&](const char* label) { return folder + "/" + label + "-[A-Za-z0-9]{16}\\.~vosseltemp"; };
  const std::regex marked("Auto resolved with conflict markers for base " + named("base") + ", mine " + named("mine") +
                          ", theirs " + named("theirs") + " - conflict remains");
  // `regex_match` needs the whole message to fit the pattern, and the count of one also catches a
  // line logged twice.
  std::size_t found = 0;
  for (const auto& line : logs.lines()) found += std::regex_match(line.message, marked) ? 1 : 0;
  EXPECT_EQ(found, 1u);
  // The version files are gone.
  EXPECT_TRUE(!fs::exists(tmp) || fs::is_empty(tmp));
}

TEST_F(BranchDiffTest, AVersionFileThatCannotBeMadeLogsTheSystemsReason) {
  make_base();
  auto [source, target] = sides(
      [&] { vossel::testing::write_file(work / "notes.txt", "ONE\ntwo\nthree\nfour\nfive\nsix\nseven\n"); },
      [&] { vossel::testing::write_file(work / "notes.txt", "one\ntwo\nthree\nfour\nfive\nsix\nSEVEN\n"); });
  // A plain file where the first case expects a folder, so creating anything beneath it fails.
  vossel::testing::write_file(dir / "in-the-way", "a file, not a folder\n");
  struct Case {
    fs::path folder;
    std::string reason;
  };
  // The second name has 300 characters, beyond the 255 bytes that common file systems allow for
  // one name. The reasons are the system's own error texts.
  const Case cases[] = {
      {dir / "in-the-way", "Not a directory"},
      {dir / std::string(300, 'n'), "File name too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    vossel::testing::LogCapture logs(base::kLogInfo);
    auto run = diff(source, target, true, c.folder);
    // Failing to make a version file doesn't fail the diff: the call succeeds and the conflict is
    // passed on unresolved, even though these edits would otherwise merge.
    ASSERT_TRUE(run.result) << run.result.error().display();
    EXPECT_NE(first_conflict(run), nullptr);
    std::size_t found = 0;
    for (const auto& line : logs.lines())
      if (line.message.starts_with("Auto resolve failed - conflict remains: Failed to create " +
                                   (c.folder / "theirs-").string()) &&
          line.message.find(c.reason) != std::string::npos)
        ++found;
    EXPECT_EQ(found, 1u);
  }
}

TEST_F(BranchDiffTest, ADeletionOnOneSideReachesTheCaller) {
  make_base();
  vossel::testing::write_file(work / "keep.txt", "kept\n");
  // Replaces `base` with the commit that holds both files, so that the source side forks from
  // there.
  base = commit("base with two files");
  auto [source, target] = sides([&] { fs::remove(work / "notes.txt"); },
                                [&] { vossel::testing::write_file(work / "keep.txt", "kept\nchanged\n"); });
  auto run = diff(source, target);
  ASSERT_TRUE(run.result) << run.result.error().display();
  // The deleted file is searched for by path and action, so other items in the run don't affect
  // the outcome.
  bool deletion = false;
  for (const auto& item : run.items)
    if (item.change() && item.change()->action == state::change_action::Delete &&
        path::path_ref_as_str(state::change_current_path(*item.change())) == "notes.txt")
      deletion = true;
  EXPECT_TRUE(deletion);
}

TEST_F(BranchDiffTest, TwoDifferentMovesAreForwardedUnmerged) {
  make_base();
  auto [source, target] = sides([&] { fs::rename(work / "notes.txt", work / "source.txt"); },
                                [&] { fs::rename(work / "notes.txt", work / "target.txt"); });
  auto run = diff(source, target);
  ASSERT_TRUE(run.result) << run.result.error().display();
  // Without this check an empty run would pass, as the loop below would have nothing to look at.
  EXPECT_FALSE(run.items.empty());
  for (const auto& item : run.items)
    if (item.change()) {
      // Conflict items are skipped. A change fails only when it carries the complete flag set that
      // marks an automatic merge.
      EXPECT_NE(item.change()->flags & kAutoResolvedFlags, kAutoResolvedFlags);
    }
}

TEST_F(BranchDiffTest, ACallerThatStoppedReadingEndsTheProducer) {
  make_base();
  auto [source, target] = sides(
      [&] { vossel::testing::write_file(work / "a.txt", "a\n"); },
      [&] { vossel::testing::write_file(work / "b.txt", "b\n"); });
  // Calls the diff directly because `diff` keeps its receiver open to the end, while here it is
  // destroyed before the run starts. Each side adds a file of its own, which gives the producer
  // something to send.
  auto result = with_repo<BranchResult<void>>(
      [&](repository::SharedRepository repo) -> asio::awaitable<BranchResult<void>> {
        auto [sender, receiver] = storage::make_bounded_channel<change::ThreeWayItem>(kBranchDiffChannelCapacity);
        { auto gone = std::move(receiver); }
        BranchDiffRequest request;
        request.repository = handle(*repo);
        request.source_branch = kOther;
        request.source_revision = source;
        request.target_branch = main;
        request.target_revision = target;
        request.output = std::move(sender);
        co_return co_await run_branch_diff(std::move(request));
      });
  // Has to be fatal, since `error()` below may be called only on a result without a value.
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().display().find("diff3 channel closed"), std::string::npos);
}

}  // namespace
}  // namespace vossel::branch::test
