/*
 * Tests when a login token counts as expired and what the token exchange does to errors on their
 * way out. Clock readings become unsigned milliseconds, which are then compared with the expiry.
 * The error tests cover two wrappers: one logs the incoming error and stores it as the source of a
 * new one, the other swaps the error kind but continues the same trace. Log lines are collected in
 * a global list, because the sink is a plain function with nowhere else to keep them.
 */
#include "vossel/base/token_expiry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "vossel/base/token_expiry_context.hpp"
#include "vossel/error_set/context_messages.hpp"

namespace vossel::base {
namespace {

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

TEST(TokenExpiry, ClockReadingsBecomeMilliseconds) {
  struct Case {
    std::int64_t seconds;
    std::int64_t nanos;
    std::uint64_t millis;
  };
  // The second row is 1000 ms plus 999 whole ms. Half a second before the epoch would be -500 ms
  // and is clamped to 0, since the result is unsigned. The largest seconds value times 1000
  // exceeds 64 bits, so it stops at the maximum instead of wrapping to an early time.
  const Case cases[] = {
      {0, 0, 0},
      {1, 999'999'999, 1999},  // nanoseconds round down
      {1'700'000'000, 123'456'789, 1'700'000'000'123},
      {-1, 500'000'000, 0},  // before 1970
      {std::numeric_limits<std::int64_t>::max(), 999'999'999, std::numeric_limits<std::uint64_t>::max()},
  };
  for (const Case& c : cases) EXPECT_EQ(unix_millis_from_clock(c.seconds, c.nanos), c.millis) << c.seconds;
}

TEST(TokenExpiry, ExpiredFromTheExpiryMillisecondOn) {
  EXPECT_TRUE(token_expired_at(5000, 5000));  // equal counts as expired
  EXPECT_TRUE(token_expired_at(5000, 5001));
  EXPECT_FALSE(token_expired_at(5000, 4999));
  EXPECT_TRUE(token_expired_at(0, 0));  // an expiry of 0 is always expired
  // With the clock before 1970, only an expiry of 0 counts as expired.
  const std::uint64_t before_epoch = unix_millis_from_clock(-86400, 0);
  // The reading a day before the epoch was clamped to 0, so these two lines compare expiry 0 with
  // 0 and expiry 1 with 0.
  EXPECT_TRUE(token_expired_at(0, before_epoch));
  EXPECT_FALSE(token_expired_at(1, before_epoch));
}

TEST(TokenExpiry, AgainstTheRealClock) {
  EXPECT_TRUE(is_token_expired(0));
  EXPECT_TRUE(is_token_expired(now_ms() - 1));
  // A day ahead: no clock step during a test run reaches it.
  EXPECT_FALSE(is_token_expired(now_ms() + 86'400'000));
}

// --- The token exchange's logging step ---------------------------------------

std::mutex g_expiry_lines_mutex;  // guards g_expiry_lines
std::vector<std::pair<std::uint32_t, std::string>> g_expiry_lines;

void capture(std::uint32_t level, const char* target, std::size_t target_len, const char* message,
             std::size_t message_len) {
  // The sink sees lines from other targets too; dropping them lets the tests count exact lines.
  // Target and message come with explicit lengths, so neither is read as a zero-terminated string.
  if (std::string_view(target, target_len) != "vossel_transport::auth::exchange") return;
  std::lock_guard lock(g_expiry_lines_mutex);
  g_expiry_lines.emplace_back(level, std::string(message, message_len));
}

// The log level and sink are process-wide, so the fixture saves both and puts them back, keeping
// one test's settings from leaking into the next. SetUp empties the list but sets no level: each
// test picks its own before the step it checks.
class LoggedStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_level_ = max_log_level();
    saved_sink_ = install_vossel_log_sink(capture);
    std::lock_guard lock(g_expiry_lines_mutex);
    g_expiry_lines.clear();
  }
  void TearDown() override {
    install_vossel_log_sink(saved_sink_);
    set_max_log_level(saved_level_);
  }
  // Returns a copy made under the lock, so assertions can walk it while the sink is free to
  // append.
  std::vector<std::pair<std::uint32_t, std::string>> lines() {
    std::lock_guard lock(g_expiry_lines_mutex);
    return g_expiry_lines;
  }

