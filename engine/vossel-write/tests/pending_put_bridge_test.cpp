/*
 * Checks the link between the read side's table of pending puts and the write side's in-flight
 * registry: a put registered with insert_inflight_put must hold back wait_for_put until its lease
 * is released. Both waits run on one io_context in the test's own thread. The order of poll,
 * release and run_for therefore decides what each wait can have seen.
 */
#include "vossel/write/pending_put_bridge.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "vossel/read/pending_puts.hpp"
#include "vossel/write/inflight_puts.hpp"

namespace vossel::write {
namespace {

// A read that finds the fragment's put in flight waits for the put to end;
// one that finds none answers at once; a finished put moves the generation.
TEST(PendingPutBridgeTest, ReadsWaitForThePutInFlight) {
  install_pending_put_bridge();
  auto table = read::installed_pending_put_table();
  ASSERT_NE(table, nullptr);

  const int store_identity = 0;
  const auto* store = reinterpret_cast<const store::ImmutableStorage*>(&store_identity);
  storage::Partition partition{};
  partition[0] = 7;
  storage::Address address{};
  address.hash[0] = 0x42;
  address.hash[5] = 1;
  const auto generation_before = table->write_generation(address.hash);

  auto inserted = insert_inflight_put(store, partition, address);
  auto* lease = std::get_if<InflightLease>(&inserted);
  ASSERT_NE(lease, nullptr);

  asio::io_context io;
  std::optional<bool> waited;
  std::optional<bool> other;
  auto wait = [&]() -> asio::awaitable<void> { waited = co_await table->wait_for_put(store, partition, address); };
  // Differs from the address in flight in one hash byte, 2 instead of 1, and keeps the first byte
  // 0x42, so matching on the leading byte alone would make this read wait too.
  storage::Address absent = address;
  absent.hash[5] = 2;
  auto none = [&]() -> asio::awaitable<void> { other = co_await table->wait_for_put(store, partition, absent); };
  asio::co_spawn(io, wait(), asio::detached);
  asio::co_spawn(io, none(), asio::detached);
  io.poll();
  EXPECT_FALSE(waited.has_value()) << "the read must wait while the put is in flight";
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(*other);

  lease->release();
  // A context that has run out of work stays stopped, and run_for would then return at once
  // without resuming the waiting read.
  io.restart();
  io.run_for(std::chrono::seconds(30));
  ASSERT_TRUE(waited.has_value());
  EXPECT_TRUE(*waited);
  EXPECT_GT(table->write_generation(address.hash), generation_before);
}

}  // namespace
}  // namespace vossel::write
