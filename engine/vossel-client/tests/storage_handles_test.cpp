// Storage handles through the public interface: open (in memory and on
// disk), range reads of many committed files through one handle, flush,
// close, the refusals, and the close of handles left open at shutdown.

#include <functional>
#include <future>
#include <map>

#include "client_fixture.hpp"
#include "vossel/client/file.hpp"
#include "vossel/client/revision.hpp"
#include "vossel/client/storage.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::client::test {
namespace {

// The helpers hand run() a lambda that starts one call with the callback it is given, and return
// the finished Ran, so refusals can be checked as easily as successes.
struct StorageHandles : ClientFixture {
  Ran open(storage::VosselStorageOpenArgs args, VosselGlobals globals = {}) {
    return run([&](VosselEventCallback cb) { return storage::open(globals, args, cb); });
  }
  // Takes the id from the first handle event and gives 0 when there is none, as after a failed
  // open. The first test expects real ids to differ from 0 and calls on 0 to be refused, so a lost
  // handle shows up as a failing call.
  static std::uint64_t handle_of(const Ran& ran) {
    for (const auto& e : ran.events)
      if (auto opened = e.payload_as<storage::VosselStorageHandleEvent>()) return opened->handle_id;
    return 0;
  }
  Ran close(std::uint64_t handle) {
    return run([&](VosselEventCallback cb) { return storage::close({}, {storage::VosselStore{handle}}, cb); });
  }
};

TEST_F(StorageHandles, InMemoryOpenFlushCloseAndTheHandleRefusals) {
  const Ran first = open({.in_memory = 1});
  ASSERT_EQ(first.status, 0) << first.message();
  // The kinds are compared in order: the handle event has to arrive before the completion event,
  // and nothing else may be sent.
  EXPECT_EQ(first.kinds(), (std::vector<std::uint32_t>{storage::kStorageHandleEventKind, kCompletionEventKind}));
  const std::uint64_t handle = handle_of(first);
  EXPECT_NE(handle, 0u);
  // Opened while the first handle is still open, so the two ids must differ; the test asks for
  // more, namely that the later one is the greater.
  const Ran second = open({.in_memory = 1});
  EXPECT_GT(handle_of(second), handle);

  const Ran flushed = run([&](VosselEventCallback cb) { return storage::flush({}, {storage::VosselStore{handle}}, cb); });
  EXPECT_EQ(flushed.status, 0) << flushed.message();
  EXPECT_EQ(close(handle).status, 0);
  // Closing twice is an error, not a silent success. Close words its refusal "already closed",
  // while flush and get_file say "has been closed", so the two texts are not interchangeable.
  const Ran again = close(handle);
  EXPECT_EQ(again.status, kStatusInvalidArguments);
  EXPECT_EQ(again.message(), "invalid arguments: storage handle is unknown or already closed");
  const Ran unknown = run([&](VosselEventCallback cb) { return storage::flush({}, {storage::VosselStore{0}}, cb); });
  EXPECT_EQ(unknown.message(), "invalid arguments: storage handle is unknown or has been closed");
  // The item list is empty, so the refusal can only come from the handle: it is checked even when
  // there is nothing to read.
  const Ran read_closed = run([&](VosselEventCallback cb) {
    return storage::get_file({}, {storage::VosselStore{handle}, {}}, cb);
  });
  EXPECT_EQ(read_closed.message(), "invalid arguments: storage handle is unknown or has been closed");
  // The second handle outlives the first one's close and still closes normally.
  EXPECT_EQ(close(handle_of(second)).status, 0);
}

// The call's failure is the kept item's failure with the count frame on
// top, so an internal failure's message leads with the count; the item's
// own event keeps the item's message.
TEST_F(StorageHandles, AnInternalItemFailureIsTheCallsMessageUnderTheCountFrame) {
  const Ran opened = open({.in_memory = 1});
  ASSERT_EQ(opened.status, 0) << opened.message();
  const std::uint64_t handle = handle_of(opened);
  // The hash keeps its default, which makes this a zero-hash item: it is answered by creating an
  // empty file, so the fresh in-memory store needs no content. The partition is filled because an
  // item with the default partition is refused, as the range read test shows.
  storage::VosselStorageGetFileItem written;
  written.id = 1;
  written.partition.fill(7);
  written.path = (dir / "new folder" / "empty").string();  // its folder is made too
  storage::VosselStorageGetFileItem unwritable = written;
  unwritable.id = 2;
  unwritable.path = dir.path().string();  // a folder: no file can be made there
  const Ran read = run([&](VosselEventCallback cb) {
    return storage::get_file({}, {storage::VosselStore{handle}, {written, unwritable}}, cb);
  });
  EXPECT_EQ(read.status, -1);
  // The count frame replaces the item's own context here. The call says "1/2 get_file items
  // failed: cannot create ...", while the item's event below says "writing the empty file for a
  // zero-hash item: cannot create ...".
  EXPECT_EQ(read.message(), "1/2 get_file items failed: cannot create " + unwritable.path);
  ASSERT_FALSE(read.completion().trace.empty());
  // The last trace entry is the outermost frame, the one added by the call itself; the assertion
  // before it keeps back() off an empty trace.
  EXPECT_EQ(read.completion().trace.back().message, "1/2 get_file items failed");
  // Keyed by item id so that the order in which items finish does not matter. An absent message is
  // stored as "", which is how the successful item 1 appears.
  std::map<std::uint64_t, std::string> item_messages;
  for (const auto& e : read.events)
    if (auto item = e.payload_as<storage::VosselStorageItemEvent>())
      item_messages[item->id] = item->result.message.value_or("");
  EXPECT_EQ(item_messages, (std::map<std::uint64_t, std::string>{
                               {1, ""}, {2, "writing the empty file for a zero-hash item: cannot create " + unwritable.path}}));
  EXPECT_EQ(vossel::testing::read_file(dir / "new folder" / "empty"), "");

  // A folder that cannot be made fails the item under the same context.
  vossel::testing::write_file(dir / "blocker", "a file, not a folder");
  // Only the path changes from the item that succeeded, so the failure has to come from the
  // folder: its parent is a plain file.
  storage::VosselStorageGetFileItem blocked = written;
  blocked.path = (dir / "blocker" / "empty").string();
  const Ran refused = run([&](VosselEventCallback cb) {
    return storage::get_file({}, {storage::VosselStore{handle}, {blocked}}, cb);
  });
  EXPECT_EQ(refused.status, -1);
  // With a single item, its event is expected ahead of the completion event, hence front(). Only
  // the message's prefix is compared; the cause after it is left open.
  const auto* item = refused.events.front().payload_as<storage::VosselStorageItemEvent>();
  ASSERT_NE(item, nullptr);
  EXPECT_TRUE(item->result.message.value_or("").starts_with("writing the empty file for a zero-hash item: "))
      << item->result.message.value_or("");
  EXPECT_EQ(close(handle).status, 0);
}

// A destination name with a NUL byte names no file; the empty file of a
// zero-hash item is not written to the name cut short at it instead.
TEST_F(StorageHandles, AZeroHashItemWhosePathHoldsANulLeavesTheShorterNameAlone) {
  const Ran opened = open({.in_memory = 1});
  ASSERT_EQ(opened.status, 0) << opened.message();
  const std::uint64_t handle = handle_of(opened);
  const fs::path victim = dir / "keep.txt";
  vossel::testing::write_file(victim, "user data");
  storage::VosselStorageGetFileItem item;
  item.id = 1;
  item.partition.fill(7);
  // The NUL is added as a one-character string because a literal such as "\0.part" would end at
  // its first character and append nothing. The result is "keep.txt", a NUL, then ".part"; read as
  // a C string it would name keep.txt, and creating an empty file there would wipe the user's
  // data.
  item.path = victim.string() + std::string(1, '\0') + ".part";
  const Ran read = run([&](VosselEventCallback cb) {
    return storage::get_file({}, {storage::VosselStore{handle}, {item}}, cb);
  });
  EXPECT_EQ(read.status, -1);
  EXPECT_EQ(read.message(), "1/1 get_file items failed: path contains a NUL byte");
  ASSERT_EQ(read.count(storage::kStorageItemEventKind), 1u);
  const auto* event = read.events.front().payload_as<storage::VosselStorageItemEvent>();
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->result.message.value_or(""), "writing the empty file for a zero-hash item: path contains a NUL byte");
  // The old content must survive, which shows the path was refused before any file was opened
  // under the shorter name.
  EXPECT_EQ(vossel::testing::read_file(victim), "user data");
  EXPECT_EQ(close(handle).status, 0);
}

