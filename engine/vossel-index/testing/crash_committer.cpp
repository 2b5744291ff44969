// Test helper: grows one group of an index by batches of entries, committing
// after each batch, until killed.
// Usage: vossel-index-crash-committer <store directory> <fan-out threshold> <batch>
// Opens the group as a store open would (rolling a pending level forward),
// then adds serials from the next batch boundary past the highest one found
// and commits; prints "start <first serial>" once and "committed <count>"
// after each commit (serials first..count-1 are then durable).

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "vossel/index/bucket_io.hpp"
#include "vossel/index/group_commit.hpp"
#include "vossel/index/level_files.hpp"

namespace {

using namespace vossel::index;
constexpr std::uint8_t kGroup = 0x42;

vossel::storage::ImmutableStoreEntry entry_for(std::uint32_t serial) {
  vossel::storage::ImmutableStoreEntry e;
  e.address.hash[0] = kGroup;
  e.address.hash[1] = static_cast<std::uint8_t>(serial * 37);
  for (int i = 0; i < 4; ++i) e.address.hash[2 + i] = static_cast<std::uint8_t>(serial >> (8 * i));
  e.data.size_payload = 1;
  return e;
}

asio::awaitable<int> grow(std::filesystem::path store, std::uint64_t threshold, std::uint32_t batch) {
  const auto dir = group_directory(store, kGroup);
  auto level = co_await open_group_level(dir);
  if (!level) co_return 3;
  GroupSettings settings;
  settings.number = kGroup;
  settings.store_directory = store;
  settings.fan_out_threshold = threshold;
  Group group(settings, *level, nullptr);
  std::uint64_t total = 0;
  for (std::uint32_t b = 0; b < group.bucket_count.load(); ++b) {
    BucketSlot& slot = group.slot(b);
    auto hold = co_await slot.lock.lock();
    if (!co_await ensure_bucket_loaded(group, b, slot)) co_return 4;
    for (const auto& item : slot.bucket.table.items) {
      std::uint64_t serial = 0;
      for (int i = 0; i < 4; ++i) serial |= static_cast<std::uint64_t>(item.key_a[2 + i]) << (8 * i);
      total = std::max(total, serial + 1);
    }
  }
  // Buckets are committed one by one, so a kill can leave part of a batch:
  // go on after the highest serial found.
  total = (total + batch - 1) / batch * batch;
  std::printf("start %llu\n", static_cast<unsigned long long>(total));
  std::fflush(stdout);
  for (;;) {
    for (std::uint32_t s = static_cast<std::uint32_t>(total); s < total + batch; ++s) {
      const auto e = entry_for(s);
      const std::uint32_t b = bucket_of(e.address.hash, group.bucket_count.load());
      BucketSlot& slot = group.slot(b);
      auto hold = co_await slot.lock.lock();
      if (!co_await ensure_bucket_loaded(group, b, slot)) co_return 6;
      auto found = find_in_bucket(slot.bucket, e.address, e.partition, vossel::storage::MatchLevel::MatchFull);
      insert_into_bucket(slot.bucket, found.insert_at, e);
      group.set_mark(b, Mark::Dirty);
    }
    auto commit_hold = co_await lock_group_commit(group);
    if (!co_await commit_group(group, false, false)) co_return 7;
    total += batch;
    std::printf("committed %llu\n", static_cast<unsigned long long>(total));
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  asio::io_context ctx;
  int rc = 1;
  auto run = [&]() -> asio::awaitable<void> { rc = co_await grow(argv[1], std::strtoull(argv[2], nullptr, 10),
                                                                  static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10))); };
  asio::co_spawn(ctx, run(), asio::detached);
  ctx.run();
  return rc;
}
