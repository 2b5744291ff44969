#pragma once
// Files moved or renamed on disk outside the program: the working-copy status
// shows the old path as deleted and the new one as untracked. Detection pairs
// each unstaged deleted file with an untracked file of the same content and
// rewrites the status so the pair shows as one renamed entry. It only changes
// what the status reports; nothing is staged, moved or written.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vossel_service/status_record.hpp"
#include "tw2/vossel_service/vossel_service.hpp"

namespace tw2::vossel_service {

// One recorded file of the current revision, as the back end's dump gives it.
struct RecordedFile {
  std::string path;  // relative, "/"-separated
  std::optional<std::string> hash;  // 64 lowercase hex digits
  std::uint64_t size = 0;
};

// The two back end operations the detection runs, for one project.
class DiskMoveProvider {
 public:
  virtual ~DiskMoveProvider() = default;
  // The recorded files of the working copy's current revision.
  virtual asio::awaitable<std::expected<std::vector<RecordedFile>, vcs::VcsError>> dump() = 0;
  // One content hash per absolute path, in request order.
  virtual asio::awaitable<std::expected<std::vector<std::string>, vcs::VcsError>> hash(
      std::vector<std::string> absolute_paths) = 0;
};

// New path -> previous path.
using MoveMap = std::map<std::string, std::string>;

struct DetectedMoves {
  VosselStatus status;  // the input with each matched pair as one Renamed entry
  MoveMap moves;        // never empty
};

// The moves in `status`, or none (the caller keeps its status and an empty
// move map). Never fails: a failed dump or hash (also a hash count that
// differs from the request) ends the detection with none, and nothing of it
// is cached. Files whose size and modification time match the service's hash
// cache are not hashed again. Runs on the calling task; the cache's lock is
// never held across an await.
asio::awaitable<std::optional<DetectedMoves>> detect_disk_moves(VosselService& service, DiskMoveProvider& provider,
                                                                const VosselStatus& status);

}  // namespace tw2::vossel_service
