/*
 * Finds out whether an instance tree can be cloned to a destination, and carries the clone out.
 * probe_clone_destination tries a real clone of a small file and answers with a ClonePlan, which
 * can name nested directories, or with a CopyPlan holding a reason, the free space and a measured
 * size. run_instance_clone walks the tree under an InstanceEntryFilter and, if the walk fails,
 * removes what it added at the top of the destination. Measuring uses the same filter type, so
 * both leave out the same entries. The calls block, and both write short-lived probe entries into
 * directories they are given.
 */
#include "vossel/io/instance_clone.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <set>

#include "vossel/base/syscall_pool.hpp"
#include "vossel/io/clone_walk.hpp"
#include "vossel/io/instance_clone_error.hpp"
#include "vossel/io/walk_measure.hpp"
#include "walk_sys.hpp"

namespace vossel::io {
namespace {

// The part after the last slash, or the whole path when there is none: "a/b" gives "b". The view
// points into the argument's storage.
std::string_view final_name(std::string_view relative_path) {
  const std::size_t slash = relative_path.rfind('/');
  return slash == std::string_view::npos ? relative_path : relative_path.substr(slash + 1);
}

// An empty result means the path has no parent below the root, which is what ends the climbing
// loop in nested_directory_set.
std::string_view parent_of(std::string_view relative_path) {
  const std::size_t slash = relative_path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : relative_path.substr(0, slash);
}

// True for the folder itself and for what lies below it. The check for a slash keeps siblings out:
// with folder "a/b", "a/b/c" lies inside and "a/bc" does not.
bool lies_inside(std::string_view relative_path, std::string_view folder) {
  if (relative_path.size() < folder.size() || relative_path.substr(0, folder.size()) != folder) return false;
  return relative_path.size() == folder.size() || relative_path[folder.size()] == '/';
}

// `directory` holds a directory named ".vossel" (links followed).
bool holds_store_folder(std::string_view directory) {
  std::string path(directory);
  path.append("/").append(kStoreFolderName);
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string joined(std::string_view root, std::string_view name) {
  std::string out;
  join_walk_path(out, root, name);
  return out;
}

// Callers keep the returned reference for a whole walk, so the flag used when the request has none
// must be static, not a local.
const std::atomic<bool>& stop_flag_of(const ProbeRequest& request) {
  static const std::atomic<bool> never_stopped{false};
  return request.stop ? *request.stop : never_stopped;
}

// The names directly below `directory`; nullopt when it cannot be listed in
// full (a listing cut short would pass the missing names off as new ones).
std::optional<std::set<std::string>> top_level_names(const std::string& directory) {
  DIR* listing = ::opendir(directory.c_str());
  if (!listing) return std::nullopt;
  std::set<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure. Only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (!entry) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace(name);
  }
  // Must be taken before closedir, which can change errno.
  const bool complete = errno == 0;
  ::closedir(listing);
  if (!complete) return std::nullopt;
  return names;
}

// Removes what a failed clone added below `destination_root`: every entry
// that was not there before it started. Without a full listing from before,
// nothing is known to be the clone's own, so nothing is removed. Best effort:
// the clone's own error is what the caller needs to see.
void remove_partial_clone(const std::string& destination_root,
                          const std::optional<std::set<std::string>>& present_before) {
  if (!present_before) return;
  const auto present_now = top_level_names(destination_root);
  if (!present_now) return;
  // Only top-level names are compared. What the clone added inside a folder that was already there
  // stays.
  for (const auto& name : *present_now) {
    if (present_before->contains(name)) continue;
    (void)remove_clone_target(joined(destination_root, name));
  }
}

// Together with the process id these keep names apart between threads and between processes. Each
// number only has to be different, so relaxed increments are enough.
std::atomic<std::uint64_t> probe_file_counter{0};
std::atomic<std::uint64_t> probe_directory_counter{0};

// Writes the probe file in `source_directory` and clones it into
// `destination_directory`; both files are gone afterwards.
WalkResult<void> test_clone(const ProbeRequest& request) {
  const std::string& source_directory = request.source_directory;
  const std::string& destination_directory = request.destination_directory;
  const std::string name = next_probe_file_name();
  const std::string probe_path = joined(source_directory, name);
  const std::string target_path = joined(destination_directory, name + "-clone");
  // c_str() would end at an embedded NUL and name a different file, so such a path is refused
  // before anything is created.
  if (walk_sys::has_nul(probe_path)) return std::unexpected(walk_sys::nul_in_path());
  // O_EXCL makes the open fail on an existing file, so the unlink at the end can only be reached
  // for a file created here.
  walk_sys::Fd probe(
      walk_sys::openat_retrying(AT_FDCWD, probe_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!probe) return std::unexpected(walk_sys::last_error().with_path(probe_path));
  WalkResult<void> result;
  std::string_view content = kProbeFileContent;
  while (!content.empty()) {
    const ssize_t written = ::write(probe.get(), content.data(), content.size());
    // An interrupted write is repeated with the same content; a short one drops the bytes already
    // written and goes round again.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      result = std::unexpected(written < 0 ? walk_sys::last_error().with_path(probe_path)
                                           : WalkError::fixed(WalkErrorKind::Other, "failed to write whole buffer"));
      break;
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  probe.reset();
  // After a failed write the clone is skipped and the write error stays in result, but the probe
  // file is still removed below.
  if (result) {
    result = request.clone_file ? request.clone_file(probe_path, target_path)
                                : clone_file_by_path(probe_path, target_path);
    // A failed clone leaves nothing behind, and a target that existed before
    // belongs to someone else: only a clone made here is removed.
    if (result) ::unlink(target_path.c_str());
  }
  ::unlink(probe_path.c_str());
  return result;
}

}  // namespace

InstanceEntryFilter::InstanceEntryFilter(std::string store_folder, NestedDirectorySet nested_directories)
    : store_folder_(std::move(store_folder)), nested_(std::move(nested_directories)) {}

// Decides for one entry whether the walk skips it, enters it, or may take it in one piece. Outside
// the store only directories are looked at closely, so a plain file named ".kvt" is kept. Inside
// the store the names of locks, temporary files and per-instance state are skipped. The nested set
// only changes whole into descend and never causes a skip, which is why measuring can pass an
// empty one.
int InstanceEntryFilter::operator()(std::string_view source_path, std::string_view relative_path,
                                    EntryKind kind) const {
  const std::string_view name = final_name(relative_path);
  const bool in_store = lies_inside(relative_path, store_folder_);
  if (!in_store) {
    if (kind == EntryKind::Directory) {
      // This comes before the nested set: a directory that has a store folder of its own is left
      // out even if the set lists it.
      if (name == ".vossel" || name == ".kvt" || holds_store_folder(source_path)) return kWalkSkip;
      if (nested_.contains(relative_path)) return kWalkDescend;
    }
    return kWalkWhole;
  }
  // The path below the store folder: with store ".vossel", ".vossel/records/no-store" gives
  // "records/no-store". The store folder itself has no slash to step over and gives an empty view.
  const std::string_view in_store_path =
      relative_path.size() == store_folder_.size() ? std::string_view() : relative_path.substr(store_folder_.size() + 1);
  // These names match at any depth of the store, unlike the next test, which matches a single
  // path.
  if (name == "instance" || name == "clone-in-progress" || name == "service" || name == "lock") return kWalkSkip;
  if (in_store_path == "records/no-store") return kWalkSkip;
  if (name.ends_with(".lock") || name.ends_with(".~vosseltemp") || name.ends_with(".tmp")) return kWalkSkip;
  // Probe files and probe directories share this prefix, so one that exists in the store during
  // the walk is not carried over.
  if (name.starts_with(kProbeFilePrefix)) return kWalkSkip;
  // The store is always rebuilt entry by entry, never cloned whole.
  return kind == EntryKind::Directory ? kWalkDescend : kWalkWhole;
}

std::string next_probe_file_name() {
  return std::string(kProbeFilePrefix) + std::to_string(::getpid()) + "-" +
         std::to_string(probe_file_counter.fetch_add(1, std::memory_order_relaxed));
}

// The "umask-" part keeps these names apart from the probe files, whose separate counter also
// starts at 0.
std::string next_probe_directory_name() {
  return std::string(kProbeFilePrefix) + "umask-" + std::to_string(::getpid()) + "-" +
         std::to_string(probe_directory_counter.fetch_add(1, std::memory_order_relaxed));
}

// The first wording needs both device and mount point to agree; a difference in either one gives
// the second, which names both volumes.
std::string copy_plan_reason(const VolumeDescription& source, const VolumeDescription& destination) {
  if (source.device == destination.device && source.mount_point == destination.mount_point) {
    return "the " + source.type_name + " volume at " + source.mount_point + " does not clone files";
  }
  return "the source is on the " + source.type_name + " volume at " + source.mount_point +
         " and the destination on the " + destination.type_name + " volume at " + destination.mount_point +
         ", and no filesystem shares blocks between them";
}

// The test the nested search applies to each directory. It also reports the instance's own store,
// which nested_directory_set drops again. A device other than the root's marks a mounted volume;
// if stat fails, the directory counts as not nested.
bool is_nested_repository_directory(std::string_view source_path, std::string_view relative_path,
                                    std::string_view store_folder, std::uint64_t root_device) {
  const std::string_view name = final_name(relative_path);
  if (relative_path == store_folder || name == ".vossel" || name == ".kvt") return true;
  if (holds_store_folder(source_path)) return true;
  struct stat st;
  const std::string path(source_path);
  return ::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_dev) != root_device;
}

// Turns the absolute paths found into the relative ones the filter must descend into. Parents of a
// find are added, since taking one whole would bring the nested directory along. The find itself
// is added only when it lies on another device. With root "/r" and "/r/a/b" found, the set is
// {"a"} on the same device and {"a", "a/b"} on another.
NestedDirectorySet nested_directory_set(const std::vector<std::string>& found, std::string_view instance_root,
                                        std::string_view store_folder, std::uint64_t root_device) {
  std::string_view root = instance_root;
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  NestedDirectorySet set;
  for (const auto& path : found) {
    std::string_view full = path;
    // Length of the root plus its separator: 1 for "/", 3 for "/r". The size test comes first in
    // the condition below, so that indexing full stays in range.
    const std::size_t skip = root == "/" ? 1 : root.size() + 1;
    if (full.size() <= skip || full.substr(0, root.size()) != root || (root != "/" && full[root.size()] != '/')) {
      continue;
    }
    std::string_view relative = full.substr(skip);
    // The walk joins names onto the root as spelt, so a root with several
    // trailing separators leaves the extra ones in front of the name.
    while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
    if (relative.empty()) continue;
    if (relative == store_folder) continue;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_dev) != root_device) {
      set.emplace(relative);
    }
    for (std::string_view parent = parent_of(relative); !parent.empty(); parent = parent_of(parent)) {
      // A path already in the set had its own parents added when it went in, so the climb can stop
      // there.
      if (!set.emplace(parent).second) break;
    }
  }
  return set;
}

