#pragma once
// Helpers shared by the engine's tests: a unique temporary folder per test and
// small file helpers. Coroutines: await.hpp; logs: log_capture.hpp; child
// processes: child_process.hpp.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "vossel/testing/await.hpp"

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
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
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

inline void write_file(const fs::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary) << content;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether a traced error's chain holds the context message `text`.
template <class TracedError>
bool has_context(const TracedError& error, std::string_view text) {
  for (const auto& frame : error.trace().locations)
    if (frame.context && *frame.context == text) return true;
  return false;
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
