// Increments one key of the mutable store under <root> N times through
// compare-and-swap loops, flushing after each increment so that the store's
// lock file passes to other processes. Exit code 0 on success.
//
//   vossel-mutable-cas-child <root> <increments> <retain 0|1>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "cas_counter.hpp"
#include "vossel/mutable_store/local_mutable_store.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace {

using namespace vossel::mutable_store;

using cas_counter::run;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  MutableStoreOptions options;
  options.root = argv[1];
  options.retain = std::string(argv[3]) == "1";
  options.write_back_delay_seconds = 0;
  const long increments = std::atol(argv[2]);
  auto opened = run(open_local_mutable_store(options));
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().display().c_str());
    return 3;
  }
  auto store = opened->store;
  opened->hold.reset();  // let the other processes in between increments
  Key32 key{};
  key[0] = 0x5a;
  key[1] = 0x77;
  const Partition16 partition{};
  Value32 seen{};
  for (long i = 0; i < increments; ++i) {
    for (;;) {
      const Value32 wanted = cas_counter::increment(seen);
      auto before = run(store->compare_and_swap(partition, key, seen, wanted, 1));
      if (!before) {
        std::fprintf(stderr, "cas: %s\n", before.error().display().c_str());
        return 4;
      }
      if (*before == seen) {
        seen = wanted;
        break;
      }
      seen = *before;  // another process got there first
    }
    auto flushed = run(store->flush(false, false));
    if (!flushed) {
      std::fprintf(stderr, "flush: %s\n", flushed.error().display().c_str());
      return 5;
    }
  }
  return 0;
}
