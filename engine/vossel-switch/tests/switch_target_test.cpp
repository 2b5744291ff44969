// Which line a switch follows: the local and server latest compared, the
// search along the server's line, and the failures that are never read as
// "absent".

#include "switch_fixture.hpp"
#include "vossel/branch/branch_lookup.hpp"
#include "vossel/branch/branch_metadata_records.hpp"
#include "vossel/branch/metadata_block.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::branch_switch::test {
namespace {

using sync::test::files;
using sync::test::hex_of;

// Each test starts from one small revision graph and a fake server that holds no branch yet. A
// test then sets a local latest, a server latest or both, runs choose, and checks the outcome
// together with its traces: the event, the log lines and the branch records. A branch without
// set_local_latest has no local head, which is what sends a test down the server-only path.
class SwitchTarget : public SwitchFixture {
 protected:
  // The line is c1, c2, c3. d2 also follows c1, so it shares history with c2 and c3 but lies on
  // neither's line. m4 follows c3 and has d2 as its merged-in parent.
  Hash32 c1{}, c2{}, c3{}, d2{}, m4{};

  void SetUp() override {
    SwitchFixture::SetUp();
    c1 = commit(files({{"a.txt", "1"}}));
    c2 = commit(files({{"a.txt", "2"}}), c1);
    c3 = commit(files({{"a.txt", "3"}}), c2);
    d2 = commit(files({{"a.txt", "d"}}), c1);         // a line apart from c2
    m4 = commit(files({{"a.txt", "m"}}), c3, kMain, d2);  // merges d2 in
    use_remote();
  }

  // A stored branch metadata block naming `name`.
  Hash32 metadata_block(const std::string& name) {
    // Checks inside this coroutine are EXPECT, since the ASSERT forms expand to a plain return,
    // which a coroutine may not contain. A failed write therefore still returns, with the zero
    // hash, after marking the test as failed.
    return call.run([&]() -> asio::awaitable<Hash32> {
      std::vector<std::uint8_t> block;
      EXPECT_TRUE(store_handles::append_metadata_entry(block, "name", std::vector<std::uint8_t>(name.begin(), name.end()),
                                                       store_handles::MetadataValueType::Text));
      auto digest = co_await state::poll_write_metadata(*repo->access, block);
      EXPECT_TRUE(digest);
      co_return digest.value_or(Hash32{});
    }());
  }

