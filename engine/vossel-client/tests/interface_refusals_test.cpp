// The refusals of the public operations as tables, one per cause: a folder
// that holds no repository, arguments a call cannot take, a server that
// wants a token the caller's identity has not got, and a server that cannot
// be reached. Each call ends with its completion event alone (a push also
// with its report) carrying the cause's status and text, and changes
// nothing. A sync the server does not answer is no refusal: it goes on
// from the local latest (a refused sign-in still fails it).

#include <functional>

#include "server_copies_fixture.hpp"
#include "vossel/client/auth.hpp"
#include "vossel/client/branch.hpp"
#include "vossel/client/events.hpp"
#include "vossel/client/lock.hpp"
#include "vossel/client/notification.hpp"
#include "vossel/grpc/channel.hpp"

namespace vossel::client::test {
namespace {

// Runs public operations under conditions that must refuse them and compares status, message and
// the exact list of event kinds. An operation is kept as a closure that gets its globals only when
// it runs, so one table can be played under several identities or modes. The two table builders
// feed `expect_refused`, which plays the rows one after the other; a sync without a server
// succeeds and so has its own check. The tests first bring the fixture into the wanted state,
// committing before the host starts to ask for a token or is stopped, then play the tables and
// look at the disk for traces.
struct RefusedCall {
  const char* name;
  std::function<VosselCall(const VosselGlobals&, VosselEventCallback)> start;
  std::vector<std::uint32_t> reported{};  // events the call sends before its completion even when refused
};

// Takes the globals by value: the flag is set on a copy, so the other rows of the same table still
// see the caller's globals without it.
VosselGlobals refusal_remote(VosselGlobals g) {
  g.remote = 1;
  return g;
}

// Every operation that works on a working copy.
std::vector<RefusedCall> working_copy_calls(const fs::path& folder) {
  // Made once here and captured by copy in the rows that need it, because the closures run after
  // this function has returned.
  const std::string file = (folder / "a.txt").string();
  // No row here fills `reported`, so each must end with its completion alone. That includes the
  // push, whose row in `server_calls` expects event 232 first; the two push rows are therefore not
  // interchangeable.
  return {
      {"repository status", [](const VosselGlobals& g, VosselEventCallback cb) { return repository::status(g, {}, cb); }},
      {"repository status read-only",
       [](const VosselGlobals& g, VosselEventCallback cb) { return repository::status_read_only(g, {}, cb); }},
      {"repository dump", [](const VosselGlobals& g, VosselEventCallback cb) { return repository::dump(g, {}, cb); }},
      {"revision commit",
       [](const VosselGlobals& g, VosselEventCallback cb) { return revision::commit(g, {.message = "m"}, cb); }},
      {"revision commit with metadata",
       [](const VosselGlobals& g, VosselEventCallback cb) { return revision::commit_with_metadata(g, {"m"}, cb); }},
      {"revision history", [](const VosselGlobals& g, VosselEventCallback cb) { return revision::history(g, {}, cb); }},
      {"revision diff",
       [](const VosselGlobals& g, VosselEventCallback cb) { return revision::diff(g, {"main@LATEST", "", {}}, cb); }},
      {"revision info", [](const VosselGlobals& g, VosselEventCallback cb) { return revision::info(g, {}, cb); }},
      {"revision sync", [](const VosselGlobals& g, VosselEventCallback cb) { return revision::sync(g, {}, cb); }},
      {"cherry-pick abort",
       [](const VosselGlobals& g, VosselEventCallback cb) { return revision::cherry_pick_abort(g, {}, cb); }},
      {"revert abort", [](const VosselGlobals& g, VosselEventCallback cb) { return revision::revert_abort(g, {}, cb); }},
      {"branch list", [](const VosselGlobals& g, VosselEventCallback cb) { return branch::list(g, {}, cb); }},
      {"branch info", [](const VosselGlobals& g, VosselEventCallback cb) { return branch::info(g, {.branch = "main"}, cb); }},
      {"branch archive",
       [](const VosselGlobals& g, VosselEventCallback cb) { return branch::archive(g, {.branch = "old"}, cb); }},
      {"branch create", [](const VosselGlobals& g, VosselEventCallback cb) { return branch::create(g, {.branch = "x"}, cb); }},
      {"branch switch",
       [](const VosselGlobals& g, VosselEventCallback cb) { return branch::switch_branch(g, {.branch = "main"}, cb); }},
      {"branch reset",
       [](const VosselGlobals& g, VosselEventCallback cb) { return branch::reset(g, {.revision = "main@LATEST"}, cb); }},
      {"branch merge start",
       [](const VosselGlobals& g, VosselEventCallback cb) { return branch::merge_start(g, {.branch = "x"}, cb); }},
      {"branch merge abort",
       [](const VosselGlobals& g, VosselEventCallback cb) { return branch::merge_abort(g, {}, cb); }},
      {"branch merge resolve mine",
       [file](const VosselGlobals& g, VosselEventCallback cb) { return branch::merge_resolve_mine(g, {{file}}, cb); }},
      {"branch push", [](const VosselGlobals& g, VosselEventCallback cb) { return branch::push(g, {}, cb); }},
      {"file stage", [file](const VosselGlobals& g, VosselEventCallback cb) { return file::stage(g, {{file}, 1, 0}, cb); }},
      {"file stage move",
       [](const VosselGlobals& g, VosselEventCallback cb) { return file::stage_move(g, {"a", "b"}, cb); }},
      {"file unstage", [](const VosselGlobals& g, VosselEventCallback cb) { return file::unstage(g, {{""}}, cb); }},
      {"file reset", [](const VosselGlobals& g, VosselEventCallback cb) { return file::reset(g, {{""}, "", 0}, cb); }},
      {"file info", [](const VosselGlobals& g, VosselEventCallback cb) { return file::info(g, {{""}, "", 0, 0}, cb); }},
      {"file history",
       [](const VosselGlobals& g, VosselEventCallback cb) { return file::history(g, {"a.txt", "", "", 0, 0}, cb); }},
      {"file write",
       [file](const VosselGlobals& g, VosselEventCallback cb) { return file::write(g, {"", file, "main@LATEST", file}, cb); }},
      {"lock list", [](const VosselGlobals& g, VosselEventCallback cb) { return lock::list(g, {}, cb); }},
      {"notification subscribe",
       [](const VosselGlobals& g, VosselEventCallback cb) { return notification::subscribe(g, {}, cb); }},
  };
}

// Every operation that reaches the server of a working copy made there. A
// sync is not among them: it goes on from the local latest (see
// `expect_sync_without_server`).
std::vector<RefusedCall> server_calls(const std::string& url, const fs::path& clone_target) {
  // Only the branch list and the branch info are switched to the server by `refusal_remote`; push,
  // lock, unlock and lock list pass the globals on unchanged. URL and clone target are captured by
  // copy, as the caller passes temporaries.
  return {
      // A push always sends its report (event 232), also when refused.
      {"branch push", [](const VosselGlobals& g, VosselEventCallback cb) { return branch::push(g, {}, cb); }, {232}},
      {"branch list on the server",
       [](const VosselGlobals& g, VosselEventCallback cb) { return branch::list(refusal_remote(g), {}, cb); }},
      {"branch info on the server",
       [](const VosselGlobals& g, VosselEventCallback cb) { return branch::info(refusal_remote(g), {.branch = "main"}, cb); }},
      {"lock", [](const VosselGlobals& g, VosselEventCallback cb) { return lock::lock(g, {{"a.txt"}}, cb); }},
      {"unlock", [](const VosselGlobals& g, VosselEventCallback cb) { return lock::unlock(g, {{"a.txt"}}, cb); }},
      {"lock list", [](const VosselGlobals& g, VosselEventCallback cb) { return lock::list(g, {}, cb); }},
      {"repository clone",
       [url, clone_target](const VosselGlobals& g, VosselEventCallback cb) {
         // The clone needs globals of its own, since those handed in name the existing working
         // copy and not the target. The identity is carried over, so a table run as a stranger
         // also clones as that stranger.
         return repository::clone(globals_for(clone_target.string(), g.identity), {.repository_url = url}, cb);
       }},
  };
}

// The base fixture is built before this member, so its host can already be asked for the URL. The
// text is kept from then on and stays usable after a test has stopped the host.
struct InterfaceRefusals : ServerCopies {
  std::string url = host.host.grpcs_url() + "/project";

