/*
 * Carries out single path actions of a filesystem operation: metadata, removal, folder creation,
 * writing, copying, renaming and listing. A repository path is first joined to the root, by
 * add_context_path_join for looking and by join_path_for_change for changing, and a path that
 * could leave the root is refused. Changes then check the folders on the way for links, and reach
 * the disk through the io driver. Several changes stop early with success on a dry run or a
 * virtual root, where marking the operation and its touched path stands in for disk work. IO
 * errors become provider errors at the end, once their codes have been examined.
 */
#include "vossel/working_copy/fs/provider_paths.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <utility>

#include "vossel/error_set/interface_text_utf8.hpp"
#include "vossel/io/io_backend.hpp"
#include "vossel/io/io_driver.hpp"
#include "vossel/path/name_key.hpp"
#include "vossel/path/parse_path.hpp"
#include "vossel/path/working_copy_fs.hpp"
#include "vossel/working_copy/fs/link_containment.hpp"
#include "vossel/working_copy/fs/os/rename.hpp"
#include "vossel/base/syscall_task.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::working_copy {

using error_set::FilesystemProviderError;

namespace {

constexpr const char* kPathJoinContext = "placing a path below the filesystem root";
constexpr std::uint32_t kOwnerExecute = 0100;

// A plain relative path: joining it can only name something below the root.
bool stays_below_root(std::string_view text) {
  // Joining a path that starts with a slash would replace the root altogether, since
  // std::filesystem lets an absolute right side win. A NUL would cut the path short once it
  // reaches a system call.
  if (text.starts_with('/') || text.find('\0') != std::string_view::npos) return false;
  return !path::vossel_path_has_parent_component(text);
}

error_set::PathError refused_join(std::string_view text, std::source_location location) {
  using namespace error_set;
  Traced<InvalidPath> refused{InvalidPath{std::string(text)},
                              Trace::starting_with(Location::with_context(kPathJoinContext, location))};
  return PathError(std::move(refused));
}

// ENOTDIR counts as missing too: asking for a/b when a is a file means that a/b does not exist.
bool means_missing(const io::IoError& error) { return error.is_os(ENOENT) || error.is_os(ENOTDIR); }

template <class T>
ProviderResult<T> io_failure(const io::IoError& error, std::source_location location = std::source_location::current()) {
  return std::unexpected(make_provider_error_from_display(error, location));
}

}  // namespace

// Whether a link stands in place of a folder on the way from `root` down to
// `joined` (`joined` itself only `with_last`). Nothing of this tree lies
// below a link: a change made there would land where the link leads, maybe
// outside the working copy. The walk ends at the first component that is
// missing or cannot be read; the change itself then meets that. One trip to
// the pool for the whole walk: realization removes paths one by one.
asio::awaitable<io::IoResult<bool>> lies_beyond_a_link(const std::filesystem::path& root,
                                                       const std::filesystem::path& joined, bool with_last) {
  // The task holds its own copies of the paths and the driver, so it does not depend on the
  // caller's references while it runs on the pool.
  std::move_only_function<bool()> walk = [driver = io::default_io_driver(), root, joined, with_last] {
    const std::filesystem::path below = joined.lexically_relative(root);
    // The root itself is taken as given and not looked at, so a working copy that is reached
    // through a link stays usable.
    std::filesystem::path walked = root;
    for (auto part = below.begin(); part != below.end(); ++part) {
      // For a/b/c below the root this looks at a and a/b, and at a/b/c just with `with_last`.
      if (!with_last && std::next(part) == below.end()) break;
      walked /= *part;
      // The look must not follow links, or a link to a folder would pass for a folder.
      auto standing = driver->symlink_stat(walked.native());
      if (!standing) break;
      if ((standing->mode & S_IFMT) == S_IFLNK) return true;
      // Nothing can lie below a file, so the rest of the path needs no look.
      if (standing->kind != io::FileKind::Directory) break;
    }
    return false;
  };
  auto pool = base::io_pool();
  auto beyond = co_await base::run_syscall<bool>(*pool, std::move(walk));
  if (!beyond)
    co_return std::unexpected(io::IoError::fixed(io::IoErrorKind::Cancelled, "the caller stopped waiting for the operation"));
  co_return *beyond;
}

