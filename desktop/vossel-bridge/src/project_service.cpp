/*
 * Opens a working copy through the service library and holds the result for the desktop: one
 * service, its shared state, its loads and the lock that serialises engine work on that folder.
 * Engine calls take that recursive lock, either for a whole flow through exclusive() or call by
 * call inside the load wrapper, so a flow can reload while it holds it. Changes leave by one road:
 * a load publishes slice numbers on the state, the state's listener turns them into names, and the
 * state hook hears them. The first load runs on a shared thread pool and notifications run in a
 * separate task; both reach back into the service, so the destructor cuts or waits for each of
 * them.
 */
#include "project_service.hpp"

#include "vossel/client/notification.hpp"

#include <algorithm>
#include <utility>
#include <array>
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "run_sync.hpp"
#include "tw2/git_service/state_publication.hpp"
#include "tw2/logging/event.hpp"
#include "tw2/vossel/file_write_address.hpp"
#include "tw2/vossel/read_revision.hpp"
#include "tw2/vossel_service/browser_queries.hpp"
#include "tw2/vossel_service/status_record.hpp"
#include "tw2/vossel_service/changes_load.hpp"
#include "tw2/vossel_service/notification_handling.hpp"
#include "tw2/vossel_service/notification_loop.hpp"
#include "tw2/vossel_service/engine_environment.hpp"
#include "tw2/vossel_service/tree_load.hpp"
#include "tw2/vossel_service/vossel_snapshot.hpp"
#include "tw2/vcs/uuid_text.hpp"
#include "tw2/vossel_service/background_loads.hpp"
#include "tw2/commands/vossel_auth.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace tw2::vossel_bridge {

namespace {

// The position is the slice number, so the order is fixed by the numbers published elsewhere:
// refresh_after_changes sends 1, 3 and 5, heard as "changes", "tree" and "pull_state", and 0 for
// "history". Inserting a name in the middle would rename every slice after it.
constexpr std::array<std::string_view, 7> kSliceNames{"history", "changes", "branches", "tree",
                                                      "repo_info", "pull_state", "sparse"};

void warn_refresh(std::string_view what, const vcs::VcsError& error) {
  logging::log(logging::Level::Warn, "vossel", std::string(what), {{"error", error.display()}});
}

std::mutex notification_calls_mutex;
std::optional<vossel_service::NotificationCalls> notification_calls_override;  // guarded by the mutex above

// Hands out a copy, so the mutex is not held while a subscription is made from it. An override set
// later is seen only at the next start of the notifications.
vossel_service::NotificationCalls current_notification_calls() {
  std::lock_guard lock(notification_calls_mutex);
  return notification_calls_override ? *notification_calls_override : vossel_service::client_notification_calls();
}

// The projects' background loads share these threads for the program's
// life: a load blocks its thread in the engine's calls, and no thread ends
// with a project. Never destroyed, so the program's exit joins none of them.
asio::thread_pool& background_load_pool() {
  // Four loads can block here at the same time; a fifth project's load queues until a thread is
  // free, and a destructor waiting for that load waits for the queue too.
  static asio::thread_pool* pool = new asio::thread_pool(4);
  return *pool;
}

// The project commands' sign-in hooks as the service calls them. They
// block: a login waits for the person at the login page.
asio::awaitable<std::expected<bool, vcs::VcsError>> run_token_hook(
    std::shared_ptr<const commands::VosselProjectService::TokenHook> hook, bool force) {
  // The hook arrives as a shared pointer by value and so lives in the coroutine's frame: replacing
  // the service's hooks while this one runs does not destroy it under the call.
  auto minted = (*hook)(force);
  if (!minted) co_return std::unexpected(vcs::VcsError::internal(std::move(minted.error())));
  co_return *minted;
}

// Before an operation a login is offered only when no identity is held;
// after the server refused one, unless a login was already offered for it.
asio::awaitable<std::expected<bool, vcs::VcsError>> run_login_hook(
    std::shared_ptr<const commands::VosselProjectService::LoginHook> hook, bool after_failure) {
  // The choice travels as a plain byte because the hook takes its mode in that form: false gives
  // IfNoIdentity, true gives AfterRefusal.
  const auto mode = static_cast<std::uint8_t>(after_failure ? commands::LoginOfferMode::AfterRefusal
                                                            : commands::LoginOfferMode::IfNoIdentity);
  auto signed_in = (*hook)(mode);
  if (!signed_in) co_return std::unexpected(vcs::VcsError::internal(std::move(signed_in.error())));
  co_return *signed_in;
}

}  // namespace

