#include "vossel/pack/packfile_read.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <algorithm>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "pack_test_support.hpp"
#include "vossel/pack/packstore_append.hpp"
#include "vossel/testing/memory_cap.hpp"

namespace vossel::pack::test {
namespace {

// True when `message` is the whole text of `error` or the exact context of
// one of its frames.
bool names(const storage::StoreError& error, std::string_view message) {
  if (error.display() == message) return true;
  for (const auto& frame : error.trace().locations)
    if (frame.context && *frame.context == message) return true;
  return false;
}

TEST(PackfileRead, SizeZeroNeedsNoPackfile) {
  auto packstore = new_packstore(std::nullopt);
  auto bytes = run_await(read_packfile_payload(packstore, 0, 0, 0));
  ASSERT_TRUE(bytes);
  EXPECT_TRUE((*bytes)->empty());
  auto owned = run_await(read_packfile_payload_owned(packstore, 0, 0, 0));
  ASSERT_TRUE(owned);
  EXPECT_TRUE(owned->empty());
  auto placed = run_await(read_packfile_payload_into(packstore, 0, 0, {}));
  ASSERT_TRUE(placed);
  EXPECT_EQ(*placed, 0u);
  EXPECT_TRUE(packstore->packfiles.empty());
}

TEST(PackfileRead, BadLocationsGiveTheirErrors) {
  TempDir tmp;
  auto on_disk = new_packstore(tmp.path());
  auto in_memory = new_packstore(std::nullopt);
  for (auto& packstore : {on_disk, in_memory}) ASSERT_TRUE(run_await(append_payload(packstore, bytes_of("0123456789"))));
  struct Case {
    bool disk;
    std::uint32_t pack_file, pack_offset, size;
    const char* message;                 // nullptr: succeeds
    const char* into_message = nullptr;  // the caller's-memory form; nullptr: `message`
  } cases[] = {
      {false, 0, 0, 1, "Invalid packfile"},
      {false, 2, 0, 1, "Invalid packfile"},  // one past the number of packfiles
      {false, 1, 6, 4, nullptr},             // up to exactly the end
      {false, 1, 6, 5, "Failed reading from packstore buffer, boundary violation"},
      {false, 1, 0xFFFFFFFFu, 0xFFFFFFFFu, "Failed reading from packstore buffer, boundary violation"},
      {true, 2, 0, 1, "Invalid packfile"},
      {true, 1, 6, 4, nullptr},
      {true, 1, 6, 5, "Failed reading from packstore file", "Failed reading from packstore file into caller buffer"},
  };
  // The shared, the owned and the caller's-memory form read the same bytes
  // and fail alike, save the caller's-memory form naming its target.
  for (const Case& c : cases) {
    auto packstore = c.disk ? on_disk : in_memory;
    auto shared = run_await(read_packfile_payload(packstore, c.pack_file, c.pack_offset, c.size));
    auto owned = run_await(read_packfile_payload_owned(packstore, c.pack_file, c.pack_offset, c.size));
    io::Bytes memory(std::min<std::uint32_t>(c.size, 16) + 2, 0xEE);
    const std::span<std::uint8_t> into(memory.data() + 1, memory.size() - 2);
    // A range larger than any memory given cannot be asked for in this form.
    std::optional<PackResult<std::size_t>> placed;
    if (c.size <= into.size())
      placed = run_await(read_packfile_payload_into(packstore, c.pack_file, c.pack_offset, into.first(c.size)));
    if (c.message == nullptr) {
      ASSERT_TRUE(shared) << shared.error().display();
      ASSERT_TRUE(owned) << owned.error().display();
      ASSERT_TRUE(placed && *placed) << (placed ? placed->error().display() : "not asked");
      EXPECT_EQ(text_of(*shared), "6789");
      EXPECT_EQ(std::string(owned->begin(), owned->end()), "6789");
      EXPECT_EQ(**placed, 4u);
      EXPECT_EQ(std::string(memory.begin(), memory.end()), "\xEE" "6789" "\xEE");  // nothing outside the span
    } else {
      ASSERT_FALSE(shared) << c.pack_file << "/" << c.pack_offset << "/" << c.size;
      ASSERT_FALSE(owned) << c.pack_file << "/" << c.pack_offset << "/" << c.size;
      EXPECT_TRUE(names(shared.error(), c.message)) << shared.error().display();
      EXPECT_TRUE(names(owned.error(), c.message)) << owned.error().display();
      if (placed) {
        ASSERT_FALSE(*placed) << c.pack_file << "/" << c.pack_offset << "/" << c.size;
        EXPECT_TRUE(names(placed->error(), c.into_message ? c.into_message : c.message)) << placed->error().display();
      }
    }
  }
}

// A damaged index entry may name a length of gigabytes in a small packfile:
// the read fails without a buffer of that length being made.
TEST(PackfileRead, RangePastTheFileAllocatesNothing) {
  TempDir tmp;
  auto packstore = new_packstore(tmp.path());
  ASSERT_TRUE(run_await(append_payload(packstore, bytes_of("0123456789"))));
  struct Case {
    std::uint32_t pack_offset, size;
  } cases[] = {{0, 0xFFFFFF00u}, {6, 0xF0000000u}, {11, 0x80000000u}};
  for (const Case& c : cases) {
    EXPECT_TRUE(vossel::testing::holds_within_extra_memory(512ull << 20, [&] {
      auto shared = run_await(read_packfile_payload(packstore, 1, c.pack_offset, c.size));
      auto owned = run_await(read_packfile_payload_owned(packstore, 1, c.pack_offset, c.size));
      return !shared && !owned && names(shared.error(), "Failed reading from packstore file") &&
             names(owned.error(), "Failed reading from packstore file");
    })) << c.pack_offset << "/" << c.size;
  }
  // The packfile still serves what it holds.
  auto whole = run_await(read_packfile_payload(packstore, 1, 0, 10));
  ASSERT_TRUE(whole) << whole.error().display();
  EXPECT_EQ(text_of(*whole), "0123456789");
}

TEST(PackfileRead, MisplacedRecordIsReported) {
  auto packstore = new_packstore(std::nullopt);
  ASSERT_TRUE(run_await(append_payload(packstore, bytes_of("x"))));
  packstore->packfiles[0]->id = 5;
  auto bytes = run_await(read_packfile_payload(packstore, 1, 0, 1));
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().display(), "Packfile ID mismatch index");
}

TEST(PackfileRead, LoadsAnUnloadedPackstore) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "pack");
  write_file(tmp.path() / "pack" / "2", "abcdef");
  auto packstore = new_packstore(tmp.path());
  auto bytes = run_await(read_packfile_payload(packstore, 2, 2, 3));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(text_of(*bytes), "cde");
}

