/*
 * Stands in for the service that back-end code calls, so that tests can drive that code and see
 * what it asked for. Many overrides simply succeed with an empty result, while others note their
 * calls in public fields that the test reads afterwards. The history reload can be scripted to
 * fail at a chosen call. Only the guard count is atomic; the other fields have no lock, so they
 * must not be touched from two threads at once.
 */
#pragma once
// A service stand-in for back-end tests: fixed identities, counted guards
// and reloads whose results the test sets.

#include <atomic>
#include <deque>
#include <functional>

#include "tw2/vossel/local_only.hpp"
#include "tw2/vossel/service_hooks.hpp"

namespace tw2::vossel::support_test {

class SupportServiceHooks : public VosselServiceHooks {
 public:
  using Result = std::expected<void, vcs::VcsError>;

  std::filesystem::path root;
  std::atomic<int> guards_alive{0};
  // Results handed out in turn by the history reload (success once empty),
  // with the local-only override each call saw.
  std::deque<Result> history_results;
  std::vector<std::optional<bool>> history_overrides;
  int load_changes_calls = 0;
  // One entry per call, each with the full list of slices, so a test can check both the order and
  // the grouping.
  std::vector<std::vector<StateSlice>> published;

  std::filesystem::path repository_root() const override { return root; }
  std::string engine_identity() const override { return "tester"; }
  std::string user_name() const override { return "Test User"; }
  std::optional<std::string> application_user() const override { return std::nullopt; }
  std::unique_ptr<OperationGuard> operation_guard() override {
    // The guard holds a reference to the counter, so it must not outlive this object. Two living
    // guards read as 2, and the count returns to 0 once both are destroyed.
    struct Counted final : OperationGuard {
      explicit Counted(std::atomic<int>& n) : count(n) { ++count; }
      ~Counted() override { --count; }
      std::atomic<int>& count;
    };
    return std::make_unique<Counted>(guards_alive);
  }
  std::optional<ActiveOperation> active_operation() const override { return active; }
  void set_active_operation(ActiveOperation operation) override { active = std::move(operation); }
  void clear_active_operation() override { active.reset(); }
  Result load_changes(bool) override {
    ++load_changes_calls;
    return {};
  }
  Result reload_service_state() override { return {}; }
  ChangesAndHistory load_changes_and_history(bool scan) override {
    auto changes = load_changes(scan);
    // The history is reloaded whatever load_changes returned, and the caller gets both results.
    return {std::move(changes), reload_service_history()};
  }
  Result reload_service_history() override {
    // Noted before a result is chosen, so failing calls are recorded too. With one error queued,
    // the first call fails, the second succeeds, and history_overrides holds two entries.
    history_overrides.push_back(current_local_only_override());
    if (history_results.empty()) return {};
    // The result is moved out first because pop_front destroys the element.
    Result next = std::move(history_results.front());
    history_results.pop_front();
    return next;
  }
  std::uint64_t begin_branch_load() override { return 0; }
  void update_branch_state(std::uint64_t, const std::vector<BranchInfo>&) override {}
  void publish_state_slices(const std::vector<StateSlice>& slices) override { published.push_back(slices); }
  std::map<std::filesystem::path, std::filesystem::path> recorded_disk_moves() const override { return {}; }
  std::map<std::string, std::string> remote_heads() const override { return {}; }
  Result refresh_remote_heads() override { return {}; }
  bool has_pull_state() const override { return false; }
  std::vector<std::shared_ptr<CommitHook>> commit_hooks() const override { return {}; }
  Result run_after_commit_work(const CommitHookContext&, const std::string&, const std::vector<std::string>&,
                               const LogScope&) override {
    return {};
  }
  std::vector<std::expected<void, std::string>> run_after_push_hooks(const std::vector<PushedRevision>&) override {
    return {};
  }
  Result checkout_action(const std::string&, const LogScope&) override { return {}; }
  std::expected<std::string, vcs::VcsError> resolve_merge_source_head(const std::string&) override {
    // Unlike the empty successes around it this is an error, so a test that reaches a merge by
    // accident fails visibly.
    return std::unexpected(vcs::VcsError::internal("not in this stand-in"));
  }
  std::expected<std::optional<std::string>, vcs::VcsError> merge_base_of_revisions(const std::string&,
                                                                                   const std::string&) override {
    // This is a success that carries no revision, which differs from a failed lookup.
    return std::nullopt;
  }
  std::expected<void, std::string> refresh_sign_in(const std::string&) override { return {}; }

 private:
  std::optional<ActiveOperation> active;
};

}  // namespace tw2::vossel::support_test
