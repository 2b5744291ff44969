#pragma once
// What the media and preview commands share: the data folder, the tool
// folders, the open projects, the cancel flags of running conversions, the
// per-key preparation locks and the conversion slots. Built once at set-up;
// the members themselves are thread-safe.
//
// Lock order of a preparation: cancel registration, the lock table's own
// mutex (only to find the key's lock), the key's lock, a conversion slot.
// They are given back in reverse order.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <map>
#include <set>
#include <vector>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tw2/command_helpers/conversion_cancel.hpp"
#include "tw2/commands/open_project.hpp"
#include "tw2/commands/operations.hpp"
#include "tw2/git/media.hpp"

namespace tw2::git_service {
class GitRepoService;  // tw2/git_service/service.hpp
template <class T>
class StateSlice;  // tw2/git_service/state_slice.hpp
struct ArenaTree;
struct ChangesState;
}  // namespace tw2::git_service

namespace tw2::commands::media {

struct PreviewServices;  // preview_services.hpp
class CadSceneCache;     // cad_scene_cache.hpp
class FfmpegDetection;   // ffmpeg_detection.hpp
class CaptureWindows;    // capture.hpp

// A counting semaphore that can be closed: waiters then fail with
// "semaphore closed". Thread-safe.
class ConversionSlots {
 public:
  class Permit {
   public:
    Permit(Permit&& other) noexcept : slots_(other.slots_) { other.slots_ = nullptr; }
    Permit& operator=(Permit&&) = delete;
    ~Permit() { release(); }
    void release();  // gives the slot back early; idempotent

   private:
    friend class ConversionSlots;
    explicit Permit(ConversionSlots* slots) : slots_(slots) {}
    ConversionSlots* slots_;
  };

  explicit ConversionSlots(std::size_t permits) : free_(permits) {}
  // Waits for a free slot; fails with "semaphore closed" once closed.
  std::expected<Permit, std::string> acquire();
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  std::size_t free_;
  bool closed_ = false;
};

// Files the user chose in a file dialog: the only absolute paths outside the
// open projects and the data folder that the page may hand back. Thread-safe.
class PickedFiles {
 public:
  void add(const std::filesystem::path& path);
  bool contains(const std::filesystem::path& canonical) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::filesystem::path> paths_;
};

// One repository of an open project, as the thumbnails read its published
// state and resolved asset metadata is written into it: a Git repository's
// service, or a Vossel project's file tree and change list (slots of the
// same kind as the Git state's) with the announcement of its tree slice.
struct ProjectRepository {
  std::filesystem::path root;
  std::shared_ptr<git_service::GitRepoService> git;  // a Git repository
  struct StateSlots {
    std::shared_ptr<git_service::StateSlice<git_service::ArenaTree>> tree;
    std::shared_ptr<git_service::StateSlice<git_service::ChangesState>> changes;
    std::function<void()> publish_tree;  // "vcs://state/tree" of the project
  };
  std::optional<StateSlots> vossel;  // a Vossel project's state
};

struct MediaState {
  std::filesystem::path data_dir;
  std::optional<std::filesystem::path> usd_dir;  // the USD tools folder; absent when not bundled
  std::shared_ptr<OpenProjectRegistry> registry = std::make_shared<OpenProjectRegistry>();
  // The cancel flags of 3D and video preparations, by request id.
  std::shared_ptr<command_helpers::ConversionCancelRegistry> cancels =
      std::make_shared<command_helpers::ConversionCancelRegistry>();
  // Named preparation locks ("{key}-static", "{key}-anim", ...); entries stay.
  std::shared_ptr<git::KeyedLockTable> locks = std::make_shared<git::KeyedLockTable>();
  std::shared_ptr<ConversionSlots> three_d_slots = std::make_shared<ConversionSlots>(2);
  // Opened drawings and their views: at most two views render at a time.
  std::shared_ptr<CadSceneCache> cad_scenes;  // made by install_media_preview_commands when unset
  std::shared_ptr<ConversionSlots> cad_render_slots = std::make_shared<ConversionSlots>(2);
  std::shared_ptr<std::atomic<std::uint64_t>> cad_renders = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The ffmpeg the video commands use; made by the install when unset.
  std::shared_ptr<FfmpegDetection> ffmpeg;
  std::shared_ptr<ConversionSlots> video_slots = std::make_shared<ConversionSlots>(2);
  std::shared_ptr<ConversionSlots> poster_slots = std::make_shared<ConversionSlots>(2);
  std::shared_ptr<PickedFiles> picked = std::make_shared<PickedFiles>();
  // Sends a global event to every window.
  std::function<void(const std::string& event, const nlohmann::json& payload)> emit;
  // Sends one message on a page's channel ("__CHANNEL__:<n>") of a window;
  // false once the window is gone.
  std::function<bool(const std::string& channel, const std::string& window, const nlohmann::json& message)>
      send_channel;
  // The page a window shows now, as `CommandContext::page_of` numbers them;
  // unset: pages are never replaced.
  std::function<std::uint64_t(const std::string& window)> page_of;
  // The preview cache and thumbnail scheduler; null: thumbnails unavailable.
  std::shared_ptr<PreviewServices> previews;
  // The long-running operations registry; null: operations unavailable.
  std::shared_ptr<OperationRunner> operations;
  // Opens the file picker for one existing file with a named filter of
  // extensions; none when the user cancelled. Blocks until the dialog ends.
  std::function<std::optional<std::filesystem::path>(const std::string& filter_name,
                                                     const std::vector<std::string>& extensions)>
      pick_file;
  // The windows of the screen captures; null: the capture commands stay
  // unavailable.
  std::shared_ptr<CaptureWindows> capture_windows;
  // Where the Spine editor may be installed, first found wins; empty: the
  // standard places (the Applications folders).
  std::vector<std::filesystem::path> spine_editors;
  // A project's repository ("" the root, else a nested repository's
  // project-relative folder), whose state tells the thumbnails which
  // version each file's working copy holds and which files changed, and
  // takes the resolved asset metadata; the failure's text. Unset: the
  // thumbnails know nothing of the working copy (its versions never match)
  // and the metadata resolver finds no candidates.
  std::function<std::expected<ProjectRepository, std::string>(const OpenProject& project, const std::string& repo_key)>
      open_repository;
  // Runs background work off the calling task; unset: a detached thread.
  std::function<void(std::function<void()>)> spawn;
  // Runs a job on the task runtime's blocking pool (blocking_jobs.hpp);
  // unset: jobs run on the calling thread.
  std::function<void(std::function<void()>)> spawn_blocking;
  // A Vossel project's file at a revision (or the stored content a "ver:"
  // key's version names), for thumbnails of committed versions; unset:
  // such thumbnails come only from the cache.
  std::function<std::expected<std::string, std::string>(const OpenProject& project, const std::string& revision,
                                                        const std::string& path)>
      read_revision_file;
  // Brings items dropped into a project (project-relative paths, one folder
  // flag each) into the working view of the repositories holding them; the
  // failure's text. Unset: views are left as they are.
  std::function<std::expected<void, std::string>(const std::string& project_id, const std::vector<std::string>& paths,
                                                 const std::vector<bool>& is_dir, OperationContext& context)>
      include_in_view;
  // The nested repositories of a project, as project-relative folders.
  std::function<std::vector<std::string>(const OpenProject& project)> nested_repositories;
};

}  // namespace tw2::commands::media
