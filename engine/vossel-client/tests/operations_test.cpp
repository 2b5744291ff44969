// The local operations end to end on real repositories, through the public
// headers only: create, stage, commit with metadata, status, history, diff,
// dump, file write and file history, sync back to an older revision, and
// the refusals of each (a working copy on no branch made through the
// engine's own calls).

#include <map>
#include <set>

#include "client_fixture.hpp"
#include "vossel/client/branch.hpp"
#include "vossel/client/events.hpp"
#include "vossel/client/file.hpp"
#include "vossel/client/revision.hpp"
#include "vossel/repository/anchor_branch.hpp"
#include "vossel/repository/call_scope.hpp"
#include "vossel/repository/write_token.hpp"
#include "vossel/storage/context_carry.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::client::test {
namespace {

// Writes each byte as two lower-case digits, high half first: 0xAB takes digits[10] and digits[11]
// and gives "ab", so the 32 bytes of a revision give 64 characters. The tests pass this text
// wherever a call names a revision by its hash.
std::string hex(const std::array<std::uint8_t, 32>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Every test starts with a new repository in dir / "work". Whatever a test puts directly under dir
// lies outside the working copy, and the tests of file writes and views depend on that difference.
struct Operations : ClientFixture {
  fs::path work = dir / "work";

  // A fatal assertion inside a helper returns from that helper alone. The wrapper carries the
  // failure up to SetUp, and GoogleTest then skips the test body instead of running it without a
  // repository.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(create_repository(work)); }

  // Stages by naming the root of the working copy with its full path. The run is returned
  // unchecked, so each caller decides whether a failure is fatal: commit_all records it and goes
  // on, while tests that call this directly assert on it.
  Ran stage_all() {
    return run([&](VosselEventCallback cb) {
      return file::stage(local_globals(work), file::VosselFileStageArgs{{work.string()}, 1, 0}, cb);
    });
  }

  // Stages everything and commits it with metadata; the new revision.
  std::array<std::uint8_t, 32> commit_all(const std::string& message, revision::VosselRevisionCommitWithMetadataArgs args = {}) {
    const Ran staged = stage_all();
    // EXPECT and not ASSERT, since a fatal assertion can only be used in a function that returns
    // void, and this one returns the revision.
    EXPECT_EQ(staged.status, 0) << staged.message();
    // The message parameter replaces whatever message the record held. The record was taken by
    // value, so the caller's copy keeps its own.
    args.message = message;
    const Ran committed = run([&](VosselEventCallback cb) {
      return revision::commit_with_metadata(local_globals(work), args, cb);
    });
    EXPECT_EQ(committed.status, 0) << committed.message();
    // The new revision is known only from the event stream: the first event with a
    // RevisionCommittedEvent payload gives it. Without one the test is marked as failed and gets
    // an all-zero revision, so its later steps still run.
    for (const auto& e : committed.events)
      if (auto stored = e.payload_as<storage::RevisionCommittedEvent>()) return stored->revision;
    ADD_FAILURE() << "no event 161";
    return {};
  }
};

TEST_F(Operations, CreateRefusesAnExistingRepositoryAndAnnouncesANewOne) {
  // A folder beside the fixture's repository, because the one in work already exists and would be
  // refused at once.
  const fs::path other = dir / "other";
  fs::create_directories(other);
  const Ran created = run([&](VosselEventCallback cb) { return repository::create(local_globals(other), {}, cb); });
  ASSERT_EQ(created.status, 0) << created.message();
  // The whole list is compared, so an additional event fails the test just as a missing one does.
  EXPECT_EQ(created.kinds(), (std::vector<std::uint32_t>{133, kCompletionEventKind}));
  const Ran again = run([&](VosselEventCallback cb) { return repository::create(local_globals(other), {}, cb); });
  EXPECT_EQ(again.status, 58);
  // rfind with position 0 can match at the start of the text alone, which makes this a "starts
  // with" check. What follows the prefix, here the path, is left open. Other tests in this file
  // check their messages in the same way.
  EXPECT_EQ(again.message().rfind("Repository already exist in path", 0), 0u) << again.message();
  // The refused second call must leave the first repository's configuration in place.
  EXPECT_TRUE(fs::exists(other / ".vossel" / "config.toml"));
}

// A virtual instance always has a shared store: asking for one without it
// is a refusal of the arguments, and nothing is written.
TEST_F(Operations, CreateRefusesAVirtualInstanceWithTheSharedStoreDisabled) {
  const fs::path other = dir / "other";
  fs::create_directories(other);
  const Ran refused = run([&](VosselEventCallback cb) {
    return repository::create(
        local_globals(other),
        {.vfs = repository::VosselVfs::Swfs, .use_shared_store = repository::VosselUseSharedStore::Disabled}, cb);
  });
  EXPECT_EQ(refused.status, kStatusInvalidArguments);
  EXPECT_EQ(refused.message(),
            "invalid arguments: An instance with the swfs VFS always uses a shared store, so it can't be made with "
            "the shared store disabled");
  EXPECT_FALSE(fs::exists(other / ".vossel"));
}

TEST_F(Operations, CommitHistoryDiffDumpWriteAndFileHistory) {
  vossel::testing::write_file(work / "a.txt", "first");
  vossel::testing::write_file(work / "keep.txt", "same");
  // The three lists belong together by position: key 0 takes value 0 and format 0. Here two keys
  // meet three values and three formats, and the surplus is accepted. The opposite case, fewer
  // values or formats than keys, is refused, as CommitWithMetadataRefusals checks. The plus sign
  // in "+42" must not stop the number from being read.
  revision::VosselRevisionCommitWithMetadataArgs extra;
  extra.keys = {"ticket", "count"};
  extra.values = {"T-1", "+42", "ignored beyond the keys"};
  extra.formats = {6, 5, 6};
  const auto first = commit_all("first", extra);
  vossel::testing::write_file(work / "a.txt", "second");
  vossel::testing::write_file(work / "b.txt", "added");
  const auto second = commit_all("second");
  // The checks below tell the two revisions apart by their hashes and would prove nothing if these
  // were equal.
  ASSERT_NE(first, second);

  // Status: the revision record first; the working copy is on `second`.
  const Ran status = run([&](VosselEventCallback cb) {
    return repository::status_read_only(local_globals(work), {}, cb);
  });
  ASSERT_EQ(status.status, 0) << status.message();
  EXPECT_EQ(status.events.front().kind, 153u);

  // History: 166 once, then 167 per revision, newest first.
  const Ran history = run([&](VosselEventCallback cb) {
    return revision::history(local_globals(work), revision::VosselRevisionHistoryArgs{}, cb);
  });
  ASSERT_EQ(history.status, 0) << history.message();
  EXPECT_EQ(history.count(166), 1u);
  EXPECT_EQ(history.count(167), 2u);
  EXPECT_EQ(history.events.front().kind, 166u);
  // Each revision's metadata follows its record: the newest's message first.
  std::vector<std::string> messages;
  // Counts the records met so far, to pin each message to its revision. The newest record makes
  // this 1 and its message makes the list 1 long, then both become 2. A message sent ahead of its
  // record would give a list of 1 against a count of 0.
  std::size_t revisions_seen = 0;
  for (const auto& e : history.events) {
    if (e.payload_as<HistoryRevisionEvent>()) ++revisions_seen;
    // The first commit's "ticket" and "count" entries come through this loop as well, and the key
    // check passes over them.
    if (const auto* entry = e.payload_as<MetadataEntry>(); entry && entry->key == "message") {
      EXPECT_EQ(e.kind, event_kind::kMetadataEntry);
      EXPECT_EQ(entry->type, MetadataValueType::Text);
      messages.emplace_back(entry->bytes.begin(), entry->bytes.end());
      EXPECT_EQ(messages.size(), revisions_seen) << "a message before its revision's record";
    }
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"second", "first"}));
  // With a length of 1 the listing stops after the newest revision, where the call without a
  // length gave both.
  const Ran one = run([&](VosselEventCallback cb) {
    return revision::history(local_globals(work), revision::VosselRevisionHistoryArgs{.length = 1}, cb);
  });
  EXPECT_EQ(one.count(167), 1u);

