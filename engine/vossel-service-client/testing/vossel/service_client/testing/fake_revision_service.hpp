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
#include <functional>
#include <variant>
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
    branches_[branch] = RemoteBranchRecord{.id = branch, .latest = latest};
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
  // Fails only the by-id queries for `branch`; none clears it.
  void fail_branch_get_for(const BranchId& branch, std::optional<TransportError> error) {
    std::lock_guard lock(mutex_);
    if (error) branch_get_failures_.insert_or_assign(branch, std::move(*error));
    else branch_get_failures_.erase(branch);
  }
  void fail_list(std::optional<TransportError> error) { set(list_failure_, std::move(error)); }

  asio::awaitable<TransportResult<std::shared_ptr<RevisionServiceClient>>> connect_revision_service(
      const RepositoryId&) override {
    ++connects;
    std::lock_guard lock(mutex_);
    if (connect_failure_) co_return std::unexpected(*connect_failure_);
    co_return std::static_pointer_cast<RevisionServiceClient>(shared_from_this());
  }

  std::atomic<int> branch_deletes{0};
  // Every delete answers `error` until it is cleared with none.
  void fail_branch_delete(std::optional<TransportError> error) { set(delete_failure_, std::move(error)); }
  asio::awaitable<TransportResult<void>> branch_delete(BranchId branch) override {
    ++branch_deletes;
    std::lock_guard lock(mutex_);
    if (delete_failure_) co_return std::unexpected(*delete_failure_);
    if (branches_.erase(branch) == 0) co_return std::unexpected(TransportError::make(error_set::NotFound{}));
    std::erase_if(names_, [&](const auto& entry) { return entry.second == branch; });
    co_return TransportResult<void>{};
  }

  // Creation, push and listing. A created branch starts at its first stack
  // entry's revision (zero without one). A push is answered by the next
  // scripted answer when there is one; otherwise, while `parent_of` is set,
  // a revision whose parent is not the branch's latest is not taken
  // (number 0), and every other push appends the revision under the next
  // number. Every request is recorded.
  using PushReply = std::variant<BranchPushAnswer, TransportError>;
  std::atomic<int> branch_creates{0};
  std::atomic<int> branch_pushes{0};
  std::atomic<int> branch_lists{0};
  std::function<std::optional<Hash32>(const Hash32&)> parent_of;

  void script_pushes(std::vector<PushReply> replies) {
    std::lock_guard lock(mutex_);
    push_script_ = std::move(replies);
  }
  void fail_branch_create(std::optional<TransportError> error) { set(create_failure_, std::move(error)); }
  void fail_branch_list(std::optional<TransportError> error) { set(list_branches_failure_, std::move(error)); }
  std::vector<BranchPushRequest> pushes() const {
    std::lock_guard lock(mutex_);
    return pushes_;
  }
  std::vector<BranchCreateRequest> creates() const {
    std::lock_guard lock(mutex_);
    return creates_;
  }
  // Marks a branch as deleted the way the server keeps it.
  void mark_deleted(const BranchId& branch) {
    std::lock_guard lock(mutex_);
    if (auto found = branches_.find(branch); found != branches_.end()) found->second.deleted = true;
  }
  std::optional<RemoteBranchRecord> branch_record(const BranchId& branch) const {
    std::lock_guard lock(mutex_);
    auto found = branches_.find(branch);
    if (found == branches_.end()) return std::nullopt;
    return found->second;
  }

  asio::awaitable<TransportResult<RemoteBranchListing>> branch_create(BranchCreateRequest request) override {
    ++branch_creates;
    std::lock_guard lock(mutex_);
    creates_.push_back(request);
    if (create_failure_) co_return std::unexpected(*create_failure_);
    RemoteBranchRecord record{request.id, request.stack.empty() ? Hash32{} : request.stack.front().revision, {},
                              false, request.stack};
    branches_[request.id] = record;
    if (!request.name.empty()) names_[request.name] = request.id;
    details_[request.id] = request;
    numbers_[request.id] = 0;
    co_return listing_of(record);
  }

  asio::awaitable<TransportResult<BranchPushAnswer>> branch_push(BranchPushRequest request) override {
    ++branch_pushes;
    std::lock_guard lock(mutex_);
    pushes_.push_back(request);
    if (!push_script_.empty()) {
      PushReply reply = push_script_.front();
      push_script_.erase(push_script_.begin());
      if (auto* error = std::get_if<TransportError>(&reply)) co_return std::unexpected(*error);
      const auto answer = std::get<BranchPushAnswer>(reply);
      if (answer.revision_number != 0) {
        auto found = branches_.find(request.branch);
        if (found != branches_.end()) found->second.latest = answer.revision_signature;
      }
      co_return answer;
    }
    auto found = branches_.find(request.branch);
    if (found == branches_.end() || found->second.deleted)
      co_return std::unexpected(TransportError::make(error_set::NotFound{}));
    BranchPushAnswer answer;
    if (parent_of && !request.force) {
      const auto parent = parent_of(request.revision);
      if (!parent || *parent != found->second.latest) {
        answer.revision_signature = found->second.latest;
        co_return answer;
      }
    }
    found->second.latest = request.revision;
    answer.revision_signature = request.revision;
    answer.revision_number = ++numbers_[request.branch];
    co_return answer;
  }

  asio::awaitable<TransportResult<std::vector<RemoteBranchListing>>> branch_list() override {
    ++branch_lists;
    std::lock_guard lock(mutex_);
    if (list_branches_failure_) co_return std::unexpected(*list_branches_failure_);
    std::vector<RemoteBranchListing> out;
    for (const auto& [id, record] : branches_)
      if (!record.deleted) out.push_back(listing_of(record));
    co_return out;
  }

  asio::awaitable<TransportResult<RemoteBranchRecord>> branch_get(BranchGetRequest request) override {
    ++branch_gets;
    std::lock_guard lock(mutex_);
    if (branch_get_failure_) co_return std::unexpected(*branch_get_failure_);
    if (request.selector == kSelectById)
      if (auto failing = branch_get_failures_.find(request.branch); failing != branch_get_failures_.end())
        co_return std::unexpected(failing->second);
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
  RemoteBranchListing listing_of(const RemoteBranchRecord& record) const {
    RemoteBranchListing out;
    out.id = record.id;
    out.latest = record.latest;
    out.metadata = record.metadata;
    out.deleted = record.deleted;
    if (auto detail = details_.find(record.id); detail != details_.end()) {
      out.name = detail->second.name;
      out.category = detail->second.category;
      out.creator = detail->second.creator;
      out.stack = detail->second.stack;
    }
    for (const auto& [name, id] : names_)
      if (id == record.id && out.name.empty()) out.name = name;
    return out;
  }

  void set(std::optional<TransportError>& slot, std::optional<TransportError> error) {
    std::lock_guard lock(mutex_);
    slot = std::move(error);
  }

  mutable std::mutex mutex_;
  std::vector<PushReply> push_script_;
  std::vector<BranchPushRequest> pushes_;
  std::vector<BranchCreateRequest> creates_;
  std::map<BranchId, BranchCreateRequest> details_;
  std::map<BranchId, std::uint64_t> numbers_;
  std::optional<TransportError> create_failure_;
  std::optional<TransportError> list_branches_failure_;
  std::map<Hash32, ListedState> states_;
  std::map<BranchId, RemoteBranchRecord> branches_;
  std::map<std::string, BranchId> names_;
  std::map<Hash32, std::vector<std::uint8_t>> lies_;
  std::vector<RevisionItem> leading_;
  std::size_t page_ = 1000;
  std::optional<TransportError> connect_failure_;
  std::optional<TransportError> branch_get_failure_;
  std::map<BranchId, TransportError> branch_get_failures_;
  std::optional<TransportError> list_failure_;
  std::optional<TransportError> delete_failure_;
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

  asio::awaitable<FragmentQueryResult> query_fragments(std::span<const FragmentAddress> batch) override {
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
