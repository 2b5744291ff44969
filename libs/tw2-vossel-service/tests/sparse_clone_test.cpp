/*
 * Checks that a sparse clone starts with a narrow bootstrap filter and then excludes the top-level
 * entries found in the listing, while a full clone sets no filter. The fake provider keeps what it
 * was given at each step, and clone_now runs the whole sequence on one loop.
 */
#include "tw2/vossel_service/sparse_clone.hpp"

#include <fstream>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

namespace tw2::vossel_service {
namespace {

class FakeClone : public CloneProvider {
 public:
  std::vector<vossel::DumpEntry> listing;
  std::optional<std::string> bootstrap_text;
  std::optional<std::filesystem::path> bootstrap_path;
  std::vector<std::vector<ViewFilterRule>> changes;
  bool fail_change = false;
  asio::awaitable<std::expected<void, vcs::VcsError>> clone(std::string, std::string, std::string,
                                                            std::optional<std::filesystem::path> view) override {
    bootstrap_path = view;
    if (view) {
      // The filter file is read while the clone call is running, because it is deleted by the time
      // clone_with_view returns.
      std::ifstream in(*view);
      bootstrap_text = std::string(std::istreambuf_iterator<char>(in), {});
    }
    co_return std::expected<void, vcs::VcsError>{};
  }
  asio::awaitable<std::expected<std::vector<vossel::DumpEntry>, vcs::VcsError>> dump(std::string, std::string) override {
    co_return listing;
  }
  asio::awaitable<std::expected<void, vcs::VcsError>> change_view_filter(std::string, std::string,
                                                                         std::vector<ViewFilterRule> rules) override {
    // Recorded before the failure is reported, so a refused change can still be seen by a test.
    changes.push_back(std::move(rules));
    if (fail_change) co_return std::unexpected(vcs::VcsError::internal("sync failed"));
    co_return std::expected<void, vcs::VcsError>{};
  }
};

vossel::DumpEntry entry(std::string path) { return {std::move(path), std::string(64, 'c'), 0, 0, 0, 1, 1}; }

std::expected<void, vcs::VcsError> clone_now(FakeClone& provider, bool sparse) {
  asio::io_context io;
  auto f = asio::co_spawn(io, clone_with_view(provider, sparse, "grpcs://h/r", "/tmp/dest"), asio::use_future);
  io.run();
  return f.get();
}

TEST(SparseClone, NarrowsToTheTopLevelEntries) {
  FakeClone provider;
  // Six entries give two rules. "art" and "Art" fold into one lowercase name, "art/a.png" is not
  // top-level, and .tw and .VosselIgnore stay in view. The rules come out sorted, so art precedes
  // music although Music is listed first.
  provider.listing = {entry(".tw"), entry("Music"), entry("art"), entry("Art"), entry("art/a.png"), entry(".VosselIgnore")};
  ASSERT_TRUE(clone_now(provider, true).has_value());
  EXPECT_EQ(provider.bootstrap_text, "/*\n!/.tw\n!/.vosselignore\n");
  EXPECT_FALSE(std::filesystem::exists(*provider.bootstrap_path)) << "the bootstrap file is gone after the clone";
  ASSERT_EQ(provider.changes.size(), 1u);
  EXPECT_EQ(provider.changes[0], (std::vector<ViewFilterRule>{ViewFilterPathRule{"art", false}, ViewFilterPathRule{"music", false}}));
}

TEST(SparseClone, AFullCloneHasNoFilterAndAFailedNarrowingStillSucceeds) {
  FakeClone full;
  ASSERT_TRUE(clone_now(full, false).has_value());
  EXPECT_FALSE(full.bootstrap_path.has_value());
  EXPECT_TRUE(full.changes.empty());
  FakeClone failing;
  failing.listing = {entry("art")};
  failing.fail_change = true;
  // The clone itself is done when the narrowing fails, so the result is still a success.
  EXPECT_TRUE(clone_now(failing, true).has_value());
  // A name with a backslash yields no exclusions at all rather than a doubtful rule.
  EXPECT_FALSE(top_level_exclusions({entry("a\\b")}).has_value());
}

}  // namespace
}  // namespace tw2::vossel_service