  // Diff first → second: a.txt changed, b.txt added; a path list narrows it.
  const Ran diffed = run([&](VosselEventCallback cb) {
    // keep.txt has the same content in both revisions, so it must not be reported and the count
    // stays at two.
    return revision::diff(local_globals(work), revision::VosselRevisionDiffArgs{hex(first), hex(second), {}}, cb);
  });
  ASSERT_EQ(diffed.status, 0) << diffed.message();
  EXPECT_EQ(diffed.count(164), 2u);
  const Ran to_current = run([&](VosselEventCallback cb) {
    // An empty second revision means the current one, here `second`. The path list names b.txt
    // alone, so the change of a.txt drops out and one record is left.
    return revision::diff(local_globals(work), revision::VosselRevisionDiffArgs{hex(first), "", {(work / "b.txt").string()}}, cb);
  });
  ASSERT_EQ(to_current.status, 0) << to_current.message();
  EXPECT_EQ(to_current.count(164), 1u);
  const Ran bad_revision = run([&](VosselEventCallback cb) {
    return revision::diff(local_globals(work), revision::VosselRevisionDiffArgs{"nosuch@LATEST", "", {}}, cb);
  });
  EXPECT_NE(bad_revision.status, 0);
  // A revision that cannot be resolved must end the call before any difference is sent.
  EXPECT_EQ(bad_revision.count(164), 0u);

  // Dump of the first revision lists exactly its files.
  const Ran dumped = run([&](VosselEventCallback cb) {
    // The dump is taken at the older revision while the working copy is on the newer one. b.txt
    // was added later, so its absence shows that the named revision was read and not the current
    // state.
    return repository::dump(local_globals(work), repository::VosselRepositoryDumpArgs{hex(first), "", 0}, cb);
  });
  ASSERT_EQ(dumped.status, 0) << dumped.message();
  // A set, since the test is about which files are listed and not about their order.
  std::set<std::string> paths;
  for (const auto& e : dumped.events)
    if (auto node = e.payload_as<storage::StateDumpNodeEvent>()) paths.insert(std::string(node->path.view()));
  EXPECT_EQ(paths, (std::set<std::string>{"a.txt", "keep.txt"}));

  // The older version of a file written outside the working copy, with a
  // relative destination taken against the call's working directory.
  VosselGlobals writer = local_globals(work);
  // "work/a.txt" exists only when taken from dir, and the output is looked for in dir as well, so
  // both the source and the destination prove that this field is used and not the process's own
  // directory.
  writer.working_directory = dir.path().string();
  const Ran written = run([&](VosselEventCallback cb) {
    return file::write_read_only(writer, file::VosselFileWriteArgs{"", "work/a.txt", hex(first), "old-a.txt"}, cb);
  });
  ASSERT_EQ(written.status, 0) << written.message();
  EXPECT_EQ(written.count(84), 1u);
  EXPECT_EQ(vossel::testing::read_file(dir / "old-a.txt"), "first");
  // The same read-only call with a destination inside the working copy would change that copy, so
  // it has to be refused, and copy.txt must not appear.
  const Ran inside = run([&](VosselEventCallback cb) {
    return file::write_read_only(local_globals(work),
                                 file::VosselFileWriteArgs{"", (work / "a.txt").string(), hex(first), (work / "copy.txt").string()}, cb);
  });
  EXPECT_EQ(inside.status, 19);
  EXPECT_EQ(inside.message(), "Operation requires write access");
  EXPECT_FALSE(fs::exists(work / "copy.txt"));

  // A destination that may not be replaced (a folder) is refused and
  // nothing is left in it.
  fs::create_directories(dir / "taken");
  // "taken" is relative too and leads to the folder made above. The source is valid, so the
  // refusal can come from the destination alone.
  const Ran refused = run([&](VosselEventCallback cb) {
    return file::write_read_only(writer, file::VosselFileWriteArgs{"", "work/a.txt", hex(first), "taken"}, cb);
  });
  EXPECT_EQ(refused.status, kStatusInvalidPath) << refused.message();
  EXPECT_TRUE(fs::is_empty(dir / "taken"));

  // File history: both versions of a.txt, each with its metadata entries.
  const Ran file_history = run([&](VosselEventCallback cb) {
    return file::history(local_globals(work), file::VosselFileHistoryArgs{"a.txt", "", "", 0, 0}, cb);
  });
  ASSERT_EQ(file_history.status, 0) << file_history.message();
  EXPECT_EQ(file_history.count(83), 2u);
  // A lower bound and not an exact count, because commits carry entries besides their message,
  // such as the ticket and the count given to the first one.
  EXPECT_GT(file_history.count(3), 2u);
  // The same metadata record as the revision calls send.
  std::size_t file_messages = 0;
  for (const auto& e : file_history.events)
    if (const auto* entry = e.payload_as<MetadataEntry>(); entry && entry->key == "message") ++file_messages;
  EXPECT_EQ(file_messages, 2u);
  const Ran no_file = run([&](VosselEventCallback cb) {
    return file::history(local_globals(work), file::VosselFileHistoryArgs{"missing.txt", "", "", 0, 0}, cb);
  });
  EXPECT_EQ(no_file.status, 82);
}

// A working copy on no branch (its anchor's branch all zero, which the
// interface cannot set: through the engine's own calls) follows the default
// branch of the repository's metadata.
TEST_F(Operations, FileHistoryOnNoBranchFollowsTheDefaultBranch) {
  vossel::testing::write_file(work / "a.txt", "first");
  commit_all("first");
  // The engine's calls run inside an execution context, which the interface would otherwise set
  // up. This one is marked as local, since the repository has no server to talk to.
  auto context = std::make_shared<vossel::storage::ExecutionContext>();
  context->local_only = true;
  // The path is a parameter of the lambda and not a capture: parameters are copied into the
  // coroutine's frame, while captures would go away with the temporary lambda before the coroutine
  // has finished. The resulting text is empty on success and holds the engine's error otherwise,
  // and the optional is empty when the work did not finish.
  const std::optional<std::string> unanchored = vossel::testing::run_on_pool(vossel::storage::carry_detail::run_with_context<std::string>(
      context, [](fs::path path) -> asio::awaitable<std::string> {
        // The write token comes first, because opening the repository for the call takes it as an
        // argument.
        auto token = co_await vossel::repository::acquire_repository_write_token(path);
        auto opened = co_await vossel::repository::open_repository_for_call(token, path);
        if (!opened) co_return opened.error().display();
        // A default-made BranchId is the all-zero branch that the interface has no way to set.
        auto stored = co_await vossel::repository::store_current_anchor_branch(**opened, vossel::repository::BranchId{});
        if (!stored) co_return stored.error().display();
        // The changed anchor is flushed before the coroutine ends, since the history call below
        // opens the repository anew and has to find it.
        auto flushed = co_await vossel::repository::flush_repository_stores((*opened)->record->stores, "flushing");
        co_return flushed ? std::string() : flushed.error().display();
      }(work)));
  // Comparing with an empty text makes a failure print its cause: either the engine's error or
  // "did not finish".
  ASSERT_EQ(unanchored.value_or("did not finish"), "");
  const Ran history = run([&](VosselEventCallback cb) {
    return file::history(local_globals(work), file::VosselFileHistoryArgs{"a.txt", "", "", 0, 0}, cb);
  });
  ASSERT_EQ(history.status, 0) << history.message();
  // The file was committed once on the default branch, so finding that single version shows which
  // branch was followed.
  EXPECT_EQ(history.count(83), 1u);
}

