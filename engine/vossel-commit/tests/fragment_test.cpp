/*
 * Runs the task that turns staged file nodes into stored content, over a working folder and store
 * made afresh for each test. The fixture creates nodes with or without a disk file, queues them on
 * a channel, runs the task to its end and then waits for the store writes it handed to a tracker.
 * After that a test looks at the nodes, the content read back from the store, the delta entries
 * and the progress counters. Other tests call the conflict-marker check directly, with paths it
 * must refuse or files it cannot read.
 */
#include "vossel/commit/fragment.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>

#include "call_context.hpp"
#include "prefix_filter.hpp"
#include "state_test_support.hpp"
#include "tree_builder.hpp"
#include "vossel/defrag/buffer_read.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/testing/log_capture.hpp"
#include "vossel/testing/test_support.hpp"
#include "vossel/util/conflict_markers.hpp"

namespace vossel::commit {
namespace {

namespace fs = std::filesystem;
using namespace state;
using state::test::add_test_node;
using state::test::kRepository;
using state::test::run_on_pool;

std::string bytes_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The filter, delta buffer and progress counters are held by shared pointers, so the fixture can
// still inspect them after the task that used them has ended. A test that swaps the filter or the
// tree must do so before it calls fragment().
class FragmentTest : public ::testing::Test {
 protected:
  vossel::testing::TempDir dir;
  fs::path work = dir / "work";
  std::shared_ptr<store::ImmutableStorage> store = test::open_store(dir / "store");
  std::shared_ptr<const StoreAccess> access = local_store_access(store, kRepository);
  SharedState tree = std::make_shared<State>(StateHeader{}, Hash32{}, false);
  test::CallContext call;
  std::shared_ptr<const RepositoryFilter> filter = admit_all_filter();
  std::shared_ptr<DeltaBuffer> delta = std::make_shared<DeltaBuffer>();
  std::shared_ptr<CommitProgress> progress = std::make_shared<CommitProgress>();

  FragmentTest() { fs::create_directories(work); }

  // Adds a file node below the root with the given staged bits and, if `on_disk` has a value, a
  // working file with that text. Without a value the node stands alone, which is how the tests
  // stage a file that is missing on disk.
  NodeId file(const std::string& name, std::uint16_t flags, std::optional<std::string> on_disk) {
    NodeAddress address{};
    // Index 32 is the first byte after the 32-byte hash, so the hash part stays zero and a later
    // check of this byte shows whether the identity was kept.
    address[32] = 0x11;  // a file identity; the hash is what the merge or an earlier commit gave
    const NodeId id = add_test_node(*tree, *access, name, ROOT_NODE, node_flags::File | flags, address);
    if (on_disk) vossel::testing::write_file(work / name, *on_disk);
    return id;
  }
  // Returns the node as the tree holds it at the time of the call, so a result kept from before a
  // run can be compared with one taken after it.
  Node node(NodeId id) { return run_on_pool(read_state_node(*tree, *access, id)).value(); }
  // `count` staged files f0, f1, ...; only f0 is missing on disk.
  std::vector<std::pair<std::string, NodeId>> first_missing_files(int count) {
    std::vector<std::pair<std::string, NodeId>> files;
    for (int i = 0; i < count; ++i) {
      const std::string name = "f" + std::to_string(i);
      files.emplace_back(name, file(name, node_flags::StagedAdd, i == 0 ? std::nullopt : std::optional(name)));
    }
    return files;
  }

  // Read when context() builds its result, so a test has to set it before calling fragment().
  std::size_t task_limit = default_file_task_limit();

  // Each run gets a new context and tracker but the same delta buffer and counters. Results of two
  // runs in one test therefore add up unless the test clears them in between.
  std::shared_ptr<const FragmentContext> context(std::shared_ptr<write::WriteTracker> tracker) {
    auto c = std::make_shared<FragmentContext>();
    c->task_limit = task_limit;
    c->access = access;
    c->operation = working_copy::FilesystemOperation::native(work.string());
    c->filter = filter;
    c->delta = delta;
    c->progress = progress;
    c->tracker = std::move(tracker);
    return c;
  }

