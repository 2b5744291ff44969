// Two working copies of one server project, one person each: a file one of
// them locks cannot be locked or unlocked by the other, who is told who
// holds it and sees it in the list, until its holder lets it go.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "bridge_command_fixture.hpp"
#include "tw2/logging/event.hpp"
#include "vossel/client/lock.hpp"
#include "vossel/grpc/channel.hpp"

namespace tw2::vossel_bridge::bridge_fixture {
namespace {

class ServerLocks : public BridgeCommandFixture {
 protected:
  ServerLocks() {
    // A server without sign-in: each copy's identity is who it is.
    host->grpc_environment({{"auth_url", ""}, {"issuer", ""}});
    // The notifications are reached over TLS at the address the server advertises.
    ::vossel::grpc::set_grpc_extra_ca_file(host->ca_file());
    auto emit = h.context.emit;
    h.context.emit = [seen = notices, emit](const std::string& name, const json& payload,
                                            std::optional<std::string> window) {
      if (emit) emit(name, payload, window);
      std::lock_guard lock(seen->mutex);
      seen->list.emplace_back(name, payload);
      seen->changed.notify_all();
    };
  }
  // Waits (at most a minute) for an event of the program's named `name` for
  // project `id` whose payload holds `field` = `value` when one is given.
  bool heard(const std::string& name, const std::string& id, const std::string& field = {},
             const std::string& value = {}) {
    std::unique_lock lock(notices->mutex);
    return notices->changed.wait_for(lock, std::chrono::minutes(1), [&] {
      for (const auto& [n, payload] : notices->list)
        if (n == name && payload.value("projectId", "") == id && (field.empty() || payload.value(field, "") == value))
          return true;
      return false;
    });
  }
  ~ServerLocks() override {
    h.join();
    // The copies stop following the server while it still answers: a
    // reload in flight would otherwise wait for the server to come back.
    for (const std::string& id : {a, b})
      if (auto project = h.context.registry->remove(id); project && project->vossel)
        project->vossel->stop_notifications();
    ::vossel::grpc::set_grpc_extra_ca_file({});
  }

  // A project on the server with two files pushed, and a clone of it.
  void two_copies() {
    const fs::path first = work / "a";
    a = create({{"name", "a"}, {"path", first.string()}, {"serverUrl", host->grpc_url()}});
    put_file(first / "art" / "hero.png", "png bytes");
    put_file(first / "notes.txt", "one\n");
    h.ok("commit", {{"projectId", a}, {"message", "first"}, {"selection", all_selection()}});
    h.ok("push", {{"projectId", a}});
    auto row = h.context.db->get_project_by_id(a);
    ASSERT_TRUE(row && *row && (*row)->remote_url);
    b = create({{"name", "b"}, {"path", (work / "b").string()}, {"remoteUrl", *(*row)->remote_url}});
    act_as(a, "alice");
    act_as(b, "bob");
  }
  void act_as(const std::string& id, const std::string& name) {
    auto project = h.context.registry->get(id);
    ASSERT_TRUE(project && project->vossel);
    project->vossel->set_environment_identity({name, name}, true);
  }
  // The locks a copy lists, as "path owner mine" lines.
  std::vector<std::string> listed(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& lock : h.ok("list_locks", {{"projectId", id}}))
      out.push_back(lock.value("path", "") + " " + lock.value("owner", "") + (lock.value("mine", false) ? " mine" : ""));
    return out;
  }