// A read into the caller's memory that is cancelled while its file read is
// queued waits for that read: the caller may free the memory once it returns.
TEST(PackfileRead, CancelledReadIntoCallerMemoryWaitsForTheFileRead) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "pack");
  // The payload runs past the end of the file, so the part the page cache
  // lacks is read on the I/O pool (and fails there).
  write_file(tmp.path() / "pack" / "2", "abcdef");
  auto packstore = new_packstore(tmp.path());
  ASSERT_TRUE(run_await(read_packfile_payload(packstore, 2, 0, 1)));
  std::vector<std::uint8_t> into(6);
  std::optional<PackResult<std::size_t>> read;
  asio::io_context ctx;
  // The slot stays bound to the signal until the read resumes in ctx.run(), so
  // the signal outlives the pool hold's block.
  asio::cancellation_signal signal;
  {
    IoPoolHold hold;
    auto reading = [](std::shared_ptr<Packstore> ps, std::span<std::uint8_t> to,
                      std::optional<PackResult<std::size_t>>& out) -> asio::awaitable<void> {
      co_await asio::this_coro::throw_if_cancelled(false);
      out.emplace(co_await read_packfile_payload_into(std::move(ps), 2, 4, to));
    };
    asio::co_spawn(ctx, reading(packstore, into, read), asio::bind_cancellation_slot(signal.slot(), asio::detached));
    poll_until_a_job_queues(ctx);
    signal.emit(asio::cancellation_type::terminal);
    ctx.restart();
    ctx.poll();
    EXPECT_FALSE(read) << "returned while its file read was still queued";
  }
  ctx.restart();
  ctx.run();
  ASSERT_TRUE(read);
  ASSERT_FALSE(*read);
  EXPECT_TRUE(names(read->error(), "Failed reading from packstore file into caller buffer")) << read->error().display();
}

}  // namespace
}  // namespace vossel::pack::test