  // Commits the files through the fragmenting task, as the walk would feed it.
  CommitResult<void> fragment(const std::vector<std::pair<std::string, NodeId>>& files) {
    auto tracker = std::make_shared<write::WriteTracker>();
    // All items are queued before the receiving task starts, so a test may not pass more files
    // than the channel's capacity; nothing would take them out. A false result from try_send means
    // the item was accepted.
    auto [sender, receiver] = storage::make_bounded_channel<NodeChannelItem>(kNodeChannelCapacity);
    for (const auto& [path, id] : files)
      EXPECT_FALSE(sender.try_send(NodeChannelItem{tree, PathValue::from_display(path), id}));
    // Dropping the sender marks the end of the input. With it still open the task would go on
    // waiting for another node after the last one.
    sender.reset();
    auto result = call.run(fragment_staged_files(context(tracker), std::move(receiver)));
    // The task may return while store writes are still under way. They are awaited after a failed
    // run as well, so no write is left behind when the test goes on to read the store.
    EXPECT_TRUE(call.run(write::await_all(std::move(tracker))).has_value());
    return result;
  }

  // Splits a node address into its hash, the first 32 bytes, and its tail, the rest, and reads the
  // whole content behind it. A failed read fails the test and gives an empty string, so the
  // caller's comparison can still run.
  std::string stored(const NodeAddress& address) {
    read::ReadContext reading = access->read_context();
    storage::Address a;
    std::copy(address.begin(), address.begin() + 32, a.hash.begin());
    std::copy(address.begin() + 32, address.end(), a.tail.begin());
    auto back = call.run(defrag::read_whole_content(reading, a));
    EXPECT_TRUE(back.has_value());
    return back ? std::string(back->begin(), back->end()) : std::string();
  }

