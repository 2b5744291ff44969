#pragma once
// The timeline commands installed on the test harness's dispatcher, over the
// operation bodies' environment with real repositories in temporary folders.

#include "bodies_fixture.hpp"
#include "tw2/commands/timeline/timeline_env.hpp"

namespace tw2::commands::timeline::test {

using namespace tw2::operations::test;  // NOLINT: the shared operation fixtures
using nlohmann::json;

struct TimelineTest : BodiesTest {
  std::shared_ptr<TimelineEnv> timeline = std::make_shared<TimelineEnv>();

  TimelineTest() {
    timeline->ops = std::shared_ptr<operations::OperationEnv>(std::shared_ptr<void>(), &env);
    timeline->db = h.context.db;
    install_timeline_commands(h.dispatcher(), timeline);
  }
  // A repository of the Git project (`repo_id` "" for its root).
  std::shared_ptr<git_service::GitRepoService> add_repo(const fs::path& root, const std::string& repo_id = "",
                                                        const std::string& project = kGitProject) {
    repos->add_git(project, repo_id, root);
    return repos->projects[project][repo_id].git;
  }
  json args(json extra = json::object(), const std::string& project = kGitProject) {
    extra["projectId"] = project;
    return extra;
  }
};

}  // namespace tw2::commands::timeline::test
