#include "tw2/operations/registry.hpp"

#include <charconv>
#include <cmath>
#include <ctime>
#include <future>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "tw2/git/text.hpp"
#include "tw2/logging/scrub.hpp"
#include "tw2/vcs/uuid_text.hpp"

namespace tw2::operations {

using nlohmann::json;

OperationRecord new_operation_record(std::string kind, std::string icon, std::string title, std::string project_id,
                                     std::string project_name) {
  OperationRecord r;
  r.kind = std::move(kind);
  r.icon = std::move(icon);
  r.title = std::move(title);
  r.project_id = std::move(project_id);
  r.project_name = std::move(project_name);
  r.exclusive = true;
  r.cancelable = false;
  r.auto_open = true;
  return r;
}

OperationRecord with_operation_detail(OperationRecord record, std::string text) {
  record.origin = std::move(text);
  return record;
}

std::string operation_conflict_text(std::string_view title) {
  return "Another operation is running in this project (" + std::string(title) + "). Try again when it has finished.";
}

// The message and details of a failed tool run can carry what it printed
// (a remote URL with its password, a token), so they leave credential-free.
std::string command_error_to_ipc_error(const CommandError& error) {
  if (const auto* text = std::get_if<std::string>(&error)) return *text;
  const auto& e = std::get<vcs::VcsError>(error);
  try {
    nlohmann::ordered_json metadata = nlohmann::ordered_json::object();
    for (const auto& [k, v] : e.details()) metadata[k] = logging::scrub_text(v);
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["message"] = logging::scrub_text(e.user_message());
    out["category"] = std::string(e.code());
    out["metadata"] = std::move(metadata);
    out["retriable"] = e.is_retryable();
    return out.dump();
  } catch (const nlohmann::ordered_json::exception&) {
    return logging::scrub_text(e.display());
  }
}

std::string rfc3339_utc(std::chrono::system_clock::time_point at) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  auto secs = ns / 1'000'000'000;
  auto frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (frac != 0) {
    char digits[16];
    int width = 9;
    long long value = frac;
    if (value % 1'000'000 == 0) width = 3, value /= 1'000'000;
    else if (value % 1'000 == 0) width = 6, value /= 1'000;
    std::snprintf(digits, sizeof digits, ".%0*lld", width, value);
    out += digits;
  }
  return out + "Z";
}

namespace {
json float_or_null(std::optional<float> v) {
  if (!v || !std::isfinite(*v)) return nullptr;
  // Widened through the float's shortest decimal: 37 % reads 0.37 on the
  // page, not the wider 0.3700000047683716.
  char digits[32];
  auto written = std::to_chars(digits, digits + sizeof digits, *v);
  double wide = *v;
  std::from_chars(digits, written.ptr, wide);
  return wide;
}
}  // namespace

nlohmann::ordered_json operation_info_json(const OperationInfo& i) {
  using nlohmann::ordered_json;
  ordered_json out = ordered_json::object();
  out["id"] = i.id;
  out["projectId"] = i.project_id ? ordered_json(*i.project_id) : ordered_json(nullptr);
  out["projectName"] = i.project_name;
  out["repo"] = i.repo;
  out["kind"] = i.kind;
  out["icon"] = i.icon_is_file ? ordered_json{{"type", "file"}, {"path", i.icon}}
                                 : ordered_json{{"type", "builtin"}, {"name", i.icon}};
  out["title"] = i.title;
  out["description"] = i.description ? ordered_json(*i.description) : ordered_json(nullptr);
  out["descriptionWraps"] = i.description_wraps;
  out["progress"] = float_or_null(i.progress);
  out["cancelable"] = i.cancelable;
  out["autoOpen"] = i.auto_open;
  out["startedAt"] = rfc3339_utc(i.started_at);
  return out;
}

json operation_update_json(const std::string& id, const OperationUpdate& u) {
  json update = json::object();
  if (u.description) update["description"] = *u.description ? json(**u.description) : json(nullptr);
  if (u.description_wraps) update["descriptionWraps"] = *u.description_wraps;
  if (u.progress) update["progress"] = float_or_null(*u.progress);
  if (u.cancelable) update["cancelable"] = *u.cancelable;
  return json{{"id", id}, {"update", std::move(update)}};
}

// One thread that runs the progress relays of every operation.
struct OperationRegistry::Relay {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  ~Relay() {
    work.reset();
    thread.join();
  }
};

std::shared_ptr<OperationRegistry> OperationRegistry::create(Emit emit) {
  return std::shared_ptr<OperationRegistry>(new OperationRegistry(std::move(emit)));
}

OperationRegistry::OperationRegistry(Emit emit) : emit_(std::move(emit)), relay_(std::make_unique<Relay>()) {}
OperationRegistry::~OperationRegistry() = default;

void OperationRegistry::send(const std::string& event, const json& payload) const {
  // A window shell that cannot deliver an event never stops the operation.
  try {
    emit_(event, payload);
  } catch (const std::exception&) {
  }
}

std::expected<void, vcs::VcsError> OperationRegistry::conflict_locked(const std::string& project_id,
                                                                      std::optional<std::string_view> kind) const {
  for (const auto& [id, entry] : entries_) {
    if (!entry.exclusive || entry.info.project_id != project_id) continue;
    if (kind && (*kind == "commit" || *kind == "commit_repositories") &&
        (entry.info.kind == "push" || entry.info.kind == "push_submodule"))
      continue;
    return std::unexpected(vcs::VcsError(vcs::vcs_errors::NothingToDo{operation_conflict_text(entry.info.title)}));
  }
  return {};
}

std::expected<void, vcs::VcsError> OperationRegistry::check_conflict(const std::string& project_id,
                                                                     std::optional<std::string_view> kind) const {
  std::shared_lock lock(mutex_);
  return conflict_locked(project_id, kind);
}

std::shared_ptr<RunningOperation> OperationRegistry::register_operation(OperationRecord record, bool exclusive) {
  auto op = std::make_shared<RunningOperation>();
  op->id = vcs::new_uuid_v4();
  Entry entry;
  entry.token = op->cancel;
  entry.exclusive = exclusive;
  auto& i = entry.info;
  i.id = op->id;
  i.project_id = record.project_id;
  // Shown only: a project or nested repository named after a folder that is
  // not UTF-8 would otherwise fail every listing while it runs.
  i.project_name = git::utf8_lossy(record.project_name);
  i.repo = git::utf8_lossy(record.repo);
  i.kind = record.kind;
  i.icon = record.icon;
  i.icon_is_file = record.icon_is_file;
  i.title = git::utf8_lossy(record.title);
  if (!record.description.empty()) i.description = git::utf8_lossy(record.description);
  i.cancelable = record.cancelable;
  i.auto_open = record.auto_open;
  i.started_at = std::chrono::system_clock::now();
  record.exclusive = exclusive;
  op->record = std::move(record);
  entries_.emplace(op->id, std::move(entry));
  return op;
}

std::expected<std::shared_ptr<RunningOperation>, std::string> OperationRegistry::begin(OperationRecord record) {
  if (!record.project_id) return begin_unscoped(std::move(record));
  // Only the check, the insertion and a copy happen under the lock; the
  // texts are written after its release.
  std::shared_ptr<RunningOperation> op;
  OperationInfo info;
  {
    std::unique_lock lock(mutex_);
    if (record.exclusive)
      if (auto clash = conflict_locked(*record.project_id, record.kind); !clash) {
        lock.unlock();
        return std::unexpected(command_error_to_ipc_error(clash.error()));
      }
    bool exclusive = record.exclusive;
    op = register_operation(std::move(record), exclusive);
    info = entries_.at(op->id).info;
  }
  send("op:started", json(operation_info_json(info)));
  return op;
}

std::shared_ptr<RunningOperation> OperationRegistry::begin_unscoped(OperationRecord record) {
  std::shared_ptr<RunningOperation> op;
  OperationInfo info;
  {
    std::unique_lock lock(mutex_);
    op = register_operation(std::move(record), false);
    info = entries_.at(op->id).info;
  }
  send("op:started", json(operation_info_json(info)));
  return op;
}

void OperationRegistry::update(const std::string& id, const OperationUpdate& given) {
  // A description may quote a file name: one that is not UTF-8 would make
  // every later listing of the operations fail.
  OperationUpdate u = given;
  if (u.description && *u.description) *u.description = git::utf8_lossy(**u.description);
  {
    std::unique_lock lock(mutex_);
    if (auto it = entries_.find(id); it != entries_.end()) {
      auto& i = it->second.info;
      if (u.description) i.description = *u.description;
      if (u.description_wraps) i.description_wraps = *u.description_wraps;
      if (u.progress) i.progress = *u.progress;
      if (u.cancelable) i.cancelable = *u.cancelable;
    }
  }
  send("op:progress", operation_update_json(id, u));
}

void OperationRegistry::set_cancelable(const std::string& id, bool cancelable) {
  OperationUpdate u;
  u.cancelable = cancelable;
  update(id, u);
}

void OperationRegistry::end(const std::string& id, const std::string& event, const json& payload) {
  {
    std::unique_lock lock(mutex_);
    entries_.erase(id);
  }
  send(event, payload);
}

void OperationRegistry::finish(const std::string& id) { end(id, "op:finished", json{{"id", id}}); }

void OperationRegistry::fail(const std::string& id, const std::string& error) {
  // The event must reach the window: an error text that is not UTF-8 (a
  // file name in it) would make the event unwritable and the operation
  // would never be seen to end.
  end(id, "op:failed", json{{"id", id}, {"error", git::utf8_lossy(error)}});
}

void OperationRegistry::remove_abandoned(const std::string& id) { fail(id, std::string(kEndedUnexpectedlyText)); }

std::expected<void, std::string> OperationRegistry::cancel(const std::string& id) {
  std::optional<vcs::CancellationToken> token;
  {
    std::unique_lock lock(mutex_);
    if (auto it = entries_.find(id); it != entries_.end()) {
      auto& entry = it->second;
      if (!entry.cancelling) {
        if (!entry.info.cancelable) return std::unexpected(std::string(kNotCancelableText));
        entry.cancelling = true;
        token = entry.token;
      }
    }
  }
  if (token) token->cancel();
  send("op:cancelled", json{{"id", id}});
  return {};
}

std::vector<OperationInfo> OperationRegistry::list() const {
  std::shared_lock lock(mutex_);
  std::vector<OperationInfo> out;
  out.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) out.push_back(entry.info);
  return out;
}

