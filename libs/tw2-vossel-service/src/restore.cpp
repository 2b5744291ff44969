#include "tw2/vossel_service/restore.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "tw2/vcs/folder_kind.hpp"
#include "tw2/vcs/uuid_text.hpp"
#include "tw2/vossel/error_class.hpp"
#include "tw2/vossel/files_ops.hpp"
#include "tw2/vossel_service/changes_load.hpp"
#include "tw2/vossel_service/sync_action.hpp"
#include "tw2/vossel_service/tree_load.hpp"

namespace tw2::vossel_service {

namespace fs = std::filesystem;

namespace {

std::string slashed_path(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

void say(const vossel::LogScope& scope, std::string text) {
  if (scope.progress) scope.progress->try_send(vcs::progress_updates::Message{std::move(text)});
}

// Removes the temporary file on every way out unless it was renamed.
struct TempFile {
  fs::path path;
  bool kept = false;
  ~TempFile() {
    if (kept) return;
    std::error_code ignored;
    fs::remove(path, ignored);
  }
};

fs::path restore_temp_path(const fs::path& beside) {
  return beside.parent_path() / (".tw2-restore-" + vcs::new_uuid_v4() + ".tmp");
}

std::expected<void, vcs::VcsError> make_parent_folders(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec)
    return std::unexpected(
        vcs::VcsError::internal("restore: mkdir " + path.parent_path().string() + ": " + ec.message()));
  return {};
}

// Streams both files; false when either cannot be read.
bool same_bytes(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  const auto size_a = fs::file_size(a, ec);
  if (ec) return false;
  const auto size_b = fs::file_size(b, ec);
  if (ec || size_a != size_b) return false;
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  if (!x || !y) return false;
  char bx[64 * 1024], by[64 * 1024];
  while (x && y) {
    x.read(bx, sizeof bx);
    y.read(by, sizeof by);
    if (x.gcount() != y.gcount() || !std::equal(bx, bx + x.gcount(), by)) return false;
  }
  return x.eof() && y.eof();
}

std::expected<void, vcs::VcsError> rename_into_place(const fs::path& root, TempFile& temp, const fs::path& chosen,
                                                     std::string_view verb) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(chosen, ec))) {
    const auto perms = fs::status(chosen, ec).permissions();
    if (!ec) fs::permissions(temp.path, perms, ec);
  }
  fs::rename(temp.path, chosen, ec);
  if (!ec) {
    temp.kept = true;
    return {};
  }
  std::string text = "restore: " + std::string(verb) + " " + chosen.string() + ": " + ec.message();
  if (auto locked = vossel::classify_write_failure(root, chosen, text, ec, vcs::LockedFileKind::Unwritable))
    return std::unexpected(std::move(*locked));
  return std::unexpected(vcs::VcsError::internal(std::move(text)));
}

asio::awaitable<std::expected<void, vcs::VcsError>> reload_and_publish(VosselService& service, VosselProvider& provider,
                                                                       const vossel::LogScope& scope) {
  auto changes = co_await load_changes(service, provider, true, scope);
  if (!changes) co_return changes;
  auto tree = co_await load_tree(service, provider);
  if (!tree) co_return tree;
  const std::uint8_t slices[] = {1, 3};
  service.state().publish_changes(slices);
  co_return std::expected<void, vcs::VcsError>{};
}

}  // namespace

RestoreSteps default_restore_steps() {
  RestoreSteps steps;
  steps.file_write = [](const fs::path& root, const std::string& identity, const std::string& revision,
                        const std::string& path, const std::string& output) {
    return vossel::backend_file_write(engine_backend_queries(), root, identity, revision, path, output,
                                      vossel::LogScope{});
  };
  steps.file_reset = [](const fs::path& root, const std::string& identity, const std::vector<std::string>& paths,
                        const std::string& revision, const vossel::LogScope& scope) {
    return vossel::backend_file_reset(root, identity, paths, revision, scope);
  };
  return steps;
}

fs::path unique_restored_file_name(const fs::path& path) {
  const fs::path first = vcs::restored_file_name(path);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(first, ec))) return first;
  for (int n = 2;; ++n) {
    fs::path candidate =
        first.parent_path() / (first.stem().string() + "_" + std::to_string(n) + first.extension().string());
    if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
  }
}

std::expected<fs::path, vcs::VcsError> validate_restore_path(const VosselService& service,
                                                             const std::string& relative) {
  const fs::path rel = fs::path(slashed_path(relative)).lexically_normal();
  if (rel.is_absolute() || rel.empty() || *rel.begin() == "..")
    return std::unexpected(vcs::VcsError::internal("Cannot restore: " + relative + " is outside the project"));
  if (auto in_data = vcs::reject_vcs_data_folder_path(rel, vcs::VcsKind::Vossel); !in_data)
    return std::unexpected(in_data.error());
  const fs::path absolute = service.root() / rel;
  if (auto checked = vcs::check_restore_target(service.root(), absolute, relative, vcs::VcsKind::Vossel); !checked)
    return std::unexpected(checked.error());
  return absolute;
}

