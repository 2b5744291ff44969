// Appends payloads to a packstore until killed. After each payload is synced
// it prints "seed pack_file pack_offset size" on standard output, so the
// killing test knows which payloads were reported durable.
//
//   vossel-pack-crash-appender <folder> <first seed> <seal threshold>

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "vossel/pack/packfile_sync.hpp"
#include "vossel/pack/packstore_append.hpp"

namespace {

vossel::io::SharedBytes payload_for(unsigned seed) {
  const std::size_t size = 1 + (seed * 7919u) % 3000u;
  vossel::io::Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i * 31 + seed * 17) & 0xFF);
  return std::make_shared<const vossel::io::Bytes>(std::move(out));
}

asio::awaitable<void> append_forever(std::string folder, unsigned seed, std::uint64_t threshold, int& status) {
  auto packstore = vossel::pack::new_packstore(folder, nullptr, threshold);
  for (;; ++seed) {
    auto location = co_await vossel::pack::append_payload(packstore, payload_for(seed));
    if (!location) break;
    auto synced = co_await vossel::pack::sync_packfiles(packstore);
    if (!synced) break;
    char line[96];
    const int n = std::snprintf(line, sizeof line, "%u %u %u %zu\n", seed, location->pack_file, location->pack_offset,
                                payload_for(seed)->size());
    if (::write(STDOUT_FILENO, line, static_cast<std::size_t>(n)) != n) break;
  }
  status = 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  asio::io_context ctx;
  int status = 0;
  asio::co_spawn(ctx, append_forever(argv[1], static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)),
                                     std::strtoull(argv[3], nullptr, 10), status),
                 asio::detached);
  ctx.run();
  return status;
}
