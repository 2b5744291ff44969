/*
 * Runs the create-branch flow and the branch switch against real repositories, with a bare clone
 * standing in for the remote. A request goes through name cleaning, the hooks, the create step,
 * and then the switch and publish if asked for. A failed publish is kept inside the outcome,
 * whereas a refused name or a cancel fails the flow itself. The hook recorder logs the order of
 * calls and watches how long the flow keeps its guard.
 */
#include <gtest/gtest.h>

#include "service_fixture.hpp"
#include "tw2/git_service/actions/branch_flow.hpp"
#include "tw2/git_service/submodule_steps.hpp"

namespace tw2::git_service::test {
namespace {

TEST(BranchFlow, CreateSwitchAndPublish) {
  TempDir tmp;
  const fs::path seed = make_repo(tmp.path() / "seed");
  const fs::path origin = make_bare_clone(seed, tmp.path() / "origin.git");
  // Cloning gives the repository an origin remote and remote-tracking branches, which the publish
  // and the merge source check below rely on.
  git_ok(tmp.path(), {"clone", "-q", origin.string(), (tmp.path() / "repo").string()});
  const fs::path repo = tmp.path() / "repo";
  auto service = make_service(repo);

  CreateBranchRequest request;
  // The outer spaces are dropped and the inner run becomes one hyphen, giving "my-feature".
  request.name = "  my   feature ";
  request.checkout = true;
  request.publish = true;
  request.set_upstream = true;
  auto created = create_branch_flow(*service, request);
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_EQ(created->name, "my-feature");
  EXPECT_TRUE(created->switched);
  // Two layers are checked: the optional says whether a publish was tried, the value inside
  // whether it worked.
  ASSERT_TRUE(created->publish);
  EXPECT_TRUE(*created->publish) << created->publish->error().display();
  EXPECT_EQ(git_line(repo, {"symbolic-ref", "--short", "HEAD"}), "my-feature");
  EXPECT_FALSE(git_line(origin, {"rev-parse", "my-feature"}).empty());

  // Clearing the request also drops checkout and publish, so the creates below neither switch nor
  // push.
  request = {};
  request.name = "other";
  // git would read a start point with a leading "-" as an option.
  request.start_point = "-x";
  auto refused = create_branch_flow(*service, request);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("Start point cannot start with \"-\"."), std::string::npos)
      << refused.error().display();
  // Without this the names below would be refused for the start point and not for themselves.
  request.start_point.reset();
  // With "origin/" taken off, the second name is empty and the third is "-x"; both are refused
  // like the blank one.
  for (const char* bad : {"   ", "origin/", "origin/-x"}) {
    request.name = bad;
    EXPECT_FALSE(create_branch_flow(*service, request)) << bad;
  }
  // A typed remote-tracking name makes the local branch of that name.
  request.name = "origin/topic\u00a0two";
  // The no-break space counts as whitespace too, so "topic two" becomes "topic-two".
  auto stripped = create_branch_flow(*service, request);
  ASSERT_TRUE(stripped) << stripped.error().display();
  EXPECT_EQ(stripped->name, "topic-two");
  EXPECT_FALSE(git_line(repo, {"rev-parse", "--verify", "-q", "refs/heads/topic-two"}).empty());