  std::optional<::vossel::host::HostProcess> host{std::in_place, VOSSEL_HOST_PROGRAM, work / "host"};
  std::string a, b;
  // Shared with the emit hook: a background load of a copy may still emit
  // after the fixture's own members are gone.
  struct Notices {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, json>> list;  // guarded by mutex
  };
  std::shared_ptr<Notices> notices = std::make_shared<Notices>();
};

TEST_F(ServerLocks, AFileOneLocksTheOtherIsToldWhoHoldsIt) {
  two_copies();
  const json taken = h.ok("lock_files", {{"projectId", a}, {"paths", {"art/hero.png"}}});
  ASSERT_EQ(taken.size(), 1u) << taken.dump();
  EXPECT_EQ(taken[0].value("path", ""), "art/hero.png");
  EXPECT_EQ(taken[0].value("owner", ""), "alice");
  EXPECT_TRUE(taken[0].value("mine", false));
  EXPECT_GT(taken[0].value("lockedAt", std::uint64_t{0}), 0u);

  // B asks for both files: it gets neither, and hears who holds the first.
  const std::string refused = h.error("lock_files", {{"projectId", b}, {"paths", {"notes.txt", "art/hero.png"}}});
  EXPECT_EQ(message_of(refused), "art/hero.png is locked by alice") << refused;
  EXPECT_EQ(listed(b), std::vector<std::string>{"art/hero.png alice"});
  EXPECT_EQ(listed(a), std::vector<std::string>{"art/hero.png alice mine"});

  // Nor can B let A's lock go.
  EXPECT_EQ(message_of(h.error("unlock_files", {{"projectId", b}, {"paths", {"art/hero.png"}}})),
            "art/hero.png is locked by alice");
  EXPECT_EQ(listed(a), std::vector<std::string>{"art/hero.png alice mine"});

  // Locking again what one holds keeps it; then A lets it go and B takes it.
  h.ok("lock_files", {{"projectId", a}, {"paths", {"art/hero.png"}}});
  h.ok("unlock_files", {{"projectId", a}, {"paths", {"art/hero.png"}}});
  EXPECT_TRUE(listed(b).empty());
  const json second = h.ok("lock_files", {{"projectId", b}, {"paths", {"art/hero.png", "notes.txt"}}});
  EXPECT_EQ(second.size(), 2u) << second.dump();
  EXPECT_EQ(listed(a), (std::vector<std::string>{"art/hero.png bob", "notes.txt bob"}));
  EXPECT_EQ(message_of(h.error("lock_files", {{"projectId", a}, {"paths", {"notes.txt"}}})),
            "notes.txt is locked by bob");
  // Unlocking what nobody holds is no failure.
  h.ok("unlock_files", {{"projectId", b}, {"paths", {"art/hero.png", "notes.txt", "never.txt"}}});
  EXPECT_TRUE(listed(a).empty());
}

// A copy whose person changes (another user name in the settings, another
// sign-in) no longer counts the former person's locks as its own: they are
// shown as theirs, not offered for release.
TEST_F(ServerLocks, LocksOfTheCopysFormerIdentityAreNoLongerItsOwn) {
  two_copies();
  h.ok("lock_files", {{"projectId", a}, {"paths", {"notes.txt"}}});
  EXPECT_EQ(listed(a), std::vector<std::string>{"notes.txt alice mine"});

  act_as(a, "carol");
  EXPECT_EQ(listed(a), std::vector<std::string>{"notes.txt alice"});
  EXPECT_EQ(message_of(h.error("unlock_files", {{"projectId", a}, {"paths", {"notes.txt"}}})),
            "notes.txt is locked by alice");
  const json carols = h.ok("lock_files", {{"projectId", a}, {"paths", {"art/hero.png"}}});
  ASSERT_EQ(carols.size(), 1u) << carols.dump();
  EXPECT_EQ(listed(a), (std::vector<std::string>{"art/hero.png carol mine", "notes.txt alice"}));

  // Back as alice, her lock is hers again and carol's is not.
  act_as(a, "alice");
  EXPECT_EQ(listed(a), (std::vector<std::string>{"art/hero.png carol", "notes.txt alice mine"}));
}

TEST_F(ServerLocks, PathsOutsideTheProjectAndLocalProjectsAreRefused) {
  two_copies();
  struct Case {
    json paths;
    std::string error;
  } cases[] = {
      {json::array({"../outside.txt"}), "Invalid project path: ../outside.txt"},
      {json::array({"/etc/passwd"}), "Invalid project path: /etc/passwd"},
      {json::array({"art/../../x"}), "Invalid project path: art/../../x"},
      {json::array({"notes.txt", "./notes.txt"}), "Invalid project path: ./notes.txt"},
      {json::array(), "no paths given"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of(h.error("lock_files", {{"projectId", a}, {"paths", c.paths}})), c.error) << c.paths.dump();
    EXPECT_EQ(message_of(h.error("unlock_files", {{"projectId", a}, {"paths", c.paths}})), c.error) << c.paths.dump();
  }
  // Nothing was locked by the refused calls.
  EXPECT_TRUE(listed(b).empty());

  const std::string local = create_local(work / "local");
  put_file(work / "local" / "notes.txt", "x\n");
  EXPECT_EQ(message_of(h.error("lock_files", {{"projectId", local}, {"paths", {"notes.txt"}}})),
            "locks not available when offline");
  EXPECT_EQ(message_of(h.error("list_locks", {{"projectId", local}})), "locks not available when offline");
}

}  // namespace
}  // namespace tw2::vossel_bridge::bridge_fixture