// Reads the canonical text two hex digits at a time and steps over the hyphens. For a text
// starting "3f2504e0-4f", positions 0, 2, 4 and 6 give the bytes 3f, 25, 04 and e0, position 8 is
// the hyphen, and position 9 gives 4f as the fifth byte.
std::optional<vcs::ProjectId> bridge_project_id(const std::string& text) {
  auto canonical = vcs::parse_uuid_text(text);
  if (!canonical) return std::nullopt;
  vcs::ProjectId id;
  std::size_t byte = 0;
  for (std::size_t i = 0; i + 1 < canonical->size() && byte < id.bytes.size(); ++i) {
    if ((*canonical)[i] == '-') continue;
    id.bytes[byte++] = static_cast<std::uint8_t>(std::stoi(canonical->substr(i, 2), nullptr, 16));
    // Together with the loop's own step this moves past both digits of the pair; a hyphen moves by
    // one.
    ++i;
  }
  // A text that ran out early would leave the last bytes unset, so a partly filled id is refused.
  if (byte != id.bytes.size()) return std::nullopt;
  return id;
}

// An unknown number gives an empty name, which the state listener takes as a slice to leave out.
std::string_view bridge_slice_name(std::uint8_t slice) {
  return slice < kSliceNames.size() ? kSliceNames[slice] : std::string_view{};
}

// The project's loads, each call inside the project's work: the engine's
// calls of one working copy never overlap. The inner calls complete inline
// (the engine blocks its caller), so each lock is released on the thread
// that took it.
class BridgeProjectService::SerialLoads final : public vossel_service::VosselLoadProviders {
 public:
  SerialLoads(std::shared_ptr<vossel_service::EngineLoadProviders> inner, std::shared_ptr<std::recursive_mutex> mutex)
      : inner_(std::move(inner)), mutex_(std::move(mutex)) {}

  asio::awaitable<std::expected<vossel_service::VosselStatus, vcs::VcsError>> status(bool scan) override {
    // Taken when the coroutine starts to run, not when the call is made, and kept across the
    // co_await until the result is in hand. The mutex has to be unlocked by the thread that locked
    // it, so an inner call that resumed on another thread would break every method of this class.
    std::lock_guard lock(*mutex_);
    auto out = co_await inner_->status(scan);
    co_return out;
  }
  asio::awaitable<std::expected<vossel_service::VosselStatus, vcs::VcsError>> operation_status(
      bool scan, vossel::LogScope scope) override {
    std::lock_guard lock(*mutex_);
    auto out = co_await inner_->operation_status(scan, std::move(scope));
    co_return out;
  }
  asio::awaitable<std::expected<std::vector<vossel_service::RecordedFile>, vcs::VcsError>> dump() override {
    std::lock_guard lock(*mutex_);
    auto out = co_await inner_->dump();
    co_return out;
  }
  asio::awaitable<std::expected<std::vector<std::string>, vcs::VcsError>> hash(
      std::vector<std::string> absolute_paths) override {
    std::lock_guard lock(*mutex_);
    auto out = co_await inner_->hash(std::move(absolute_paths));
    co_return out;
  }
  asio::awaitable<std::expected<std::vector<vossel::DumpEntry>, vcs::VcsError>> listing(
      std::optional<std::string> revision) override {
    std::lock_guard lock(*mutex_);
    auto out = co_await inner_->listing(std::move(revision));
    co_return out;
  }
  asio::awaitable<std::expected<std::vector<vossel_service::VosselRevisionEntry>, vcs::VcsError>> history(
      std::optional<std::string> branch, std::map<std::string, std::string> remote_heads,
      std::uint32_t length) override {
    std::lock_guard lock(*mutex_);
    auto out = co_await inner_->history(std::move(branch), std::move(remote_heads), length);
    co_return out;
  }
  asio::awaitable<std::expected<std::vector<vossel_service::VosselRevisionEntry>, vcs::VcsError>> history_page(
      std::optional<std::string> branch, std::map<std::string, std::string> remote_heads, std::uint32_t offset,
      std::uint32_t limit, vossel::LogScope scope) override {
    // The lock covers one page only. Unless the caller already holds the work, another operation
    // can run between two pages.
    std::lock_guard lock(*mutex_);
    auto out = co_await inner_->history_page(std::move(branch), std::move(remote_heads), offset, limit,
                                             std::move(scope));
    co_return out;
  }
  asio::awaitable<std::expected<std::vector<vossel_service::VosselBranchSummary>, vcs::VcsError>> branch_list()
      override {
    std::lock_guard lock(*mutex_);
    auto out = co_await inner_->branch_list();
    co_return out;
  }
  asio::awaitable<std::expected<void, vcs::VcsError>> reload_branches(vossel_service::VosselService& service) override {
    std::lock_guard lock(*mutex_);
    auto out = co_await inner_->reload_branches(service);
    co_return out;
  }

