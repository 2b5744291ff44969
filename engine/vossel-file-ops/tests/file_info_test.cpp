// Describing paths of a committed working copy through `vossel::file::info`,
// and the two size walks over the same trees.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "call_context.hpp"
#include "info_instance.hpp"
#include "state_test_support.hpp"
#include "tree_builder.hpp"
#include "vossel/file_calls/info_call.hpp"
#include "vossel/file_ops/file_info.hpp"
#include "vossel/repository/anchors.hpp"
#include "vossel/repository/call_scope.hpp"
#include "vossel/working_copy/fs/filesystem_provider.hpp"
#include "vossel/service_client/testing/fake_revision_service.hpp"
#include "vossel/state/block_format.hpp"
#include "vossel/state/path_lookup.hpp"

namespace vossel::file_ops {
namespace {

using test::CallOutcome;

// Fixture whose working copy starts with one commit of four files: a.txt (5 bytes), dir/b.txt (4),
// dir/sub/c.txt (7) and keep.log (8). The size sums in the tests below are built from these
// lengths, so changing a text here changes the expected numbers there.
class FileInfoTest : public test::CommittedInstance {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs on a working copy
    // that was not created.
    ASSERT_TRUE(instance.created());
    put("a.txt", "hello");
    put("dir/b.txt", "bee!");
    put("dir/sub/c.txt", "ccccccc");
    put("keep.log", "log text");
    // The address of this commit is kept because tests name it in hex and give it to the fake
    // server as its branch head.
    revision = commit_all("first");
  }

  // Runs one info call to its end and returns its code, message, frames and events. An empty
  // revision_text means no revision is named, in which case the staged state is described; an
  // empty connect leaves the call without a connector.
  CallOutcome info(std::vector<std::string> paths, bool local, bool filtered, std::string revision_text = "",
                   branch::RepositoryHandle::RemoteConnector connect = {}) {
    VosselFileInfoArgs args;
    // Paths go in as absolute ones. The empty string stands for the root and is passed as work()
    // itself, because joining an empty path would append a trailing separator.
    for (auto& p : paths) args.paths.push_back(p.empty() ? work().string() : (work() / p).string());
    args.revision = std::move(revision_text);
    args.local = local;
    args.filtered = filtered;
    return finish(instance.call().run(file::info(work(), std::move(args), std::move(connect))));
  }

  // Finds the first info event whose path equals `path`. Events carry paths relative to the
  // working copy, although info() passes absolute ones. A null result means no event was sent for
  // the path. Look the event up again after the outcome has been reassigned.
  static const FileInfoEvent* event_for(const CallOutcome& outcome, const std::string& path) {
    for (auto* e : payloads<FileInfoEvent>(outcome.events, kFileInfoEventKind))
      if (e->path.view() == path) return e;
    return nullptr;
  }

  // The content address the committed node at `path` holds.
  state::Hash32 node_address(const std::string& path) {
    // Goes through the current anchor state rather than an info event, so tests can compare an
    // event's address with a value obtained another way. The path must exist in that state, since
    // the lookup results are dereferenced unchecked.
    return instance.with_repository<state::Hash32>([&](repository::SharedRepository repo) -> asio::awaitable<state::Hash32> {
      auto anchor = co_await repository::load_current_anchor_state(*repo);
      auto found = co_await state::find_node_by_path(*anchor->current, *repo->access, path, state::LinkOpener{});
      auto node = co_await state::read_state_node(*anchor->current, *repo->access, found->node);
      state::Hash32 out{};
      std::copy_n(node->address.begin(), 32, out.begin());
      co_return out;
    });
  }

