/*
 * Backs command tests with an in-memory service and a few real files on disk. The backend builds
 * each service, applies the identity to it and keeps a shared pointer in `services`, so a test can
 * inspect the same object the command received. Hooks handed to a service are stored in public
 * fields, from which a test can fire them. `materialize_repository` writes the identity file that
 * `repository_identity` reads back. Switches such as `fail_build` and `list_from_disk` are read
 * without the lock, so set them before the command runs.
 */
#pragma once
// A stand-in of the Vossel back end for the commands' tests: it "creates" a
// repository by making the ".vossel" state folder with an identity file, and
// its services count what was started.

#include <atomic>
#include <fstream>
#include <functional>

#include "tw2/commands/prompt_broker.hpp"
#include "tw2/commands/vossel_backend.hpp"

namespace tw2::commands::testing {

// `loaded` and the start/stop counters are atomic; the identity fields and stored hooks have no
// lock, so read them once the call that sets them has finished.
class FakeVosselService : public VosselProjectService {
 public:
  bool snapshot_loaded() const override { return loaded; }
  std::expected<std::string, ::tw2::vcs::VcsError> serialize_snapshot() const override {
    // The length is explicit because the text holds zero bytes: built from the pointer alone, the
    // string would end after its first byte. Four bytes plus the five letters make 9.
    return std::string("\x01\0\0\0state", 9);
  }
  // Lists the working copy itself when it has a root, like a loaded tree.
  std::expected<std::vector<nlohmann::ordered_json>, ::tw2::vcs::VcsError> list_folder_entries(
      const std::string& path) const override {
    if (!root) return std::unexpected(::tw2::vcs::VcsError::internal("vossel tree not loaded"));
    std::vector<nlohmann::ordered_json> out;
    std::error_code ec;
    // With `ec`, a folder that cannot be opened yields no entries, so the caller gets an empty
    // list and not an error.
    for (const auto& e : std::filesystem::directory_iterator(*root / path, ec)) {
      auto name = e.path().filename().string();
      if (name == ".vossel") continue;
      // For `path` "src" and name "a.txt" this gives "src/a.txt"; at the root it is just "a.txt",
      // without a leading slash.
      std::string rel = path.empty() ? name : path + "/" + name;
      out.push_back({{"name", name}, {"path", rel}, {"kind", e.is_directory() ? "Directory" : "File"},
                     {"children", nlohmann::ordered_json::array()}, {"status", "untracked"}, {"has_subfolders", false}});
    }
    return out;
  }
  std::optional<std::string> current_branch() const override { return std::string("main"); }
  void set_environment_identity(const VosselUserIdentity& identity, bool linked) override {
    user_name = identity.user_name;
    account_user = identity.account_user;
    this->linked = linked;
    ++identity_sets;
    // Lets a test check the order of calls: two refreshes before the identity is set leave 2 here,
    // none leave 0.
    refreshes_at_identity = refreshes;
  }
  VosselUserIdentity environment_identity() const override { return {user_name, account_user}; }
  void start_refresh() override { ++refreshes; }
  void start_notifications() override { ++notifications; }
  void stop_notifications() override { ++stops; }
  std::shared_ptr<PromptBroker> prompt_broker() const override { return broker; }
  void set_state_hook(StateHook hook) override { state_hook = std::move(hook); }
  void set_connection_listener(std::function<void(const std::string&)> l) override { connection = std::move(l); }
  void set_sign_in_hooks(TokenHook token, LoginHook login) override {
    token_hook = std::move(token);
    login_hook = std::move(login);
  }
  void set_notice_listener(NoticeListener listener) override { notice_listener = std::move(listener); }
  NoticeListener notice_listener;
  StateHook state_hook;
  std::function<void(const std::string&)> connection;
  TokenHook token_hook;
  LoginHook login_hook;

  std::atomic<bool> loaded{false};
  std::atomic<int> refreshes{0}, notifications{0}, stops{0};
  std::string user_name;
  std::optional<std::string> account_user;
  bool linked = false;
  int identity_sets = 0;
  std::optional<VosselUserIdentity> build_identity;  // the one the backend opened the service with
  // -1 means no identity was set yet, which 0 could not tell apart.
  int refreshes_at_identity = -1;  // refreshes started when the identity was last set
  std::optional<std::filesystem::path> root;
  std::shared_ptr<PromptBroker> broker = std::make_shared<PromptBroker>();
};

class FakeVosselBackend : public VosselBackend {
 public:
  std::expected<std::shared_ptr<VosselProjectService>, std::string> build_project_service(
      const projects::ProjectRecord& record, const VosselUserIdentity& identity) override {
    // Checked first, so a failed build adds nothing to `services`.
    if (fail_build) return std::unexpected(std::string("service failed"));
    auto s = std::make_shared<FakeVosselService>();
    if (list_from_disk) s->root = std::filesystem::path(record.path);
    // Kept apart from `user_name` and `account_user`, which later identity changes overwrite.
    s->build_identity = identity;
    s->set_environment_identity(identity, record.server_project_id.has_value());
    std::lock_guard lock(mutex);
    services.push_back(s);
    return s;
  }
  std::expected<void, ::tw2::vcs::VcsError> materialize_repository(const MaterializeRequest& r) override {
    std::filesystem::create_directories(r.folder / ".vossel");
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // callbacks below run.
    std::ofstream(r.folder / ".vossel" / "identity") << "abc123";
    if (r.progress) r.progress("Materializing");
    // Runs before the lock is taken, so the callback may lock `mutex` itself; this request is not
    // in `requests` yet.
    if (while_materializing) while_materializing(r);
    std::lock_guard lock(mutex);
    requests.push_back(r);
    return {};
  }
  std::optional<std::string> repository_identity(const std::filesystem::path& folder) override {
    std::ifstream in(folder / ".vossel" / "identity");
    std::string id;
    // A missing file and an empty one both end here as no identity.
    if (!(in >> id)) return std::nullopt;
    return id;
  }
  std::optional<std::string> configured_server(const std::filesystem::path&) override { return server; }
  std::expected<std::vector<std::string>, ::tw2::vcs::VcsError> clone_preflight(const std::string&,
                                                                         const std::filesystem::path&) override {
    return in_the_way;
  }

  // Guards additions to `services` and `requests`; hold it to read either while commands may still
  // run.
  std::mutex mutex;
  std::vector<std::shared_ptr<FakeVosselService>> services;
  // The callbacks of a kept request are lent for its call only (they reach the
  // command's operation): they are tried here, while the call lasts.
  std::function<void(const MaterializeRequest&)> while_materializing;
  std::vector<MaterializeRequest> requests;
  std::optional<std::string> server;
  std::vector<std::string> in_the_way;
  bool fail_build = false;
  bool list_from_disk = false;
};

}  // namespace tw2::commands::testing
