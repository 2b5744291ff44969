// A public call killed part way leaves a working copy that the next process
// opens and works on: status answers, a commit and a push go through, and
// the other copy syncs what was pushed. The child (this binary in the role
// "call") kills itself with SIGKILL on the n-th event the call gives it;
// a whole run first counts the events, and the kills land at spread points
// of that count.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "server_copies_fixture.hpp"
#include "vossel/client/branch.hpp"
#include "vossel/grpc/channel.hpp"
#include "vossel/testing/child_process.hpp"

namespace vossel::client::test {
namespace {

constexpr const char* kRoleVariable = "VOSSEL_KILLED_CALL_ROLE";
constexpr const char* kRole = "call";
constexpr int kFiles = 60;

// Where a failed call broke, oldest frame first.
std::string trace_text(const Ran& ran) {
  std::string out;
  for (const auto& frame : ran.completion().trace)
    out += "\n  " + frame.file + ":" + std::to_string(frame.line) + " " + frame.message;
  return out;
}

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Stage and commit, push, sync, clone or branch creation in
// VOSSEL_KILLED_CALL_WORK; "events {n} status {s}" on stdout when the
// calls ended without the kill.
int run_killed_call() {
  grpc::set_grpc_extra_ca_file(env_text("VOSSEL_KILLED_CALL_CA"));
  const std::string op = env_text("VOSSEL_KILLED_CALL_OP");
  const std::string work = env_text("VOSSEL_KILLED_CALL_WORK");
  const long kill_at = std::strtol(env_text("VOSSEL_KILLED_CALL_AT").c_str(), nullptr, 10);
  std::atomic<long> seen{0};
  std::string failure;
  const VosselEventCallback callback = [&](const VosselEvent& event) {
    if (seen.fetch_add(1) + 1 == kill_at) ::kill(::getpid(), SIGKILL);
    if (const VosselCallResult* done = completion_of(event); done && done->status != 0)
      failure = done->message.value_or("");
  };
  const VosselGlobals globals = globals_for(work, "tester");
  std::int32_t status = -1;
  if (op == "commit") {
    status = file::stage(globals, file::VosselFileStageArgs{{work}, 1, 1}, callback).wait();
    if (status == 0)
      status = revision::commit(globals, revision::VosselRevisionCommitArgs{.message = "killed"}, callback).wait();
  } else if (op == "push") {
    status = branch::push(globals, branch::VosselBranchPushArgs{}, callback).wait();
  } else if (op == "sync") {
    status = revision::sync(globals, revision::VosselRevisionSyncArgs{}, callback).wait();
  } else if (op == "clone") {
    repository::VosselRepositoryCloneArgs args;
    args.repository_url = env_text("VOSSEL_KILLED_CALL_URL");
    status = repository::clone(globals, args, callback).wait();
  } else if (op == "branch") {
    status = branch::create(globals, branch::VosselBranchCreateArgs{.branch = env_text("VOSSEL_KILLED_CALL_BRANCH")},
                            callback)
                 .wait();
  }
  std::printf("events %ld status %d %s\n", seen.load(), static_cast<int>(status), failure.c_str());
  std::fflush(stdout);
  return status == 0 ? 0 : 1;
}

[[maybe_unused]] const bool kKilledCallChild = vossel::testing::run_child_role(kRoleVariable, kRole, run_killed_call);

struct KilledCall : ServerCopies, ::testing::WithParamInterface<const char*> {
  std::string url() const { return host.host.grpcs_url() + "/project"; }

  // The child's event count after a whole run; none when it was killed.
  std::optional<long> run_child(const std::string& op, const fs::path& work, long kill_at, int round) {
    vossel::testing::ChildOptions options;
    options.role_variable = kRoleVariable;
    options.role = kRole;
    options.env = {"VOSSEL_KILLED_CALL_CA=" + host.host.ca_file(), "VOSSEL_KILLED_CALL_OP=" + op,
                   "VOSSEL_KILLED_CALL_WORK=" + work.string(), "VOSSEL_KILLED_CALL_AT=" + std::to_string(kill_at),
                   "VOSSEL_KILLED_CALL_URL=" + url(), "VOSSEL_KILLED_CALL_BRANCH=feature" + std::to_string(round)};
    vossel::testing::ChildProcess child(options);
    std::string text;
    const bool ended = child.read_until(text, "\n", std::chrono::minutes(3));
    const int status = child.wait_status();
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL && kill_at > 0) return std::nullopt;
    EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) << op << " at " << kill_at << ": " << text;
    long events = 0;
    std::sscanf(text.c_str(), "events %ld", &events);
    return events;
  }