namespace {

// A change at `joined` fails (not a directory) when it would reach beyond a
// link, and when the look was given up.
asio::awaitable<ProviderResult<void>> refuse_beyond_a_link(const std::filesystem::path& root,
                                                           const std::filesystem::path& joined, bool with_last,
                                                           std::source_location location = std::source_location::current()) {
  auto beyond = co_await lies_beyond_a_link(root, joined, with_last);
  // A look that was given up is a failure and not a "no": the change must not go ahead on an
  // unknown answer.
  if (!beyond) co_return io_failure<void>(beyond.error(), location);
  if (*beyond) co_return io_failure<void>(io::IoError::from_errno(ENOTDIR), location);
  co_return ProviderResult<void>{};
}

template <class T>
ProviderResult<T> join_failure(error_set::PathError error) {
  return std::unexpected(FilesystemProviderError(std::move(error)));
}

ProviderResult<void> from_io(const io::IoResult<void>& done, std::source_location location = std::source_location::current()) {
  if (!done) return io_failure<void>(done.error(), location);
  return {};
}

std::uint64_t millis_since_epoch(const std::optional<io::FileTime>& time) {
  // Unknown times and times before 1970 both become 0; the negative ones could not be held in the
  // unsigned result.
  if (!time || time->seconds < 0) return 0;
  // Fractions of a millisecond are cut, not rounded: 2 s and 345,678,901 ns give 2345.
  return static_cast<std::uint64_t>(time->seconds) * 1000 + time->nanoseconds / 1'000'000;
}

}  // namespace

PathMetadata path_metadata_from_status(const io::FileStatus& status) {
  PathMetadata out;
  if (status.kind == io::FileKind::Directory) {
    out.kind = PathKind::Directory;
  } else if (status.kind == io::FileKind::File) {
    out.kind = PathKind::File;
    // The owner's bit alone decides: mode 0755 is executable, while 0655 is not, although group
    // and others may execute it.
    out.executable = (status.mode & kOwnerExecute) != 0 ? Executable::Yes : Executable::No;
  } else {
    // Links and special files keep the default metadata, the same value that
    // provider_path_metadata returns for a missing path.
    return out;
  }
  out.size = status.size;
  out.modified_ms = millis_since_epoch(status.modified);
  return out;
}

std::expected<std::filesystem::path, error_set::PathError> add_context_path_join(const VosselPath& path,
                                                                                  const std::filesystem::path& root,
                                                                                  std::source_location location) {
  const std::string_view text = path_ref_as_str(path);
  if (!stays_below_root(text)) return std::unexpected(refused_join(text, location));
  // Joining an empty path would add a trailing slash to the root, turning /w into /w/.
  if (text.empty()) return root;
  return root / std::filesystem::path(std::string(text));
}

std::expected<std::filesystem::path, error_set::PathError> provider_place_path(const FilesystemOperation& operation,
                                                                                const VosselPath& path,
                                                                                std::source_location location) {
  const std::string_view text = path_ref_as_str(path);
  // Uses the repository path rule instead of stays_below_root, and reads the root from the
  // operation.
  if (path::repo_path_is_refused(text))
    return std::unexpected(
        error_set::PathError::make(error_set::InvalidPath{std::string(text)}, location).context(kPathJoinContext, location));
  const std::filesystem::path root(operation.base_path());
  if (text.empty()) return root;
  return root / std::filesystem::path(std::string(text));
}

std::expected<std::filesystem::path, error_set::PathError> join_path_for_change(const VosselPath& path,
                                                                                 const std::string& root,
                                                                                 std::source_location location) {
  auto joined = path::join_repo_path_onto_base(path, root, location);
  // The join's own error is replaced by one that names the path and the caller's location, so
  // refused paths look alike from both join functions.
  if (!joined) return std::unexpected(refused_join(path_ref_as_str(path), location));
  return std::filesystem::path(std::move(*joined));
}

FilesystemProviderError make_provider_error_from_display(const io::IoError& error, std::source_location location) {
  // Just the display text goes into the new error. Whoever needs to tell ENOENT from other
  // failures must look at the IoError before converting it.
  return FilesystemProviderError::internal(error.display(), location);
}

