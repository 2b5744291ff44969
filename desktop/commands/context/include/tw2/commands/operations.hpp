#pragma once
// The long-running operations the commands start ("op:started",
// "op:progress", "op:finished", "op:failed", "op:cancelled"), with the
// one-operation-per-project rule. `OperationRunner` is what the commands
// call; the operations registry (desktop/operations) implements it.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "tw2/vcs/cancellation.hpp"
#include "tw2/vcs/progress_channel.hpp"
#include "tw2/vcs/vcs_error.hpp"

namespace tw2::commands {

struct OperationRecord {
  std::string kind;         // "clone", "feedback", ...
  std::string icon;         // a built-in icon name, or a file path when `icon_is_file`
  bool icon_is_file = false;
  std::string title;
  // The nil id for a creation; none: an unscoped operation (never blocks, never refused).
  std::optional<std::string> project_id;
  std::string project_name;
  std::string repo;                   // "" for the root repository or none
  std::optional<std::string> origin;  // label of the window that started it
  std::string description;            // initial progress text; "" for none
  bool exclusive = true;              // takes part in the one-operation-per-project rule
  bool cancelable = false;
  bool auto_open = true;
};

struct RunningOperation {
  std::string id;
  OperationRecord record;
  ::tw2::vcs::CancellationToken cancel;
};

// One progress change; each member absent (no change), or set. An inner
// none clears the description or the progress.
struct OperationUpdate {
  std::optional<std::optional<std::string>> description;
  std::optional<bool> description_wraps;
  std::optional<std::optional<float>> progress;
  std::optional<bool> cancelable;
};

// What an operation's body receives.
struct OperationContext {
  ::tw2::vcs::CancellationToken token;
  std::optional<::tw2::vcs::ProgressSender> progress;
  std::shared_ptr<const std::string> label;  // the origin window's label
};

// A copy of `context` whose percentages land in [start, end] of the
// operation's progress, never going down within the copy; messages pass as
// they are, in order with the other parts'.
OperationContext narrow_operation_context(const OperationContext& context, float start, float end);

// A command's failure: a version-control error or a display text.
using CommandError = std::variant<::tw2::vcs::VcsError, std::string>;
using OperationBody = std::function<std::expected<nlohmann::ordered_json, CommandError>(OperationContext&)>;

class OperationRunner {
 public:
  virtual ~OperationRunner() = default;
  // Refuses with the error text of the conflict ("Another operation is
  // running in this project ({}). Try again when it has finished.") while an
  // exclusive operation of the same project runs; a record without project id
  // starts unscoped.
  virtual std::expected<std::shared_ptr<RunningOperation>, std::string> begin(OperationRecord record) = 0;
  // Never refused; never blocks others.
  virtual std::shared_ptr<RunningOperation> begin_unscoped(OperationRecord record) = 0;
  virtual void update(const std::string& id, const OperationUpdate& update) = 0;
  void progress(const RunningOperation& op, const std::string& description) {
    OperationUpdate u;
    u.description = std::optional<std::string>(description);
    u.description_wraps = true;
    update(op.id, u);
  }
  virtual void finish(const std::string& id) = 0;
  virtual void fail(const std::string& id, const std::string& error) = 0;
  void finish(const RunningOperation& op) { finish(op.id); }
  void fail(const RunningOperation& op, const std::string& error) { fail(op.id, error); }
  // The conflict an exclusive operation of `kind` (none: any) would meet in
  // the project, as `VcsError` NothingToDo.
  virtual std::expected<void, ::tw2::vcs::VcsError> check_conflict(const std::string& project_id,
                                                                   std::optional<std::string_view> kind) const = 0;
  // The frame: registers the record, relays the body's progress, ends the
  // operation; the body's value, or the error text.
  virtual std::expected<nlohmann::ordered_json, std::string> run(OperationRecord record, const OperationBody& body) = 0;
};

inline constexpr std::string_view kOperationEndedUnexpectedlyText = "The operation ended unexpectedly";

// For a command that calls `begin` and ends the operation itself: armed after
// the start, dropped while armed (the body threw) it fails the operation, so
// no entry outlives its frame and blocks the project. `defuse` disarms it.
class FailOnUnwind {
 public:
  FailOnUnwind(OperationRunner& runner, std::string id) : runner_(&runner), id_(std::move(id)) {}
  FailOnUnwind(const FailOnUnwind&) = delete;
  FailOnUnwind& operator=(const FailOnUnwind&) = delete;
  ~FailOnUnwind() {
    if (runner_) runner_->fail(id_, std::string(kOperationEndedUnexpectedlyText));
  }
  void defuse() { runner_ = nullptr; }

 private:
  OperationRunner* runner_;
  std::string id_;
};

}  // namespace tw2::commands