// A flush or a read keeps its handle in use until its completion event has
// been relayed: a close started while the operation's callback still holds
// that event waits for the callback to return.
TEST_F(StorageHandles, ACloseWaitsForAnOperationWhoseCompletionIsStillBeingRelayed) {
  // The start function returns the running call rather than a finished Ran, because the test has
  // to act while the operation is held inside its callback.
  struct Case {
    const char* name;
    std::function<VosselCall(std::uint64_t, VosselEventCallback)> start;
  };
  const std::vector<Case> cases = {
      {"flush", [](std::uint64_t h, VosselEventCallback cb) { return storage::flush({}, {storage::VosselStore{h}}, cb); }},
      {"get_file",
       [](std::uint64_t h, VosselEventCallback cb) { return storage::get_file({}, {storage::VosselStore{h}, {}}, cb); }},
  };
  for (const Case& c : cases) {
    const Ran opened = open({.in_memory = 1});
    ASSERT_EQ(opened.status, 0) << opened.message();
    const std::uint64_t handle = handle_of(opened);
    // The callback shares ownership of this promise and copies the shared future, which keeps the
    // lambda copyable and its state alive for as long as the callback is.
    auto completing = std::make_shared<std::promise<void>>();
    std::future<void> completion_reached = completing->get_future();
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    // Other events pass straight through; the completion event first reports that it was reached
    // and then blocks the relay until released. A promise can be set once only, so this also
    // relies on a single completion event per call.
    VosselCall operation = c.start(handle, [completing, released](const VosselEvent& event) {
      if (event.kind != kCompletionEventKind) return;
      completing->set_value();
      released.wait();
    });
    ASSERT_EQ(completion_reached.wait_for(std::chrono::minutes(2)), std::future_status::ready) << c.name;

    EventLog log;
    VosselCall closing = storage::close({}, {storage::VosselStore{handle}}, log.callback());
    // A false result means the close is still running after a full second, which is the expected
    // outcome, so each case takes at least that long.
    EXPECT_FALSE(closing.wait_for(std::chrono::seconds(1))) << c.name << ": the close ended while the handle was held";
    // The release has to come before operation.wait(), since the operation cannot end while its
    // callback is blocked, and the close in turn waits for the operation.
    release->set_value();
    EXPECT_EQ(operation.wait(), 0) << c.name;
    EXPECT_EQ(closing.wait(), 0) << c.name;
    // The delayed close did take the handle: a further one finds it gone.
    EXPECT_EQ(close(handle).message(), "invalid arguments: storage handle is unknown or already closed") << c.name;
  }
}

