// The revision state tree against git's trees on the same paths.
//
//   build: attach --files=N file nodes (default 1,000,000) in --folders=F
//          folders (default 10,000), folder after folder, to a new state
//          through attach_child_node (names and records made before the
//          timing, as git's index is; name hashes inside it)
//          and store it into an empty store, against `git write-tree
//          --missing-ok` of an index holding the same paths (the index is
//          built once with `git update-index --index-info`, outside the
//          timing, and put back before each round, as are emptied object
//          folders, so that git writes every tree each time).
//   walk:  open the stored state and visit every node with its whole path,
//          against `git ls-tree -r` of the written tree.
//
// --rounds=R (default 3) alternating rounds of both sides; prints each
// round's wall and CPU seconds and the median ratios (state / git: below 1
// means the state tree is faster). Work files go to a temporary folder that
// is removed at exit.
//
// --ours_only builds the state once (attach and store timed apart) and walks
// it --rounds times without git (for profiling our side).

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "vossel/base/allocator_global.hpp"
#include "vossel/state/node_cursor.hpp"
#include "vossel/state/node_edits.hpp"
#include "vossel/state/node_name.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/store/open_store.hpp"

// The engine's allocator, as the program that runs it installs it.
VOSSEL_INSTALL_GLOBAL_ALLOCATOR()

namespace {

namespace fs = std::filesystem;
using namespace vossel;
using namespace vossel::state;

constexpr RepositoryId kRepository{0x62, 0x65, 0x6e, 0x64};

template <class T>
T run(asio::thread_pool& pool, asio::awaitable<T> work) {
  return asio::co_spawn(pool, std::move(work), asio::use_future).get();
}

struct Shape {
  std::size_t files = 0, folders = 0;
  std::string folder_name(std::size_t f) const { return "d" + std::to_string(f); }
  std::string file_name(std::size_t i) const { return "f" + std::to_string(i) + ".txt"; }
  // Folder by folder, as staging a scanned working tree attaches them.
  std::size_t folder_of(std::size_t i) const { return i * folders / files; }
};

// A made-up 20-byte object id (git) and 32-byte content address (state) per
// file: neither side stores file content here.
void fake_id(std::size_t i, std::uint8_t* out, std::size_t n) {
  std::uint64_t x = 0x9e3779b97f4a7c15u ^ (i * 0xbf58476d1ce4e5b9u);
  for (std::size_t k = 0; k < n; ++k) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[k] = static_cast<std::uint8_t>(x);
  }
}

std::shared_ptr<const StoreAccess> open_access(asio::thread_pool& pool, const fs::path& root) {
  store::StoreOptions options{root, store::kDefaultTuning, {}};
  auto opened = run(pool, store::open_local_immutable_store(std::move(options)));
  if (!opened) return nullptr;
  opened->claim.reset();
  return local_store_access(opened->store, kRepository);
}

// The names and records the attaches take, made before the timing as git's
// index is: both sides start from prepared paths and ids. The name hashes
// are left to the timed part (the attach's caller computes them).
struct Prepared {
  std::vector<std::string> folder_names, file_names;
  std::vector<Node> files;  // without name hashes
};

Prepared prepare(const Shape& shape) {
  Prepared p;
  p.folder_names.reserve(shape.folders);
  for (std::size_t f = 0; f < shape.folders; ++f) p.folder_names.push_back(shape.folder_name(f));
  p.file_names.reserve(shape.files);
  p.files.resize(shape.files);
  for (std::size_t i = 0; i < shape.files; ++i) {
    p.file_names.push_back(shape.file_name(i));
    Node& record = p.files[i];
    record.flags = node_flags::File;
    record.size = 100 + i % 1000;
    fake_id(i, record.address.data(), 32);
  }
  return p;
}

// Attaches every folder and file to a new state.
asio::awaitable<std::shared_ptr<State>> attach_all(const StoreAccess& access, const Shape& shape, const Prepared& p) {
  auto state = std::make_shared<State>(StateHeader{}, Hash32{}, false);
  std::vector<NodeId> folders;
  folders.reserve(shape.folders);
  for (const std::string& name : p.folder_names) {
    Node record;
    record.name_hash = hash_node_name(name);
    folders.push_back((co_await attach_child_node(*state, access, ROOT_NODE, record, name)).value());
  }
  for (std::size_t i = 0; i < shape.files; ++i) {
    const std::string& name = p.file_names[i];
    Node record = p.files[i];
    record.name_hash = hash_node_name(name);
    (void)(co_await attach_child_node(*state, access, folders[shape.folder_of(i)], record, name)).value();
  }
  co_return state;
}

