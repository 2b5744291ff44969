/*
 * Tests the path that git's progress output takes: raw pipe bytes become lines, lines become
 * message and percentage updates, and updates go through relays and scopes to a sink. The parsing
 * tests call the functions directly, while the runner tests start real git with an alias that runs
 * a shell script, so pipes, exit codes, time limits and cancellation are exercised for real.
 * Channels here have a fixed capacity and are drained after a run. Two threads are used where the
 * order of simultaneous offers matters.
 */
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tw2/testing/decimal_comma_locale.hpp"
#include "test_support.hpp"
#include "tw2/git/progress_bridge.hpp"
#include "tw2/git/progress_runner.hpp"

#include <asio/io_context.hpp>

namespace tw2::git::test {
namespace {

using namespace std::chrono_literals;
namespace ve = vcs::vcs_errors;
using U = ProgressUpdate;

// An empty list of expected updates means that the line is not progress and is ignored.
struct LineCase {
  std::string line;
  std::vector<ProgressUpdate> expected;
};

TEST(ParseProgressLine, Table) {
  const std::string dot = " \u00B7 ";
  // Most percentages are places on one scale for the whole operation, not the line's own number.
  // Receiving at 45% gives 46, which fits 10 + 0.8 × 45, and the 50% line in a later test gives 50
  // by the same sum. A share above 100% drops a receiving line entirely, but a filtering line
  // keeps its message. LFS lines keep their own percentage and show count, size and rate, with a
  // rate of zero left out. The huge sizes stop at the largest 64-bit value, 18446744073709551615
  // bytes, shown as 18446744073.7 GB.
  const LineCase cases[] = {
      {"Receiving objects:  45% (450/1000), 1.20 MiB | 600.00 KiB/s", {U::message("Receiving objects"), U::percentage(46)}},
      {"remote: Counting objects: 100% (10/10), done.", {U::message("Counting objects"), U::percentage(5)}},
      {"Resolving deltas: 100% (500/500), done.", {U::message("Resolving deltas"), U::percentage(100)}},
      {"Compressing objects:  40% (2/5)", {U::message("Compressing objects"), U::percentage(7)}},
      {"Writing objects:  50% (1/2)", {U::message("Writing objects"), U::percentage(50)}},
      {"Updating files:  30% (3/10)", {U::message("Updating files"), U::percentage(93)}},
      {"Checking out files:  50% (5/10)", {U::message("Checking out files"), U::percentage(50)}},
      {"Receiving objects: 300% (3/1)", {}},
      {"Filtering content: 300% (3/1)", {U::message("Filtering content")}},
      {"Filtering content: 100% (3/3), 1.2 MiB | 800 KiB/s", {U::message("Filtering content"), U::percentage(100)}},
      {"Downloading LFS objects:  50% (1/2), 1.5 MB | 500 KB/s",
       {U::message("Downloading LFS objects (1/2)" + dot + "1.5 MB" + dot + "500 KB/s"), U::percentage(50)}},
      {"Downloading LFS objects:  50% (1/2), 1.5 MB",
       {U::message("Downloading LFS objects (1/2)" + dot + "1.5 MB"), U::percentage(50)}},
      {"Uploading LFS objects: 100% (2/2), 999 B", {U::message("Uploading LFS objects (2/2)" + dot + "999 B"), U::percentage(100)}},
      {"Downloading LFS objects:  10% (1/9), 2.5 GB | 0 B/s",
       {U::message("Downloading LFS objects (1/9)" + dot + "2.5 GB"), U::percentage(10)}},
      {"Downloading LFS objects:  10% (1/9), 1023 B", {U::message("Downloading LFS objects (1/9)" + dot + "1 KB"), U::percentage(10)}},
      // Numbers past the range of a double saturate instead of losing the update.
      {"Downloading LFS objects:  50% (1/2), 1" + std::string(400, '0') + " GB",
       {U::message("Downloading LFS objects (1/2)" + dot + "18446744073.7 GB"), U::percentage(50)}},
      {"Uploading LFS objects: 100% (2/2), 1 MB | 1" + std::string(400, '0') + " KB/s",
       {U::message("Uploading LFS objects (2/2)" + dot + "1.0 MB" + dot + "18446744073.7 GB/s"), U::percentage(100)}},
      {"Downloading LFS objects:  10% (1/9), 0." + std::string(400, '0') + "1 GB | 0." + std::string(400, '0') + "1 MB/s",
       {U::message("Downloading LFS objects (1/9)" + dot + "0 B"), U::percentage(10)}},
      {"remote: Total 10 (delta 2), reused 0 (delta 0)", {}},
      {"From origin", {}},
      {"", {}},
  };
  for (const auto& tc : cases) EXPECT_EQ(parse_progress_line(tc.line), tc.expected) << tc.line;
}

TEST(ProgressFormatting, UnitsAndByteCounts) {
  EXPECT_EQ(lfs_unit_multiplier("GB"), 1000000000u);
  EXPECT_EQ(lfs_unit_multiplier("MB"), 1000000u);
  EXPECT_EQ(lfs_unit_multiplier("KB"), 1000u);
  // A unit outside the decimal ones counts as plain bytes, so "KiB" gives 1 and not 1024.
  EXPECT_EQ(lfs_unit_multiplier("KiB"), 1u);
  EXPECT_EQ(lfs_unit_multiplier("B"), 1u);
  EXPECT_EQ(format_byte_count(999), "999 B");
  // Kilobytes are shown without a decimal, megabytes and up with one: 1023 bytes are 1 KB and
  // 1500000 are 1.5 MB.
  EXPECT_EQ(format_byte_count(1023), "1 KB");
  {
    tw2::testing::DecimalCommaLocale comma;
    // Without the comma locale in force the next check would pass for the wrong reason, so the
    // test stops here instead.
    ASSERT_TRUE(comma.active());
    EXPECT_EQ(format_byte_count(1500000), "1.5 MB");  // a point whatever the locale
  }
  EXPECT_EQ(format_byte_count(1500000), "1.5 MB");
  EXPECT_EQ(format_byte_count(2500000000ULL), "2.5 GB");
  EXPECT_EQ(format_byte_count(0), "0 B");
}

TEST(PipeLineSplitter, CarriageReturnsEndLines) {
  std::vector<std::pair<std::string, bool>> got;
  // The flag tells whether a line end was seen. The text left over at finish arrives with false.
  PipeLineSplitter split([&](std::string_view line, bool ended) { got.emplace_back(line, ended); });
  // The "\r\n" pair ends one line and adds no empty line after it. The lone "\r" at the end of
  // this chunk ends "b", and the next chunk starts a new line.
  split.feed("a\r\nb\r");
  // The invalid byte comes out as the three bytes EF BF BD, the UTF-8 form of the replacement
  // character.
  split.feed("c\xFF");
  split.finish();
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{{"a", true}, {"b", true}, {"c\xEF\xBF\xBD", false}}));
}

