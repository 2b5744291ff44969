// Pushing a tree of 1 MiB files (half random, half text) to the loopback
// host over the gRPC storage streams and the revision service, and cloning
// it back, against `git push` and `git clone` with git-lfs to and from two
// remotes: a file:// one (git-lfs's standalone file transfer, which links
// each object into the remote and moves no byte) and tools/git-http-host
// over HTTPS (plain HTTP with --clear, as the engine's side), where git-lfs
// sends every object through its batch API as a host would take it. Then
// the bytes each side sends for a second push after a one-byte change in one file.
//
//   grpc_push_bench [--files=N (64; the full size is 1024)] [--rounds=N]
//                   [--engine-only (the engine's pushes and clones alone, for a profiler)]
//                   [--clear (gRPC in the clear instead of TLS, to see what TLS costs; git's
//                    HTTP remote is then plain HTTP too)]
//                   [--host=PATH (another vossel-host program, to compare two builds)]
//                   [--stored-form (fragments as a commit stores them: zstd where it saves, as
//                    the engine's write path compresses; the clone then decompresses them)]
//
// Ratios above 1 mean the engine is slower. The engine side's CPU is this
// process's only; git's is that of its processes (`git http-backend` of the
// HTTP remote included). The host's CPU during the engine's push and clone is
// shown apart (it stands for the server), and so is the git host's during
// git's HTTP side (its threads run in this process).
// Content addresses are made with the tree, as a commit makes them (git-lfs
// hashes its objects at `git add`), so neither timed push hashes.

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <deque>
#include <future>

#include "blake3.h"

#include "bench_support.hpp"
#include "tw2/tools/git_http_host.hpp"
#include "tw2/tools/test_ca.hpp"
#include "vossel/base/runtime.hpp"
#include "vossel/grpc/channel.hpp"
#include "vossel/grpc/repository_client.hpp"
#include "vossel/grpc/revision_client.hpp"
#include "vossel/grpc/storage_client.hpp"
#include "vossel/host/host_process.hpp"
#include "vossel/storage/compression.hpp"
#include "vossel/testing/await.hpp"

namespace fs = std::filesystem;
using namespace vossel;
using vossel::testing::run_await;

namespace {

constexpr std::size_t kFragment = 262144;  // the largest payload of one fragment
// Puts under way at once: their payloads (64 MiB) are what a push holds in
// memory, as an uploader with a memory budget would (unbounded, every payload
// of the tree was a fresh allocation, and its page faults cost more than the
// copies).
constexpr std::size_t kPutsInFlight = 256;

// A slice in the form a commit stored it: compressed, or (none) as it is.
struct StoredSlice {
  storage::Fragment header;
  std::optional<std::vector<std::uint8_t>> compressed;
};

struct File {
  std::string name;
  std::vector<std::uint8_t> bytes;
  std::vector<storage::Address> slices;  // one per fragment-sized slice
  std::vector<StoredSlice> stored;       // one per slice
};

bool g_stored_form = false;  // --stored-form

// The fragment address of one slice of a file: its BLAKE3 hash, as the
// engine's content addressing gives it.
storage::Address slice_address(std::span<const std::uint8_t> slice) {
  storage::Address a;
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, slice.data(), slice.size());
  blake3_hasher_finalize(&hasher, a.hash.data(), a.hash.size());
  return a;
}

// The addresses are the commit's work (as git-lfs hashes its objects when
// they are added), so neither side's push or clone pays for them.
// The stored form is the commit's work too.
void address_slices(File& f) {
  f.slices.clear();
  f.stored.clear();
  for (std::size_t at = 0; at < f.bytes.size(); at += kFragment) {
    const auto slice = std::span(f.bytes).subspan(at, std::min(kFragment, f.bytes.size() - at));
    f.slices.push_back(slice_address(slice));
    StoredSlice stored{storage::Fragment{0, static_cast<std::uint32_t>(slice.size()), slice.size()}, std::nullopt};
    if (g_stored_form) {
      std::vector<std::uint8_t> out;
      auto header = storage::compress_fragment_into(stored.header, std::as_bytes(slice),
                                                    storage::CompressionMode::NotSpecified, out);
      if (header) stored = StoredSlice{*header, std::move(out)};
    }
    f.stored.push_back(std::move(stored));
  }
}