  state::Hash32 revision{};
};

// One request with the fields its event must have. The size member is compared for files alone, so
// the 0 in the folder rows is a filler and not an expectation.
struct TrackedCase {
  std::string name;
  std::string path;
  bool local;
  bool filtered;
  bool is_file;
  bool is_directory;
  bool modified;
  bool missing;
  std::uint64_t size;
  std::uint64_t local_size;
  std::uint64_t filtered_size;
};

TEST_F(FileInfoTest, TrackedPathsReportTheirNodeAndTheDisk) {
  put("a.txt", "hello, changed");
  fs::remove(work() / "dir/b.txt");
  const std::vector<TrackedCase> cases{
      {"changed file, no sizes", "a.txt", false, false, true, false, true, false, 5, 14, 0},
      {"changed file, sizes", "a.txt", true, true, true, false, true, false, 5, 14, 5},
      {"unchanged file", "dir/sub/c.txt", true, true, true, false, false, false, 7, 7, 7},
      {"deleted file", "dir/b.txt", true, true, true, false, false, true, 4, 0, 4},
      {"folder: disk and tree differ", "dir", true, true, false, true, false, false, 0, 7, 11},
      {"folder: local size only", "dir", true, false, false, true, false, false, 0, 7, 0},
      {"folder: no sizes", "dir", false, false, false, true, false, false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = info({c.path}, c.local, c.filtered);
    ASSERT_EQ(outcome.code, 0) << outcome.message;
    const FileInfoEvent* e = event_for(outcome, c.path);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->is_file, c.is_file);
    EXPECT_EQ(e->is_directory, c.is_directory);
    EXPECT_EQ(e->modified, c.modified);
    EXPECT_EQ(e->missing, c.missing);
    EXPECT_EQ(e->untracked, 0);
    // The node size of a folder is left unchecked; what a folder holds is covered by the two
    // measured sizes below.
    if (c.is_file) {
      EXPECT_EQ(e->size, c.size);
    }
    EXPECT_EQ(e->local_size, c.local_size);
    EXPECT_EQ(e->filtered_size, c.filtered_size);
  }
}

TEST_F(FileInfoTest, AFileBelowALinkIsDescribedFromTheLinkedStateAndNotMeasured) {
  commit_link_to_file();
  // Seven bytes on disk, the same length as the linked node's size expected below, so size and
  // local_size agree here.
  put("lib/f", "linked!");

  const auto outcome = info({"lib/f"}, true, true);
  ASSERT_EQ(outcome.code, 0) << outcome.message;
  const FileInfoEvent* e = event_for(outcome, "lib/f");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->untracked, 0);
  EXPECT_TRUE(e->is_file);
  EXPECT_FALSE(e->is_directory);
  EXPECT_EQ(e->size, 7u);
  EXPECT_EQ(e->mode, 1);
  EXPECT_EQ(e->local_size, 7u);     // compared with the disk after all
  EXPECT_EQ(e->filtered_size, 0u);  // the parent's tree does not measure it
}

TEST_F(FileInfoTest, AFolderHoldingALinkIsMeasuredThroughTheLinkedState) {
  commit_link_to_file();
  // The rule sits at the root of the parent tree but is expected to hold below the link as well:
  // lib/x.log and lib/sub/z.log must be left out just like keep.log.
  put(".vosselignore", "*.log\n");
  put("lib/f", "linked!");
  put("lib/x.log", "zz");
  put("lib/sub/y.txt", "yyy");
  put("lib/sub/z.log", "zzzz");

  const auto outcome = info({""}, true, false);
  ASSERT_EQ(outcome.code, 0) << outcome.message;
  const FileInfoEvent* e = event_for(outcome, "");
  ASSERT_NE(e, nullptr);
  // a.txt, dir/b.txt, dir/sub/c.txt, .vosselignore, lib/f and lib/sub/y.txt
  EXPECT_EQ(e->local_size, 5u + 4u + 7u + 6u + 7u + 3u);
  auto held = state::test::path_events(outcome.events);
  // Sorted so that the comparison does not depend on the order in which the walk reaches the
  // folders.
  std::ranges::sort(held);
  // keep.log is committed, yet it is held back too: being tracked does not exempt a file from the
  // ignore rules while its node is unchanged.
  const std::vector<std::pair<int, std::string>> expected{{0, "keep.log"}, {0, "lib/sub/z.log"}, {0, "lib/x.log"}};
  EXPECT_EQ(held, expected);
}

TEST_F(FileInfoTest, LocalAddressIsTheNodesForAnUnchangedFileAndTheFilesOwnOtherwise) {
  // Taken before the file changes, and compared with the events of both calls below.
  const auto committed = node_address("a.txt");
  auto outcome = info({"a.txt"}, false, false);
  ASSERT_EQ(outcome.code, 0) << outcome.message;
  ASSERT_NE(event_for(outcome, "a.txt"), nullptr);
  EXPECT_EQ(event_for(outcome, "a.txt")->local_address, committed);
  EXPECT_EQ(event_for(outcome, "a.txt")->address, committed);

  // Eleven bytes in place of five, so both length and content differ from the committed node.
  put("a.txt", "other bytes");
  outcome = info({"a.txt"}, true, false);
  const FileInfoEvent* e = event_for(outcome, "a.txt");
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->modified);
  EXPECT_NE(e->local_address, committed);
  // Differing from the committed address is not enough, as a field left at zero would also differ;
  // the address must really have been filled in.
  EXPECT_NE(e->local_address, state::Hash32{});
  EXPECT_EQ(e->address, committed);  // the node still names the committed content
}

TEST_F(FileInfoTest, RootReportsAnEmptyPathAndTheTreeSize) {
  const auto outcome = info({""}, true, true);
  ASSERT_EQ(outcome.code, 0) << outcome.message;
  const auto events = payloads<FileInfoEvent>(outcome.events, kFileInfoEventKind);
  // A folder gives one event for itself and none for its children.
  ASSERT_EQ(events.size(), 1u);
  // The root's path is expected as a null pointer with length 0, so a reader of the event must go
  // by the length and not rely on a terminated string.
  EXPECT_EQ(events[0]->path.data(), nullptr);
  EXPECT_EQ(events[0]->path.length(), 0u);
  EXPECT_TRUE(events[0]->is_directory);
  EXPECT_EQ(events[0]->local_size, 5u + 4u + 7u + 8u);  // the engine folder is not counted
  EXPECT_EQ(events[0]->filtered_size, 5u + 4u + 7u + 8u);
}