std::expected<ProbeAnswer, error_set::FilesystemProviderError> probe_clone_destination(const ProbeRequest& request) {
  return probe_clone_destination(request, base::io_pool());
}

std::expected<ProbeAnswer, error_set::FilesystemProviderError> probe_clone_destination(
    const ProbeRequest& request, std::shared_ptr<base::SyscallPool> pool) {
  auto source = read_volume_description(request.source_directory);
  if (!source) return std::unexpected(classify_clone_error(source.error(), kProbeContext));
  auto destination = read_volume_description(request.destination_directory);
  if (!destination) return std::unexpected(classify_clone_error(destination.error(), kProbeContext));

  bool clones = false;
  // Volumes of different types go straight to the copy plan without a test. For equal types only
  // an Unsupported error leads there; other errors end the probe.
  if (source->type_name == destination->type_name) {
    auto tested = test_clone(request);
    if (tested) {
      clones = true;
    } else if (tested.error().kind != WalkErrorKind::Unsupported) {
      return std::unexpected(classify_clone_error(tested.error(), kProbeContext));
    }
  }

  if (!clones) {
    CopyPlan plan;
    plan.reason = copy_plan_reason(*source, *destination);
    auto space = read_volume_space(request.destination_directory);
    if (!space) return std::unexpected(classify_clone_error(space.error(), kFreeSpaceContext));
    plan.free_bytes = space->free_bytes;
    MeasureCounters counters;
    // The free space was read before this walk, so the two figures are not from the same moment. A
    // reported block size of 0 is raised to 1.
    auto measured = run_measure_walk(WalkItem{}, request.instance_root,
                                     InstanceEntryFilter(request.store_folder, {}),
                                     std::max<std::uint64_t>(1, space->block_size), stop_flag_of(request), counters,
                                     std::move(pool));
    if (!measured) return std::unexpected(classify_clone_error(measured.error(), kMeasureContext));
    plan.needed = MeasuredSize{counters.bytes.load(), counters.files.load(), counters.entries.load()};
    return plan;
  }

  ClonePlan plan;
  if (!request.find_nested_repositories) return plan;
  struct stat root_st;
  if (walk_sys::has_nul(request.instance_root)) {
    return std::unexpected(classify_clone_error(walk_sys::nul_in_path(), kNestedSearchContext));
  }
  // stat follows a link at the root, as the checks on the directories below do, so the device
  // numbers are comparable.
  if (::stat(request.instance_root.c_str(), &root_st) != 0) {
    return std::unexpected(
        classify_clone_error(walk_sys::last_error().with_path(request.instance_root), kNestedSearchContext));
  }
  const auto root_device = static_cast<std::uint64_t>(root_st.st_dev);
  const std::string& store_folder = request.store_folder;
  auto is_nested = [&store_folder, root_device](std::string_view source_path, std::string_view relative_path) {
    return is_nested_repository_directory(source_path, relative_path, store_folder, root_device);
  };
  auto found = run_nested_directory_search(WalkItem{}, request.instance_root, is_nested, stop_flag_of(request),
                                           std::move(pool));
  if (!found) return std::unexpected(classify_clone_error(found.error(), kNestedSearchContext));
  plan.nested_directories = nested_directory_set(*found, request.instance_root, store_folder, root_device);
  return plan;
}