  ASSERT_TRUE(switch_branch_action(*service, "main", ActionContext{}));
  EXPECT_EQ(resolve_merge_source(*service, "main"), "main");
  write_file(seed / "up.txt", "u");
  commit_all(seed, "upstream moves");
  git_ok(seed, {"push", "-q", origin.string(), "main"});
  // Fetching moves only the remote-tracking branch. Local main stays one commit behind, so the
  // merge source changes from the local name to the full remote-tracking ref.
  git_ok(repo, {"fetch", "-q"});
  EXPECT_EQ(resolve_merge_source(*service, "main"), "refs/remotes/origin/main");
}

// The switch's checkout reports git's file updates to the action's progress.
TEST(BranchFlow, TheSwitchReportsTheCheckoutsProgress) {
  // git holds progress back for a while by default, and a checkout this small would end before any
  // was printed. The destructor clears the variable even when an assertion leaves the test early.
  struct NoProgressDelay {
    NoProgressDelay() { ::setenv("GIT_PROGRESS_DELAY", "0", 1); }
    ~NoProgressDelay() { ::unsetenv("GIT_PROGRESS_DELAY"); }
  } no_delay;
  TempDir tmp;
  const fs::path repo = make_repo(tmp.path() / "repo");
  git_ok(repo, {"switch", "-q", "-c", "other"});
  for (int i = 0; i < 20; ++i) write_file(repo / ("f" + std::to_string(i) + ".txt"), std::to_string(i));
  commit_all(repo, "files");
  git_ok(repo, {"switch", "-q", "main"});
  auto service = make_service(repo);
  auto channel = std::make_shared<git::ProgressChannel>(1024);
  ActionContext context;
  context.progress = channel;
  ASSERT_TRUE(switch_branch_action(*service, "other", context));
  EXPECT_FALSE(channel->drain().empty());
}

// Records the flow's calls and whether its hold guard is still alive.
struct RecordingFlowHooks : BranchFlowHooks {
  std::vector<std::string> calls;
  // Weak, so that recording the guard does not itself keep it alive.
  std::weak_ptr<void> held;
  std::optional<std::string> prepare(const std::optional<std::string>& start_point) override {
    calls.push_back("prepare " + start_point.value_or("-"));
    return std::string("prepared");
  }
  void after_create(const std::optional<std::string>& prepared, const std::string& name, bool part_of_base) override {
    calls.push_back("after_create " + prepared.value_or("-") + " " + name + (part_of_base ? " base" : ""));
    calls.push_back(held.expired() ? "not held" : "held");
  }
  std::shared_ptr<void> hold() override {
    calls.push_back("hold");
    // The returned pointer is the one owner of the guard; its value means nothing, only its
    // lifetime does.
    auto guard = std::make_shared<int>(0);
    held = guard;
    return guard;
  }
};

TEST(BranchFlow, HooksInTheirOrderAndAFailedPublishKeepsTheSwitchedBranch) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp.path() / "repo");  // no remote: the publish fails
  auto events = std::make_shared<PublishedEvents>();
  auto service = make_service(repo, events);
  RecordingFlowHooks hooks;
  CreateBranchRequest request;
  request.name = "topic";
  request.start_point = "main";
  request.hooks = &hooks;
  request.checkout = true;
  request.publish = true;
  request.part_of_base = true;
  auto created = create_branch_flow(*service, request);
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_TRUE(created->switched);
  // The optional is set although the repository has no remote: the push was tried, and its failure
  // does not undo the branch or the switch.
  ASSERT_TRUE(created->publish) << "the push ran";
  EXPECT_FALSE(*created->publish) << "and its failure is in the outcome, not the flow's";
  EXPECT_EQ(git_line(repo, {"symbolic-ref", "--short", "HEAD"}), "topic");
  EXPECT_EQ(hooks.calls, (std::vector<std::string>{"prepare main", "hold", "after_create prepared topic base", "held"}));
  EXPECT_TRUE(hooks.held.expired()) << "the hold guard is dropped when the flow ends";
  const auto published = events->take();
  ASSERT_FALSE(published.empty());
  EXPECT_EQ(published.front(), "vcs://state/branches") << "the create's reload comes first";

  // Cancelled before the create step: nothing is created, no hook after prepare/hold.
  RecordingFlowHooks cancelled_hooks;
  request.name = "late";
  request.hooks = &cancelled_hooks;
  // The token is cancelled before the flow starts, yet prepare and hold still run; the cancel
  // takes effect at the create step.
  request.context.cancel.cancel();
  auto cancelled = create_branch_flow(*service, request);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is<vcs::vcs_errors::Cancelled>());
  EXPECT_EQ(cancelled_hooks.calls, (std::vector<std::string>{"prepare main", "hold"}));
  EXPECT_TRUE(git_ok(repo, {"branch", "--list", "late"}).empty());
}

TEST(BranchFlow, Helpers) {
  EXPECT_EQ(hyphenate_whitespace_runs("two   words"), "two-words");
  EXPECT_EQ(validate_ref_name_field(" ", kBranchNameLabel).error(), "Branch name cannot be empty.");
  EXPECT_TRUE(validate_ref_name_field("ok", kBranchNameLabel));
  // A full 40-character id is cut to 11 characters, the 16-character one below to 7, and one
  // shorter than 7 is left as it is.
  EXPECT_EQ(abbreviate_commit_id("0123456789abcdef0123456789abcdef01234567"), "0123456789a");
  EXPECT_EQ(abbreviate_commit_id("abcdef0123456789"), "abcdef0");
  EXPECT_EQ(abbreviate_commit_id("12345"), "12345");
  for (const auto& [message, noted] : {std::pair{"switched.", "Switched."}, std::pair{"\u00e9chec.", "\u00c9chec."},
                                        std::pair{"\u00dfe.", "SSe."}, std::pair{"", ""}, std::pair{"1 file.", "1 file."}})
    EXPECT_EQ(with_stash_kept_note(message), std::string(noted) + " Your changes are kept in Git's stash list.");
}

}  // namespace
}  // namespace tw2::git_service::test
