// Realizing change lists between real states into a real working folder,
// with contents from a real store and staging into a real state.

#include "vossel/realize/realize_changes.hpp"

#include <unistd.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <exception>

#include <cstdio>
#include <map>
#include <optional>

#include "realize_fixture.hpp"
#include "realize_test_trees.hpp"
#include "vossel/storage/integrity_errors.hpp"
#include "vossel/realize/realize_link.hpp"
#include "vossel/state/link_list.hpp"
#include "vossel/mutable_store/local_mutable_store.hpp"
#include "vossel/state/modified_time_records.hpp"
#include "vossel/state/modified_time_table.hpp"
#include "vossel/state/node_name.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/testing/await.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::realize {
namespace {

using namespace state;
using working_copy::test::tree_listing;
using vossel::testing::read_file;
using vossel::testing::write_file;
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// The log captures below listen to this target, so it has to equal the one the realization logs
// under; otherwise they would stay empty.
constexpr const char* kTarget = "vossel_revision::fs::realize";

// The helpers turn short descriptions into changes with real nodes and stored content, and
// realize() runs them. The options are a member, so what a test sets for one case stays in force
// for its next cases until it is set again.
class RealizeChangesTest : public test::RealizeFixture {
 protected:
  // The two sides' states: only their nodes are read, so they are flat.
  SharedState before = std::make_shared<State>(StateHeader{}, Hash32{}, false);
  SharedState after = std::make_shared<State>(StateHeader{}, Hash32{}, false);
  SharedChangeRepository repository = std::make_shared<ChangeRepository>(ChangeRepository{access});

  NodeChangeState side(const SharedState& s, const std::string& path, std::uint16_t flags,
                       std::optional<std::string> content = std::nullopt, std::uint16_t mode = 0) {
    NodeChangeState out;
    out.mapping.repository = repository;
    out.mapping.state = s;
    out.mapping.path = PathValue::from_display(path);
    out.flags = flags;
    out.mode = mode;
    Node record;
    record.flags = flags;
    record.mode = mode;
    record.name_hash = hash_node_name(path);
    if (content) {
      out.address = put(*content);
      record.address = out.address;
      record.size = content->size();
    }
    // Each node hangs directly below the root under a made-up name, n1, n2 and so on, while the
    // real path is kept in the mapping. So a/b.txt needs no node for a, and one path can be used
    // in many changes without a clash of names.
    auto id = run(attach_child_node(*s, *access, ROOT_NODE, record, "n" + std::to_string(++nodes_made)));
    EXPECT_TRUE(id) << id.error().display();
    // An ASSERT cannot be used in a function that returns a value, so a failed attach is reported
    // by the EXPECT above and the side goes on with INVALID_NODE.
    out.mapping.node = id.value_or(INVALID_NODE);
    return out;
  }
  // A deleted file (with content) or folder (without).
  NodeChange deletion(const std::string& path, std::optional<std::string> content = std::nullopt,
                      std::uint16_t flags = 0) {
    NodeChange c;
    c.action = change_action::Delete;
    // Content decides the kind: with it the node is a file and the flags argument is ignored;
    // without it the flags count, 0 for a folder and Link for a link. The to side stays at its
    // defaults.
    c.from = side(before, path, content ? node_flags::File : flags, content);
    return c;
  }
  NodeChange addition(const std::string& path, std::optional<std::string> content = std::nullopt,
                      std::uint16_t mode = 0) {
    NodeChange c;
    c.action = change_action::Add;
    // The mirror of deletion(): the node goes into the after state and from stays at its defaults.
    c.to = side(after, path, content ? node_flags::File : 0, content, mode);
    return c;
  }
  NodeChange move(const std::string& from, const std::string& old_content, const std::string& to,
                  const std::string& new_content, std::uint16_t mode = 0) {
    NodeChange c;
    c.action = change_action::Move;
    c.from = side(before, from, node_flags::File, old_content);
    // The mode applies to the new side alone, so a non-zero one makes the move a change of mode as
    // well.
    c.to = side(after, to, node_flags::File, new_content, mode);
    return c;
  }

  // A file whose content changes in place.
  NodeChange modification(const std::string& path, const std::string& old_content, const std::string& new_content) {
    NodeChange c;
    c.action = change_action::Keep;
    // The action says that the path stays, and the Modify flag says that the content differs.
    c.flags = change_flags::Modify;
    c.from = side(before, path, node_flags::File, old_content);
    c.to = side(after, path, node_flags::File, new_content);
    return c;
  }

