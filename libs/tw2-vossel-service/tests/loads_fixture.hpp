/*
 * Runs coroutines to completion on the calling thread and stands in for an engine with scripted
 * answers. A test fills the provider's public fields, lets the code under test call it, and then
 * reads the recorded requests and call counters. Answers are copied out of those fields, so a test
 * can change them between calls. A status call alone can be parked, by queueing gates that the
 * test opens later. Tests that need real commits take the engine fixture instead, which builds its
 * service and provider over one folder and one environment.
 */
#pragma once
// What the load and action tests share: running one awaitable to its end, a
// provider of canned answers whose status and walks can be held back, and a
// service on a real engine working copy.

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "read_fixture.hpp"
#include "tw2/testing/temp_dir.hpp"
#include "tw2/vossel_service/provider_calls.hpp"
#include "tw2/vossel_service/vossel_service.hpp"

namespace tw2::vossel_service::test {

// An exception thrown inside the task comes out of get() in the test. A task left waiting on a
// gate nobody opens keeps run() from returning, so the test hangs instead of failing.
template <class T>
T run_to_end(asio::awaitable<T> task) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  // run() has to come before get(): no other thread drives this context, so waiting on the future
  // first would block forever.
  io.run();
  return future.get();
}

// A gate a fake call waits on until the test opens it.
class Gate {
 public:
  // An expiry at the far end of the clock means the timer does not fire by itself; a wait ends
  // through the cancel in open().
  explicit Gate(asio::any_io_executor executor) : timer_(executor, asio::steady_timer::time_point::max()) {}
  asio::awaitable<void> wait() {
    // Cancelling a timer reaches waits already pending and no later ones, so a gate opened
    // beforehand is recognised by the flag.
    if (open_) co_return;
    // The cancel completes the wait with an aborted error. Redirecting it into this variable keeps
    // co_await from throwing it into the held call.
    std::error_code ignored;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  void open() {
    // The flag is never reset, so one open() also lets later waits through. Neither member is
    // locked: open the gate from the thread that runs the waiting coroutine.
    open_ = true;
    timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  bool open_ = false;
};

class FakeProvider : public VosselProvider {
 public:
  // Answers in call order; when one runs out the last repeats.
  std::deque<VosselStatus> statuses;
  // Taken from the front in call order, so entries must not be null. To hold back the second call
  // alone, queue an already opened gate before the closed one.
  std::deque<std::shared_ptr<Gate>> status_gates;  // one per status call, when set
  std::vector<ListingEntry> listing;
  std::optional<std::string> listed_revision;
  std::optional<vcs::VcsError> listing_error;
  std::expected<std::vector<vossel::BranchEntry>, vcs::VcsError> branches = std::vector<vossel::BranchEntry>{};
  std::map<std::string, std::vector<VosselRevisionEntry>> walks;  // by branch name ("" the working copy's)
  std::optional<vcs::VcsError> walk_error;
  std::vector<WalkRequest> walk_requests;
  int branch_list_calls = 0;

  std::optional<vcs::VcsError> status_error;
  int status_calls = 0;
  asio::awaitable<std::expected<VosselStatus, vcs::VcsError>> provider_status(bool, const vossel::LogScope&) override {
    ++status_calls;
    // A failing call is counted but uses up neither an answer nor a gate.
    if (status_error) co_return std::unexpected(*status_error);
    // The answer is fixed before the gate is waited on. With statuses A, B and two gates, the
    // first call still returns A even if the second gate opens first and B is delivered earlier.
    // At least one status must be queued, since front() needs an element.
    VosselStatus answer = statuses.front();
    // Keeping the last element makes the queue A, B answer A, B, B and so on.
    if (statuses.size() > 1) statuses.pop_front();
    if (!status_gates.empty()) {
      // The gate leaves the queue before the wait, so a status call arriving meanwhile takes the
      // next one, and the local pointer keeps this one alive.
      auto gate = status_gates.front();
      status_gates.pop_front();
      co_await gate->wait();
    }
    co_return answer;
  }
  asio::awaitable<std::expected<std::vector<ListingEntry>, vcs::VcsError>> provider_listing(
      std::optional<std::string> revision, const vossel::LogScope&) override {
    listed_revision = revision;
    if (listing_error) co_return std::unexpected(*listing_error);
    co_return listing;
  }
  asio::awaitable<std::expected<std::vector<vossel::BranchEntry>, vcs::VcsError>> provider_branch_list() override {
    ++branch_list_calls;
    co_return branches;
  }
  asio::awaitable<std::expected<std::vector<vossel::BranchEntry>, vcs::VcsError>> provider_branch_list_remote()
      override {
    ++remote_list_calls;
    // With no separate remote list set, an error stored in `branches` fails this call too.
    if (remote_branches) co_return *remote_branches;
    co_return branches;
  }
  asio::awaitable<std::expected<std::vector<VosselRevisionEntry>, vcs::VcsError>> provider_history(
      WalkRequest request) override {
    walk_requests.push_back(request);
    // The error hits walks that name no branch; a named branch is still answered from `walks`, so
    // a test can fail one and not the other.
    if (walk_error && !request.branch) co_return std::unexpected(*walk_error);
    auto it = walks.find(request.branch.value_or(""));
    if (it == walks.end()) co_return std::unexpected(vcs::VcsError::internal("no such branch"));
    std::vector<VosselRevisionEntry> walk = it->second;
    // Five stored entries give the first two for a length of 2, and all five for a length of 10.
    if (walk.size() > request.length) walk.resize(request.length);
    co_return walk;
  }
  std::expected<std::vector<vossel::ChangedPath>, vcs::VcsError> diff = std::vector<vossel::ChangedPath>{};
  std::vector<std::pair<std::string, std::string>> diff_requests;
  std::map<std::pair<std::string, std::string>, std::vector<vossel::ChangedPath>> diffs;  // by (from, to)
  int remote_list_calls = 0;
  asio::awaitable<std::expected<std::vector<vossel::ChangedPath>, vcs::VcsError>> provider_diff(
      std::string from, std::string to) override {
    diff_requests.emplace_back(from, to);
    // The pair is ordered, so a diff stored for (a, b) does not answer (b, a); that request falls
    // back to `diff`.
    if (auto it = diffs.find({from, to}); it != diffs.end()) co_return it->second;
    co_return diff;
  }
  // An entry may itself hold an error, which fails the walk from that one revision. The length
  // limit passed to the call is ignored.
  std::map<std::string, std::expected<std::vector<VosselRevisionEntry>, vcs::VcsError>> ancestry;
  int ancestry_calls = 0;
  asio::awaitable<std::expected<std::vector<VosselRevisionEntry>, vcs::VcsError>> provider_ancestors_from(
      std::string revision, std::optional<std::uint32_t>) override {
    ++ancestry_calls;
    auto it = ancestry.find(revision);
    if (it == ancestry.end()) co_return std::unexpected(vcs::VcsError::internal("unknown revision"));
    co_return it->second;
  }
  std::optional<std::vector<vossel::BranchEntry>> remote_branches;  // none: the local listing
  std::map<std::string, vossel::RevisionInfo> revision_infos;
  asio::awaitable<std::expected<vossel::RevisionInfo, vcs::VcsError>> provider_revision_info(
      std::string revision) override {
    auto it = revision_infos.find(revision);
    if (it == revision_infos.end()) co_return std::unexpected(vcs::VcsError::internal("no such revision"));
    co_return it->second;
  }
  asio::awaitable<std::expected<std::string, vcs::VcsError>> provider_read_file_at_revision(std::string,
                                                                                           std::string) override {
    co_return std::string();
  }
  asio::awaitable<std::expected<std::vector<RecordedFile>, vcs::VcsError>> dump() override {
    co_return std::unexpected(vcs::VcsError::internal("no dump"));
  }
  asio::awaitable<std::expected<std::vector<std::string>, vcs::VcsError>> hash(std::vector<std::string>) override {
    co_return std::unexpected(vcs::VcsError::internal("no hash"));
  }
};

// A service on a fresh offline engine working copy in `work`.
struct EngineServiceFixture : tw2::vossel::test::EngineRepoFixture {
  // `dir` belongs to the base class, which is constructed first, so it can be used in this
  // initializer.
  std::filesystem::path work = dir / "work";
  std::shared_ptr<VosselService> service;
  std::shared_ptr<EngineProvider> provider;

  void SetUp() override {
    create_repository(work);
    auto environment = new_engine_globals_with_product();
    set_environment_identity(*environment, {"tester", std::string("tester")}, true);
    // The provider made below is not handed to the service; the two share the folder and the
    // environment.
    service = std::make_shared<VosselService>(std::make_shared<VosselState>(work), environment);
    provider = std::make_shared<EngineProvider>(work, environment);
  }
};

}  // namespace tw2::vossel_service::test
