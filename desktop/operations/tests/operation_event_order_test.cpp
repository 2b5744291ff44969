// The order of an operation's events as the page receives them, with a real
// git clone reporting its progress: "op:started" first, then its progress,
// then one end, whatever way the body leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "test_support.hpp"
#include "tw2/git/clone.hpp"
#include "tw2/operations/environment.hpp"
#include "tw2/operations/registry.hpp"
#include "tw2/projects/flows/flow_context.hpp"

namespace tw2::operations {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kCloneProject = "3c2b1a0f-9e8d-4c7b-a6f5-e4d3c2b1a0f9";

TEST(OperationEventOrder, ACloneReportsItsProgressBeforeItsOneEnd) {
  git::test::TempDir dir;
  const fs::path source = git::test::make_repo(dir.path() / "source");
  // Enough objects that git reports counting and receiving them.
  for (int i = 0; i < 300; ++i)
    git::test::write_file(source / ("f" + std::to_string(i) + ".txt"), std::to_string(i) + "\n");
  git::test::commit_all(source, "many");
  const fs::path bare = git::test::make_bare_clone(source, dir.path() / "bare.git");

  enum class Ending { Value, Error, Throw };
  struct Case {
    const char* name;
    Ending ending;
    const char* end_event;
  };
  const Case cases[] = {
      {"value", Ending::Value, "op:finished"},
      {"error", Ending::Error, "op:failed"},
      {"throw", Ending::Throw, "op:failed"},
  };
  int clone_number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex m;
    std::vector<std::pair<std::string, std::string>> seen;  // event, id
    auto registry = OperationRegistry::create([&](const std::string& event, const json& payload) {
      std::lock_guard lock(m);
      seen.emplace_back(event, payload.at("id").get<std::string>());
    });
    int cloned = 0;
    for (int run = 0; run < 50; ++run) {
      const fs::path destination = dir.path() / ("clone" + std::to_string(clone_number++));
      try {
        (void)registry->run(new_operation_record("clone", "download", "Cloning", kCloneProject, "P"),
                            [&](OperationContext& context) -> std::expected<json, CommandError> {
                              git::CloneRequest request;
                              request.handles = git::test::new_handles();
                              request.url = "file://" + bare.string();
                              request.destination = destination;
                              request.context = projects::flow_progress_relay(flow_context_of(context));
                              if (!git::git_clone_with_progress(request))
                                return std::unexpected(CommandError(std::string("clone")));
                              ++cloned;
                              vcs::try_send_progress(context.progress, vcs::progress_updates::Message{"Cloned"});
                              if (c.ending == Ending::Throw) throw std::runtime_error("gone");
                              if (c.ending == Ending::Error) return std::unexpected(CommandError(std::string("no")));
                              return json(nullptr);
                            });
      } catch (const std::runtime_error&) {
      }
      fs::remove_all(destination);
    }
    EXPECT_EQ(cloned, 50);
    registry.reset();  // joins the relays' thread: every progress it held is out
    std::map<std::string, std::vector<std::string>> by_id;
    for (const auto& [event, id] : seen) by_id[id].push_back(event);
    ASSERT_EQ(by_id.size(), 50u);
    for (const auto& [id, events] : by_id) {
      ASSERT_GE(events.size(), 3u) << "the clone reported no progress";
      EXPECT_EQ(events.front(), "op:started");
      EXPECT_EQ(events.back(), c.end_event);
      EXPECT_EQ(std::count(events.begin(), events.end(), c.end_event), 1);
      EXPECT_EQ(std::count(events.begin(), events.end(), "op:progress"), static_cast<long>(events.size()) - 2);
    }
  }
}

}  // namespace
}  // namespace tw2::operations