  void write_round(const fs::path& work, int round) {
    for (int d = 0; d < 4; ++d) fs::create_directories(work / ("d" + std::to_string(d)));
    for (int i = 0; i < kFiles; ++i)
      vossel::testing::write_file(work / ("d" + std::to_string(i % 4)) / ("f" + std::to_string(i) + ".txt"),
                                  "round " + std::to_string(round) + " file " + std::to_string(i) +
                                      std::string(500 + 37 * i, static_cast<char>('a' + round % 26)));
  }
  void expect_round(const fs::path& work, int round) {
    for (int i = 0; i < kFiles; i += 7) {
      const fs::path file = work / ("d" + std::to_string(i % 4)) / ("f" + std::to_string(i) + ".txt");
      const std::string prefix = "round " + std::to_string(round) + " ";
      EXPECT_EQ(vossel::testing::read_file(file).substr(0, prefix.size()), prefix) << file;
    }
  }
  Ran push(const fs::path& work) {
    return run([&](VosselEventCallback cb) { return branch::push(online(work), {}, cb); });
  }
  Ran sync(const fs::path& work) {
    return run([&](VosselEventCallback cb) { return revision::sync(online(work), {}, cb); });
  }

  // What the op needs in place before the child runs it; the copy it works in.
  fs::path prepare(const std::string& op, int round) {
    if (op == "commit") {
      write_round(a, round);
    } else if (op == "push" || op == "branch") {
      write_round(a, round);
      commit_everything(a, "round " + std::to_string(round), online(a));
    } else if (op == "sync" || op == "clone") {
      write_round(a, round);
      commit_everything(a, "round " + std::to_string(round), online(a));
      EXPECT_EQ(push(a).status, 0);
    }
    if (op == "sync") return b;
    if (op == "clone") return dir / ("clone" + std::to_string(round));
    return a;
  }

  // The copy answers, commits and pushes, and the other copy syncs the push.
  void expect_works(const std::string& op, const fs::path& work, int round, bool killed) {
    if (op == "clone" && killed) {
      const Ran again = run([&](VosselEventCallback cb) {
        return repository::clone(online(work), repository::VosselRepositoryCloneArgs{.repository_url = url()}, cb);
      });
      // The engine refuses a folder that holds a repository, and says so; the
      // killed clone's own repository then finishes through a sync.
      if (again.status != 0) {
        EXPECT_NE(again.message().find(work.string()), std::string::npos) << again.message();
        const Ran synced = sync(work);
        ASSERT_EQ(synced.status, 0) << "a sync of the killed clone: " << synced.message();
      }
    }
    if (op == "sync") {
      const Ran synced = sync(work);
      ASSERT_EQ(synced.status, 0) << "a sync after the killed one: " << synced.message();
    }
    if (op == "sync" || op == "clone") expect_round(work, round);
    const Ran status = run([&](VosselEventCallback cb) {
      return repository::status(online(work), repository::VosselRepositoryStatusArgs{}, cb);
    });
    EXPECT_EQ(status.status, 0) << "status: " << status.message();
    const std::string after = "after round " + std::to_string(round);
    vossel::testing::write_file(work / "after.txt", after);
    const auto committed = commit_everything(work, after, online(work));
    EXPECT_NE(committed, (std::array<std::uint8_t, 32>{}));
    const Ran pushed = push(work);
    ASSERT_EQ(pushed.status, 0) << "push: " << pushed.message() << trace_text(pushed);
    if (op == "branch") return;  // pushed to the new branch, which the other copy is not on
    const fs::path other = work == a ? b : a;
    const Ran synced = sync(other);
    ASSERT_EQ(synced.status, 0) << "the other copy's sync: " << synced.message();
    EXPECT_EQ(vossel::testing::read_file(other / "after.txt"), after);
    expect_round(other, round);
  }
};

TEST_P(KilledCall, LeavesACopyThatAnswersCommitsPushesAndSyncs) {
  const std::string op = GetParam();
  // Round 0 runs whole and counts the events the kills are placed among.
  long events = 0;
  int kills = 0;
  for (int round = 0, point = 0; round < 5; ++round) {
    SCOPED_TRACE(op + " round " + std::to_string(round));
    const fs::path work = prepare(op, round);
    const long kill_at = round == 0 ? 0 : std::max<long>(1, events * point++ / 4);
    const auto ran = run_child(op, work, kill_at, round);
    if (round == 0) {
      ASSERT_TRUE(ran);
      events = *ran;
      ASSERT_GE(events, 2);
    }
    if (!ran) ++kills;
    ASSERT_NO_FATAL_FAILURE(expect_works(op, work, round, !ran));
  }
  // A later run may give a few events fewer; most kills still land.
  EXPECT_GE(kills, 2);
}

INSTANTIATE_TEST_SUITE_P(Calls, KilledCall, ::testing::Values("commit", "push", "sync", "clone", "branch"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace vossel::client::test