  // Replaces what the store holds under `address` with other bytes of the
  // same length, as a damaged disk would.
  void damage(const NodeAddress& address, std::string other) {
    // An address is 48 bytes, a 32-byte hash followed by a 16-byte tail. It is reused for the
    // other bytes, so what a reader finds there no longer fits the hash it asked for.
    storage::Address at;
    std::memcpy(at.hash.data(), address.data(), 32);
    std::memcpy(at.tail.data(), address.data() + 32, 16);
    const auto size = static_cast<std::uint32_t>(other.size());
    std::vector<std::uint8_t> bytes(other.begin(), other.end());
    auto put = run(content_store->put_fragment(kPartition, at, storage::Fragment{0, size, size}, std::move(bytes), true));
    ASSERT_TRUE(put) << put.error().display();
    ASSERT_TRUE(run(content_store->flush_store(1, 0)));
  }

  RealizeResult<void> realize(ChangeList changes) {
    // These four are filled in on each call because tests replace the progress and the filter
    // between runs. Settings such as force, links and stage_target are left as the test made them.
    options.operation = working_copy::FilesystemOperation::native(work().string());
    options.store = read_context();
    options.filter = filter_ptr;
    options.progress = progress;
    return call.run(realize_changes_to_disk(options, std::make_shared<const ChangeList>(std::move(changes))));
  }

  void make_files(const std::map<std::string, std::string>& files) {
    for (const auto& [path, content] : files) {
      fs::create_directories((work() / path).parent_path());
      write_file(work() / path, content);
    }
  }