// An alias that starts with "!" is run by a shell. This gives the runner a real git process whose
// output, exit code and duration the script controls.
GitCommand shell_alias(const GitRunnerHandles& h, const fs::path& dir, std::string script) {
  GitCommand c = new_git_command(h, dir);
  c.args = {"-c", "alias.t=!" + std::move(script), "t"};
  return c;
}

TEST(RunGitWithProgress, RebuildsTextsFromLines) {
  TempDir tmp;
  auto h = new_handles();
  auto channel = std::make_shared<ProgressChannel>(64);
  auto out = run_git_with_progress(
      shell_alias(h, tmp.path(), "printf 'a\\r\\nb\\r\\n\\r\\nc'; printf 'Receiving objects:  50%% (1/2)\\r' >&2"),
      vcs::CancellationToken(), channel);
  ASSERT_TRUE(out) << out.error().display();
  // The text is put together again from lines: carriage returns and the blank line are gone, and
  // no newline follows the last line. The progress line on the other pipe is kept in its text as
  // well as parsed.
  EXPECT_EQ(out->stdout_text, "a\nb\nc");
  EXPECT_EQ(out->stderr_text, "Receiving objects:  50% (1/2)");
  EXPECT_EQ(channel->drain(), (std::vector<ProgressUpdate>{U::message("Receiving objects"), U::percentage(50)}));
}