// Attaches, then stores; the state's address.
asio::awaitable<Hash32> build_state(const StoreAccess& access, const Shape& shape, const Prepared& p) {
  auto state = co_await attach_all(access, shape, p);
  co_return (co_await store_state(*state, access)).value();
}

// Every node with its path; the number of files and the total path length
// (so the paths cannot be optimised away).
asio::awaitable<std::pair<std::size_t, std::size_t>> walk_state(const StoreAccess& access, Hash32 address) {
  auto state = (co_await open_state_header(access, address)).value();
  std::size_t files = 0, bytes = 0;
  std::vector<std::pair<NodeId, std::string>> folders{{ROOT_NODE, std::string()}};
  std::string path;  // reused for every child, as git's ls-tree reuses its buffer
  while (!folders.empty()) {
    auto [folder, prefix] = std::move(folders.back());
    folders.pop_back();
    auto walk = (co_await open_named_child_walk(*state, access, folder)).value();
    for (;;) {
      const auto children = (co_await next_children_with_names(walk, 256)).value();
      if (children.empty()) break;
      for (const WalkChild& child : children) {
        path.assign(prefix);
        if (!path.empty()) path += '/';
        path += child.name;
        bytes += path.size();
        if (child.node.is_directory()) {
          folders.emplace_back(child.id, path);
        } else {
          ++files;
        }
      }
    }
  }
  co_return std::pair{files, bytes};
}

// The index of the same paths (mode 100644, made-up ids), built through
// `git update-index --index-info`.
bool build_git_index(const fs::path& repo, const Shape& shape) {
  if (bench::run_tool({"git", "init", "-q", repo.string()}) != 0) return false;
  const fs::path list = repo / "index-info.txt";
  {
    std::ofstream out(list, std::ios::binary);
    char hex[41];
    std::uint8_t id[20];
    for (std::size_t i = 0; i < shape.files; ++i) {
      fake_id(i, id, 20);
      for (int k = 0; k < 20; ++k) std::snprintf(hex + 2 * k, 3, "%02x", id[k]);
      out << "100644 " << hex << "\t" << shape.folder_name(shape.folder_of(i)) << "/" << shape.file_name(i) << "\n";
    }
  }
  const int in = ::open(list.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  const int saved = ::dup(0);
  ::dup2(in, 0);
  const int status = bench::run_tool({"git", "-C", repo.string(), "update-index", "--index-info"});
  ::dup2(saved, 0);
  ::close(saved);
  ::close(in);
  std::error_code ec;
  fs::copy_file(repo / ".git" / "index", repo / "index.fresh", fs::copy_options::overwrite_existing, ec);
  return status == 0 && !ec;
}

// Puts back the index without cached trees and empties the object folder.
void reset_git(const fs::path& repo) {
  std::error_code ec;
  fs::copy_file(repo / "index.fresh", repo / ".git" / "index", fs::copy_options::overwrite_existing, ec);
  for (const auto& entry : fs::directory_iterator(repo / ".git" / "objects", ec)) {
    const auto name = entry.path().filename().string();
    if (name != "info" && name != "pack") fs::remove_all(entry.path(), ec);
  }
}

// The tree id `git write-tree` printed.
std::string write_tree(const fs::path& repo, const fs::path& out_file) {
  const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bench::run_tool({"git", "-C", repo.string(), "write-tree", "--missing-ok"}, out);
  ::close(out);
  std::ifstream in(out_file);
  std::string id;
  in >> id;
  return id;
}

struct Sample {
  double wall = 0, cpu = 0;
};

using bench::median;

template <class F>
Sample measure(int who, F&& body) {
  const auto cpu0 = bench::cpu_seconds(who);
  const auto t0 = std::chrono::steady_clock::now();
  body();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
          bench::cpu_seconds(who).total() - cpu0.total()};
}

}  // namespace