  // It refers to the fixture's state, tally and touched list, and takes effect only where a test
  // points options.stage_target at it.
  stage::RestoreTarget stage_target{*state, *access, nullptr, LinkOpener{}, tally, &touched};
  // Retries without waiting: the policy's count is what matters here.
  ChangesRealization options = [] {
    ChangesRealization o;
    o.removal_retry = {.current_delay_ms = 0, .max_delay_ms = 0, .attempt = 0, .max_attempts = 10, .jitter = 0.5f};
    return o;
  }();
  int nodes_made = 0;
};

TEST_F(RealizeChangesTest, AnEmptyListStillReportsAndSucceeds) {
  vossel::testing::LogCapture log(base::kLogInfo, kTarget);
  auto r = realize({});
  ASSERT_TRUE(r) << r.error().display();
  Strings messages;
  for (const auto& line : log.lines()) messages.push_back(line.message);
  // Both phases log their end even with nothing to do, in this order: deletions first, then
  // modifications and additions.
  EXPECT_EQ(messages, (Strings{"Realize 0 changes", "Deleted paths realized", "Modified/added paths realized"}));
  EXPECT_TRUE(progress->producer_finished.load());
  std::size_t reports = 0;
  for (const auto& e : call.events())
    if (e.payload_as<storage::RealizeProgressEvent>()) ++reports;
  // A lower bound, so further reports sent while the run is under way do not fail the test.
  EXPECT_GE(reports, 2u);
}

TEST_F(RealizeChangesTest, DeletionsGoDeepestFirstAndKeepWhatIsNotTheirs) {
  struct Deleted {
    std::string path;
    std::optional<std::string> content;  // a file's; none for a folder
  };
  // The disk, the changes in list order, and what must remain and be announced. Folders are listed
  // before their content on purpose: k, k/x, z has to run as z, k/x, k.
  struct Case {
    const char* name;
    std::map<std::string, std::string> disk;
    std::vector<Deleted> deleted;
    Strings left;
    Strings announced;
  } cases[] = {
      {"a file, then its folder", {{"a/b.txt", "x"}}, {{"a", {}}, {"a/b.txt", "x"}}, {}, {"a/b.txt", "a"}},
      {"a folder holding a file nobody deletes stays, the rest goes on",
       {{"k/x", "x"}, {"k/mine", "user"}, {"z", "z"}},
       {{"k", {}}, {"k/x", "x"}, {"z", "z"}},
       {"k", "k/mine"},
       {"z", "k/x"}},
      {"a letter-case variant with the deleted content goes, then its folder",
       {{"Dir/readme.TXT", "hello"}},
       {{"Dir", {}}, {"Dir/README.txt", "hello"}},
       {},
       {"Dir/README.txt", "Dir"}},
      {"a letter-case variant with other content keeps its folder",
       {{"Dir/readme.TXT", "changed"}},
       {{"Dir", {}}, {"Dir/README.txt", "hello"}},
       {"Dir", "Dir/readme.TXT"},
       {"Dir/README.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(work());
    fs::create_directory(work());
    make_files(c.disk);
    // The announcements are compared case by case, so events left from the case before are taken
    // out first.
    call.events();
    progress = std::make_shared<RealizeProgress>();
    ChangeList changes;
    for (const Deleted& d : c.deleted) changes.push_back(deletion(d.path, d.content));
    auto r = realize(std::move(changes));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(tree_listing(work()), c.left);
    // Announcements use the path of the change, not the spelling on disk: the file readme.TXT is
    // announced as Dir/README.txt. A folder that stays is not announced.
    EXPECT_EQ(announced(), c.announced);
    EXPECT_EQ(progress->deletions_total.load(), c.deleted.size());
    // A deletion counts as realized even when its path stays. The second case counts 3, although k
    // remains and only z and k/x are announced.
    EXPECT_EQ(progress->deletions_realized.load(), c.deleted.size());
  }
}

TEST_F(RealizeChangesTest, FoldersOutsideTheViewThatDeletionsEmptiedGoUnlessTheRepositorySkipsThem) {
  // The filter text puts out outside the view. No change below names out or out/sub, so only the
  // extra pass for emptied folders can remove them.
  filter.view = std::move(*filter::parse_path_filter("out\n", "view"));
  filter_ptr = &filter;
  struct Case {
    const char* name;
    std::uint8_t skip;
    bool root_admitted;
    bool folders_go;
  } cases[] = {
      {"the pass runs", 0, true, true},
      {"the repository's option skips it", 1, true, false},
      {"the repository's filter does not admit the root", 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(work());
    fs::create_directory(work());
    make_files({{"out/sub/f", "x"}, {"in/f", "y"}});
    call.events();
    progress = std::make_shared<RealizeProgress>();
    // Either setting has to stop the pass by itself, so the last two cases change one at a time.
    options.skip_emptied_directories = c.skip;
    options.filter_admits_root = c.root_admitted;
    auto r = realize({deletion("out/sub/f", "x"), deletion("in/f", "y")});
    ASSERT_TRUE(r) << r.error().display();
    if (c.folders_go) {
      // The folder in is emptied too but lies inside the view, where a folder without a deletion
      // of its own stays.
      EXPECT_EQ(tree_listing(work()), (Strings{"in"}));
      EXPECT_EQ(announced(), (Strings{"out/sub/f", "in/f", "out/sub", "out"}));
      // Two files and the two folders above out/sub/f make 4. The folders join the total as well
      // as the realized count, so the two still meet at the end.
      EXPECT_EQ(progress->deletions_total.load(), 4u);
      EXPECT_EQ(progress->deletions_realized.load(), 4u);
    } else {
      EXPECT_EQ(tree_listing(work()), (Strings{"in", "out", "out/sub"}));
      EXPECT_EQ(announced(), (Strings{"out/sub/f", "in/f"}));
      EXPECT_EQ(progress->deletions_total.load(), 2u);
    }
  }
}

// A listing entry that cannot be read (here names that are not text) is
// passed over: the letter-case variant after it still goes.
TEST_F(RealizeChangesTest, AnUnreadableEntryDoesNotStopTheLetterCaseCleanup) {
  make_files({{"Dir/readme.TXT", "hello"}});
  // Some before and some after the variant, whatever order the system lists in.
  for (const char* name : {"\xff" "1", "\xfe" "2", "\xfd" "3"}) write_file(work() / "Dir" / name, "not text");
  // Renaming the variant away and back enters it into the folder again after the first names, so
  // that a listing in order of creation meets it between unreadable entries.
  fs::rename(work() / "Dir/readme.TXT", work() / "Dir/readme.tmp");
  // The literals are split because a hex escape takes in every hex digit that follows: without the
  // gap the 4 would become part of the escape.
  for (const char* name : {"\xfc" "4", "\xfb" "5", "\xfa" "6"}) write_file(work() / "Dir" / name, "not text");
  fs::rename(work() / "Dir/readme.tmp", work() / "Dir/readme.TXT");
  for (const char* name : {"\xf9" "7", "\xf8" "8", "\xf7" "9"}) write_file(work() / "Dir" / name, "not text");
  call.events();
  auto r = realize({deletion("Dir"), deletion("Dir/README.txt", "hello")});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_FALSE(fs::exists(work() / "Dir/readme.TXT"));
  // Dir is in the list as well, but the nine unreadable files are still in it, so it is neither
  // removed nor announced.
  EXPECT_TRUE(fs::is_directory(work() / "Dir")) << "the unreadable entries keep their folder";
  EXPECT_EQ(announced(), (Strings{"Dir/README.txt"}));
}

// A removed path's modified-time record is forgotten, under the records'
// own path when the run's paths lie below a folder of theirs, everywhere a
// later lookup looks: a file made again there with the same size and time is
// not trusted by the removed one's record, in this call or a later one.
TEST_F(RealizeChangesTest, ARemovedPathsModifiedTimeRecordIsForgotten) {
  // Both paths have a record in each case, and just one may go. With folder lib the run's f.txt
  // stands for lib/f.txt, so the record named f.txt has to survive.
  struct Case {
    const char* name;
    std::string folder;
    std::string forgotten;
    std::string kept;
  } cases[] = {
      {"the run's paths are the records'", "", "f.txt", "lib/f.txt"},
      {"a linked repository below its link folder", "lib", "lib/f.txt", "f.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(work());
    fs::create_directory(work());
    make_files({{"f.txt", "x"}});
    ModifiedTimeRepository times;
    times.table = std::make_shared<ModifiedTimeTable>(dir / "records", false);
    times.table->record_modified_times(std::vector<ModifiedTimeRecord>{{modified_time_cache_key("f.txt"), 1234},
                                                                      {modified_time_cache_key("lib/f.txt"), 1234}});
    auto opened = vossel::testing::run_await(mutable_store::open_local_mutable_store(mutable_store::MutableStoreOptions{}));
    ASSERT_TRUE(opened);
    times.store = opened->store;
    times.partition = Partition{3, 3};
    times.cache = std::make_shared<RecordsCache>();
    // The same two records go into the mutable store as well as the table, because a lookup can be
    // answered from either; forgetting in one place alone would let the old time return.
    RecordsStore seed;
    for (const char* p : {"f.txt", "lib/f.txt"}) seed.push_store_write(modified_time_store_key(times.partition, p), 1234);
    seed.set_clock_wait(false);
    vossel::testing::run_await(store_modified_time_records(times, seed));
    options.modified_times = &times;
    options.modified_times_folder = c.folder;
    auto r = realize({deletion("f.txt", "x")});
    // The pointer refers to a local of this loop, so it is taken back before an ASSERT can leave
    // the test.
    options.modified_times = nullptr;
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_FALSE(fs::exists(work() / "f.txt"));
    EXPECT_EQ(times.table->get_modified_time(modified_time_cache_key(c.forgotten)).value, std::nullopt);
    EXPECT_EQ(times.table->get_modified_time(modified_time_cache_key(c.kept)).value, std::optional<std::uint64_t>(1234));
    auto lookup = [&](const std::string& p) {
      return vossel::testing::run_await(load_modified_time_record(times, path::vossel_path_value_from_str(p)));
    };
    EXPECT_EQ(lookup(c.forgotten), std::nullopt) << "this call";
    // A new cache drops what this call remembered, so the next lookups depend on what the run left
    // in the table and the store.
    times.cache = std::make_shared<RecordsCache>();
    EXPECT_EQ(lookup(c.forgotten), std::nullopt) << "a later call";
    EXPECT_EQ(lookup(c.kept), std::optional<std::uint64_t>(1234));
  }
}

TEST_F(RealizeChangesTest, AFolderLeftByAMoveGoesAfterItUnlessTheRealizerFailed) {
  for (const bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "with a failing item" : "all realized");
    fs::remove_all(work());
    fs::create_directory(work());
    make_files({{"old/f", "moved"}});
    // The change for blocked asks for a folder at a name that a file already holds, which makes
    // that one item fail.
    if (failing) write_file(work() / "blocked", "a file where a folder should be");
    call.events();
    ChangeList changes;
    if (failing) changes.push_back(addition("blocked"));
    changes.push_back(addition("new"));
    changes.push_back(move("old/f", "moved", "new/f", "moved"));
    // The folder old is listed ahead of the last addition but still holds f until the move has
    // run. Its removal therefore waits for the whole list, and old is announced last.
    changes.push_back(deletion("old"));
    changes.push_back(addition("new/later", "later"));
    auto r = realize(std::move(changes));
    // These hold in both cases: items after the failing one are still realized, and the error is
    // returned at the end.
    EXPECT_EQ(read_file(work() / "new/f"), "moved");
    EXPECT_EQ(read_file(work() / "new/later"), "later");
    if (failing) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), "Failed to create directory blocked");
      // The move has emptied old by now, yet after a failure the folders waiting for removal are
      // left in place.
      EXPECT_TRUE(fs::is_directory(work() / "old"));
    } else {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(tree_listing(work()), (Strings{"new", "new/f", "new/later"}));
      EXPECT_EQ(announced(), (Strings{"new", "new/f", "new/later", "old"}));
    }
  }
}

TEST_F(RealizeChangesTest, APathThatWillNotGoIsRetriedThenFails) {
  make_files({{"ro/f", "x"}, {"ro/lnk/inner", "x"}});
  // Removing a file needs write permission on its folder, so ro/f and ro/lnk cannot go while ro
  // lacks it.
  fs::permissions(work() / "ro", fs::perms::owner_write, fs::perm_options::remove);
  const bool root = ::geteuid() == 0;
  options.force = true;  // the link's folder holds files its state does not know
  struct Case {
    NodeChange change;
    // Only links log a line per attempt, so the two file cases expect 0. For links the first try
    // comes on top of the 10 retries the policy allows, which makes 11.
    std::size_t logged_attempts;
    bool read_only_folder;  // root ignores the folder's permissions
  } cases[] = {
      {deletion("ro/f", "x"), 0, true},
      {deletion("ro/lnk", std::nullopt, node_flags::Link), 11, true},
      // A name the disk is never asked about fails every attempt too.
      {deletion("odd.", "x"), 0, false},
      {deletion("odd link.", std::nullopt, node_flags::Link), 11, false},
  };
  for (Case& c : cases) {
    const std::string path(path::path_ref_as_str(c.change.from.mapping.path));
    SCOPED_TRACE(path);
    // Root can still delete there, so the expected failure would not happen. The cases with odd
    // names do not depend on permissions and run for root too.
    if (c.read_only_folder && root) {
      std::printf("skipping the read-only folder case for %s: root removes files from read-only folders\n",
                  path.c_str());
      continue;
    }
    vossel::testing::LogCapture log(base::kLogInfo, kTarget);
    auto r = realize({c.change});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Failed to remove file or directory from local file system " + path);
    Strings attempts;
    for (const auto& line : log.lines())
      if (line.message.starts_with("Unable to unlink linked repository files at " + path + ": "))
        attempts.push_back(line.message.substr(line.message.rfind(" (attempt ")));
    // Checked with ASSERT ahead of the loop, which then compares the numbering line by line from
    // attempt 1 to attempt 11.
    ASSERT_EQ(attempts.size(), c.logged_attempts);
    for (std::size_t i = 0; i < attempts.size(); ++i)
      EXPECT_EQ(attempts[i], " (attempt " + std::to_string(i + 1) + " of 10");
    // The odd names were not created on disk, so there is nothing to look for in those cases.
    if (c.read_only_folder) {
      EXPECT_TRUE(fs::exists(work() / path));
    }
  }
  // The permission is given back so that the folder's content can be deleted at clean-up.
  fs::permissions(work() / "ro", fs::perms::owner_write, fs::perm_options::add);
}

// A link's folder that will not go, an hour's wait after the first attempt,
// and a cancellation once that attempt is logged (the log line and the start
// of the wait run in one handler). Another attempt would be logged too. The
// run's coroutine goes on when cancelled: one that throws instead does so at
// the progress reporter's stop, whatever the removal returned.
TEST_F(RealizeChangesTest, CancellingDuringARemovalRetryWaitEndsTheRun) {
  options.force = true;
  options.removal_retry = {.current_delay_ms = 3'600'000, .max_delay_ms = 3'600'000, .attempt = 0,
                           .max_attempts = 10, .jitter = 0.5f};
  // This test does not go through realize(), because it needs its own context and a cancellation
  // slot; so it fills in the options itself.
  options.operation = working_copy::FilesystemOperation::native(work().string());
  options.store = read_context();
  options.progress = progress;
  const std::string path = "odd link.";
  const std::string attempt_line = "Unable to unlink linked repository files at " + path + ": ";
  vossel::testing::LogCapture log(base::kLogInfo, kTarget);
  // Each attempt logs one line, so counting them tells from outside how far the retries have come.
  const auto attempts = [&] {
    std::size_t n = 0;
    for (const auto& line : log.lines()) n += line.message.starts_with(attempt_line) ? 1 : 0;
    return n;
  };
  auto changes = std::make_shared<const ChangeList>(ChangeList{deletion(path, std::nullopt, node_flags::Link)});
  asio::io_context ctx;
  asio::cancellation_signal cancel;
  std::optional<RealizeResult<void>> outcome;
  std::exception_ptr escaped;
  bool done = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        co_await asio::this_coro::throw_if_cancelled(false);
        outcome.emplace(co_await realize_changes_to_disk(options, changes));
      },
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
        escaped = e;
        done = true;
      }));
  ASSERT_TRUE(vossel::testing::poll_until(ctx, [&] { return attempts() == 1; }));
  // A coroutine started by co_spawn reacts by default to terminal cancellation only, so a weaker
  // type would leave the wait running.
  cancel.emit(asio::cancellation_type::terminal);
  // The poll also ends on a second attempt. A run that retries in spite of the cancellation then
  // fails at the next check, with no need to wait out the hour.
  ASSERT_TRUE(vossel::testing::poll_until(ctx, [&] { return done || attempts() > 1; }));
  ASSERT_TRUE(done);
  ASSERT_FALSE(escaped);
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(*outcome);
  // The removal's usual message is followed by the reason the retries stopped, which tells a
  // cancelled run from one that used up its attempts.
  EXPECT_EQ(outcome->error().display(),
            "Failed to remove file or directory from local file system " + path +
                ": the caller stopped waiting for the operation");
  EXPECT_EQ(attempts(), 1u);
}

