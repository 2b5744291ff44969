// The lock calls through the public interface against the loopback host:
// two people on one repository's branch, a lock taken all or nothing, the
// holder named to the other, released only by its holder; the refusals.

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "client_fixture.hpp"
#include "vossel/client/lock.hpp"
#include "vossel/host/host_process.hpp"

namespace vossel::client::test {
namespace {

struct LockCalls : ClientFixture {
  LockCalls() {
    // A server without sign-in: the caller's identity names them.
    host.grpc_environment({{"auth_url", ""}, {"issuer", ""}});
  }

  vossel::host::HostProcess host{VOSSEL_HOST_PROGRAM, dir / "host"};
  fs::path work = dir / "work";

  static VosselGlobals as(const fs::path& folder, const std::string& who) { return globals_for(folder.string(), who); }

  void make_repository() {
    fs::create_directories(work);
    const Ran created = run([&](VosselEventCallback cb) {
      return repository::create(as(work, "ann"),
                                repository::VosselRepositoryCreateArgs{.repository_url = host.grpc_url() + "/locks"}, cb);
    });
    ASSERT_EQ(created.status, 0) << created.message();
  }
  Ran take(const std::string& who, std::vector<std::string> paths, VosselGlobals globals = {}) {
    if (globals.path.empty()) globals = as(work, who);
    return run([&](VosselEventCallback cb) { return lock::lock(globals, lock::VosselLockArgs{paths}, cb); });
  }
  Ran release(const std::string& who, std::vector<std::string> paths) {
    return run([&](VosselEventCallback cb) { return lock::unlock(as(work, who), lock::VosselUnlockArgs{paths}, cb); });
  }
  // "path owner" of every event of `kind`.
  static std::vector<std::string> lines(const Ran& ran, std::uint32_t kind) {
    std::vector<std::string> out;
    for (const auto& e : ran.events)
      if (e.kind == kind)
        if (const auto* l = e.payload_as<lock::VosselLockEvent>()) out.push_back(l->path + (l->owner.empty() ? "" : " " + l->owner));
    return out;
  }
  std::vector<std::string> listed(const std::string& who) {
    const Ran ran = run([&](VosselEventCallback cb) { return lock::list(as(work, who), {}, cb); });
    EXPECT_EQ(ran.status, 0) << ran.message();
    auto out = lines(ran, lock::kLockEntryEventKind);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(LockCalls, ALockIsTakenWholeAndHeldUntilItsHolderReleasesIt) {
  ASSERT_NO_FATAL_FAILURE(make_repository());
  const Ran taken = take("ann", {"art/a.png", "b.txt"});
  ASSERT_EQ(taken.status, 0) << taken.message();
  EXPECT_EQ(lines(taken, lock::kLockEntryEventKind), (std::vector<std::string>{"art/a.png ann", "b.txt ann"}));

  // Ben asks for b.txt and c.txt: he gets neither and hears who holds b.txt.
  const Ran refused = take("ben", {"c.txt", "b.txt"});
  EXPECT_EQ(refused.status, lock::kStatusLockHeld);
  EXPECT_EQ(refused.message(), "b.txt is locked by ann");
  EXPECT_EQ(lines(refused, lock::kLockHeldEventKind), std::vector<std::string>{"b.txt ann"});
  EXPECT_EQ(refused.count(lock::kLockEntryEventKind), 0u);
  EXPECT_EQ(listed("ben"), (std::vector<std::string>{"art/a.png ann", "b.txt ann"}));

  // Ann asking again for what she holds, with one more path, keeps it all.
  ASSERT_EQ(take("ann", {"b.txt", "c.txt"}).status, 0);
  EXPECT_EQ(listed("ann"), (std::vector<std::string>{"art/a.png ann", "b.txt ann", "c.txt ann"}));

  // Ben cannot release Ann's locks; Ann can, and then Ben takes them.
  const Ran not_his = release("ben", {"art/a.png", "nobody.txt"});
  EXPECT_EQ(not_his.status, lock::kStatusLockHeld);
  EXPECT_EQ(not_his.message(), "art/a.png is locked by ann");
  EXPECT_EQ(listed("ann").size(), 3u);
  const Ran released = release("ann", {"art/a.png", "b.txt", "nobody.txt"});
  ASSERT_EQ(released.status, 0) << released.message();
  EXPECT_EQ(lines(released, lock::kLockReleasedEventKind), (std::vector<std::string>{"art/a.png", "b.txt"}));
  ASSERT_EQ(take("ben", {"art/a.png"}).status, 0);
  EXPECT_EQ(listed("ann"), (std::vector<std::string>{"art/a.png ben", "c.txt ann"}));
}

TEST_F(LockCalls, BadPathsAndCallsWithoutAServerAreRefused) {
  ASSERT_NO_FATAL_FAILURE(make_repository());
  for (const std::string bad : {"", "/etc/passwd", "../up.txt", "a/../../b", "a//b", "./a", "a/.", "back\\slash"}) {
    const Ran ran = take("ann", {"fine.txt", bad});
    EXPECT_EQ(ran.status, kStatusInvalidPath) << bad << ": " << ran.message();
  }
  // Nothing of the refused calls was locked.
  EXPECT_TRUE(listed("ann").empty());

  VosselGlobals local = as(work, "ann");
  local.local = 1;
  const Ran offline = take("ann", {"fine.txt"}, local);
  EXPECT_NE(offline.status, 0);
  EXPECT_NE(offline.message().find("locks not available when offline"), std::string::npos) << offline.message();

  const fs::path alone = dir / "alone";
  ASSERT_NO_FATAL_FAILURE(create_repository(alone));
  const Ran no_remote = take("ann", {"fine.txt"}, as(alone, "ann"));
  EXPECT_NE(no_remote.message().find("locks not available when offline"), std::string::npos) << no_remote.message();
}

// A path another person held when the call looked, and let go before the
// lock was asked for, is one the call takes: when the call then fails on a
// path still held, that one is let go as well (every path or none).
TEST_F(LockCalls, APathReleasedUnderTheCallIsLetGoWhenTheCallFails) {
  ASSERT_NO_FATAL_FAILURE(make_repository());
  ASSERT_EQ(take("carl", {"z.txt"}).status, 0);
  // What the server answers while Ben still holds x.txt, kept for later.
  ASSERT_EQ(take("ben", {"x.txt"}).status, 0);
  std::ifstream in(dir / "host" / "locks.json", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string bens_lock;
  // The stored lock whose resource is described "x.txt".
  for (const auto& entry : nlohmann::json::parse(text.str()))
    if (entry.at(1).get<std::string>().find("1a05782e747874") != std::string::npos)
      bens_lock = entry.at(1).get<std::string>();
  ASSERT_FALSE(bens_lock.empty()) << text.str();
  ASSERT_LT(bens_lock.size() / 2, 128u);
  static const char* digits = "0123456789abcdef";
  const std::size_t length = bens_lock.size() / 2;
  const std::string status_while_held = std::string("0a") + digits[length >> 4] + digits[length & 15] + bens_lock;
  ASSERT_EQ(release("ben", {"x.txt"}).status, 0);

  // Ann's look at the paths still sees Ben's lock; by her lock it is gone.
  host.grpc_fault({{"method", "Status"}, {"answer_hex", status_while_held}, {"count", 1}});
  const Ran refused = take("ann", {"x.txt", "y.txt", "z.txt"});
  EXPECT_EQ(refused.status, lock::kStatusLockHeld);
  EXPECT_EQ(refused.message(), "z.txt is locked by carl");
  EXPECT_EQ(listed("ann"), std::vector<std::string>{"z.txt carl"});
}

// A lock granted, or still held after a release, on no path (no resource,
// a hash of another length) is refused in words: it is neither another's
// hold on the paths asked about nor proof that they are free. A lock on
// another path leaves them free.
TEST_F(LockCalls, LocksThatNameNoPathAreRefusedInWords) {
  ASSERT_NO_FATAL_FAILURE(make_repository());
  constexpr const char* kNotUnderstood = "the server sent an answer this version does not understand";
  // The same bytes are a LockResponse and a StatusResponse: field 1, one Lock.
  const std::string without_resource = "0a05120362656e";
  const std::string short_hash = "0a0b0a041202782e120362656e";
  const std::string other_path =
      "0a460a3f0a101111111111111111111111111111111112202222222222222222222222222222222222222222222222222222222222"
      "2222221a096f746865722e747874120362656e";
  struct Case {
    std::string name;
    bool release;            // else a lock
    std::string method;      // answered with `answer_hex`; empty: the host's own answers
    std::string answer_hex;
    bool refused;
  };
  const std::vector<Case> cases{
      {"a lock the host grants", false, "", "", false},
      {"a lock granted without its resource", false, "Lock", without_resource, true},
      {"a lock granted on a two-byte hash", false, "Lock", short_hash, true},
      {"a release of a path nobody holds", true, "", "", false},
      {"a release answered by a lock without its resource", true, "Status", without_resource, true},
      {"a release answered by a lock on a two-byte hash", true, "Status", short_hash, true},
      {"a release answered by a lock on another path", true, "Status", other_path, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.method.empty()) host.grpc_fault({{"method", c.method}, {"answer_hex", c.answer_hex}});
    const Ran ran = c.release ? release("ann", {"free.txt"}) : take("ann", {"free.txt"});
    if (c.refused) {
      EXPECT_NE(ran.status, 0);
      EXPECT_NE(ran.status, lock::kStatusLockHeld);
      EXPECT_NE(ran.message().find(kNotUnderstood), std::string::npos) << ran.message();
    } else {
      EXPECT_EQ(ran.status, 0) << ran.message();
    }
    EXPECT_EQ(ran.count(lock::kLockHeldEventKind), 0u);
    if (!c.release) {
      ASSERT_EQ(release("ann", {"free.txt"}).status, 0);
    }
  }
}

// The arguments' log form keeps each path inside its quotes.
TEST(LockArgsDebug, PathsAreQuotedWithEscapes) {
  EXPECT_EQ((lock::VosselLockArgs{{"a.txt", "say \"hi\"\nnow"}}.debug()),
            "VosselLockArgs { paths: [\"a.txt\", \"say \\\"hi\\\"\\nnow\"] }");
  EXPECT_EQ((lock::VosselUnlockArgs{{}}.debug()), "VosselUnlockArgs { paths: [] }");
}

}  // namespace
}  // namespace vossel::client::test
