#include "tw2/commands/media/metadata_resolver.hpp"

#include <fstream>
#include <thread>

#include "tw2/commands/browser/browser_commands.hpp"
#include "tw2/commands/media/media_paths.hpp"
#include "tw2/commands/media/preview_services.hpp"
#include "tw2/dispatch/arg_readers.hpp"
#include "tw2/file_metadata/cache/content_locator.hpp"

namespace tw2::commands::media {

namespace fs = std::filesystem;
using nlohmann::json;
using dispatch::CommandArgs;
using dispatch::CommandResult;

file_metadata::ThumbnailCompletion record_resolved_metadata(std::shared_ptr<MetadataRunShared> shared) {
  return std::make_shared<std::function<void(const file_metadata::ThumbnailJobResult&)>>(
      [shared = std::move(shared)](const file_metadata::ThumbnailJobResult& outcome) {
        if (outcome.metadata) {
          auto it = shared->entry_paths.find(outcome.locator);
          if (it != shared->entry_paths.end() && it->second.second) {
            ResolvedMetadataUpdate update{*it->second.second, *outcome.metadata, it->second.first,
                                          outcome.locator.size() >= 3 && outcome.locator.starts_with("wc:")};
            std::lock_guard lock(shared->mutex);
            shared->updates.push_back(std::move(update));
          }
        }
        if (shared->finished.fetch_add(1, std::memory_order_acq_rel) + 1 == shared->total)
          shared->done.store(true, std::memory_order_release);
      });
}

void flush_resolved_metadata(std::shared_ptr<MetadataRunShared> shared,
                             const std::function<void(std::vector<ResolvedMetadataUpdate>)>& apply,
                             std::chrono::milliseconds period) {
  auto take = [&] {
    std::vector<ResolvedMetadataUpdate> batch;
    std::lock_guard lock(shared->mutex);
    batch.swap(shared->updates);
    return batch;
  };
  for (;;) {
    std::this_thread::sleep_for(period);
    if (auto batch = take(); !batch.empty()) apply(std::move(batch));
    if (shared->done.load(std::memory_order_acquire)) {
      if (auto rest = take(); !rest.empty()) apply(std::move(rest));
      return;
    }
  }
}

namespace {

CommandResult metadata_fail(std::string text) { return std::unexpected(json(std::move(text))); }

std::expected<std::pair<std::string, std::string>, std::string> read_entry(const json& v) {
  if (v.is_array()) {
    if (v.size() != 2 || !v[0].is_string() || !v[1].is_string())
      return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected 2 strings");
    return std::pair{v[0].get<std::string>(), v[1].get<std::string>()};
  }
  if (!v.is_object()) return std::unexpected(dispatch::type_error_text(v, "struct ResolveMetadataEntry"));
  auto key = v.find("key");
  auto rel = v.find("rel_path");
  if (key == v.end()) return std::unexpected(std::string("missing field `key`"));
  if (rel == v.end()) return std::unexpected(std::string("missing field `rel_path`"));
  if (!key->is_string() || !rel->is_string()) return std::unexpected(std::string("invalid type, expected a string"));
  return std::pair{key->get<std::string>(), rel->get<std::string>()};
}

file_metadata::ContentSource file_source(fs::path path) {
  return [path = std::move(path)]() -> std::expected<std::vector<std::uint8_t>, file_metadata::ExtractError> {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(file_metadata::ExtractError::io(std::error_code(errno, std::generic_category()).message()));
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
}

json updates_json(const std::vector<ResolvedMetadataUpdate>& updates) {
  json out = json::array();
  for (const auto& u : updates)
    out.push_back({{"rel_path", u.rel_path}, {"metadata", u.metadata}, {"repository_index", u.repository_index},
                   {"is_working_copy", u.is_working_copy}});
  return out;
}

CommandResult resolve_metadata(MediaState& state, const CommandArgs& a) {
  auto project_id = dispatch::read_uuid(a, "projectId");
  if (!project_id) return std::unexpected(project_id.error());
  auto folder = dispatch::read_opt_string(a, "folderPath");
  if (!folder) return std::unexpected(folder.error());
  std::optional<std::vector<std::pair<std::string, std::string>>> entries;
  if (const json* e = a.get("entries"); e && !e->is_null()) {
    if (!e->is_array()) return std::unexpected(dispatch::arg_error(a, "entries", dispatch::type_error_text(*e, "a sequence")));
    entries.emplace();
    for (const auto& item : *e) {
      auto entry = read_entry(item);
      if (!entry) return std::unexpected(dispatch::arg_error(a, "entries", entry.error()));
      entries->push_back(std::move(*entry));
    }
  }
  auto recursive = dispatch::read_bool(a, "recursive");
  if (!recursive) return std::unexpected(recursive.error());
  auto changes_only = dispatch::read_bool(a, "changesOnly");
  if (!changes_only) return std::unexpected(changes_only.error());
  auto read_only = dispatch::read_bool(a, "readOnly");
  if (!read_only) return std::unexpected(read_only.error());
  auto project = state.registry->get(*project_id);
  if (!project) return metadata_fail(not_open_text(*project_id));
  if (!state.previews) return metadata_fail("thumbnails are not available in this build");

  // The files to resolve: the listed entries, or the folder's files with
  // their working-copy keys.
  std::vector<std::pair<std::string, std::string>> files;
  if (entries) {
    files = std::move(*entries);
  } else {
    auto base = contain_project_path(project->root, folder->value_or(""));
    if (!base) return metadata_fail(base.error());
    std::error_code ec;
    auto add = [&](const fs::directory_entry& e) {
      if (!e.is_regular_file(ec)) return;
      std::string rel = fs::relative(e.path(), project->root, ec).generic_string();
      if (rel.starts_with(".git/") || rel.starts_with(".vossel/")) return;
      if (auto locator = file_metadata::working_copy_locator(project->root, rel))
        files.emplace_back(file_metadata::format_content_locator(*locator), rel);
    };
    if (*recursive) {
      for (fs::recursive_directory_iterator it(*base, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && (it->path().filename() == ".git" || it->path().filename() == ".vossel")) {
          it.disable_recursion_pending();
          continue;
        }
        add(*it);
      }
    } else {
      for (fs::directory_iterator it(*base, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) add(*it);
    }
  }
  if (*changes_only && state.repository_facts) {
    std::vector<std::string> paths;
    for (const auto& f : files) paths.push_back(f.second);
    auto facts = state.repository_facts(*project, "", paths);
    std::erase_if(files, [&](const auto& f) { return !facts || !facts->changed_paths.contains(f.second); });
  }

  std::map<std::string, std::pair<std::uint64_t, std::optional<std::string>>> entry_paths;
  std::vector<file_metadata::ThumbnailRequest> jobs;
  for (const auto& [key, rel] : files) {
    auto locator = file_metadata::parse_content_locator(key);
    auto path = contain_project_path(project->root, rel);
    if (!locator || !path) continue;
    entry_paths[key] = {0, rel};
    file_metadata::ThumbnailRequest job;
    job.locator = *locator;
    job.locator_text = key;
    auto dot = rel.rfind('.');
    job.extension = dot == std::string::npos ? std::string() : rel.substr(dot + 1);
    job.rel_path = rel;
    job.abs_path = path->native();
    job.resolution = file_metadata::ThumbnailResolution::low();
    job.source = file_source(*path);
    jobs.push_back(std::move(job));
  }
  const std::string caller = *changes_only ? "metadata-resolver-changes" : "metadata-resolver-full";
  auto shared = std::make_shared<MetadataRunShared>(std::move(entry_paths), jobs.size());
  auto& scheduler = *state.previews->scheduler;
  if (jobs.empty())
    scheduler.cancel_thumbnail_label(caller);
  else
    scheduler.submit_thumbnail_batch(caller, std::move(jobs), 1, record_resolved_metadata(shared));
  auto apply = [apply_hook = state.apply_resolved_metadata, project_id = *project_id](std::vector<ResolvedMetadataUpdate> batch) {
    if (apply_hook) apply_hook(project_id, updates_json(batch));
  };
  auto flusher = [shared, apply] { flush_resolved_metadata(shared, apply); };
  if (state.spawn)
    state.spawn(flusher);
  else
    std::thread(flusher).detach();
  return json(nullptr);
}

}  // namespace

void install_metadata_commands(dispatch::Dispatcher& d, std::shared_ptr<MediaState> state) {
  d.set_body("resolve_metadata", [state](const CommandArgs& a) { return resolve_metadata(*state, a); });
}

}  // namespace tw2::commands::media