 private:
  std::shared_ptr<vossel_service::EngineLoadProviders> inner_;
  // Shared, not borrowed: as long as the loads exist the folder's lock exists, and a second
  // opening of the same folder finds this mutex instead of making its own.
  std::shared_ptr<std::recursive_mutex> mutex_;
};

namespace {

// The inputs of the project's hooks. The readers hold the project's work
// lock weakly: a hook outliving its project reads nothing.
ProjectHookInputs project_hook_inputs(const std::filesystem::path& root, vossel_service::SharedVosselState state,
                                      vossel_service::SharedEngineEnvironment environment,
                                      const std::shared_ptr<std::recursive_mutex>& work_mutex) {
  ProjectHookInputs inputs;
  inputs.root = root;
  inputs.state = std::move(state);
  std::weak_ptr<std::recursive_mutex> weak = work_mutex;
  // The environment is captured, not the identity: each call asks it for the identity of that
  // moment, so a sign-in after the project opened is used by the hook without making it anew.
  inputs.write_content = [weak, root, environment](const std::string& content_id, const std::string& revision,
                                                   const std::string& path,
                                                   const std::filesystem::path& output) -> std::expected<void, std::string> {
    auto mutex = weak.lock();
    if (!mutex) return std::unexpected(std::string("the project is closed"));
    // The strong pointer is declared before the lock and so is destroyed after it; the mutex is
    // still there to be unlocked even if the project closed during the write.
    std::unique_lock lock(*mutex);
    const vossel::StoreRetentionScope retention(root);
    const vossel::BackendReadContext context{root, environment->identity(), vossel::LogScope{}};
    auto written = vossel::backend_file_write_version(context, revision, path, content_id, output);
    if (!written) return std::unexpected(written.error().display());
    return {};
  };
  // Answers with a map from path to content address for the files of one revision, under the same
  // lock and with the same closed-project answer as write_content.
  inputs.list_revision_files = [weak, root, environment](const std::string& revision)
      -> std::expected<std::map<std::string, std::string>, std::string> {
    auto mutex = weak.lock();
    if (!mutex) return std::unexpected(std::string("the project is closed"));
    std::unique_lock lock(*mutex);
    const vossel::StoreRetentionScope retention(root);
    const vossel::BackendReadContext context{root, environment->identity(), vossel::LogScope{}};
    auto listed = vossel::backend_dump_at_rev(context, revision);
    if (!listed) return std::unexpected(listed.error().display());
    std::map<std::string, std::string> files;
    for (const auto& entry : *listed) {
      const std::string* address = entry.address();
      // An entry without a usable address has no content to point at, so it is left out instead of
      // being listed with an empty id.
      if (!address || address->empty() || vossel_service::is_absent_id(*address)) continue;
      std::string path = entry.path;
      // The map's keys use forward slashes on every platform: "src\main.cpp" is listed as
      // "src/main.cpp". Should two entries end up with the same path, emplace keeps the first.
      std::replace(path.begin(), path.end(), '\\', '/');
      files.emplace(std::move(path), *address);
    }
    return files;
  };
  return inputs;
}

}  // namespace