bool OperationRegistry::cancelling(const std::string& id) const {
  std::shared_lock lock(mutex_);
  auto it = entries_.find(id);
  return it != entries_.end() && it->second.cancelling;
}

OperationContext detached_operation_context(std::string label) {
  OperationContext c;
  c.label = std::make_shared<const std::string>(std::move(label));
  return c;
}

void set_shared_text_field(OperationContext& context, std::string text) {
  context.label = std::make_shared<const std::string>(std::move(text));
}

namespace {
OperationUpdate update_of(const vcs::ProgressUpdate& event) {
  namespace pu = vcs::progress_updates;
  OperationUpdate u;
  if (const auto* m = std::get_if<pu::Message>(&event)) {
    u.description = std::optional<std::string>(m->text);
    u.description_wraps = true;
  } else if (const auto* n = std::get_if<pu::MessageNoWrap>(&event)) {
    u.description = std::optional<std::string>(n->text);
    u.description_wraps = false;
  } else if (const auto* p = std::get_if<pu::Percent>(&event)) {
    u.progress = std::optional<float>(static_cast<float>(p->value) / 100.0f);
  } else {
    u.cancelable = std::get<pu::Cancelable>(event).value;
  }
  return u;
}

// The registry outlives its relays: its destruction joins their thread.
asio::awaitable<void> relay_progress(vcs::ProgressReceiver receiver, OperationRegistry* registry, std::string id) {
  while (auto event = co_await receiver.receive()) registry->update(id, update_of(*event));
}
}  // namespace

