#pragma once
// Duplicating a repository instance (its working tree with its store folder)
// into another directory: the probe that decides between copy-on-write
// clones and plain copies, the clone run itself, and the entry filter that
// decides what of an instance is reproduced. Both bodies block; they run on
// blocking threads (instance_clone_async.hpp) and use walk threads borrowed
// from the process's syscall pool.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "vossel/error_set/error_sets.hpp"
#include "vossel/io/clone_entry.hpp"
#include "vossel/io/clone_walk.hpp"
#include "vossel/io/instance_clone_volume.hpp"
#include "vossel/io/walk_entries.hpp"
#include "vossel/io/walk_error.hpp"

namespace vossel::base {
class SyscallPool;
}

namespace vossel::io {

inline constexpr std::string_view kStoreFolderName = ".vossel";
inline constexpr std::string_view kProbeFilePrefix = ".clone-probe-";
inline constexpr std::string_view kProbeFileContent = "clone probe";

// Relative directories (below the instance root) that lead to repositories
// nested in the instance; the filter descends them instead of cloning them whole.
using NestedDirectorySet = std::set<std::string, std::less<>>;

// Decides what of an instance is reproduced (decision codes of walk_entries.hpp):
// outside the store folder everything but nested repositories (directories
// named ".vossel" or ".kvt" or holding a ".vossel" directory); inside it,
// everything but the instance's own state, service and lock files, temporary
// files and probe files. Store directories are always descended. Immutable;
// safe to call from every walk thread.
class InstanceEntryFilter {
 public:
  InstanceEntryFilter(std::string store_folder, NestedDirectorySet nested_directories);
  // 0 leave out, 1 reproduce (a directory: whole where possible), 2 reproduce by descending.
  int operator()(std::string_view source_path, std::string_view relative_path, EntryKind kind) const;

 private:
  std::string store_folder_;  // relative to the instance root, e.g. ".vossel"
  NestedDirectorySet nested_;
};

struct ProbeRequest {
  std::string source_directory;
  std::string destination_directory;
  std::string instance_root;  // the tree that is measured or searched
  std::string store_folder = std::string(kStoreFolderName);  // relative to instance_root
  bool find_nested_repositories = false;
  // The clone test between the two directories; empty means
  // clone_file_by_path. Tests stand in for a volume that shares blocks.
  std::function<WalkResult<void>(const std::string& source_path, const std::string& destination_path)> clone_file;
  // Setting it ends the measuring and the nested-repository search with "the
  // walk was stopped"; null: the probe cannot be stopped.
  std::shared_ptr<const std::atomic<bool>> stop;
};

// The volumes can share blocks.
struct ClonePlan {
  // Filled when the request asked for nested repositories.
  std::optional<NestedDirectorySet> nested_directories;
};

// The totals of the measure walk.
struct MeasuredSize {
  std::uint64_t bytes = 0;  // rounded to the destination's block size
  std::uint64_t files = 0;
  std::uint64_t entries = 0;
};

// The files have to be copied.
struct CopyPlan {
  std::string reason;
  std::uint64_t free_bytes = 0;  // on the destination
  MeasuredSize needed;
};

using ProbeAnswer = std::variant<ClonePlan, CopyPlan>;

// Decides whether the destination can receive clones of the source's files:
// different file-system types, or a clone test that the file system refuses,
// give a copy plan with the reason, the free space and the measured size. The
// test files are removed again in every case. Failures carry one of the
// probe's context texts (instance_clone_error.hpp). Walk threads come from
// `pool` (null: the calling thread only).
std::expected<ProbeAnswer, error_set::FilesystemProviderError> probe_clone_destination(
    const ProbeRequest& request, std::shared_ptr<base::SyscallPool> pool);
// The same with the process's syscall pool.
std::expected<ProbeAnswer, error_set::FilesystemProviderError> probe_clone_destination(const ProbeRequest& request);

// The reason text of a copy plan.
std::string copy_plan_reason(const VolumeDescription& source, const VolumeDescription& destination);

// Whether the search for nested repositories reports (and does not descend
// into) the directory at `source_path`: the instance's own store folder, a
// directory named ".vossel" or ".kvt", one holding a ".vossel" directory
// (links followed), or one on another device than the instance root. A
// directory whose status cannot be read is not reported.
bool is_nested_repository_directory(std::string_view source_path, std::string_view relative_path,
                                    std::string_view store_folder, std::uint64_t root_device);

// The nested-repository set from the directories a search found below
// `instance_root` (full paths): each one's parents up to the root, and the
// directory itself when it lies on another device than the root
// (`root_device`). The instance's own store folder is passed over.
NestedDirectorySet nested_directory_set(const std::vector<std::string>& found, std::string_view instance_root,
                                        std::string_view store_folder, std::uint64_t root_device);

struct InstanceCloneSettings {
  CloneMethod method = kPlatformCloneMethod;
  bool copy_fallback = true;  // copy files whose clone the file system refuses
  NestedDirectorySet nested_directories;  // from the probe's clone plan
};

struct InstanceCloneTotals {
  std::uint64_t cloned = 0;
  std::uint64_t copied = 0;
  std::uint64_t directories = 0;  // created at the destination
};

// Clones the instance at `source_root` into the existing `destination_root`
// through the instance filter, with the destination's creation mask measured
// on a probe directory, then gives the destination root the source root's
// permission bits. Errors carry the path they concern.
//
// A walk that fails once it has started writing removes every entry it
// added directly below `destination_root` (entries that were there before
// stay, as does the root itself), so no half instance is left for a later
// run to mistake for a whole one. When the destination could not be listed
// in full before the walk, nothing is removed: no entry is known to be new. A failure after a complete walk (reading
// the source root, setting the root's bits) is returned and the files stay.
//
// `counters` is the walk state shared with the caller: its stop flag, set
// from any thread, ends the walk with "the walk was stopped"; its counts
// grow while the walk runs.
WalkResult<InstanceCloneTotals> run_instance_clone(const std::string& source_root, const std::string& store_folder,
                                                   const std::string& destination_root,
                                                   const InstanceCloneSettings& settings, CloneCounters& counters,
                                                   std::shared_ptr<base::SyscallPool> pool);
// With counters of its own:
WalkResult<InstanceCloneTotals> run_instance_clone(const std::string& source_root, const std::string& store_folder,
                                                   const std::string& destination_root,
                                                   const InstanceCloneSettings& settings,
                                                   std::shared_ptr<base::SyscallPool> pool);
// The same with the process's syscall pool.
WalkResult<InstanceCloneTotals> run_instance_clone(const std::string& source_root, const std::string& store_folder,
                                                   const std::string& destination_root,
                                                   const InstanceCloneSettings& settings);

// The permission bits of 0777 that creating a directory in `directory`
// removes, measured by creating (and removing) a probe directory there.
WalkResult<mode_t> measure_creation_mask(const std::string& directory);

// The next probe file name (".clone-probe-{pid}-{n}") and creation-mask probe
// directory name (".clone-probe-umask-{pid}-{n}"); process-wide counters, so
// concurrent probes never share a name.
std::string next_probe_file_name();
std::string next_probe_directory_name();

}  // namespace vossel::io
