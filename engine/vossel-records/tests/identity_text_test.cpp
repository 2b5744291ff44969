/*
 * Runs the identity reader on a free mutex, on a null context and on a mutex that is already held.
 * The contended case drives its own event loop step by step, so it can look at the reader while it
 * waits.
 */
#include "vossel/records/identity_text.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "records_test_support.hpp"

namespace vossel::records {
namespace {

using stand_in::CallIdentityContext;

TEST(CloneLockedInterfaceString, CopiesTheIdentity) {
  struct Case {
    std::string identity;
  };
  // The empty text must come back as an empty string, not as nullopt; the last case holds a letter
  // that takes two bytes in UTF-8.
  const Case cases[] = {{"ada@example.com"}, {""}, {std::string("na\xC3\xAFve")}};
  for (const Case& c : cases) {
    auto context = std::make_shared<CallIdentityContext>();
    context->identity = c.identity;
    const std::optional<std::string> copy = test::run_await(clone_locked_interface_string(context));
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(*copy, c.identity);
    EXPECT_FALSE(context->identity_lock.is_locked());
    EXPECT_EQ(context->identity, c.identity);
  }
  EXPECT_EQ(test::run_await(clone_locked_interface_string(nullptr)), std::string());
}

TEST(CloneLockedInterfaceString, WaitsForTheHolderWithoutBlockingTheThread) {
  auto context = std::make_shared<CallIdentityContext>();
  context->identity = "before";
  asio::io_context ctx;
  std::optional<storage::AsyncMutex::Guard> held = context->identity_lock.try_lock();
  ASSERT_TRUE(held.has_value());
  auto future = asio::co_spawn(ctx, clone_locked_interface_string(context), asio::use_future);
  // The reader is parked on the mutex; the same thread keeps running others.
  ctx.poll();
  EXPECT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // Changed while the test holds the mutex; getting "after" shows that the copy is taken after the
  // wait, not before.
  context->identity = "after";
  held.reset();
  ctx.run();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(future.get(), std::optional<std::string>("after"));
}

}  // namespace
}  // namespace vossel::records
