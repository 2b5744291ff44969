// A Git commit cancelled at each of its steps, on a real repository: up to
// the moment git commit starts the command answers "cancelled" and the index
// and HEAD are as before; from then on git commit runs to its end, the
// operation no longer offers cancel, and a cancel that got through anyway
// finds the commit made and reported as made.
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "git_cancel_fixture.hpp"

namespace tw2::operations::test {
namespace {

using git_service::CommitStep;

// Where the cancel lands: at one of the action's steps, while git add runs
// (in the clean filter of draft.txt), or while git commit runs (in one of
// git's own hooks).
enum class CommitCancelPlace { Step, InCleanFilter, InGitHook };

struct CommitCancelPoint {
  const char* name;
  CommitCancelPlace place;
  CommitStep step = CommitStep::BeforeStaging;  // for Step
  const char* git_hook = "";                    // for InGitHook
  bool made = false;                            // the commit goes through
};

// Cancels the operation when the commit reaches one step.
struct CancelAtCommitStep : git_service::RepoServiceHook {
  CommitStep at = CommitStep::BeforeStaging;
  std::function<void()> cancel;
  void at_commit_step(const fs::path&, CommitStep step) override {
    if (cancel && step == at) cancel();
  }
};

struct CommitCancelPointsTest : GitCancelBase {
  std::mutex op_mutex;
  std::condition_variable op_changed;
  std::string op_id;              // guarded by op_mutex
  bool stopped_offering = false;  // guarded by op_mutex: cancelable false seen
  bool accepted = false;          // the cancel went through

  void SetUp() override {
    auto deliver = h.context.emit;
    h.context.emit = [this, deliver](const std::string& name, const nlohmann::json& payload,
                                     std::optional<std::string> window) {
      deliver(name, payload, window);
      std::lock_guard lock(op_mutex);
      if (name == "op:started") op_id = payload["id"];
      if (name == "op:progress" && payload["update"].value("cancelable", true) == false) stopped_offering = true;
      op_changed.notify_all();
    };
  }

  void fresh_repository(const std::string& name) {
    root = make_repo(tmp.path() / name);
    write_file(root / "README.md", "readme\n");
    write_file(root / "notes.txt", "one\n");
    commit_all(root, "start");
    write_file(root / "README.md", "edited\n");
    write_file(root / "draft.txt", "draft\n");
    repos->add_git(kGitProject, "", root);
    ASSERT_TRUE(projects::rescan_changes_state(*repos->projects[kGitProject][""].git, {}));
    std::lock_guard lock(op_mutex);
    op_id.clear();
    stopped_offering = false;
    accepted = false;
  }

  // Once git commit runs the operation stops offering cancel; the cancel
  // the program still has to honour is one the registry took before that
  // news arrived, which re-offering it stands for.
  void cancel_after_the_offer_ended() {
    std::string id;
    {
      std::unique_lock lock(op_mutex);
      op_changed.wait(lock, [&] { return stopped_offering; });
      id = op_id;
    }
    EXPECT_FALSE(h.operations->cancel(id)) << "git commit runs: cancel is not offered";
    h.operations->set_cancelable(id, true);
    accepted = h.operations->cancel(id).has_value();
  }
  void cancel_now() {
    std::string id;
    {
      std::lock_guard lock(op_mutex);
      id = op_id;
    }
    accepted = h.operations->cancel(id).has_value();
  }

