/*
 * Checks how listing events become branch rows, which arguments a local and a server listing pass
 * to the engine, and when the gate before a server listing lets it through. Listings run against
 * FakeBranchList, which records each call, or against a real repository. The gate is first tried
 * with probe functions that give a fixed answer, then with a running host process. The unreachable
 * marks, the extra certificate file and the installed entry are shared by the whole process, so a
 * test sets the mark it relies on and the helper types undo their changes on destruction.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "read_fixture.hpp"
#include "tw2/vossel/clone_engine_entry.hpp"
#include "tw2/vossel/offline.hpp"
#include "tw2/vossel/read_branches.hpp"
#include "tw2/vossel/read_server_probe.hpp"
#include "vossel/client/events.hpp"
#include "vossel/grpc/channel.hpp"
#include "vossel/host/host_process.hpp"

namespace tw2::vossel::test {
namespace {

::vossel::client::BranchListEntry listed(std::uint8_t id_byte, std::string name, std::uint8_t head_byte,
                                         std::uint64_t created_ms, bool current, bool remote = false) {
  ::vossel::client::BranchListEntry e;
  e.remote = remote;
  // One byte fills the whole id, and another the whole head below, so the expected hex text is
  // that byte's two digits repeated.
  e.id.fill(id_byte);
  e.name = std::move(name);
  e.category = "category";
  e.head.fill(head_byte);
  e.creator = "maker";
  e.created = created_ms;
  e.is_current = current;
  return e;
}

// Installs a branch listing that answers `rows` and records the globals of
// every call; restores the built-in entry at the end.
struct FakeBranchList {
  // Held while the installed function records a call and copies the rows. The tests use the fields
  // without it, before a listing starts or after it has returned.
  std::mutex mutex;
  std::vector<client::VosselGlobals> calls;
  // Grows together with calls under the same lock, so equal positions belong to the same call.
  std::vector<std::uint8_t> archived_flags;
  bool expect_unarchived = true;  // every listing of the program but an asked one
  std::vector<::vossel::client::BranchListEntry> rows;

  FakeBranchList() {
    // The function captures this object and is taken out again by the destructor, so the object
    // has to outlive every listing made in between.
    install_branch_list_entry([this](client::VosselGlobals globals, VosselBranchListArgs args,
                                     client::VosselEventCallback callback) {
      std::vector<::vossel::client::BranchListEntry> answer;
      {
        std::lock_guard lock(mutex);
        if (expect_unarchived) {
          EXPECT_EQ(args.archived, 0);
        }
        calls.push_back(globals);
        archived_flags.push_back(args.archived);
        // The rows are copied so that the callbacks below run without the lock. A callback that
        // asked for another listing would otherwise block on this mutex.
        answer = rows;
      }
      // An event of another kind comes first, so every reader used with this fake has to pass over
      // what is not a branch row.
      callback(client::VosselEvent{14, std::string("pass")});
      for (auto& row : answer) callback(client::VosselEvent{kBranchEntryKind, row});
      return resolved_engine_call(0, {}, callback);
    });
  }
  ~FakeBranchList() { install_branch_list_entry({}); }
};

// Builds expected hex text: "ab" 16 times is a 16-byte id of 32 characters, and "01" 32 times is a
// 32-byte head of 64.
std::string repeated_hex(std::string_view unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(BranchEntries, FromListingEvents) {
  const std::vector<client::VosselEvent> events = {
      client::VosselEvent{kBranchEntryKind, listed(0xab, "main", 0x01, 1999, true, /*remote=*/true)},
      client::VosselEvent{16, std::string("other kind")},
      client::VosselEvent{kBranchEntryKind, listed(0x02, "dev", 0x00, 0, false)},
  };
  const auto entries = branch_entries_from_events(events);
  // Three events give two rows: the one of another kind is skipped and the rest keep their order.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].id, repeated_hex("ab", 16));
  EXPECT_EQ(entries[0].name, "main");
  EXPECT_EQ(entries[0].latest, repeated_hex("01", 32));
  EXPECT_EQ(entries[0].detail, "maker");
  // 1999 milliseconds become 1 second, since the part below a whole second is cut off and not
  // rounded up.
  EXPECT_EQ(entries[0].timestamp, 1);
  EXPECT_TRUE(entries[0].flag);
  // The kind tells where a row came from: 1 for one flagged as remote, 0 for a local one.
  EXPECT_EQ(entries[0].kind, 1);
  // A head of zero bytes is kept as the all-zero text here; the row does not turn it into an empty
  // one.
  EXPECT_EQ(entries[1].latest, kZeroRevision);
  EXPECT_EQ(entries[1].kind, 0);
  EXPECT_FALSE(entries[1].flag);
  // A name that is not UTF-8 comes as text, its bad bytes replaced.
  const std::vector<client::VosselEvent> odd = {client::VosselEvent{kBranchEntryKind, listed(0x03, "dev\xff", 0x00, 0, false)}};
  // Using at(0) makes a dropped row fail the test with an exception, where operator[] would read
  // past the end.
  EXPECT_EQ(branch_entries_from_events(odd).at(0).name, "dev\xef\xbf\xbd");
}