// The file calls read their texts lossily: a byte that is no UTF-8 names
// the replacement character, in the history's path as in the write's path
// and destination.
TEST_F(Operations, FileCallsReadTheirTextsLossily) {
  // These three bytes are the UTF-8 form of U+FFFD, the replacement character. The file is created
  // under a name that already contains it, so asking for "b\xFF.txt" succeeds only if the byte FF
  // has been replaced before the lookup.
  const std::string replaced = "\xEF\xBF\xBD";
  vossel::testing::write_file(work / ("b" + replaced + ".txt"), "content");
  commit_all("first");
  const Ran history = run([&](VosselEventCallback cb) {
    return file::history(local_globals(work), file::VosselFileHistoryArgs{"b\xFF.txt", "", "", 0, 0}, cb);
  });
  ASSERT_EQ(history.status, 0) << history.message();
  EXPECT_EQ(history.count(83), 1u);

  // This text keeps the raw byte. The write must create the name with the replacement character in
  // its place, so the check on this name further down expects that no such file exists.
  const std::string output = (dir / "out\xFF").string();
  const Ran written = run([&](VosselEventCallback cb) {
    return file::write(local_globals(work), file::VosselFileWriteArgs{"", (work / "b\xFF.txt").string(), "", output}, cb);
  });
  ASSERT_EQ(written.status, 0) << written.message();
  EXPECT_EQ(vossel::testing::read_file(dir / ("out" + replaced)), "content");
  EXPECT_FALSE(fs::exists(output));
  EXPECT_EQ(written.count(84), 1u);
  // The event has to report the name that was really written and not the text the caller passed.
  for (const auto& e : written.events) {
    if (const auto* event = e.payload_as<storage::FileWrittenEvent>()) {
      EXPECT_EQ(std::string(event->output.view()), (dir / ("out" + replaced)).string());
    }
  }
}

// Create and dump read their texts lossily as every call does: a byte that
// is not UTF-8 becomes the replacement character, in the paths they look up
// and in the texts they answer with.
TEST_F(Operations, CreateAndDumpReadTheirTextsLossily) {
  // As in the test before, the file on disk carries the replaced name, and the dump is asked for
  // it with the raw byte.
  const std::string replaced = "\xEF\xBF\xBD";
  vossel::testing::write_file(work / ("d" + replaced + ".txt"), "content");
  commit_all("first");
  const Ran dumped = run([&](VosselEventCallback cb) {
    return repository::dump(local_globals(work), repository::VosselRepositoryDumpArgs{"", "d\xFF.txt", 0}, cb);
  });
  EXPECT_EQ(dumped.status, 0) << dumped.message();
  EXPECT_EQ(dumped.count(152), 1u);

  const Ran unknown = run([&](VosselEventCallback cb) {
    // Here the text is a revision that does not exist. What matters is the error, which has to
    // quote the text with the replacement character and not with the raw byte.
    return repository::dump(local_globals(work), repository::VosselRepositoryDumpArgs{"b\xFF", "", 0}, cb);
  });
  EXPECT_NE(unknown.status, 0);
  EXPECT_NE(unknown.message().find("b" + replaced), std::string::npos) << unknown.message();

  const fs::path named = dir / "named";
  fs::create_directories(named);
  const Ran created = run([&](VosselEventCallback cb) {
    // The name is refused, and the refusal has to quote it in its replaced form. The folder itself
    // exists, so the name is the reason for the failure.
    return repository::create(local_globals(named), {.repository_url = "a\xFF"}, cb);
  });
  EXPECT_EQ(created.status, -1) << created.message();
  EXPECT_EQ(created.message().rfind("'a" + replaced + "' is not a valid repository name", 0), 0u) << created.message();
}

// A status reads its paths lossily too: the path names the file whose name
// holds the replacement character, and only that file is reported.
TEST_F(Operations, StatusReadsItsPathsLossily) {
  const std::string replaced = "c\xEF\xBF\xBD.txt";
  vossel::testing::write_file(work / replaced, "first");
  vossel::testing::write_file(work / "other.txt", "first");
  commit_all("first");
  // Both files now differ from the commit. If one of them is not reported, that is the work of the
  // path list and not of an unchanged file.
  vossel::testing::write_file(work / replaced, "changed");
  vossel::testing::write_file(work / "other.txt", "changed");
  const Ran status = run([&](VosselEventCallback cb) {
    return repository::status(local_globals(work), {.scan = 1, .paths = {(work / "c\xFF.txt").string()}}, cb);
  });
  ASSERT_EQ(status.status, 0) << status.message();
  std::vector<std::string> reported;
  for (const auto& e : status.events)
    if (const auto* entry = e.payload_as<storage::VosselRepositoryStatusPathEventData>())
      reported.emplace_back(entry->path.view());
  EXPECT_EQ(reported, std::vector<std::string>{replaced});
}

// A relative path of a status or a diff names a file below the call's
// working directory, as the file calls' paths do, not below the process's.
TEST_F(Operations, StatusAndDiffPathsAreTakenFromTheCallsWorkingDirectory) {
  fs::create_directories(work / "sub");
  // The same name exists at both levels on purpose. A path taken from the wrong folder would still
  // find a file, but the report would then say "a.txt" where "sub/a.txt" is expected.
  for (const char* name : {"a.txt", "sub/a.txt"}) vossel::testing::write_file(work / name, "first");
  const auto first = commit_all("first");
  for (const char* name : {"a.txt", "sub/a.txt"}) vossel::testing::write_file(work / name, "second");
  const auto second = commit_all("second");
  // Three contents serve two calls: the diff compares "first" with "second", and the status needs
  // a change that has not been committed.
  for (const char* name : {"a.txt", "sub/a.txt"}) vossel::testing::write_file(work / name, "changed");
  VosselGlobals from_sub = local_globals(work);
  from_sub.working_directory = (work / "sub").string();
  // The status and the diff share one expectation, so both are kept as callables. They capture by
  // reference, and the globals and revisions they use live until the end of the test.
  const std::function<VosselCall(VosselEventCallback)> calls[] = {
      [&](VosselEventCallback cb) { return repository::status(from_sub, {.scan = 1, .paths = {"a.txt"}}, cb); },
      [&](VosselEventCallback cb) {
        return revision::diff(from_sub, revision::VosselRevisionDiffArgs{hex(first), hex(second), {"a.txt"}}, cb);
      },
  };
  for (const auto& call : calls) {
    const Ran ran = run(call);
    ASSERT_EQ(ran.status, 0) << ran.message();
    // The two calls send different payload types. Collecting both into one list lets the same
    // comparison serve them, and a file reported twice would show up as well.
    std::vector<std::string> reported;
    for (const auto& e : ran.events) {
      if (const auto* entry = e.payload_as<storage::VosselRepositoryStatusPathEventData>())
        reported.emplace_back(entry->path.view());
      if (const auto* change = e.payload_as<storage::RevisionDiffEvent>()) reported.emplace_back(change->path.view());
    }
    EXPECT_EQ(reported, std::vector<std::string>{"sub/a.txt"});
  }
}

// The argument log line of an in-process file write shows the record as the
// caller gave it: fields left empty print empty, paths as passed, whichever
// body (the write call inside the working copy, the read-only twin outside).
TEST_F(Operations, FileWriteLogsItsArgumentsAsTheCallerGaveThem) {
  vossel::testing::write_file(work / "a.txt", "first");
  commit_all("first");
  // Relative paths need a base. With the working copy as that base, "copy.txt" lands inside it and
  // "../outside.txt" one level above, which covers both bodies of the write.
  VosselGlobals from_work = local_globals(work);
  from_work.working_directory = work.string();
  for (const std::string output : {"copy.txt", "../outside.txt"}) {
    // A new capture for each output, started after the commit, so that a count of one speaks for
    // this write alone.
    vossel::testing::LogCapture log(base::kLogInfo, "vossel::util");
    const Ran written = run([&](VosselEventCallback cb) {
      return file::write(from_work, file::VosselFileWriteArgs{"", "a.txt", "", output}, cb);
    });
    ASSERT_EQ(written.status, 0) << output << ": " << written.message();
    // Joining work with "../outside.txt" leads to the file in dir, so a single expression finds
    // the output in both rounds.
    EXPECT_EQ(vossel::testing::read_file(work / output), "first") << output;
    const std::string line = "Command arguments: VosselFileWriteArgs { address: \"\", path: \"a.txt\", revision: \"\", "
                             "output: \"" + output + "\" }";
    // Exactly one line: a write that hands over to its read-only twin must not log the arguments a
    // second time.
    EXPECT_EQ(log.count(line), 1u) << output << "; the lines:\n" << ::testing::PrintToString(log.texts());
  }
}

