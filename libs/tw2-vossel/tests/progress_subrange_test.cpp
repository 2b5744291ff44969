/*
 * Checks that a step which owns part of a larger progress range has its percentages rescaled into
 * that part before they reach the root channel. The holder carries the outer scope and the current
 * cancel token, and a restart replaces that token. Holder and step are gone before io.run() does
 * the queued work, and only then is the root drained.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "tw2/vossel/progress_subrange.hpp"

namespace tw2::vossel {
namespace {

namespace pu = vcs::progress_updates;

// Keeps percentages and cancelable changes in order of arrival and ignores other kinds.
std::vector<std::string> drain_updates(vcs::ProgressReceiver& receiver) {
  std::vector<std::string> out;
  while (auto update = receiver.try_receive()) {
    if (const auto* p = std::get_if<pu::Percent>(&*update)) out.push_back(std::to_string(p->value));
    if (const auto* c = std::get_if<pu::Cancelable>(&*update)) out.push_back(c->value ? "cancelable" : "fixed");
  }
  return out;
}

TEST(ProgressSubrange, CommitStepReportsIntoTheFirstSixTenths) {
  asio::io_context io;
  vcs::ProgressChannel root = vcs::make_progress_channel(io.get_executor());
  {
    SubmitProgressHolder holder{std::nullopt, vcs::open_progress_scope({vcs::CancellationToken(), root.sender, nullptr}),
                                io.get_executor()};
    const vcs::ProgressHandle step = open_progress_subrange(holder, false, 0.0, 0.6);
    // Without a restart no token is put into a holder that had none.
    EXPECT_FALSE(holder.relay_cancel.has_value());
    vcs::try_send_progress(step.sender, pu::Percent{50});
    vcs::try_send_progress(step.sender, pu::Percent{100});
  }
  io.run();
  // The step's 50 becomes 0 + 50 * 0.6 = 30, and its 100 ends at 60.
  EXPECT_EQ(drain_updates(root.receiver), (std::vector<std::string>{"30", "60"}));
}

TEST(ProgressSubrange, RestartResetsAndKeepsTheFreshToken) {
  asio::io_context io;
  vcs::ProgressChannel root = vcs::make_progress_channel(io.get_executor());
  {
    SubmitProgressHolder holder{vcs::CancellationToken(),
                                vcs::open_progress_scope({vcs::CancellationToken(), root.sender, nullptr}),
                                io.get_executor()};
    // Copied first, because the restart puts a new token in the holder.
    const vcs::CancellationToken earlier = *holder.relay_cancel;
    const vcs::ProgressHandle step = open_progress_subrange(holder, true, 0.6, 1.0);
    ASSERT_TRUE(holder.relay_cancel.has_value());
    EXPECT_FALSE(holder.relay_cancel->is_cancelled());
    // Cancelling through the holder must reach the step, as both share the new token, and must
    // leave the earlier one alone.
    holder.relay_cancel->cancel();
    EXPECT_TRUE(step.cancel.is_cancelled()) << "the holder keeps the new relay's token";
    EXPECT_FALSE(earlier.is_cancelled());
    vcs::try_send_progress(step.sender, pu::Percent{50});
  }
  io.run();
  // The restart announces itself as cancelable first. Then 50 becomes 60 + 50 * 0.4 = 80, which
  // arrives although the step was cancelled before.
  EXPECT_EQ(drain_updates(root.receiver), (std::vector<std::string>{"cancelable", "80"}));
}

}  // namespace
}  // namespace tw2::vossel