TEST_F(RealizeChangesTest, ALinksFolderWithLocalEditsIsNotRemovedUnlessForced) {
  // The state the link mounts, stored as a linked repository's: lib/{a, sub/b}.
  auto linked_access = local_store_access(content_store, kPartition);
  auto linked = std::make_shared<State>(StateHeader{}, Hash32{}, false);
  auto attach = [&](NodeId parent, const std::string& name, Node record) {
    record.name_hash = hash_node_name(name);
    return run(attach_child_node(*linked, *linked_access, parent, record, name)).value();
  };
  auto file = [&](NodeId parent, const std::string& name, const std::string& content) {
    Node record;
    record.flags = node_flags::File;
    record.address = put(content);
    record.size = content.size();
    attach(parent, name, record);
  };
  file(ROOT_NODE, "a", "kept");
  file(attach(ROOT_NODE, "sub", Node{}), "b", "also kept");
  // Storing comes after all nodes are attached: the returned revision identifies this content, and
  // the link has to point at the finished state.
  const Hash32 revision = run(store_state(*linked, *linked_access)).value();

  Node link;
  link.flags = node_flags::Link;
  link.name_hash = hash_node_name("lib");
  // A link's address is the revision of the state it mounts followed by the partition that state
  // is stored in, which is enough to open it.
  std::copy(revision.begin(), revision.end(), link.address.begin());
  std::copy(kPartition.begin(), kPartition.end(), link.address.begin() + revision.size());
  NodeChange gone;
  gone.action = change_action::Delete;
  gone.from.mapping.repository = repository;
  gone.from.mapping.state = before;
  gone.from.mapping.path = PathValue::from_display("lib");
  // Built by hand, since side() would attach the node under a made-up name, without the link's
  // address.
  gone.from.mapping.node = run(attach_child_node(*before, *access, ROOT_NODE, link, "lib")).value();
  gone.from.flags = node_flags::Link;
  gone.from.address = link.address;

  RepositoryContext linked_states{content_store, {}};
  LinkRealization links;
  links.repository = &linked_states;

  // Each disk is compared with lib/a and lib/sub/b of the linked state. An edited file, an unknown
  // file or a wrong kind of entry is enough to refuse; a folder that is already gone counts as
  // removed.
  struct Case {
    const char* name;
    std::map<std::string, std::string> disk;
    bool with_repository;
    bool force;
    bool removed;
  } cases[] = {
      {"as the state has it", {{"lib/a", "kept"}, {"lib/sub/b", "also kept"}}, true, false, true},
      {"no folder", {}, true, false, true},
      {"an edited file", {{"lib/a", "kept"}, {"lib/sub/b", "edited"}}, true, false, false},
      {"an untracked file", {{"lib/a", "kept"}, {"lib/sub/new", "mine"}}, true, false, false},
      {"a file where the state has a folder", {{"lib/a", "kept"}, {"lib/sub", "mine"}}, true, false, false},
      {"a file where the link folder was", {{"lib", "mine"}}, true, false, false},
      {"no way to open the linked state", {{"lib/a", "kept"}}, false, false, false},
      {"forced", {{"lib/a", "edited"}, {"lib/new", "mine"}}, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(work());
    fs::create_directory(work());
    make_files(c.disk);
    // Without links the mounted state cannot be opened, so even an unchanged lib/a is refused.
    // With force there is no comparison, and the last case succeeds without a repository.
    options.links = c.with_repository ? &links : nullptr;
    options.force = c.force;
    // The addition is a probe: its file appears if the run went on after the link and is absent if
    // the refusal ended it.
    auto r = realize({gone, addition("after", "later")});
    if (c.removed) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(tree_listing(work()), (Strings{"after"}));
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is<error_set::LocalModifications>()) << r.error().display();
      EXPECT_TRUE(fs::exists(work() / "lib"));
      EXPECT_FALSE(fs::exists(work() / "after")) << "nothing after the refusal runs";
    }
  }
}

