#include "tw2/vossel_service/sparse_clone.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "tw2/testing/temp_dir.hpp"

namespace tw2::vossel_service {
namespace {

TEST(SparseClone, TopLevelEntriesBecomeOneExclusionEach) {
  auto rules = top_level_exclusions({"Art", "art", "Code", ".tw", ".VosselIgnore", "Code/main.cpp", "art/x.png"});
  ASSERT_TRUE(rules.has_value());
  EXPECT_EQ(view_filter_text(*rules), "/art\n/code\n");
  auto only_project = top_level_exclusions({".tw", ".tw/project.ini"});
  ASSERT_TRUE(only_project.has_value());
  EXPECT_TRUE(only_project->empty());
}

struct CloneRun {
  std::vector<std::optional<std::string>> views;
  std::optional<std::string> bootstrap_text;
  std::vector<std::vector<ViewFilterRule>> applied;
  SparseCloneSteps steps(std::expected<std::vector<std::string>, vcs::VcsError> paths) {
    SparseCloneSteps s;
    s.clone = [this](const std::filesystem::path&, std::string_view source, std::optional<std::string> view,
                     std::string, const vossel::LogScope&) -> std::expected<void, vcs::VcsError> {
      EXPECT_EQ(source, "vossel://host/repo");
      if (view) {
        std::ifstream in(*view);
        bootstrap_text = std::string{std::istreambuf_iterator<char>(in), {}};
      }
      views.push_back(std::move(view));
      return {};
    };
    s.recorded_paths = [paths](const std::filesystem::path&, const std::string&) { return paths; };
    s.change_view = [this](const std::filesystem::path&, const std::vector<ViewFilterRule>& rules,
                           const vossel::LogScope&) -> std::expected<void, vcs::VcsError> {
      applied.push_back(rules);
      return {};
    };
    return s;
  }
};

TEST(SparseClone, FullCloneWritesNoViewAndSparseCloneNarrowsAfterTheBootstrap) {
  tw2::testing::TempDir dir;
  CloneRun full;
  ASSERT_TRUE(clone_with_view(false, "vossel://host/repo", dir.path(), {}, full.steps(std::vector<std::string>{}))
                  .has_value());
  ASSERT_EQ(full.views.size(), 1u);
  EXPECT_FALSE(full.views[0].has_value());
  EXPECT_TRUE(full.applied.empty());

  CloneRun sparse;
  ASSERT_TRUE(clone_with_view(true, "vossel://host/repo", dir.path(), {},
                              sparse.steps(std::vector<std::string>{"Art", "art", "Code", ".tw"}))
                  .has_value());
  ASSERT_TRUE(sparse.views[0].has_value());
  EXPECT_FALSE(std::filesystem::exists(*sparse.views[0])) << "the bootstrap file is gone after the clone";
  EXPECT_EQ(sparse.bootstrap_text, std::string(kBootstrapViewFilter));
  ASSERT_EQ(sparse.applied.size(), 1u);
  EXPECT_EQ(view_filter_text(sparse.applied[0]), "/art\n/code\n");

  CloneRun failing;
  EXPECT_TRUE(clone_with_view(true, "vossel://host/repo", dir.path(), {},
                              failing.steps(std::unexpected(vcs::VcsError::internal("dump broke"))))
                  .has_value())
      << "a failed narrowing keeps the bootstrap filter and the clone succeeds";
  EXPECT_TRUE(failing.applied.empty());
}

}  // namespace
}  // namespace tw2::vossel_service