asio::awaitable<ProviderResult<PathMetadata>> provider_path_metadata(std::shared_ptr<FilesystemOperation> operation,
                                                                     VosselPath path) {
  // On a virtual root this is an error, unlike a missing path on a native root, which is a success
  // with default metadata.
  if (operation->is_virtual())
    co_return std::unexpected(FilesystemProviderError::make(error_set::FileNotFound{"Unable to find file node"}));
  auto joined = add_context_path_join(path, operation->base_path());
  if (!joined) co_return join_failure<PathMetadata>(std::move(joined).error());
  // Links are not followed, so a link is reported by its own kind and not by its target's.
  auto status = co_await io::io_driver_symlink_stat(io::default_io_driver(), std::move(*joined));
  if (!status) {
    if (means_missing(status.error())) co_return PathMetadata{};
    co_return io_failure<PathMetadata>(status.error());
  }
  co_return path_metadata_from_status(*status);
}

// The same answer as provider_path_metadata without a coroutine: it asks the backend directly and
// holds up the calling thread for the length of the stat.
ProviderResult<PathMetadata> provider_path_metadata_now(const FilesystemOperation& operation, const VosselPath& path) {
  if (operation.is_virtual())
    return std::unexpected(FilesystemProviderError::make(error_set::FileNotFound{"Unable to find file node"}));
  auto joined = add_context_path_join(path, operation.base_path());
  if (!joined) return join_failure<PathMetadata>(std::move(joined).error());
  auto status = io::io_backend()->symlink_stat(joined->native());
  if (!status) {
    if (means_missing(status.error())) return PathMetadata{};
    return io_failure<PathMetadata>(status.error());
  }
  return path_metadata_from_status(*status);
}

asio::awaitable<ProviderResult<void>> provider_set_executable(std::shared_ptr<FilesystemOperation> operation,
                                                              VosselPath path, bool executable,
                                                              std::optional<PathMetadata> known) {
  // Known metadata is believed without a look at the disk, so it has to be current: a stale
  // "executable" would make a request for the bit do nothing.
  if (known && (known->kind != PathKind::File || known->executable == (executable ? Executable::Yes : Executable::No)))
    co_return ProviderResult<void>{};
  if (operation->dry_run) co_return ProviderResult<void>{};
  if (operation->is_virtual()) {
    // On a virtual root recording the path is the whole change; no mode is set on disk here.
    begin_changing_path_operation(*operation, path);
    co_return ProviderResult<void>{};
  }
  const std::string context = "Failed to set the executable bit of " + std::string(path_ref_as_str(path));
  auto joined = join_path_for_change(path, operation->base_path());
  if (!joined) co_return std::unexpected(FilesystemProviderError(std::move(joined).error()).context(context));
  auto failed = [&context](const io::IoError& error) {
    return std::unexpected(make_provider_error_from_display(error).context(context));
  };
  const io::IoDriver driver = io::default_io_driver();
  // Looks at the folders above the file; a link at the file's own place is handled by the kind
  // check below.
  if (auto refused = co_await refuse_beyond_a_link(operation->base_path(), *joined, false); !refused)
    co_return std::unexpected(std::move(refused).error().context(context));
  // The mode change follows a link, whose target may lie outside the working
  // copy, and a folder's execute bits are not the file's; only what stands
  // here as a regular file is changed.
  auto status = co_await io::io_driver_symlink_stat(driver, *joined);
  // A missing file is a failure here, while something that is not a regular file is passed over as
  // success.
  if (!status) co_return failed(status.error());
  if (status->kind != io::FileKind::File) co_return ProviderResult<void>{};
  // A bit that already fits is no change: the operation stays unmodified.
  if (((status->mode & kOwnerExecute) != 0) == executable) co_return ProviderResult<void>{};
  // Comes after the last check that can end without a change, so that neither the modified mark
  // nor the touched path is set for nothing.
  begin_changing_path_operation(*operation, path);
  // Takes the mode from the stat above, which saves a second look and lets the new bits be worked
  // out from the present ones.
  auto set = co_await path::set_executable_bits(driver, joined->native(), executable, status->mode);
  if (!set) co_return failed(set.error());
  co_return ProviderResult<void>{};
}

