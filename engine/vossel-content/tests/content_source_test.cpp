#include "vossel/content/content_source.hpp"

#include <gtest/gtest.h>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <sys/stat.h>

#include <cerrno>

#include "vossel/testing/cancel_during.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::content {
namespace {

using vossel::testing::run_await;
using vossel::testing::TempDir;

// Counts attempts and records the delays the policy hands out, without sleeping.
struct CountingSteps {
  int attempts = 0;
  std::vector<std::uint64_t> delays;

  ContentOpenSteps steps(std::function<io::IoResult<OpenedContent>(const std::filesystem::path&)> attempt) {
    ContentOpenSteps s;
    s.open_once = [this, attempt](const std::filesystem::path& p) -> asio::awaitable<io::IoResult<OpenedContent>> {
      ++attempts;
      co_return attempt(p);
    };
    s.wait_retry = [this](base::RetryState& state) -> asio::awaitable<bool> {
      auto delay = base::next_retry_delay(state);
      if (!delay) co_return false;
      delays.push_back(static_cast<std::uint64_t>(delay->count()));
      co_return true;
    };
    return s;
  }
};

TEST(ContentSourceTest, OpensARegularFileWithItsSize) {
  TempDir dir;
  vossel::testing::write_file(dir / "a.bin", std::string(1234, 'x'));
  auto opened = run_await(open_content_file(ContentLocation::path(dir / "a.bin")));
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_EQ(opened->size, 1234u);
}

TEST(ContentSourceTest, FinalErrorsFailAfterOneAttempt) {
  TempDir dir;
  std::filesystem::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);  // no writer: a blocking open would wait for ever
  struct Case {
    std::string name;
    std::string expected;
  };
  const Case cases[] = {{"folder", "not a regular file: " + (dir / "folder").string()},
                        {"pipe", "not a regular file: " + (dir / "pipe").string()},
                        {"missing", "No such file or directory"}};
  for (const auto& c : cases) {
    CountingSteps counter;
    const ContentOpenSteps standard = ContentOpenSteps::standard();
    auto steps = counter.steps({});
    steps.open_once = [&counter, standard](const std::filesystem::path& p) {
      ++counter.attempts;
      return standard.open_once(p);
    };
    auto opened = run_await(open_content_file(ContentLocation::path(dir / c.name), steps));
    ASSERT_FALSE(opened.has_value()) << c.name;
    const std::string text = opened.error().display();
    EXPECT_EQ(text.rfind("open file: " + (dir / c.name).string() + ": ", 0), 0u) << text;
    EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    EXPECT_EQ(counter.attempts, 1) << c.name;
    EXPECT_TRUE(counter.delays.empty()) << c.name;
  }
}

TEST(ContentSourceTest, FinalAttemptErrorsAreNotRetried) {
  struct Case {
    std::string name;
    io::IoError error;
  };
  const Case cases[] = {
      {"missing", io::IoError::from_errno(ENOENT)},
      {"invalid", io::IoError::from_errno(EINVAL)},
      {"unsupported", io::IoError::from_errno(EOPNOTSUPP)},
      {"not implemented", io::IoError::from_errno(ENOSYS)},
      {"not regular", io::IoError::fixed(io::IoErrorKind::InvalidInput, "not a regular file: /nowhere/x")},
      // The caller stopped waiting: another attempt would only keep it past its end.
      {"cancelled", io::IoError::fixed(io::IoErrorKind::Cancelled, "the caller stopped waiting for the operation")},
  };
  for (const auto& c : cases) {
    CountingSteps counter;
    auto steps = counter.steps([&c](const std::filesystem::path&) -> io::IoResult<OpenedContent> {
      return std::unexpected(c.error);
    });
    auto opened = run_await(open_content_file(ContentLocation::path("/nowhere/x"), steps));
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_EQ(opened.error().display(), "open file: /nowhere/x: " + c.error.display()) << c.name;
    EXPECT_EQ(counter.attempts, 1) << c.name;
    EXPECT_TRUE(counter.delays.empty()) << c.name;
  }
}

