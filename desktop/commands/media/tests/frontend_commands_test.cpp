/*
 * Calls the frontend commands by name through a command harness and compares whole replies, error
 * texts and the events they emit. Each test starts with one open Vossel project that has a single
 * real file on disk, reached by the commands through the registry in the shared media state. Hooks
 * on that state, such as the file picker and the blocking pool, are replaced after installation,
 * so the commands have to read them at call time. Refusals come in two forms: an error text, or a
 * successful reply whose status is forbidden.
 */
#include "tw2/commands/media/frontend_commands.hpp"

#include <gtest/gtest.h>

#include "media_test_support.hpp"
#include "tw2/commands/testing/command_harness.hpp"
#include "tw2/vcs/uuid_text.hpp"

namespace tw2::commands::media {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class FrontendCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    state = std::make_shared<MediaState>();
    // The state gets the harness's own registry, so the project put in at the end of this method
    // is the one the commands find by id.
    state->registry = h.context.registry;
    state->operations = h.context.operations;
    install_frontend_commands(h.dispatcher(), state);
    root = h.dir.path() / "proj";
    fs::create_directories(root);
    test_support::write_file(root / "a.png", "a");
    auto p = std::make_shared<OpenProject>();
    p->id = id = vcs::new_uuid_v4();
    p->root = root;
    p->name = "Proj";
    p->kind = ProjectKind::Vossel;
    h.context.registry->replace(p);
  }
  testing::CommandHarness h;
  std::shared_ptr<MediaState> state;
  fs::path root;
  std::string id;
};

TEST_F(FrontendCommands, PreviewOperationsRunBesideEachOther) {
  auto a = h.ok("preview_op_start", {{"projectId", id}, {"title", "Loading model"}});
  // No open project has this second id, yet the start succeeds: a preview operation does not need
  // a registered project.
  auto b = h.ok("preview_op_start", {{"projectId", vcs::new_uuid_v4()}, {"title", "Other"}});
  ASSERT_TRUE(a.is_string() && b.is_string());
  EXPECT_NE(a, b);
  h.ok("preview_op_update", {{"id", a}, {"progress", 0.5}, {"description", "Half"}});
  // An explicit null is a valid progress and still emits an event, which is why two op:progress
  // entries are expected below.
  h.ok("preview_op_update", {{"id", a}, {"progress", nullptr}});
  h.ok("preview_op_finish", {{"id", a}});
  std::vector<std::string> names;
  for (const auto& e : h.events()) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"op:started", "op:started", "op:progress", "op:progress", "op:finished"}));
  // The caller sent only an id and a title, so the name must have come from the registry. The
  // search is case-sensitive, so a key such as projectId cannot satisfy it.
  EXPECT_EQ(h.events()[0].payload.dump().find("Proj") != std::string::npos, true) << h.events()[0].payload.dump();
  const std::pair<json, std::string> bad_progress[] = {
      {"x", "invalid type: string \"x\", expected f32"},
      {true, "invalid type: boolean `true`, expected f32"},
  };
  for (const auto& [progress, reason] : bad_progress) {
    // A bad description after it is not reached.
    EXPECT_EQ(h.error("preview_op_update", {{"id", a}, {"progress", progress}, {"description", 1}}),
              "invalid args `progress` for command `preview_op_update`: " + reason);
  }
}

TEST_F(FrontendCommands, DragPathsAreTheProjectsFilesOnDisk) {
  EXPECT_EQ(h.ok("resolve_drag_paths", {{"projectId", id}, {"paths", json::array()}}),
            json({{"status", "ok"}, {"absolute_paths", json::array()}}));
  EXPECT_EQ(h.ok("resolve_drag_paths", {{"projectId", id}, {"paths", {"a.png"}}}),
            json({{"status", "ok"}, {"absolute_paths", {(root / "a.png").string()}}}));
  // One missing file refuses the whole batch: a.png exists, but no partial list comes back.
  EXPECT_EQ(h.ok("resolve_drag_paths", {{"projectId", id}, {"paths", {"a.png", "b.png"}}}),
            json({{"status", "forbidden"}, {"reason", "not_on_disk"}}));
  EXPECT_EQ(h.error("resolve_drag_paths", {{"projectId", id}, {"paths", {"/etc/passwd"}}}),
            "path /etc/passwd is outside the project");
  // A commit to compare with is refused for this project kind once there is a path; the empty list
  // in the next check is answered before that matters.
  EXPECT_EQ(h.error("resolve_drag_paths", {{"projectId", id}, {"paths", {"a.png"}}, {"commitId", "abc"}}),
            "operation not yet supported on Vossel projects");
  EXPECT_EQ(h.ok("resolve_drag_paths", {{"projectId", id}, {"paths", json::array()}, {"commitId", "abc"}}),
            json({{"status", "ok"}, {"absolute_paths", json::array()}}))
      << "no file, no repository to compare in";
}

TEST_F(FrontendCommands, ADragPathWithANulByteIsNotOnDisk) {
  // The file system would see only the part before the NUL, an existing file.
  for (const std::string& path : {std::string("a.png\0.exe", 9), std::string("a.png\0", 6)})
    EXPECT_EQ(h.ok("resolve_drag_paths", {{"projectId", id}, {"paths", {"a.png", path}}}),
              json({{"status", "forbidden"}, {"reason", "not_on_disk"}}));
}

TEST_F(FrontendCommands, OnlyWebAddressesArePlayable) {
  // The scheme matches in any letter case and the address comes back exactly as it was sent.
  for (const char* ok : {"https://h/v.mp4", "HTTP://h/v.mp4", "HtTpS://x"}) EXPECT_EQ(h.ok("server_media_path", {{"url", ok}}), ok);
  for (const char* bad : {"ftp://h/v.mp4", "/tmp/v.mp4", "file:///tmp/v.mp4", "http:/x"})
    EXPECT_EQ(h.error("server_media_path", {{"url", bad}}), "not_found") << bad;
}

TEST_F(FrontendCommands, APickedImageMayBeHandedBack) {
  auto outside = h.dir.path() / "pic.png";
  test_support::write_file(outside, "p");
  EXPECT_EQ(h.error("pick_image_file"), "the file picker is not available");
  bool in_pool = false;
  state->spawn_blocking = [&](std::function<void()> job) {
    in_pool = true;
    job();
    in_pool = false;
  };
  std::vector<std::string> seen;
  bool picked_in_pool = false;
  state->pick_file = [&](const std::string& name, const std::vector<std::string>& exts) -> std::optional<fs::path> {
    seen = exts;
    // The filter name goes in front of its extensions so that one comparison covers both
    // arguments.
    seen.insert(seen.begin(), name);
    picked_in_pool = in_pool;
    return outside;
  };
  EXPECT_EQ(h.ok("pick_image_file"), outside.string());
  EXPECT_EQ(seen, (std::vector<std::string>{"Images", "png", "jpg", "jpeg", "webp"}));
  EXPECT_TRUE(picked_in_pool) << "the open dialog holds a blocking thread, not a worker of the runtime";
  // The set holds the canonical path, so a lookup with the raw one could miss where the temporary
  // folder is reached through a link.
  EXPECT_TRUE(state->picked->contains(fs::weakly_canonical(outside)));
  // An empty result from the picker becomes a null reply, not an error.
  state->pick_file = [](const std::string&, const std::vector<std::string>&) -> std::optional<fs::path> { return std::nullopt; };
  EXPECT_EQ(h.ok("pick_image_file"), json(nullptr));
}

}  // namespace
}  // namespace tw2::commands::media