TEST(RunGitWithProgress, KeepsAllLinesWhenProgressIsFull) {
  TempDir tmp;
  // The channel holds two updates and is not drained during the run, so later updates find it
  // full. They may be dropped, but the process must not stall and its text must stay whole.
  auto channel = std::make_shared<ProgressChannel>(2);
  auto out = run_git_with_progress(
      shell_alias(new_handles(), tmp.path(), "i=0; while [ $i -lt 300 ]; do echo \"Counting objects: 1% ($i/300)\" >&2; i=$((i+1)); done"),
      vcs::CancellationToken(), channel);
  ASSERT_TRUE(out);
  // 300 lines joined by newlines contain 299 of them.
  EXPECT_EQ(std::count(out->stderr_text.begin(), out->stderr_text.end(), '\n'), 299);
  EXPECT_EQ(channel->drain().size(), 2u);
}

TEST(RunGitWithProgress, FailuresAndAcceptedCodes) {
  TempDir tmp;
  auto h = new_handles();
  struct Case {
    std::string script;
    std::string text;
  };
  // The reported text comes from the error output, and from the standard output if the error
  // output had no line. A line of two spaces counts as a line and is kept as it is.
  const Case cases[] = {
      {"echo only-out; exit 1", "only-out"},
      {"printf '  \\n' >&2; exit 1", "  "},
      {"echo out; echo err >&2; exit 1", "err"},
  };
  for (const auto& tc : cases) {
    auto out = run_git_with_progress(shell_alias(h, tmp.path(), tc.script), vcs::CancellationToken(), nullptr);
    ASSERT_FALSE(out);
    const auto* f = out.error().get_if<ve::CommandFailed>();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->exit_code, 1);
    EXPECT_EQ(f->stderr_text, tc.text) << tc.script;
    EXPECT_EQ(f->classification, nullptr);
  }
  auto accepted = run_git_with_progress(git_command_accept_exit_code(shell_alias(h, tmp.path(), "exit 1"), {1}),
                                        vcs::CancellationToken(), nullptr);
  // This runner does not apply the list of accepted codes: exit code 1 is still a failure.
  EXPECT_FALSE(accepted);
}

TEST(RunGitWithProgress, TimeoutAndCancellation) {
  TempDir tmp;
  auto h = new_handles();
  GitCommand slow = shell_alias(h, tmp.path(), "sleep 30");
  slow.timeout = 1s;
  auto start = std::chrono::steady_clock::now();
  auto timed_out = run_git_with_progress(std::move(slow), vcs::CancellationToken(), nullptr);
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().is<ve::Timeout>());
  // The limit lies well under the script's 30 seconds, so the test shows that the child was
  // stopped and not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);

  vcs::CancellationToken token;
  // The run blocks this thread, so the cancellation has to come from another one, after a delay
  // that lets git start.
  std::thread canceller([&] {
    std::this_thread::sleep_for(500ms);
    token.cancel();
  });
  start = std::chrono::steady_clock::now();
  auto cancelled = run_git_with_progress(shell_alias(h, tmp.path(), "sleep 30"), token, nullptr);
  // Joined ahead of the assertions, because destroying a thread that is still joinable ends the
  // program.
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is<ve::Cancelled>());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST(RunGitWithProgress, CallerLineHandlerReplacesParsing) {
  TempDir tmp;
  std::vector<std::string> seen;
  auto channel = std::make_shared<ProgressChannel>(64);
  auto out = run_git_with_progress(
      shell_alias(new_handles(), tmp.path(), "echo 'Writing objects:  50% (1/2)'"), vcs::CancellationToken(), channel,
      [&](std::string_view line, const ProgressSender&) { seen.emplace_back(line); });
  ASSERT_TRUE(out);
  EXPECT_EQ(seen, (std::vector<std::string>{"Writing objects:  50% (1/2)"}));
  EXPECT_TRUE(channel->drain().empty());
}