// Learns the process umask from the mode a new directory gets, because umask() can only read the
// mask by setting it for all threads. A directory asked for with 0777 that comes out as 0755 gives
// 0777 & ~0755 = 022.
WalkResult<mode_t> measure_creation_mask(const std::string& directory) {
  const std::string path = joined(directory, next_probe_directory_name());
  if (walk_sys::has_nul(path)) return std::unexpected(walk_sys::nul_in_path());
  if (::mkdir(path.c_str(), 0777) != 0) {
    WalkError error = walk_sys::last_error().with_path(path);
    ::rmdir(path.c_str());
    return std::unexpected(std::move(error));
  }
  struct stat st;
  const bool read = ::lstat(path.c_str(), &st) == 0;
  // The error is built before rmdir, which can overwrite errno.
  WalkError error = read ? WalkError{} : walk_sys::last_error().with_path(path);
  ::rmdir(path.c_str());
  if (!read) return std::unexpected(std::move(error));
  return static_cast<mode_t>(0777 & ~(st.st_mode & 0777));
}

WalkResult<InstanceCloneTotals> run_instance_clone(const std::string& source_root, const std::string& store_folder,
                                                   const std::string& destination_root,
                                                   const InstanceCloneSettings& settings) {
  return run_instance_clone(source_root, store_folder, destination_root, settings, base::io_pool());
}

