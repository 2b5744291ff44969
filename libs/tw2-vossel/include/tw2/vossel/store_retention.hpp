#pragma once
// Store retention for the back end's flows. A flow (a commit, a submit, the
// first load of a project) makes many engine calls on one working copy in
// quick succession; without retention each call opens the repository's stores
// afresh, which reads every group of both stores. While a scope is alive for a
// working copy, every engine call the back end makes on it asks the engine to
// keep its stores open (and their locks held by this process) for
// `kFlowStoreRetention` after the call, so that the flow's next call finds
// them open and current. The engine lets them go once that delay has passed
// after the flow's last call; other processes wait for the stores at most
// that long.
//
// Scopes nest and may be held on any thread; the registry's lock is held only
// to count. Paths are compared in their lexically normal form.

#include <chrono>
#include <filesystem>
#include <string>

namespace tw2::vossel {

inline constexpr std::chrono::seconds kFlowStoreRetention{2};

class StoreRetentionScope {
 public:
  explicit StoreRetentionScope(const std::filesystem::path& repository_root);
  ~StoreRetentionScope();
  StoreRetentionScope(StoreRetentionScope&& other) noexcept;
  StoreRetentionScope& operator=(StoreRetentionScope&&) = delete;
  StoreRetentionScope(const StoreRetentionScope&) = delete;
  StoreRetentionScope& operator=(const StoreRetentionScope&) = delete;

 private:
  std::string key_;  // empty once moved from
};

// Whether a scope is alive for the working copy at `repository_root`.
bool store_retention_requested(const std::filesystem::path& repository_root);

}  // namespace tw2::vossel