TEST_F(RealizeChangesTest, LeavingTheDiskAloneStillCountsAnnouncesAndStagesDeletions) {
  make_files({{"top/d/f1", "one"}, {"top/d/s/f3", "three"}});
  StateLink entry;
  // The entry takes its id from the second part of the link node's address, the 16 bytes after the
  // revision. Staging the link's deletion has to drop this entry again.
  std::copy_n(node(lib).address.begin() + 32, 16, entry.link_id.begin());
  entry.local_node = lib;
  ASSERT_TRUE(run(add_state_link(*state, *access, entry)));
  options.leave_disk_alone = true;
  options.stage_target = &stage_target;
  auto r = realize({deletion("top/d/f1", "one"), deletion("top/d/s"), deletion("top/d/s/f3", "three"),
                    deletion("top/d/lib", std::nullopt, node_flags::Link)});
  ASSERT_TRUE(r) << r.error().display();
  // No lib was created on disk, and the files stay as they were, so the counts and events come
  // from the list and not from the disk.
  EXPECT_EQ(tree_listing(work()), (Strings{"top", "top/d", "top/d/f1", "top/d/s", "top/d/s/f3"}));
  EXPECT_EQ(progress->deletions_realized.load(), 4u);
  // The list starts with top/d/f1 but runs from the greatest path down, f3 before its folder s and
  // f1 last.
  EXPECT_EQ(announced(), (Strings{"top/d/s/f3", "top/d/s", "top/d/lib", "top/d/f1"}));
  for (NodeId id : {f1, s, f3, lib}) EXPECT_EQ(node(id).flags & node_flags::StagedDelete, node_flags::StagedDelete) << id;
  // The file f2 shares the folder with deleted ones but is in no change, so none of its staging
  // bits may be set.
  EXPECT_EQ(node(f2).flags & node_flags::StagedBits, 0);
  auto links = run(get_state_data(*state, *access));
  ASSERT_TRUE(links);
  // An empty list means that the deletion removed the link's entry as well as marking its node.
  EXPECT_TRUE(links->empty());
}

