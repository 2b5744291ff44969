#pragma once
// The one answer every thumbnail request gets on its batch's channel, and the
// completion that answers a scheduled request when its job ends.
// Thread-safe: the completion only reads its shared key map and sends.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tw2/file_metadata/scheduler/thumbnail_scheduler.hpp"

namespace tw2::commands::media {

// Sends one message on the page's channel; false when it could not be sent.
using ChannelSender = std::function<bool(const nlohmann::json& message)>;

struct ThumbnailReply {
  std::string key;
  std::optional<std::string> path;
  std::optional<nlohmann::json> metadata;
  bool cancelled = false;
  bool unsupported = false;
  std::optional<std::string> error;
};

// {"key", "path", "metadata", "cancelled", "unsupported"[, "error"]}; "path"
// and "metadata" are null when absent.
nlohmann::json thumbnail_reply_json(const ThumbnailReply& reply);
// The channel's answer; callers ignore it.
bool send_thumbnail_reply(const ChannelSender& channel, const ThumbnailReply& reply);

// The completion of one batch's jobs: logs the outcome ("preview: thumbnail
// generated" for a picture the job rendered, or, unless `quiet_failures`, the
// warning "preview: no thumbnail could be generated") and answers on the
// channel; a picture the job found made already is answered unlogged.
file_metadata::ThumbnailCompletion make_thumbnail_done_callback(
    std::shared_ptr<const std::map<std::string, std::string>> rel_paths, ChannelSender channel, bool quiet_failures);

}  // namespace tw2::commands::media