TEST(BranchInfoName, LastInformationEventNamesTheBranchAsText) {
  namespace cb = ::vossel::client::branch;
  // Only the name is set; the event's other fields keep their defaults.
  const auto info = [](std::string name) {
    cb::VosselBranchInfoEvent event;
    event.name = std::move(name);
    return client::VosselEvent{cb::kBranchInfoEventKind, event};
  };
  struct Case {
    const char* what;
    std::vector<client::VosselEvent> events;
    std::optional<std::string> name;
  };
  // The last case shows that the event kind alone is not enough: an event of the right kind that
  // carries a plain string is ignored, and the name found before it stays. With no information
  // event the answer is no name, not an empty one.
  const std::vector<Case> cases = {
      {"none", {client::VosselEvent{2, std::string("done")}}, std::nullopt},
      {"the last of several", {info("old"), info("new"), client::VosselEvent{2, std::string("done")}}, "new"},
      {"no UTF-8", {info("caf\xE9")}, "caf\xEF\xBF\xBD"},
      {"another payload", {info("kept"), client::VosselEvent{cb::kBranchInfoEventKind, std::string("x")}}, "kept"},
  };
  for (const Case& c : cases) EXPECT_EQ(branch_name_from_info_events(c.events), c.name) << c.what;
}

using ReadBranches = EngineRepoFixture;

TEST_F(ReadBranches, LocalListingAsksTheLocalStoreOnly) {
  FakeBranchList fake;
  fake.rows = {listed(1, "main", 3, 5000, true)};
  const fs::path work = dir / "work";
  // An empty folder is enough, because the fake answers in the engine's place.
  fs::create_directories(work);
  auto listed_rows = backend_branch_list(context_for(work));
  ASSERT_TRUE(listed_rows) << listed_rows.error().display();
  ASSERT_EQ(listed_rows->size(), 1u);
  EXPECT_EQ((*listed_rows)[0].name, "main");
  ASSERT_EQ(fake.calls.size(), 1u);
  // Both flags are checked, because a listing that also set remote could go to the server.
  EXPECT_EQ(fake.calls[0].local, 1);
  EXPECT_EQ(fake.calls[0].remote, 0);
  EXPECT_EQ(fake.calls[0].identity, "tester");
  EXPECT_EQ(fake.archived_flags, std::vector<std::uint8_t>{0});
  // This has to be switched off before the next listing, which asks for archived branches and
  // would fail the check inside the fake.
  fake.expect_unarchived = false;
  ASSERT_TRUE(backend_branch_list(context_for(work), true));
  EXPECT_EQ(fake.archived_flags, (std::vector<std::uint8_t>{0, 1}));
}

TEST_F(ReadBranches, TheEngineListsTheLocalBranches) {
  const fs::path work = dir / "work";
  ASSERT_NO_FATAL_FAILURE(create_repository(work));
  write_file(work / "a.txt", "one");
  const std::string head = commit_all(work, "first");
  auto listed_rows = backend_branch_list(context_for(work));
  ASSERT_TRUE(listed_rows) << listed_rows.error().display();
  // One commit in a new repository gives exactly one branch. It is current, and its latest
  // revision is the one that the commit returned.
  ASSERT_EQ(listed_rows->size(), 1u);
  const BranchEntry& current = listed_rows->front();
  EXPECT_TRUE(current.flag);
  EXPECT_EQ(current.latest, head);
  // Sixteen bytes written in hex.
  EXPECT_EQ(current.id.size(), 32u);
  EXPECT_FALSE(current.name.empty());
  EXPECT_EQ(current.kind, 0);
  EXPECT_FALSE(backend_branch_list(context_for(dir / "not-a-repository")));
}