// The status logs its argument record as the caller gave it, in either
// form: an empty path list is an empty array, and a path is quoted as the
// other records quote their texts.
TEST_F(Operations, StatusLogsItsArgumentsAsTheCallerGaveThem) {
  vossel::testing::write_file(work / "a.txt", "first");
  commit_all("first");
  // The flags of an empty argument record, all zero. The second case writes its line out in full
  // because its scan flag is 1.
  const std::string flags = "staged: 0, scan: 0, check_dirty: 0, reset: 0, sync_point: 0, revision_only: 0, count: 0";
  // Pairs a record with the line it must produce. In the second case the path holds a real tab,
  // while the expected line holds a backslash followed by the letter t, so the test fails if the
  // tab is printed raw.
  struct Case {
    repository::VosselRepositoryStatusArgs args;
    std::string line;
  };
  const Case cases[] = {
      {{}, "Command arguments: VosselRepositoryStatusArgs { " + flags + ", paths: [] }"},
      {{.scan = 1, .paths = {"a\tb"}},
       "Command arguments: VosselRepositoryStatusArgs { staged: 0, scan: 1, check_dirty: 0, reset: 0, sync_point: 0, "
       "revision_only: 0, count: 0, paths: [\"a\\tb\"] }"},
  };
  for (const Case& c : cases) {
    vossel::testing::LogCapture log(base::kLogInfo, "vossel::util");
    const Ran status = run([&](VosselEventCallback cb) { return repository::status(local_globals(work), c.args, cb); });
    // The outcome of the status is not asserted, as the line is what counts here. Its message is
    // printed only to help explain a missing line.
    EXPECT_EQ(log.count(c.line), 1u) << status.message() << "; the lines:\n" << ::testing::PrintToString(log.texts());
  }
}

// File history logs its argument record as the caller gave it too, its
// texts quoted like every other record's.
TEST_F(Operations, FileHistoryLogsItsArgumentsAsTheCallerGaveThem) {
  vossel::testing::write_file(work / "a.txt", "first");
  commit_all("first");
  vossel::testing::LogCapture log(base::kLogInfo, "vossel::util");
  const Ran history = run([&](VosselEventCallback cb) {
    // The path holds a tab, as in the status test, and names no file. The length of 3 and the
    // branch are there to show values that differ from the defaults.
    return file::history(local_globals(work), file::VosselFileHistoryArgs{"a\tb.txt", "", "main", 3, 0}, cb);
  });
  // The call is meant to fail. The argument line has to be logged all the same, so that a refused
  // call can be traced back to what it was given.
  EXPECT_NE(history.status, 0) << "no such file";
  const std::string line = "Command arguments: VosselFileHistoryArgs { path: \"a\\tb.txt\", revision: \"\", "
                           "branch: \"main\", length: 3, depth: 0 }";
  EXPECT_EQ(log.count(line), 1u) << ::testing::PrintToString(log.texts());
}

// The staging calls make their paths absolute for the engine; their
// argument log lines still show the paths as the caller gave them.
TEST_F(Operations, StagingLogsItsArgumentsAsTheCallerGaveThem) {
  vossel::testing::write_file(work / "a.txt", "first");
  commit_all("first");
  // The file is renamed on disk first. The staging call then records a move that has already taken
  // place, from the old name to the new one.
  std::filesystem::rename(work / "a.txt", work / "b.txt");
  vossel::testing::write_file(work / "c.txt", "new");
  VosselGlobals from_work = local_globals(work);
  from_work.working_directory = work.string();
  // Started after commit_all, whose own staging and commit would otherwise add their argument
  // lines to the capture.
  vossel::testing::LogCapture log(base::kLogInfo, "vossel::util");
  const Ran moved = run([&](VosselEventCallback cb) {
    return file::stage_move(from_work, file::VosselFileStageMoveArgs{"a.txt", "b.txt"}, cb);
  });
  ASSERT_EQ(moved.status, 0) << moved.message();
  const Ran staged =
      run([&](VosselEventCallback cb) { return file::stage(from_work, file::VosselFileStageArgs{{"c.txt"}, 1, 0}, cb); });
  ASSERT_EQ(staged.status, 0) << staged.message();
  // Both lines show the bare relative names, although the engine was given full paths. A line
  // printed after the conversion would contain the test's folder and would not match.
  for (const std::string line : {"Command arguments: VosselFileStageMoveArgs { from_path: \"a.txt\", to_path: \"b.txt\" }",
                                 "Command arguments: VosselFileStageArgs { paths: [\"c.txt\"], case_change: 1, scan: 0 }"})
    EXPECT_EQ(log.count(line), 1u) << line << "; the lines:\n" << ::testing::PrintToString(log.texts());
}

// A dump names its revision as every revision call does: a hash, a number,
// a branch and its latest, an offset back along the line.
TEST_F(Operations, DumpResolvesARevisionSpecifier) {
  vossel::testing::write_file(work / "a.txt", "first");
  const auto first = commit_all("first");
  vossel::testing::write_file(work / "b.txt", "added");
  const auto second = commit_all("second");
  const Ran history = run([&](VosselEventCallback cb) {
    return revision::history(local_globals(work), revision::VosselRevisionHistoryArgs{}, cb);
  });
  // The number is read from the history instead of being assumed, so the test does not depend on
  // how the engine counts its revisions.
  std::optional<std::uint64_t> first_number;
  for (const auto& e : history.events)
    if (const auto* entry = e.payload_as<HistoryRevisionEvent>(); entry && entry->revision == first)
      first_number = entry->number;
  ASSERT_TRUE(first_number) << "no history entry of the first revision";

  // Runs a dump at the given revision and returns the paths it lists. A failed dump is recorded
  // and gives whatever paths came, so the remaining specifiers are still tried.
  const auto dumped_paths = [&](const std::string& revision) {
    const Ran dumped = run([&](VosselEventCallback cb) {
      return repository::dump(local_globals(work), repository::VosselRepositoryDumpArgs{revision, "", 0}, cb);
    });
    EXPECT_EQ(dumped.status, 0) << revision << ": " << dumped.message();
    std::set<std::string> paths;
    for (const auto& e : dumped.events)
      if (auto node = e.payload_as<storage::StateDumpNodeEvent>()) paths.insert(std::string(node->path.view()));
    return paths;
  };
  // b.txt exists in the second revision alone, so the set of paths is enough to tell which of the
  // two a specifier led to.
  const std::set<std::string> at_first{"a.txt"}, at_second{"a.txt", "b.txt"};
  // Several spellings must meet at the same revision. LATEST is the second revision, so "LATEST~1"
  // goes one step back and gives the first. A bare number and the same number behind "main@" also
  // give the first.
  const std::vector<std::pair<std::string, std::set<std::string>>> cases = {
      {hex(first), at_first},     {hex(second), at_second},      {std::to_string(*first_number), at_first},
      {"LATEST", at_second},      {"main@LATEST", at_second},    {"LATEST~1", at_first},
      {"main@" + std::to_string(*first_number), at_first},
  };
  for (const auto& [revision, paths] : cases) EXPECT_EQ(dumped_paths(revision), paths) << revision;

  const Ran unknown = run([&](VosselEventCallback cb) {
    return repository::dump(local_globals(work), repository::VosselRepositoryDumpArgs{"nosuch@LATEST", "", 0}, cb);
  });
  EXPECT_NE(unknown.status, 0);
  // The context sits in one of the trace frames and not necessarily in the message, so the whole
  // trace is searched.
  bool context = false;
  for (const auto& frame : unknown.completion().trace) context |= frame.message == "Invalid revision";
  EXPECT_TRUE(context) << unknown.message();
  // None of the dump's own events may be sent: the revision has to be resolved before any output
  // starts.
  for (const std::uint32_t dump_kind : {142u, 151u, 152u, 143u}) EXPECT_EQ(unknown.count(dump_kind), 0u) << dump_kind;
}