  // Plays each row under the same globals and holds it to one status and one text. The checks do
  // not abort, so a row that fails does not hide the rows after it; its name in the output tells
  // which one it was.
  void expect_refused(const std::vector<RefusedCall>& calls, const VosselGlobals& globals, std::int32_t status,
                      const std::string& text) {
    for (const auto& call : calls) {
      const Ran ran = run([&](VosselEventCallback cb) { return call.start(globals, cb); });
      EXPECT_EQ(ran.status, status) << call.name << ": " << ran.message();
      // Searching backwards from position 0 can only match at the start, so this is a prefix test:
      // the message may go on after `text`, and an empty `text` accepts every message.
      EXPECT_EQ(ran.message().rfind(text, 0), 0u) << call.name << ": " << ran.message();
      // The expected list is the row's early events followed by one completion: `reported` = {177}
      // gives {177, completion}. Whole lists are compared, so an additional, missing or reordered
      // event fails the row.
      std::vector<std::uint32_t> kinds = call.reported;
      kinds.push_back(kCompletionEventKind);
      EXPECT_EQ(ran.kinds(), kinds) << call.name;
    }
  }

  // A sync the server does not answer stays at the local latest and says
  // so in its target event: a remote configured that did not answer.
  void expect_sync_without_server(const VosselGlobals& globals, const std::array<std::uint8_t, 32>& local_latest) {
    // Here the call must succeed: status 0 and a single target event before the completion.
    const Ran synced = run([&](VosselEventCallback cb) { return revision::sync(globals, {}, cb); });
    EXPECT_EQ(synced.status, 0) << synced.message();
    EXPECT_EQ(synced.kinds(), (std::vector<std::uint32_t>{178, kCompletionEventKind}));
    const auto* target = synced.events.front().payload_as<SyncTargetEvent>();
    // A failed assertion leaves only this helper; the calling test goes on with its next
    // statement.
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(target->target, local_latest);
    EXPECT_TRUE(target->target_not_from_remote);
    // Expected to be true although the host is stopped. What tells this case apart is the pair of
    // flags around it: the target did not come from the remote, and the remote's branch is not
    // known.
    EXPECT_TRUE(target->remote_contacted);
    EXPECT_FALSE(target->remote_branch_known);
  }
};

TEST_F(InterfaceRefusals, AFolderWithoutARepository) {
  const fs::path nothing = dir / "nothing";
  fs::create_directories(nothing);
  // The file really exists, so the rows that name it cannot be refused merely because it is
  // missing.
  vossel::testing::write_file(nothing / "a.txt", "not in a repository");
  // The table runs once with local and once with online globals, and both must give the same
  // status. The empty text leaves the message open, so only status and events are compared.
  expect_refused(working_copy_calls(nothing), local_globals(nothing), kStatusInvalidPath, "");
  expect_refused(working_copy_calls(nothing), online(nothing), kStatusInvalidPath, "");
  // The file stage and file write rows were handed this very file, so its text is read back to
  // show that no refused call touched it.
  EXPECT_EQ(vossel::testing::read_file(nothing / "a.txt"), "not in a repository");
  EXPECT_FALSE(fs::exists(nothing / ".vossel"));
}

TEST_F(InterfaceRefusals, ArgumentsTheCallsCannotTake) {
  vossel::testing::write_file(a / "a.txt", "alpha");
  // Gives main a latest revision. The row with the bad diff target names main@LATEST as its
  // source, which has to resolve for the refusal to be about the target.
  commit_everything(a, "first");
  // Only the path is made, never the file; the check at the end relies on that to show that the
  // refused lock did not create it.
  const std::string outside = (dir / "elsewhere.txt").string();
  // The causes differ from row to row here, so each carries its own status and text instead of
  // sharing one for the table.
  struct Case {
    RefusedCall call;
    std::int32_t status;
    std::string text;
  };
  // The refusal of the empty branch name has two spaces in a row, because the name is printed
  // between them and is empty. Joining them into one would make the prefix test fail.
  const std::vector<Case> cases{
      {{"branch create without a name",
        [](const VosselGlobals& g, VosselEventCallback cb) { return branch::create(g, {.branch = ""}, cb); }},
       kStatusInvalidArguments, "invalid arguments: the branch name  is not valid"},
      {{"branch switch to no branch",
        [](const VosselGlobals& g, VosselEventCallback cb) {
          return branch::switch_branch(g, {.branch = "no-such-branch"}, cb);
        }},
       87, "branch not found: no-such-branch"},
      {{"revision diff of no revision",
        [](const VosselGlobals& g, VosselEventCallback cb) { return revision::diff(g, {"nosuch@LATEST", "", {}}, cb); }},
       88, "revision not found: nosuch@LATEST"},
      // A specifier that is not UTF-8 is read lossily, as every other text argument.
      {{"revision diff of a source that is not UTF-8",
        [](const VosselGlobals& g, VosselEventCallback cb) { return revision::diff(g, {"no\xffsuch@LATEST", "", {}}, cb); }},
       88, "revision not found: no\uFFFDsuch@LATEST"},
      {{"revision diff of a target that is not UTF-8",
        [](const VosselGlobals& g, VosselEventCallback cb) {
          // The source is valid, so the call gets as far as event 177 before the target is
          // refused. In the rows above the source itself is bad, and no event comes before the
          // completion.
          return revision::diff(g, {"main@LATEST", "no\xffsuch@LATEST", {}}, cb);
        },
        {177}},
       88, "revision not found: no\uFFFDsuch@LATEST"},
      {{"revision history of a revision that is not UTF-8",
        [](const VosselGlobals& g, VosselEventCallback cb) {
          // The single byte 0xFF comes back in the message as U+FFFD, which is three bytes in
          // UTF-8, so the text must be compared in its replaced form and not as it was given.
          return revision::history(g, {.revision = std::string("no\xffsuch@LATEST")}, cb);
        }},
       88, "revision not found: no\uFFFDsuch@LATEST"},
      {{"metadata values shorter than the keys",
        [](const VosselGlobals& g, VosselEventCallback cb) {
          revision::VosselRevisionCommitWithMetadataArgs args;
          args.message = "m";
          args.keys = {"one", "two"};
          // One value for two keys, while the formats are complete: the message then counts values
          // 1, formats 2 and keys 2, and the values alone cause the refusal.
          args.values = {"1"};
          args.formats = {6, 6};
          return revision::commit_with_metadata(g, args, cb);
        }},
       kStatusInvalidArguments, "invalid arguments: metadata values (1) and formats (2) must not be shorter than keys (2)"},
      {{"lock outside the working copy",
        [outside](const VosselGlobals& g, VosselEventCallback cb) { return lock::lock(g, {{outside}}, cb); }},
       kStatusInvalidPath, "invalid path: absolute path " + outside},
      {{"clone without a URL",
        [this](const VosselGlobals&, VosselEventCallback cb) {
          // Ignores the globals it is handed and names a target of its own, so that the test can
          // check afterwards that no repository was made there. The empty arguments leave the URL
          // out.
          return repository::clone(globals_for((dir / "clone-nothing").string(), "tester"), {}, cb);
        }},
       -1, "Invalid repository URL: Invalid URL"},
  };
  // Each case goes in as a table of one row, because `expect_refused` takes one status and text
  // for all its rows.
  for (const auto& c : cases) expect_refused({c.call}, online(a), c.status, c.text);
  EXPECT_FALSE(fs::exists(dir / "clone-nothing" / ".vossel"));
  EXPECT_FALSE(fs::exists(outside));
}

TEST_F(InterfaceRefusals, AnIdentityWithoutATokenTheServerWants) {
  vossel::testing::write_file(a / "a.txt", "alpha");
  commit_everything(a, "first");
  // Asked for only after the commit, so the set-up runs against a host that does not yet want this
  // token.
  host.host.grpc_require_token("a-token-no-one-here-holds");
  const VosselGlobals stranger = globals_for(a.string(), "not-signed-in");
  expect_refused(server_calls(url, dir / "clone-stranger"), stranger, 16, "Not authenticated");
  // A refused sign-in fails a sync (a login can be offered); only a server
  // that does not answer lets it go on from the local latest.
  expect_refused({{"revision sync", [](const VosselGlobals& g, VosselEventCallback cb) { return revision::sync(g, {}, cb); }}},
                 stranger, 16, "Not authenticated");
  // Run outside the table because only its status is held fixed here; its message and events are
  // left open.
  const Ran subscribed = run([&](VosselEventCallback cb) { return notification::subscribe(stranger, {}, cb); });
  EXPECT_EQ(subscribed.status, 16) << subscribed.message();
  EXPECT_FALSE(fs::exists(dir / "clone-stranger" / ".vossel"));
}

TEST_F(InterfaceRefusals, AServerThatCannotBeReached) {
  vossel::testing::write_file(a / "a.txt", "alpha");
  // Kept for two later checks: the sync must name this revision as its target, and the history
  // must still show it.
  const auto committed = commit_everything(a, "first");
  // The reconnect attempts keep their number; only their waits shrink.
  grpc::SharedChannel::set_reconnect_delays_for_tests(std::chrono::milliseconds(1), std::chrono::milliseconds(2));
  // Stopped only after the delays were shortened, so the reconnect attempts of the calls below
  // already use the short waits.
  host.host.stop();
  expect_refused(server_calls(url, dir / "clone-unreachable"), online(a), 28, "Disconnected from server");
  expect_sync_without_server(online(a), committed);
  const Ran signed_in = run([&](VosselEventCallback cb) { return auth::sign_in_to_remote(online(a), url, cb); });
  EXPECT_EQ(signed_in.status, 28) << signed_in.message();
  // Without its server a copy is told notifications are off, as offline.
  const Ran subscribed = run([&](VosselEventCallback cb) { return notification::subscribe(online(a), {}, cb); });
  // Not the 28 of the other calls: a subscription reports that notifications are unavailable
  // instead of a lost connection.
  EXPECT_EQ(subscribed.status, -1);
  EXPECT_EQ(subscribed.message(), "notifications not available when offline");
  // The delays are set on the class and not on one channel, so they would carry over to later
  // tests in this process. They are set back before the assertion on the history, whose early
  // return would otherwise skip this line.
  grpc::SharedChannel::set_reconnect_delays_for_tests(std::chrono::milliseconds(1000), std::chrono::milliseconds(30000));
  // Nothing local is lost: the commit is still the working copy's.
  const Ran history = run([&](VosselEventCallback cb) { return revision::history(local_globals(a), {.length = 1}, cb); });
  ASSERT_EQ(history.status, 0) << history.message();
  bool still = false;
  // Events with another payload give null and are passed over. Each revision event overwrites the
  // answer, so the last one decides; the length of 1 asks for the newest revision only.
  for (const auto& e : history.events)
    if (auto r = e.payload_as<HistoryRevisionEvent>()) still = r->revision == committed;
  EXPECT_TRUE(still);
  EXPECT_EQ(vossel::testing::read_file(a / "a.txt"), "alpha");
  EXPECT_FALSE(fs::exists(dir / "clone-unreachable" / ".vossel"));
}

}  // namespace
}  // namespace vossel::client::test