TEST_F(FileInfoTest, UntrackedAndAbsentPaths) {
  put("new.txt", "fresh file");
  put(".vosselignore", "*.tmp\n");
  put("scratch.tmp", "ignored");
  // Both size flags are off, yet the untracked new.txt below still reports its 10 bytes on disk.
  const auto outcome = info({"new.txt", "nowhere.txt", "scratch.tmp"}, false, false);
  ASSERT_EQ(outcome.code, 0) << outcome.message;
  const FileInfoEvent* fresh = event_for(outcome, "new.txt");
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->untracked, 1);
  EXPECT_TRUE(fresh->is_file);
  EXPECT_EQ(fresh->local_size, 10u);
  // A path found neither in the tree nor on disk gets no event, and the call still succeeds for
  // the other paths.
  EXPECT_EQ(event_for(outcome, "nowhere.txt"), nullptr);
  const FileInfoEvent* ignored = event_for(outcome, "scratch.tmp");
  ASSERT_NE(ignored, nullptr);
  // An ignored untracked file keeps its event but with size 0, and its path is reported as held
  // back as well.
  EXPECT_EQ(ignored->local_size, 0u);
  EXPECT_EQ(state::test::path_events(outcome.events),
            (std::vector<std::pair<int, std::string>>{{0, "scratch.tmp"}}));
}

TEST_F(FileInfoTest, IgnoredFilesLeaveTheFolderSizesUnlessTheirNodeChanged) {
  put("keep.log", "changed and staged");
  // Staging has to come before .vosselignore is written. That way the changed keep.log gets into
  // the staged state, and the ignore file itself stays untracked.
  stage_all();
  put("dir/x.log", "twelve bytes");  // untracked and ignored below
  put(".vosselignore", "*.log\n");
  const auto outcome = info({""}, true, true);
  ASSERT_EQ(outcome.code, 0) << outcome.message;
  const auto events = payloads<FileInfoEvent>(outcome.events, kFileInfoEventKind);
  ASSERT_EQ(events.size(), 1u);
  // keep.log is held back by the ignore rules but staged, so it counts; the
  // untracked dir/x.log does not, and is reported.
  EXPECT_EQ(events[0]->local_size, 5u + 4u + 7u + 18u + 6u);  // .vosselignore itself counts on disk
  // 34 bytes against 40 on disk: .vosselignore has no node in the staged state, so its 6 bytes are
  // missing from this walk.
  EXPECT_EQ(events[0]->filtered_size, 5u + 4u + 7u + 18u);
  const auto held = state::test::path_events(outcome.events);
  EXPECT_NE(std::find(held.begin(), held.end(), std::pair<int, std::string>{0, "dir/x.log"}), held.end());
}

TEST_F(FileInfoTest, AnIgnoredFileBackOnDiskAfterAStagedDeleteCountsLocally) {
  fs::remove(work() / "dir/b.txt");
  // The delete is staged while the file is absent; writing it again afterwards leaves a node
  // staged for deletion with a file on disk at the same path.
  stage_all();
  put("dir/b.txt", "back again");
  put(".vosselignore", "b.txt\n");
  const auto outcome = info({"dir"}, true, false);
  ASSERT_EQ(outcome.code, 0) << outcome.message;
  ASSERT_NE(event_for(outcome, "dir"), nullptr);
  // The staged delete is a change of b.txt's node, so the ignored file now
  // on disk counts and is not reported as held back.
  EXPECT_EQ(event_for(outcome, "dir")->local_size, 10u + 7u);
  EXPECT_TRUE(state::test::path_events(outcome.events).empty());
}

TEST_F(FileInfoTest, StagedStateIsDescribedUnlessARevisionIsNamed) {
  put("a.txt", "staged text!");
  stage_all();
  // With no revision named, the staged node is described: size and filtered size are the 12 bytes
  // of the staged text, not the 5 committed ones.
  auto outcome = info({"a.txt"}, false, true);
  ASSERT_EQ(outcome.code, 0) << outcome.message;
  ASSERT_NE(event_for(outcome, "a.txt"), nullptr);
  EXPECT_EQ(event_for(outcome, "a.txt")->size, 12u);
  EXPECT_EQ(event_for(outcome, "a.txt")->filtered_size, 12u);

  // Three spellings of the same commit: its number, the newest one, and its full address in hex.
  // All must lead past the staged state to the 5-byte file.
  for (const std::string& named : std::vector<std::string>{"1", "latest", state::hex_lower(revision)}) {
    SCOPED_TRACE(named);
    outcome = info({"a.txt"}, false, true, named);
    ASSERT_EQ(outcome.code, 0) << outcome.message;
    ASSERT_NE(event_for(outcome, "a.txt"), nullptr);
    EXPECT_EQ(event_for(outcome, "a.txt")->size, 5u);
    // Measured against the named revision, the 12 bytes on disk are a change, although they match
    // what is staged.
    EXPECT_TRUE(event_for(outcome, "a.txt")->modified);
  }
}