// A dump's path goes through the working tree's own path rules: what the
// tree could never hold is refused before the state is opened.
TEST_F(Operations, DumpTakesOnlyPathsTheWorkingTreeCanHold) {
  fs::create_directories(work / "sub");
  vossel::testing::write_file(work / "sub" / "x.txt", "x");
  commit_all("first");
  // An empty revision together with a path: the dump is taken at the current revision and narrowed
  // to that path.
  const auto dump_at = [&](const std::string& path) {
    return run([&](VosselEventCallback cb) {
      return repository::dump(local_globals(work), repository::VosselRepositoryDumpArgs{"", path, 0}, cb);
    });
  };
  // A relative path, a full path and one with a trailing slash are three spellings of the same
  // folder and must give the same dump.
  for (const std::string& path : {std::string("sub"), (work / "sub").string(), std::string("sub/")}) {
    const Ran dumped = dump_at(path);
    EXPECT_EQ(dumped.status, 0) << path << ": " << dumped.message();
    EXPECT_EQ(dumped.count(152), 2u) << path;
  }
  // Not being found is not the point here: "sub/../sub" would lead to an existing folder on disk
  // and is refused nevertheless. The other rows end in a dot or a space, climb out of the tree, or
  // name the repository's own folder.
  for (const std::string path : {"sub.", "sub ", "sub/../sub", "../sub", ".vossel"}) {
    const Ran refused = dump_at(path);
    EXPECT_NE(refused.status, 0) << path;
    bool context = false;
    for (const auto& frame : refused.completion().trace) context |= frame.message == "Invalid repository path";
    EXPECT_TRUE(context) << path << ": " << refused.message();
    // Nothing of the dump was sent, which puts the refusal ahead of the output.
    EXPECT_EQ(refused.count(142), 0u) << path;
  }
}

TEST_F(Operations, RevisionInfoDescribesOneRevisionWithItsMetadataAndChanges) {
  vossel::testing::write_file(work / "a.txt", "first");
  const auto first = commit_all("first");
  vossel::testing::write_file(work / "a.txt", "second");
  vossel::testing::write_file(work / "b.txt", "added");
  revision::VosselRevisionCommitWithMetadataArgs extra;
  extra.keys = {"ticket"};
  extra.values = {"T-7"};
  extra.formats = {6};
  const auto second = commit_all("second", extra);

  const Ran described = run([&](VosselEventCallback cb) {
    // The two numbers are the delta and the metadata flag, in that order, as the argument log line
    // tested further down names them. Both are set here, so the changed files and the entries
    // follow the identity.
    return revision::info(local_globals(work), revision::VosselRevisionInfoArgs{hex(second), 1, 1}, cb);
  });
  ASSERT_EQ(described.status, 0) << described.message();
  // Guards the front() below, which may not be called on an empty list.
  ASSERT_FALSE(described.events.empty());
  const auto* identity = described.events.front().payload_as<RevisionIdentityEvent>();
  ASSERT_NE(identity, nullptr) << "kind " << described.events.front().kind;
  EXPECT_EQ(described.events.front().kind, event_kind::kRevisionIdentity);
  EXPECT_EQ(identity->revision, second);
  EXPECT_EQ(identity->parent, first);
  // The files and entries are collected without regard to their order. Only the identity has a
  // fixed place, at the front.
  std::set<std::string> keys, changed;
  for (const auto& e : described.events) {
    if (const auto* entry = e.payload_as<MetadataEntry>()) keys.insert(entry->key);
    if (const auto* file = e.payload_as<RevisionChangedFileEvent>()) changed.insert(std::string(file->path.view()));
  }
  EXPECT_TRUE(keys.contains("message"));
  EXPECT_TRUE(keys.contains("ticket"));
  // The changes are those against the parent: a.txt has new content and b.txt is new.
  EXPECT_EQ(changed, (std::set<std::string>{"a.txt", "b.txt"}));

  // Without the flags only the identity comes; an unknown revision fails.
  const Ran bare = run([&](VosselEventCallback cb) {
    return revision::info(local_globals(work), revision::VosselRevisionInfoArgs{hex(first), 0, 0}, cb);
  });
  ASSERT_EQ(bare.status, 0) << bare.message();
  EXPECT_EQ(bare.count(event_kind::kRevisionIdentity), 1u);
  EXPECT_EQ(bare.count(event_kind::kRevisionChangedFile), 0u);
  const Ran unknown = run([&](VosselEventCallback cb) {
    return revision::info(local_globals(work), revision::VosselRevisionInfoArgs{"nosuch@LATEST", 0, 0}, cb);
  });
  EXPECT_NE(unknown.status, 0);
  EXPECT_EQ(unknown.count(event_kind::kRevisionIdentity), 0u);
}

