// Following a file through revisions committed as a user would, through
// `vossel::file::history`, with the branch's remote head played by the fake
// revision service.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "info_instance.hpp"
#include "vossel/file_calls/history_call.hpp"
#include "vossel/file_calls/stage_move.hpp"
#include "vossel/file_ops/file_history.hpp"
#include "vossel/file_ops/metadata_events.hpp"
#include "vossel/service_client/testing/fake_revision_service.hpp"
#include "vossel/state/store_access.hpp"
#include "vossel/state/testing/fragment_server.hpp"
#include "vossel/testing/forwarding_storage.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::file_ops {
namespace {

using service_client::testing::FakeRevisionService;
using test::CallOutcome;

// Commits a small history and runs the history call on it. Expected results are written as short
// strings built from revision names, so the tests need no commit ids.
class FileHistoryTest : public test::CommittedInstance {
 protected:
  // r1 adds a.txt and b.txt, r2 changes a.txt, r3 changes b.txt only. A
  // change keeps its node: code 0.
  void SetUp() override {
    ASSERT_TRUE(instance.created());
    put("a.txt", "one");
    put("b.txt", "bee");
    revisions["r1"] = commit_all("add");
    put("a.txt", "two!");
    revisions["r2"] = commit_all("change a");
    put("b.txt", "bee two");
    revisions["r3"] = commit_all("change b");
  }

  // Runs on the instance's one call object. Context flags a test sets there stay set for its later
  // calls, so a test that changes sides has to reset them.
  CallOutcome history(VosselFileHistoryArgs args, FileHistoryServices services = {}) {
    return finish(instance.call().run(file::history(work(), std::move(args), std::move(services))));
  }

  // "<revision name>:<change>:<path>" per entry, in order.
  std::vector<std::string> entries(const CallOutcome& outcome) {
    std::vector<std::string> out;
    for (auto* e : payloads<FileHistoryEntryEvent>(outcome.events, kFileHistoryEntryEventKind)) {
      // A revision missing from the map shows as "?", so it turns up in the comparison rather than
      // being dropped.
      std::string name = "?";
      for (const auto& [n, id] : revisions)
        if (id == e->revision) name = n;
      // The change is printed as its number. In these tests 0 is a changed file, 1 an added one, 2
      // an entry without a node and so with an empty path, and 3 a move.
      out.push_back(name + ":" + std::to_string(e->change) + ":" + std::string(e->path.view()));
    }
    return out;
  }

  // Connects the history call to the fake server. The lambda holds a shared pointer, so the server
  // lives as long as the services do, and the test can read its counters afterwards.
  FileHistoryServices remote(std::shared_ptr<FakeRevisionService> server) {
    FileHistoryServices services;
    services.connect = [server]()
        -> asio::awaitable<service_client::TransportResult<std::shared_ptr<service_client::RemoteConnection>>> {
      co_return std::static_pointer_cast<service_client::RemoteConnection>(server);
    };
    return services;
  }

  // Lists `revision` and its ancestors on `server`, as stored here.
  void publish(FakeRevisionService& server, state::Hash32 revision) {
    // Follows the base state links down to the zero hash, which is the parent of the first
    // revision. From r3 this puts r3, r2 and r1.
    while (revision != state::Hash32{}) {
      const auto bytes = instance.with_repository<std::vector<std::uint8_t>>(
          [&](repository::SharedRepository repo) -> asio::awaitable<std::vector<std::uint8_t>> {
            // Only the header is read; it holds the parent, metadata hash and number that the
            // server's listing needs.
            std::array<std::uint8_t, state::kStateHeaderSize> read{};
            const bool ok = (co_await state::read_immutable_into_buffer(*repo->access, revision, read)).has_value();
            EXPECT_TRUE(ok);
            co_return std::vector<std::uint8_t>(read.begin(), read.end());
          });
      const auto header = state::parse_state_header(bytes).value();
      // The fields are parsed from the very bytes handed over, so the listing and the stored
      // header agree.
      server.put_state(revision, {bytes, header.base_state, header.revision_metadata, header.revision_number});
      revision = header.base_state;
    }
  }

