/*
 * Starts status queries with start_path_status_task and collects each answer by awaiting wait(),
 * which yields either a status or an error. The files are real ones in a temporary directory, and
 * run_await drives each wait to its end.
 */
#include "vossel/storage/path_status_task.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "storage_test_support.hpp"

namespace vossel::storage::test {
namespace {

TEST(PathStatusTask, QueriesRunBeforeTheyAreAwaited) {
  TempDir dir;
  write_file(dir / "five", "12345");
  fs::create_directory(dir / "sub");
  std::vector<PathStatusTask> tasks;
  tasks.push_back(start_path_status_task(dir / "five"));
  tasks.push_back(start_path_status_task(dir / "sub"));
  tasks.push_back(start_path_status_task(dir / "missing"));

  auto file = run_await(tasks[0].wait());
  ASSERT_TRUE(file.has_value()) << file.error().display();
  EXPECT_EQ(file->kind, io::FileKind::File);
  EXPECT_EQ(file->size, 5u);
  auto sub = run_await(tasks[1].wait());
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ(sub->kind, io::FileKind::Directory);
  auto missing = run_await(tasks[2].wait());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is_not_found());

  // A finished query answers again at once.
  auto again = run_await(tasks[0].wait());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->size, 5u);
}

TEST(PathStatusTask, AwaitOutlivesItsHandle) {
  TempDir dir;
  write_file(dir / "f", "abc");
  // The task is a temporary that dies at the end of this statement, so the awaitable must itself
  // keep alive what it needs.
  auto pending = start_path_status_task(dir / "f").wait();
  auto status = run_await(std::move(pending));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->size, 3u);
}

TEST(PathStatusTask, FollowsSymbolicLinks) {
  TempDir dir;
  write_file(dir / "target", "0123456789");
  fs::create_symlink(dir / "target", dir / "link");
  auto status = run_await(start_path_status_task(dir / "link").wait());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->kind, io::FileKind::File);
  // Ten bytes is the target's length; a status of the link itself would report neither this size
  // nor a regular file.
  EXPECT_EQ(status->size, 10u);
}

}  // namespace
}  // namespace vossel::storage::test
