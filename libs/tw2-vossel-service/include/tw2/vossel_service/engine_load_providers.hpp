#pragma once
// The project's load providers over the real back end: the status, dump,
// listing, history and branch calls of one working copy, each reading the
// commit identity at its start. The service opener hands one to the
// project's service.

#include <filesystem>
#include <memory>

#include "tw2/vossel_service/load_providers.hpp"
#include "tw2/vossel_service/provider_calls.hpp"

namespace tw2::vossel_service {

class EngineLoadProviders final : public VosselLoadProviders {
 public:
  // `closing`: the opened project's; abandoning it cancels these loads (a
  // stop past its grace). Null: they are never cancelled.
  EngineLoadProviders(std::filesystem::path root, SharedEngineEnvironment environment,
                      SharedProjectClosing closing = nullptr);

  asio::awaitable<std::expected<VosselStatus, vcs::VcsError>> status(bool scan) override;
  asio::awaitable<std::expected<VosselStatus, vcs::VcsError>> operation_status(bool scan,
                                                                             vossel::LogScope scope) override;
  asio::awaitable<std::expected<VosselStatus, vcs::VcsError>> scoped_status(
      std::vector<std::string> scopes) override;
  asio::awaitable<std::expected<std::vector<RecordedFile>, vcs::VcsError>> dump() override;
  // The back end's "hash" of each path, in request order.
  asio::awaitable<std::expected<std::vector<std::string>, vcs::VcsError>> hash(
      std::vector<std::string> absolute_paths) override;
  asio::awaitable<std::expected<std::vector<vossel::DumpEntry>, vcs::VcsError>> listing(
      std::optional<std::string> revision) override;
  asio::awaitable<std::expected<std::vector<VosselRevisionEntry>, vcs::VcsError>> history(
      std::optional<std::string> branch, std::map<std::string, std::string> remote_heads,
      std::uint32_t length) override;
  // One engine walk that leaves the `offset` newest revisions out.
  asio::awaitable<std::expected<std::vector<VosselRevisionEntry>, vcs::VcsError>> history_page(
      std::optional<std::string> branch, std::map<std::string, std::string> remote_heads, std::uint32_t offset,
      std::uint32_t limit, vossel::LogScope scope) override;
  asio::awaitable<std::expected<std::vector<VosselBranchSummary>, vcs::VcsError>> branch_list() override;
  // The back end's branch list reload, inline on the awaiting task.
  asio::awaitable<std::expected<void, vcs::VcsError>> reload_branches(VosselService& service) override;

 private:
  std::filesystem::path root_;
  SharedEngineEnvironment environment_;
  EngineProvider engine_;
};

}  // namespace tw2::vossel_service