int main(int argc, char** argv) {
  const auto files_flag = bench::take_flag(argc, argv, "files");
  const auto folders_flag = bench::take_flag(argc, argv, "folders");
  const auto rounds_flag = bench::take_flag(argc, argv, "rounds");
  Shape shape;
  shape.files = files_flag ? std::stoull(*files_flag) : 1'000'000;
  shape.folders = std::max<std::size_t>(folders_flag ? std::stoull(*folders_flag) : 10'000, 1);
  const int rounds = rounds_flag ? std::stoi(*rounds_flag) : 3;
  const bool ours_only = bench::take_switch(argc, argv, "ours_only");
  const fs::path dir = bench::make_work_dir("state_tree_bench");
  if (dir.empty()) return 1;
  if (ours_only) {
    asio::thread_pool pool(3);
    auto access = open_access(pool, dir / "store");
    if (!access) return 1;
    const Prepared prepared = prepare(shape);
    Hash32 address{};
    std::shared_ptr<State> state;
    const Sample attached = measure(RUSAGE_SELF, [&] { state = run(pool, attach_all(*access, shape, prepared)); });
    const Sample stored = measure(RUSAGE_SELF, [&] { address = run(pool, store_state(*state, *access)).value(); });
    state.reset();
    const Sample built{attached.wall + stored.wall, attached.cpu + stored.cpu};
    std::printf("build+store %.3f s, %.3f s CPU (attach %.3f s, %.3f s CPU; store %.3f s, %.3f s CPU)\n", built.wall,
                built.cpu, attached.wall, attached.cpu, stored.wall, stored.cpu);
    std::fprintf(stderr, "state ");
    for (const auto byte : address) std::fprintf(stderr, "%02x", byte);
    std::fprintf(stderr, "\n");
    std::fflush(stdout);
    for (int round = 0; round < rounds; ++round) {
      std::pair<std::size_t, std::size_t> walked{};
      const Sample s = measure(RUSAGE_SELF, [&] { walked = run(pool, walk_state(*access, address)); });
      std::printf("walk %.3f s, %.3f s CPU, %zu files\n", s.wall, s.cpu, walked.first);
      std::fflush(stdout);
    }
    pool.join();
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
  }
  const fs::path repo = dir / "git";
  if (!build_git_index(repo, shape)) {
    std::fprintf(stderr, "could not build the git index\n");
    return 1;
  }
  const Prepared prepared = prepare(shape);
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  asio::thread_pool pool(3);

  std::vector<double> build_wall, build_cpu, walk_wall, walk_cpu;
  std::printf("%zu files in %zu folders\n", shape.files, shape.folders);
  std::printf("round  build_s  build_cpu_s  git_write_tree_s  git_cpu_s  walk_s  walk_cpu_s  git_ls_tree_s  git_cpu_s\n");
  for (int round = 0; round < rounds; ++round) {
    // A fresh store each round, so that every record is written again.
    const fs::path store_root = dir / ("store" + std::to_string(round));
    auto access = open_access(pool, store_root);
    if (!access) return 1;
    reset_git(repo);
    Hash32 address{};
    std::string tree;
    Sample ours_build, git_build, ours_walk, git_walk;
    std::pair<std::size_t, std::size_t> walked{};
    // Alternate which side goes first.
    auto state_build = [&] { ours_build = measure(RUSAGE_SELF, [&] { address = run(pool, build_state(*access, shape, prepared)); }); };
    auto git_write = [&] { git_build = measure(RUSAGE_CHILDREN, [&] { tree = write_tree(repo, dir / "tree.txt"); }); };
    auto state_walk = [&] { ours_walk = measure(RUSAGE_SELF, [&] { walked = run(pool, walk_state(*access, address)); }); };
    auto git_list = [&] {
      git_walk = measure(RUSAGE_CHILDREN, [&] { bench::run_tool({"git", "-C", repo.string(), "ls-tree", "-r", tree}, devnull); });
    };
    if (round % 2 == 0) {
      state_build(), git_write(), state_walk(), git_list();
    } else {
      git_write(), state_build(), git_list(), state_walk();
    }
    if (walked.first != shape.files || tree.size() != 40) {
      std::fprintf(stderr, "walked %zu files, git tree '%s'\n", walked.first, tree.c_str());
      return 1;
    }
    std::printf("%5d  %7.3f  %11.3f  %16.3f  %9.3f  %6.3f  %10.3f  %13.3f  %9.3f\n", round, ours_build.wall,
                ours_build.cpu, git_build.wall, git_build.cpu, ours_walk.wall, ours_walk.cpu, git_walk.wall,
                git_walk.cpu);
    std::fflush(stdout);
    build_wall.push_back(ours_build.wall / git_build.wall);
    if (git_build.cpu > 0) build_cpu.push_back(ours_build.cpu / git_build.cpu);
    walk_wall.push_back(ours_walk.wall / git_walk.wall);
    if (git_walk.cpu > 0) walk_cpu.push_back(ours_walk.cpu / git_walk.cpu);
    std::error_code ec;
    fs::remove_all(store_root, ec);
  }
  std::printf("median ratio state/git: build+store wall %.2f cpu %.2f; walk wall %.2f cpu %.2f\n", median(build_wall),
              median(build_cpu), median(walk_wall), median(walk_cpu));
  ::close(devnull);
  pool.join();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