// "branch-info": the engine's name of a branch it knows, asked by its name;
// none for a branch it does not know or a folder that is no repository.
TEST_F(ReadBranches, BranchInfoNamesAKnownBranchAndNothingElse) {
  const fs::path work = dir / "work";
  ASSERT_NO_FATAL_FAILURE(create_repository(work));
  write_file(work / "a.txt", "one");
  commit_all(work, "first");
  // The branch name is taken from the listing, so the test does not depend on what the engine
  // calls its first branch.
  auto rows = backend_branch_list(context_for(work));
  // The row count is only looked at when the listing succeeded, since a failed result has no rows
  // to read.
  ASSERT_TRUE(rows && rows->size() == 1u);
  const BranchEntry& current = rows->front();
  EXPECT_EQ(backend_branch_info(work, "tester", current.name), current.name);
  EXPECT_EQ(backend_branch_info(work, "tester", "no-such-branch"), std::nullopt);
  EXPECT_EQ(backend_branch_info(dir / "not-a-repository", "tester", current.name), std::nullopt);
}

// Writes just the server address, without creating a repository, which is all the gate needs to
// find the server. The address goes between the quotes unescaped, so it must not contain a quote
// or a backslash.
void write_remote(const fs::path& work, const std::string& url) {
  EngineRepoFixture::write_file(work / ".vossel" / "config.toml", "remote_url = \"" + url + "\"\n");
}

TEST_F(ReadBranches, GateProbesOnlyMarkedServers) {
  const fs::path work = dir / "work";
  // Names under .invalid are reserved and never resolve, so no real server can answer for this
  // address.
  const std::string url = "grpcs://gate-test.invalid:1";
  write_remote(work, url);
  std::atomic<int> probes{0};
  // Builds a probe that gives a fixed answer, counts its calls and checks that the gate passes on
  // its usual time limit.
  auto answering = [&](bool answer) {
    return [&probes, answer](const std::string&, std::chrono::milliseconds limit) {
      EXPECT_EQ(limit, kReachabilityProbeLimit);
      ++probes;
      return answer;
    };
  };
  if (is_machine_offline()) GTEST_SKIP() << "the machine has no usable network interface";
  ASSERT_EQ(configured_remote_url(work), std::optional<std::string>(url));
  // The marks are shared by the whole process, so the starting state is set and not assumed.
  mark_remote_reachable(url);
  EXPECT_TRUE(require_server_reachable_with(work, answering(false)));
  EXPECT_EQ(probes, 0);  // not marked: no probe, even though it is down

  mark_remote_unreachable(url);
  // A marked server is probed. When the probe says no, the caller gets a command failure that
  // names the address, and the mark stays, so the next call probes again.
  auto refused = require_server_reachable_with(work, answering(false));
  ASSERT_FALSE(refused);
  const auto* failed = refused.error().get_if<vcs::vcs_errors::CommandFailed>();
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->exit_code, 28);
  EXPECT_EQ(failed->stderr_text, "Could not reach the Vossel server at " + url + ".");
  EXPECT_TRUE(is_remote_marked_unreachable(url));

  // A good answer opens the gate and also removes the mark.
  EXPECT_TRUE(require_server_reachable_with(work, answering(true)));
  EXPECT_FALSE(is_remote_marked_unreachable(url));
  EXPECT_EQ(probes, 2);
  // With the mark gone the gate opens without asking, so this failing probe never runs and the
  // count stays at 2.
  EXPECT_TRUE(require_server_reachable_with(work, answering(false)));
  EXPECT_EQ(probes, 2);
}

TEST_F(ReadBranches, LocalPseudoRemoteNeverProbes) {
  const fs::path work = dir / "work";
  write_remote(work, "vossel://localhost");
  // Marked on purpose: any other address in this state would be probed, so passing can only come
  // from the address itself.
  mark_remote_unreachable("vossel://localhost");
  bool probed = false;
  auto gate = require_server_reachable_with(work, [&](const std::string&, std::chrono::milliseconds) {
    probed = true;
    return false;
  });
  if (is_machine_offline()) GTEST_SKIP() << "the machine has no usable network interface";
  EXPECT_TRUE(gate);
  EXPECT_FALSE(probed);
  mark_remote_reachable("vossel://localhost");
}