TEST_F(Operations, CommitWithMetadataRefusals) {
  vossel::testing::write_file(work / "a.txt", "alpha");
  // Staged once for all the cases. Every refusal has to leave this staging untouched, because the
  // valid commit at the end depends on it.
  ASSERT_EQ(stage_all().status, 0);
  struct Case {
    const char* name;
    revision::VosselRevisionCommitWithMetadataArgs args;
    // A value of -1 means that the exact status is left open and the call just has to fail. Other
    // values are compared exactly.
    std::int32_t status;
    const char* message_part;
  };
  // Some rows sit right at a limit: 18446744073709551616 is two to the power of 64, one more than
  // an unsigned 64-bit number can hold, and 63 digits are one short of the 64 that a 32-byte hash
  // needs. In the row with a bad number ahead of format zero the number's failure is the one
  // reported, so the entries are taken in their order and the first failure ends the call.
  const std::vector<Case> cases = {
      {"values shorter than keys", {"m", {"a", "b"}, {"1"}, {6, 6}}, kStatusInvalidArguments, "shorter than keys"},
      {"formats shorter than keys", {"m", {"a"}, {"1"}, {}}, kStatusInvalidArguments, "shorter than keys"},
      {"binary format", {"m", {"a"}, {"1"}, {255}}, -1, "Unsupported metadata type"},
      {"unknown format", {"m", {"a"}, {"1"}, {7}}, -1, "Unsupported metadata type"},
      {"format zero", {"m", {"a"}, {"000102030405060708090a0b0c0d0e0f"}, {0}}, -1, "Unsupported metadata type"},
      {"format zero behind a bad number", {"m", {"a", "b"}, {"x", "000102030405060708090a0b0c0d0e0f"}, {5, 0}}, -1,
       "Failed setting revision metadata"},
      {"negative number", {"m", {"a"}, {"-1"}, {5}}, -1, "Failed setting revision metadata"},
      {"number past 64 bits", {"m", {"a"}, {"18446744073709551616"}, {5}}, -1, "Failed setting revision metadata"},
      {"short hash", {"m", {"a"}, {std::string(63, 'a')}, {4}}, -1, "Failed setting revision metadata"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Ran ran = run([&](VosselEventCallback cb) { return revision::commit_with_metadata(local_globals(work), c.args, cb); });
    EXPECT_NE(ran.status, 0);
    if (c.status != -1) {
      EXPECT_EQ(ran.status, c.status);
    }
    EXPECT_NE(ran.message().find(c.message_part), std::string::npos) << ran.message();
    // No revision may be recorded on a refusal, whichever entry caused it.
    EXPECT_EQ(ran.count(161), 0u);
  }
  // Still staged: a valid commit goes through afterwards.
  const Ran ok = run([&](VosselEventCallback cb) {
    return revision::commit_with_metadata(local_globals(work), {"m", {"flag"}, {"TRUE"}, {2}}, cb);
  });
  EXPECT_EQ(ok.status, 0) << ok.message();
  EXPECT_EQ(ok.count(161), 1u);
  // The valid commit used up what was staged, so an immediate second one has nothing to record and
  // says so.
  const Ran nothing = run([&](VosselEventCallback cb) { return revision::commit(local_globals(work), {"again"}, cb); });
  EXPECT_EQ(nothing.status, 40);
  EXPECT_EQ(nothing.message(), "Nothing staged for commit");
}

TEST_F(Operations, CommitWithMetadataReadsABooleanTrueInAnyLetterCase) {
  vossel::testing::write_file(work / "a.txt", "alpha");
  revision::VosselRevisionCommitWithMetadataArgs flags;
  flags.keys = {"upper", "mixed", "lower", "one", "yes", "longer"};
  // "truer" shows that beginning with "true" is not enough. "yes" is not refused either: it is
  // stored as false, like any of these texts that is not read as true.
  flags.values = {"TRUE", "tRuE", "true", "1", "yes", "truer"};
  // Sized from the keys, so that adding a key cannot leave the formats shorter, which the commit
  // would refuse.
  flags.formats.assign(flags.keys.size(), 2);
  const auto committed = commit_all("m", flags);

  const Ran described = run([&](VosselEventCallback cb) {
    return revision::info(local_globals(work), revision::VosselRevisionInfoArgs{hex(committed), 0, 1}, cb);
  });
  ASSERT_EQ(described.status, 0) << described.message();
  std::map<std::string, bool> read;
  for (const auto& e : described.events) {
    // The type check leaves out the message and the other entries that are not booleans, so the
    // map holds just the six flags.
    if (const auto* entry = e.payload_as<MetadataEntry>(); entry && entry->type == MetadataValueType::Bool) {
      read[entry->key] = entry->flag;
    }
  }
  EXPECT_EQ(read, (std::map<std::string, bool>{
                      {"upper", true}, {"mixed", true}, {"lower", true}, {"one", true}, {"yes", false}, {"longer", false}}));
}

// A call that names no identity commits as the repository's configured one
// (the creation saved "tester"), as the merge's own commit does.
TEST_F(Operations, ACommitWithoutACallIdentityRecordsTheConfiguredOne) {
  // Both commit calls are put behind one signature, so that the same steps check them. The globals
  // are a parameter because the loop hands in a changed copy.
  struct Case {
    const char* name;
    std::function<VosselCall(const VosselGlobals&, VosselEventCallback)> start;
  };
  const std::vector<Case> cases = {
      {"commit", [](const VosselGlobals& g, VosselEventCallback cb) { return revision::commit(g, {"m"}, cb); }},
      {"commit_with_metadata",
       [](const VosselGlobals& g, VosselEventCallback cb) { return revision::commit_with_metadata(g, {"m"}, cb); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's name serves as the content. It differs in each round, so the second round again
    // has a change to stage after the first has committed.
    vossel::testing::write_file(work / "a.txt", c.name);
    ASSERT_EQ(stage_all().status, 0);
    VosselGlobals anonymous = local_globals(work);
    // Takes away the identity that the fixture's globals carry, which leaves the repository's
    // configuration as the source.
    anonymous.identity.clear();
    const Ran committed = run([&](VosselEventCallback cb) { return c.start(anonymous, cb); });
    ASSERT_EQ(committed.status, 0) << committed.message();
    // Stays all zero if no commit event arrives. The lookup of that revision below is then
    // expected to fail the test.
    std::array<std::uint8_t, 32> revision{};
    for (const auto& e : committed.events)
      if (auto stored = e.payload_as<storage::RevisionCommittedEvent>()) revision = stored->revision;
    const Ran described = run([&](VosselEventCallback cb) {
      return revision::info(local_globals(work), revision::VosselRevisionInfoArgs{hex(revision), 0, 1}, cb);
    });
    ASSERT_EQ(described.status, 0) << described.message();
    std::map<std::string, std::string> who;
    // Matching on the ending "-by" picks up both identity entries, and an unexpected third one
    // would show up in the comparison too.
    for (const auto& e : described.events)
      if (const auto* entry = e.payload_as<MetadataEntry>(); entry && entry->key.ends_with("-by"))
        who[entry->key] = std::string(entry->bytes.begin(), entry->bytes.end());
    EXPECT_EQ(who, (std::map<std::string, std::string>{{"created-by", "tester"}, {"committed-by", "tester"}}));
  }
}

TEST_F(Operations, CommitMessageMapsAreCheckedBeforeTheCommit) {
  vossel::testing::write_file(work / "a.txt", "alpha");
  ASSERT_EQ(stage_all().status, 0);
  // Both maps hold a bad path: "../up" among the links and "/abs" among the layers. The lists are
  // of equal length, so the lengths give no reason to drop them.
  revision::VosselRevisionCommitArgs bad_link{"m", "", {"ok", "../up"}, {"x", "y"}, "", {"/abs"}, {"z"}};
  const Ran refused = run([&](VosselEventCallback cb) { return revision::commit(local_globals(work), bad_link, cb); });
  EXPECT_NE(refused.status, 0);
  // The links are checked before the layers and the first bad path ends the call. The link's
  // context must therefore appear in the trace and the layer's must not.
  bool link_context = false, layer_context = false;
  for (const auto& frame : refused.completion().trace) {
    link_context |= frame.message == "Invalid link message path";
    layer_context |= frame.message == "Invalid layer message path";
  }
  EXPECT_TRUE(link_context) << refused.message();
  EXPECT_FALSE(layer_context);
  EXPECT_EQ(refused.count(161), 0u);

  // Unequal lengths only drop the per-link messages: the commit runs.
  revision::VosselRevisionCommitArgs mismatch{"m", "", {"a", "b", "../bad"}, {"x", "y"}, "", {}, {}};
  // Three paths stand against two messages. "../bad" would be refused if it were looked at, so the
  // success shows that the whole map is dropped before its paths are checked.
  const Ran committed = run([&](VosselEventCallback cb) { return revision::commit(local_globals(work), mismatch, cb); });
  EXPECT_EQ(committed.status, 0) << committed.message();
  EXPECT_EQ(committed.count(161), 1u);
}

TEST_F(Operations, SyncMovesTheWorkingCopyBackToAnOlderRevision) {
  vossel::testing::write_file(work / "a.txt", "first");
  const auto first = commit_all("first");
  vossel::testing::write_file(work / "a.txt", "second");
  vossel::testing::write_file(work / "b.txt", "added");
  commit_all("second");
  // The target is given by its hash, and the branch keeps its newer revision: the sync moves the
  // working copy and not the branch.
  revision::VosselRevisionSyncArgs args;
  args.revision = hex(first);
  const Ran synced = run([&](VosselEventCallback cb) { return revision::sync(local_globals(work), args, cb); });
  ASSERT_EQ(synced.status, 0) << synced.message();
  EXPECT_EQ(synced.count(178), 1u);
  EXPECT_EQ(vossel::testing::read_file(work / "a.txt"), "first");
  // b.txt came with the second revision, so going back has to remove it from the disk as well as
  // restore the old content of a.txt.
  EXPECT_FALSE(fs::exists(work / "b.txt"));
}

// An empty revision text is no revision: the sync goes to the branch's
// latest instead of failing to resolve "".
TEST_F(Operations, SyncWithAnEmptyRevisionGoesToTheBranchLatest) {
  vossel::testing::write_file(work / "a.txt", "first");
  const auto first = commit_all("first");
  vossel::testing::write_file(work / "a.txt", "second");
  commit_all("second");
  // The working copy first goes back to the older revision. Otherwise it would already be on the
  // latest one, and the second sync could succeed without moving anything.
  revision::VosselRevisionSyncArgs back;
  back.revision = hex(first);
  ASSERT_EQ(run([&](VosselEventCallback cb) { return revision::sync(local_globals(work), back, cb); }).status, 0);
  ASSERT_EQ(vossel::testing::read_file(work / "a.txt"), "first");

  revision::VosselRevisionSyncArgs latest;
  // Assigned explicitly although it is empty, because a text that was given but is empty is the
  // case under test.
  latest.revision = std::string();
  const Ran synced = run([&](VosselEventCallback cb) { return revision::sync(local_globals(work), latest, cb); });
  ASSERT_EQ(synced.status, 0) << synced.message();
  EXPECT_EQ(synced.count(178), 1u);
  EXPECT_EQ(vossel::testing::read_file(work / "a.txt"), "second");
}

// A relative view with no working directory of the call and none of the
// process cannot be made absolute: the sync ends before it runs.
TEST_F(Operations, ASyncWhoseViewCannotBeMadeAbsoluteDoesNotRun) {
  vossel::testing::write_file(work / "a.txt", "first");
  const auto first = commit_all("first");
  vossel::testing::write_file(work / "a.txt", "second");
  commit_all("second");
  // The revision is valid and differs from the current one, so a sync that ran in spite of the
  // view would change a.txt, and the last check would notice.
  revision::VosselRevisionSyncArgs args;
  args.revision = hex(first);
  args.view = "view.txt";
  const fs::path gone = dir / "gone";
  fs::create_directories(gone);
  // Kept so that the process can return. The current directory belongs to the whole process, and
  // the other tests in it would be affected.
  const fs::path previous = fs::current_path();
  fs::current_path(gone);
  // Removing the folder the process stands in leaves it without a current directory, so asking for
  // one fails. This relies on a system that permits the removal, as POSIX systems do.
  fs::remove(gone);
  const Ran refused = run([&](VosselEventCallback cb) { return revision::sync(local_globals(work), args, cb); });
  // Restored before the first check, so that no failed expectation can leave the process in a
  // folder that is gone.
  fs::current_path(previous);
  EXPECT_NE(refused.status, 0);
  EXPECT_EQ(refused.message().rfind("Invalid path: view.txt: ", 0), 0u) << refused.message();
  // The path failure itself stays in the trace, below the view's context.
  std::vector<std::string> contexts;
  // Frames without a text are skipped. The order that remains runs from the inside out: first the
  // failed lookup of the directory, then the view it was needed for.
  for (const auto& frame : refused.completion().trace)
    if (!frame.message.empty()) contexts.push_back(frame.message);
  EXPECT_EQ(contexts, (std::vector<std::string>{"getting the current working directory", "Invalid path: view.txt"}));
  EXPECT_EQ(refused.count(178), 0u);
  EXPECT_EQ(vossel::testing::read_file(work / "a.txt"), "second");
}

// A file name need not be UTF-8: the view is read under its own bytes.
TEST_F(Operations, ASyncReadsAViewWhoseNameIsNotUtf8) {
  vossel::testing::write_file(work / "a.txt", "first");
  const auto first = commit_all("first");
  vossel::testing::write_file(work / "a.txt", "second");
  commit_all("second");
  // The byte FF cannot occur in UTF-8. Unlike the texts of the file calls, this path must not have
  // it replaced, since the replaced name would lead to no file.
  const fs::path view = dir / std::string("view-\xff");
  vossel::testing::write_file(view, "a.txt\n");
  revision::VosselRevisionSyncArgs args;
  args.revision = hex(first);
  args.view = view.string();
  const Ran synced = run([&](VosselEventCallback cb) { return revision::sync(local_globals(work), args, cb); });
  ASSERT_EQ(synced.status, 0) << synced.message();
  // The sync keeps the view's content inside the repository. Finding the same text there shows
  // that the file was opened under its real name.
  EXPECT_EQ(vossel::testing::read_file(work / ".vossel" / "view"), "a.txt\n");
}

TEST_F(Operations, BranchInformationOfTheLocalSide) {
  vossel::testing::write_file(work / "a.txt", "alpha");
  const auto first = commit_all("first");
  const Ran ran = run([&](VosselEventCallback cb) {
    return branch::info(local_globals(work), branch::VosselBranchInfoArgs{"main", ""}, cb);
  });
  ASSERT_EQ(ran.status, 0) << ran.message();
  // One information event and the completion: the single entry makes front() below the right event
  // to read.
  EXPECT_EQ(ran.kinds(), (std::vector<std::uint32_t>{branch::kBranchInfoEventKind, kCompletionEventKind}));
  const auto* info = ran.events.front().payload_as<branch::VosselBranchInfoEvent>();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->name, "main");
  EXPECT_EQ(info->local_revision, first);
  // No server was asked, so its side of the record stays all zero while the local side holds the
  // new commit.
  EXPECT_EQ(info->server_revision, (std::array<std::uint8_t, 32>{}));
  const Ran missing = run([&](VosselEventCallback cb) {
    return branch::info(local_globals(work), branch::VosselBranchInfoArgs{"no-such-branch", ""}, cb);
  });
  EXPECT_NE(missing.status, 0);
  EXPECT_EQ(missing.count(branch::kBranchInfoEventKind), 0u);
}

TEST_F(Operations, ArchivingTheCurrentBranchIsReportedAndFails) {
  const Ran ran = run([&](VosselEventCallback cb) {
    return branch::archive(local_globals(work), branch::VosselBranchArchiveArgs{"main"}, cb);
  });
  EXPECT_EQ(ran.status, 87);
  // Fatal, because the next line takes the report from the front of the list.
  ASSERT_EQ(ran.count(branch::kErrorReportEventKind), 1u);
  const auto* report = ran.events.front().payload_as<branch::VosselErrorReportEvent>();
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->message.rfind("Cannot delete the current branch: ", 0), 0u) << report->message;
  // Nor is it looked for in layers: a layer that is not there is not noticed.
  const Ran in_layer = run([&](VosselEventCallback cb) {
    return branch::archive(local_globals(work), branch::VosselBranchArchiveArgs{"main", "art", 0, "", 0}, cb);
  });
  EXPECT_EQ(in_layer.status, 87) << in_layer.message();
  EXPECT_EQ(in_layer.count(branch::kErrorReportEventKind), 1u);
  // The branch is again the current one, yet the status differs: arguments that exclude each other
  // are refused before the branch is looked at.
  const Ran both = run([&](VosselEventCallback cb) {
    return branch::archive(local_globals(work), branch::VosselBranchArchiveArgs{"main", "layer", 1, "", 0}, cb);
  });
  EXPECT_EQ(both.status, kStatusInvalidArguments);
  EXPECT_EQ(both.message(), "invalid arguments: layer and include_layers cannot both be set");
}

}  // namespace
}  // namespace vossel::client::test