std::expected<nlohmann::ordered_json, std::string> OperationRegistry::run(OperationRecord record, const OperationBody& body) {
  std::optional<std::string> origin = record.origin;
  auto started = begin(std::move(record));
  if (!started) return std::unexpected(started.error());
  const std::string id = (*started)->id;
  OperationGuard guard(shared_from_this(), id);
  auto channel = vcs::make_progress_channel(relay_->io.get_executor());
  auto drained = std::make_shared<std::promise<void>>();
  auto drained_future = drained->get_future();
  asio::co_spawn(relay_->io, relay_progress(std::move(channel.receiver), this, id),
                 [drained](std::exception_ptr) { drained->set_value(); });
  // Dropped before the guard: a body that throws still has its relayed
  // progress out before the guard's "op:failed", never after it.
  struct Drain {
    std::future<void>& relayed;
    ~Drain() { relayed.wait(); }
  } drain{drained_future};
  std::expected<nlohmann::ordered_json, CommandError> result = std::unexpected(CommandError(std::string()));
  {
    OperationContext context;
    context.token = (*started)->cancel;
    context.progress = std::move(channel.sender);
    if (origin) context.label = std::make_shared<const std::string>(*origin);
    result = body(context);
  }  // the last sender goes with the context, which ends the relay
  drained_future.wait();
  if (!result) {
    auto text = command_error_to_ipc_error(result.error());
    fail(id, text);
    guard.defuse();
    return std::unexpected(text);
  }
  finish(id);
  guard.defuse();
  return std::move(*result);
}

}  // namespace tw2::operations
