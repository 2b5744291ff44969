/*
 * Brings files dropped on the page into a project: it plans free names, makes folders, writes the
 * contents in chunks and adds the new paths to the working view. A file is opened for a handle,
 * filled by writes that name the handle, and put in place by a close or by a write that also
 * closes. Until then its bytes lie in a temporary file beside the destination, so a half-written
 * file never shows under the final name. The registry guards its open drops with one mutex and
 * discards idle ones. Project paths pass through drop_destination before the disk is changed.
 */
#include "tw2/commands/media/import_drop.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>

#include "tw2/command_helpers/shared_helpers.hpp"
#include "tw2/commands/browser/browser_commands.hpp"
#include "tw2/commands/media/blocking_jobs.hpp"
#include "tw2/commands/media/frontend_commands.hpp"
#include "tw2/commands/media/media_paths.hpp"
#include "tw2/dispatch/arg_readers.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/vcs/uuid_text.hpp"

namespace tw2::commands::media {

namespace fs = std::filesystem;
using nlohmann::json;
using dispatch::CommandArgs;
using dispatch::CommandResult;

namespace {

std::string sys_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// The system cuts a path at a NUL byte, so such a path would name another
// file or folder than the one asked for.
bool holds_nul(const fs::path& path) { return path.native().find('\0') != std::string::npos; }

// Makes the folder and any missing parents. A folder that already exists counts as success, so
// calls for files of the same folder can repeat it.
std::expected<void, std::string> create_folders(const fs::path& folder) {
  if (holds_nul(folder)) return std::unexpected(sys_text(EINVAL));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

// The folder that holds `destination`. A trailing "/" or "." names no
// further folder: "a/b.png/" lies in "a", never in a folder "b.png" made for it.
fs::path holding_folder(const fs::path& destination) {
  fs::path trimmed = destination.lexically_normal();
  // Normalizing turns a trailing "/." into a trailing "/", and such a path has no filename. The
  // first parent_path then only drops the slash: "a/b.png/" becomes "a/b.png", and the return
  // below gives "a".
  if (!trimmed.has_filename()) trimmed = trimmed.parent_path();
  return trimmed.parent_path();
}

// Flushes the folder's entries, so that a name just linked or renamed survives a crash. Failures
// are ignored because the file is already in place by then.
void sync_folder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// The longest final name the file system accepts, in bytes.
constexpr std::size_t kNameMax = 255;

// `text` cut to at most `size` bytes, never inside a UTF-8 sequence.
void cut_at_character(std::string& text, std::size_t size) {
  // Text that already fits returns here, which also keeps text[size] below within bounds. Cutting
  // "aé" (three bytes) to 2 would split the "é"; the loop steps back to 1 and leaves "a".
  if (size >= text.size()) return;
  while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) --size;
  text.resize(size);
}

// ".{name}.{tag}.tmp", with the name cut so that a destination name the file
// system accepts gets a temporary name it accepts too.
std::string temp_name(std::string name, const std::string& tag) {
  // With an eight-byte tag the name keeps at most 255 - 8 - 6 = 241 bytes. The two dots, the tag
  // and ".tmp" bring the result back to exactly 255.
  cut_at_character(name, kNameMax - tag.size() - std::string_view("...tmp").size());
  return "." + name + "." + tag + ".tmp";
}

}  // namespace

OpenDropRegistry::OpenDropRegistry(std::chrono::milliseconds idle_limit, std::function<Clock::time_point()> now)
    : idle_limit_(idle_limit), now_(std::move(now)) {}

// Drops still open at shutdown are thrown away with their temporary files; their destinations were
// never touched.
OpenDropRegistry::~OpenDropRegistry() {
  for (auto& [handle, drop] : drops_) discard(drop);
}

// Gives up a drop: closes its descriptor and removes its temporary file. Errors are ignored, as
// this serves expiry and destruction, where nobody waits for an answer.
void OpenDropRegistry::discard(OpenDrop& drop) {
  if (drop.fd >= 0) ::close(drop.fd);
  drop.fd = -1;
  ::unlink(drop.write_path.c_str());
}

// Moves a completely written drop to its final name. The order matters: the data is flushed before
// the name appears, so a crash cannot leave the final name on contents that never reached the
// disk, and the folder is flushed last. A failure before the file is in place removes the
// temporary file and leaves the destination as it was.
std::expected<void, std::string> OpenDropRegistry::finish(OpenDrop& drop) {
  // The error number comes in by value, since the unlink may overwrite errno before the message is
  // built.
  auto failed = [&](int err) {
    ::unlink(drop.write_path.c_str());
    return std::unexpected(path_text(drop.final_path) + ": " + sys_text(err));
  };
  int fd = drop.fd;
  // The descriptor leaves the drop before anything can fail, so it cannot be closed a second time
  // through the drop.
  drop.fd = -1;
  if (::fsync(fd) != 0) {
    // close may set errno itself, so the cause from fsync is saved first.
    int err = errno;
    ::close(fd);
    return failed(err);
  }
  // Some file systems report a failed write only at close, so this result counts as well.
  if (::close(fd) != 0) return failed(errno);
  if (drop.replace) {
    // rename swaps the entry in one step: a reader sees the old file or the new one, never a gap.
    // A symbolic link at the destination is itself replaced.
    if (::rename(drop.write_path.c_str(), drop.final_path.c_str()) != 0) return failed(errno);
  } else {
    // A new file never replaces an entry that appeared while it was written.
    if (::link(drop.write_path.c_str(), drop.final_path.c_str()) != 0) return failed(errno);
    ::unlink(drop.write_path.c_str());
  }
  sync_folder(drop.final_path.parent_path());
  return {};
}

// Discards drops unused for longer than the idle limit; one idle for exactly the limit stays. The
// caller must hold the mutex. There is no timer: this runs when open, write, close or size is
// called.
void OpenDropRegistry::expire_locked() {
  const auto now = now_();
  for (auto it = drops_.begin(); it != drops_.end();) {
    if (now - it->second.used > idle_limit_) {
      discard(it->second);
      // erase returns the next valid position, while the erased iterator can no longer be
      // advanced.
      it = drops_.erase(it);
    } else {
      ++it;
    }
  }
}

// Starts a drop and returns its handle. An existing destination is refused unless overwrite is
// set, and nothing is written to it here. The caller must have made the holding folder, because
// the temporary file is created in it.
std::expected<std::string, std::string> OpenDropRegistry::open(const fs::path& destination, bool overwrite) {
  const std::string dest_text = path_text(destination);
  if (holds_nul(destination)) return std::unexpected(dest_text + ": " + sys_text(EINVAL));
  struct stat st {};
  // lstat looks at the entry itself, so a link that points nowhere still counts as existing.
  const bool exists = ::lstat(destination.c_str(), &st) == 0;
  if (exists && !overwrite) return std::unexpected(dest_text + ": " + sys_text(EEXIST));
  // A link is replaced, never written through: what it names, or that it
  // names nothing, says nothing about whether the name can be replaced.
  if (exists && !S_ISLNK(st.st_mode)) {
    // Without O_NONBLOCK a FIFO without a reader would hold the open forever.
    int probe = ::open(destination.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    // The probe finds out now whether an existing file can be written, so a read-only file or a
    // folder is refused before any chunk is sent. It opens without O_TRUNC and so leaves the
    // contents alone.
    if (probe < 0) return std::unexpected(dest_text + ": " + sys_text(errno));
    ::close(probe);
  }
  const std::string id = vcs::new_uuid_v4();
  // The temporary file sits in the destination's own folder because rename and link work only
  // within one file system.
  fs::path temp = destination.parent_path() / temp_name(destination.filename().native(), id.substr(0, 8));
  // O_EXCL makes the call fail if the name is taken, so a file that belongs to something else is
  // never opened.
  int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(dest_text + ": " + sys_text(errno));
  std::lock_guard lock(mutex_);
  expire_locked();
  // The drop remembers whether the destination existed at this moment, not whether overwriting was
  // allowed. If a file appears later under a name that was free, finishing fails even with
  // overwrite set.
  drops_.emplace(id, OpenDrop{temp, destination, exists, fd, now_()});
  return id;
}

// Appends a chunk to the open drop and, if asked, puts the file in place. Chunks land in the order
// of the calls, since no offset is sent. After a failed write the drop stays registered, and it
// goes away through close or by expiring.
std::expected<void, std::string> OpenDropRegistry::write(const std::string& handle, std::string_view chunk, bool close) {
  std::lock_guard lock(mutex_);
  expire_locked();
  auto it = drops_.find(handle);
  if (it == drops_.end()) return std::unexpected(std::string("unknown handle"));
  auto& drop = it->second;
  // The time of use is renewed before writing, so an upload that keeps sending chunks does not
  // expire.
  drop.used = now_();
  // One write call may take only part of the data: of 100 bytes it may accept 60, and the loop
  // goes on with the other 40. An interrupted call is simply repeated.
  while (!chunk.empty()) {
    ssize_t n = ::write(drop.fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(sys_text(errno));
    if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
    chunk.remove_prefix(static_cast<std::size_t>(n));
  }
  if (!close) return {};
  // The drop leaves the map before it is finished, so its handle is spent whether or not finishing
  // succeeds.
  OpenDrop taken = std::move(drop);
  drops_.erase(it);
  return finish(taken);
}

// Ends a drop by putting the file in place or, with discard_it, by throwing it away. An unknown
// handle is a success, so closing again after a closing write or an expiry does no harm.
std::expected<void, std::string> OpenDropRegistry::close(const std::string& handle, bool discard_it) {
  OpenDrop drop;
  {
    std::lock_guard lock(mutex_);
    expire_locked();
    auto it = drops_.find(handle);
    if (it == drops_.end()) return {};
    // The drop is taken out under the lock and finished after the lock is released, so its fsync
    // does not hold up writes to other drops.
    drop = std::move(it->second);
    drops_.erase(it);
  }
  if (!discard_it) return finish(drop);
  if (drop.fd >= 0) ::close(drop.fd);
  // Unlike discard, this reports a temporary file that could not be removed. One that is already
  // gone is fine.
  if (::unlink(drop.write_path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(path_text(drop.final_path) + ": " + sys_text(errno));
  return {};
}

std::size_t OpenDropRegistry::size() {
  std::lock_guard lock(mutex_);
  expire_locked();
  return drops_.size();
}

namespace {

std::string ascii_lower_text(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

// Splits at the last dot and keeps the dot with the extension: "a.tar.gz" gives "a.tar" and ".gz".
// A name whose only dot comes first, like ".profile", has no extension.
std::pair<std::string, std::string> split_extension(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

// A stem taken apart for numbering. Without a number, base is the whole stem; width is the count
// of digits as written, so that leading zeros can be kept.
struct Suffix {
  std::string base;
  std::optional<std::uint64_t> number;
  std::size_t width = 0;
};

// "shot_007" gives base "shot", number 7 and width 3. "shot_", "_7" and "shot_7b" stay whole, as
// does a number too large for 64 bits.
Suffix split_numeric_suffix(const std::string& stem) {
  auto us = stem.rfind('_');
  if (us == std::string::npos || us == 0 || us + 1 == stem.size()) return {stem, std::nullopt, 0};
  std::string_view digits(stem.data() + us + 1, stem.size() - us - 1);
  for (char c : digits)
    if (c < '0' || c > '9') return {stem, std::nullopt, 0};
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return {stem, std::nullopt, 0};
  return {stem.substr(0, us), n, digits.size()};
}

// base + "_" + the next number no known name of that base and extension has
// reached + ext; `suffix` is left holding the base it numbered.
std::string next_numbered_name(const std::vector<std::string>& known, const std::string& stem, Suffix& suffix,
                               const std::string& ext) {
  const std::string want_ext = ascii_lower_text(ext);
  std::uint64_t counter = 1;
  std::size_t width = 1;
  // No number follows 2^64 - 1, and 0 after it would name a taken file:
  // once a base's numbers reach it, numbering starts again after that
  // whole stem.
  for (;;) {
    std::optional<std::string> full_stem;
    counter = 1;
    width = 1;
    // When the name's own number is the largest possible, its whole stem becomes the new base, and
    // counting restarts at 1 in the next round.
    if (suffix.number == std::numeric_limits<std::uint64_t>::max()) full_stem = stem;
    else if (suffix.number) counter = *suffix.number + 1, width = suffix.width;
    const std::string want_base = ascii_lower_text(suffix.base);
    for (const auto& other : known) {
      auto [other_stem, other_ext] = split_extension(other);
      auto other_suffix = split_numeric_suffix(other_stem);
      // Base and extension are compared without regard to ASCII case, so "Shot_3.PNG" also uses up
      // number 3 for "shot.png" on a file system that ignores case.
      if (ascii_lower_text(other_ext) != want_ext || ascii_lower_text(other_suffix.base) != want_base) continue;
      if (other_suffix.number && *other_suffix.number >= counter) {
        if (*other_suffix.number == std::numeric_limits<std::uint64_t>::max()) {
          full_stem = other_stem;
          continue;
        }
        // For "shot_007.png" beside "shot_012.png" the counter starts at 8, meets 12 and becomes
        // 13. The width of 3 then yields "shot_013.png".
        counter = *other_suffix.number + 1;
        width = other_suffix.width;
      }
    }
    if (!full_stem) break;
    suffix = Suffix{*full_stem, std::nullopt, 0};
  }
  std::string digits = std::to_string(counter);
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return suffix.base + "_" + digits + ext;
}

// The name must be a single entry of the folder. A slash could lead elsewhere, and an absolute
// name would replace the folder altogether when joined to it.
bool valid_plan_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

// Answers each name in order: null if it can be used as it is, otherwise a fresh numbered name. It
// creates nothing, so an answer holds only for the moment of the look; open and finish check
// again.
std::vector<std::optional<std::string>> run_drop_plan_job(const fs::path& folder, const std::vector<std::string>& names) {
  std::vector<std::string> known;
  std::error_code ec;
  if (!holds_nul(folder))
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      known.push_back(dispatch::lossy_text(it->path().filename().native()));
  // The dropped names count as known too, so a fresh name does not collide with another file of
  // the same drop.
  known.insert(known.end(), names.begin(), names.end());
  std::vector<std::optional<std::string>> answers;
  for (const auto& name : names) {
    struct stat st {};
    // lstat also finds links that point nowhere, which take up a name as well.
    if (holds_nul(folder / name) || ::lstat((folder / name).c_str(), &st) != 0) {
      answers.push_back(std::nullopt);
      continue;
    }
    auto [stem, ext] = split_extension(name);
    auto suffix = split_numeric_suffix(stem);
    std::string fresh = next_numbered_name(known, stem, suffix, ext);
    // A numbered name past the file system's limit could never be made: the
    // base loses its end until the name fits (taking in the extension when
    // that alone leaves no room), and is numbered again among its own names.
    while (fresh.size() > kNameMax && !(suffix.base.empty() && ext.empty())) {
      // Take a base of 251 letters with ".png": "_1" makes 257 bytes, 2 over, so the base is cut
      // to 249 and the name fits. The loop checks again because the shorter base may need a number
      // with more digits.
      const std::size_t over = fresh.size() - kNameMax;
      if (over >= suffix.base.size() && !ext.empty()) {
        // The extension is joined to the base so that it can be cut as well; the next round then
        // numbers the result without an extension.
        suffix.base += ext;
        ext.clear();
      } else {
        cut_at_character(suffix.base, over >= suffix.base.size() ? 0 : suffix.base.size() - over);
      }
      fresh = next_numbered_name(known, stem, suffix, ext);
    }
    // A name given out counts as taken for the rest of the list: when "a.png" exists and is
    // dropped twice, the answers are "a_1.png" and "a_2.png".
    known.push_back(fresh);
    answers.push_back(fresh);
  }
  return answers;
}

namespace {

CommandResult drop_fail(std::string text) { return std::unexpected(json(std::move(text))); }

// The project's root and `relative` under it: components checked first, then
// the resolved place must stay in the project (a link never leads out).
std::expected<fs::path, std::string> drop_destination(MediaState& state, const std::string& project_id,
                                                      const std::string& relative) {
  auto project = state.registry->get(project_id);
  if (!project) return std::unexpected(not_open_text(project_id));
  auto joined = command_helpers::join_under_folder(project->root, relative);
  if (!joined) return joined;
  // This call only checks, and its path is not used. The joined path is returned instead, so a
  // link at the destination keeps its own name and open can replace it.
  auto contained = contain_project_path(project->root, relative);
  if (!contained) return std::unexpected(contained.error());
  return *joined;
}

CommandResult import_drop_start(MediaState& state, const CommandArgs& a) {
  auto project = dispatch::read_uuid(a, "projectId");
  if (!project) return std::unexpected(project.error());
  auto title = dispatch::read_string(a, "title");
  if (!title) return std::unexpected(title.error());
  auto id = start_frontend_operation(state, "import_files", "pasteFiles", *title, *project);
  if (!id) return drop_fail(id.error());
  return json(*id);
}

CommandResult import_drop_plan(MediaState& state, const CommandArgs& a) {
  auto project = dispatch::read_uuid(a, "projectId");
  if (!project) return std::unexpected(project.error());
  auto folder = dispatch::read_string(a, "folder");
  if (!folder) return std::unexpected(folder.error());
  auto names = dispatch::read_string_list(a, "names");
  if (!names) return std::unexpected(names.error());
  auto dest = drop_destination(state, *project, *folder);
  if (!dest) return drop_fail(dest.error());
  for (const auto& n : *names)
    if (!valid_plan_name(n)) return drop_fail("invalid name: " + n);
  // The job borrows local variables by reference, so it has to be joined before this function
  // returns.
  auto answers = spawn_blocking_job(state, [&] { return run_drop_plan_job(*dest, *names); }).join();
  if (!answers) return drop_fail(answers.error());
  json out = json::array();
  for (const auto& answer : *answers) out.push_back(answer ? json(*answer) : json(nullptr));
  return out;
}

CommandResult import_drop_mkdir(MediaState& state, const CommandArgs& a) {
  auto project = dispatch::read_uuid(a, "projectId");
  if (!project) return std::unexpected(project.error());
  auto path = dispatch::read_string(a, "path");
  if (!path) return std::unexpected(path.error());
  auto dest = drop_destination(state, *project, *path);
  if (!dest) return drop_fail(dest.error());
  if (auto made = create_folders(*dest); !made) return drop_fail(made.error());
  return json(nullptr);
}

// Makes the holding folder, then opens the drop. The folder stays even if the open is refused.
CommandResult import_drop_open(MediaState& state, OpenDropRegistry& drops, const CommandArgs& a) {
  auto project = dispatch::read_uuid(a, "projectId");
  if (!project) return std::unexpected(project.error());
  auto path = dispatch::read_string(a, "path");
  if (!path) return std::unexpected(path.error());
  auto overwrite = dispatch::read_bool(a, "overwrite");
  if (!overwrite) return std::unexpected(overwrite.error());
  auto dest = drop_destination(state, *project, *path);
  if (!dest) return drop_fail(dest.error());
  if (auto made = create_folders(holding_folder(*dest)); !made) return drop_fail(made.error());
  auto handle = drops.open(*dest, *overwrite);
  if (!handle) return drop_fail(handle.error());
  return json(*handle);
}

// Takes the chunk as the raw request body, so the handle and the close flag travel in headers.
// Header names match in any case, the last of several wins, and only the value "1" closes.
CommandResult import_drop_write(MediaState& state, OpenDropRegistry& drops, const CommandArgs& a) {
  std::optional<std::string> handle;
  bool close = false;
  for (const auto& [name, value] : a.raw.headers) {
    std::string lower = ascii_lower_text(name);
    if (lower == "x-handle") handle = value;
    if (lower == "x-close") close = value == "1";
  }
  bool visible = handle.has_value();
  // A handle with characters other than printable ASCII or tab is treated like a missing one and
  // gets the same error.
  if (handle)
    for (unsigned char c : *handle)
      if (!((c >= 32 && c <= 126) || c == '\t')) visible = false;
  auto parsed = visible ? vcs::parse_uuid_text(*handle) : std::expected<std::string, std::string>(std::unexpected(""));
  if (!parsed) return drop_fail("missing x-handle header");
  // The chunk's write (and a close's fsync) can stall on a slow disk; the
  // wait for the registry's lock with it.
  auto written = spawn_blocking_job(state, [&] { return drops.write(*parsed, a.raw.body, close); }).join();
  // There are two layers of failure: the job itself may fail, or it ran and the write inside it
  // returned an error.
  if (!written) return drop_fail(written.error());
  if (!*written) return drop_fail(written->error());
  return json(nullptr);
}

CommandResult import_drop_close(OpenDropRegistry& drops, const CommandArgs& a) {
  auto handle = dispatch::read_uuid(a, "handle");
  if (!handle) return std::unexpected(handle.error());
  auto discard = dispatch::read_bool(a, "discard");
  if (!discard) return std::unexpected(discard.error());
  auto closed = drops.close(*handle, *discard);
  if (!closed) return drop_fail(closed.error());
  return json(nullptr);
}

// Brings dropped items into the project's working view (a sparse Git
// checkout, a Vossel view filter); where the view shows everything nothing
// changes.
std::expected<void, std::string> include_paths_in_view(MediaState& state, const std::string& project_id,
                                                       const std::vector<std::string>& paths,
                                                       const std::vector<bool>& is_dir) {
  if (paths.size() != is_dir.size()) return std::unexpected(std::string("paths and is_dir must be the same length"));
  auto project = state.registry->get(project_id);
  if (!project) return std::unexpected(not_open_text(project_id));
  // Refused even when there is nothing to include: the drop must not pass
  // while another operation of the project runs.
  if (state.operations)
    if (auto busy = state.operations->check_conflict(project_id, std::nullopt); !busy)
      return std::unexpected(busy.error().display());
  if (paths.empty() || !state.include_in_view) return {};
  if (!state.operations) {
    // Without a registry there is no operation to report to, so the view change gets an empty
    // context and its result is returned directly.
    OperationContext context;
    return state.include_in_view(project_id, paths, is_dir, context);
  }
  OperationRecord record;
  record.kind = "include_paths";
  record.icon = "pasteFiles";
  record.title = "Adding dropped files…";
  record.project_id = project_id;
  record.project_name = project->name;
  // Conflicts were already checked above, so this record stays out of the
  // one-operation-per-project rule.
  record.exclusive = false;
  // The frame relays what the view change reports ("Adding dropped files…")
  // to the operation while it works.
  auto ran = state.operations->run(std::move(record), [&](OperationContext& context)
                                                          -> std::expected<nlohmann::ordered_json, CommandError> {
    auto included = state.include_in_view(project_id, paths, is_dir, context);
    if (!included) return std::unexpected(CommandError(std::move(included.error())));
    return nlohmann::ordered_json(nullptr);
  });
  if (!ran) return std::unexpected(std::move(ran.error()));
  return {};
}

CommandResult include_dropped_paths(MediaState& state, const CommandArgs& a) {
  auto project = dispatch::read_uuid(a, "projectId");
  if (!project) return std::unexpected(project.error());
  auto paths = dispatch::read_path_list(a, "paths");
  if (!paths) return std::unexpected(paths.error());
  const json* flags = a.get("isDir");
  // isDir is read by hand here, so a missing list, a value that is no list and an entry that is no
  // boolean each get their own argument error.
  if (!flags) return std::unexpected(dispatch::arg_error(a, "isDir", "missing value"));
  if (!flags->is_array())
    return std::unexpected(dispatch::arg_error(a, "isDir", dispatch::type_error_text(*flags, "a sequence")));
  std::vector<bool> is_dir;
  for (const auto& f : *flags) {
    if (!f.is_boolean()) return std::unexpected(dispatch::arg_error(a, "isDir", dispatch::type_error_text(f, "a boolean")));
    is_dir.push_back(f.get<bool>());
  }
  // Lists that do not pair up are refused before any path or project is looked at.
  if (paths->size() != is_dir.size()) return drop_fail("paths and is_dir must be the same length");
  for (const auto& p : *paths) {
    // The paths are only checked here; the view change below receives them as sent, relative to
    // the project. One path that leads out refuses the whole call before the view changes.
    auto dest = drop_destination(state, *project, p);
    if (!dest) return drop_fail(dest.error());
  }
  auto included = include_paths_in_view(state, *project, *paths, is_dir);
  if (!included) return drop_fail(included.error());
  return json(nullptr);
}

}  // namespace

// The handlers for open, write and close share one registry, which is how a handle from one call
// is found by the next.
void install_import_drop_commands(dispatch::Dispatcher& d, std::shared_ptr<MediaState> state,
                                  std::shared_ptr<OpenDropRegistry> drops) {
  d.set_body("import_drop_start", [state](const CommandArgs& a) { return import_drop_start(*state, a); });
  d.set_body("import_drop_plan", [state](const CommandArgs& a) { return import_drop_plan(*state, a); });
  d.set_body("import_drop_mkdir", [state](const CommandArgs& a) { return import_drop_mkdir(*state, a); });
  d.set_body("import_drop_open", [state, drops](const CommandArgs& a) { return import_drop_open(*state, *drops, a); });
  d.set_body("import_drop_write",
             [state, drops](const CommandArgs& a) { return import_drop_write(*state, *drops, a); });
  d.set_body("import_drop_close", [drops](const CommandArgs& a) { return import_drop_close(*drops, a); });
  d.set_body("include_dropped_paths", [state](const CommandArgs& a) { return include_dropped_paths(*state, a); });
}

}  // namespace tw2::commands::media