namespace tw2::vossel_bridge::bridge_fixture {
namespace {

// Hears the notification loop log the start of a subscription, which the
// server sends once it has taken the subscriber on.
class SubscriptionStarts final : public logging::Collector {
 public:
  void collect(const logging::Event& event) override {
    std::string message, kind, repo;
    for (const logging::Field& f : event.fields) {
      std::string text;
      if (const auto* s = std::get_if<std::string>(&f.value)) text = *s;
      if (const auto* d = std::get_if<logging::DebugText>(&f.value)) text = d->text;
      if (f.name == "message") message = text;
      if (f.name == "kind") kind = text;
      if (f.name == "repo") repo = text;
    }
    if (message != "vossel-notify: event" || kind != "subscription_start") return;
    {
      std::lock_guard lock(mutex_);
      repos_.push_back(fs::weakly_canonical(repo));
    }
    changed_.notify_all();
  }
  // Waits (at most a minute) for a subscription of the copy at `root`.
  bool wait_for(const fs::path& root) {
    const fs::path wanted = fs::weakly_canonical(root);
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1),
                             [&] { return std::find(repos_.begin(), repos_.end(), wanted) != repos_.end(); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<fs::path> repos_;  // guarded by mutex_
};

// The server's notices of another person's lock and release reach the
// program as the project's "vcs://state/locks".
TEST_F(ServerLocks, AnotherPersonsLockIsNoticedByTheProject) {
  // "online" may come from a probe of the server before the subscription
  // stands, and a notice sent before then reaches nobody: the lock waits for
  // the subscription itself.
  auto subscriptions = std::make_shared<SubscriptionStarts>();
  ASSERT_TRUE(logging::install_collector(subscriptions));
  struct Uninstall {
    const logging::Collector* collector;
    ~Uninstall() { logging::uninstall_collector(collector); }
  } uninstall{subscriptions.get()};
  const fs::path folder = work / "a";
  a = create({{"name", "a"}, {"path", folder.string()}, {"serverUrl", host->grpc_url()}});
  put_file(folder / "notes.txt", "one\n");
  h.ok("commit", {{"projectId", a}, {"message", "first"}, {"selection", all_selection()}});
  h.ok("push", {{"projectId", a}});
  ASSERT_TRUE(heard("vossel-server-connection", a, "state", "online")) << [&] {
    std::lock_guard lock(notices->mutex);
    std::string all;
    for (const auto& [name, payload] : notices->list) all += name + " " + payload.dump() + "\n";
    return all;
  }();
  ASSERT_TRUE(subscriptions->wait_for(folder));
  {
    std::lock_guard lock(notices->mutex);
    notices->list.clear();
  }
  // Bob, on his own machine, locks the notes: here only his identity differs.
  const int status = ::vossel::client::lock::lock(::vossel::client::globals_for(folder.string(), "bob"),
                                                  ::vossel::client::lock::VosselLockArgs{{"notes.txt"}}, std::nullopt)
                         .wait();
  ASSERT_EQ(status, 0);
  ASSERT_TRUE(heard("vcs://state/locks", a));
  EXPECT_EQ(listed(a), std::vector<std::string>{"notes.txt bob"});
  // And of his release.
  {
    std::lock_guard lock(notices->mutex);
    notices->list.clear();
  }
  ASSERT_EQ(::vossel::client::lock::unlock(::vossel::client::globals_for(folder.string(), "bob"),
                                           ::vossel::client::lock::VosselUnlockArgs{{"notes.txt"}}, std::nullopt)
                .wait(),
            0);
  ASSERT_TRUE(heard("vcs://state/locks", a));
  EXPECT_TRUE(listed(a).empty());
}

}  // namespace
}  // namespace tw2::vossel_bridge::bridge_fixture