TEST_F(RealizeChangesTest, ARealizedMoveIsStagedAsTheSameNodeMoved) {
  make_files({{"top/d/f1", "old"}, {"top/d/f2", "two"}});
  options.stage_target = &stage_target;
  // The cases run on one state, so each moves another node into another new folder. Staging as a
  // merge adds StagedMerge to the flags of the move and does not replace them.
  struct Case {
    bool merge;
    NodeId node;
    const char* from;
    const char* folder;
    const char* to;
    std::uint16_t staged;
  } cases[] = {
      {false, f1, "top/d/f1", "top/n", "top/n/g", node_flags::StagedMove},
      {true, f2, "top/d/f2", "top/m", "top/m/f2", node_flags::StagedMove | node_flags::StagedMerge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    options.stage_as_merge = c.merge;
    // The folder's addition precedes the move, so the target's parent is there on disk and in the
    // stage target. The last argument, mode 1, makes the moved file executable.
    auto r = realize({addition(c.folder), move(c.from, "old", c.to, "new text", 1)});
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_FALSE(fs::exists(work() / c.from));
    EXPECT_EQ(read_file(work() / c.to), "new text");
    EXPECT_TRUE(executable(work() / c.to));

    auto moved = run(find_node_by_path(*state, *access, c.to, LinkOpener{}));
    ASSERT_TRUE(moved) << moved.error().display();
    // The same id shows that the node itself was moved; a deletion staged with an addition would
    // give the new path another node.
    EXPECT_EQ(moved->node, c.node);
    const Node n = node(c.node);
    EXPECT_EQ(n.flags & c.staged, c.staged);
    // Equal content is stored under an equal address, so putting the text again yields the value
    // to expect. Its 8 bytes give the size.
    EXPECT_EQ(n.address, put("new text"));
    EXPECT_EQ(n.size, 8u);
    EXPECT_EQ(n.mode & 1, 1);
    EXPECT_FALSE(run(find_node_by_path(*state, *access, c.from, LinkOpener{})));
    auto folder = run(find_node_by_path(*state, *access, c.folder, LinkOpener{}));
    ASSERT_TRUE(folder) << folder.error().display();
    EXPECT_NE(node(folder->node).flags & node_flags::Staged, 0);
  }
  EXPECT_NE(node(d).flags & node_flags::Staged, 0) << "the folder the nodes left is marked";
}

// A move whose source the stage target does not hold cannot be staged as a
// move; staging a new node in its place would hide that.
TEST_F(RealizeChangesTest, AMoveWhoseSourceTheStageTargetLacksFailsToStage) {
  // The file is on disk, but the fixture's state has no node for it. So the move succeeds in the
  // folder, and the staging after it has no source.
  make_files({{"top/gone", "old"}});
  options.stage_target = &stage_target;
  auto r = realize({addition("top/n"), move("top/gone", "old", "top/n/g", "old")});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<error_set::NodeNotFound>()) << r.error().display();
  const auto& frames = r.error().trace().locations;
  // NodeNotFound could come from many lookups; the context recorded in the trace shows that it
  // arose while the change was being staged.
  EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), [](const auto& frame) {
    return frame.context && std::string_view(*frame.context) == "Failed to stage change";
  }));
  EXPECT_EQ(read_file(work() / "top/n/g"), "old") << "the disk still holds the moved file";
  EXPECT_FALSE(run(find_node_by_path(*state, *access, "top/n/g", LinkOpener{}))) << "nothing staged in its place";
}