std::vector<File> make_tree(int files) {
  std::vector<File> tree;
  for (int i = 0; i < files; ++i) {
    auto bytes = i % 2 == 0 ? bench::make_random_input(bench::kMiB) : bench::make_text_input(bench::kMiB);
    // Every fragment-sized slice differs: the inputs are the same bytes for
    // every call, and slices shared by all files would be pushed once (merged
    // in flight) where git-lfs stores every file.
    for (std::size_t at = 0; at < bytes.size(); at += kFragment) {
      bytes[at] = static_cast<std::uint8_t>(i);
      bytes[at + 1] = static_cast<std::uint8_t>(i >> 8);
    }
    tree.push_back(File{"f" + std::to_string(i) + (i % 2 == 0 ? ".bin" : ".txt"), std::move(bytes), {}, {}});
    address_slices(tree.back());
  }
  return tree;
}

// Coroutines take their inputs as parameters: a capturing lambda's captures
// would be gone before its coroutine ran.
asio::awaitable<bool> put_slice(transport::StorageTransport* storage, transport::SessionId session,
                                storage::Address address, storage::Fragment header, transport::Payload payload) {
  auto r = co_await storage->put(session, address, header, payload);
  co_return r.has_value();
}

asio::awaitable<bool> fetch_file(transport::StorageTransport* storage, transport::SessionId session, const File* f,
                                 fs::path path) {
  // The file's size is known from its tree entry, as a clone knows it.
  std::vector<std::uint8_t> out;
  out.reserve(f->bytes.size());
  for (const storage::Address& address : f->slices) {
    auto got = co_await storage->get(session, address);
    if (!got) co_return false;
    if (!storage::is_compressed(got->header)) {
      out.insert(out.end(), got->payload->begin(), got->payload->end());
      continue;
    }
    const std::size_t at = out.size();
    out.resize(at + got->header.size_content);
    if (!storage::decompress_fragment_into(got->header, std::as_bytes(std::span(*got->payload)),
                                           std::as_writable_bytes(std::span(out).subspan(at))))
      co_return false;
  }
  co_return bench::write_whole_file(path, out);
}

// Pushes the slices the server does not hold yet (asked with one query) and
// a revision; gives the payload bytes sent. With `phases`, prints when the
// query was answered and when the last slice was stored.
std::optional<std::size_t> vossel_push(transport::StorageTransport& storage, transport::SessionId session,
                                       grpc::RevisionServiceClient& revisions, const storage::Id16& branch,
                                       const std::vector<File>& tree, std::uint8_t revision_byte,
                                       bool phases = false) {
  std::vector<storage::Address> addresses;
  std::vector<std::span<const std::uint8_t>> slices;  // as stored
  std::vector<storage::Fragment> headers;
  for (const auto& f : tree)
    for (std::size_t k = 0, at = 0; k < f.slices.size(); ++k, at += kFragment) {
      const auto& stored = f.stored[k];
      slices.push_back(stored.compressed ? std::span<const std::uint8_t>(*stored.compressed)
                                         : std::span(f.bytes).subspan(at, std::min(kFragment, f.bytes.size() - at)));
      headers.push_back(stored.header);
      addresses.push_back(f.slices[k]);
    }
  const auto start = std::chrono::steady_clock::now();
  auto known = run_await(storage.query(session, addresses));
  if (!known) return std::nullopt;
  const auto queried = std::chrono::steady_clock::now();
  std::deque<std::future<bool>> puts;
  std::size_t sent = 0;
  auto executor = base::net_runtime_handle().executor();
  for (std::size_t i = 0; i < slices.size(); ++i) {
    // 0: the server holds it already.
    if (i < known->size() && (*known)[i] == 0) continue;
    if (puts.size() >= kPutsInFlight) {
      if (!puts.front().get()) return std::nullopt;
      puts.pop_front();
    }
    auto payload = std::make_shared<const std::vector<std::uint8_t>>(slices[i].begin(), slices[i].end());
    sent += payload->size();
    puts.push_back(asio::co_spawn(executor, put_slice(&storage, session, addresses[i], headers[i], payload),
                                  asio::use_future));
  }
  for (auto& p : puts)
    if (!p.get()) return std::nullopt;
  const auto stored = std::chrono::steady_clock::now();
  storage::Hash32 revision{};
  revision.fill(revision_byte);
  if (!run_await(revisions.branch_push(branch, revision, false, false))) return std::nullopt;
  if (phases) {
    const auto since = [&](auto at) { return std::chrono::duration<double>(at - start).count(); };
    std::printf("  queried after %.3f s, stored after %.3f s, branch moved after %.3f s\n", since(queried),
                since(stored), since(std::chrono::steady_clock::now()));
  }
  return sent;
}

