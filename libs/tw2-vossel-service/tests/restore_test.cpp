#include "tw2/vossel_service/restore.hpp"

#include <gtest/gtest.h>

#include "loads_fixture.hpp"

namespace tw2::vossel_service::test {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

bool has_restore_temp(const fs::path& folder) {
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.path().filename().string().starts_with(".tw2-restore-")) return true;
  return false;
}

struct RestoreEngine : EngineServiceFixture {
  std::string first, second;
  void SetUp() override {
    EngineServiceFixture::SetUp();
    write_file(work / "a.txt", "one");
    write_file(work / "art" / "b.txt", "bee");
    first = commit_all(work, "first");
    write_file(work / "a.txt", "two");
    second = commit_all(work, "second");
  }
  std::vector<std::string> reset_requests;
  // This build's client interface has no file reset; the stand-in writes each
  // file's content at the revision in place, as the engine's reset does.
  RestoreSteps steps_with_reset() {
    RestoreSteps steps = default_restore_steps();
    steps.file_reset = [this, write = steps.file_write](const fs::path& root, const std::string& identity,
                                                        const std::vector<std::string>& paths,
                                                        const std::string& revision, const vossel::LogScope&)
        -> std::expected<std::vector<std::string>, vcs::VcsError> {
      for (const std::string& p : paths) {
        reset_requests.push_back(p);
        const fs::path staged = root / (p + ".reset-stand-in");
        if (auto w = write(root, identity, revision, p, staged.string()); !w) return std::unexpected(w.error());
        fs::rename(staged, root / p);
      }
      return paths;
    };
    return steps;
  }
  std::expected<RestoreCounts, vcs::VcsError> selection(std::vector<std::string> paths, bool keep,
                                                        const std::string& revision) {
    return run_to_end(
        restore_commit_files(*service, *provider, {}, revision, std::move(paths), keep, steps_with_reset()));
  }
  std::expected<void, vcs::VcsError> one(std::string source, std::string target, bool keep) {
    return run_to_end(service_restore_action(*service, *provider, {}, first, std::move(source), std::move(target), keep));
  }
};

TEST_F(RestoreEngine, OverwriteResetsAndKeepWritesAFreeCopyName) {
  auto counts = selection({"a.txt", "art/b.txt"}, false, second);
  ASSERT_TRUE(counts.has_value()) << counts.error().display();
  EXPECT_EQ(*counts, (RestoreCounts{1, 1})) << "the second revision did not change b.txt";
  EXPECT_EQ(reset_requests, (std::vector<std::string>{"a.txt"}));

  counts = selection({"a.txt"}, true, first);
  ASSERT_TRUE(counts.has_value()) << counts.error().display();
  EXPECT_EQ(*counts, (RestoreCounts{1, 0}));
  EXPECT_EQ(read_text(work / "a.txt"), "two") << "the original stays";
  EXPECT_EQ(read_text(work / "a_restored.txt"), "one");
  ASSERT_TRUE(selection({"a.txt"}, true, first).has_value());
  EXPECT_EQ(read_text(work / "a_restored.txt"), "one");
  EXPECT_EQ(read_text(work / "a_restored_2.txt"), "one") << "an earlier copy is never overwritten";

  write_file(work / "art" / "b.txt", "bee");
  counts = selection({"art/b.txt"}, true, first);
  EXPECT_EQ(*counts, (RestoreCounts{0, 1})) << "equal content is skipped";
  EXPECT_FALSE(fs::exists(work / "art" / "b_restored.txt"));

  counts = selection({"a.txt"}, false, first);
  ASSERT_TRUE(counts.has_value()) << counts.error().display();
  EXPECT_EQ(counts->restored, 1u);
  EXPECT_EQ(read_text(work / "a.txt"), "one");
  EXPECT_FALSE(has_restore_temp(work));
}

TEST_F(RestoreEngine, OneFileToANewPathCreatesFoldersAndLeavesNoTemporary) {
  ASSERT_TRUE(one("a.txt", "new/deeper/a_old.txt", false).has_value());
  EXPECT_EQ(read_text(work / "new" / "deeper" / "a_old.txt"), "one");
  ASSERT_TRUE(one("a.txt", "art/b.txt", true).has_value());
  EXPECT_EQ(read_text(work / "art" / "b.txt"), "bee");
  EXPECT_EQ(read_text(work / "art" / "b_restored.txt"), "one");
  EXPECT_FALSE(has_restore_temp(work));
  EXPECT_TRUE(service->state().tree.is_loaded() && service->state().changes.is_loaded());
}

TEST_F(RestoreEngine, PathsOutsideTheProjectOrInItsDataFolderAreRefused) {
  fs::create_directories(dir / "outside");
  fs::create_directory_symlink(dir / "outside", work / "out");
  struct Case {
    std::string target;
    std::string message_part;
  };
  const Case cases[] = {{"../escape.txt", "outside the project"},
                        {".vossel/config.toml", "own data folder"},
                        {"out/f.txt", "outside the project"},
                        {"/etc/passwd", "outside the project"}};
  for (const Case& c : cases) {
    auto r = one("a.txt", c.target, false);
    ASSERT_FALSE(r.has_value()) << c.target;
    EXPECT_NE(r.error().display().find(c.message_part), std::string::npos) << c.target << ": " << r.error().display();
    auto s = selection({c.target}, true, first);
    EXPECT_FALSE(s.has_value()) << c.target;
  }
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
}

TEST_F(RestoreEngine, ReadOnlyTargetIsALockedFileErrorAndStaysUntouched) {
  write_file(work / "locked.txt", "mine");
  fs::permissions(work / "locked.txt", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  auto r = one("a.txt", "locked.txt", false);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().display().find("read-only"), std::string::npos) << r.error().display();
  EXPECT_EQ(read_text(work / "locked.txt"), "mine");
  fs::permissions(work / "locked.txt", fs::perms::owner_all);
}

TEST(RestoreFailures, FailedWriteRemovesTheTemporary) {
  tw2::testing::TempDir dir;
  VosselService service{std::make_shared<VosselState>(dir.path()), nullptr};
  FakeProvider provider;
  RestoreSteps steps = default_restore_steps();
  fs::path seen;
  steps.file_write = [&](const fs::path&, const std::string&, const std::string&, const std::string&,
                         const std::string& output) -> std::expected<void, vcs::VcsError> {
    seen = output;
    std::ofstream(output) << "partial";
    return std::unexpected(vcs::VcsError::internal("engine broke"));
  };
  auto r = run_to_end(service_restore_action(service, provider, {}, "rev", "a.txt", "b.txt", false, steps));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "engine broke");
  EXPECT_TRUE(seen.filename().string().starts_with(".tw2-restore-"));
  EXPECT_FALSE(fs::exists(seen));
}

}  // namespace
}  // namespace tw2::vossel_service::test
