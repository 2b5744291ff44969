// Test helper: stores contents into the immutable store under a root until
// killed. Usage: vossel-content-crash-writer <root> <seed>
// Prints "ready" once the store is open, "writing <seed> <index>" before
// each content, and only after the flush that follows every few contents
// "stored <hash hex> <tail hex> <size> <content BLAKE3 hex>" for each content
// that flush made durable.

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "crash_content.hpp"
#include "vossel/content/fragment_engine.hpp"
#include "vossel/content/store_target.hpp"
#include "vossel/store/open_store.hpp"

// g++ 12 takes asio's matched frame allocation for a mismatched delete once it
// inlines a coroutine's destroy path: a false positive.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

using namespace vossel;

constexpr storage::Partition kPartition{0xc0, 0xa5, 0x11};
constexpr std::uint64_t kPerFlush = 3;

asio::awaitable<int> write(std::filesystem::path root, std::uint64_t seed) {
  // Named first: g++ 12 mishandles temporaries with destructors inside a co_await.
  store::StoreOptions store_options{root, store::kDefaultTuning, {}};
  auto opened = co_await store::open_local_immutable_store(std::move(store_options));
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().display().c_str());
    co_return 3;
  }
  opened->claim.reset();
  std::shared_ptr<store::ImmutableStorage> storage = opened->store;
  content::FragmentStoreOptions options;
  options.target = std::make_shared<content::ImmutableStoreTarget>(storage, kPartition);
  options.tail[0] = 0x33;
  std::printf("ready\n");
  std::fflush(stdout);
  std::string pending;
  for (std::uint64_t index = 0;; ++index) {
    std::printf("writing %" PRIu64 " %" PRIu64 "\n", seed, index);
    std::fflush(stdout);
    const auto bytes = std::make_shared<const io::Bytes>(content::crash::crash_content(seed, index));
    content::FragmentStoreRequest request;
    request.content = bytes;
    request.length = bytes->size();
    request.options = options;
    auto stored = co_await content::put_content_fragments(std::move(request));
    if (!stored) {
      std::fprintf(stderr, "store: %s\n", stored.error().display().c_str());
      co_return 4;
    }
    pending += "stored " + storage::hex_text(stored->address.hash) + " " + storage::hex_text(stored->address.tail) +
               " " + std::to_string(bytes->size()) + " " + storage::hex_text(storage::content_hash(*bytes)) + "\n";
    if ((index + 1) % kPerFlush != 0) continue;
    auto flushed = co_await storage->flush_store(0, 0);
    if (!flushed) {
      std::fprintf(stderr, "flush: %s\n", flushed.error().display().c_str());
      co_return 5;
    }
    std::fputs(pending.c_str(), stdout);
    std::fflush(stdout);
    pending.clear();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  asio::io_context ctx;
  int rc = 1;
  auto run = [&]() -> asio::awaitable<void> { rc = co_await write(argv[1], std::strtoull(argv[2], nullptr, 10)); };
  asio::co_spawn(ctx, run(), asio::detached);
  ctx.run();
  return rc;
}