TEST(ProgressRelay, ScopesMapPercentagesIntoSlices) {
  auto root = std::make_shared<ProgressChannel>(64);
  ProgressRelay relay{vcs::CancellationToken(), root, nullptr};
  ProgressScope scope = open_progress_scope(relay);
  // The two numbers are the start and the width of a slice of the parent's range. Here 50% becomes
  // 0.0 + 0.5 × 0.1, or 5.
  ProgressRelay clone = start_progress_relay(narrow_progress_scope(scope, 0.0F, 0.1F), relay.cancel);
  try_send_progress(clone.sender, U::percentage(50));
  ProgressRelay lfs = start_progress_relay(narrow_progress_scope(scope, 0.1F, 0.8F), relay.cancel);
  // Starting at 0.1 with a width of 0.8, 50% becomes 0.1 + 0.5 × 0.8, or 50. The 10% after it
  // would be 18, which is behind 50, so it is dropped. Messages have no order to keep and pass.
  try_send_progress(lfs.sender, U::percentage(50));
  try_send_progress(lfs.sender, U::percentage(10));  // never backwards
  try_send_progress(lfs.sender, U::message("m"));
  EXPECT_EQ(root->drain(), (std::vector<ProgressUpdate>{U::percentage(5), U::percentage(50), U::message("m")}));
}

// Records percentages in the order it takes them; the first is held up until
// a second offer comes in (or a limit passes), as a slow parent would.
class HoldingSink final : public ProgressSink {
 public:
  bool offer(ProgressUpdate update) override {
    std::unique_lock lock(mutex_);
    ++entered_;
    arrived_.notify_all();
    // Waiting gives up the mutex, so a second offer can enter if the relay lets it through. That
    // one would record its value before the first wakes, giving 50 then 40. When the relay holds
    // the second back, this wait runs its two seconds out and the order is kept.
    if (entered_ == 1) arrived_.wait_for(lock, 2s, [&] { return entered_ > 1; });
    seen_.push_back(update.percent);
    return true;
  }
  std::vector<int> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Returns false if no offer arrives within 30 seconds, so a broken relay fails the test instead
  // of hanging it.
  bool wait_first() {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, 30s, [&] { return entered_ > 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  // Counts offers on entry, not on completion, and is guarded by the mutex like the recorded
  // values.
  int entered_ = 0;
  std::vector<int> seen_;
};

TEST(ProgressRelay, ConcurrentOffersNeverReachTheParentGoingBack) {
  auto parent = std::make_shared<HoldingSink>();
  ProgressRelay root{vcs::CancellationToken(), parent, nullptr};
  ProgressRelay stage = start_progress_relay(open_progress_scope(root), root.cancel);
  std::thread first([&] { try_send_progress(stage.sender, U::percentage(40)); });
  ASSERT_TRUE(parent->wait_first());
  // Starts once the first offer is known to be inside the parent, which makes the 50 the later one
  // without relying on thread timing.
  std::thread second([&] { try_send_progress(stage.sender, U::percentage(50)); });
  first.join();
  second.join();
  EXPECT_EQ(parent->seen(), (std::vector<int>{40, 50}));
}

TEST(ProgressBridge, ForwardsToTheApplicationsChannel) {
  // The context just supplies an executor and is not run, so the updates are read with
  // try_receive, which does not wait.
  asio::io_context io;
  vcs::ProgressChannel channel = vcs::make_progress_channel(io.get_executor());
  vcs::CancellationToken token;
  ProgressRelay relay = progress_relay_from(vcs::ProgressHandle{token, channel.sender, nullptr});
  try_send_progress(relay.sender, U::message("Receiving objects"));
  try_send_progress(relay.sender, U::percentage(42));
  auto first = channel.receiver.try_receive();
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<vcs::progress_updates::Message>(*first));
  EXPECT_EQ(std::get<vcs::progress_updates::Message>(*first).text, "Receiving objects");
  auto second = channel.receiver.try_receive();
  ASSERT_TRUE(second);
  EXPECT_EQ(std::get<vcs::progress_updates::Percent>(*second).value, 42);
  // Cancelling the application's token must show in the relay that was made from it earlier.
  token.cancel();
  EXPECT_TRUE(relay.cancel.is_cancelled());
}

}  // namespace
}  // namespace tw2::git::test
