// Moving fragments to and from the loopback host over the QUIC storage
// transport against the same over the gRPC storage, with the same host, the
// same stores and the same concurrency.
//
//   quic_storage_bench [--size_mib N] (default 256; 1024 for the full size)
//
// Prints MiB/s for each side and direction and the ratio gRPC time / QUIC
// time (above 1: QUIC is faster); then curl uploading and downloading the
// same bytes over HTTPS to and from the host's plain HTTPS server, and the
// ratio QUIC time / curl time (the target: at most 1.5).

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>

#include "bench_support.hpp"
#include "vossel/base/runtime.hpp"
#include "vossel/grpc/channel.hpp"
#include "vossel/grpc/storage_client.hpp"
#include "vossel/host/host_process.hpp"
#include "vossel/quic/quic_storage_service.hpp"
#include "vossel/quic/tls_settings.hpp"
#include "vossel/testing/await.hpp"

namespace {

using namespace vossel;
using vossel::testing::run_await;
constexpr std::size_t kFragment = 256 * 1024 - 1024;
constexpr std::size_t kInFlight = 32;

storage::Address address_of(std::size_t i) {
  storage::Address a;
  for (std::size_t b = 0; b < 8; ++b) a.hash[b] = static_cast<std::uint8_t>(i >> (8 * b));
  a.hash[31] = 0x5b;
  return a;
}

// Runs `count` operations with at most kInFlight at once; false on the first failure.
template <class Op>
bool run_all(std::size_t count, Op op) {
  auto ex = base::net_runtime_handle().executor();
  std::size_t next = 0;
  std::vector<std::future<bool>> flight;
  bool ok = true;
  while (next < count || !flight.empty()) {
    while (next < count && flight.size() < kInFlight) flight.push_back(asio::co_spawn(ex, op(next++), asio::use_future));
    ok = flight.front().get() && ok;
    flight.erase(flight.begin());
  }
  return ok;
}

struct Timing {
  double up = 0, down = 0;
};

Timing move_fragments(const std::shared_ptr<transport::StorageTransport>& t, transport::SessionId s, std::size_t count,
                      const transport::Payload& payload) {
  Timing out;
  const storage::Fragment header{0, static_cast<std::uint32_t>(kFragment), kFragment};
  auto start = std::chrono::steady_clock::now();
  const bool up = run_all(count, [&](std::size_t i) -> asio::awaitable<bool> {
    const auto where = address_of(i);
    auto r = co_await t->put(s, where, header, payload);
    co_return r.has_value();
  });
  out.up = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  start = std::chrono::steady_clock::now();
  const bool down = run_all(count, [&](std::size_t i) -> asio::awaitable<bool> {
    const auto where = address_of(i);
    auto r = co_await t->get(s, where);
    co_return r.has_value() && r->payload->size() == kFragment;
  });
  out.down = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!up || !down) std::fprintf(stderr, "transfer failed (up %d, down %d)\n", up, down);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = bench::take_size_mib(argc, argv, 256);
  const std::size_t count = mib * 1024 * 1024 / kFragment;
  const auto work = bench::make_work_dir("vossel-quic-storage-bench");
  if (work.empty()) return 1;
  bench::print_machine_load("before");
  auto payload = std::make_shared<const std::vector<std::uint8_t>>(bench::make_random_input(kFragment));
  std::printf("%zu fragments of %zu bytes (%zu MiB), %zu in flight\n", count, kFragment, mib, kInFlight);

  Timing quic_t, grpc_t;
  {
    vossel::host::HostProcess host(VOSSEL_HOST_PROGRAM, work / "quic");
    quic::set_quic_extra_ca_file(host.ca_file());
    quic::QuicStorageOptions options;
    options.storage_address = host.quic_url(true);
    auto client = run_await(quic::connect_quic_storage_service(options));
    if (!client) return std::fprintf(stderr, "QUIC connect: %s\n", client.error().display().c_str()), 1;
    auto s = run_await((*client)->open_session(storage::Id16{1}, "bench"));
    if (!s) return 1;
    quic_t = move_fragments(*client, *s, count, payload);
    run_await((*client)->terminate());
  }
  {
    vossel::host::HostProcess host(VOSSEL_HOST_PROGRAM, work / "grpc");
    grpc::set_grpc_extra_ca_file(host.ca_file());
    auto client = run_await(grpc::connect_grpc_storage_client({host.grpcs_url(), "bench", "storage", false, {}, true, {}}));
    if (!client) return 1;
    auto s = run_await((*client)->open_session(storage::Id16{1}, "bench"));
    if (!s) return 1;
    grpc_t = move_fragments(*client, *s, count, payload);
  }
  auto rate = [&](double seconds) { return static_cast<double>(mib) / seconds; };
  std::printf("QUIC upload   %8.1f MiB/s   download %8.1f MiB/s\n", rate(quic_t.up), rate(quic_t.down));
  std::printf("gRPC upload   %8.1f MiB/s   download %8.1f MiB/s\n", rate(grpc_t.up), rate(grpc_t.down));
  std::printf("ratio gRPC/QUIC time: upload %.2f, download %.2f\n", grpc_t.up / quic_t.up, grpc_t.down / quic_t.down);
  // curl against the host's HTTPS server: one upload and one download of
  // the same number of bytes, the file read from (and written to) disk.
  {
    vossel::host::HostProcess host(VOSSEL_HOST_PROGRAM, work / "https");
    const std::uint64_t bytes = static_cast<std::uint64_t>(count) * kFragment;
    const auto file = work / "blob.bin";
    {
      std::ofstream out(file, std::ios::binary);
      for (std::size_t i = 0; i < count; ++i)
        out.write(reinterpret_cast<const char*>(payload->data()), static_cast<std::streamsize>(payload->size()));
    }
    const std::string base = "https://127.0.0.1:" + std::to_string(host.port()) + "/_bench/blob";
    const std::string curl = "curl -sS -o /dev/null --cacert '" + host.ca_file() + "' ";
    auto timed = [](const std::string& command) {
      const auto start = std::chrono::steady_clock::now();
      const int rc = std::system(command.c_str());
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (rc != 0) std::fprintf(stderr, "failed (%d): %s\n", rc, command.c_str());
      return seconds;
    };
    const double up = timed(curl + "-T '" + file.string() + "' '" + base + "'");
    const double down = timed(curl + "'" + base + "?size=" + std::to_string(bytes) + "'");
    std::printf("curl upload   %8.1f MiB/s   download %8.1f MiB/s\n", rate(up), rate(down));
    std::printf("ratio QUIC/curl time: upload %.2f, download %.2f\n", quic_t.up / up, quic_t.down / down);
  }
  bench::print_machine_load("after");
  std::filesystem::remove_all(work);
  return 0;
}
