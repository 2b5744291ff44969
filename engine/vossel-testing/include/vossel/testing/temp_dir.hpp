#pragma once
// A unique temporary folder per test, for the engine's tests and the
// application libraries' alike. Light on purpose: GoogleTest and the standard
// library only, so tests that need nothing else of the engine stay cheap.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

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
    // Canonical, so it compares equal to paths that tools such as git print.
    path_ = fs::weakly_canonical(base) / name;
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
  fs::path operator/(std::string_view rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

}  // namespace vossel::testing