TEST_F(FileInfoTest, StagedDeletesLeaveTheFilteredSize) {
  fs::remove(work() / "dir/b.txt");
  stage_all();
  const auto outcome = info({"dir"}, true, true);
  ASSERT_EQ(outcome.code, 0) << outcome.message;
  ASSERT_NE(event_for(outcome, "dir"), nullptr);
  // Only dir/sub/c.txt (7) is left: the tree walk drops b.txt because of its staged delete, the
  // disk walk because the file is gone.
  EXPECT_EQ(event_for(outcome, "dir")->filtered_size, 7u);
  EXPECT_EQ(event_for(outcome, "dir")->local_size, 7u);
}

TEST_F(FileInfoTest, NamedRevisionsThroughTheRevisionService) {
  put("a.txt", "second text");
  // Moves the local head past the server's. a.txt now has 11 bytes locally and 5 in the revision
  // the server knows, so the size tells which head was chosen.
  const state::Hash32 second = commit_all("second");
  auto server = std::make_shared<service_client::testing::FakeRevisionService>();
  server->set_branch(sync::test::LocalInstance::kBranch, revision);  // the server knows the first only
  // The connector hands out the same fake on each connection, so what a case sets on the server
  // beforehand applies to the call that connects later.
  auto connect = [server]()
      -> asio::awaitable<service_client::TransportResult<std::shared_ptr<service_client::RemoteConnection>>> {
    co_return std::static_pointer_cast<service_client::RemoteConnection>(server);
  };
  struct Case {
    std::string name;
    bool remote_only;
    std::optional<error_set::TransportError> failure;
    std::uint64_t size;     // of a.txt in the described revision; 0: the call fails
    std::string message;
  };
  // Without remote_only the newer local head wins (11 bytes); with it the server's head is
  // described (5 bytes). A branch the server does not know ends as a revision that was not found,
  // while the two refusals keep their own messages.
  const std::vector<Case> cases{
      {"local head ahead", false, std::nullopt, 11, ""},
      {"remote only: the server's head", true, std::nullopt, 5, ""},
      {"not authenticated", true, error_set::TransportError::make(error_set::NotAuthenticated{}), 0,
       "Not authenticated"},
      {"not authorized", true, error_set::TransportError::make(error_set::NotAuthorized{}), 0, "Not authorized"},
      {"branch unknown to the server", true, error_set::TransportError::make(error_set::NotFound{}), 0,
       "revision not found: latest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Server and call context are shared by the cases, so both settings are written anew before
    // each call, including the empty failure.
    server->fail_branch_get(c.failure);
    instance.call().context->remote_only = c.remote_only;
    const auto outcome = info({"a.txt"}, false, false, "latest", connect);
    // Zero can mark a failing case because a.txt is not empty in either revision.
    if (c.size == 0) {
      EXPECT_NE(outcome.code, 0);
      EXPECT_NE(outcome.message.find(c.message), std::string::npos) << outcome.message;
      continue;
    }
    ASSERT_EQ(outcome.code, 0) << outcome.message;
    ASSERT_NE(event_for(outcome, "a.txt"), nullptr);
    EXPECT_EQ(event_for(outcome, "a.txt")->size, c.size);
  }
  EXPECT_NE(second, state::Hash32{});
}

struct FailureCase {
  std::string name;
  std::vector<std::string> paths;
  std::string revision;
  std::string message;
};

// A local file is named by its content only at a path the working copy may
// hold: a refused name is never looked at on disk.
TEST_F(FileInfoTest, ALocalFileAtARefusedPathIsNotNamed) {
  struct Case {
    const char* path;
    bool on_disk;  // engine folders are left alone
  };
  // The first four names are written to disk, so their refusal cannot come from a missing file.
  // The two engine paths are never created.
  for (const Case c : {Case{"name.", true}, Case{"dir/trailing ", true}, Case{"colon:", true},
                       Case{"a:$data", true}, Case{".vossel/config.toml", false}, Case{"sub/.kvt", false}}) {
    SCOPED_TRACE(c.path);
    if (c.on_disk) put(c.path, "on disk");
    // Calls describe_local_file directly with hand-made inputs, so the refusal is tested in that
    // step itself and not in the path checks of a whole info call.
    auto described = instance.with_repository<InfoResult<std::pair<std::uint8_t, state::Hash32>>>(
        [&](repository::SharedRepository repo) -> asio::awaitable<InfoResult<std::pair<std::uint8_t, state::Hash32>>> {
          InfoPathInputs inputs;
          inputs.path = working_copy::VosselPath::from_display(c.path);
          inputs.operation = working_copy::FilesystemOperation::native(work().string());
          inputs.repository = repo;
          inputs.probe = std::make_shared<state_data::FileProbe>();
          working_copy::PathMetadata local;
          local.kind = working_copy::PathKind::File;
          // The length of the text written above; against the node's size of 1 the file counts as
          // changed, which sends the code on to name its content.
          local.size = 7;
          state::Node node;
          node.flags = state::node_flags::File;
          node.size = 1;  // another size: changed without reading
          co_return co_await describe_local_file(inputs, local, node);
        });
    ASSERT_FALSE(described.has_value());
    EXPECT_TRUE(described.error().is<error_set::InvalidPath>()) << described.error().display();
    std::vector<std::string> frames;
    for (const auto& frame : described.error().trace().locations)
      if (frame.context) frames.emplace_back(*frame.context);
    // Frames run from the inside out: first the step that refused the path, then the one that
    // wanted the content. Frames without a context are skipped above.
    EXPECT_EQ(frames, (std::vector<std::string>{"placing a path below the filesystem root",
                                                std::string("naming the content of local file ") + c.path}));
  }
}

TEST_F(FileInfoTest, RefusedCallsSendNothing) {
  // The first case puts a good path before the refused one. As no event may be sent at all, a.txt
  // must not be reported before the whole list has been accepted.
  const std::vector<FailureCase> cases{
      {"engine folder", {"a.txt", ".vossel"}, "", "invalid path: .vossel"},
      {"old engine folder", {".kvt/x"}, "", "invalid path: .kvt/x"},
      {"unknown revision", {"a.txt"}, "99", "revision not found: 99"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = info(c.paths, true, true, c.revision);
    EXPECT_NE(outcome.code, 0);
    EXPECT_NE(outcome.message.find(c.message), std::string::npos) << outcome.message;
    EXPECT_TRUE(payloads<FileInfoEvent>(outcome.events, kFileInfoEventKind).empty());
  }
}

// A revision nobody knows is reported as not found, with the frames of the
// lookup that gave up and the step that asked for it after them.
TEST_F(FileInfoTest, UnknownRevisionKeepsTheLookupFrames) {
  const auto outcome = info({"a.txt"}, true, true, "99");
  EXPECT_NE(outcome.code, 0);
  EXPECT_NE(outcome.message.find("revision not found: 99"), std::string::npos) << outcome.message;
  // Finds the frame of the step that asked for the revision, by its ending.
  const auto step = std::find_if(outcome.frames.begin(), outcome.frames.end(),
                                 [](const std::string& f) { return f.ends_with(":resolving the revision"); });
  ASSERT_NE(step, outcome.frames.end());
  // The search stops at that step, so a lookup frame recorded after it would not satisfy the
  // check.
  EXPECT_TRUE(std::any_of(outcome.frames.begin(), step, [](const std::string& f) {
    return f.find("vossel-history/src/revision/") != std::string::npos;
  }));
}

TEST_F(FileInfoTest, RelativePathsNameEntriesOfTheWorkingTree) {
  VosselFileInfoArgs args;
  // Passed as it is instead of through info(), which would join it to work() and make it absolute.
  args.paths = {"dir/sub/c.txt"};
  const auto outcome = finish(instance.call().run(file::info(work(), std::move(args))));
  ASSERT_EQ(outcome.code, 0) << outcome.message;
  ASSERT_NE(event_for(outcome, "dir/sub/c.txt"), nullptr);
  EXPECT_EQ(event_for(outcome, "dir/sub/c.txt")->size, 7u);
}

TEST_F(FileInfoTest, EmptyPathListSucceedsWithoutEvents) {
  const auto outcome = info({}, true, true);
  EXPECT_EQ(outcome.code, 0) << outcome.message;
  EXPECT_TRUE(payloads<FileInfoEvent>(outcome.events, kFileInfoEventKind).empty());
}

// A tree stored only on the remote whose one file-metadata record lies in
// its second block: describing f0 (first block) never reads that block, so
// only the caching of the measured tree brings it into the local store.
TEST_F(FileInfoTest, AFilteredMeasurementFirstCachesTheMeasuredTree) {
  vossel::testing::TempDir stores;
  auto remote_store = state::test::open_store(stores / "remote");
  auto remote_side = state::local_store_access(remote_store, state::test::kRepository);
  // Builds the tree straight in the remote store and returns its address. The lambda captures
  // nothing and gets the access by reference; remote_side outlives the run.
  const state::Hash32 address = state::test::run_on_pool([](const state::StoreAccess& a) -> asio::awaitable<state::Hash32> {
    auto s = std::make_shared<state::State>(state::StateHeader{}, state::Hash32{}, false);
    // Enough children of the root that the tree has a file-metadata block at index 1, while f0
    // belongs to the one at index 0.
    for (int i = 0; i < 600; ++i) {
      auto adding = state::test::add_node(*s, a, "f" + std::to_string(i), state::ROOT_NODE, true);
      // EXPECT and not ASSERT, because gtest's fatal assertions use a plain return, which a
      // coroutine does not allow.
      EXPECT_TRUE(co_await std::move(adding));
    }
    auto block = (co_await state::get_file_metadata_block(*s, a, 1)).value();
    {
      // The block's lock is held in a scope of its own and released before the coroutine awaits
      // storing the state.
      std::unique_lock guard(block->lock);
      state::NodeFileMetadata record;
      record.metadata[0] = 9;
      block->image.set_record(3, record);
      // The record is set directly in the block's image, so the bookkeeping for a changed block is
      // done by hand: dirty mark, change counter, queued flag, an entry under index 1 in the dirty
      // list, and the dirty mark on the state.
      block->dirty = true;
      ++block->change_counter;
    }
    block->queued = true;
    {
      std::unique_lock table(s->table_lock);
      s->table.dirty_metadata.push_back({block, 1});
    }
    s->mark_dirty();
    co_return (co_await state::store_state(*s, a)).value();
  }(*remote_side));
  // Reads the block list back from the stored tree to learn the address of the second block. A
  // list with fewer than two entries gives a zero address, which the assertion below rejects
  // before any case runs.
  const state::Hash32 second_block = state::test::run_on_pool(
      [](const state::StoreAccess& a, state::Hash32 at) -> asio::awaitable<state::Hash32> {
        auto s = (co_await state::open_state_header(a, at)).value();
        auto tree = (co_await state::load_state_tree_header(*s, a)).value();
        auto list = (co_await state::poll_read_immutable_data(a, tree.file_metadata_block_list, std::nullopt)).value();
        const auto blocks = state::decode_block_list(list, 0);
        co_return blocks.size() > 1 ? blocks[1] : state::Hash32{};
      }(*remote_side, address));
  ASSERT_NE(second_block, state::Hash32{});

  struct Case {
    const char* name;
    bool local;
    bool filtered;
    bool cached;
  };
  int round = 0;
  // Caching follows the filtered flag alone: asking just for the local size must leave the block
  // on the remote.
  for (const Case c : {Case{"no sizes", false, false, false}, Case{"local size only", true, false, false},
                       Case{"filtered size", false, true, true}, Case{"both sizes", true, true, true}}) {
    SCOPED_TRACE(c.name);
    // A new local store for each case; with a shared one, a block cached by an earlier case would
    // be found in a later one.
    auto local_store = state::test::open_store(stores / ("local" + std::to_string(round++)));
    auto access = std::make_shared<state::StoreAccess>();
    access->store = local_store;
    access->repository_id = state::test::kRepository;
    // The fake remote serves from the store filled above, so reads that miss the empty local store
    // can still succeed.
    access->connection = std::make_shared<state::test::FakeRemote>(remote_store);
    access->read_options = state::make_store_read_options({});
    struct Described {
      std::string error;
      std::vector<storage::EngineEvent> events;
    };
    const auto described = instance.with_repository<Described>(
        [&](repository::SharedRepository repo) -> asio::awaitable<Described> {
          // A copy of the instance's repository with only its access replaced: nodes come from the
          // remote tree, the rest still belongs to the real working copy.
          auto remote_repo = std::make_shared<repository::Repository>(*repo);
          remote_repo->access = access;
          InfoPathInputs inputs;
          inputs.path = working_copy::VosselPath::from_display("f0");
          inputs.operation = working_copy::FilesystemOperation::native(work().string());
          inputs.repository = remote_repo;
          inputs.described = (co_await state::open_state_header(*access, address)).value();
          inputs.measured = MeasuredTree{inputs.described};
          inputs.local = c.local;
          inputs.filtered = c.filtered;
          inputs.probe = std::make_shared<state_data::FileProbe>();
          auto describing = describe_info_path(std::move(inputs));
          auto outcome = co_await std::move(describing);
          co_return Described{outcome ? "" : outcome.error().display(), instance.call().events()};
        });
    ASSERT_EQ(described.error, "");
    const auto events = payloads<FileInfoEvent>(described.events, kFileInfoEventKind);
    ASSERT_EQ(events.size(), 1u);
    // f0 exists in the tree but was never written to the working copy.
    EXPECT_TRUE(events[0]->missing);
    const auto local_only = state::local_store_access(local_store, state::test::kRepository);
    // This read uses an access over the local store alone, so it succeeds just when the call has
    // brought the block in.
    EXPECT_EQ(state::test::run_on_pool(state::poll_read_immutable_data(*local_only, second_block, std::nullopt))
                  .has_value(),
              c.cached);
  }
}

// The walks on their own, over the committed tree.
class SizeWalkTest : public FileInfoTest {
 protected:
  // Runs the disk walk with a given budget of task permits inside a filesystem operation of its
  // own. A failure is recorded as a test failure and returned as 0, so an expected 0 cannot hide
  // an error.
  std::uint64_t local_size(const std::string& path, bool local, std::shared_ptr<state::SubtreeTaskBudget> permits) {
    auto size = instance.with_repository<InfoResult<std::uint64_t>>(
        [&](repository::SharedRepository repo) -> asio::awaitable<InfoResult<std::uint64_t>> {
          auto started = co_await working_copy::start_filesystem_operation(*repo->record->provider);
          auto value = path::vossel_path_value_from_str(path);
          auto size = co_await calculate_local_size(value, *started, repo, std::nullopt,
                                                    parent_filter_position(*repo, value), local, permits);
          (void)co_await working_copy::finish_filesystem_operation(*started);
          co_return size;
        });
    EXPECT_TRUE(size) << size.error().display();
    return size.value_or(0);
  }
};

TEST_F(SizeWalkTest, LocalSizeIsTheSameWithoutFreePermits) {
  // Six folders with one file each, of 10 to 15 bytes, 75 in all; they give the walk several
  // subtrees to compete for permits.
  for (int i = 0; i < 6; ++i) put("wide/d" + std::to_string(i) + "/f.bin", std::string(10 + i, 'x'));
  const std::uint64_t expected = 10 + 11 + 12 + 13 + 14 + 15;
  EXPECT_EQ(local_size("wide", true, state::SubtreeTaskBudget::create(1000)), expected);
  EXPECT_EQ(local_size("wide", true, state::SubtreeTaskBudget::create(1)), expected);
  // With no permit to be had the walk must still visit all six folders and reach the same sum.
  EXPECT_EQ(local_size("wide", true, state::SubtreeTaskBudget::create(0)), expected);
  EXPECT_EQ(local_size("wide", false, state::SubtreeTaskBudget::create(0)), 0u);
  // A path that is not on disk measures 0 and is not an error.
  EXPECT_EQ(local_size("not-there", true, state::SubtreeTaskBudget::create(4)), 0u);
}

TEST(RepositoryFolderName, OnlyTheTopLevelEngineFolderMatches) {
  // The accepted spellings follow Windows file naming, where case is ignored, trailing dots and
  // spaces are dropped, a colon starts a stream name and a short name ends in a tilde and digits.
  // "vossel~" lacks the digits, and names containing a slash are not top-level.
  const std::vector<std::pair<std::string, bool>> cases{
      {".vossel", true},  {".VOSSEL", true},     {".kvt", true},      {".Kvt. .", true},  {".vossel:x", true},
      {"vossel~1", true}, {"KVT~12 ", true},     {"vossel~", false},  {".vossels", false}, {"a/.vossel", false},
      {".vossel/x", false}, {"vossel", false},   {"", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_repository_folder_name(text), expected) << text;
}

}  // namespace
}  // namespace vossel::file_ops

namespace vossel::file_ops {
namespace {

namespace flags = state::node_flags;

// The filtered size walk over a tree built in memory: dir holds a.bin (10),
// b.log (20, staged), c.log (30), d.bin (40, staged for deletion) and the
// empty folder e; "*.log" is ignored.
class FilteredSizeTest : public test::CommittedInstance {
 protected:
  // Result of one walk: size on success, error text on failure, and in both cases the paths
  // reported as held back.
  struct Walked {
    std::optional<std::uint64_t> size;
    std::string error;
    std::vector<std::pair<int, std::string>> held;
  };

  void SetUp() override {
    ASSERT_TRUE(instance.created());
    // Only the ignore file is written. The tree's files never exist on disk, so the sizes can come
    // from nothing but the nodes.
    put(".vosselignore", "*.log\n");
  }

  // Walks `path` with `walk_flags`; `corrupt` gives c.log the root as parent.
  Walked walk(const std::string& path, std::uint16_t walk_flags, bool filtered = true, bool corrupt = false) {
    // Builds a new tree for each walk, so the corruption made in one cannot reach another.
    return instance.with_repository<Walked>([&](repository::SharedRepository repo) -> asio::awaitable<Walked> {
      auto tree = std::make_shared<state::State>(state::StateHeader{}, state::Hash32{}, false);
      auto& access = *repo->access;
      // The name is taken by value and so lives in the coroutine's frame while the node is being
      // attached.
      auto add = [&](state::NodeId parent, std::string name, std::uint16_t node_flags,
                     std::uint64_t size) -> asio::awaitable<state::NodeId> {
        state::Node record;
        record.flags = node_flags;
        record.size = size;
        record.name_hash = state::hash_node_name(name);
        auto id = co_await state::attach_child_node(*tree, access, parent, record, name);
        EXPECT_TRUE(id.has_value());
        co_return id.value_or(state::INVALID_NODE);
      };
      // A node without the File flag is a folder; its size stays 0.
      const auto dir = co_await add(state::ROOT_NODE, "dir", 0, 0);
      co_await add(dir, "a.bin", flags::File, 10);
      co_await add(dir, "b.log", flags::File | flags::StagedModify, 20);
      const auto c = co_await add(dir, "c.log", flags::File, 30);
      co_await add(dir, "d.bin", flags::File | flags::StagedDelete, 40);
      co_await add(dir, "e", 0, 0);
      if (corrupt) {
        // Rewrites the parent in place, under the block's lock, after the node was attached: dir
        // still lists c.log as a child, but c.log names the root as its parent.
        auto block = co_await state::get_state_node_block(*tree, access, state::block_index_of(c));
        std::unique_lock guard((*block)->lock);
        state::Node record = (*block)->content.image.node(state::slot_of(c));
        record.parent = state::ROOT_NODE;
        (*block)->content.image.set_node(state::slot_of(c), record);
      }
      auto found = co_await state::find_node_by_path(*tree, access, path, state::LinkOpener{});
      auto node = co_await state::read_state_node(*tree, access, found->node);
      const auto value = path::vossel_path_value_from_str(path);
      // The call is made before the await: g++ 12 destroys temporaries of
      // an awaited expression twice.
      auto sizing = calculate_filtered_size(*node, found->node, value, MeasuredTree{tree}, repo, walk_flags,
                                            parent_filter_position(*repo, value), filtered);
      auto size = co_await std::move(sizing);
      Walked out;
      if (size) out.size = *size;
      else out.error = size.error().display() + " / " + size.error().debug();
      out.held = state::test::path_events(instance.call().events());
      co_return out;
    });
  }
};

struct FilteredCase {
  std::string name;
  std::string path;
  std::uint16_t walk_flags;
  bool filtered;
  std::uint64_t size;
  std::vector<std::pair<int, std::string>> held;
};

TEST_F(FilteredSizeTest, CountsAdmittedAndChangedFileNodes) {
  // On dir, 0x0B gives a.bin 10 + staged b.log 20 = 30. Without the 0x08 bit, b.log is held back
  // too and 10 remains. With 0x02 alone nothing is ignored: 10 + 20 + 30 = 60. The staged delete
  // d.bin (40) counts in none of them and is not reported as held back.
  const std::vector<FilteredCase> cases{
      {"changed nodes pass the ignore set", "dir", 0x0B, true, 30, {{0, "dir/c.log"}}},
      {"ignore and view sets", "dir", 0x03, true, 10, {{0, "dir/b.log"}, {0, "dir/c.log"}}},
      {"view set only", "dir", 0x02, true, 60, {}},
      {"not asked", "dir", 0x0B, false, 0, {}},
      {"a file node", "dir/a.bin", 0x03, true, 10, {}},
      {"an ignored unchanged file", "dir/c.log", 0x0B, true, 0, {{0, "dir/c.log"}}},
      {"an ignored changed file", "dir/b.log", 0x0B, true, 20, {}},
      {"a staged delete", "dir/d.bin", 0x03, true, 0, {}},
      {"a folder without children", "dir/e", 0x03, true, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Walked walked = walk(c.path, c.walk_flags, c.filtered);
    ASSERT_TRUE(walked.size) << walked.error;
    EXPECT_EQ(*walked.size, c.size);
    auto held = walked.held;
    // The held lists in the cases are written in sorted order to match this.
    std::ranges::sort(held);
    EXPECT_EQ(held, c.held);
  }
}

TEST_F(FilteredSizeTest, AChildOfAnotherParentFailsTheWalk) {
  // Flags 0x02 leave the ignore set out, so c.log is not held back as an ignored file and its
  // wrong parent comes to light.
  const Walked walked = walk("dir", 0x02, true, true);
  EXPECT_FALSE(walked.size);
  EXPECT_NE(walked.error.find("invalid node hierarchy"), std::string::npos) << walked.error;
}

TEST_F(SizeWalkTest, AnUnusableEntryFailsTheInfoCall) {
  // The byte 0xff cannot occur in UTF-8. The entry lies one level below the folder asked for, so
  // the walk has to come across it, and the whole call must fail instead of passing over it.
  put("dir/sub/" + std::string("bad\xff"), "x");
  const auto outcome = info({"dir"}, true, false);
  EXPECT_NE(outcome.code, 0);
  EXPECT_NE(outcome.message.find("not text"), std::string::npos) << outcome.message;
}

}  // namespace
}  // namespace vossel::file_ops