bool vossel_clone(transport::StorageTransport& storage, transport::SessionId session, const std::vector<File>& tree,
                  const fs::path& into) {
  auto executor = base::net_runtime_handle().executor();
  std::vector<std::future<bool>> files;
  for (const auto& f : tree) {
    files.push_back(asio::co_spawn(executor, fetch_file(&storage, session, &f, into / f.name), asio::use_future));
  }
  bool ok = true;
  for (auto& f : files) ok = f.get() && ok;
  return ok;
}

std::uint64_t folder_bytes(const fs::path& folder) {
  std::uint64_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(folder, ec))
    if (e.is_regular_file(ec)) n += e.file_size(ec);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int files = std::stoi(bench::take_flag(argc, argv, "files").value_or("64"));
  const bool engine_only = bench::take_switch(argc, argv, "engine-only");
  const bool clear = bench::take_switch(argc, argv, "clear");
  g_stored_form = bench::take_switch(argc, argv, "stored-form");
  const std::string host_program = bench::take_flag(argc, argv, "host").value_or(VOSSEL_HOST_PROGRAM);
  const int rounds = bench::take_rounds(argc, argv);
  const fs::path work = bench::make_work_dir("vossel-grpc-push-bench");
  if (work.empty()) return 1;
  bench::use_git_lfs_config(work);
  // git and git-lfs trust the git host's certificate through this variable,
  // which wins over any configuration (and is often set to the system's CAs).
  const auto git_host_certificates = tw2::tools::write_test_certificates(work / "git-host-ca", "bench git host CA");
  ::setenv("GIT_SSL_CAINFO", git_host_certificates.ca_file.c_str(), 1);
  const char* http_name = clear ? "http" : "https";

  const auto tree = make_tree(files);
  std::uint64_t stored_bytes = 0;
  for (const auto& f : tree)
    for (std::size_t k = 0; k < f.stored.size(); ++k) stored_bytes += f.stored[k].header.size_payload;
  std::printf("tree: %d files of 1 MiB, half random, half text; %.1f MiB as stored\n", files,
              static_cast<double>(stored_bytes) / bench::kMiB);
  bench::print_machine_load("before");

  std::vector<bench::Pair> push_pairs, clone_pairs;
  std::vector<bench::Pair> http_push_pairs, http_clone_pairs;  // the same engine runs against git over HTTP(S)
  std::vector<bench::CpuSeconds> host_push, host_clone;  // the host's CPU during the engine's side
  std::vector<double> git_host_push, git_host_clone;  // the git host's CPU seconds during git's HTTP side
  std::size_t vossel_second = 0;
  std::uint64_t lfs_second = 0, lfs_http_second = 0;
  for (int round = 0; round < rounds; ++round) {
    const fs::path dir = work / ("round" + std::to_string(round));
    fs::create_directories(dir / "host");
    vossel::host::HostProcess host(host_program, dir / "host");
    // The host's CPU seconds while `side` runs.
    auto host_cpu = [&host](auto&& side) {
      const auto before = bench::process_cpu_seconds(host.pid());
      bench::Run run = side();
      const auto after = bench::process_cpu_seconds(host.pid());
      return std::pair{run, bench::CpuSeconds{after.user - before.user, after.system - before.system}};
    };
    grpc::set_grpc_extra_ca_file(host.ca_file());
    const std::string url = clear ? host.grpc_url() : host.grpcs_url();
    storage::Id16 repo{};
    repo[0] = 1;
    storage::Id16 branch{};
    branch[0] = 2;
    auto repositories = run_await(grpc::connect_repository_client({url, {}, "bench", "repository", false, {}, {}}));
    if (!repositories || !run_await((*repositories)->repository_create(repo, "bench", "", branch, "main", ""))) return 1;
    auto storage_client = run_await(grpc::connect_grpc_storage_client({url, "bench", "storage", false, {}, true, {}}));
    auto revisions = run_await(grpc::connect_revision_client({url, repo, "bench", "revision", false, {}, {}}));
    if (!storage_client || !revisions) return 1;
    const auto session = *run_await((*storage_client)->open_session(repo, "bench"));
    if (engine_only) {
      // The monotonic clock's span too, for a profiler's time filter (perf -k CLOCK_MONOTONIC).
      const double from = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
      const auto [run, run_host] = host_cpu([&] {
        return bench::time_in_process(
            [&] { return vossel_push(**storage_client, session, **revisions, branch, tree, 1, true).has_value(); });
      });
      std::printf("round %d: push %s wall %.3f s cpu %.3f s (sys %.3f), host cpu %.3f s (sys %.3f), monotonic %.6f,%.6f\n",
                  round, run.ok ? "ok" : "failed", run.wall, run.cpu(), run.system, run_host.total(), run_host.system,
                  from, from + run.wall);
      fs::create_directories(dir / "vossel-copy");
      const double clone_from =
          std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
      const auto [fetched, fetched_host] = host_cpu([&] {
        return bench::time_in_process([&] { return vossel_clone(**storage_client, session, tree, dir / "vossel-copy"); });
      });
      std::printf("round %d: clone %s wall %.3f s cpu %.3f s (sys %.3f), host cpu %.3f s (sys %.3f), monotonic %.6f,%.6f\n",
                  round, fetched.ok ? "ok" : "failed", fetched.wall, fetched.cpu(), fetched.system,
                  fetched_host.total(), fetched_host.system, clone_from, clone_from + fetched.wall);
      host.stop();
      fs::remove_all(dir);
      continue;
    }

    // git with LFS: a working copy, a bare file:// remote and one behind the
    // git host, a clone from each.
    const fs::path wc = dir / "wc";
    const fs::path remote = dir / "remote.git";
    const fs::path http_remote = dir / "hosted" / "remote.git";
    fs::create_directories(wc);
    if (!bench::git(dir, {"init", "-q", "--bare", remote.string()}) ||
        !bench::git(dir, {"init", "-q", "--bare", http_remote.string()}) || !bench::git(wc, {"init", "-q"}) ||
        !bench::git(wc, {"lfs", "track", "*.bin", "*.txt"}))
      return 1;
    tw2::tools::GitHttpHostOptions git_host_options;
    git_host_options.lfs = true;
    if (!clear) {
      git_host_options.cert_file = git_host_certificates.cert_file;
      git_host_options.key_file = git_host_certificates.key_file;
    }
    tw2::tools::GitHttpHost git_host(dir / "hosted", git_host_options);
    const std::string http_url = git_host.url("remote.git");
    for (const auto& f : tree) bench::write_whole_file(wc / f.name, f.bytes);
    // No lock verification: the git host serves no locks API.
    if (!bench::git(wc, {"add", "-A"}) || !bench::git(wc, {"commit", "-q", "-m", "tree"}) ||
        !bench::git(wc, {"remote", "add", "origin", "file://" + remote.string()}) ||
        !bench::git(wc, {"remote", "add", "hosted", http_url}) ||
        !bench::git(wc, {"config", "lfs." + http_url + "/info/lfs.locksverify", "false"}))
      return 1;
    // The git host's own CPU while git's HTTP side runs (its threads run in
    // this process; `git http-backend` is counted on git's side).
    auto git_host_cpu = [&git_host](auto&& side, std::vector<double>& into) {
      const double before = git_host.served_cpu_seconds();
      bench::Run run = bench::time_children(side);
      into.push_back(git_host.served_cpu_seconds() - before);
      return run;
    };

    bench::Pair push;
    auto vossel_side = [&] {
      auto [run, cpu] = host_cpu([&] {
        return bench::time_in_process(
            [&] { return vossel_push(**storage_client, session, **revisions, branch, tree, 1).has_value(); });
      });
      host_push.push_back(cpu);
      return run;
    };
    auto git_side = [&] { return bench::git(wc, {"push", "-q", "origin", "main"}); };
    auto git_http_side = [&] {
      return git_host_cpu([&] { return bench::git(wc, {"push", "-q", "hosted", "main"}); }, git_host_push);
    };
    bench::Pair http_push;
    // The three sides' order turns round every round.
    if (round % 2 == 0) {
      push.engine = vossel_side();
      push.baseline = bench::time_children(git_side);
      http_push.baseline = git_http_side();
    } else {
      http_push.baseline = git_http_side();
      push.baseline = bench::time_children(git_side);
      push.engine = vossel_side();
    }
    http_push.engine = push.engine;
    push_pairs.push_back(push);
    http_push_pairs.push_back(http_push);

    bench::Pair clone;
    const fs::path vossel_copy = dir / "vossel-copy";
    fs::create_directories(vossel_copy);
    auto vossel_clone_side = [&] {
      auto [run, cpu] = host_cpu(
          [&] { return bench::time_in_process([&] { return vossel_clone(**storage_client, session, tree, vossel_copy); }); });
      host_clone.push_back(cpu);
      return run;
    };
    auto git_clone_side = [&] {
      return bench::git(dir, {"clone", "-q", "file://" + remote.string(), (dir / "git-copy").string()});
    };
    auto git_http_clone_side = [&] {
      return git_host_cpu([&] { return bench::git(dir, {"clone", "-q", http_url, (dir / "git-http-copy").string()}); },
                          git_host_clone);
    };
    bench::Pair http_clone;
    if (round % 2 == 0) {
      clone.engine = vossel_clone_side();
      clone.baseline = bench::time_children(git_clone_side);
      http_clone.baseline = git_http_clone_side();
    } else {
      http_clone.baseline = git_http_clone_side();
      clone.baseline = bench::time_children(git_clone_side);
      clone.engine = vossel_clone_side();
    }
    http_clone.engine = clone.engine;
    clone_pairs.push_back(clone);
    http_clone_pairs.push_back(http_clone);

    // One byte changed in one file, pushed again.
    auto changed = tree;
    changed[1].bytes[bench::kMiB / 2 + 1000] ^= 0x5a;  // not a slice's mark: that could match another file's
    address_slices(changed[1]);
    auto second = vossel_push(**storage_client, session, **revisions, branch, changed, 2);
    if (!second) return 1;
    vossel_second = *second;
    bench::write_whole_file(wc / changed[1].name, changed[1].bytes);
    const auto before = folder_bytes(remote / "lfs");
    if (!bench::git(wc, {"commit", "-q", "-am", "one byte"}) || !bench::git(wc, {"push", "-q", "origin", "main"})) return 1;
    lfs_second = folder_bytes(remote / "lfs") - before;
    // What git-lfs PUT to the git host: the objects it took.
    const auto http_before = folder_bytes(http_remote / "lfs");
    if (!bench::git(wc, {"push", "-q", "hosted", "main"})) return 1;
    lfs_http_second = folder_bytes(http_remote / "lfs") - http_before;
    host.stop();
    fs::remove_all(dir);
  }
  if (engine_only) {
    fs::remove_all(work);
    return 0;
  }
  bench::report_pairs("tree", "push", push_pairs, false);
  bench::report_pairs("tree", "clone", clone_pairs, false);
  std::printf("against git-lfs over %s to tools/git-http-host:\n", clear ? "plain HTTP" : "HTTPS");
  bench::report_pairs("tree", std::string("push ") + http_name, http_push_pairs, false);
  bench::report_pairs("tree", std::string("clone ") + http_name, http_clone_pairs, false);
  auto host_line = [](const char* name, const std::vector<bench::CpuSeconds>& cpu) {
    std::vector<double> total, system;
    for (const auto& c : cpu) {
      total.push_back(c.total());
      system.push_back(c.system);
    }
    std::printf("host    %-10s cpu %6.2f s (sys %5.2f) during the engine's side\n", name, bench::median(total),
                bench::median(system));
  };
  host_line("push", host_push);
  host_line("clone", host_clone);
  auto git_host_line = [http_name](const char* name, std::vector<double> cpu) {
    std::printf("git host %-9s cpu %6.2f s during git's %s side\n", name, bench::median(std::move(cpu)), http_name);
  };
  git_host_line("push", git_host_push);
  git_host_line("clone", git_host_clone);
  auto ratio = [](std::size_t a, std::uint64_t b) { return b ? static_cast<double>(a) / static_cast<double>(b) : 0.0; };
  std::printf("second push after a one-byte change: %zu bytes vs %llu bytes of LFS objects  ratio %.3f\n",
              vossel_second, static_cast<unsigned long long>(lfs_second), ratio(vossel_second, lfs_second));
  std::printf("second push after a one-byte change: %zu bytes vs %llu bytes git-lfs sent over %s  ratio %.3f\n",
              vossel_second, static_cast<unsigned long long>(lfs_http_second), http_name,
              ratio(vossel_second, lfs_http_second));
  bench::print_machine_load("after");
  fs::remove_all(work);
  return 0;
}
