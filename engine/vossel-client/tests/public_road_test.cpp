// The main road of the engine's public face in one piece, through the
// client headers alone, against the loopback host: create on the server,
// commit with metadata, history, diff, an older file written out, a branch
// merged with a conflict resolved, push, the pushed tree read back through
// a storage handle into a new folder and cloned, a push from the clone
// notified to the first copy and synced there. Every event kind any call
// delivered is one of the engine's event catalogue.

#include <map>
#include <random>
#include <set>

#include "notified_events.hpp"
#include "server_copies_fixture.hpp"
#include "vossel/client/branch.hpp"
#include "vossel/client/events.hpp"
#include "vossel/client/file.hpp"
#include "vossel/client/notification.hpp"
#include "vossel/client/repository.hpp"
#include "vossel/client/revision.hpp"
#include "vossel/client/storage.hpp"
#include "vossel/service_link/event_catalogue.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::client::test {
namespace {

// The seed fixes the generator's whole sequence, so the same size and seed give the same bytes
// again, while seeds 1 and 2 give the two differing versions of art.bin. Only the low eight bits
// of a draw are kept.
std::string road_random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(random() & 0xff);
  return out;
}

// Adds bookkeeping to the server fixture: the helpers below run their calls through road(), so
// their event kinds land in one set that the test checks at its end. The url initialiser runs
// after the base class is constructed but before SetUp, so the host must be able to give its
// address by then.
struct PublicRoad : ServerCopies {
  std::set<std::uint32_t> kinds_seen;
  std::string url = host.host.grpcs_url() + "/project";

  // Every call of the road goes through here, so its event kinds are kept.
  template <class Start>
  Ran road(Start start) {
    // Kinds are recorded before anyone looks at the status, so the events of a failed call count
    // too.
    Ran ran = run(start);
    for (const auto& e : ran.events) kinds_seen.insert(e.kind);
    return ran;
  }

  // Stages the whole working folder, commits with the given metadata and returns the revision
  // carried by the first commit event. The checks are EXPECT rather than ASSERT because a fatal
  // assertion needs a function returning void. When no such event arrives the test is marked
  // failed and an all-zero revision comes back, so the caller carries on.
  std::array<std::uint8_t, 32> commit_with(const fs::path& work, const VosselGlobals& globals,
                                           revision::VosselRevisionCommitWithMetadataArgs args) {
    const Ran staged =
        road([&](VosselEventCallback cb) { return file::stage(globals, file::VosselFileStageArgs{{work.string()}, 1, 0}, cb); });
    EXPECT_EQ(staged.status, 0) << staged.message();
    const Ran committed = road([&](VosselEventCallback cb) { return revision::commit_with_metadata(globals, args, cb); });
    EXPECT_EQ(committed.status, 0) << committed.message();
    for (const auto& e : committed.events)
      if (auto stored = e.payload_as<RevisionCommittedEvent>()) return stored->revision;
    ADD_FAILURE() << "no commit event";
    return {};
  }
  // Shorthand for a commit with a message alone; the key, value and format lists stay empty.
  std::array<std::uint8_t, 32> commit_message(const fs::path& work, const VosselGlobals& globals, std::string message) {
    revision::VosselRevisionCommitWithMetadataArgs args;
    args.message = std::move(message);
    return commit_with(work, globals, std::move(args));
  }

  // Path → "hash:context" of every file of `work`'s current state.
  std::map<std::string, std::string> addresses_of(const fs::path& work) {
    // Reads the state with local globals, and the addresses come from the text of the dump events
    // rather than from a typed field.
    const Ran dumped = road([&](VosselEventCallback cb) { return repository::dump(local_globals(work), {}, cb); });
    EXPECT_EQ(dumped.status, 0) << dumped.message();
    std::map<std::string, std::string> out;
    for (const auto& e : dumped.events)
      if (auto node = e.payload_as<StateDumpNodeEvent>()) {
        const std::string detail(node->detail.view());
        // rfind with position 0 is a prefix test. The prefix "addr " is five characters long, so
        // substr(5) leaves the bare "hash:context"; nodes whose detail starts otherwise are
        // skipped.
        if (detail.rfind("addr ", 0) == 0) out[std::string(node->path.view())] = detail.substr(5);
      }
    return out;
  }
};

