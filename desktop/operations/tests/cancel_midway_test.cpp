// Every cancellable Git operation other than the commit (which has its own
// test), cancelled at its first, second or third progress event, whenever the
// relay delivers it: the operation either goes through whole, leaving what a
// run to its end leaves, or answers "cancelled" with the working copy and the
// repository exactly as before. A cancelled entry stays "cancelling" until
// its body has ended.
#include <atomic>

#include "git_cancel_fixture.hpp"

namespace tw2::operations::test {
namespace {

struct CancelMidwayTest : GitCancelBase {
  fs::path bare;
  std::string base_main;
  // Guarded by `progress_mutex`: the relay delivers events on its own thread.
  std::mutex progress_mutex;
  int cancel_at = 0;  // the progress event to cancel at (1 the first); 0: never
  int progress_seen = 0;
  bool accepted = false, cancelling_seen = false;

  void SetUp() override {
    const fs::path seed = make_repo(tmp.path() / "seed");
    write_file(seed / "notes.txt", "one\n");
    first_commit = commit_all(seed, "notes");
    write_file(seed / "notes.txt", "two\n");
    base_main = commit_all(seed, "notes again");
    git_ok(seed, {"checkout", "-q", "-b", "topic"});
    write_file(seed / "topic.txt", "topic\n");
    commit_all(seed, "topic");
    git_ok(seed, {"checkout", "-q", "main"});
    bare = make_bare_clone(seed, tmp.path() / "origin.git");
    other = tmp.path() / "other";
    git_ok(tmp.path(), {"clone", "-q", bare.string(), other.string()});
    write_file(other / "upstream.txt", "upstream\n");
    commit_all(other, "upstream");
    git_ok(other, {"push", "-q", "origin", "main"});
    wire_real_git_file_actions();

    auto deliver = h.context.emit;
    h.context.emit = [this, deliver](const std::string& name, const nlohmann::json& payload,
                                     std::optional<std::string> window) {
      deliver(name, payload, window);
      if (name != "op:progress") return;
      std::lock_guard lock(progress_mutex);
      if (cancel_at == 0 || ++progress_seen != cancel_at) return;
      const std::string id = payload["id"];
      accepted = h.operations->cancel(id).has_value();
      cancelling_seen = h.operations->cancelling(id);
    };
  }

  // Every round starts from the same commits: main one behind its upstream
  // (already fetched), a local branch "topic" to merge.
  void fresh_clone(const std::string& name, bool dirty) {
    root = tmp.path() / name;
    git_ok(tmp.path(), {"clone", "-q", bare.string(), root.string()});
    git_ok(root, {"branch", "-q", "topic", "origin/topic"});
    git_ok(root, {"reset", "-q", "--hard", base_main});
    if (dirty) make_cancel_case_dirty(root);
    repos->add_git(kGitProject, "", root);
    ASSERT_TRUE(projects::rescan_changes_state(*repos->projects[kGitProject][""].git, {}));
  }
  void arm(int at) {
    std::lock_guard lock(progress_mutex);
    cancel_at = at;
    progress_seen = 0;
    accepted = cancelling_seen = false;
  }
};

TEST_F(CancelMidwayTest, EveryGitOperationIsWholeOrNotAtAll) {
  for (const auto& c : git_cancel_cases()) {
    const std::string name = c.name;
    if (name == "commit") continue;
    SCOPED_TRACE(name);
    arm(0);
    fresh_clone("ref-" + name, c.dirty);
    const std::string before = snapshot();
    const auto reference = c.run(*this);
    ASSERT_FALSE(reference) << *reference;
    const std::string after = snapshot();
    ASSERT_NE(after, before) << "the operation changes something";

    for (int at : {1, 2, 3}) {
      SCOPED_TRACE(at);
      fresh_clone(name + "-" + std::to_string(at), c.dirty);
      ASSERT_EQ(snapshot(), before);
      const std::size_t events_before = op_events().size();
      arm(at);
      const auto error = c.run(*this);
      bool was_accepted = false;
      {
        std::lock_guard lock(progress_mutex);
        was_accepted = accepted;
        if (accepted) {
          EXPECT_TRUE(cancelling_seen) << "the entry stays while the body runs";
        }
        cancel_at = 0;
      }
      if (!error) {
        EXPECT_EQ(snapshot(), after) << "a run that was not stopped went through whole";
      } else {
        const auto reply = nlohmann::json::parse(*error, nullptr, false);
        EXPECT_TRUE(reply.is_object() && reply.value("category", "") == "cancelled") << *error;
        EXPECT_TRUE(was_accepted) << "only a cancel makes it fail";
        EXPECT_EQ(snapshot(), before) << "a stopped run changed nothing";
      }
      EXPECT_TRUE(h.operations->list().empty()) << "the entry goes when the body has ended";
      std::vector<std::string> ends;
      const auto events = op_events();
      for (auto e = events.begin() + static_cast<std::ptrdiff_t>(events_before); e != events.end(); ++e)
        if (*e != "op:progress") ends.push_back(*e);
      std::vector<std::string> expected{"op:started"};
      if (was_accepted) expected.push_back("op:cancelled");
      expected.push_back(error ? "op:failed" : "op:finished");
      EXPECT_EQ(ends, expected);
    }
  }
}

}  // namespace
}  // namespace tw2::operations::test