 private:
  std::uint32_t saved_level_ = kLogOff;
  VosselLogSink saved_sink_ = nullptr;
};

namespace exchange = error_set::context::transport_auth_exchange;

TEST_F(LoggedStepTest, LogsTheIncomingErrorAndKeepsItWhole) {
  // Warn is enough here, because the step logs at error level, which is more severe.
  set_max_log_level(kLogWarn);
  error_set::LoginError incoming = error_set::LoginError::make(error_set::NotAuthorized{});
  // Adds a second location to the one recorded by make, which gives the count of 2 checked on the
  // source below.
  incoming.push_frame(error_set::Location::with_context("exchanging the login token"));
  std::expected<int, error_set::LoginError> failed = std::unexpected(std::move(incoming));
  auto out = with_logged_context<error_set::TransportError>(
      std::move(failed), exchange::the_token_is_not_suitable_for_what_you_intend_to_do);
  ASSERT_FALSE(out.has_value());
  ASSERT_TRUE(out.error().is<error_set::Internal>());
  // The new error starts its own trace with one location; the earlier two stay with the source.
  ASSERT_EQ(out.error().trace().locations.size(), 1u);
  EXPECT_EQ(out.error().display(),
            "The token is not suitable for what you intend to do: Not authorized to access repository");
  // The source is the whole incoming error, trace included.
  const auto* whole = dynamic_cast<const error_set::WholeError<error_set::LoginError>*>(out.error().source());
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(whole->value().trace().locations.size(), 2u);
  const auto logged = lines();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].first, kLogError);
  // The logged text is the incoming error's own message, without the context that display() puts
  // in front.
  EXPECT_EQ(logged[0].second, "Not authorized to access repository");
}

TEST_F(LoggedStepTest, NothingIsLoggedWhenErrorLinesAreOffOrOnSuccess) {
  set_max_log_level(kLogOff);
  std::expected<int, error_set::LoginError> failed =
      std::unexpected(error_set::LoginError::make(error_set::NotFound{}));
  auto out = with_logged_context<error_set::TransportError>(
      std::move(failed), exchange::the_token_is_not_suitable_for_what_you_intend_to_do);
  // Switching logging off silences the line but the error still comes back.
  EXPECT_FALSE(out.has_value());
  // With every level enabled, an empty list at the end can only mean that success logs nothing.
  // That one check also covers the failing call above.
  set_max_log_level(kLogTrace);
  std::expected<int, error_set::LoginError> ok = 3;
  auto passed = with_logged_context<error_set::TransportError>(
      std::move(ok), exchange::the_token_is_not_suitable_for_what_you_intend_to_do);
  ASSERT_TRUE(passed.has_value());
  EXPECT_EQ(*passed, 3);
  EXPECT_TRUE(lines().empty());
}

TEST(ExpiredTokenStep, ReplacesTheTokenStoreErrorAndKeepsItsHistory) {
  std::expected<int, error_set::LoginError> missing =
      std::unexpected(error_set::LoginError::make(error_set::TokenNotFound{}).context("reading the refresh token"));
  auto out = error_set::with_replacing_context<error_set::TransportError>(
      std::move(missing), exchange::the_login_token_has_expired_and_there_is_no_refresh_token,
      [] { return error_set::NotAuthenticated{}; });
  ASSERT_TRUE(out.error().is<error_set::NotAuthenticated>());
  // Three locations: the original make, the "reading the refresh token" context and the replacing
  // step. Unlike the logged step, no new trace is begun, so the history stays in one list with the
  // newest entry last.
  ASSERT_EQ(out.error().trace().locations.size(), 3u);
  EXPECT_EQ(*out.error().trace().locations.back().context, "the login token has expired and there is no refresh token");
}

}  // namespace
}  // namespace vossel::base