// The steps build on each other's state in copy a, so their order matters: the merge needs both
// branches committed, the storage read needs the push, and the sync needs the clone's push. Steps
// whose result is needed later mostly assert fatally.
TEST_F(PublicRoad, FromCreateToANotifiedSyncThroughThePublicCallsAlone) {
  const VosselGlobals local_a = local_globals(a);
  const std::string art_v1 = road_random_bytes(300'000, 1);

  // Two revisions, the first with metadata of its own.
  vossel::testing::write_file(a / "art.bin", art_v1);
  vossel::testing::write_file(a / "notes.txt", "v1\n");
  revision::VosselRevisionCommitWithMetadataArgs tagged;
  tagged.message = "first";
  // Keys, values and formats are parallel lists matched by position, so a further key needs an
  // entry in the other two as well.
  tagged.keys = {"ticket"};
  tagged.values = {"T-7"};
  tagged.formats = {6};
  const auto first = commit_with(a, local_a, tagged);
  vossel::testing::write_file(a / "notes.txt", "v2\n");
  const auto second = commit_message(a, local_a, "second");
  // Also stops the test when both commits failed to report an event, since the two all-zero
  // fallbacks would be equal.
  ASSERT_NE(first, second);

  // History, newest first, with the first revision's own metadata.
  const Ran history = road([&](VosselEventCallback cb) { return revision::history(local_a, {}, cb); });
  ASSERT_EQ(history.status, 0) << history.message();
  EXPECT_EQ(history.count(167), 2u);
  std::vector<std::string> messages;
  std::string ticket;
  // Entries of both revisions arrive in one flat stream. Messages are collected in order of
  // arrival, so comparing the vector with {"second", "first"} is what proves the newest-first
  // order.
  for (const auto& e : history.events)
    if (const auto* entry = e.payload_as<MetadataEntry>()) {
      const std::string value(entry->bytes.begin(), entry->bytes.end());
      if (entry->key == "message") messages.push_back(value);
      if (entry->key == "ticket") ticket = value;
    }
  EXPECT_EQ(messages, (std::vector<std::string>{"second", "first"}));
  EXPECT_EQ(ticket, "T-7");

  // The diff of the two names the one changed file.
  const Ran diffed = road([&](VosselEventCallback cb) {
    // Events carry revisions as raw bytes while these arguments take hex text, hence hex_of.
    // Between the two commits only notes.txt was rewritten and art.bin stayed the same, so one
    // change is expected.
    return revision::diff(local_a, revision::VosselRevisionDiffArgs{hex_of(first), hex_of(second), {}}, cb);
  });
  ASSERT_EQ(diffed.status, 0) << diffed.message();
  EXPECT_EQ(diffed.count(164), 1u);

  // The first version of the notes, written outside the working copy.
  const Ran written = road([&](VosselEventCallback cb) {
    return file::write_read_only(local_a,
                                 file::VosselFileWriteArgs{"", (a / "notes.txt").string(), hex_of(first),
                                                           (dir / "old-notes.txt").string()},
                                 cb);
  });
  ASSERT_EQ(written.status, 0) << written.message();
  // The working copy holds "v2\n" at this point, so "v1\n" can only have come from the first
  // revision.
  EXPECT_EQ(vossel::testing::read_file(dir / "old-notes.txt"), "v1\n");

  // A branch that diverges, merged back with its conflict resolved as mine.
  const Ran created = road([&](VosselEventCallback cb) { return branch::create(local_a, {.branch = "feature"}, cb); });
  ASSERT_EQ(created.status, 0) << created.message();
  // No switch follows the create, so the test relies on create leaving the working copy on the new
  // branch; the next commit has to land on feature.
  vossel::testing::write_file(a / "notes.txt", "feature\n");
  vossel::testing::write_file(a / "feature.txt", "only on feature\n");
  commit_message(a, local_a, "on feature");
  const Ran back = road([&](VosselEventCallback cb) { return branch::switch_branch(local_a, {.branch = "main"}, cb); });
  ASSERT_EQ(back.status, 0) << back.message();
  // The file was committed on feature only, so its absence shows that the switch removed it from
  // the working folder.
  EXPECT_FALSE(fs::exists(a / "feature.txt"));
  // Both branches started from "v2\n" and now changed the same file differently, which makes the
  // conflict. feature.txt exists on one side only and merges without one, so the count below is 1.
  vossel::testing::write_file(a / "notes.txt", "main\n");
  commit_message(a, local_a, "on main");
  const Ran merging = road([&](VosselEventCallback cb) {
    return branch::merge_start(local_a, {.branch = "feature", .message = "merge feature"}, cb);
  });
  ASSERT_EQ(merging.status, 0) << merging.message();
  EXPECT_EQ(merging.count(29), 1u) << "the notes conflict";
  const Ran mine = road([&](VosselEventCallback cb) {
    return branch::merge_resolve_mine(local_a, {{(a / "notes.txt").string()}}, cb);
  });
  ASSERT_EQ(mine.status, 0) << mine.message();
  // The conflict has to be resolved before this commit, which concludes the merge. The two reads
  // after it show that taking mine for notes.txt kept main's text and did not drop the file that
  // came from feature.
  const auto merged = commit_message(a, local_a, "merge feature");
  EXPECT_EQ(vossel::testing::read_file(a / "notes.txt"), "main\n");
  EXPECT_EQ(vossel::testing::read_file(a / "feature.txt"), "only on feature\n");

  const Ran pushed = road([&](VosselEventCallback cb) { return branch::push(online(a), {}, cb); });
  ASSERT_EQ(pushed.status, 0) << pushed.message();

  // The pushed tree read back from the server through an in-memory storage
  // handle, into a folder of its own.
  const auto addresses = addresses_of(a);
  // The merged state has art.bin, notes.txt and feature.txt. The addresses are taken after the
  // merge commit, so they describe the tree that was pushed.
  ASSERT_EQ(addresses.size(), 3u);
  const std::string id_bytes = vossel::testing::read_file(a / ".vossel" / "id");
  // The partition is the first 16 bytes of the id file; the size check keeps copy_n from reading
  // past the end of a shorter one.
  ASSERT_GE(id_bytes.size(), 16u);
  std::array<std::uint8_t, 16> partition{};
  std::copy_n(id_bytes.begin(), 16, partition.begin());
  storage::VosselStorageOpenArgs remote_open{.in_memory = 1, .has_remote_config = 1};
  remote_open.remote_config.remote_url = url;
  const Ran opened = road([&](VosselEventCallback cb) { return storage::open(online(a), remote_open, cb); });
  ASSERT_EQ(opened.status, 0) << opened.message();
  // Zero stands for "no handle event seen", which the assertion after the loop turns into a stop
  // before the handle is used.
  std::uint64_t handle = 0;
  for (const auto& e : opened.events)
    if (auto h = e.payload_as<storage::VosselStorageHandleEvent>()) handle = h->handle_id;
  ASSERT_NE(handle, 0u);
  const fs::path through = dir / "through-handle";
  fs::create_directories(through);
  storage::VosselStorageGetFileArgs reads{storage::VosselStore{handle}, {}};
  for (const auto& [path, address] : addresses) {
    storage::VosselStorageGetFileItem item;
    // The size is read before the push, so the items get the ids 0, 1 and 2.
    item.id = reads.items.size();
    item.partition = partition;
    // An address is 64 hex digits of hash (32 bytes), a colon at index 64, then the context from
    // index 65, whose 32 digits give 16 bytes.
    item.hash = bytes_of_hex<32>(address.substr(0, 64));
    item.context = bytes_of_hex<16>(address.substr(65));
    item.path = (through / path).string();
    reads.items.push_back(item);
  }
  const Ran read = road([&](VosselEventCallback cb) { return storage::get_file(online(a), reads, cb); });
  ASSERT_EQ(read.status, 0) << read.message();
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing 300,000 random bytes; the path is
  // enough to find the file.
  for (const auto& [path, address] : addresses)
    EXPECT_TRUE(vossel::testing::read_file(through / path) == vossel::testing::read_file(a / path)) << path;
  const Ran closed = road([&](VosselEventCallback cb) { return storage::close({}, {storage::VosselStore{handle}}, cb); });
  EXPECT_EQ(closed.status, 0) << closed.message();

  // The first copy listens; a clone changes the picture and pushes.
  NotifiedEvents notices;
  // These events go to notices and not through road(), so their kinds are added to the set by hand
  // further down. notices is declared first and therefore outlives the call object that reports to
  // it.
  VosselCall subscribed = notification::subscribe(online(a), {}, notices.callback());
  // The bounded wait comes first so that a subscription that never completes fails the test
  // instead of blocking it in wait().
  ASSERT_TRUE(subscribed.wait_for(std::chrono::minutes(2)));
  ASSERT_EQ(subscribed.wait(), 0);
  // The listener must be running before the clone pushes; otherwise the push could happen unheard
  // and the later wait would fail.
  ASSERT_TRUE(notices.wait_for(notification::kLoopStartedEventKind));

  const fs::path c = dir / "c";
  const Ran cloned = road([&](VosselEventCallback cb) {
    return repository::clone(online(c), repository::VosselRepositoryCloneArgs{.repository_url = url}, cb);
  });
  ASSERT_EQ(cloned.status, 0) << cloned.message();
  for (const auto& [path, address] : addresses)
    EXPECT_TRUE(vossel::testing::read_file(c / path) == vossel::testing::read_file(a / path)) << path;
  const std::string art_v2 = road_random_bytes(300'000, 2);
  // Same size as the first version but a different seed, so the change is in the content alone.
  vossel::testing::write_file(c / "art.bin", art_v2);
  const auto from_c = commit_message(c, online(c), "new art");
  const Ran pushed_c = road([&](VosselEventCallback cb) { return branch::push(online(c), {}, cb); });
  ASSERT_EQ(pushed_c.status, 0) << pushed_c.message();

  ASSERT_TRUE(notices.wait_for(notification::kBranchPushedEventKind));
  const notification::VosselBranchPushedEvent* told = nullptr;
  // The events are held in a local because told is still read after the loop and must not outlive
  // what it points to. If several push events arrived, the last one is kept.
  const auto heard = notices.events();
  for (const auto& e : heard) {
    kinds_seen.insert(e.kind);
    if (auto p = e.payload_as<notification::VosselBranchPushedEvent>()) told = p;
  }
  ASSERT_NE(told, nullptr);
  EXPECT_EQ(told->revision, from_c);

  const Ran synced = road([&](VosselEventCallback cb) { return revision::sync(online(a), {}, cb); });
  ASSERT_EQ(synced.status, 0) << synced.message();
  // The new art.bin shows that the clone's push arrived, and the unchanged notes.txt that the sync
  // kept the merge result.
  EXPECT_TRUE(vossel::testing::read_file(a / "art.bin") == art_v2);
  EXPECT_EQ(vossel::testing::read_file(a / "notes.txt"), "main\n");
  // With a length of 1 the history holds only the newest revision, which after the sync must be
  // the clone's commit.
  const Ran later = road([&](VosselEventCallback cb) { return revision::history(local_a, {.length = 1}, cb); });
  ASSERT_EQ(later.status, 0) << later.message();
  bool newest_is_c = false;
  for (const auto& e : later.events)
    if (auto r = e.payload_as<HistoryRevisionEvent>()) newest_is_c = r->revision == from_c;
  EXPECT_TRUE(newest_is_c);
  (void)merged;

  const Ran stopped = road([&](VosselEventCallback cb) { return notification::unsubscribe(online(a), {}, cb); });
  EXPECT_EQ(stopped.status, 0) << stopped.message();

  for (const std::uint32_t kind : kinds_seen) {
    // Being below the count is not enough: a number inside the range may still have no name, so
    // both are checked.
    EXPECT_LT(kind, service_link::kEventKindCount) << kind;
    EXPECT_FALSE(service_link::event_kind_name(kind).empty()) << "event kind " << kind << " is not in the catalogue";
  }
  // Keeps the loop above from passing on an empty or nearly empty set; at least eleven distinct
  // kinds must have been seen.
  EXPECT_GT(kinds_seen.size(), 10u);
}

// Taking a side of a branch merge is a public operation of its own: the
// call log names it and shows its own argument record.
TEST_F(ClientFixture, MergeResolveMineAndTheirsRunUnderTheirOwnNames) {
  const fs::path work = dir / "w";
  create_repository(work);
  const VosselGlobals globals = local_globals(work);
  // Giving both files the same text on each branch makes both conflict, so mine and theirs can be
  // tried in one merge on a file each.
  const auto both = [&](const std::string& text) {
    vossel::testing::write_file(work / "notes.txt", text);
    vossel::testing::write_file(work / "other.txt", text);
  };
  both("v1\n");
  commit_everything(work, "first");
  const Ran created = run([&](VosselEventCallback cb) { return branch::create(globals, {.branch = "feature"}, cb); });
  ASSERT_EQ(created.status, 0) << created.message();
  both("feature\n");
  commit_everything(work, "on feature");
  const Ran back = run([&](VosselEventCallback cb) { return branch::switch_branch(globals, {.branch = "main"}, cb); });
  ASSERT_EQ(back.status, 0) << back.message();
  both("main\n");
  commit_everything(work, "on main");
  const Ran merging = run([&](VosselEventCallback cb) {
    return branch::merge_start(globals, {.branch = "feature", .message = "merge feature"}, cb);
  });
  ASSERT_EQ(merging.status, 0) << merging.message();
  ASSERT_EQ(merging.count(29), 2u) << "both files conflict";

  // One row per side. The merge runs on main, so mine must leave "main\n" in notes.txt and theirs
  // must put "feature\n" in other.txt. The lambdas capture by reference, which holds because they
  // run before the test's locals go away.
  struct Case {
    std::string span;
    std::string file;
    std::string content;
    std::string arguments;
    std::function<VosselCall(VosselEventCallback)> start;
  } cases[] = {
      {"vossel::branch::merge_resolve_mine", "notes.txt", "main\n",
       "Command arguments: VosselBranchMergeResolveMineArgs { paths: [\"" + (work / "notes.txt").string() + "\"] }",
       [&](VosselEventCallback cb) {
         return branch::merge_resolve_mine(globals, {{(work / "notes.txt").string()}}, cb);
       }},
      {"vossel::branch::merge_resolve_theirs", "other.txt", "feature\n",
       "Command arguments: VosselBranchMergeResolveTheirsArgs { paths: [\"" + (work / "other.txt").string() + "\"] }",
       [&](VosselEventCallback cb) {
         return branch::merge_resolve_theirs(globals, {{(work / "other.txt").string()}}, cb);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.span);
    // A fresh capture per row, opened before the call, so lines logged for the first operation
    // cannot satisfy the checks of the second.
    vossel::testing::LogCapture logs(base::kLogInfo, "vossel::util");
    const Ran resolved = run(c.start);
    ASSERT_EQ(resolved.status, 0) << resolved.message();
    EXPECT_EQ(vossel::testing::read_file(work / c.file), c.content);
    bool executing = false, arguments = false, finished = false;
    for (const auto& line : logs.lines()) {
      // The space after the name here, and the " (" in the finish line, pin the end of the name,
      // so a longer name that merely begins the same does not match.
      executing = executing || line.message.starts_with("Executing command: " + c.span + " ");
      arguments = arguments || line.message.starts_with(c.arguments);
      finished = finished || line.message.starts_with("Finished command: " + c.span + " (");
      // Neither the name nor the argument record of the file-level resolve may show up in the
      // captured lines, whatever the branch call uses to do its work.
      EXPECT_EQ(line.message.find("vossel::file::resolve"), std::string::npos) << line.message;
      EXPECT_EQ(line.message.find("VosselFileResolveArgs"), std::string::npos) << line.message;
    }
    EXPECT_TRUE(executing);
    EXPECT_TRUE(arguments);
    EXPECT_TRUE(finished);
  }
}

// Marking paths resolved and unresolved logs its arguments under its own
// record's name, also when there is no merge to act on.
TEST_F(ClientFixture, MergeResolveAndUnresolveLogTheirOwnRecords) {
  const fs::path work = dir / "w";
  create_repository(work);
  const VosselGlobals globals = local_globals(work);
  // The path is never created and no merge is started: the calls are meant to fail, and only what
  // they log matters.
  const std::string path = (work / "a.txt").string();
  struct Case {
    std::string arguments;
    std::function<VosselCall(VosselEventCallback)> start;
  } cases[] = {
      {"Command arguments: VosselBranchMergeResolveArgs { paths: [\"" + path + "\"] }",
       [&](VosselEventCallback cb) { return branch::merge_resolve(globals, {{path}}, cb); }},
      {"Command arguments: VosselBranchMergeUnresolveArgs { paths: [\"" + path + "\"] }",
       [&](VosselEventCallback cb) { return branch::merge_unresolve(globals, {{path}}, cb); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    vossel::testing::LogCapture logs(base::kLogInfo, "vossel::util");
    const Ran done = run(c.start);
    EXPECT_NE(done.status, 0) << "no merge is in progress";
    // The argument line must appear exactly once although the call failed; on a mismatch the
    // captured texts are printed.
    EXPECT_EQ(logs.count(c.arguments), 1u) << ::testing::PrintToString(logs.texts());
  }
}

// The four resolution records print alike: a path that is no UTF-8 shows
// the replacement character, and a long list only its length, so a caller's
// bytes never reach the log raw and a whole-tree list does not flood it.
TEST_F(ClientFixture, MergeResolutionRecordsPrintTheirPathsAlike) {
  const fs::path work = dir / "w";
  create_repository(work);
  const VosselGlobals globals = local_globals(work);
  // The byte 0xFF never occurs in valid UTF-8. The hex escape ends at the dot, which is no hex
  // digit.
  const std::string odd = "a\xff.txt";
  // Seventeen copies of one path: the expected text says 17 items, so duplicates are counted and
  // not collapsed.
  const std::vector<std::string> many(17, "a.txt");
  using Start = std::function<VosselCall(const branch::VosselBranchMergePathsArgs&, VosselEventCallback)>;
  // The four calls are given the same argument type here, so the record name in the log has to
  // tell them apart.
  const std::pair<std::string, Start> calls[] = {
      {"VosselBranchMergeResolveMineArgs",
       [&](const auto& args, VosselEventCallback cb) { return branch::merge_resolve_mine(globals, args, cb); }},
      {"VosselBranchMergeResolveTheirsArgs",
       [&](const auto& args, VosselEventCallback cb) { return branch::merge_resolve_theirs(globals, args, cb); }},
      {"VosselBranchMergeResolveArgs",
       [&](const auto& args, VosselEventCallback cb) { return branch::merge_resolve(globals, args, cb); }},
      {"VosselBranchMergeUnresolveArgs",
       [&](const auto& args, VosselEventCallback cb) { return branch::merge_unresolve(globals, args, cb); }},
  };
  for (const auto& [record, start] : calls) {
    // {{odd}} builds a list of one path, while {many} passes the whole vector as the list. In the
    // first expected line the bytes EF BF BD are the UTF-8 form of U+FFFD, standing where 0xFF
    // was.
    const std::pair<branch::VosselBranchMergePathsArgs, std::string> cases[] = {
        {{{odd}}, "Command arguments: " + record + " { paths: [\"a\xEF\xBF\xBD.txt\"] }"},
        {{many}, "Command arguments: " + record + " { paths: [17 items...] }"},
    };
    for (const auto& [args, line] : cases) {
      SCOPED_TRACE(line);
      vossel::testing::LogCapture logs(base::kLogInfo, "vossel::util");
      // Binds the row's arguments so that the two-parameter starter fits run(), which passes only
      // the callback.
      const Ran done = run([&](VosselEventCallback cb) { return start(args, cb); });
      EXPECT_NE(done.status, 0) << "no merge is in progress";
      EXPECT_EQ(logs.count(line), 1u) << ::testing::PrintToString(logs.texts());
    }
  }
}

}  // namespace
}  // namespace vossel::client::test