TEST(ContentSourceTest, RetryableErrorsAreTriedElevenTimesWithGrowingPauses) {
  CountingSteps counter;
  auto steps = counter.steps([](const std::filesystem::path&) -> io::IoResult<OpenedContent> {
    return std::unexpected(io::IoError::from_errno(EBUSY));
  });
  auto opened = run_await(open_content_file(ContentLocation::path("/nowhere/busy.bin"), steps));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(counter.attempts, 11);
  ASSERT_EQ(counter.delays.size(), 10u);
  std::uint64_t base = 10;
  for (std::uint64_t d : counter.delays) {
    // Jitter is at most half the delay and at most 100 ms either way.
    const std::uint64_t jitter = std::min<std::uint64_t>(base / 2, 100);
    EXPECT_GE(d, base - jitter);
    EXPECT_LE(d, std::min<std::uint64_t>(base + jitter, 10000));
    base = std::min<std::uint64_t>(base * 2, 10000);
  }
  const std::string text = opened.error().display();
  EXPECT_EQ(text.rfind("open file: /nowhere/busy.bin: ", 0), 0u) << text;
  EXPECT_TRUE(opened.error().io_error_code().has_value());
}

TEST(ContentSourceTest, RetryStopsAtTheFirstSuccess) {
  TempDir dir;
  vossel::testing::write_file(dir / "b.bin", "abc");
  CountingSteps counter;
  const ContentOpenSteps standard = ContentOpenSteps::standard();
  auto steps = counter.steps({});
  steps.open_once = [&counter, standard](const std::filesystem::path& p) -> asio::awaitable<io::IoResult<OpenedContent>> {
    if (++counter.attempts < 3) co_return std::unexpected(io::IoError::from_errno(EMFILE));
    co_return co_await standard.open_once(p);
  };
  auto opened = run_await(open_content_file(ContentLocation::path(dir / "b.bin"), steps));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(counter.attempts, 3);
  EXPECT_EQ(opened->size, 3u);
}

// The first pause lasts until the caller is cancelled; any later pause
// passes at once, so an open that went on retrying would show in the count.
// Both ways of taking a cancellation: going on, and throwing at the next step.
TEST(ContentSourceTest, CancellingDuringARetryPauseEndsTheOpen) {
  for (const bool throw_if_cancelled : {false, true}) {
    int attempts = 0;
    bool pausing = false;
    ContentOpenSteps steps;
    steps.open_once = [&attempts](const std::filesystem::path&) -> asio::awaitable<io::IoResult<OpenedContent>> {
      ++attempts;
      co_return std::unexpected(io::IoError::from_errno(EBUSY));
    };
    steps.wait_retry = [&pausing](base::RetryState& state) -> asio::awaitable<bool> {
      if (!base::next_retry_delay(state)) co_return false;
      if (pausing) co_return true;
      pausing = true;
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
      std::error_code aborted;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, aborted));
      co_return true;
    };
    auto run = vossel::testing::cancel_during(
        throw_if_cancelled, [&] { return open_content_file(ContentLocation::path("/nowhere/held.bin"), steps); },
        [&] { return pausing; });
    ASSERT_TRUE(run.paused) << throw_if_cancelled;
    ASSERT_TRUE(run.ended) << throw_if_cancelled;
    ASSERT_FALSE(run.escaped) << throw_if_cancelled;
    ASSERT_TRUE(run.outcome.has_value());
    ASSERT_FALSE(run.outcome->has_value()) << throw_if_cancelled;
    EXPECT_EQ(run.outcome->error().display(),
              "open file: /nowhere/held.bin: the caller stopped waiting for the operation")
        << throw_if_cancelled;
    EXPECT_EQ(attempts, 1) << throw_if_cancelled;
  }
}

TEST(ContentSourceTest, ImmutableLocationsAreShownByAddressAndRefused) {
  storage::Hash32 address{};
  address[0] = 0xab;
  address[31] = 0x01;
  const auto location = ContentLocation::immutable(address);
  const std::string shown = "immutable:ab" + std::string(60, '0') + "01";
  EXPECT_EQ(location.display(), shown);

  CountingSteps counter;
  auto opened = run_await(open_content_file(location, counter.steps({})));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().display().rfind("open file: " + shown + ": ", 0), 0u) << opened.error().display();
  EXPECT_EQ(counter.attempts, 0);

  auto read = run_await(read_content_file(location));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().display(), "read: " + shown + ": virtual content is not read here");
}

TEST(ContentSourceTest, ReadsWholeFilesAndNamesThePathOnFailure) {
  TempDir dir;
  vossel::testing::write_file(dir / "c.txt", "hello");
  auto read = run_await(read_content_file(ContentLocation::path(dir / "c.txt")));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(std::string((*read)->begin(), (*read)->end()), "hello");

  auto missing = run_await(read_content_file(ContentLocation::path(dir / "gone.txt")));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display().rfind("read file: " + (dir / "gone.txt").string() + ": ", 0), 0u);
  ASSERT_TRUE(missing.error().io_error_code().has_value());
  EXPECT_EQ(missing.error().io_error_code()->value(), ENOENT);
}

}  // namespace
}  // namespace vossel::content