namespace {

// `path` is a reference held across suspension points, so it must outlive the await. Both callers
// pass their own parameter and await at once.
asio::awaitable<ProviderResult<void>> remove_with_mode(std::shared_ptr<FilesystemOperation> operation,
                                                       const VosselPath& path, path::DirRemovalMode mode) {
  auto joined = join_path_for_change(path, operation->base_path());
  if (!joined) co_return join_failure<void>(std::move(joined).error());
  // As below a file, nothing of this tree is there to remove.
  auto beyond = co_await lies_beyond_a_link(operation->base_path(), *joined, false);
  // The last component was left out of the look, so a link at the path itself does not stop the
  // removal; links in the folders above do.
  if (!beyond) co_return io_failure<void>(beyond.error());
  if (*beyond) co_return ProviderResult<void>{};
  co_return from_io(co_await path::remove_path_from_disk(io::default_io_driver(), joined->native(), mode));
}

}  // namespace

asio::awaitable<ProviderResult<void>> provider_remove_tree(std::shared_ptr<FilesystemOperation> operation,
                                                           VosselPath path) {
  // The operation is marked before the virtual check, so a virtual root still learns of the change
  // although nothing is removed on disk. When begin_changing_path_operation answers false, that
  // ends as success too.
  if (!begin_changing_path_operation(*operation, path) || operation->is_virtual()) co_return ProviderResult<void>{};
  co_return co_await remove_with_mode(std::move(operation), path, path::DirRemovalMode::Recursive);
}

asio::awaitable<ProviderResult<void>> provider_remove_path(std::shared_ptr<FilesystemOperation> operation,
                                                           VosselPath path) {
  if (operation->dry_run) co_return ProviderResult<void>{};
  // Set before the path is joined, so a removal that fails later still leaves the operation marked
  // as modified.
  operation->modified.store(true);
  if (operation->is_virtual()) {
    // The mount learns of the removal from the touched paths.
    record_touched_path(*operation, path);
    co_return ProviderResult<void>{};
  }
  // Unlike provider_remove_tree, this passes the mode for empty folders, so it does not ask for a
  // folder's contents to be removed along with it.
  co_return co_await remove_with_mode(std::move(operation), path, path::DirRemovalMode::EmptyOnly);
}

asio::awaitable<ProviderResult<void>> provider_remove_empty_directory(std::shared_ptr<FilesystemOperation> operation,
                                                                      VosselPath path) {
  if (!begin_changing_path_operation(*operation, path) || operation->is_virtual()) co_return ProviderResult<void>{};
  auto joined = join_path_for_change(path, operation->base_path());
  if (!joined) co_return join_failure<void>(std::move(joined).error());
  // Here a link on the way is an error, whereas remove_with_mode treats the same case as nothing
  // to remove.
  if (auto refused = co_await refuse_beyond_a_link(operation->base_path(), *joined, false); !refused) co_return refused;
  co_return from_io(co_await io::io_driver_remove_dir(io::default_io_driver(), std::move(*joined)));
}

// Makes sure a folder stands at `path`, creating missing parents as well; one that already exists
// is a success.
asio::awaitable<ProviderResult<void>> provider_path_io_operation(std::shared_ptr<FilesystemOperation> operation,
                                                                 VosselPath path) {
  if (!begin_changing_path_operation(*operation, path) || operation->is_virtual()) co_return ProviderResult<void>{};
  auto joined = join_path_for_change(path, operation->base_path());
  if (!joined) co_return join_failure<void>(std::move(joined).error());
  const io::IoDriver driver = io::default_io_driver();
  // A link where the folder itself belongs is no folder of this tree either.
  if (auto refused = co_await refuse_beyond_a_link(operation->base_path(), *joined, true); !refused) co_return refused;
  auto created = co_await io::io_driver_create_dir_all(driver, *joined);
  if (created) co_return ProviderResult<void>{};
  // Creation can fail although the folder is there, for instance when another task made it at the
  // same moment. What stands there now decides, and if it is no folder the creation's error is
  // returned, not the stat's.
  auto status = co_await io::io_driver_file_stat(driver, *joined);
  if (status && status->kind == io::FileKind::Directory) co_return ProviderResult<void>{};
  co_return io_failure<void>(created.error());
}