WalkResult<InstanceCloneTotals> run_instance_clone(const std::string& source_root, const std::string& store_folder,
                                                   const std::string& destination_root,
                                                   const InstanceCloneSettings& settings,
                                                   std::shared_ptr<base::SyscallPool> pool) {
  CloneCounters counters;
  return run_instance_clone(source_root, store_folder, destination_root, settings, counters, std::move(pool));
}

// Measures the creation mask, notes the names present, walks, and sets the root's mode last. The
// measuring directory is removed again before the names are listed. The counters belong to the
// caller, must outlive the call, and are read for the totals without being reset here.
WalkResult<InstanceCloneTotals> run_instance_clone(const std::string& source_root, const std::string& store_folder,
                                                   const std::string& destination_root,
                                                   const InstanceCloneSettings& settings, CloneCounters& counters,
                                                   std::shared_ptr<base::SyscallPool> pool) {
  auto mask = measure_creation_mask(destination_root);
  if (!mask) return std::unexpected(std::move(mask.error()));
  if (walk_sys::has_nul(source_root) || walk_sys::has_nul(destination_root)) {
    return std::unexpected(walk_sys::nul_in_path());
  }
  struct stat st;
  if (::stat(destination_root.c_str(), &st) != 0) {
    return std::unexpected(walk_sys::last_error().with_path(destination_root));
  }

  // Has to be read before the walk creates anything, since later it could not tell old entries
  // from new ones. A failed listing does not stop the clone; it only rules out the cleanup.
  const auto present_before = top_level_names(destination_root);
  CloneContext context;
  context.source_root = source_root;
  context.destination_root = destination_root;
  context.filter = InstanceEntryFilter(store_folder, settings.nested_directories);
  context.counters = &counters;
  context.creation_mask = *mask;
  context.method = settings.method;
  context.copy_fallback = settings.copy_fallback;
  WalkItem root;
  // Taking directories whole is tried only with the Clonefile method; otherwise the walk starts
  // with that turned off.
  root.try_whole_directories = settings.method == CloneMethod::Clonefile;
  auto walked = walk_clone_tree(context, std::move(root), std::move(pool));
  if (!walked) {
    remove_partial_clone(destination_root, present_before);
    return std::unexpected(std::move(walked.error()));
  }
  // The files are all in place by now: a failure from here on is reported
  // and leaves them, since removing them would throw away a finished clone.
  if (::stat(source_root.c_str(), &st) != 0) return std::unexpected(walk_sys::last_error().with_path(source_root));
  // Done after the walk because a source root without write permission, such as 0555, would
  // otherwise keep new entries from being created in the destination. The mask drops the file type
  // bits and keeps setuid, setgid and sticky.
  if (::chmod(destination_root.c_str(), st.st_mode & 07777) != 0)
    return std::unexpected(walk_sys::last_error().with_path(destination_root));
  return InstanceCloneTotals{counters.cloned.load(), counters.copied.load(), counters.directories.load()};
}

}  // namespace vossel::io