  // Takes no lock on the buffer, so it may be called only when no run is in progress.
  std::size_t delta_entries() { return decode_delta_block(delta->bytes).entries.size(); }
};

TEST_F(FragmentTest, ChangedFilesAreStoredAndTheirNodesRewritten) {
  // 3 * 262,144 + 17 gives 786,449 bytes of one repeated letter. Together with 100,000 bytes of
  // noise this sends both uniform and irregular content through the task.
  const std::string big(3 * 262'144 + 17, 'x');
  const auto noise = vossel::testing::noise(100'000, 5);
  const NodeId added = file("new.txt", node_flags::StagedAdd, "hello");
  const NodeId modified = file("big.bin", node_flags::StagedModify, big);
  const NodeId random = file("noise.bin", node_flags::StagedModify, bytes_text(noise));
  const NodeId empty = file("empty", node_flags::StagedAdd, "");
  const NodeId tool = file("tool.sh", node_flags::StagedAdd, "#!/bin/sh\n");
  // The owner's execute permission is what should come back as mode 1; the other four files have
  // mode 0.
  fs::permissions(work / "tool.sh", fs::perms::owner_exec, fs::perm_options::add);
  progress->detailed = true;

  ASSERT_TRUE(fragment({{"new.txt", added}, {"big.bin", modified}, {"noise.bin", random}, {"empty", empty},
                        {"tool.sh", tool}})
                  .has_value());

  const struct {
    NodeId id;
    std::string content;
    std::uint16_t mode;
  } expected[] = {{added, "hello", 0}, {modified, big, 0}, {random, bytes_text(noise), 0}, {empty, "", 0},
                  {tool, "#!/bin/sh\n", 1}};
  for (const auto& e : expected) {
    SCOPED_TRACE(e.id);
    const Node n = node(e.id);
    EXPECT_EQ(n.flags, node_flags::File);  // staged bits gone
    EXPECT_EQ(n.size, e.content.size());
    EXPECT_EQ(n.mode, e.mode);
    EXPECT_EQ(n.address[32], 0x11);  // the file keeps its identity
    // An empty file is checked by its size of 0 and is not read back.
    if (!e.content.empty()) {
      EXPECT_EQ(stored(n.address), e.content);
    }
  }
  EXPECT_EQ(delta_entries(), 5u);
  const auto p = progress->snapshot();
  EXPECT_EQ(p.committed_files, 5u);
  EXPECT_EQ(p.finished_files, 5u);
  // 5 bytes of "hello", 786,449, 100,000 and 10 of the script make 886,464; the empty file adds
  // nothing but still counts as committed.
  EXPECT_EQ(p.written_bytes, 5u + big.size() + noise.size() + 10u);
  EXPECT_EQ(progress->added_files.load(), 3u);
  EXPECT_EQ(progress->modified_files.load(), 2u);
}

TEST_F(FragmentTest, TouchedButUnchangedFileOnlyLosesItsMarks) {
  const NodeId id = file("same.txt", node_flags::StagedAdd, "same bytes");
  ASSERT_TRUE(fragment({{"same.txt", id}}).has_value());
  const Node committed = node(id);
  // The first run left an entry for the add; without clearing it the zero expected below could not
  // be told apart from a second entry.
  delta->bytes.clear();
  // Sets the staged bit without touching the file, as if it had been saved again with the same
  // bytes.
  test::poke_test_node(*tree, *access, id, [](Node& n) { n.flags |= node_flags::StagedModify; });

  ASSERT_TRUE(fragment({{"same.txt", id}}).has_value());
  // The whole node is compared, so address, size and mode must be as before and the staged bit
  // must be gone.
  EXPECT_EQ(node(id), committed);
  EXPECT_EQ(delta_entries(), 0u);
}

TEST_F(FragmentTest, AMergedFileIsRecordedEvenWhenItsBytesAreAlreadyTheNodes) {
  // A merge that takes a file whole from the other side gives the node that
  // side's content before the commit reads the working copy.
  const struct {
    const char* name;
    std::uint16_t staged;
    std::size_t entries;
  } cases[] = {{"merged", node_flags::StagedMerge, 1}, {"resolved", node_flags::StagedMergeResolved, 1},
               {"touched", node_flags::StagedModify, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string(c.name) + ".txt";
    // The first run commits the file as an add, which gives the node the hash of exactly the bytes
    // on disk. Putting another staged bit on it afterwards produces a file whose content already
    // matches its node.
    const NodeId id = file(path, node_flags::StagedAdd, "the other side's bytes");
    ASSERT_TRUE(fragment({{path, id}}).has_value());
    const Node committed = node(id);
    delta->bytes.clear();
    test::poke_test_node(*tree, *access, id, [&](Node& n) { n.flags |= c.staged; });

    ASSERT_TRUE(fragment({{path, id}}).has_value());
    EXPECT_EQ(node(id).address, committed.address);
    EXPECT_EQ(node(id).flags, node_flags::File);
    const auto entries = decode_delta_block(delta->bytes).entries;
    // The address does not change in any case, so the staged bit alone decides: merge and resolved
    // merge give one entry, a plain modify gives none.
    ASSERT_EQ(entries.size(), c.entries);
    if (c.entries == 1) {
      EXPECT_EQ(entries.front().node, id);
      EXPECT_EQ(entries.front().first, state::change_action::Keep);
      EXPECT_EQ(entries.front().second & state::change_flags::Merge, state::change_flags::Merge);
    }
  }
}

TEST_F(FragmentTest, NewFileWithoutIdentityGetsATimeOrderedOne) {
  // An all-zero address has no identity to keep, so the commit has to create one.
  const NodeId id = add_test_node(*tree, *access, "fresh.txt", ROOT_NODE, node_flags::File | node_flags::StagedAdd,
                                  NodeAddress{});
  vossel::testing::write_file(work / "fresh.txt", "fresh");
  ASSERT_TRUE(fragment({{"fresh.txt", id}}).has_value());
  const Node n = node(id);
  // The identity starts at index 32, so byte 6 of the UUID is index 38, with the version in its
  // high four bits, and byte 8 is index 40, whose top two bits hold the variant.
  EXPECT_EQ(n.address[32 + 6] >> 4, 7);        // version 7
  EXPECT_EQ(n.address[32 + 8] & 0xC0, 0x80);  // RFC 9562 variant
  EXPECT_EQ(stored(n.address), "fresh");
}

TEST_F(FragmentTest, FailuresNameTheFile) {
  using namespace node_flags;
  const std::string markers = "a\n<<<<<<< mine\nb\n=======\nc\n>>>>>>> theirs\n";
  // A file still marked as in conflict is refused even if its text is clean, and one marked
  // resolved is refused while markers remain. Bytes that are not valid UTF-8, such as c3 followed
  // by 28, do not stop a resolved file. The `failure` text serves as a label; the checks below
  // only ask whether it is null.
  const struct {
    const char* name;
    std::uint16_t flags;
    std::optional<std::string> on_disk;  // none: no working file
    bool directory_instead = false;      // a folder where the file should be: unreadable
    const char* failure;                 // none: committed
    error_set::KindId kind = error_set::KindId::Internal;
  } cases[] = {
      {"added then deleted from disk", StagedAdd, std::nullopt, false, "FileNotFound", error_set::KindId::FileNotFound},
      {"unresolved conflict", StagedMergeConflict, "text", false, "Conflict", error_set::KindId::Conflict},
      {"resolved but markers left", StagedMergeResolved, markers, false, "Conflict", error_set::KindId::Conflict},
      {"resolved and clean", StagedMergeResolved, "merged\n", false, nullptr},
      {"resolved, not text", StagedMergeResolved, std::string("\xc3\x28 binary\n"), false, nullptr},
      // A folder where the file should be shows no markers, but its content cannot be stored.
      {"resolved but unreadable", StagedMergeResolved, std::nullopt, true, "unreadable"},
      {"resolved but missing", StagedMergeResolved, std::nullopt, false, "FileNotFound",
       error_set::KindId::FileNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case uses the same name, and an earlier one may have left a file or a folder there.
    // The tree is replaced too, so the name is free again for a new node.
    fs::remove_all(work / "f.txt");
    tree = std::make_shared<State>(StateHeader{}, Hash32{}, false);
    const NodeId id = file("f.txt", c.flags, c.on_disk);
    if (c.directory_instead) fs::create_directories(work / "f.txt" / "inside");
    const auto result = fragment({{"f.txt", id}});
    ASSERT_EQ(result.has_value(), c.failure == nullptr) << (result ? "" : result.error().display());
    // Internal is the default and means that no kind was given for the case, so the kind and the
    // file name are checked only for the others.
    if (!result && c.kind != error_set::KindId::Internal) {
      EXPECT_EQ(result.error().kind(), c.kind) << result.error().display();
      EXPECT_NE(result.error().display().find("f.txt"), std::string::npos) << result.error().display();
    }
    if (!result && c.directory_instead) {
      // rfind with position 0 can match only at the start, so this tests for a prefix.
      EXPECT_EQ(result.error().display().rfind("Failed writing file f.txt", 0), 0u) << result.error().display();
    }
  }
}

// A path the working copy may not hold is refused before the disk is looked
// at, traced once at the join and once where it is placed below the root.
TEST_F(FragmentTest, TheMarkerScanRefusesAPathOutsideTheWorkingCopy) {
  auto operation = working_copy::FilesystemOperation::native(work.string());
  // One path climbs out of the root, one ends in a dot and one lies in the engine's own folder.
  // None of them exists here, yet the error is InvalidPath and not a missing file.
  for (const char* refused : {"../outside.txt", "name.", ".vossel/config.toml"}) {
    SCOPED_TRACE(refused);
    auto scanned = run_on_pool(check_file_for_conflict_markers(operation, PathValue::from_display(refused)));
    ASSERT_FALSE(scanned.has_value());
    EXPECT_EQ(scanned.error().kind(), error_set::KindId::InvalidPath) << scanned.error().display();
    std::vector<std::string> frames;
    // A frame without context text becomes an empty string, which is what the first of the two
    // expected frames shows.
    for (const auto& frame : scanned.error().trace().locations) frames.emplace_back(frame.context ? *frame.context : "");
    EXPECT_EQ(frames, (std::vector<std::string>{"", "placing a path below the filesystem root"}));
  }
}

// The scan gives way to taking the content: a file it cannot read, or one
// that is gone, is logged and let through (taking its content reports what
// is wrong).
TEST_F(FragmentTest, AFileTheMarkerScanCannotReadMayBeCommitted) {
  // A kernel attribute file claims a page of size but holds far less, so
  // reading it to its size fails.
  const fs::path short_read = "/sys/kernel/mm/transparent_hugepage/enabled";
  // The case is used only where the file exists and a direct scan of it really fails; elsewhere it
  // would be read in full and show nothing.
  const bool short_read_here =
      fs::exists(short_read) && !run_on_pool(util::scan_file_for_conflict_markers(short_read)).has_value();
  // The link gives the unreadable file a name inside the working copy, since a path outside it
  // would be refused earlier.
  if (short_read_here) fs::create_symlink(short_read, work / "short.txt");
  auto operation = working_copy::FilesystemOperation::native(work.string());
  const struct {
    const char* name;
    const char* logged;
  } cases[] = {{"short.txt", "short.txt: "}, {"gone.txt", "gone.txt: No such file or directory (os error 2)"}};
  for (const auto& c : cases) {
    if (!short_read_here && std::string(c.name) == "short.txt") continue;  // no file here whose read falls short
    SCOPED_TRACE(c.name);
    vossel::testing::LogCapture log;
    auto scanned = run_on_pool(check_file_for_conflict_markers(operation, PathValue::from_display(c.name)));
    ASSERT_TRUE(scanned.has_value()) << scanned.error().display();
    // True means the file may be committed; the failed read shows only in the log.
    EXPECT_TRUE(*scanned);
    EXPECT_TRUE(log.contains(base::kLogInfo, std::string("Conflict check cannot read ") + c.logged))
        << ::testing::PrintToString(log.texts());
  }
}

TEST_F(FragmentTest, MergedFileOutsideTheViewKeepsItsMergedContent) {
  // Only the prefix "inside" is admitted, so "outside.txt" is held back by the filter.
  filter = std::make_shared<test::PrefixFilter>(std::vector<std::string>{"inside"}, std::vector<std::string>{});
  NodeAddress merged{};
  // Nothing is stored under this address in the test, so a commit that keeps it cannot have taken
  // it from a file.
  merged.fill(0x42);
  const NodeId id = add_test_node(*tree, *access, "outside.txt", ROOT_NODE,
                                  node_flags::File | node_flags::StagedMergeResolved, merged);
  // Nothing on disk: the working copy is never asked.
  ASSERT_TRUE(fragment({{"outside.txt", id}}).has_value());
  const Node n = node(id);
  EXPECT_EQ(n.address, merged);
  EXPECT_EQ(n.flags, node_flags::File);
  // The merge gave the node these values; the revision still records the
  // merged file, so that its history reaches the merge.
  const auto entries = decode_delta_block(delta->bytes).entries;
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.front().node, id);
  EXPECT_EQ(entries.front().second & state::change_flags::Merge, state::change_flags::Merge);
}

TEST_F(FragmentTest, FilesBeyondTheTaskLimitWaitTheirTurnAndAreAllCommitted) {
  // Forty files against three tasks: the intake has to pause and go on again many times, and a
  // file dropped while waiting would show in the counts below.
  task_limit = 3;
  std::vector<std::pair<std::string, NodeId>> files;
  for (int i = 0; i < 40; ++i) {
    const std::string name = "f" + std::to_string(i);
    files.emplace_back(name, file(name, node_flags::StagedAdd, name + " content"));
  }
  ASSERT_TRUE(fragment(files).has_value());
  for (const auto& [name, id] : files) {
    SCOPED_TRACE(name);
    const Node n = node(id);
    EXPECT_EQ(n.flags, node_flags::File);
    EXPECT_EQ(stored(n.address), name + " content");
  }
  EXPECT_EQ(delta_entries(), files.size());
  EXPECT_EQ(progress->finished_files.load(), files.size());
}

TEST_F(FragmentTest, OneTaskAtATimeStopsAtTheFirstFailedFile) {
  // With one task, f0 must end before f1 is taken in. Its failure stops the intake there, which
  // makes the counters exact: one file finished, none committed.
  task_limit = 1;
  const auto files = first_missing_files(10);
  const auto result = fragment(files);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is<error_set::FileNotFound>()) << result.error().display();
  // The failed file was the only one taken in.
  EXPECT_EQ(progress->finished_files.load(), 1u);
  EXPECT_EQ(progress->committed_files.load(), 0u);
  EXPECT_EQ(node(files[1].second).flags, node_flags::File | node_flags::StagedAdd);
}

TEST_F(FragmentTest, FirstErrorStopsTheIntakeAndIsReturned) {
  // With the default limit other files may already be running when f0 fails, so the number
  // committed is not fixed. Only the relation holds: f0 is the single file that finishes without
  // being committed.
  const auto files = first_missing_files(40);
  const auto result = fragment(files);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is<error_set::FileNotFound>()) << result.error().display();
  // Every file task that started also ended.
  EXPECT_EQ(progress->finished_files.load(), progress->committed_files.load() + 1);
}

}  // namespace
}  // namespace vossel::commit