asio::awaitable<ProviderResult<void>> provider_write_file(std::shared_ptr<FilesystemOperation> operation,
                                                          VosselPath path, std::vector<std::uint8_t> content) {
  // On a dry run or a virtual root the content is dropped with the coroutine's parameters and
  // never reaches the driver.
  if (!begin_changing_path_operation(*operation, path) || operation->is_virtual()) co_return ProviderResult<void>{};
  auto joined = join_path_for_change(path, operation->base_path());
  if (!joined) co_return join_failure<void>(std::move(joined).error());
  // Checked right before the write, because a link in place of a parent folder would send the
  // content to wherever it leads.
  if (auto refused = co_await refuse_beyond_a_link(operation->base_path(), *joined, false); !refused) co_return refused;
  // The driver gets shared ownership of the bytes, so they stay valid for as long as the write
  // needs them, and the content is moved rather than copied.
  auto written = co_await io::io_driver_write_whole_file(io::default_io_driver(), std::move(*joined),
                                                          std::make_shared<const io::Bytes>(std::move(content)),
                                                          false);
  if (!written) co_return io_failure<void>(written.error());
  co_return ProviderResult<void>{};
}

// Works from a bare root instead of an operation, so it knows no dry run, sets no modified mark
// and records no touched path; that bookkeeping stays with the caller.
asio::awaitable<ProviderResult<void>> provider_copy_file(std::string root, VosselPath from, VosselPath to) {
  auto source = join_path_for_change(from, root);
  if (!source) co_return join_failure<void>(std::move(source).error());
  auto destination = join_path_for_change(to, root);
  if (!destination) co_return join_failure<void>(std::move(destination).error());
  // The source is checked like the destination: below a link the copy would bring in content from
  // outside this tree.
  if (auto refused = co_await refuse_beyond_a_link(root, *source, false); !refused) co_return refused;
  if (auto refused = co_await refuse_beyond_a_link(root, *destination, false); !refused) co_return refused;
  auto copied = co_await io::io_driver_copy(io::default_io_driver(), std::move(*source), std::move(*destination));
  if (!copied) co_return io_failure<void>(copied.error());
  co_return ProviderResult<void>{};
}

asio::awaitable<ProviderResult<void>> provider_rename_path(std::shared_ptr<FilesystemOperation> operation,
                                                           VosselPath from, VosselPath to) {
  // A dry run ends before the paths are joined, so it does not report a path that a real run would
  // refuse.
  if (operation->dry_run) co_return ProviderResult<void>{};
  // Set before the attempt, since a move that falls back to merging folders can fail after some
  // entries have already moved.
  operation->modified.store(true);
  auto source = join_path_for_change(from, operation->base_path());
  if (!source) co_return join_failure<void>(std::move(source).error());
  auto destination = join_path_for_change(to, operation->base_path());
  if (!destination) co_return join_failure<void>(std::move(destination).error());
  if (auto refused = co_await refuse_beyond_a_link(operation->base_path(), *source, false); !refused)
    co_return refused;
  if (auto refused = co_await refuse_beyond_a_link(operation->base_path(), *destination, false); !refused)
    co_return refused;
  // Tries a plain rename first and falls back to copying a file or merging a folder when that
  // fails.
  auto moved = co_await os_try_rename(source->native(), destination->native());
  if (!moved) co_return io_failure<void>(moved.error());
  // Both names are recorded, because the old one disappears and the new one appears. This happens
  // after success, so a failed move leaves neither behind.
  record_touched_path(*operation, from);
  record_touched_path(*operation, to);
  co_return ProviderResult<void>{};
}

asio::awaitable<ProviderResult<SameFile>> provider_same_file(std::shared_ptr<FilesystemOperation> operation,
                                                             VosselPath first, VosselPath second) {
  // Both paths go through the join for looking, with no link check, since nothing is changed.
  auto one = add_context_path_join(first, operation->base_path());
  if (!one) co_return join_failure<SameFile>(std::move(one).error());
  auto other = add_context_path_join(second, operation->base_path());
  if (!other) co_return join_failure<SameFile>(std::move(other).error());
  auto identity = co_await io::io_driver_path_identity(io::default_io_driver(), std::move(*one), std::move(*other));
  if (!identity) co_return io_failure<SameFile>(identity.error());
  switch (*identity) {
    case io::PathIdentity::Same:
      co_return SameFile::Yes;
    case io::PathIdentity::SourceMissing:
      co_return SameFile::FirstMissing;
    // Whatever is left counts as different. The first path being missing has its own answer above;
    // a missing second path does not.
    default:
      co_return SameFile::No;
  }
}