TEST_F(StorageHandles, OpenRefusals) {
  // The folder exists but has no .vossel inside, so the refusal names the missing repository
  // folder.
  const fs::path plain = dir / "plain";
  fs::create_directories(plain);
  VosselGlobals both;
  both.local = 1;
  both.remote = 1;
  VosselGlobals remote;
  remote.remote = 1;
  struct Case {
    const char* name;
    storage::VosselStorageOpenArgs args;
    VosselGlobals globals;
    std::string message;
  };
  const std::string path_rule =
      "invalid arguments: `repository_path` non-empty requires `in_memory == 0`; `repository_path` empty requires "
      "`in_memory == 1`";
  // The expected texts also fix the order of the checks. "local and remote" has no remote config
  // either, yet the conflict between the flags is what gets reported. "empty remote url" shows
  // that a config is checked even when the globals do not ask for remote.
  const std::vector<Case> cases = {
      {"neither path nor memory", {}, {}, path_rule},
      {"path and memory", {.repository_path = plain.string(), .in_memory = 1}, {}, path_rule},
      {"no repository", {.repository_path = plain.string()}, {},
       "invalid arguments: no vossel repository at " + plain.string() + " (missing " + (plain / ".vossel").string() +
           ")"},
      {"local and remote", {.in_memory = 1}, both,
       "invalid arguments: open with `globals.local=1` and `globals.remote=1` is not allowed; the bound state cannot "
       "be both local-only and remote-only"},
      {"remote without config", {.in_memory = 1}, remote,
       "invalid arguments: `globals.remote=1` requires `has_remote_config != 0`"},
      {"empty remote url", {.in_memory = 1, .has_remote_config = 1}, {},
       "invalid arguments: `remote_config.remote_url` must be non-empty when `has_remote_config != 0`"},
  };
  // The count covers the whole process, so it is compared with its earlier value instead of 0;
  // handles opened elsewhere do not disturb the test.
  const std::size_t before = storage::open_storage_handle_count();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Ran ran = open(c.args, c.globals);
    EXPECT_EQ(ran.status, kStatusInvalidArguments);
    EXPECT_EQ(ran.message(), c.message);
    // A refused open must not announce a handle, since the caller would then hold an id with
    // nothing behind it.
    EXPECT_EQ(ran.count(storage::kStorageHandleEventKind), 0u);
  }
  EXPECT_EQ(storage::open_storage_handle_count(), before);
}