asio::awaitable<std::expected<std::set<std::string>, vcs::VcsError>> classify_restore_paths(VosselProvider& provider,
                                                                                            std::string revision) {
  auto info = co_await provider.provider_revision_info(revision);
  if (!info) co_return std::unexpected(info.error());
  std::set<std::string> out;
  if (info->parent.find_first_not_of('0') != std::string::npos) {
    std::string parent = info->parent;
    auto diff = co_await provider.provider_diff(std::move(parent), std::move(revision));
    if (!diff) co_return std::unexpected(diff.error());
    for (const vossel::ChangedPath& c : *diff)
      if (c.status != 2) out.insert(slashed_path(c.path));
  } else {
    const vossel::LogScope scope;
    std::optional<std::string> at = revision;
    auto listing = co_await provider.provider_listing(std::move(at), scope);
    if (!listing) co_return std::unexpected(listing.error());
    for (const ListingEntry& e : *listing)
      if (e.address()) out.insert(slashed_path(e.path));
  }
  co_return out;
}

asio::awaitable<std::expected<RestoreCounts, vcs::VcsError>> restore_commit_files(
    VosselService& service, VosselProvider& provider, vossel::LogScope scope, std::string revision,
    std::vector<std::string> paths, bool keep, RestoreSteps steps) {
  const fs::path& root = service.root();
  say(scope, "Classifying files...");
  for (const std::string& p : paths)
    if (auto valid = validate_restore_path(service, p); !valid) co_return std::unexpected(valid.error());
  std::string classify_revision = revision;
  auto restorable = co_await classify_restore_paths(provider, std::move(classify_revision));
  if (!restorable) co_return std::unexpected(restorable.error());
  const std::string identity = read_environment_identity(*service.environment());

  RestoreCounts counts;
  if (!keep) {
    std::vector<std::string> selected;
    for (const std::string& p : paths)
      if (restorable->contains(slashed_path(p))) selected.push_back(p);
    if (!selected.empty()) {
      say(scope, "Restoring files...");
      auto guard = service.guard_provider().guard();
      auto reset = steps.file_reset(root, identity, selected, revision, scope);
      if (!reset) co_return std::unexpected(reset.error());
      counts.restored = reset->size();
    }
  } else {
    bool announced = false;
    std::unique_ptr<vossel::OperationGuard> guard;
    for (const std::string& p : paths) {
      if (scope.cancel.is_cancelled()) co_return std::unexpected(vcs::VcsError(vcs::vcs_errors::Cancelled{}));
      if (!restorable->contains(slashed_path(p))) continue;
      const fs::path working = root / fs::path(slashed_path(p)).lexically_normal();
      if (!guard) guard = service.guard_provider().guard();
      if (auto made = make_parent_folders(working); !made) co_return std::unexpected(made.error());
      TempFile temp{restore_temp_path(working)};
      auto written = steps.file_write(root, identity, revision, slashed_path(p), temp.path.string());
      if (!written) co_return std::unexpected(written.error());
      std::error_code ec;
      const bool exists = fs::exists(fs::symlink_status(working, ec));
      if (exists && same_bytes(temp.path, working)) continue;
      if (!announced) {
        say(scope, "Restoring files...");
        announced = true;
      }
      const fs::path target = exists ? unique_restored_file_name(working) : working;
      if (auto placed = rename_into_place(root, temp, target, "write"); !placed)
        co_return std::unexpected(placed.error());
      ++counts.restored;
    }
  }
  counts.skipped = paths.size() > counts.restored ? paths.size() - counts.restored : 0;
  if (counts.restored != 0) {
    offer_updating_workspace(scope);
    auto reloaded = co_await reload_and_publish(service, provider, scope);
    if (!reloaded) co_return std::unexpected(reloaded.error());
  }
  co_return counts;
}

asio::awaitable<std::expected<void, vcs::VcsError>> service_restore_action(VosselService& service,
                                                                           VosselProvider& provider,
                                                                           vossel::LogScope scope, std::string revision,
                                                                           std::string source, std::string target,
                                                                           bool keep, RestoreSteps steps) {
  const fs::path& root = service.root();
  auto valid_target = validate_restore_path(service, target);
  if (!valid_target) co_return std::unexpected(valid_target.error());
  if (fs::path(slashed_path(source)).lexically_normal() == fs::path(slashed_path(target)).lexically_normal()) {
    std::vector<std::string> one{source};
    auto restored = co_await restore_commit_files(service, provider, scope, revision, std::move(one), keep, steps);
    if (!restored) co_return std::unexpected(restored.error());
    co_return std::expected<void, vcs::VcsError>{};
  }
  std::error_code ec;
  fs::path chosen = *valid_target;
  if (keep && fs::exists(fs::symlink_status(chosen, ec))) chosen = unique_restored_file_name(chosen);
  {
    auto guard = service.guard_provider().guard();
    if (auto checked = vcs::check_restore_target(root, chosen, chosen.string(), vcs::VcsKind::Vossel); !checked)
      co_return std::unexpected(checked.error());
    if (auto made = make_parent_folders(chosen); !made) co_return std::unexpected(made.error());
    if (fs::exists(fs::symlink_status(chosen, ec)) && vossel::file_is_write_protected(chosen))
      co_return std::unexpected(vossel::locked_file_failure(
          root, chosen, "restore: replace " + chosen.string() + ": read-only", vcs::LockedFileKind::Unwritable));
    TempFile temp{restore_temp_path(chosen)};
    const std::string identity = read_environment_identity(*service.environment());
    auto written = steps.file_write(root, identity, revision, slashed_path(source), temp.path.string());
    if (!written) co_return std::unexpected(written.error());
    if (auto placed = rename_into_place(root, temp, chosen, "replace"); !placed)
      co_return std::unexpected(placed.error());
  }
  co_return co_await reload_and_publish(service, provider, scope);
}

}  // namespace tw2::vossel_service
