#pragma once
// Shared helpers of the revision tests: a unique temporary folder per test and
// a way to run a coroutine to completion on the test thread.

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace vossel::revision::test {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("vossel-revision-") + (info ? info->name() : "x") + "-" +
                       std::to_string(::getpid()) + "-" + std::to_string(counter++);
    path_ = fs::temp_directory_path() / name;
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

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

}  // namespace vossel::revision::test