// The sources of later moves name the folder's old path; they are found
// where the folder's own move put them, on disk and in the stage target.
TEST_F(RealizeChangesTest, MovesBelowAFolderMovedEarlierInTheListFollowIt) {
  make_files({{"top/d/f1", "old"}, {"top/d/f2", "two"}});
  options.stage_target = &stage_target;
  // Put together by hand because move() makes file nodes. Flags 0 on both sides describe a folder.
  NodeChange folder;
  folder.action = change_action::Move;
  folder.from = side(before, "top/d", 0);
  folder.to = side(after, "top/e", 0);
  // After the first move f2 is at top/e/f2 and f1 at top/e/f1, though their changes still say
  // top/d. For f2 that is already the target and only the content changes; f1 is also renamed to
  // g1.
  auto r = realize({folder, move("top/d/f2", "two", "top/e/f2", "two, changed"), move("top/d/f1", "old", "top/e/g1", "old")});
  ASSERT_TRUE(r) << r.error().display();
  // Looking for a source under its old path would find nothing to rename, so no refusal may be
  // counted.
  EXPECT_EQ(progress->refused_renames.load(), 0u);
  EXPECT_EQ(tree_listing(work()), (Strings{"top", "top/e", "top/e/f2", "top/e/g1"}));
  EXPECT_EQ(read_file(work() / "top/e/f2"), "two, changed");
  EXPECT_EQ(read_file(work() / "top/e/g1"), "old");

  for (const auto& [path, id] : {std::pair{"top/e/g1", f1}, std::pair{"top/e/f2", f2}}) {
    auto staged = run(find_node_by_path(*state, *access, path, LinkOpener{}));
    ASSERT_TRUE(staged) << path << ": " << staged.error().display();
    EXPECT_EQ(staged->node, id) << path;
    // Even f2, which kept its name and came along with the folder, is marked as moved itself.
    EXPECT_NE(node(id).flags & node_flags::StagedMove, 0) << path;
  }
  // The place f1 had between the two moves must not remain staged, nor the folder's old path.
  EXPECT_FALSE(run(find_node_by_path(*state, *access, "top/e/f1", LinkOpener{})));
  EXPECT_FALSE(run(find_node_by_path(*state, *access, "top/d", LinkOpener{})));
}

