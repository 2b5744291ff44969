#include "tw2/git_service/file_history_request.hpp"

#include <gtest/gtest.h>

#include "service_fixture.hpp"
#include "tw2/git_service/state_refresh.hpp"

namespace tw2::git_service::test {
namespace {

using Offset = vcs::file_history_anchors::Offset;

// A rename staged but not committed: the commits know the file by its old
// name, so its history is asked for under that name, and cached under it.
TEST(FileHistoryRequest, UncommittedRenameAsksForTheOldName) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "repo");
  write_file(repo / "a.txt", "one\n");
  const std::string added = commit_all(repo, "add a");
  write_file(repo / "a.txt", "two\n");
  const std::string changed = commit_all(repo, "change a");
  git_ok(repo, {"mv", "a.txt", "b.txt"});
  auto service = make_service(repo);
  ASSERT_TRUE(load_changes_slice(*service, vcs::CancellationToken()));

  const auto request = file_history_request(*service, "b.txt", Offset{0}, 50);
  EXPECT_EQ(request.path, "a.txt");
  EXPECT_EQ(request.viewed_ref, "HEAD");
  EXPECT_EQ(request.work_dir, repo);
  auto page = git::load_file_history(service->provider(), request, service->file_history_cache,
                                     service->file_history_mutex, vcs::CancellationToken());
  ASSERT_TRUE(page) << page.error().display();
  ASSERT_EQ(page->entries.size(), 2u);
  EXPECT_EQ(page->entries[0].commit_id, changed);
  EXPECT_EQ(page->entries[1].commit_id, added);
  EXPECT_EQ(page->entries[0].path, "a.txt");
  ASSERT_EQ(service->file_history_cache.pairs.size(), 1u);  // keyed by the path first
  EXPECT_EQ(service->file_history_cache.pairs.front().first.first, "a.txt");

  // A path that is not a rename's new name, and any ref but HEAD, stay as given.
  EXPECT_EQ(file_history_request(*service, "a.txt", Offset{0}, 50).path, "a.txt");
  service->state().set_followed_branch("main");
  const auto on_branch = file_history_request(*service, "b.txt", Offset{3}, 7);
  EXPECT_EQ(on_branch.path, "b.txt");
  EXPECT_EQ(on_branch.viewed_ref, "main");
  EXPECT_EQ(on_branch.limit, 7u);
}

// Git lists the old name byte for byte; "\" is part of the name, and a
// neighbour "x/y.txt" has a history of its own that must not be shown.
TEST(FileHistoryRequest, ARenamedBackslashNameKeepsItsBytes) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "repo");
  write_file(repo / "x\\y.txt", "one\n");
  const std::string own = commit_all(repo, "add x\\y");
  fs::create_directories(repo / "x");
  write_file(repo / "x" / "y.txt", "other\n");
  commit_all(repo, "add x/y");
  git_ok(repo, {"mv", "x\\y.txt", "c.txt"});
  auto service = make_service(repo);
  ASSERT_TRUE(load_changes_slice(*service, vcs::CancellationToken()));

  const auto request = file_history_request(*service, "c.txt", Offset{0}, 50);
  EXPECT_EQ(request.path, "x\\y.txt");
  auto page = git::load_file_history(service->provider(), request, service->file_history_cache,
                                     service->file_history_mutex, vcs::CancellationToken());
  ASSERT_TRUE(page) << page.error().display();
  ASSERT_EQ(page->entries.size(), 1u);
  EXPECT_EQ(page->entries[0].commit_id, own);
}

}  // namespace
}  // namespace tw2::git_service::test
