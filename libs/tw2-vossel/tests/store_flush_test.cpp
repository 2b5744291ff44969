/*
 * Checks that flushing a repository's store runs as three engine calls, open, flush and close, and
 * that ending a working-copy operation includes such a flush whether the operation succeeded or
 * failed. The fixture creates a real repository in a temporary folder and collects the log while
 * the test runs. The tests then read the order of the calls from the start and end records, so the
 * log collector has to be installed before anything is checked.
 */
#include <gtest/gtest.h>

#include "support_log_records.hpp"
#include "vossel/testing/temp_dir.hpp"
#include "tw2/vossel/call_failure.hpp"
#include "tw2/vossel/command_log.hpp"
#include "tw2/vossel/store_flush.hpp"
#include "vossel/client/repository.hpp"
#include "vossel/client/storage.hpp"
#include "vossel/testing/env_guard.hpp"

namespace tw2::vossel {
namespace {

namespace fs = std::filesystem;
using support_test::SupportLogRecord;
using vcs::vcs_errors::CommandFailed;

class StoreFlush : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("VOSSEL_GLOBAL_PATH", (dir_ / "global").string());
    work_ = dir_ / "work";
    fs::create_directories(work_);
    auto globals = ::vossel::client::globals_for(work_.string(), "tester");
    globals.local = 1;
    // The repository is created through the client directly, which leaves no start or end records.
    // That lets the tests compare the whole list of frame records exactly.
    auto call = ::vossel::client::repository::create(globals, {}, std::nullopt);
    ASSERT_EQ(call.wait(), 0);
    ASSERT_TRUE(logs_.installed());
  }

  // (ev, cmd) of the frame's records, and the texts of error records.
  std::vector<std::pair<std::string, std::string>> frame_records() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : logs_.records()) {
      // A missing field reads as "<absent>", so this keeps only records that carry an ev field.
      if (r.target == kVosselLogTarget && r.text("ev") != "<absent>") out.emplace_back(r.text("ev"), r.text("cmd"));
    }
    return out;
  }
  std::vector<std::string> error_texts() {
    std::vector<std::string> out;
    for (const auto& r : logs_.records()) {
      if (r.target == kVosselLogTarget && r.level == logging::Level::Error) out.push_back(r.text("message"));
    }
    return out;
  }

  ::vossel::testing::TempDir dir_;
  ::vossel::testing::EnvGuard env_;
  fs::path work_;
  support_test::SupportLogScope logs_;
};

TEST_F(StoreFlush, OpensFlushesAndClosesTheStore) {
  const auto flushed = flush_repository_store(work_);
  ASSERT_TRUE(flushed.has_value()) << flushed.error().display();
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(frame_records(), (std::vector<P>{{"start", "storage-open"}, {"end", "storage-open"},
                                             {"start", "storage-flush"}, {"end", "storage-flush"},
                                             {"start", "storage-close"}, {"end", "storage-close"}}));
  EXPECT_TRUE(error_texts().empty());
}

TEST_F(StoreFlush, FailingOpenIsReportedAndNothingElseRuns) {
  // The folder exists but holds no repository, so it is the open itself that fails.
  const fs::path missing = dir_ / "not-a-repository";
  fs::create_directories(missing);
  const auto flushed = flush_repository_store(missing);
  ASSERT_FALSE(flushed.has_value());
  const auto errors = error_texts();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("store flush: cannot open " + missing.string() + ": ")) << errors[0];
  using P = std::pair<std::string, std::string>;
  // A failed open still gets its end record. Without a handle there is nothing to flush or close,
  // so no further calls follow.
  EXPECT_EQ(frame_records(), (std::vector<P>{{"start", "storage-open"}, {"end", "storage-open"}}));
}

TEST(StoreHandleFromEvents, FirstHandleEventCounts) {
  namespace vs = ::vossel::client::storage;
  const std::vector<::vossel::client::VosselEvent> events = {
      {2, std::string("noise")},
      {vs::kStorageHandleEventKind, vs::VosselStorageHandleEvent{7}},
      {vs::kStorageHandleEventKind, vs::VosselStorageHandleEvent{9}}};
  // The string event is passed over and 7 wins over the later 9. The span of one event holds only
  // the string, so it yields no handle.
  EXPECT_EQ(store_handle_from_events(events), 7u);
  EXPECT_EQ(store_handle_from_events(std::span(events).first(1)), std::nullopt);
}

TEST_F(StoreFlush, FailedOperationIsFlushedThenClassified) {
  const std::string text = "Failed to remove file or directory from local file system a.png";
  std::expected<int, vcs::VcsError> failed =
      std::unexpected(vcs::VcsError(CommandFailed{70, text, std::make_shared<VosselCallFailure>(text, 70)}));
  const auto out = finish_working_copy_op(work_, std::move(failed));
  ASSERT_FALSE(out.has_value());
  // The failure went in as a plain CommandFailed and comes out with a code of its own, while exit
  // code 70 is still there to read.
  EXPECT_EQ(out.error().code(), "file_locked");
  EXPECT_EQ(out.error().get_if<CommandFailed>()->exit_code, 70);
  // Three calls with a start and an end each make six records.
  EXPECT_EQ(frame_records().size(), 6u) << "the flush ran before the failure was returned";
}

TEST_F(StoreFlush, SuccessWithAnUndurableStoreIsNotReportedAsSuccess) {
  const fs::path missing = dir_ / "gone";
  fs::create_directories(missing);
  // The operation itself succeeded with 5, but the store cannot be opened, so the caller gets the
  // flush's error and not the value.
  const auto out = finish_working_copy_op(missing, std::expected<int, vcs::VcsError>(5));
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().is<CommandFailed>()) << out.error().display();
  const auto fine = finish_working_copy_op(work_, std::expected<int, vcs::VcsError>(5));
  ASSERT_TRUE(fine.has_value());
  EXPECT_EQ(*fine, 5);
}

}  // namespace
}  // namespace tw2::vossel
