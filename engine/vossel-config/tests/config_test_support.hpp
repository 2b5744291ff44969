#pragma once
// Shared helpers of the configuration tests: error inspection, environment
// guards and a fake store backend.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vossel/base/file_lock.hpp"
#include "vossel/config/config_error.hpp"
#include "vossel/config/shared_store.hpp"
#include "vossel/testing/env_guard.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::config::test {

namespace fs = std::filesystem;

// The message the error was raised with (an Internal's source text, else the
// kind's own text), without the contexts added on the way.
inline std::string raised_text(const ConfigError& error) {
  if (const auto* source = error.source()) return source->display();
  return error.display();
}

// The context messages of the trace, oldest first.
inline std::vector<std::string> contexts(const ConfigError& error) {
  std::vector<std::string> out;
  for (const auto& frame : error.trace().locations)
    if (frame.context) out.push_back(*frame.context);
  return out;
}

using vossel::testing::has_context;

// Whether nobody holds the configuration lock of `path` right now.
inline bool config_lock_is_free(const fs::path& path) {
  auto lock_file = base::compute_lock_file_path(path, false);
  if (!lock_file) return true;
  const int fd = ::open(lock_file->c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return true;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);  // releases what this probe took
  return free;
}

using vossel::testing::EnvGuard;

// For its lifetime the process's working directory is a folder that no longer
// exists, so a relative path cannot be made absolute.
class InRemovedFolder {
 public:
  explicit InRemovedFolder(const fs::path& parent) : previous_(fs::current_path()) {
    const fs::path gone = parent / "gone";
    fs::create_directories(gone);
    fs::current_path(gone);
    fs::remove(gone);
  }
  InRemovedFolder(const InRemovedFolder&) = delete;
  InRemovedFolder& operator=(const InRemovedFolder&) = delete;
  ~InRemovedFolder() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

// A test whose engine global folder is a fresh temporary folder.
class GlobalFolderTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("VOSSEL_GLOBAL_PATH", global_.path().string()); }
  fs::path global_folder() const { return global_.path(); }
  fs::path global_config_path() const { return global_.path() / "config" / "config.toml"; }
  fs::path data_folder() const { return global_.path() / "data"; }

  testing::TempDir global_;
  testing::TempDir work_;
  EnvGuard env_;
};

// Records every call; can fail at one step. Thread-safe.
class FakeBackend final : public SharedStoreBackend {
 public:
  enum class Step { None, Immutable, Mutable };
  Step fail_at = Step::None;

  asio::awaitable<ConfigResult<ImmutableStoreHandle>> create_immutable_store(fs::path root,
                                                                              StoreConfig settings) override {
    record("immutable " + root.string());
    last_settings = settings;
    if (fail_at == Step::Immutable) co_return std::unexpected(ConfigError::internal("immutable refused"));
    fs::create_directories(root / "immutable");
    co_return ImmutableStoreHandle{std::make_shared<int>(1)};
  }
  void start_maintenance(const ImmutableStoreHandle& store) override {
    record(store.store ? "maintenance" : "maintenance of nothing");
  }
  asio::awaitable<ConfigResult<void>> open_mutable_store(fs::path root, StoreConfig) override {
    record("mutable " + root.string());
    if (fail_at == Step::Mutable) co_return std::unexpected(ConfigError::internal("mutable refused"));
    fs::create_directories(root / "mutable");
    co_return ConfigResult<void>{};
  }
  void notify_shared_store_created(const fs::path& root) override { record("event " + root.string()); }

  std::vector<std::string> calls() const {
    std::lock_guard lk(lock_);
    return calls_;
  }
  std::optional<StoreConfig> last_settings;

 private:
  void record(std::string call) {
    std::lock_guard lk(lock_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex lock_;  // guards calls_
  std::vector<std::string> calls_;
};

}  // namespace vossel::config::test