  // Commit ids by short name. A test that commits more must add its revision here before
  // comparing, because entries() takes its names from this map.
  std::map<std::string, state::Hash32> revisions;
};

struct HistoryCase {
  std::string name;
  // The braces in the tables fill path, revision, branch and length, in that order.
  VosselFileHistoryArgs args;
  std::vector<std::string> expected;
};

TEST_F(FileHistoryTest, VersionsAreReportedNewestFirst) {
  // r3 does not touch a.txt, so its history from the head starts at r2, while b.txt starts at r3
  // itself. Starting at revision 1 leaves only the entry that added the file.
  const std::vector<HistoryCase> cases{
      {"from the branch head", {"a.txt"}, {"r2:0:a.txt", "r1:1:a.txt"}},
      {"an absolute path", {(work() / "a.txt").string()}, {"r2:0:a.txt", "r1:1:a.txt"}},
      {"changed in the start revision", {"b.txt"}, {"r3:0:b.txt", "r1:1:b.txt"}},
      {"from a revision number", {"a.txt", "1"}, {"r1:1:a.txt"}},
      {"from a revision id", {"a.txt", state::hex_lower(revisions["r2"])}, {"r2:0:a.txt", "r1:1:a.txt"}},
      {"one link at most", {"a.txt", "", "", 1}, {"r2:0:a.txt"}},
      {"the start revision's own change counts", {"b.txt", "", "", 1}, {"r3:0:b.txt"}},
      {"as many entries as asked", {"b.txt", "", "", 2}, {"r3:0:b.txt", "r1:1:b.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = history(c.args);
    ASSERT_EQ(outcome.code, 0) << outcome.message;
    EXPECT_EQ(entries(outcome), c.expected);
  }
}

TEST_F(FileHistoryTest, EntriesCarryTheRevisionAndVersionFields) {
  const auto outcome = history({"a.txt"});
  ASSERT_EQ(outcome.code, 0) << outcome.message;
  const auto events = payloads<FileHistoryEntryEvent>(outcome.events, kFileHistoryEntryEventKind);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]->repository, test::kInstanceIds.repository);
  // Revision numbers count from 1 along the line, so r2 has number 2.
  EXPECT_EQ(events[0]->revision_number, 2u);
  EXPECT_EQ(events[0]->parent, revisions["r1"]);
  // The sizes come from the contents put in SetUp: "two!" has 4 bytes and "one" has 3.
  EXPECT_EQ(events[0]->size, 4u);
  EXPECT_EQ(events[1]->size, 3u);
  EXPECT_NE(events[0]->address, events[1]->address);
  // The first revision has no parent, which is shown as the zero hash.
  EXPECT_EQ(events[1]->parent, state::Hash32{});
  // Each revision's metadata follows its entry.
  bool message_seen = false;
  for (auto* m : payloads<storage::MetadataEntry>(outcome.events, kMetadataEntryEventKind))
    message_seen = message_seen || (m->key == "message" && std::string(m->bytes.begin(), m->bytes.end()) == "change a");
  // Shows that r2's message was among the metadata sent; the order of entry and metadata is not
  // checked.
  EXPECT_TRUE(message_seen);
}

TEST_F(FileHistoryTest, DeletedFileIsFoundAlongTheParentLineWithinTheDepth) {
  // After these two commits the head r5 and its parent r4 both lack a.txt, so the search has to go
  // back to r3 to find it.
  fs::remove(work() / "a.txt");
  revisions["r4"] = commit_all("remove a");
  put("c.txt", "sea");
  revisions["r5"] = commit_all("add c");
  auto outcome = history({"a.txt"});
  ASSERT_EQ(outcome.code, 0) << outcome.message;
  // r3 holds a.txt unchanged: an entry without a node, then the links.
  EXPECT_EQ(entries(outcome), (std::vector<std::string>{"r3:2:", "r2:0:a.txt", "r1:1:a.txt"}));

  VosselFileHistoryArgs shallow{"a.txt"};
  shallow.depth = 1;  // r4 only, which no longer holds the file
  outcome = history(shallow);
  EXPECT_NE(outcome.message.find("file not found"), std::string::npos) << outcome.message;
  // The start revision does not count towards the depth: 1 reaches r4 and 2 reaches r3, the newest
  // revision that still holds a.txt.
  shallow.depth = 2;
  outcome = history(shallow);
  EXPECT_EQ(entries(outcome), (std::vector<std::string>{"r3:2:", "r2:0:a.txt", "r1:1:a.txt"}));
}

// A file changed in the revision the search lands on is reported once, and
// that entry counts against the length like every other.
TEST_F(FileHistoryTest, ChangedVersionFoundAlongTheParentLineIsOneEntry) {
  put("a.txt", "three");
  revisions["r4"] = commit_all("change a again");
  fs::remove(work() / "a.txt");
  revisions["r5"] = commit_all("remove a");
  // The search from r5 lands on r4, which changed the file itself. The result is r4:0 alone, not
  // an r4:2 followed by r4:0, and with length 2 only r1 is cut off.
  const std::vector<HistoryCase> cases{
      {"the whole history", {"a.txt"}, {"r4:0:a.txt", "r2:0:a.txt", "r1:1:a.txt"}},
      {"two entries", {"a.txt", "", "", 2}, {"r4:0:a.txt", "r2:0:a.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = history(c.args);
    ASSERT_EQ(outcome.code, 0) << outcome.message;
    EXPECT_EQ(entries(outcome), c.expected);
  }
  // An unchanged version found by the search is an entry too.
  fs::remove(work() / "b.txt");
  // The head is now r6, and r5 is the newest revision with b.txt, unchanged there since r3. The
  // r5:2 entry uses up a length of 1, so r3 is not listed.
  revisions["r6"] = commit_all("remove b");
  VosselFileHistoryArgs one{"b.txt"};
  one.length = 1;
  const auto outcome = history(one);
  ASSERT_EQ(outcome.code, 0) << outcome.message;
  EXPECT_EQ(entries(outcome), (std::vector<std::string>{"r5:2:"}));
}

struct RefusalCase {
  std::string name;
  VosselFileHistoryArgs args;
  // A part of the outcome's message, not the whole of it, so context around it may vary.
  std::string message;
  bool resolver_frames = false;  // the trace keeps the revision resolution's frames
};

TEST_F(FileHistoryTest, RefusedHistories) {
  // Lies under the working tree but is never created, so it passes the path check and fails in the
  // lookup, unlike /elsewhere/a.txt, which is refused as a path.
  const std::string missing = (work() / "missing.txt").string();
  const std::vector<RefusalCase> cases{
      {"revision and branch", {"a.txt", "1", "main"}, "Invalid options"},
      {"unknown revision", {"a.txt", "77"}, "revision not found: 77", true},
      {"unknown branch", {"a.txt", "", "nope"}, "branch not found: nope"},
      {"file found nowhere", {missing}, "file not found: " + missing},
      {"outside the working tree", {"/elsewhere/a.txt"}, "invalid path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = history(c.args);
    EXPECT_NE(outcome.code, 0);
    EXPECT_NE(outcome.message.find(c.message), std::string::npos) << outcome.message;
    // A refused call must not have sent entries before it failed.
    EXPECT_TRUE(payloads<FileHistoryEntryEvent>(outcome.events, kFileHistoryEntryEventKind).empty());
    if (c.resolver_frames) {
      // The resolution's own frames come first, the history's step last.
      ASSERT_GE(outcome.frames.size(), 2u);
      // Only the text after the colon is compared, so the source position in front of it may
      // change.
      EXPECT_TRUE(outcome.frames.back().ends_with(":resolving the revision to query at")) << outcome.frames.back();
      // The range stops before the last frame, which has just been checked as the history's own.
      EXPECT_TRUE(std::any_of(outcome.frames.begin(), outcome.frames.end() - 1, [](const std::string& f) {
        return f.find("vossel-history/src/revision/") != std::string::npos;
      }));
    }
  }
}

TEST_F(FileHistoryTest, RemoteHeadChoice) {
  auto server = std::make_shared<FakeRevisionService>();
  // The server's head is r2 while the local one is r3. Since r3 changed b.txt, an r3 entry in the
  // result shows that the local head was used.
  server->set_branch(sync::test::LocalInstance::kBranch, revisions["r2"]);

  // Both sides: the local head (r3) is ahead of the remote one.
  auto outcome = history({"b.txt"}, remote(server));
  ASSERT_EQ(outcome.code, 0) << outcome.message;
  EXPECT_EQ(entries(outcome), (std::vector<std::string>{"r3:0:b.txt", "r1:1:b.txt"}));
  // The remote side must have been asked even though the local head won.
  EXPECT_GE(server->branch_gets.load(), 1);

  // Remote only: the server's head, r2, where b.txt was last changed in r1.
  instance.call().context->remote_only = true;
  outcome = history({"b.txt"}, remote(server));
  ASSERT_EQ(outcome.code, 0) << outcome.message;
  EXPECT_EQ(entries(outcome), (std::vector<std::string>{"r1:1:b.txt"}));

  // Remote only with the server unreachable: no head, so no file.
  server->fail_connect(error_set::TransportError::make(error_set::Disconnected{}));
  // The local head would still give entries, so this failure also shows that remote_only does not
  // fall back to it.
  outcome = history({"b.txt"}, remote(server));
  EXPECT_NE(outcome.message.find("file not found"), std::string::npos) << outcome.message;

  // Local only: the server is not asked.
  instance.call().context->remote_only = false;
  // The flag from the step before is cleared first, as both calls share one context.
  instance.call().context->local_only = true;
  // Earlier steps have already raised the counter, so the later comparison is with this value
  // rather than with zero.
  const int asked = server->connects.load();
  outcome = history({"b.txt"}, remote(server));
  ASSERT_EQ(outcome.code, 0) << outcome.message;
  EXPECT_EQ(entries(outcome), (std::vector<std::string>{"r3:0:b.txt", "r1:1:b.txt"}));
  EXPECT_EQ(server->connects.load(), asked);
}

TEST_F(FileHistoryTest, RevisionNumbersThroughTheRevisionService) {
  auto server = std::make_shared<FakeRevisionService>();
  server->set_branch(sync::test::LocalInstance::kBranch, revisions["r3"]);
  // With remote_only set, the number is looked up on the server, which therefore has to list r1 to
  // r3. That is also why 7 is past the end of the line.
  publish(*server, revisions["r3"]);
  instance.call().context->remote_only = true;
  struct Case {
    std::string name;
    std::string revision;
    // Applied to both the listing and the branch request; none leaves them working.
    std::optional<error_set::TransportError> failure;
    std::vector<std::string> expected;  // empty: the call fails with `message`
    std::string message;
  };
  const std::vector<Case> cases{
      {"a number the server lists", "2", std::nullopt, {"r2:0:a.txt", "r1:1:a.txt"}, ""},
      {"a number past the line", "7", std::nullopt, {}, "revision not found: 7"},
      {"not authenticated", "2", error_set::TransportError::make(error_set::NotAuthenticated{}), {}, "Not authenticated"},
      {"not authorized", "2", error_set::TransportError::make(error_set::NotAuthorized{}), {}, "Not authorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set again in every round, so a case without a failure clears what the one before left.
    // Failing both requests makes the outcome independent of which one the lookup sends first.
    server->fail_list(c.failure);
    server->fail_branch_get(c.failure);
    const auto outcome = history({"a.txt", c.revision}, remote(server));
    if (c.expected.empty()) {
      EXPECT_NE(outcome.code, 0);
      EXPECT_NE(outcome.message.find(c.message), std::string::npos) << outcome.message;
      continue;
    }
    ASSERT_EQ(outcome.code, 0) << outcome.message;
    EXPECT_EQ(entries(outcome), c.expected);
  }
  // Shows that the server took part; the number 2 could otherwise have been resolved from the
  // local history unnoticed.
  EXPECT_GE(server->number_lists.load(), 1);
}

TEST_F(FileHistoryTest, LoginFailuresOfTheRevisionLookupReachTheCaller) {
  const std::vector<std::pair<error_set::TransportError, std::string>> cases{
      {error_set::TransportError::make(error_set::NotAuthenticated{}), "Not authenticated"},
      {error_set::TransportError::make(error_set::NotAuthorized{}), "Not authorized"},
  };
  for (const auto& [failure, message] : cases) {
    SCOPED_TRACE(message);
    // A new server for each case, so neither failures nor counters carry over.
    auto server = std::make_shared<FakeRevisionService>();
    server->fail_branch_get(failure);
    server->fail_list(failure);
    // No context flag is set in this test, so the local side is open to the lookup as well. The
    // login failure must still come through instead of being hidden by a local answer.
    const auto outcome = history({"a.txt", "latest"}, remote(server));
    EXPECT_NE(outcome.code, 0);
    EXPECT_NE(outcome.message.find(message), std::string::npos) << outcome.message;
  }
}

// Serves only the listed addresses (`only_listed`), or every address but
// them; a read it does not serve finds nothing here and goes on to the
// remote.
class SelectiveStore final : public vossel::testing::ForwardingStorage {
 public:
  SelectiveStore(std::shared_ptr<store::ImmutableStorage> inner, std::set<storage::Hash32> listed, bool only_listed)
      : ForwardingStorage(std::move(inner)), listed_(std::move(listed)), only_listed_(only_listed) {}

  // This and the other two overridden reads ask serves() first, so a hidden address looks absent
  // whichever of them is used.
  F<store::StoredFragment> get_fragment(storage::Partition p, storage::Address a) override {
    if (!serves(a)) return missing<store::StoredFragment>(a);
    return inner_->get_fragment(p, a);
  }
  F<store::ReadIntoResult> read_payload_into(storage::Partition p, storage::Address a,
                                             std::span<std::uint8_t> b) override {
    if (!serves(a)) return missing<store::ReadIntoResult>(a);
    return inner_->read_payload_into(p, a, b);
  }
  F<store::MetadataResult> read_metadata(storage::Partition p, storage::Address a) override {
    if (!serves(a)) return missing<store::MetadataResult>(a);
    return inner_->read_metadata(p, a);
  }

 private:
  // With only_listed_ true, a listed address compares true == true and is served. With it false,
  // the same address gives true == false and is withheld, while an unlisted one gives false ==
  // false and is served.
  bool serves(const storage::Address& a) const { return listed_.contains(a.hash) == only_listed_; }
  template <class T>
  static F<T> missing(storage::Address a) {
    // The error kind matters: a hidden address has to look absent, not broken. The address is
    // taken by value because the coroutine may run after the caller's copy is gone.
    co_return std::unexpected(storage::StoreError::make(error_set::AddressNotFound{{a.hash, a.tail}}));
  }
  std::set<storage::Hash32> listed_;
  bool only_listed_;
};

// With the node blocks held only by a server that refuses the caller, the
// path lookup's failure is the caller's, not a missing file.
TEST_F(FileHistoryTest, LoginFailuresOfThePathLookupReachTheCaller) {
  // The state headers stay readable locally, so the revision still resolves and opens; the first
  // reads that have to go to the server are those of the node blocks.
  const std::set<storage::Hash32> headers{revisions["r1"], revisions["r2"], revisions["r3"]};
  const std::vector<std::pair<error_set::TransportError, std::string>> cases{
      {error_set::TransportError::make(error_set::NotAuthenticated{}), "Not authenticated"},
      {error_set::TransportError::make(error_set::NotAuthorized{}), "Not authorized"},
  };
  for (const auto& [failure, message] : cases) {
    SCOPED_TRACE(message);
    auto server = std::make_shared<state::testing::FragmentServer>(nullptr, test::kInstanceIds.repository);
    server->fail_next(failure, -1);
    FileHistoryServices services;
    services.storage = [server, headers](repository::SharedRepository repository)
        -> asio::awaitable<repository::SharedRepository> {
      // The repository and its store access are both reached through shared pointers. Copying the
      // two before changing them keeps the filtered store and the fake connection out of the
      // fixture's own repository.
      auto copy = std::make_shared<repository::Repository>(*repository);
      auto access = std::make_shared<state::StoreAccess>(*repository->access);
      access->store = std::make_shared<SelectiveStore>(repository->access->store, headers, true);
      access->connection = server;
      // Copied along with the rest; an error kept here would contradict the connection just set.
      access->connection_error.reset();
      copy->access = std::move(access);
      co_return copy;
    };
    const auto outcome = history({"a.txt"}, std::move(services));
    EXPECT_NE(outcome.code, 0);
    EXPECT_NE(outcome.message.find(message), std::string::npos) << outcome.message;
    EXPECT_GE(server->gets.load(), 1) << "the node blocks were asked of the server";
  }
}

// A moved file's path before the move that cannot be worked out leaves the
// entry's previous path empty; the failure is a debug line, not the user's.
TEST_F(FileHistoryTest, AnUnreadablePathBeforeAMoveIsADebugLine) {
  // The file is renamed on disk first and the move is then staged with both paths. This is what
  // ties c.txt to the old node, so that the commit gives a move (3) and not an addition (1).
  fs::rename(work() / "a.txt", work() / "c.txt");
  ASSERT_TRUE(instance.with_repository<bool>([&](repository::SharedRepository repo) -> asio::awaitable<bool> {
    auto moved = co_await file::stage_move_in_repository(repo, (work() / "a.txt").string(), (work() / "c.txt").string());
    co_return moved.has_value();
  }));
  auto committed = instance.commit("move a");
  ASSERT_TRUE(committed.has_value());
  revisions["r4"] = *committed;
  // Run first with every revision readable: the history follows the file past the move to its old
  // name. What differs below is then due to the hidden revision alone.
  ASSERT_EQ(entries(history({"c.txt"})), (std::vector<std::string>{"r4:3:c.txt", "r2:0:a.txt", "r1:1:a.txt"}));

  // The revision the file moved from cannot be read.
  const std::set<storage::Hash32> hidden{revisions["r2"]};
  // r2 made the last change to a.txt, so the file's line leads from r4 to r2, although r4's parent
  // revision is r3.
  FileHistoryServices services;
  services.storage = [hidden](repository::SharedRepository repository) -> asio::awaitable<repository::SharedRepository> {
    auto copy = std::make_shared<repository::Repository>(*repository);
    auto access = std::make_shared<state::StoreAccess>(*repository->access);
    // With false as the last argument the list names what is withheld: everything but r2 is
    // served.
    access->store = std::make_shared<SelectiveStore>(repository->access->store, hidden, false);
    copy->access = std::move(access);
    co_return copy;
  };
  // Has to exist before the call, or the debug line would be gone by the time it is looked for.
  vossel::testing::LogCapture log(base::kLogDebug, "vossel_revision::file::history");
  const auto outcome = history({"c.txt"}, std::move(services));
  const auto events = payloads<FileHistoryEntryEvent>(outcome.events, kFileHistoryEntryEventKind);
  // Only the first entry is examined. Going on from r4 needs the hidden r2 as well, so neither the
  // code nor the rest of the list is fixed here.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0]->change, kChangeMoved);
  EXPECT_EQ(events[0]->previous_path.view(), "");
  EXPECT_TRUE(log.contains(base::kLogDebug, "for previous path")) << ::testing::PrintToString(log.texts());
}

}  // namespace
}  // namespace vossel::file_ops