  // A script that tells `started` it runs, then waits for a line on
  // `release` (both named pipes in the repository's git folder).
  fs::path signal_and_wait_script(const std::string& name, const std::string& after) {
    const fs::path git = root / ".git";
    ::mkfifo((git / "started").c_str(), 0600);
    ::mkfifo((git / "release").c_str(), 0600);
    const fs::path script = git / name;
    write_file(script, "#!/bin/sh\nif [ -e '" + (git / "armed").string() + "' ]; then\n  rm -f '" +
                           (git / "armed").string() + "'\n  echo in > '" + (git / "started").string() +
                           "'\n  read line < '" + (git / "release").string() + "'\nfi\n" + after);
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }
};

std::vector<CommitCancelPoint> commit_cancel_points() {
  return {
      {"before staging", CommitCancelPlace::Step, CommitStep::BeforeStaging},
      {"while git add runs", CommitCancelPlace::InCleanFilter},
      {"staged", CommitCancelPlace::Step, CommitStep::Staged},
      {"before git commit", CommitCancelPlace::Step, CommitStep::BeforeGitCommit},
      {"in git's pre-commit hook", CommitCancelPlace::InGitHook, CommitStep::BeforeStaging, "pre-commit", true},
      {"in git's post-commit hook", CommitCancelPlace::InGitHook, CommitStep::BeforeStaging, "post-commit", true},
      {"after git commit ended", CommitCancelPlace::Step, CommitStep::GitCommitEnded, "", true},
  };
}

TEST_F(CommitCancelPointsTest, ACommitIsWholeOrNotAtAllWhereverTheCancelLands) {
  int round = 0;
  for (const auto& point : commit_cancel_points()) {
    SCOPED_TRACE(point.name);
    fresh_repository("repo-" + std::to_string(round++));
    const std::string before = snapshot();
    const std::string head = git_line(root, {"rev-parse", "HEAD"});
    const std::size_t events_before = op_events().size();

    auto hook = std::make_shared<CancelAtCommitStep>();
    repos->projects[kGitProject][""].git->add_hook(hook);
    std::thread waiter;
    if (point.place == CommitCancelPlace::Step) {
      hook->at = point.step;
      if (point.made) {
        hook->cancel = [this] { cancel_after_the_offer_ended(); };
      } else {
        hook->cancel = [this] { cancel_now(); };
      }
    } else {
      if (point.place == CommitCancelPlace::InCleanFilter) {
        const fs::path filter = signal_and_wait_script("hold-filter", "cat\n");
        git_ok(root, {"config", "filter.hold.clean", filter.string()});
        write_file(root / ".git/info/attributes", "draft.txt filter=hold\n");
      } else {
        signal_and_wait_script("hooks/" + std::string(point.git_hook), "exit 0\n");
      }
      write_file(root / ".git/armed", "");
      waiter = std::thread([this, &point] {
        {
          std::ifstream started(root / ".git/started");
          std::string line;
          std::getline(started, line);
        }
        if (point.made) {
          cancel_after_the_offer_ended();
          std::ofstream(root / ".git/release") << "go\n";
        } else {
          cancel_now();  // kills git add and the filter: nobody reads `release`
        }
      });
    }

    CommitArgs a;
    a.project_id = kGitProject;
    a.message = "work";
    a.selection = SelectionAll{};
    const auto done = run_commit_command(env, a);
    if (waiter.joinable()) waiter.join();
    EXPECT_TRUE(accepted) << "the cancel went through";

    std::vector<std::string> ends;
    const auto events = op_events();
    for (auto e = events.begin() + static_cast<std::ptrdiff_t>(events_before); e != events.end(); ++e)
      if (*e != "op:progress") ends.push_back(*e);
    // A cancel from another thread cancels the token before it sends
    // "op:cancelled"; the body may end (and its frame send the last event)
    // in between.
    if (point.place != CommitCancelPlace::Step && ends.size() == 3) std::sort(ends.begin() + 1, ends.end());
    if (point.made) {
      EXPECT_TRUE(done) << done.error();
      EXPECT_EQ(git_line(root, {"rev-parse", "HEAD~1"}), head);
      EXPECT_EQ(git_line(root, {"status", "--porcelain", "--untracked-files=all"}), "");
      EXPECT_EQ(git_line(root, {"show", "HEAD:draft.txt"}), "draft");
      EXPECT_EQ(ends, (std::vector<std::string>{"op:started", "op:cancelled", "op:finished"}));
    } else {
      EXPECT_FALSE(done) << "a cancelled commit reported success";
      const auto reply = nlohmann::json::parse(done ? std::string() : done.error(), nullptr, false);
      EXPECT_TRUE(reply.is_object() && reply.value("category", "") == "cancelled") << reply.dump();
      EXPECT_EQ(snapshot(), before);
      EXPECT_EQ(ends, (std::vector<std::string>{"op:started", "op:cancelled", "op:failed"}));
    }
    EXPECT_FALSE(fs::exists(root / ".git/index.lock"));
    for (const auto& entry : fs::directory_iterator(root / ".git"))
      EXPECT_FALSE(entry.path().filename().string().starts_with("index.")) << entry.path();
    EXPECT_TRUE(h.operations->list().empty()) << "the entry goes when the body has ended";
  }
}

}  // namespace
}  // namespace tw2::operations::test