// An on-disk open that cannot open one of the two stores names that store in
// its failure's frames, and not the other.
TEST_F(StorageHandles, AFailedStoreOpeningNamesTheStoreThatFailed) {
  struct Case {
    const char* blocked;  // the store folder taken by a plain file
    const char* frame;
    const char* not_frame;
  };
  const Case cases[] = {
      {"immutable", "opening immutable store", "opening the mutable store and claiming both"},
      {"mutable", "opening the mutable store and claiming both", "opening immutable store"},
  };
  const std::size_t before = storage::open_storage_handle_count();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blocked);
    // Each case gets its own folder, so the file blocking one store is not there when the other
    // store is tried.
    const fs::path work = dir / (std::string("blocked-") + c.blocked);
    // The .vossel folder is made by hand and holds nothing but the blocking file. That is enough
    // to pass the check for a missing repository and reach the opening of the stores.
    fs::create_directories(work / ".vossel");
    vossel::testing::write_file(work / ".vossel" / c.blocked, "not a store");
    const Ran ran = open({.repository_path = work.string()});
    ASSERT_NE(ran.status, 0);
    EXPECT_EQ(ran.count(storage::kStorageHandleEventKind), 0u);
    const auto has_frame = [&](std::string_view text) {
      // The frame is searched for at any depth of the trace, so further context may be added
      // around it.
      return std::ranges::any_of(ran.completion().trace, [&](const auto& frame) { return frame.message == text; });
    };
    EXPECT_TRUE(has_frame(c.frame)) << ran.message();
    EXPECT_FALSE(has_frame(c.not_frame)) << ran.message();
  }
  // If one store opened before the other failed, the attempt must still leave no handle
  // registered.
  EXPECT_EQ(storage::open_storage_handle_count(), before);
}

// The storage calls name no repository through their settings: a process
// whose current directory is gone still opens, flushes and closes handles.
TEST_F(StorageHandles, TheCallsNeedNoCurrentDirectory) {
  // The repository is created while the current directory still exists; only the calls under test
  // run without one.
  const fs::path work = dir / "work";
  create_repository(work);
  const fs::path before = fs::current_path();
  const fs::path gone = dir / "gone";
  fs::create_directories(gone);
  fs::current_path(gone);
  fs::remove(gone);
  // Read while the process still sits in the removed folder. The error code overload records the
  // failure instead of throwing, and the result is checked only after the directory is restored.
  std::error_code unreadable;
  (void)fs::current_path(unreadable);
  // Results are collected here and judged later, because a failed ASSERT returns at once and would
  // leave the process in the removed directory for the tests that follow.
  std::vector<std::pair<std::string, Ran>> ran;
  for (const auto& [name, args] : {std::pair<std::string, storage::VosselStorageOpenArgs>{"in memory", {.in_memory = 1}},
                                   {"on disk", {.repository_path = work.string()}}}) {
    const Ran opened = open(args, globals_for(work.string()));
    ran.emplace_back(name + " open", opened);
    // If the open failed this is 0, so the flush and close fail as well and all three are reported
    // by name.
    const std::uint64_t handle = handle_of(opened);
    ran.emplace_back(name + " flush", run([&](VosselEventCallback cb) {
                       return storage::flush(globals_for(work.string()), {storage::VosselStore{handle}}, cb);
                     }));
    ran.emplace_back(name + " close", run([&](VosselEventCallback cb) {
                       return storage::close(globals_for(work.string()), {storage::VosselStore{handle}}, cb);
                     }));
  }
  fs::current_path(before);
  ASSERT_TRUE(unreadable) << "this system reads a removed current directory";
  for (const auto& [name, call] : ran) EXPECT_EQ(call.status, 0) << name << ": " << call.message();
}