asio::awaitable<ProviderResult<DirectoryListing>> provider_open_dir(std::shared_ptr<FilesystemOperation> operation,
                                                                    VosselPath path) {
  // The listing is opened at the joined path for native and virtual roots alike. Entries are not
  // read here but one by one through the functions below.
  auto joined = add_context_path_join(path, operation->base_path());
  if (!joined) co_return join_failure<DirectoryListing>(std::move(joined).error());
  auto stream = co_await io::io_driver_read_dir(io::default_io_driver(), std::move(*joined));
  if (!stream) co_return io_failure<DirectoryListing>(stream.error());
  co_return DirectoryListing{std::move(*stream)};
}

namespace {

// `keep_dangling_links`: a link whose target is missing is listed too, as
// absent like every link, so that a name lookup still sees that it is taken.
asio::awaitable<ProviderResult<std::optional<DirectoryEntry>>> next_listed_entry(DirectoryListing& listing,
                                                                                 bool keep_dangling_links) {
  for (;;) {
    auto item = co_await listing.stream.next_entry();
    // The end of the folder is an empty optional inside a success, which keeps it apart from a
    // read error.
    if (!item) co_return std::optional<DirectoryEntry>{};
    if (!*item) co_return io_failure<std::optional<DirectoryEntry>>(item->error());
    io::DirectoryEntry& entry = **item;
    // An entry that vanished or cannot be described is nothing to act on.
    if (!entry.status && !(keep_dangling_links && entry.is_symlink)) continue;
    // Fails the listing instead of skipping the name, so a folder is not taken for fully listed
    // when one of its entries could not be represented.
    if (!error_set::is_valid_utf8(entry.name))
      co_return std::unexpected(FilesystemProviderError::internal("A directory entry names what is not text"));
    DirectoryEntry out;
    // The key is computed before the name is moved out below; afterwards entry.name would no
    // longer hold the text.
    out.name_key = path::name_key_hash(entry.name);
    // A link gets default metadata even if its target could be described, so callers do not
    // mistake it for the file or folder it leads to. The status is read just for entries that are
    // no links, which have one after the check above.
    out.metadata = entry.is_symlink ? PathMetadata{} : path_metadata_from_status(*entry.status);
    out.name = std::move(entry.name);
    co_return std::optional<DirectoryEntry>(std::move(out));
  }
}

}  // namespace

asio::awaitable<ProviderResult<std::optional<DirectoryEntry>>> provider_next_dir_entry(DirectoryListing& listing) {
  // Passes the awaitable on without a coroutine of its own. It keeps a reference to the listing,
  // which must stay alive and in place until the await is done.
  return next_listed_entry(listing, false);
}

asio::awaitable<ProviderResult<std::optional<DirectoryEntry>>> provider_next_dir_entry_with_dangling_links(
    DirectoryListing& listing) {
  return next_listed_entry(listing, true);
}

// Lists the whole folder and keeps the entries whose name key equals that of `name`. An exact
// match is therefore among the results, several entries can match on a case-sensitive volume, and
// no match gives an empty vector.
asio::awaitable<ProviderResult<std::vector<DirectoryEntry>>> provider_find_case_variants(
    std::shared_ptr<FilesystemOperation> operation, VosselPath directory, std::string name) {
  auto listing = co_await provider_open_dir(std::move(operation), std::move(directory));
  if (!listing) co_return std::unexpected(std::move(listing).error());
  const std::uint64_t wanted = path::name_key_hash(name);
  std::vector<DirectoryEntry> variants;
  for (;;) {
    // Dangling links are included because their names are taken too; leaving them out would make
    // such a name look free.
    auto entry = co_await next_listed_entry(*listing, true);
    // An error part way through discards the variants found so far, so the caller does not act on
    // a partial list.
    if (!entry) co_return std::unexpected(std::move(entry).error());
    if (!*entry) break;
    if ((*entry)->name_key == wanted) variants.push_back(std::move(**entry));
  }
  co_return variants;
}

}  // namespace vossel::working_copy
