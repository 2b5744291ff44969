/*
 * Turns the outcome of a thumbnail job into one JSON reply and sends it over the page's channel.
 * The completion callback finds the request's path by its key, logs the outcome, fills a
 * ThumbnailReply and passes it to send_thumbnail_reply. Sending is best effort: a missing channel
 * or an exception ends as false, which the callback ignores.
 */
#include "tw2/commands/media/thumbnail_replies.hpp"

#include "tw2/dispatch/arg_readers.hpp"
#include "tw2/logging/event.hpp"

namespace tw2::commands::media {

using nlohmann::json;

// An absent path or metadata is written as null, while "error" is left out altogether when there
// is none, so a reader has to test for that key.
nlohmann::json thumbnail_reply_json(const ThumbnailReply& reply) {
  json out = json::object();
  out["key"] = reply.key;
  out["path"] = reply.path ? json(dispatch::lossy_text(*reply.path)) : json(nullptr);
  out["metadata"] = reply.metadata ? *reply.metadata : json(nullptr);
  out["cancelled"] = reply.cancelled;
  out["unsupported"] = reply.unsupported;
  // Error texts may quote file names; a byte that is not UTF-8 would make the
  // whole reply unwritable and leave the request unanswered.
  if (reply.error) out["error"] = dispatch::lossy_text(*reply.error);
  return out;
}

bool send_thumbnail_reply(const ChannelSender& channel, const ThumbnailReply& reply) {
  if (!channel) return false;
  try {
    return channel(thumbnail_reply_json(reply));
  } catch (...) {
    return false;  // a reply that cannot be written or sent is dropped
  }
}

namespace {

// Used for the log only, with its case kept: "Maps/Rock.PNG" gives "PNG", while ".gitignore" and
// "notes." give an empty text.
std::string extension_as_written(const std::string& rel_path) {
  auto slash = rel_path.find_last_of("/\\");
  std::string name = slash == std::string::npos ? rel_path : rel_path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name == "..") return {};
  std::string ext = name.substr(dot + 1);
  return dispatch::is_valid_utf8(ext) ? ext : std::string();
}

}  // namespace

// The callback owns its share of the path map and its own channel, so it can run after the command
// that made it has returned. quiet_failures silences only the warning; the reply is sent either
// way.
file_metadata::ThumbnailCompletion make_thumbnail_done_callback(
    std::shared_ptr<const std::map<std::string, std::string>> rel_paths, ChannelSender channel, bool quiet_failures) {
  return std::make_shared<std::function<void(const file_metadata::ThumbnailJobResult&)>>(
      [rel_paths = std::move(rel_paths), channel = std::move(channel),
       quiet_failures](const file_metadata::ThumbnailJobResult& outcome) {
        // Stands in when there is no map or the key is not in it; the path serves the log alone
        // and is not part of the reply.
        std::string rel_path = "<unknown>";
        if (rel_paths)
          if (auto it = rel_paths->find(outcome.locator); it != rel_paths->end()) rel_path = it->second;
        // Cancelled jobs are not logged, nor is a picture that was found rather than generated.
        if (!outcome.picture_path && !outcome.cancelled && !quiet_failures) {
          logging::log(logging::Level::Warn, "app", "preview: no thumbnail could be generated",
                       {{"key", outcome.locator},
                        {"rel_path", rel_path},
                        {"extension", extension_as_written(rel_path)},
                        {"elapsed_ms", outcome.elapsed_ms},
                        {"reason", outcome.error.value_or("produced no image")}});
        } else if (outcome.picture_path && outcome.generated && !outcome.cancelled) {
          logging::log(logging::Level::Info, "app", "preview: thumbnail generated",
                       {{"key", outcome.locator}, {"rel_path", rel_path}, {"elapsed_ms", outcome.elapsed_ms}});
        }
        ThumbnailReply reply;
        reply.key = outcome.locator;
        reply.path = outcome.picture_path;
        reply.metadata = outcome.metadata;
        reply.cancelled = outcome.cancelled;
        reply.error = outcome.error;
        send_thumbnail_reply(channel, reply);
      });
}

}  // namespace tw2::commands::media
