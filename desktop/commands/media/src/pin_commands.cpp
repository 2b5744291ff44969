/*
 * Answers the desktop commands that query, store and clear pinned thumbnails, and one that cancels
 * the metadata resolver's thumbnail work. The handlers with arguments read them first and return
 * the first read error; those that need the preview cache then take it from the shared media
 * state. That state may hold no previews, which the cache handlers report as an error once their
 * arguments have passed. Two handlers only check their arguments and give a fixed answer. The
 * installer at the end binds the handlers to their command names and decides where they run.
 */
#include "tw2/commands/media/pin_commands.hpp"

#include "tw2/commands/media/blocking_jobs.hpp"
#include "tw2/commands/media/media_paths.hpp"
#include "tw2/commands/media/preview_services.hpp"
#include "tw2/commands/media/thumbnail_commands.hpp"
#include "tw2/commands/media/thumbnail_resolution.hpp"
#include "tw2/dispatch/arg_readers.hpp"

namespace tw2::commands::media {

// A failed error passes on its detail alone; the other kinds give the text that the error builds
// for itself.
std::string cache_error_text(const file_metadata::ExtractError& e) {
  return e.kind == file_metadata::ExtractErrorKind::failed ? e.detail : e.text();
}

namespace {

using nlohmann::json;
using dispatch::CommandArgs;
using dispatch::CommandResult;
using file_metadata::ContentLocator;

CommandResult fail_text(std::string text) { return std::unexpected(json(std::move(text))); }

// The cache's message under the name of its operation: the operation's own
// statements name it already, the transaction's steps and the file store do
// not.
std::string cache_error_of(std::string_view operation, const file_metadata::ExtractError& e) {
  // With the operation "clear override", the text "disk full" becomes "clear override: disk full",
  // while a text that already starts with "clear override: " is returned unchanged.
  std::string text = cache_error_text(e);
  const std::string prefix = std::string(operation) + ": ";
  return text.starts_with(prefix) ? text : prefix + text;
}

// Callers may send Windows separators: "art\hero.png" becomes "art/hero.png" before has_pinned or
// unpin hands it to the cache.
std::string slashed_path(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

// The whole list goes to the cache in one query, so a failure gives one error for the call and no
// partial answers.
CommandResult has_pinned(MediaState& state, const CommandArgs& a) {
  auto project = dispatch::read_uuid(a, "projectId");
  if (!project) return std::unexpected(project.error());
  auto paths = dispatch::read_string_list(a, "relPaths");
  if (!paths) return std::unexpected(paths.error());
  if (!state.previews) return fail_text(std::string(kNoPreviewsText));
  std::vector<file_metadata::FileThumbnailRef> files;
  for (const auto& p : *paths) files.push_back({slashed_path(p), project_id_bytes(*project)});
  auto answers = state.previews->cache->has_overrides(files);
  if (!answers) return fail_text(cache_error_of("has_overrides", answers.error()));
  json out = json::array();
  for (bool b : *answers) out.push_back(b);
  return out;
}

CommandResult has_explicit(const CommandArgs& a) {
  auto project = dispatch::read_uuid(a, "projectId");
  if (!project) return std::unexpected(project.error());
  auto addresses = dispatch::read_string_list(a, "addresses");
  if (!addresses) return std::unexpected(addresses.error());
  // One false per address keeps the reply in step with the request: three addresses give [false,
  // false, false], and an empty list gives an empty array.
  return json(std::vector<bool>(addresses->size(), false));
}

// The requests are parsed only so that malformed ones are rejected; a well-formed call gets null.
CommandResult share_shown(const CommandArgs& a) {
  auto project = dispatch::read_uuid(a, "projectId");
  if (!project) return std::unexpected(project.error());
  auto requests = read_page_thumbnail_requests(a, "requests");
  if (!requests) return std::unexpected(requests.error());
  return json(nullptr);
}

CommandResult set_custom(MediaState& state, const CommandArgs& a) {
  auto key = dispatch::read_string(a, "key");
  if (!key) return std::unexpected(key.error());
  auto bytes = dispatch::read_byte_list(a, "imageData");
  if (!bytes) return std::unexpected(bytes.error());
  auto project = dispatch::read_opt_uuid(a, "projectId");
  if (!project) return std::unexpected(project.error());
  auto rel = dispatch::read_opt_string(a, "relPath");
  if (!rel) return std::unexpected(rel.error());
  // The locator parsed from the key decides where the image is filed, so a key that does not parse
  // is an error here, whereas unpin carries on without one.
  auto locator = file_metadata::parse_content_locator(*key);
  if (!locator) return fail_text("invalid key: " + *key);
  if (!state.previews) return fail_text(std::string(kNoPreviewsText));
  auto stored = state.previews->cache->set_render_override(*locator, file_metadata::ThumbnailResolution::low(), *bytes,
                                                           std::nullopt);
  if (!stored) return fail_text(cache_error_text(stored.error()));
  // The call can succeed and still yield no path. That becomes an error, so the caller does not
  // take it for a stored image.
  if (!*stored) return fail_text("the custom thumbnail was not stored");
  return json(dispatch::lossy_text(stored->value().native()));
}

CommandResult unpin(MediaState& state, const CommandArgs& a) {
  auto project = dispatch::read_uuid(a, "projectId");
  if (!project) return std::unexpected(project.error());
  auto rel = dispatch::read_string(a, "relPath");
  if (!rel) return std::unexpected(rel.error());
  auto key = dispatch::read_opt_string(a, "key");
  if (!key) return std::unexpected(key.error());
  // Stays empty when the key is absent, does not parse or names the working copy. Only a locator
  // of another kind passes its first field on as the version to clear.
  std::optional<std::string> version;
  if (*key)
    if (auto locator = file_metadata::parse_content_locator(**key);
        locator && locator->kind != ContentLocator::Kind::working_copy)
      version = locator->first;
  if (!state.previews) return fail_text(std::string(kNoPreviewsText));
  auto removed = state.previews->cache->clear_override(*project, slashed_path(*rel), version);
  if (!removed) return fail_text(cache_error_of("clear override", removed.error()));
  return json(*removed);
}

}  // namespace

void install_pin_commands(dispatch::Dispatcher& d, std::shared_ptr<MediaState> state) {
  // The cache's queries and image work wait on its lock and the disk: they
  // run on the blocking pool, not on a worker of the runtime.
  set_blocking_body(d, "has_pinned_thumbnails", state, [state](const CommandArgs& a) { return has_pinned(*state, a); });
  // This body and the next touch neither the cache nor the disk, so they need no place on the
  // blocking pool.
  d.set_body("has_explicit_thumbnails", [](const CommandArgs& a) { return has_explicit(a); });
  d.set_body("share_shown_thumbnails", [](const CommandArgs& a) { return share_shown(a); });
  set_blocking_body(d, "set_custom_thumbnail", state, [state](const CommandArgs& a) { return set_custom(*state, a); });
  set_blocking_body(d, "unpin_thumbnail", state, [state](const CommandArgs& a) { return unpin(*state, a); });
  // The resolver's two passes are withdrawn like a superseded batch.
  d.set_body("cancel_metadata_resolver", [state](const CommandArgs&) -> CommandResult {
    // Without previews there is no scheduler and so nothing to cancel; the reply is null in both
    // cases.
    if (state->previews)
      for (const char* caller : {"metadata-resolver-full", "metadata-resolver-changes"})
        state->previews->scheduler->cancel_thumbnail_label(caller);
    return json(nullptr);
  });
}

}  // namespace tw2::commands::media
