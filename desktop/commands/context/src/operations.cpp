/*
 * Tracks running operations and reports their life through op: events. begin enters an operation
 * into the running table and finish or fail takes it out again, so a caller has to end each begun
 * operation with one of the two, or its project stays blocked. One mutex guards the table, and
 * events are sent after it is released.
 */
#include "tw2/commands/operations.hpp"

#include "tw2/vcs/uuid_text.hpp"

namespace tw2::commands {

nlohmann::json BasicOperationRunner::info_json(const RunningOperation& op) const {
  const auto& r = op.record;
  return {{"id", op.id},
          {"kind", r.kind},
          {"icon", r.icon},
          {"title", r.title},
          {"projectId", r.project_id ? nlohmann::json(*r.project_id) : nlohmann::json(nullptr)},
          {"projectName", r.project_name},
          {"description", r.description},
          {"progress", nullptr},
          {"cancelable", r.cancelable},
          {"autoOpen", r.auto_open}};
}

std::expected<std::shared_ptr<RunningOperation>, std::string> BasicOperationRunner::begin(OperationRecord record) {
  auto op = std::make_shared<RunningOperation>();
  op->id = vcs::new_uuid_v4();
  op->record = std::move(record);
  {
    std::lock_guard lock(mutex_);
    // The check and the insert share one lock, so two begins for one project cannot both pass. An
    // operation without a project id skips the check and blocks nobody.
    if (op->record.project_id)
      for (const auto& [id, other] : running_)
        if (other->record.project_id == op->record.project_id)
          return std::unexpected("Another operation is running in this project (" + other->record.title +
                                 "). Try again when it has finished.");
    running_[op->id] = op;
  }
  emit_("op:started", info_json(*op));
  return op;
}

void BasicOperationRunner::progress(const RunningOperation& op, const std::string& description) {
  emit_("op:progress", {{"id", op.id}, {"update", {{"description", description}}}});
}

void BasicOperationRunner::finish(const RunningOperation& op) {
  {
    std::lock_guard lock(mutex_);
    // Removed before the event goes out, so a listener that begins the next operation on
    // op:finished is not turned away.
    running_.erase(op.id);
  }
  emit_("op:finished", {{"id", op.id}});
}

void BasicOperationRunner::fail(const RunningOperation& op, const nlohmann::json& error) {
  {
    std::lock_guard lock(mutex_);
    running_.erase(op.id);
  }
  emit_("op:failed", {{"id", op.id}, {"error", error}});
}

}  // namespace tw2::commands
