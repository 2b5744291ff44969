#pragma once
// The long-running operations the project commands start ("op:started",
// "op:progress", "op:finished", "op:failed"), with the one-operation-per-
// project rule. `OperationRunner` is what the commands call; the program's
// operations registry implements it. `BasicOperationRunner` is a small
// implementation over an event sink for programs and tests without one.

#include <atomic>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tw2/vcs/cancellation.hpp"

namespace tw2::commands {

struct OperationRecord {
  std::string kind;         // "clone", "feedback", ...
  std::string icon;         // a built-in icon name or a file path
  std::string title;
  std::optional<std::string> project_id;  // the nil id for a creation; none: unscoped
  std::string project_name;
  std::string description;
  bool cancelable = false;
  bool auto_open = true;
};

struct RunningOperation {
  std::string id;
  OperationRecord record;
  vcs::CancellationToken cancel;
};

class OperationRunner {
 public:
  virtual ~OperationRunner() = default;
  // Refuses with "Another operation is running in this project ({}). Try
  // again when it has finished." while one runs under the same project id.
  virtual std::expected<std::shared_ptr<RunningOperation>, std::string> begin(OperationRecord record) = 0;
  virtual void progress(const RunningOperation& op, const std::string& description) = 0;
  virtual void finish(const RunningOperation& op) = 0;
  virtual void fail(const RunningOperation& op, const nlohmann::json& error) = 0;
};

class BasicOperationRunner : public OperationRunner {
 public:
  using Emit = std::function<void(const std::string& event, const nlohmann::json& payload)>;
  explicit BasicOperationRunner(Emit emit) : emit_(std::move(emit)) {}
  std::expected<std::shared_ptr<RunningOperation>, std::string> begin(OperationRecord record) override;
  void progress(const RunningOperation& op, const std::string& description) override;
  void finish(const RunningOperation& op) override;
  void fail(const RunningOperation& op, const nlohmann::json& error) override;

 private:
  nlohmann::json info_json(const RunningOperation& op) const;
  Emit emit_;
  std::mutex mutex_;  // guards running_
  std::map<std::string, std::shared_ptr<RunningOperation>> running_;  // by operation id
  std::atomic<std::uint64_t> next_{1};
};

}  // namespace tw2::commands