  void on_server(const Hash32& latest) {
    publish(latest);
    server->set_branch(kMain, latest);
  }
};

// One row: where the two lines stand, what is switched off, and the result. In the expected
// outcome the first value is 1 when the server's line is followed, and the third is the server's
// latest, zero when it was not learned.
struct LineCase {
  const char* name;
  int local;   // index into the revisions, -1 none
  int remote;  // -1: the server lacks the branch
  bool local_only;
  bool unreachable;
  // The rows fill this with generic lambdas, which convert to a function pointer only while they
  // capture nothing. Each one names revisions by index into the array it is handed, the same
  // indexes as local and remote.
  SwitchOutcome (*want)(const std::array<Hash32, 5>&);
  int found = 0;    // lines telling the search along the server's line matched
  int aborted = 0;  // lines telling it gave up
};

// The search is expected only where the server's latest is not already covered locally. With local
// c1 and server c3 it goes back from c3 and meets c1, so the server is followed. With local d2 and
// server c3 it never meets d2, so local stays. With server m4 it meets d2 as the merged-in parent,
// so the server wins although d2 is off the main line.
TEST_F(SwitchTarget, ComparesTheTwoLinesAsATable) {
  const std::array<Hash32, 5> r{c1, c2, c3, d2, m4};
  const LineCase cases[] = {
      {"equal", 1, 1, false, false, [](auto& r) { return SwitchOutcome{1, r[1], r[1], r[1]}; }},
      {"local ahead", 2, 1, false, false, [](auto& r) { return SwitchOutcome{0, r[2], r[1], r[2]}; }},
      {"remote ahead, coherent", 0, 2, false, false, [](auto& r) { return SwitchOutcome{1, r[2], r[2], r[2]}; }, 1},
      {"remote ahead, divergent", 3, 2, false, false, [](auto& r) { return SwitchOutcome{0, r[3], r[2], r[3]}; }, 0,
       1},
      {"merged-in parent", 3, 4, false, false, [](auto& r) { return SwitchOutcome{1, r[4], r[4], r[4]}; }, 1},
      {"not on the server", 1, -1, false, false, [](auto& r) { return SwitchOutcome{0, r[1], Hash32{}, r[1]}; }},
      {"server unreachable", 1, 2, false, true, [](auto& r) { return SwitchOutcome{0, r[1], Hash32{}, r[1]}; }},
      {"local only", 0, 2, true, false, [](auto& r) { return SwitchOutcome{0, r[0], Hash32{}, r[0]}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_local_latest(r[c.local]);
    // A new server for each row, so that neither a branch nor a failure set by an earlier row
    // carries over. Otherwise "not on the server" would still find m4 from the row before it.
    server = std::make_shared<sync::test::FakeRevisionService>();
    use_remote();
    if (c.remote >= 0) on_server(r[c.remote]);
    // The branch is set on the server even in the unreachable row, so the zero server latest
    // expected there comes from the failed connection and not from a missing branch.
    server->fail_connect(c.unreachable ? std::optional(error_set::TransportError::make(error_set::Disconnected{}))
                                       : std::nullopt);
    call.context->local_only = c.local_only;
    // Declared inside the loop so that the counts below cover this row alone.
    vossel::testing::LogCapture log(base::kLogInfo);
    auto chosen = choose(kMain);
    ASSERT_TRUE(chosen) << chosen.error().display();
    EXPECT_EQ(*chosen, c.want(r));
    EXPECT_EQ(log.count("Found matching revision "), static_cast<std::size_t>(c.found));
    // Giving up writes two lines, this one and the summary below, so both are held to the same
    // count.
    EXPECT_EQ(log.count(" does not match, abort search"), static_cast<std::size_t>(c.aborted));
    EXPECT_EQ(log.count("Found NO matching revision after "), static_cast<std::size_t>(c.aborted));
    if (c.local_only) {
      EXPECT_EQ(server->branch_gets.load(), 0) << "the server is not asked";
    }
    const auto events = events_of<SwitchEvent>(kSwitchTargetEvent);
    // Must stop the test here, because back() on an empty list is undefined.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()->target, c.want(r).target);
    EXPECT_EQ(events.back()->remote_sync, c.want(r).remote_sync == 1);
    EXPECT_EQ(events.back()->branch_name.view(), "main");
  }
}

TEST_F(SwitchTarget, ServerOnlyBranchIsAnnouncedThenTakesTheServerLatest) {
  on_server(c2);
  auto chosen = choose(kMain);
  ASSERT_TRUE(chosen) << chosen.error().display();
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(*chosen, (SwitchOutcome{1, c2, c2, c2}));
  EXPECT_EQ(events_of<SwitchEvent>(kSwitchTargetEvent).size(), 1u);
  // Choosing also registers the branch: no head was set here, yet one naming the server's latest
  // exists afterwards.
  EXPECT_EQ(read_record("branch-head", kMain), c2);
}

// The server can be reached and simply has no such branch, so absence on both sides is a real
// answer. The next test differs only in that the server's answer fails.
TEST_F(SwitchTarget, NeitherLocalNorServerIsBranchNotFound) {
  auto chosen = choose(kMain);
  ASSERT_FALSE(chosen);
  EXPECT_TRUE(chosen.error().is<error_set::BranchNotFound>()) << chosen.error().display();
}

TEST_F(SwitchTarget, UnreachableServerWithoutLocalLatestIsReturned) {
  on_server(c2);
  // The branch exists on the server but the query for it fails. With a local latest an unreachable
  // server is tolerated, as the table shows; without one there is nothing to fall back on, and the
  // transport error must come through instead of BranchNotFound.
  server->fail_branch_get(error_set::TransportError::make(error_set::Disconnected{}));
  auto chosen = choose(kMain);
  ASSERT_FALSE(chosen);
  EXPECT_TRUE(chosen.error().is<error_set::Disconnected>()) << chosen.error().display();
  EXPECT_TRUE(has_frame(chosen.error(), "Failed to load remote branch latest revision")) << chosen.error().display();
  EXPECT_FALSE(has_frame(chosen.error(), "Failed to load local latest revision")) << chosen.error().display();
  EXPECT_FALSE(read_record("branch-head", kMain)) << "nothing registered";
}

TEST_F(SwitchTarget, UnreadableLocalLatestIsAnErrorAndTheHeadStays) {
  // No commit has this hash, so the head record exists but names a revision that cannot be loaded.
  // That must not be taken for a branch without a local latest, which would let c3 replace the
  // head.
  const Hash32 missing{0xde, 0xad};
  set_local_latest(missing);
  on_server(c3);
  auto chosen = choose(kMain);
  ASSERT_FALSE(chosen) << "the server's line is never followed over an unreadable local latest";
  EXPECT_TRUE(has_frame(chosen.error(), "Failed to load local latest revision"))
      << chosen.error().display();
  EXPECT_EQ(read_record("branch-head", kMain), missing);
  EXPECT_TRUE(events_of<SwitchEvent>(kSwitchTargetEvent).empty());
}

TEST_F(SwitchTarget, GivenRevisionMustBeOnTheBranchOrItsBranchPoint) {
  set_local_latest(c2);
  // A zero parent gives this revision a history of its own, sharing nothing with the main line.
  const Hash32 other = commit(files({{"b.txt", "x"}}), Hash32{}, kFeature);
  auto refused = choose(kMain, hex_of(other));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(has_frame(refused.error(), "Given revision is not on the target branch"));

  auto on_branch = choose(kMain, hex_of(c1));
  ASSERT_TRUE(on_branch) << on_branch.error().display();
  EXPECT_EQ(on_branch->target, c1);
  // Going back to c1 moves only the target. The branch keeps c2 as its latest, so the newer
  // revision is not lost from it.
  EXPECT_EQ(on_branch->new_local_latest, c2);

  // c1 was committed on the main line, and it is accepted for the feature branch only as its
  // recorded branch point.
  branches[kFeature].parent_revisions = {c1};
  set_local_latest(other, kFeature);
  auto branch_point = choose(kFeature, hex_of(c1));
  ASSERT_TRUE(branch_point) << branch_point.error().display();
  EXPECT_EQ(branch_point->target, c1);

  // Well formed as a hash, 64 hex digits, but naming no revision, so it fails on lookup and not on
  // its form.
  auto unknown = choose(kMain, std::string(64, 'f'));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(has_frame(unknown.error(), "Invalid revision"));

  // The resolution is logged with the given text in its quoted form: a quote
  // or a line break in a specifier (a branch name may hold them) stays on
  // its line.
  struct Logged {
    std::optional<std::string> revision;
    std::string line;
  };
  const Logged logged[] = {
      {std::nullopt, "Resolved signature None to " + std::string(64, '0')},
      {"we\"ird\nname@LATEST", "Resolved signature Some(\"we\\\"ird\\nname@LATEST\") to " + hex_of(c1)},
  };
  // The odd specifier names no branch that exists, so the resolver is replaced by one that answers
  // c1 for whatever it is given. The captured this lives in the lambda object and not in the
  // coroutine frame, so the lambda has to outlive the call.
  services.resolve_revision = [this](const repository::Repository&, const branch::RepositoryHandle&,
                                     const std::string&, history::RevisionLookupSource)
      -> asio::awaitable<sync::SyncResult<sync::ResolvedRevision>> {
    co_return sync::ResolvedRevision{c1, sync::ResolvedBranch{kMain, {}, true}};
  };
  for (const Logged& l : logged) {
    vossel::testing::LogCapture log(base::kLogInfo);
    ASSERT_TRUE(choose(kMain, l.revision));
    // The whole expected text must sit in one log line; an unescaped line break would make the
    // count 0.
    EXPECT_EQ(log.count(l.line), 1u) << l.line;
  }
}

TEST_F(SwitchTarget, AServerOnlyBranchIsRegisteredWithItsServerOnlyParentsOldestFirst) {
  const BranchId grand{0x91}, parent{0x92}, child{0x93};
  struct Listed {
    BranchId id;
    std::string name;
    std::vector<service_client::RemoteStackEntry> stack;
    Hash32 latest;
    Hash32 metadata;
  };
  // Each stack entry pairs the branch point with the parent's id: parent leaves grand at c1, and
  // child leaves parent at c2.
  const std::vector<Listed> listed = {{grand, "grand", {}, c1, metadata_block("grand")},
                                      {parent, "parent", {{c1, grand}}, c2, metadata_block("parent")},
                                      {child, "child", {{c2, parent}}, c3, metadata_block("child")}};
  on_server(c3);
  for (const Listed& l : listed) {
    service_client::BranchCreateRequest request;
    request.id = l.id;
    request.name = l.name;
    request.stack = l.stack;
    ASSERT_TRUE(call.run(server->branch_create(request)));
    server->set_branch_record(service_client::RemoteBranchRecord{l.id, l.latest, l.metadata}, l.name);
  }
  // Only child is entered here. What is registered for grand and parent has to come from the
  // server's listing.
  branches[child] = {"child", {c2}, std::nullopt};

  // A dry run registers nothing.
  call.context->dry_run = true;
  auto previewed = choose(child);
  // Cleared before the checks, since the second choose below has to register for real.
  call.context->dry_run = false;
  ASSERT_TRUE(previewed) << previewed.error().display();
  for (const Listed& l : listed) EXPECT_FALSE(read_record("branch-metadata", l.id)) << l.name;

  vossel::testing::LogCapture log(base::kLogInfo);
  auto chosen = choose(child);
  ASSERT_TRUE(chosen) << chosen.error().display();
  EXPECT_EQ(*chosen, (SwitchOutcome{1, c3, c3, c3}));
  for (const Listed& l : listed) {
    // Every ancestor gets its own latest and not the point where its child left it: parent's head
    // is c2, although child's stack could suggest the same value, and grand's is c1.
    EXPECT_EQ(read_record("branch-head", l.id), l.latest) << l.name;
    EXPECT_EQ(read_record("branch-metadata", l.id), l.metadata) << l.name;
  }
  std::vector<std::string> created;
  // "Created branch " is 15 characters long, so the name starts at index 15 and runs to the next
  // space.
  for (const auto& line : log.lines())
    if (line.message.starts_with("Created branch ")) created.push_back(line.message.substr(15, line.message.find(' ', 15) - 15));
  EXPECT_EQ(created, (std::vector<std::string>{"grand", "parent", "child"}));

  // A parent the server lacks fails the registration after the event.
  const BranchId orphan{0x94};
  service_client::BranchCreateRequest request;
  request.id = orphan;
  request.name = "orphan";
  // This parent id was never created on the server, so the chain cannot be completed and orphan
  // must be left without a head.
  request.stack = {{c1, BranchId{0x95}}};
  ASSERT_TRUE(call.run(server->branch_create(request)));
  server->set_branch(orphan, c2);
  branches[orphan] = {"orphan", {c1}, std::nullopt};
  (void)events_of<SwitchEvent>(kSwitchTargetEvent);
  auto refused = choose(orphan);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(has_frame(refused.error(), "Branch not found")) << refused.error().display();
  EXPECT_FALSE(read_record("branch-head", orphan));

  // A listing whose metadata block is nowhere records nothing of the branch.
  const BranchId lost{0x96};
  service_client::BranchCreateRequest lost_request;
  lost_request.id = lost;
  lost_request.name = "lost";
  ASSERT_TRUE(call.run(server->branch_create(lost_request)));
  // The record names a block that was never written, unlike the digests from metadata_block above.
  server->set_branch_record(service_client::RemoteBranchRecord{lost, c2, Hash32{0x96, 0x4D}}, "lost");
  branches[lost] = {"lost", {}, std::nullopt};
  auto unread = choose(lost);
  ASSERT_FALSE(unread);
  EXPECT_TRUE(has_frame(unread.error(), "Failed to load branch metadata")) << unread.error().display();
  EXPECT_FALSE(read_record("branch-metadata", lost));
  // The head must be missing too; a head without its metadata would leave a half-registered
  // branch.
  EXPECT_FALSE(read_record("branch-head", lost));

  // A branch the server keeps without a block (only its listing's fields)
  // gets a block made from them, so later local lookups know it.
  const BranchId plain{0x97};
  service_client::BranchCreateRequest plain_request;
  plain_request.id = plain;
  plain_request.name = "plain";
  plain_request.category = "task";
  // grand was registered by the earlier switch to child, so this parent is already known locally.
  plain_request.stack = {{c1, grand}};
  ASSERT_TRUE(call.run(server->branch_create(plain_request)));
  // set_branch gives only the latest, with no block digest, unlike set_branch_record.
  server->set_branch(plain, c2);
  branches[plain] = {"plain", {c1}, std::nullopt};
  // Supplies the creator expected in the generated block. It fills only an empty slot, so an
  // identity set earlier would stay and fail the check on "tester".
  call.context->identity_slot->fill_if_empty("tester");
  auto made = choose(plain);
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_EQ(read_record("branch-head", plain), c2);
  const auto digest = read_record("branch-metadata", plain);
  // A record holding the zero hash would mean no block was made, so presence alone is not enough.
  ASSERT_TRUE(digest && !is_none(*digest));
  auto block = call.run(branch::load_branch_metadata_blob(handle(), *digest));
  ASSERT_TRUE(block) << block.error().display();
  EXPECT_EQ(branch::read_branch_name(*block).value_or(""), "plain");
  EXPECT_EQ(branch::read_branch_category(*block).value_or(""), "task");
  EXPECT_EQ(branch::read_branch_creator(*block).value_or(""), "tester");
  EXPECT_EQ(branch::read_branch_parent_metadata(*block), (std::vector<branch::BranchPoint>{{c1, grand}}));
  // Finding the branch by name shows that the generated block also serves local lookups.
  auto named = call.run(branch::lookup_branch_name(handle(), "plain"));
  ASSERT_TRUE(named) << named.error().display();
  EXPECT_EQ(*named, plain);
}

}  // namespace
}  // namespace vossel::branch_switch::test