TEST_F(StorageHandles, RangeReadsOfManyCommittedFilesThroughOneHandle) {
  const fs::path work = dir / "work";
  create_repository(work);
  constexpr int kFiles = 200;  // the full 1,000 runs in the author's check
  for (int i = 0; i < kFiles; ++i)
    vossel::testing::write_file(work / ("f" + std::to_string(i) + ".txt"), "content of file " + std::to_string(i));
  ASSERT_EQ(run([&](VosselEventCallback cb) {
              return file::stage(local_globals(work), {{work.string()}, 1, 0}, cb);
            }).status,
            0);
  ASSERT_EQ(run([&](VosselEventCallback cb) {
              return revision::commit_with_metadata(local_globals(work), {"files"}, cb);
            }).status,
            0);
  // The files' addresses from the dump of the current state.
  const Ran dumped = run([&](VosselEventCallback cb) { return repository::dump(local_globals(work), {}, cb); });
  ASSERT_EQ(dumped.status, 0) << dumped.message();
  std::map<std::string, std::string> address_of;
  for (const auto& e : dumped.events)
    if (auto node = e.payload_as<vossel::storage::StateDumpNodeEvent>()) {
      // Only nodes whose detail begins with "addr " are kept; rfind with position 0 is a prefix
      // test, and substr(5) drops those five characters.
      const std::string detail(node->detail.view());
      if (detail.rfind("addr ", 0) == 0) address_of[std::string(node->path.view())] = detail.substr(5);
    }
  // One address per file is required before going on: operator[] below would turn a missing name
  // into an empty string, and substr(65) on that throws.
  ASSERT_EQ(address_of.size(), static_cast<std::size_t>(kFiles));
  const std::string id_bytes = vossel::testing::read_file(work / ".vossel" / "id");
  // The partition is the first 16 raw bytes of the repository's id file, which must therefore hold
  // at least that many.
  std::array<std::uint8_t, 16> partition{};
  std::copy_n(id_bytes.begin(), 16, partition.begin());

  // Opened with the local globals, which binds the handle to local-only use; the refusal of the
  // remote call near the end depends on this.
  const Ran opened = open({.repository_path = work.string()}, local_globals(work));
  ASSERT_EQ(opened.status, 0) << opened.message();
  const std::uint64_t handle = handle_of(opened);

  storage::VosselStorageGetFileArgs args{storage::VosselStore{handle}, {}};
  // The targets' folder does not exist yet: the call makes it.
  const fs::path out = dir / "out" / "new";
  for (int i = 0; i < kFiles; ++i) {
    const std::string address = address_of["f" + std::to_string(i) + ".txt"];
    storage::VosselStorageGetFileItem item;
    item.id = static_cast<std::uint64_t>(i);
    item.partition = partition;
    // An address is 64 hex digits of hash (32 bytes), one separator at index 64, then the
    // context's 32 digits (16 bytes) from index 65.
    item.hash = bytes_of_hex<32>(address.substr(0, 64));
    item.context = bytes_of_hex<16>(address.substr(65));
    item.path = (out / std::to_string(i)).string();
    item.offset = i % 2 == 0 ? 0 : 8;  // "content " skipped on odd files
    // A length of 0 reads to the end of the content. File 0 gives "content", file 1 "of file 1",
    // file 2 its whole text, and file 3, with both offset and length set, "of file".
    item.length = i % 3 == 0 ? 7 : 0;
    args.items.push_back(item);
  }
  const Ran read = run([&](VosselEventCallback cb) { return storage::get_file(local_globals(work), args, cb); });
  ASSERT_EQ(read.status, 0) << read.message();
  EXPECT_EQ(read.count(storage::kStorageItemEventKind), static_cast<std::size_t>(kFiles));
  for (int i = 0; i < kFiles; ++i) {
    const std::string whole = "content of file " + std::to_string(i);
    // The same range is cut from the known text; a length of 0 becomes npos, the standard string's
    // way of saying "to the end".
    const std::string expected = whole.substr(i % 2 == 0 ? 0 : 8, i % 3 == 0 ? 7 : std::string::npos);
    ASSERT_EQ(vossel::testing::read_file(out / std::to_string(i)), expected) << i;
  }

  // Failing items do not stop the others; the most severe failure is the call's.
  storage::VosselStorageGetFileArgs mixed{storage::VosselStore{handle}, {args.items[0], args.items[1], args.items[2]}};
  // File 0 holds "content of file 0", which is 17 bytes, so an offset of 1000 is refused with both
  // numbers in the message.
  mixed.items[0].offset = 1000;                // past the content
  mixed.items[1].partition = {};               // the default partition
  // This item is the one that succeeds, so the count below is 2/3: items 0 and 1 fail, yet all
  // three send an event.
  mixed.items[2].hash = {};                    // an empty file
  mixed.items[2].path = (out / "empty").string();
  const Ran partly = run([&](VosselEventCallback cb) { return storage::get_file(local_globals(work), mixed, cb); });
  EXPECT_EQ(partly.status, kStatusInvalidArguments);
  EXPECT_EQ(partly.completion().trace.back().message, "2/3 get_file items failed");
  EXPECT_EQ(partly.count(storage::kStorageItemEventKind), 3u);
  EXPECT_EQ(vossel::testing::read_file(out / "empty"), "");
  for (const auto& e : partly.events) {
    const auto* item = e.payload_as<storage::VosselStorageItemEvent>();
    if (item == nullptr || item->id != 0) continue;
    EXPECT_EQ(item->result.message.value_or(""), "invalid arguments: item offset 1000 starts past the 17 byte content");
  }

  // Flags that contradict the handle's bound local state are refused; the
  // refused call still logs its end.
  VosselGlobals remote_call;
  remote_call.remote = 1;
  // Capturing starts after the earlier reads, so their end lines are not counted and exactly one
  // is expected from the refused call.
  vossel::testing::LogCapture logs(base::kLogInfo, "vossel::util");
  const Ran contradicting =
      run([&](VosselEventCallback cb) { return storage::get_file(remote_call, mixed, cb); });
  EXPECT_EQ(contradicting.message().rfind("invalid arguments: combined bound + per-call flags", 0), 0u)
      << contradicting.message();
  // The flags are checked before any item is started, so no item event is sent even though the
  // same three items are passed.
  EXPECT_EQ(contradicting.count(storage::kStorageItemEventKind), 0u);
  std::size_t finished = 0;
  for (const auto& line : logs.lines())
    if (line.message.starts_with("Finished command: vossel::storage::get_file::get_file (")) ++finished;
  EXPECT_EQ(finished, 1u);

  // Left open: the shutdown close takes it, after which it is unknown.
  EXPECT_GE(storage::open_storage_handle_count(), 1u);
  // This closes every handle in the process, not just this test's, which is why the count is at
  // least 1 before and exactly 0 after.
  storage::close_all_storage_handles();
  EXPECT_EQ(storage::open_storage_handle_count(), 0u);
  EXPECT_EQ(close(handle).status, kStatusInvalidArguments);
  // The repository is intact and usable after the final close.
  const Ran status = run([&](VosselEventCallback cb) { return repository::status_read_only(local_globals(work), {}, cb); });
  EXPECT_EQ(status.status, 0) << status.message();
}

}  // namespace
}  // namespace vossel::client::test