// Turns the folder into one key and looks it up in a process-wide registry. "/work/./repo/" and a
// link to "/work/repo" both become "/work/repo" and so share a mutex; with two mutexes, two
// services could scan and write the same files at once.
std::shared_ptr<std::recursive_mutex> working_copy_work_mutex(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path key = fs::absolute(root, ec);
  // No failure here ends the call: without an absolute path the given spelling is used, and when
  // links cannot be resolved the key is only cleaned up as text, so two spellings that differ by a
  // link would then get separate locks.
  if (ec) key = root;
  fs::path resolved = fs::weakly_canonical(key, ec);
  key = ec ? key.lexically_normal() : resolved;
  // A path ending in a separator has no filename, so "/work/repo/" becomes "/work/repo". The
  // second test leaves a bare root such as "/" alone.
  if (!key.has_filename() && key.has_relative_path()) key = key.parent_path();
  static std::mutex registry_mutex;
  static std::map<std::string, std::weak_ptr<std::recursive_mutex>> registry;  // guarded by registry_mutex
  std::lock_guard guard(registry_mutex);
  // Drops the folders no one holds any more, so the registry does not grow with each folder ever
  // opened.
  std::erase_if(registry, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = registry[key.string()];
  // Holders let go without taking the registry's mutex, so the last one may do so between the
  // sweep above and this line. The slot is therefore tested again and refilled when it is empty.
  auto mutex = slot.lock();
  if (!mutex) {
    mutex = std::make_shared<std::recursive_mutex>();
    // The slot keeps only a weak pointer; the returned pointer is the sole owner until the caller
    // shares it.
    slot = mutex;
  }
  return mutex;
}

// Builds the parts from the inside out: environment, lock, closing, provider and loads, then the
// hooks, which need the state, and last the service itself. A failure returns before the bridge
// object is made, and the parts go with their last shared pointer.
std::expected<std::shared_ptr<BridgeProjectService>, std::string> BridgeProjectService::open(
    std::string project_id, std::filesystem::path root, const std::filesystem::path& data_dir,
    const vossel_service::EnvironmentIdentity& identity, bool linked, const CommitHookFactory& factory) {
  auto environment = vossel_service::new_engine_globals_with_product();
  // The opening's own engine calls, and the replays it starts, read it.
  vossel_service::set_environment_identity(*environment, identity, linked);
  auto work_mutex = working_copy_work_mutex(root);
  // One closing object is shared by the provider, the loads and the opened service, so a single
  // close() in stop_notifications reaches the server listing of each.
  auto closing = std::make_shared<vossel_service::ProjectClosing>();
  auto provider = std::make_shared<vossel_service::EngineProvider>(root, environment, closing);
  auto loads = std::make_shared<SerialLoads>(
      std::make_shared<vossel_service::EngineLoadProviders>(root, environment, closing), work_mutex);
  vossel_service::VosselServiceOpening opening;
  opening.root = root;
  // A project id that is not a UUID names no snapshot: the state is loaded.
  if (auto id = bridge_project_id(project_id)) {
    opening.data_dir = data_dir;
    opening.project = *id;
  }
  opening.environment = environment;
  opening.providers = loads;
  opening.provider = provider;
  opening.closing = closing;
  if (factory) {
    // The hooks need the state before there is a service to ask for it, so it is made here and
    // given both to them and to the opener. They must be the same object, or the hooks would look
    // at a state no load fills.
    opening.state = std::make_shared<vossel_service::VosselState>(root);
    ProjectHooks hooks = factory(project_hook_inputs(root, opening.state, environment, work_mutex));
    // A factory may leave the commit hook empty; an empty one is not registered. The pending
    // promotions are handed on either way.
    if (hooks.commit_hook) opening.commit_hooks.push_back(std::move(hooks.commit_hook));
    opening.pending_promotions = std::move(hooks.pending_promotions);
  }
  auto opened = run_to_end(vossel_service::open_vossel_service(std::move(opening)));
  if (!opened) return std::unexpected(std::move(opened.error()));
  // The constructor is private, which std::make_shared could not reach.
  return std::shared_ptr<BridgeProjectService>(
      new BridgeProjectService(std::move(project_id), std::move(*opened), std::move(provider), std::move(loads),
                               std::move(work_mutex)));
}

// Members are initialised in the order the class declares them. The environment and the state are
// read from opened.service before service_ moves it away, so service_ has to stay declared after
// those two.
BridgeProjectService::BridgeProjectService(std::string project_id, vossel_service::OpenedVosselService opened,
                                           std::shared_ptr<vossel_service::EngineProvider> provider,
                                           std::shared_ptr<vossel_service::VosselLoadProviders> loads,
                                           std::shared_ptr<std::recursive_mutex> work_mutex)
    : project_id_(std::move(project_id)),
      work_mutex_(std::move(work_mutex)),
      environment_(opened.service->environment()),
      state_(opened.service->shared_state()),
      service_(std::move(opened.service)),
      provider_(std::move(provider)),
      loads_(std::move(loads)),
      from_snapshot_(opened.from_snapshot),
      early_(std::move(opened.early)),
      closing_(opened.closing ? std::move(opened.closing) : std::make_shared<vossel_service::ProjectClosing>()) {
  // Set without the slot's mutex: no subscription exists yet that could share the slot.
  lock_notice_->publish = [this] { publish_locks_changed(); };
  // The listener reads the hook at each call, so a hook set later still hears
  // every publication after it.
  state_->set_change_listener([this](std::span<const std::uint8_t> slices) {
    std::shared_ptr<const StateHook> hook;
    {
      std::lock_guard lock(hooks_mutex_);
      // Copied under the mutex and called after it is released, so a hook may itself call
      // set_state_hook, and a hook replaced during the call stays alive until it returns.
      hook = state_hook_;
    }
    if (!hook || !*hook) return;
    std::vector<std::pair<std::string, nlohmann::json>> out;
    // The slices of one publication reach the hook in a single call: {1, 3, 5} arrives as
    // "changes", "tree" and "pull_state" together. If no number has a name, the hook is not
    // called.
    for (std::uint8_t slice : slices) {
      auto name = bridge_slice_name(slice);
      if (!name.empty()) out.emplace_back(std::string(name), git_service::state_event_payload(project_id_, ""));
    }
    if (!out.empty()) (*hook)(out);
  });
}

// Subscriptions already running keep the calls they were made with; only a later
// start_notifications picks up the new ones.
void set_bridge_notification_calls(std::optional<vossel_service::NotificationCalls> calls) {
  std::lock_guard lock(notification_calls_mutex);
  notification_calls_override = std::move(calls);
}

BridgeProjectService::~BridgeProjectService() {
  {
    // Waits for a lock notice that is being published at this moment; after it, a subscription
    // that outlives the service finds the slot empty.
    std::lock_guard lock(lock_notice_->mutex);
    lock_notice_->publish = nullptr;
  }
  stop_notifications();
  // The listener holds a bare pointer to this object, while the state is shared and may live on. A
  // load still running below goes on publishing, with no one listening.
  state_->set_change_listener(nullptr);
  std::lock_guard lock(refresh_mutex_);
  // The load uses this object through a bare pointer, and a future from asio's use_future does not
  // wait in its own destructor, so the wait has to be spelled out. Using wait() instead of get()
  // also keeps an exception from the load out of the destructor.
  if (refresh_.valid()) refresh_.wait();
}

vossel::BackendReadContext BridgeProjectService::read_context(const vossel::LogScope& scope) const {
  return vossel::BackendReadContext{state_->root(), environment_->identity(), scope};
}

std::expected<void, vcs::VcsError> BridgeProjectService::load_tree() {
  // No lock is taken here: the loads take it themselves for each call, so this works both inside
  // an exclusive() flow and outside one.
  return run_to_end(vossel_service::load_tree(*service_, *loads_));
}

void BridgeProjectService::refresh_after_file_events(vossel_service::WatcherBatch batch,
                                                     vossel_service::SlicePublisher publish) {
  // The loads take the project's work per call.
  run_to_end(vossel_service::refresh_after_fs_events(service_, loads_, branch_gate_, std::move(batch),
                                                     std::move(publish)));
}

// The changes decide the outcome. If they cannot be loaded the error goes back to the caller, and
// neither the tree nor the history is reloaded and none of the slices below is published; a later
// failure of those two is only logged.
std::expected<void, vcs::VcsError> BridgeProjectService::refresh_after_write(bool scan, bool history) {
  auto changes = load_changes(scan);
  if (!changes) return changes;
  refresh_after_changes(history);
  return {};
}

// The write has already happened, so a failed reload does not stop the rest: the slices are
// published even when the tree or the history stayed as it was. With history the published list is
// {1, 3, 5, 0}.
void BridgeProjectService::refresh_after_changes(bool history) {
  std::vector<std::uint8_t> slices{1, 3, 5};
  if (auto tree = load_tree(); !tree) warn_refresh("vossel: tree load after a write failed", tree.error());
  if (history) {
    if (auto walked = reload_service_history(); !walked)
      warn_refresh("vossel: history load after a write failed", walked.error());
    slices.push_back(0);
  }
  state_->publish_changes(slices);
}

std::expected<void, std::string> BridgeProjectService::ensure_fresh_sign_in(bool force) {
  auto hook = service_->auth_hook_handle();
  if (!hook || !*hook) return {};
  // Only an error counts as a failure. The bool a hook answers is dropped, so a hook that had
  // nothing to renew is a success as well.
  auto fresh = run_to_end((*hook)(force));
  if (!fresh) return std::unexpected(fresh.error().display());
  return {};
}

bool BridgeProjectService::has_sign_in_hook() const {
  auto hook = service_->auth_hook_handle();
  return hook && *hook;
}

std::expected<std::string, vcs::VcsError> BridgeProjectService::serialize_snapshot() const {
  auto encoded = vossel_service::encode_vossel_state_snapshot(vossel_service::build_vossel_state_snapshot(*state_));
  if (!encoded) return std::unexpected(vcs::VcsError::internal("vossel snapshot serialize: " + encoded.error()));
  return std::move(*encoded);
}

std::expected<std::vector<nlohmann::ordered_json>, vcs::VcsError> BridgeProjectService::list_folder_entries(
    const std::string& path) const {
  // Trailing slashes go, since the query wants a bare folder path: "src/lib//" becomes "src/lib",
  // and "/" becomes the empty path.
  std::string folder = path;
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  // A tree not loaded yet is loaded by the query, from the engine.
  auto work = exclusive();
  // A load started by the query locks the work mutex again on this thread, which passes only
  // because the mutex is recursive.
  auto children = run_to_end(vossel_service::repository_folder_children(*service_, *loads_, folder));
  if (!children) return std::unexpected(vcs::VcsError::internal(children.error()));
  std::vector<nlohmann::ordered_json> out;
  out.reserve(children->size());
  for (const auto& node : *children) out.push_back(git_service::tree_node_json(node));
  return out;
}

std::expected<nlohmann::ordered_json, vcs::VcsError> BridgeProjectService::browse_page(
    const command_helpers::BrowserQuery& query) const {
  vossel_service::BrowserRequest request;
  request.folder = query.path;
  request.drill_down = query.drill_down;
  request.folder_sort = query.folder_sort_field;
  request.folder_direction = query.folder_sort_direction;
  request.file_sort = query.file_sort_field;
  request.file_direction = query.file_sort_direction;
  request.filter = query.filter_text;
  request.hide_hidden = query.hide_hidden;
  request.offset = query.offset;
  request.limit = query.limit;
  // The request is filled before the lock is taken; from here the work is held until the page has
  // been turned into JSON.
  auto work = exclusive();
  auto page = run_to_end(vossel_service::service_browse_tree(*service_, *loads_, std::move(request)));
  if (!page) return std::unexpected(vcs::VcsError::internal(page.error()));
  // The library delivers the page as text. Parsing it into ordered_json keeps the fields in the
  // order that text gives them.
  return nlohmann::ordered_json::parse(vossel_service::browser_page_json(*page));
}

// The task object is built on the first start, or on the first after a stop; a start while it
// exists goes to the same object with a new subscription starter.
void BridgeProjectService::start_notifications() {
  std::lock_guard lock(tasks_mutex_);
  if (!tasks_) {
    // A start after a stop: the server listing runs again.
    closing_->reopen();
    // Captures the shared state and not this object, so a publication does not depend on the
    // bridge still being there.
    vossel_service::SlicePublisher publish = [state = state_](vossel_service::SliceKind kind) {
      const std::array<std::uint8_t, 1> slices{static_cast<std::uint8_t>(kind)};
      state->publish_changes(slices);
    };
    tasks_ = std::make_unique<vossel_service::VosselProjectTasks>(
        vossel_service::OpenedVosselService{service_, loads_, from_snapshot_, closing_, nullptr}, std::move(publish));
  }
  vossel_service::NotificationLoopDeps deps;
  deps.subscribe = vossel_service::subscription_starter(with_lock_notices(current_notification_calls()));
  tasks_->start_notifications(std::move(deps));
}

void BridgeProjectService::stop_notifications() {
  std::unique_ptr<vossel_service::VosselProjectTasks> tasks;
  {
    std::lock_guard lock(tasks_mutex_);
    // The swap makes a second stop harmless: it finds no tasks and only closes again. It also
    // frees the mutex before the wait, so another caller of start or stop is not held up by it.
    tasks.swap(tasks_);
  }
  // Stops the loop and waits for it, outside the lock. The server listing
  // is cancelled first: a reload waiting on a server that stopped answering
  // is not waited out, with or without a loop.
  closing_->close();
  tasks.reset();
}

vossel_service::NotificationCalls BridgeProjectService::with_lock_notices(vossel_service::NotificationCalls calls) {
  // The service's notifications leave locks out; the page still hears of them.
  calls.subscribe = [slot = lock_notice_, subscribe = std::move(calls.subscribe)](
                        ::vossel::client::VosselGlobals globals, ::vossel::client::VosselEventCallback callback) {
    // Wraps the callback of each new subscription. It captures the slot and not the service,
    // because the subscription may still deliver events after the service is gone.
    return subscribe(std::move(globals), [slot, callback = std::move(callback)](const ::vossel::client::VosselEvent& e) {
      if (e.kind == ::vossel::client::notification::kResourcesLockedEventKind ||
          e.kind == ::vossel::client::notification::kResourcesUnlockedEventKind) {
        std::lock_guard lock(slot->mutex);
        // Runs with the slot's mutex held, which is what lets the destructor wait for it. The hook
        // called from here must therefore not destroy the service, or its destructor would ask for
        // the same mutex on the same thread.
        if (slot->publish) slot->publish();
      }
      // Lock events are passed on like any other, after the slot's mutex has been released.
      callback(e);
    });
  };
  return calls;
}

// Calls the hook directly: "locks" has no slice number, so it cannot go through the state's
// publish_changes as the others do.
void BridgeProjectService::publish_locks_changed() {
  std::shared_ptr<const StateHook> hook;
  {
    std::lock_guard lock(hooks_mutex_);
    hook = state_hook_;
  }
  if (hook && *hook) (*hook)({{"locks", git_service::state_event_payload(project_id_, "")}});
}

// The name the state reports as viewed comes first, then the loaded branch. A loaded branch with
// an empty name counts as none.
std::optional<std::string> BridgeProjectService::current_branch() const {
  if (auto viewed = state_->current_branch_name()) return viewed;
  auto branch = state_->current_branch.read();
  if (!branch || branch->name.empty()) return std::nullopt;
  return branch->name;
}

void BridgeProjectService::set_environment_identity(const commands::VosselUserIdentity& identity, bool linked) {
  // Changes the environment object that the provider, the loads and the hooks share, so those that
  // ask it for the identity at call time need no new object.
  vossel_service::set_environment_identity(*environment_, {identity.user_name, identity.account_user}, linked);
}

commands::VosselUserIdentity BridgeProjectService::environment_identity() const {
  return {environment_->user_name(), environment_->tw_user()};
}

void BridgeProjectService::start_refresh() {
  std::lock_guard lock(refresh_mutex_);
  // Nothing calls get() on the future, so it stays valid after the load has finished: the
  // background load runs once in the life of this object, and further calls do nothing.
  if (refresh_.valid()) return;
  // Waited for when the service goes. The changes view waits for the
  // changes (wait_for_first_changes), not for the rest of the load.
  vossel_service::SlicePublisher publish = [this](vossel_service::SliceKind kind) {
    const std::array<std::uint8_t, 1> slices{static_cast<std::uint8_t>(kind)};
    state_->publish_changes(slices);
    // Marked after the publication, so the state hook has heard of the changes before a waiting
    // reader goes on.
    if (kind == vossel_service::SliceKind::Changes) mark_first_changes_done();
  };
  // The lambda captures nothing and takes all it needs as parameters. Parameters are moved into
  // the coroutine's frame, while captures would stay in the lambda object, which is gone when
  // start_refresh returns and the load is still running.
  auto load = [](BridgeProjectService* self, vossel_service::SlicePublisher publish,
                 std::shared_ptr<vossel_service::EarlyEngineReads> early) -> asio::awaitable<void> {
    // However the load ends, a throw included: a reader waiting for the
    // changes would otherwise wait for ever.
    struct MarkDone {
      BridgeProjectService* self;
      ~MarkDone() { self->mark_first_changes_done(); }
    } mark{self};
    auto loading = vossel_service::run_background_loads(self->service_, self->loads_, std::move(publish), std::move(early));
    co_await std::move(loading);
  };
  {
    std::lock_guard first(first_changes_mutex_);
    // Set before the load is spawned, so a reader that comes right after start_refresh waits for
    // the changes and does not pass as if no load had been started.
    first_changes_started_ = true;
  }
  // The early reads are given away once: the exchange leaves early_ null, and the load then owns
  // them.
  refresh_ = asio::co_spawn(background_load_pool(), load(this, std::move(publish), std::exchange(early_, nullptr)), asio::use_future);
}

// Runs twice in a load that publishes its changes, once at the publication and once when the load
// ends. The flag is never set back, so the second call only wakes no one or wakes them again.
void BridgeProjectService::mark_first_changes_done() {
  {
    std::lock_guard first(first_changes_mutex_);
    first_changes_done_ = true;
  }
  first_changes_done_cv_.notify_all();
}

// Returns at once when no load was started or the changes are already done. A caller must not hold
// the work mutex here: the load needs it for its own calls on another thread, and the two would
// wait for each other.
void BridgeProjectService::wait_for_first_changes() const {
  std::unique_lock first(first_changes_mutex_);
  first_changes_done_cv_.wait(first, [this] { return !first_changes_started_ || first_changes_done_; });
}

void BridgeProjectService::set_state_hook(StateHook hook) {
  // Even an empty hook is wrapped, so a non-null pointer does not mean there is something to call;
  // the callers test both the pointer and the function in it.
  auto shared = std::make_shared<const StateHook>(std::move(hook));
  std::lock_guard lock(hooks_mutex_);
  state_hook_ = std::move(shared);
}

void BridgeProjectService::set_connection_listener(std::function<void(const std::string& state)> listener) {
  if (!listener) return service_->set_connection_listener(nullptr);
  service_->set_connection_listener([listener = std::move(listener)](vossel_service::ConnectionState state) {
    listener(std::string(vossel_service::connection_state_text(state)));
  });
}

// An empty argument leaves its service hook empty before wrapping. Both are wrapped with the
// service's one signal, so new credentials from either hook wake the same waiting tasks.
void BridgeProjectService::set_sign_in_hooks(TokenHook token, LoginHook login) {
  const auto& signal = service_->sign_in_signal();
  vossel_service::AuthHook auth;
  if (token)
    auth = [token = std::make_shared<const TokenHook>(std::move(token))](bool force) {
      return run_token_hook(token, force);
    };
  vossel_service::LoginHook offer;
  if (login)
    offer = [login = std::make_shared<const LoginHook>(std::move(login))](bool after_failure) {
      return run_login_hook(login, after_failure);
    };
  service_->set_auth_hook(vossel_service::signalling_auth_hook(std::move(auth), signal));
  service_->set_login_hook(vossel_service::signalling_login_hook(std::move(offer), signal));
}

void BridgeProjectService::set_notice_listener(NoticeListener listener) {
  if (!listener) return service_->set_notification_listener(nullptr);
  // Read once, when the listener is set, and compared with each later push. If the notification
  // identity changes, the listener has to be set again for the comparison to follow it.
  const std::string identity = vossel_service::read_notification_identity(service_->root());
  namespace en = vossel_service::engine_notifications;
  service_->set_notification_listener([listener = std::move(listener),
                                       identity](const vossel_service::EngineNotification& event) {
    commands::ServerNotice notice;
    if (const auto* pushed = std::get_if<en::BranchPushed>(&event)) {
      // The last field tells whether the push is the user's own. With no known identity it is
      // false, even if the event carries an empty user that would compare equal.
      notice = {"branch_pushed", pushed->user, pushed->branch, pushed->revision_number,
                !identity.empty() && pushed->user == identity};
    } else if (const auto* created = std::get_if<en::BranchCreated>(&event)) {
      notice.kind = "branch_created";
      notice.branch = created->branch;
    } else if (const auto* deleted = std::get_if<en::BranchDeleted>(&event)) {
      notice.kind = "branch_deleted";
      notice.branch = deleted->branch;
    } else {
      return;  // the subscription's start tells no one's work
    }
    listener(notice);
  });
}

}  // namespace tw2::vossel_bridge
