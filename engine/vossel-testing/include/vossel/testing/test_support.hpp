#pragma once
// Helpers shared by the engine's tests: a unique temporary folder per test,
// running a coroutine to completion on the test thread, and small file helpers.

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace vossel::testing {

namespace fs = std::filesystem;

// A folder named after the running test, removed with its content on destruction.
class TempDir {
 public:
  TempDir() : TempDir(fs::temp_directory_path()) {}
  // A folder under `base` instead (for tests that need a given file system).
  explicit TempDir(const fs::path& base) {
    static std::atomic<int> counter{0};
    auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string test = info ? info->name() : "x";
    for (char& c : test)
      if (c == '/') c = '_';  // parameterised names hold slashes
    std::string name = "vossel-" + test + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    path_ = base / name;
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // Restore write bits a test may have taken away so the folder can go.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

// Runs `aw` on a private io_context on this thread and returns its value;
// an exception that escaped it is raised again here.
template <class T>
T run(asio::awaitable<T> aw) {
  asio::io_context ctx;
  std::optional<T> out;
  std::exception_ptr failure;
  auto wrapper = [](asio::awaitable<T> a, std::optional<T>& o) -> asio::awaitable<void> {
    o.emplace(co_await std::move(a));
  };
  asio::co_spawn(ctx, wrapper(std::move(aw), out), [&](std::exception_ptr e) { failure = e; });
  ctx.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

inline void write_file(const fs::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary) << content;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Deterministic bytes that neither repeat nor compress.
inline std::vector<std::uint8_t> noise(std::size_t size, std::uint64_t seed) {
  std::vector<std::uint8_t> out(size);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

}  // namespace vossel::testing
