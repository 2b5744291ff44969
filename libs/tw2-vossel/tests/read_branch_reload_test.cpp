/*
 * Checks how branch rows, server heads and revision metadata become the list of branches that a
 * reload hands to its service. The first tests call the conversion and sorting helpers directly.
 * The BranchReload tests run load_branches against a ReloadService that records each list it is
 * given, with branches coming from an installed listing function or from a real repository. The
 * listing entry, the revision cache and the unreachable marks outlive a single test, so helper
 * objects undo what they install and the cache tests need heads that nothing has stored before.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "read_fixture.hpp"
#include "tw2/vossel/clone_engine_entry.hpp"
#include "tw2/vossel/offline.hpp"
#include "tw2/vossel/read_branch_reload.hpp"
#include "vossel/client/events.hpp"
#include "vossel/grpc/channel.hpp"
#include "vossel/host/host_process.hpp"
#include "vossel/testing/log_capture.hpp"

namespace tw2::vossel::test {
namespace {

// The braces fill BranchEntry by position, with detail and timestamp ahead of the current flag, so
// a change to the order of that type's fields has to be followed here. The defaults give a row of
// kind 0 with no creator and time 7.
BranchEntry row(std::string id, std::string name, std::string latest, bool current, std::string detail = {},
                std::int64_t timestamp = 7, std::uint8_t kind = 0) {
  return BranchEntry{std::move(id), std::move(name), std::move(latest), std::move(detail), timestamp, current, kind};
}

// The entry's number field is unsigned, so -1 travels as the largest 64-bit value and the reader
// has to turn it back into a signed time.
client::VosselEvent metadata_number(std::string key, std::int64_t value) {
  client::MetadataEntry e;
  e.key = std::move(key);
  e.type = client::MetadataValueType::U64;
  e.number = static_cast<std::uint64_t>(value);
  return client::VosselEvent{kMetadataEntryKind, e};
}

// The type can be chosen apart from the payload, which lets a test send text bytes under a type
// the reader must not accept as text.
client::VosselEvent metadata_text(std::string key, std::string value,
                                  client::MetadataValueType type = client::MetadataValueType::Text) {
  client::MetadataEntry e;
  e.key = std::move(key);
  e.type = type;
  // The bytes are copied without a check, so invalid UTF-8 reaches the reader unchanged.
  e.bytes.assign(value.begin(), value.end());
  return client::VosselEvent{kMetadataEntryKind, e};
}

TEST(RevisionMetadata, LaterEntriesWinAndTypesMustMatch) {
  // No events give no result at all, not a result with two empty fields.
  EXPECT_FALSE(revision_metadata_from_events(std::vector<client::VosselEvent>{}));
  // For the time, 5000 is replaced by -1, and the text "9" is passed over because a time must be a
  // number. For the creator, "ann" stays: the later empty text does not replace it, and "bob" has
  // the type Id instead of Text.
  const std::vector<client::VosselEvent> events = {metadata_number("timestamp", 5000), metadata_text("created-by", "ann"),
                                                   metadata_number("timestamp", -1), metadata_text("created-by", ""),
                                                   metadata_text("created-by", "bob", client::MetadataValueType::Id), metadata_text("timestamp", "9")};
  const auto found = revision_metadata_from_events(events);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->creator, std::optional<std::string>("ann"));
  EXPECT_EQ(found->time, std::optional<std::int64_t>(-1));
}

// The creator is written by other clients; the branch list is sent to the
// page as JSON, whose writer refuses text that is not UTF-8.
TEST(RevisionMetadata, ACreatorThatIsNotUtf8IsMadeValid) {
  // Each of the two bad bytes becomes its own U+FFFD, which is three bytes in UTF-8, so five bytes
  // go in and nine come out.
  const std::vector<client::VosselEvent> events = {metadata_text("created-by", std::string("ann\xff\xfe"))};
  const auto found = revision_metadata_from_events(events);
  ASSERT_TRUE(found && found->creator);
  EXPECT_EQ(*found->creator, "ann\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(BranchInfoOf, FieldTable) {
  const std::string head(64, 'a');
  // The server's heads are keyed by branch id, not by name. A branch is matched by its id even
  // though the result shows the name as its upstream.
  const std::map<std::string, std::string> heads = {{"id1", head}, {"id2", std::string(64, 'b')}};
  // The row and the map hold the same head for id1, so the branch is in sync. With no revision
  // metadata given, the row's own detail and timestamp supply the commit name and date.
  const auto in_sync = branch_info_of(row("id1", "main", head, true, "maker"), heads, std::nullopt);
  EXPECT_EQ(in_sync.name, "main");
  EXPECT_EQ(in_sync.upstream, std::optional<std::string>("main"));
  EXPECT_EQ(in_sync.out_of_sync, std::optional<bool>(false));
  EXPECT_EQ(in_sync.last_commit_name, std::optional<std::string>("maker"));
  EXPECT_EQ(in_sync.last_commit_date, std::optional<std::int64_t>(7));
  EXPECT_EQ(in_sync.head, std::optional<std::string>(head));
  EXPECT_EQ(in_sync.id, std::optional<std::string>("id1"));
  EXPECT_TRUE(in_sync.is_current);
  EXPECT_FALSE(in_sync.is_remote);
  // These fields have no source in a row, a head map or the metadata, so they must stay unset
  // instead of showing a zero or an empty text.
  EXPECT_FALSE(in_sync.last_commit_email || in_sync.ahead || in_sync.behind || in_sync.worktree_path);

  // The row's head is all 'a' while the map has all 'b' for id2, so the branch is out of sync. The
  // metadata's "ann" and 42 take the place of the row's detail and its time 7, and kind 1 makes
  // the branch remote.
  const auto moved = branch_info_of(row("id2", "dev", head, false, "", 7, 1), heads,
                                    RevisionMetadata{std::string("ann"), std::int64_t{42}});
  EXPECT_EQ(moved.out_of_sync, std::optional<bool>(true));
  EXPECT_EQ(moved.last_commit_name, std::optional<std::string>("ann"));
  EXPECT_EQ(moved.last_commit_date, std::optional<std::int64_t>(42));
  EXPECT_TRUE(moved.is_remote);

  // An id that the map lacks leaves both the upstream and the sync state unset; false would claim
  // that the heads had been compared.
  const auto unknown = branch_info_of(row("id3", "x", std::string(64, '0'), false), heads, std::nullopt);
  EXPECT_FALSE(unknown.upstream);
  EXPECT_FALSE(unknown.out_of_sync);
  EXPECT_FALSE(unknown.head);
  EXPECT_FALSE(unknown.last_commit_name);
  // Here no head map exists at all, so even id1, which matched above, gets no upstream and no sync
  // state.
  const auto no_heads = branch_info_of(row("id1", "main", head, false), std::nullopt, std::nullopt);
  EXPECT_FALSE(no_heads.out_of_sync);
  EXPECT_FALSE(no_heads.upstream);
}

TEST(SortBranchInfos, CurrentFirstThenBytewise) {
  std::vector<BranchInfo> list(4);
  list[0].name = "main-2";
  list[1].name = "main";
  list[2].name = "zeta";
  list[2].is_current = true;
  list[3].name = "Main";
  sort_branch_infos(list);
  std::vector<std::string> names;
  for (const auto& b : list) names.push_back(b.name);
  // "zeta" leads because it is current. The others compare by byte: 'M' is 0x4D and comes before
  // 'm' at 0x6D, and "main" comes before "main-2" because it is a prefix of it.
  EXPECT_EQ(names, (std::vector<std::string>{"zeta", "Main", "main", "main-2"}));
}

// A service that only knows its folder, identity and cached heads, and
// keeps what the reload stores.
class ReloadService final : public VosselServiceHooks {
 public:
  explicit ReloadService(fs::path root) : root_(std::move(root)) {}
  // Filled by a test before the reload, keyed by branch id in hex, and handed out by remote_heads.
  std::map<std::string, std::string> cached_heads;
  // Gets one element for each update_branch_state call, so its size tells how often a reload
  // stored a list, and an empty vector proves that it stored nothing.
  std::vector<std::vector<BranchInfo>> stored;

  fs::path repository_root() const override { return root_; }
  std::string engine_identity() const override { return "tester"; }
  std::string user_name() const override { return "tester"; }
  std::optional<std::string> application_user() const override { return std::nullopt; }
  std::unique_ptr<OperationGuard> operation_guard() override { return std::make_unique<OperationGuard>(); }
  std::optional<ActiveOperation> active_operation() const override { return std::nullopt; }
  void set_active_operation(ActiveOperation) override {}
  void clear_active_operation() override {}
  std::expected<void, vcs::VcsError> load_changes(bool) override { return {}; }
  std::expected<void, vcs::VcsError> reload_service_state() override { return {}; }
  std::expected<void, vcs::VcsError> reload_service_history() override { return {}; }
  ChangesAndHistory load_changes_and_history(bool) override { return {}; }
  std::uint64_t begin_branch_load() override { return 0; }
  // The load number is ignored, as begin_branch_load gives 0 each time. Every list is therefore
  // kept, in the order of the calls, and none is dropped as outdated.
  void update_branch_state(std::uint64_t, const std::vector<BranchInfo>& branches) override {
    stored.push_back(branches);
  }
  void publish_state_slices(const std::vector<StateSlice>&) override {}
  std::map<fs::path, fs::path> recorded_disk_moves() const override { return {}; }
  std::map<std::string, std::string> remote_heads() const override { return cached_heads; }
  // Reports success without changing cached_heads, so a reload sees exactly the heads that the
  // test put there.
  std::expected<void, vcs::VcsError> refresh_remote_heads() override { return {}; }
  bool has_pull_state() const override { return false; }
  std::vector<std::shared_ptr<CommitHook>> commit_hooks() const override { return {}; }
  std::expected<void, vcs::VcsError> run_after_commit_work(const CommitHookContext&, const std::string&,
                                                           const std::vector<std::string>&, const LogScope&) override {
    return {};
  }
  std::vector<std::expected<void, std::string>> run_after_push_hooks(const std::vector<PushedRevision>&) override {
    return {};
  }
  std::expected<void, vcs::VcsError> checkout_action(const std::string&, const LogScope&) override { return {}; }
  std::expected<std::string, vcs::VcsError> resolve_merge_source_head(const std::string&) override { return {}; }
  std::expected<std::optional<std::string>, vcs::VcsError> merge_base_of_revisions(const std::string&,
                                                                                   const std::string&) override {
    return std::nullopt;
  }
  std::expected<void, std::string> refresh_sign_in(const std::string&) override { return {}; }

 private:
  fs::path root_;
};

::vossel::client::BranchListEntry reload_listed(std::uint8_t id, std::string name, std::uint8_t head, bool current,
                                         bool remote = false) {
  ::vossel::client::BranchListEntry e;
  e.remote = remote;
  // One byte is repeated over the whole id. Rows with the same byte, one local and one from the
  // server, therefore stand for the same branch whatever their names are.
  e.id.fill(id);
  e.name = std::move(name);
  // Repeated in the same way: 0x22 becomes a head of 64 times the digit 2, and 0 becomes the
  // all-zero head.
  e.head.fill(head);
  e.creator = "maker";
  // This is in milliseconds, while the branch list counts seconds, so the tests expect 3.
  e.created = 3000;
  e.is_current = current;
  return e;
}

// Local rows for `local` calls, server rows for `remote` calls.
struct TwoSidedListing {
  // Both are read when a listing is asked for, not when the function is installed, so a test can
  // fill them after constructing the object.
  std::vector<::vossel::client::BranchListEntry> local_rows, remote_rows;
  TwoSidedListing() {
    // The installed function keeps a pointer to this object, so the object has to stay in place
    // and alive for as long as listings may run.
    install_branch_list_entry([this](client::VosselGlobals globals, VosselBranchListArgs,
                                     client::VosselEventCallback callback) {
      for (const auto& r : globals.remote ? remote_rows : local_rows) callback(client::VosselEvent{kBranchEntryKind, r});
      // All rows have gone through the callback by now, and the call comes back already finished
      // with status 0, so this listing adds no waiting of its own.
      return resolved_engine_call(0, {}, callback);
    });
  }
  // An empty function puts the built-in entry back; otherwise later tests would call into a
  // destroyed object.
  ~TwoSidedListing() { install_branch_list_entry({}); }
};

using BranchReload = EngineRepoFixture;

TEST_F(BranchReload, LocalListingFailureStoresNothing) {
  // The engine's listing of a folder that is no repository fails.
  ReloadService service(dir / "work");
  fs::create_directories(dir / "work");
  // No listing function is installed here, so the real engine is asked and its failure comes back
  // as the reload's own error.
  auto failed = load_branches(service, context_for(dir / "work").log_scope);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<vcs::vcs_errors::CommandFailed>());
  // The failed reload must not store an empty list, which the service could not tell from a
  // repository without branches.
  EXPECT_TRUE(service.stored.empty());
}

TEST_F(BranchReload, MergesServerOnlyBranchesAndSorts) {
  TwoSidedListing listing;
  listing.local_rows = {reload_listed(1, "main-2", 0x11, false), reload_listed(2, "main", 0x22, false), reload_listed(3, "cur", 0, true)};
  // Branch id 2 has head 0x22 locally and 0x23 here, so "main" is out of sync. Id 4 has no local
  // row and has to be added from this side.
  listing.remote_rows = {reload_listed(2, "main", 0x23, false, true), reload_listed(4, "only-remote", 0x44, false, true)};
  ReloadService service(dir / "work");
  fs::create_directories(dir / "work");
  auto reloaded = load_branches(service, context_for(dir / "work").log_scope);
  ASSERT_TRUE(reloaded) << reloaded.error().display();
  ASSERT_EQ(service.stored.size(), 1u);
  const auto& list = service.stored[0];
  std::vector<std::string> names;
  for (const auto& b : list) names.push_back(b.name);
  // Five rows give four branches, because the two "main" rows share an id and are merged. The
  // current one leads and the rest follow by name.
  EXPECT_EQ(names, (std::vector<std::string>{"cur", "main", "main-2", "only-remote"}));
  EXPECT_FALSE(list[0].head);  // an all-zero latest
  EXPECT_EQ(list[1].out_of_sync, std::optional<bool>(true));
  EXPECT_EQ(list[1].upstream, std::optional<std::string>("main"));
  // Id 1 is missing from the server's rows, so "main-2" has no upstream.
  EXPECT_FALSE(list[2].upstream);
  EXPECT_TRUE(list[3].is_remote);
  // A branch known only from the server has no second head that could differ, so it counts as in
  // sync and not as unknown.
  EXPECT_EQ(list[3].out_of_sync, std::optional<bool>(false));
  // Revision info is not in this build: creators and times are the rows'.
  EXPECT_EQ(list[1].last_commit_name, std::optional<std::string>("maker"));
  EXPECT_EQ(list[1].last_commit_date, std::optional<std::int64_t>(3));
}

TEST_F(BranchReload, ALateServerListingIsGivenUp) {
  // Its own function is replaced below. The object still holds the local rows and restores the
  // built-in entry when the test ends.
  TwoSidedListing listing;
  listing.local_rows = {reload_listed(2, "main", 0x22, false)};
  std::promise<void> release;
  // A shared future can be copied into the thread, which then waits on its own copy and not on a
  // variable of this test.
  std::shared_future<void> released = release.get_future().share();
  install_branch_list_entry([&](client::VosselGlobals globals, VosselBranchListArgs, client::VosselEventCallback callback) {
    if (!globals.remote) {
      for (const auto& r : listing.local_rows) callback(client::VosselEvent{kBranchEntryKind, r});
      return resolved_engine_call(0, {}, callback);
    }
    // The server listing never answers until the test ends it.
    std::promise<std::int32_t> status;
    // The future has to be taken before the promise is moved into the thread.
    auto future = status.get_future().share();
    std::thread([released, callback, status = std::move(status)]() mutable {
      released.wait();
      // The completion event goes out before the status is set, so whoever waits on the call finds
      // the event already delivered.
      callback(client::VosselEvent{client::kCompletionEventKind, client::VosselCallResult{}});
      status.set_value(0);
    }).detach();
    return client::VosselCall(future);
  });
  ReloadService service(dir / "work");
  fs::create_directories(dir / "work");
  std::array<std::uint8_t, 16> id;
  id.fill(2);
  // The key has to equal the hex form of the local row's id: sixteen bytes of 2 give "02" sixteen
  // times.
  service.cached_heads = {{hex_of_bytes(id), std::string(64, 'e')}};
  // The server listing is held back until after this call, so the reload can only return by giving
  // up at the 100 ms limit.
  auto reloaded = load_branches(service, context_for(dir / "work").log_scope, std::chrono::milliseconds(100));
  // The waiting thread is let go before the assertions, so it ends whatever they find.
  release.set_value();
  ASSERT_TRUE(reloaded);
  ASSERT_EQ(service.stored.size(), 1u);
  ASSERT_EQ(service.stored[0].size(), 1u);
  // From the cached heads: the server's head differs from the local one.
  EXPECT_EQ(service.stored[0][0].upstream, std::optional<std::string>("main"));
  EXPECT_EQ(service.stored[0][0].out_of_sync, std::optional<bool>(true));
}

TEST_F(BranchReload, CachedRevisionsCostNoEngineCallAndZeroHeadsAreStillAsked) {
  TwoSidedListing listing;
  // Head bytes no other test uses: the cache lives for the whole process.
  listing.local_rows = {reload_listed(7, "zero", 0, false), reload_listed(8, "cached", 0x5c, true)};
  std::array<std::uint8_t, 32> cached_head;
  cached_head.fill(0x5c);
  // The key is the head in hex, the same form that a row's head takes in the list. With any other
  // key the reload would ask the engine for this head too, and the count below would be 2.
  cache_store(hex_of_bytes(cached_head), std::string("cache-maker"), std::int64_t{99});
  ReloadService service(dir / "work");
  fs::create_directories(dir / "work");
  // Installed just before the reload, so the counts cover nothing from the preparation.
  InstalledLogRecords logs;
  auto reloaded = load_branches(service, context_for(dir / "work").log_scope, std::chrono::milliseconds(100));
  ASSERT_TRUE(reloaded) << reloaded.error().display();
  // Only the all-zero head is asked for (and fails here: no repository).
  EXPECT_EQ(logs.records->started_count("revision-info"), 1u);
  ASSERT_EQ(service.stored.size(), 1u);
  const auto& list = service.stored[0];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "cached");
  // The cached creator and time win over the row's own "maker" and 3.
  EXPECT_EQ(list[0].last_commit_name, std::optional<std::string>("cache-maker"));
  EXPECT_EQ(list[0].last_commit_date, std::optional<std::int64_t>(99));
  EXPECT_EQ(list[1].name, "zero");
  EXPECT_FALSE(list[1].head);
  // The request for this head failed, so the row's creator and time are used and the reload as a
  // whole still succeeds.
  EXPECT_EQ(list[1].last_commit_name, std::optional<std::string>("maker"));
  EXPECT_EQ(list[1].last_commit_date, std::optional<std::int64_t>(3));
  // A failed request leaves no entry in the cache.
  EXPECT_FALSE(cache_lookup(std::string(64, '0')));
}

TEST_F(BranchReload, TheLatestRevisionsMetadataIsReadOnceAndCached) {
  const fs::path work = dir / "work";
  // An ASSERT inside a helper function ends only that helper. This wrapper stops the test as well,
  // so nothing below runs on a half-made repository.
  ASSERT_NO_FATAL_FAILURE(create_repository(work));
  write_file(work / "a.txt", "one");
  const std::string head = commit_all(work, "first");
  // The counts below only mean something if the new commit is not cached yet.
  ASSERT_FALSE(cache_lookup(head));
  ReloadService service(work);
  InstalledLogRecords logs;
  auto first = load_branches(service, context_for(work).log_scope, std::chrono::milliseconds(100));
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(logs.records->started_count("revision-info"), 1u);
  const auto cached = cache_lookup(head);
  ASSERT_TRUE(cached) << "the commit's metadata has no creator or time";
  ASSERT_EQ(service.stored.size(), 1u);
  ASSERT_EQ(service.stored[0].size(), 1u);
  const BranchInfo& shown = service.stored[0][0];
  EXPECT_EQ(shown.head, std::optional<std::string>(head));
  // The engine's commit records its identity and time.
  EXPECT_EQ(cached->text, std::optional<std::string>("tester"));
  // Checked on its own, because two unset values would also compare equal in the next line.
  ASSERT_TRUE(cached->number);
  EXPECT_EQ(shown.last_commit_date, cached->number);
  EXPECT_EQ(shown.last_commit_name, cached->text);
  auto second = load_branches(service, context_for(work).log_scope, std::chrono::milliseconds(100));
  ASSERT_TRUE(second) << second.error().display();
  // The records cover both reloads, so a count still at 1 means that the second one took the
  // metadata from the cache.
  EXPECT_EQ(logs.records->started_count("revision-info"), 1u);
  ASSERT_EQ(service.stored.size(), 2u);
  // Whether the metadata came from the engine or from the cache must make no difference to the
  // list.
  EXPECT_EQ(service.stored[1], service.stored[0]);
}

// Only the revision's own metadata is asked for; its creator still arrives.
TEST_F(BranchReload, TheHeadIsAskedForWithoutItsFilesMetadata) {
  const fs::path work = dir / "work";
  ASSERT_NO_FATAL_FAILURE(create_repository(work));
  write_file(work / "a.txt", "one");
  const std::string head = commit_all(work, "first");
  ReloadService service(work);
  ::vossel::testing::LogCapture engine_log(::vossel::base::kLogInfo);
  auto reloaded = load_branches(service, context_for(work).log_scope, std::chrono::milliseconds(100));
  ASSERT_TRUE(reloaded) << reloaded.error().display();
  // The engine logs the arguments of each request. The line has to name the full head with delta
  // and metadata both 0. Had the cache already held this head, nothing would be logged and the
  // count would be 0.
  EXPECT_EQ(engine_log.count("VosselRevisionInfoArgs { revision: \"" + head + "\", delta: 0, metadata: 0 }"), 1u);
  // The shorter text matches a request with any arguments, so this rules out a second one that
  // differs from the line above.
  EXPECT_EQ(engine_log.count("VosselRevisionInfoArgs {"), 1u);
  ASSERT_EQ(service.stored.size(), 1u);
  ASSERT_EQ(service.stored[0].size(), 1u);
  EXPECT_EQ(service.stored[0][0].last_commit_name, std::optional<std::string>("tester"));
}

// The loopback server, trusted for the test's length; its location marked
// unreachable until the end.
struct ReloadMarkedHost {
  ::vossel::host::HostProcess host;
  explicit ReloadMarkedHost(const fs::path& folder) : host(VOSSEL_HOST_PROGRAM, folder) {
    ::vossel::grpc::set_grpc_extra_ca_file(host.ca_file());
    // The mark is what makes the gate probe the server before listing; an unmarked server would be
    // listed without a probe.
    mark_remote_unreachable(host.grpcs_url());
  }
  // This body runs before the host member is destroyed, so the host can still be asked for its
  // address. The mark and the extra certificate file are cleared so that they do not reach later
  // tests.
  ~ReloadMarkedHost() {
    mark_remote_reachable(host.grpcs_url());
    ::vossel::grpc::set_grpc_extra_ca_file({});
  }
};

TEST_F(BranchReload, AHungProbeOfAMarkedServerEndsWithTheServerListingsDeadline) {
  if (is_machine_offline()) GTEST_SKIP() << "the machine has no usable network interface";
  TwoSidedListing listing;
  listing.local_rows = {reload_listed(2, "main", 0x22, false)};
  // Were the gate passed after all, this row would show up as a second branch in the stored list.
  listing.remote_rows = {reload_listed(4, "only-remote", 0x44, false, true)};
  ReloadMarkedHost marked(dir / "host");
  const fs::path work = dir / "work";
  // The reload learns the server's address from this file in the folder; no repository is needed,
  // since the listing is faked.
  write_file(work / ".vossel" / "config.toml", "remote_url = \"" + marked.host.grpcs_url() + "\"\n");
  // The environment answers long after the reload stops waiting, but within
  // the gate's own 6 s: a probe left running would unmark the server.
  marked.host.grpc_fault({{"method", "EnvironmentGet"}, {"code", 0}, {"delay_ms", 5000}, {"count", 1}});
  ReloadService service(work);
  // The limit of 200 ms runs out long before the delayed answer at 5000 ms.
  auto reloaded = load_branches(service, context_for(work).log_scope, std::chrono::milliseconds(200));
  // An answer accepted by the probe would have cleared the mark, so it must still be set when the
  // reload returns.
  EXPECT_TRUE(is_remote_marked_unreachable(marked.host.grpcs_url()));
  ASSERT_TRUE(reloaded) << reloaded.error().display();
  ASSERT_EQ(service.stored.size(), 1u);
  // Only the local row is stored: giving up on the server side does not fail the reload.
  ASSERT_EQ(service.stored[0].size(), 1u);
  EXPECT_EQ(service.stored[0][0].name, "main");
}

}  // namespace
}  // namespace tw2::vossel::test
