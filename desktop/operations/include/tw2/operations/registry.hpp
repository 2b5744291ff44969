#pragma once
// The process's registry of running operations and the frame that runs a
// command's long work as one. Events go to every window through `Emit`.
//
// Locking: one shared mutex over the entries, held only for a look-up, an
// insertion, a change or a removal; every event is sent after release.
// A cancelled entry stays ("cancelling") until its body has ended, so no
// other exclusive operation of the project starts while the old work writes.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tw2/commands/operations.hpp"

namespace tw2::operations {

using commands::CommandError;
using commands::OperationBody;
using commands::OperationContext;
using commands::OperationRecord;
using commands::OperationUpdate;
using commands::RunningOperation;

inline constexpr std::string_view kEndedUnexpectedlyText = commands::kOperationEndedUnexpectedlyText;
inline constexpr std::string_view kNotCancelableText = "This operation cannot be cancelled";

// `exclusive` true, `cancelable` false, `autoOpen` true, no repository, no origin.
OperationRecord new_operation_record(std::string kind, std::string icon, std::string title, std::string project_id,
                                     std::string project_name);
// `record` with `origin` set to `text`.
OperationRecord with_operation_detail(OperationRecord record, std::string text);

// The conflict sentence naming the running operation's title.
std::string operation_conflict_text(std::string_view title);
// A `VcsError` as the JSON text of `message`, `category`, `metadata`,
// `retriable`; any other error as its display text.
std::string command_error_to_ipc_error(const CommandError& error);

// RFC 3339 UTC with "Z" and 0, 3, 6 or 9 fraction digits (as few as exact).
std::string rfc3339_utc(std::chrono::system_clock::time_point at);

struct OperationInfo {
  std::string id;
  std::optional<std::string> project_id;  // none: an operation of no project (null on the page)
  std::string project_name, repo, kind;
  std::string icon;
  bool icon_is_file = false;
  std::string title;
  std::optional<std::string> description;
  bool description_wraps = true;
  std::optional<float> progress;
  bool cancelable = false, auto_open = true;
  std::chrono::system_clock::time_point started_at;
};
nlohmann::ordered_json operation_info_json(const OperationInfo& info);
nlohmann::json operation_update_json(const std::string& id, const OperationUpdate& update);

class OperationRegistry final : public commands::OperationRunner,
                                public std::enable_shared_from_this<OperationRegistry> {
 public:
  using Emit = std::function<void(const std::string& event, const nlohmann::json& payload)>;
  static std::shared_ptr<OperationRegistry> create(Emit emit);
  ~OperationRegistry() override;
  using commands::OperationRunner::fail;
  using commands::OperationRunner::finish;

  std::expected<std::shared_ptr<RunningOperation>, std::string> begin(OperationRecord record) override;
  std::shared_ptr<RunningOperation> begin_unscoped(OperationRecord record) override;
  void update(const std::string& id, const OperationUpdate& update) override;
  void finish(const std::string& id) override;
  void fail(const std::string& id, const std::string& error) override;
  std::expected<void, vcs::VcsError> check_conflict(const std::string& project_id,
                                                    std::optional<std::string_view> kind) const override;
  std::expected<nlohmann::ordered_json, std::string> run(OperationRecord record, const OperationBody& body) override;

  void set_cancelable(const std::string& id, bool cancelable);
  // Marks the entry cancelling and cancels its token once; refuses an entry
  // that is not cancelable. An unknown id still sends "op:cancelled".
  std::expected<void, std::string> cancel(const std::string& id);
  std::vector<OperationInfo> list() const;
  bool cancelling(const std::string& id) const;
  // Removes the entry and sends "op:failed" with "The operation ended unexpectedly".
  void remove_abandoned(const std::string& id);

  struct Relay;  // the progress relays' thread (defined in the source)

 private:
  explicit OperationRegistry(Emit emit);
  struct Entry {
    OperationInfo info;
    vcs::CancellationToken token;
    bool exclusive = true;
    bool cancelling = false;
  };
  std::shared_ptr<RunningOperation> register_operation(OperationRecord record, bool exclusive);
  std::expected<void, vcs::VcsError> conflict_locked(const std::string& project_id,
                                                     std::optional<std::string_view> kind) const;
  void send(const std::string& event, const nlohmann::json& payload) const;
  void end(const std::string& id, const std::string& event, const nlohmann::json& payload);

  Emit emit_;
  mutable std::shared_mutex mutex_;  // guards entries_
  std::map<std::string, Entry> entries_;
  std::unique_ptr<Relay> relay_;
};

// Armed after a start; dropped while armed (the frame unwound) it removes the
// entry at once and sends "op:failed". `defuse` disarms it.
class OperationGuard {
 public:
  OperationGuard(std::shared_ptr<OperationRegistry> registry, std::string id)
      : registry_(std::move(registry)), id_(std::move(id)) {}
  OperationGuard(const OperationGuard&) = delete;
  OperationGuard& operator=(const OperationGuard&) = delete;
  ~OperationGuard() {
    if (registry_) registry_->remove_abandoned(id_);
  }
  void defuse() { registry_.reset(); }

 private:
  std::shared_ptr<OperationRegistry> registry_;
  std::string id_;
};

// A context with a fresh token of its own, no progress and `label`.
OperationContext detached_operation_context(std::string label);
void set_shared_text_field(OperationContext& context, std::string text);

}  // namespace tw2::operations
