#pragma once
// An in-process revision service: branch records and one server-side store
// of revision states (by identifier) with their parent links, listed newest
// first from a start revision or, by number, from the branch line's revision
// of that number (or the next older one). Failures are set per call kind and returned
// until cleared; a listed state can be replaced by other bytes to play a
// server that lies about a revision. Counts every call.
//
// Safe for concurrent calls (one mutex guards everything).

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vossel/service_client/fragment_query_client.hpp"
#include "vossel/service_client/revision_service_client.hpp"

namespace vossel::service_client::testing {

class FakeRevisionService final : public RemoteConnection,
                                  public RevisionServiceClient,
                                  public std::enable_shared_from_this<FakeRevisionService> {
 public:
  struct ListedState {
    std::vector<std::uint8_t> bytes;
    Hash32 parent{};
    Hash32 metadata{};
    std::uint64_t number = 0;
  };

  std::atomic<int> connects{0};
  std::atomic<int> branch_gets{0};
  std::atomic<int> lists{0};
  std::atomic<int> number_lists{0};  // the by-number form among `lists`
  std::atomic<bool> requires_identity{false};

  bool identity_required() const override { return requires_identity.load(); }

  void put_state(const Hash32& id, ListedState state) {
    std::lock_guard lock(mutex_);
    states_[id] = std::move(state);
  }
  void set_branch(const BranchId& branch, const Hash32& latest) {
    std::lock_guard lock(mutex_);
    branches_[branch] = RemoteBranchRecord{branch, latest, {}};
  }
  // A branch with its metadata hash, found by id and, when `name` is not
  // empty, by name.
  void set_branch_record(const RemoteBranchRecord& record, const std::string& name = {}) {
    std::lock_guard lock(mutex_);
    branches_[record.id] = record;
    if (!name.empty()) names_[name] = record.id;
  }
  void remove_branch(const BranchId& branch) {
    std::lock_guard lock(mutex_);
    branches_.erase(branch);
    std::erase_if(names_, [&](const auto& entry) { return entry.second == branch; });
  }
  // Lists `bytes` in place of the revision's state.
  void lie_about(const Hash32& id, std::vector<std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    lies_[id] = std::move(bytes);
  }
  // Items put before the continuation of every listing.
  void list_first(std::vector<RevisionItem> items) {
    std::lock_guard lock(mutex_);
    leading_ = std::move(items);
  }
  // At most this many items after the leading ones.
  void set_page(std::size_t page) {
    std::lock_guard lock(mutex_);
    page_ = page;
  }
  void fail_connect(std::optional<TransportError> error) { set(connect_failure_, std::move(error)); }
  void fail_branch_get(std::optional<TransportError> error) { set(branch_get_failure_, std::move(error)); }
  void fail_list(std::optional<TransportError> error) { set(list_failure_, std::move(error)); }

  asio::awaitable<TransportResult<std::shared_ptr<RevisionServiceClient>>> connect_revision_service(
      const RepositoryId&) override {
    ++connects;
    std::lock_guard lock(mutex_);
    if (connect_failure_) co_return std::unexpected(*connect_failure_);
    co_return std::static_pointer_cast<RevisionServiceClient>(shared_from_this());
  }

  std::atomic<int> branch_deletes{0};
  asio::awaitable<TransportResult<void>> branch_delete(BranchId branch) override {
    ++branch_deletes;
    std::lock_guard lock(mutex_);
    if (branches_.erase(branch) == 0) co_return std::unexpected(TransportError::make(error_set::NotFound{}));
    std::erase_if(names_, [&](const auto& entry) { return entry.second == branch; });
    co_return TransportResult<void>{};
  }

  asio::awaitable<TransportResult<RemoteBranchRecord>> branch_get(BranchGetRequest request) override {
    ++branch_gets;
    std::lock_guard lock(mutex_);
    if (branch_get_failure_) co_return std::unexpected(*branch_get_failure_);
    auto found = branches_.end();
    if (request.selector == kSelectById) {
      found = branches_.find(request.branch);
    } else if (request.selector == kSelectByName) {
      if (auto named = names_.find(request.name); named != names_.end()) found = branches_.find(named->second);
    }
    if (found == branches_.end()) co_return std::unexpected(TransportError::make(error_set::NotFound{}));
    co_return found->second;
  }

  asio::awaitable<TransportResult<RevisionListResponse>> revision_list(RevisionListRequest request) override {
    ++lists;
    std::lock_guard lock(mutex_);
    if (list_failure_) co_return std::unexpected(*list_failure_);
    RevisionListResponse out;
    out.items = leading_;
    Hash32 current = request.start;
    if (request.selector == kSelectByNumber) {
      ++number_lists;
      // The branch's line from its latest, from the first revision numbered
      // at or below the wanted number on.
      auto branch = branches_.find(request.branch);
      if (branch == branches_.end()) co_return std::unexpected(TransportError::make(error_set::NotFound{}));
      current = branch->second.latest;
      for (auto found = states_.find(current); found != states_.end() && found->second.number > request.number;
           found = states_.find(current))
        current = found->second.parent;
    }
    for (std::size_t i = 0; i < page_; ++i) {
      auto found = states_.find(current);
      if (found == states_.end()) break;
      RevisionItem item;
      auto lie = lies_.find(current);
      item.state = lie == lies_.end() ? found->second.bytes : lie->second;
      item.metadata = found->second.metadata;
      item.number = found->second.number;
      item.signature = current;
      out.items.push_back(std::move(item));
      current = found->second.parent;
    }
    out.signature_backward = current;  // where a further listing goes on
    co_return out;
  }

 private:
  void set(std::optional<TransportError>& slot, std::optional<TransportError> error) {
    std::lock_guard lock(mutex_);
    slot = std::move(error);
  }

  std::mutex mutex_;
  std::map<Hash32, ListedState> states_;
  std::map<BranchId, RemoteBranchRecord> branches_;
  std::map<std::string, BranchId> names_;
  std::map<Hash32, std::vector<std::uint8_t>> lies_;
  std::vector<RevisionItem> leading_;
  std::size_t page_ = 1000;
  std::optional<TransportError> connect_failure_;
  std::optional<TransportError> branch_get_failure_;
  std::optional<TransportError> list_failure_;
};

// The fragment query of a storage session: the server holds some fragments
// and can duplicate associations for others; everything else is to upload.
// Scripted answers come first, one per call: a status buffer cut short by
// some bytes, or a refusal with an error.
class FakeFragmentQuery final : public FragmentQueryClient {
 public:
  struct Scripted {
    std::size_t cut = 0;                  // status bytes left off the end
    std::optional<TransportError> error = std::nullopt;  // refuse instead of answering
    std::size_t extra = 0;                // status bytes added past the end
  };