namespace vossel::client::test {
namespace {

TEST_F(Operations, ConflictOperationsRefuseWithoutAMergeOfTheirKind) {
  vossel::testing::write_file(work / "a.txt", "alpha");
  commit_all("first");
  const revision::VosselRevisionPickPathsArgs paths{{(work / "a.txt").string()}};
  struct Case {
    const char* span;
    std::function<VosselCall(VosselEventCallback)> start;
  };
  const VosselGlobals g = local_globals(work);
  // The calls for a cherry-pick and a revert take the paths record itself, while the branch calls
  // have a record of their own and get just its list of paths. The callables refer to g and paths,
  // which outlive the loop.
  const std::vector<Case> cases = {
      {"cherry_pick_resolve_mine", [&](auto cb) { return revision::cherry_pick_resolve_mine(g, paths, cb); }},
      {"cherry_pick_resolve_theirs", [&](auto cb) { return revision::cherry_pick_resolve_theirs(g, paths, cb); }},
      {"cherry_pick_resolve", [&](auto cb) { return revision::cherry_pick_resolve(g, paths, cb); }},
      {"cherry_pick_unresolve", [&](auto cb) { return revision::cherry_pick_unresolve(g, paths, cb); }},
      {"cherry_pick_abort", [&](auto cb) { return revision::cherry_pick_abort(g, {}, cb); }},
      {"revert_resolve_mine", [&](auto cb) { return revision::revert_resolve_mine(g, paths, cb); }},
      {"revert_resolve_theirs", [&](auto cb) { return revision::revert_resolve_theirs(g, paths, cb); }},
      {"revert_resolve", [&](auto cb) { return revision::revert_resolve(g, paths, cb); }},
      {"revert_unresolve", [&](auto cb) { return revision::revert_unresolve(g, paths, cb); }},
      {"revert_abort", [&](auto cb) { return revision::revert_abort(g, {}, cb); }},
      {"merge_resolve_mine", [&](auto cb) { return branch::merge_resolve_mine(g, {paths.paths}, cb); }},
      {"merge_resolve_theirs", [&](auto cb) { return branch::merge_resolve_theirs(g, {paths.paths}, cb); }},
      {"merge_unresolve", [&](auto cb) { return branch::merge_unresolve(g, {paths.paths}, cb); }},
      {"merge_resolve", [&](auto cb) { return branch::merge_resolve(g, {paths.paths}, cb); }},
      {"merge_abort", [&](auto cb) { return branch::merge_abort(g, {}, cb); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.span);
    const Ran ran = run(c.start);
    EXPECT_NE(ran.status, 0);
    // The cherry-pick and revert calls answer with the same words as the merge calls, so one text
    // serves the whole table.
    EXPECT_NE(ran.message().find("No merge is in progress"), std::string::npos) << ran.message();
    // Read again after each call: a refused "mine" or "theirs" must not have touched the file.
    EXPECT_EQ(vossel::testing::read_file(work / "a.txt"), "alpha");
  }
}

TEST_F(Operations, MergeStartRefusalsChangeNothing) {
  vossel::testing::write_file(work / "a.txt", "alpha");
  commit_all("first");
  const VosselGlobals g = local_globals(work);
  struct Case {
    const char* name;
    branch::VosselBranchMergeStartArgs args;
    const char* text;
  };
  // The second row names a branch that exists, so its absolute link path is what the refusal has
  // to be about.
  const std::vector<Case> cases = {
      {"unknown branch", {.branch = "nowhere", .message = "m"}, "resolving branch"},
      {"absolute link message path",
       {.branch = "main", .message = "m", .link_paths = {"/lib"}, .link_messages = {"for lib"}},
       "Invalid link message path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Ran ran = run([&](auto cb) { return branch::merge_start(g, c.args, cb); });
    EXPECT_NE(ran.status, 0);
    EXPECT_NE(ran.status, 9) << "the merge start reaches the engine";
    // The entry's context is a trace frame; the message is the kind's own.
    std::string told = ran.message();
    for (const auto& frame : ran.completion().trace) told += "\n" + frame.message;
    EXPECT_NE(told.find(c.text), std::string::npos) << told;
    EXPECT_EQ(vossel::testing::read_file(work / "a.txt"), "alpha");
    // The abort serves as a probe. Its answer that no merge is in progress shows that the refused
    // start left no half-begun merge behind.
    const Ran aborted = run([&](auto cb) { return branch::merge_abort(g, {}, cb); });
    EXPECT_NE(aborted.message().find("No merge is in progress"), std::string::npos) << aborted.message();
  }
}

}  // namespace
}  // namespace vossel::client::test

namespace vossel::client::test {
namespace {

// The remote is acquired before the branch is looked at: a branch this copy
// does not have fails on the missing remote as the current one does.
TEST_F(Operations, PushWithoutARemoteEndsBeforeAnythingIsSent) {
  vossel::testing::write_file(work / "a.txt", "alpha");
  commit_all("first");
  // The empty name means the current branch and "nowhere" a branch that does not exist. Equal
  // answers for both show that the branch was not yet looked up.
  for (const std::string branch_name : {"", "nowhere"}) {
    SCOPED_TRACE(branch_name);
    const Ran pushed = run([&](VosselEventCallback cb) {
      return branch::push(globals_for(work.string(), "tester"), branch::VosselBranchPushArgs{branch_name, 0}, cb);
    });
    EXPECT_NE(pushed.status, 0);
    EXPECT_EQ(pushed.message(), "No remote configured");
    EXPECT_EQ(pushed.count(65), 0u) << "no push event without the remote";
    // The step that failed is named in the trace, while the message gives the reason alone, so the
    // two are checked apart.
    bool framed = false;
    for (const auto& frame : pushed.completion().trace) framed = framed || frame.message == "acquiring remote";
    EXPECT_TRUE(framed);
  }
}

// Nothing listens on port 1 of this machine: the connection is refused.
TEST_F(Operations, PushToAServerThatCannotBeReachedEndsInAcquiringTheRemote) {
  vossel::testing::write_file(work / "a.txt", "alpha");
  commit_all("first");
  const fs::path config = work / ".vossel" / "config.toml";
  // The configuration as the fixture made it. Each round writes its remote in front of this text
  // and not of the last round's, so the file holds one remote_url at a time.
  const std::string offline = vossel::testing::read_file(config);
  for (const std::string remote : {"grpc://127.0.0.1:1/project", "vossels://127.0.0.1:1"}) {
    SCOPED_TRACE(remote);
    // The line goes at the top because in TOML a key that follows a table header would belong to
    // that table.
    vossel::testing::write_file(config, "remote_url = \"" + remote + "\"\n" + offline);
    const Ran pushed = run([&](VosselEventCallback cb) {
      return branch::push(globals_for(work.string(), "tester"), branch::VosselBranchPushArgs{}, cb);
    });
    EXPECT_EQ(pushed.status, 28) << pushed.message();
    std::vector<std::string> contexts;
    for (const auto& frame : pushed.completion().trace)
      if (!frame.message.empty()) contexts.push_back(frame.message);
    // back() may not be called on an empty list, so this check has to be fatal.
    ASSERT_FALSE(contexts.empty());
    // The last frame with a text is the outermost context. It places the failure in the step that
    // gets the remote, before any branch was compared.
    EXPECT_EQ(contexts.back(), "acquiring remote") << pushed.message();
    EXPECT_EQ(pushed.kinds(), (std::vector<std::uint32_t>{232, 2})) << "the report alone, no line was compared";
  }
}

}  // namespace
}  // namespace vossel::client::test

namespace vossel::client::test {
namespace {

TEST_F(Operations, RevisionInformationDescribesTheCurrentRevision) {
  vossel::testing::write_file(work / "a.txt", "alpha");
  commit_all("first");
  const Ran ran = run([&](VosselEventCallback cb) {
    // The empty revision means the current one. Delta is set and metadata is not, so the changed
    // file is reported after the identity.
    return revision::info(local_globals(work), revision::VosselRevisionInfoArgs{"", 1, 0}, cb);
  });
  ASSERT_EQ(ran.status, 0) << ran.message();
  ASSERT_FALSE(ran.kinds().empty());
  EXPECT_EQ(ran.kinds().front(), 162u);
  EXPECT_GE(ran.count(163), 1u) << "the committed file is in the revision's delta";
  // This text has no branch part, unlike "nosuch@LATEST" in the other tests, and has to fail
  // without an identity event as well.
  const Ran missing = run([&](VosselEventCallback cb) {
    return revision::info(local_globals(work), revision::VosselRevisionInfoArgs{"no-such-revision", 0, 0}, cb);
  });
  EXPECT_NE(missing.status, 0);
  EXPECT_EQ(missing.count(162), 0u);
}

// The argument log line prints the flags as numbers, like every other
// call's record.
TEST_F(Operations, RevisionInfoLogsItsFlagsAsNumbers) {
  vossel::testing::write_file(work / "a.txt", "alpha");
  commit_all("first");
  // The capture begins after the commit, so the count covers the information call alone.
  vossel::testing::LogCapture log(base::kLogInfo, "vossel::util");
  const Ran ran = run([&](VosselEventCallback cb) {
    return revision::info(local_globals(work), revision::VosselRevisionInfoArgs{"", 1, 0}, cb);
  });
  ASSERT_EQ(ran.status, 0) << ran.message();
  // The flags differ from each other, so that swapped fields would show. A flag printed as true or
  // false would not match either.
  const std::string line = "Command arguments: VosselRevisionInfoArgs { revision: \"\", delta: 1, metadata: 0 }";
  EXPECT_EQ(log.count(line), 1u) << "the lines:\n" << ::testing::PrintToString(log.texts());
}

}  // namespace
}  // namespace vossel::client::test

namespace vossel::client::test {
namespace {

TEST_F(Operations, BranchListingOfTheLocalStore) {
  vossel::testing::write_file(work / "a.txt", "alpha");
  const auto first = commit_all("first");
  const Ran ran = run([&](VosselEventCallback cb) {
    return branch::list(local_globals(work), branch::VosselBranchListArgs{0}, cb);
  });
  ASSERT_EQ(ran.status, 0) << ran.message();
  // One pass over the local store: an opening event, the single branch, a closing event and the
  // completion. The positions 1 and 2 used below follow from this order.
  EXPECT_EQ(ran.kinds(), (std::vector<std::uint32_t>{14, 15, 16, kCompletionEventKind}));
  const auto* entry = ran.events[1].payload_as<storage::BranchListEntry>();
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->name, "main");
  // The branch's head is the revision just committed, so the listing reads the branch as it stands
  // now.
  EXPECT_EQ(entry->head, first);
  EXPECT_TRUE(entry->is_current);
  EXPECT_FALSE(entry->remote);
  const auto* end = ran.events[2].payload_as<storage::BranchListPassEvent>();
  ASSERT_NE(end, nullptr);
  // The closing event carries its own count, which has to agree with the one entry that was sent.
  EXPECT_EQ(end->entries, 1u);
}

}  // namespace
}  // namespace vossel::client::test
