#include <gtest/gtest.h>
#include <chrono>
#include <thread>

#include <sys/stat.h>

#include "timeline_fixture.hpp"
#include "tw2/commands/timeline/vossel_ops.hpp"

namespace tw2::commands::timeline::test {
namespace {

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

struct WriteProtection : TimelineTest {
  fs::path project = tmp.path() / "project";
  void SetUp() override {
    fs::create_directories(project);
    timeline->project_roots = [this] { return std::vector<fs::path>{project}; };
  }
};

TEST_F(WriteProtection, TheOwnerWriteBitIsAddedInsideAProject) {
  struct Case {
    mode_t before, after;
  };
  for (const Case& c : {Case{0444, 0644}, Case{0400, 0600}, Case{0644, 0644}}) {
    const fs::path f = project / ("f" + std::to_string(c.before));
    write_file(f, "x");
    ::chmod(f.c_str(), c.before);
    EXPECT_EQ(h.ok("clear_file_write_protection", {{"path", f.string()}}), nullptr);
    EXPECT_EQ(mode_of(f), c.after) << std::oct << c.before;
  }
  EXPECT_EQ(h.error("clear_file_write_protection", {{"path", (project / "missing").string()}}),
            "could not clear write protection: No such file or directory");
}

TEST_F(WriteProtection, ALinkMakesItsTargetInsideTheProjectWritable) {
  struct Case {
    fs::path link, target;
    std::string points_to;
    mode_t before, after;
  };
  fs::create_directories(project / "sub");
  for (const Case& c : {Case{project / "link", project / "real", "real", 0444, 0644},
                        Case{project / "sub" / "up", project / "kept", "../kept", 0400, 0600}}) {
    write_file(c.target, "x");
    ::chmod(c.target.c_str(), c.before);
    fs::create_symlink(c.points_to, c.link);
    EXPECT_EQ(h.ok("clear_file_write_protection", {{"path", c.link.string()}}), nullptr) << c.link;
    EXPECT_EQ(mode_of(c.target), c.after) << c.link;
    EXPECT_TRUE(fs::is_symlink(c.link)) << c.link;
  }
}

TEST_F(WriteProtection, APathThatLeadsNowhereRepliesTheSystemsReason) {
  struct Case {
    std::string path, error;
  };
  fs::create_symlink("nothing-here", project / "dangling");
  fs::create_symlink("loop-back", project / "loop");
  fs::create_symlink("loop", project / "loop-back");
  fs::create_directories(project / "sub");
  ::chmod((project / "sub").c_str(), 0555);
  for (const Case& c : {Case{(project / "dangling").string(), "No such file or directory"},
                        Case{(project / "loop").string(), "Too many levels of symbolic links"},
                        Case{(project / "sub").string() + std::string(1, '\0') + "/file", "Invalid argument"}}) {
    EXPECT_EQ(h.error("clear_file_write_protection", {{"path", c.path}}), "could not clear write protection: " + c.error)
        << c.path;
  }
  EXPECT_EQ(mode_of(project / "sub"), 0555u);
}

TEST_F(WriteProtection, LinksAndOutsidePathsAreRefused) {
  const fs::path outside = tmp.path() / "outside.txt";
  write_file(outside, "x");
  ::chmod(outside.c_str(), 0444);
  fs::create_symlink(outside, project / "link");
  for (const fs::path& p : {outside, project / "link", project / ".." / "outside.txt", fs::path("relative.txt")}) {
    const std::string error = h.error("clear_file_write_protection", {{"path", p.string()}});
    EXPECT_TRUE(error.starts_with("could not clear write protection: ")) << error;
  }
  EXPECT_EQ(mode_of(outside), 0444u);
}

TEST_F(TimelineTest, VosselCommandsWithoutTheVosselSide) {
  auto row = h.context.db->insert_project("Film", (tmp.path() / "film").string(), "vossel://host/film", true);
  ASSERT_TRUE(row);
  const std::string film = row->id;
  EXPECT_EQ(h.ok("vossel_needs_login", args({}, film)), false);
  EXPECT_EQ(h.ok("vossel_needs_login", args({}, "99999999-2222-4333-8444-555555555555")), false);
  EXPECT_EQ(h.error("vossel_login", args({}, "99999999-2222-4333-8444-555555555555")),
            "project 99999999-2222-4333-8444-555555555555 not found");
  EXPECT_EQ(h.error("vossel_login", args({}, film)), "the Vossel back end is not part of this build");
  EXPECT_EQ(h.error("vossel_clone_repo", {{"url", "vossel://host/x"}, {"dest", tmp.path().string()}}),
            "the Vossel back end is not part of this build");
  EXPECT_EQ(h.ok("vossel_server_connection", args({}, film)), "unknown");
  auto local = h.context.db->insert_project("Local", (tmp.path() / "local").string(), std::nullopt, true);
  ASSERT_TRUE(local);
  EXPECT_EQ(h.error("vossel_login", args({}, local->id)), "This project has no Vossel server to sign in to");
}

TEST(TaskManager, TheFirstInstalledOneIsStarted) {
  tw2::testing::TempDir dir;
  write_file(dir.path() / "fake-monitor", "#!/bin/sh\ntouch \"$0.ran\"\n");
  fs::permissions(dir.path() / "fake-monitor", fs::perms::owner_all);
  const std::string old = std::getenv("PATH");
  ::setenv("PATH", (dir.path().string() + ":" + old).c_str(), 1);
  auto started = open_task_manager({"no-such-monitor", "fake-monitor"});
  auto missing = open_task_manager({"no-such-monitor"});
  ::setenv("PATH", old.c_str(), 1);
  EXPECT_TRUE(started);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "could not open Activity Monitor: No such file or directory");
  // The program really ran (and its folder outlives it): it leaves its mark.
  const fs::path mark = dir.path() / "fake-monitor.ran";
  for (int i = 0; i < 1000 && !fs::exists(mark); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(fs::exists(mark));
}

}  // namespace
}  // namespace tw2::commands::timeline::test