TEST_F(ReadBranches, RemoteListingPassesTheGateThenAsksTheServer) {
  FakeBranchList fake;
  const fs::path work = dir / "work";
  const std::string url = "grpcs://127.0.0.1:9";
  write_remote(work, url);
  if (is_machine_offline()) GTEST_SKIP() << "the machine has no usable network interface";
  mark_remote_unreachable(url);
  // Nothing listens on port 9: the probe fails, the mark stays, no listing.
  auto refused = backend_branch_list_remote(context_for(work));
  ASSERT_FALSE(refused);
  // The gate comes before the engine call, so a refusal leaves no listing behind, not even a
  // failed one.
  EXPECT_TRUE(fake.calls.empty());
  // Clearing the mark by hand opens the gate without a probe. The fake then answers, so success
  // here does not need a server.
  mark_remote_reachable(url);
  auto asked = backend_branch_list_remote(context_for(work));
  ASSERT_TRUE(asked) << asked.error().display();
  ASSERT_EQ(fake.calls.size(), 1u);
  EXPECT_EQ(fake.calls[0].remote, 1);
  EXPECT_EQ(fake.calls[0].local, 0);
}

// The folder is declared ahead of the host, because the host is started in it and members are
// built in order of declaration. They are destroyed in reverse, so the folder outlasts the host.
struct ProbeHost : ::testing::Test {
  ::vossel::testing::TempDir folder;
  ::vossel::host::HostProcess host{VOSSEL_HOST_PROGRAM, folder.path()};
  ProbeHost() { ::vossel::grpc::set_grpc_extra_ca_file(host.ca_file()); }
  ~ProbeHost() override { ::vossel::grpc::set_grpc_extra_ca_file({}); }
};

TEST_F(ProbeHost, SignInEndpointDecidesTheAnswer) {
  // Comparing with true also fails on an error, because an error equals neither true nor false.
  // The blank endpoint below therefore has to give a real answer of false, not a failure.
  EXPECT_EQ(probe_server_environment(host.grpcs_url()), true);
  host.grpc_environment({{"auth_url", ""}});
  EXPECT_EQ(probe_server_environment(host.grpcs_url()), false);
}

TEST_F(ProbeHost, FailuresNameTheirStep) {
  auto unparsable = probe_server_environment("nosuch://x");
  ASSERT_FALSE(unparsable);
  // Only the start of the message is fixed; it tells the step that failed, and the rest depends on
  // the cause.
  EXPECT_TRUE(unparsable.error().starts_with("parsing remote url: ")) << unparsable.error();
  host.grpc_fault({{"method", "EnvironmentGet"}, {"code", 7}, {"message", "no"}, {"count", -1}});
  auto refused = probe_server_environment(host.grpcs_url());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("getting environment config: ")) << refused.error();
}

TEST_F(ProbeHost, ALateAnswerIsGivenUp) {
  host.grpc_fault({{"method", "EnvironmentGet"}, {"code", 0}, {"delay_ms", 1500}, {"count", 1}});
  // The answer is delayed by 1500 ms but the caller waits only 200 ms, so there is no value at
  // all, neither true nor false.
  EXPECT_FALSE(probe_server_environment_within(host.grpcs_url(), std::chrono::milliseconds(200)).has_value());
  // The gate counts an answer in time as reachable, whichever value.
  const fs::path work = folder / "work";
  write_remote(work, host.grpcs_url());
  if (is_machine_offline()) GTEST_SKIP() << "the machine has no usable network interface";
  mark_remote_unreachable(host.grpcs_url());
  // The blank endpoint makes the probe answer false, yet the gate below opens and clears the mark,
  // because the server did answer.
  host.grpc_environment({{"auth_url", ""}});
  EXPECT_TRUE(require_server_reachable(work));
  EXPECT_FALSE(is_remote_marked_unreachable(host.grpcs_url()));
}

}  // namespace
}  // namespace tw2::vossel::test