  std::atomic<int> calls{0};

  void hold(const FragmentAddress& address) {
    std::lock_guard lock(mutex_);
    held_.push_back(address);
  }
  void can_duplicate(const FragmentAddress& address) {
    std::lock_guard lock(mutex_);
    duplicable_.push_back(address);
  }
  void script(std::vector<Scripted> answers) {
    std::lock_guard lock(mutex_);
    script_ = std::move(answers);
  }
  // Every call from now on answers this way (after the script).
  void always(Scripted answer) {
    std::lock_guard lock(mutex_);
    always_ = std::move(answer);
  }
  // Each address as often as it was asked about.
  std::map<FragmentAddress, int> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

  asio::awaitable<TransportResult<std::vector<std::uint8_t>>> query_fragments(
      std::span<const FragmentAddress> batch) override {
    ++calls;
    std::lock_guard lock(mutex_);
    for (const auto& a : batch) ++asked_[a];
    std::optional<Scripted> how = always_;
    if (!script_.empty()) {
      how = script_.front();
      script_.erase(script_.begin());
    }
    if (how && how->error) co_return std::unexpected(*how->error);
    std::vector<std::uint8_t> status;
    for (const auto& a : batch) {
      if (std::find(held_.begin(), held_.end(), a) != held_.end())
        status.push_back(kFragmentHeld);
      else if (std::find(duplicable_.begin(), duplicable_.end(), a) != duplicable_.end())
        status.push_back(kFragmentDuplicable);
      else
        status.push_back(static_cast<std::uint8_t>(2 + a.hash[0] % 254));
    }
    if (how) {
      status.resize(status.size() - std::min(how->cut, status.size()));
      status.resize(status.size() + how->extra, 0);
    }
    co_return status;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<FragmentAddress> held_;
  std::vector<FragmentAddress> duplicable_;
  std::vector<Scripted> script_;
  std::optional<Scripted> always_;
  std::map<FragmentAddress, int> asked_;
};

}  // namespace vossel::service_client::testing