// Damaged stored content of a file that comes after others fails the run
// before the disk changes: the files before it keep their bytes, the
// deletion has not run and the addition is not there.
TEST_F(RealizeChangesTest, DamagedContentFailsTheRunBeforeTheWorkingCopyChanges) {
  make_files({{"a.txt", "a one"}, {"b.txt", "b one"}, {"gone.txt", "gone"}, {"z.txt", "z one"}});
  // The whole folder is recorded, so the comparison after the run notices a change to any file and
  // not just to those in the list.
  const auto disk_before = test::disk_image(work());
  ChangeList changes{deletion("gone.txt", "gone"), modification("a.txt", "a one", "a two"),
                     modification("b.txt", "b one", "b two"), addition("new.txt", "new"),
                     modification("z.txt", "z one", "z two")};
  // The damaged file is the last of the list, so a check made file by file during writing would
  // already have changed a.txt and b.txt. Its address is read before the list is moved into the
  // run.
  damage(changes.back().to.address, "z TWO");
  auto r = realize(std::move(changes));
  ASSERT_FALSE(r);
  EXPECT_NE(storage::find_content_damage(r.error()), nullptr) << r.error().display();
  // The error has to name the file, as the damage alone would not tell which path is affected.
  EXPECT_NE(r.error().display().find("z.txt"), std::string::npos) << r.error().display();
  EXPECT_EQ(test::disk_image(work()), disk_before);
  EXPECT_EQ(progress->deletions_realized.load(), 0u);
}

TEST_F(RealizeChangesTest, RefusedRenamesAreSummedUpOnce) {
  struct Case {
    int refused;
    const char* counted;
  } cases[] = {{1, "1 move"}, {2, "2 moves"}};
  for (const Case& c : cases) {
    // A fresh progress for each case, or the second would count the refusal of the first and
    // report 3 moves.
    progress = std::make_shared<RealizeProgress>();
    // The refusals are recorded before an empty run, so the summary is the only thing left to log.
    for (int i = 0; i < c.refused; ++i) progress->record_refused_rename({"A" + std::to_string(i), "a", "refused"});
    // An error line of the realization: it arrives with logging off too.
    vossel::testing::LogCapture log(base::kLogOff, kTarget);
    ASSERT_TRUE(realize({}));
    Strings messages;
    for (const auto& line : log.lines()) messages.push_back(line.text());
    // Two refusals still give one line: it counts both, but names only the first, A0 to a, with
    // its reason.
    EXPECT_EQ(messages, Strings{std::string("5 The file system refused the rename of ") + c.counted +
                                ", which leaves the source in place; the first is A0 to a: refused"});
  }
}

}  // namespace
}  // namespace vossel::realize
