/*
 * Stands in for the engine in load tests: listing walks a real folder, status hands back what the
 * test stored, and the other data loads succeed with empty results. reload_branches differs in
 * that it writes into the service's state instead of returning data. The counters are atomic, but
 * next_status and the failure flags are plain members, so a test may change them only while no
 * load runs on another thread.
 */
#pragma once
// Load providers over a plain folder: the listing is what is on disk, the
// status and the failures are what the test sets; calls are counted.

#include <atomic>
#include <filesystem>

#include "tw2/vossel_service/load_providers.hpp"

namespace tw2::vossel_service::test {

namespace fs = std::filesystem;

// A working copy whose listing is what is on disk, with a status the test sets.
class DiskProviders : public VosselLoadProviders {
 public:
  explicit DiskProviders(fs::path root) : root_(std::move(root)) {}
  VosselStatus next_status;
  bool fail_listing = false, fail_status = false, fail_branches = false;
  std::atomic<int> status_calls{0}, listing_calls{0}, history_calls{0}, branch_calls{0};

  asio::awaitable<std::expected<VosselStatus, vcs::VcsError>> status(bool) override {
    // Counted before the failure check, so a failing call counts too. An asio awaitable starts
    // only when awaited, so a call nobody awaits is not counted.
    ++status_calls;
    if (fail_status) co_return std::unexpected(vcs::VcsError::internal("status failed"));
    co_return next_status;
  }
  asio::awaitable<std::expected<std::vector<RecordedFile>, vcs::VcsError>> dump() override {
    co_return std::vector<RecordedFile>{};
  }
  asio::awaitable<std::expected<std::vector<std::string>, vcs::VcsError>> hash(std::vector<std::string>) override {
    co_return std::vector<std::string>{};
  }
  asio::awaitable<std::expected<std::vector<vossel::DumpEntry>, vcs::VcsError>> listing(std::optional<std::string>) override {
    ++listing_calls;
    if (fail_listing) co_return std::unexpected(vcs::VcsError::internal("dump failed"));
    std::vector<vossel::DumpEntry> out;
    // Iteration order is unspecified, so tests must not rely on the order of entries. A missing
    // root makes the iterator throw instead of giving a VcsError.
    for (auto it = fs::recursive_directory_iterator(root_); it != fs::recursive_directory_iterator(); ++it) {
      const std::string rel = fs::relative(it->path(), root_).generic_string();
      // Drops .vossel and, since rel is the path from the root, everything below it, such as
      // ".vossel/x".
      if (rel.starts_with(".vossel")) continue;
      // Each file gets the same 64 characters, so editing content leaves its entry unchanged; only
      // adding, removing or renaming shows.
      if (it->is_directory())
        out.push_back({rel, std::uint64_t{0}, 0, 0, 0, 0, 0});
      else
        out.push_back({rel, std::string(64, 'c'), 0, 0, 0, 0, 1});
    }
    co_return out;
  }
  asio::awaitable<std::expected<std::vector<VosselRevisionEntry>, vcs::VcsError>> history(
      std::optional<std::string>, std::map<std::string, std::string>, std::uint32_t) override {
    ++history_calls;
    co_return std::vector<VosselRevisionEntry>{};
  }
  asio::awaitable<std::expected<std::vector<VosselBranchSummary>, vcs::VcsError>> branch_list() override {
    co_return std::vector<VosselBranchSummary>{};
  }
  asio::awaitable<std::expected<void, vcs::VcsError>> reload_branches(VosselService& service) override {
    ++branch_calls;
    // A failure returns before the state is touched, so the branches loaded earlier stay in place.
    if (fail_branches) co_return std::unexpected(vcs::VcsError::internal("branch list failed"));
    git::BranchInfo main_branch;
    main_branch.name = "main";
    service.state().branches.update_if_changed({main_branch});
    co_return std::expected<void, vcs::VcsError>{};
  }

 private:
  fs::path root_;
};

}  // namespace tw2::vossel_service::test
