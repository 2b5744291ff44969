/*
 * Moves thumbnails from working-copy files to the versions a Git commit makes of them. The hook
 * notes each file's locator, writes a pending record, and continues on a detached thread that
 * diffs the commit, records pins, copies cached renders to content keys and hands the scheduler
 * requests for keys still without one. The record is deleted when that thread's work ends, so an
 * interrupted run leaves it for the replay at the next project start. A mutex, a condition
 * variable and a counter in the hook track running threads. The Vossel hook shares the planning,
 * request and counting helpers.
 */
#include "tw2/thumbnail_hooks/promotion.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <iterator>
#include <thread>
#include <unordered_map>

#include "tw2/git/commit_files.hpp"
#include "tw2/git/text.hpp"

namespace tw2::thumbnail_hooks {
namespace fs = std::filesystem;
using file_metadata::ExtractError;
using file_metadata::FileThumbnailRef;
using file_metadata::ThumbnailResolution;

namespace {

// The text after the last "." of the last component; none for a name whose
// only "." leads it, nor for one that is not UTF-8 (the extractor tables
// match text).
std::string extension_of(const std::string& rel_path) {
  // Only the last component counts, so a dot in a folder name is not taken for an extension:
  // "v1.2/readme" gives none, "a/b.tar.gz" gives "gz".
  const auto slash = rel_path.find_last_of('/');
  const std::string name = slash == std::string::npos ? rel_path : rel_path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  std::string extension = name.substr(dot + 1);
  if (!git::is_valid_utf8(extension)) return {};
  return extension;
}

// Gives 11 for "b" or "B"; -1 marks a character that is no hex digit, which the caller must rule
// out before combining digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The file's bytes while it still has `recorded`, checked again on the same
// descriptor once read: a write during the read would otherwise give the
// committed version a picture of newer bytes, and that picture is kept.
std::optional<std::vector<std::uint8_t>> read_unchanged_bytes(const fs::path& file, const std::string& rel_path,
                                                              const ContentLocator& recorded) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[65536];
  bool failed = false;
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    // A signal can interrupt the read before it delivers anything; that is no failure, so the read
    // is tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      failed = got < 0;
      break;
    }
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  // Taken after the last read, so that a change made while the bytes were being collected can show
  // in it.
  struct stat st {};
  const bool stated = ::fstat(fd, &st) == 0;
  ::close(fd);
  // A size other than the number of bytes collected means the file grew or shrank during the read.
  // An empty file passes and yields an empty vector, which is not the same as no result.
  if (failed || !stated || static_cast<std::uint64_t>(st.st_size) != bytes.size()) return std::nullopt;
  if (file_metadata::working_copy_locator_of(st, rel_path) != recorded) return std::nullopt;
  return bytes;
}

}  // namespace

// Accepts only the dashed 8-4-4-4-12 form, in either letter case, and fills 16 bytes from left to
// right.
std::optional<ProjectId> parse_project_id(const std::string& text) {
  if (text.size() != 36) return std::nullopt;
  ProjectId id{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    // The groups between the dashes have even lengths, so a pair never straddles a dash and the
    // last pair starts at 34, which keeps i + 1 within the 36 characters. "7f" gives 7 * 16 + 15 =
    // 127.
    const int high = hex_value(text[i]);
    const int low = hex_value(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    id[at++] = static_cast<std::uint8_t>(high * 16 + low);
    i += 2;
  }
  return id;
}

// Gives a path the one spelling used for map keys: "art\rock.png" becomes "art/rock.png". Both
// sides of a lookup must pass through here, or they will not meet.
std::string normalised(std::string path) {
  for (auto& c : path)
    if (c == '\\') c = '/';
  return path;
}

// Pairs a file's working-copy locator with the content key of its committed version. `have[i]`
// must answer for `keys[i]`, so both lists need the same length and order. With files a and b
// committed as ids 11 and 22 and have = {true, false}, only b's pair is planned.
std::vector<std::pair<ContentLocator, ContentLocator>> plan_render_copies(
    const std::vector<StagedFile>& files, const std::unordered_map<std::string, std::string>& committed,
    const std::vector<ContentLocator>& keys, const std::vector<bool>& have) {
  std::vector<std::pair<ContentLocator, ContentLocator>> plan;
  for (const auto& file : files) {
    auto it = committed.find(normalised(file.path));
    if (it == committed.end()) continue;
    // Paths with the same content share an id; the search stops at the first equal key, whose
    // answer holds for the others too.
    const auto key = std::find(keys.begin(), keys.end(), ContentLocator::content(it->second));
    if (key == keys.end() || have[static_cast<std::size_t>(key - keys.begin())]) continue;
    plan.emplace_back(file.working_copy, *key);
  }
  return plan;
}

// Asks for the low resolution, the one the callers look for in the cache. A path without an entry
// in `staged` gets the committed source alone.
ThumbnailRequest build_promotion_request(const ContentLocator& key, const fs::path& root, const std::string& path,
                                         ContentSource committed, const std::map<std::string, ContentLocator>& staged) {
  std::optional<ContentLocator> recorded;
  if (auto it = staged.find(normalised(path)); it != staged.end()) recorded = it->second;
  ThumbnailRequest request;
  request.locator = key;
  request.locator_text = file_metadata::format_content_locator(key);
  request.extension = extension_of(path);
  request.resolution = ThumbnailResolution::low();
  request.source = wrap_with_working_copy(root / path, path, std::move(recorded), std::move(committed));
  return request;
}

// Paths that yield no locator are dropped, so the result can be shorter than the input. After a
// commit this runs before the thread starts, so that a later edit shows as a different locator.
std::vector<StagedFile> collect_staged_files(const fs::path& root, const std::vector<std::string>& staged_paths) {
  std::vector<StagedFile> out;
  for (const auto& path : staged_paths)
    if (auto locator = file_metadata::working_copy_locator(root, path)) out.push_back({path, *locator});
  return out;
}

// Keys are normalised because build_promotion_request looks them up that way; if two entries share
// a key, the later one stands.
std::map<std::string, ContentLocator> index_staged_locators(const std::vector<StagedFile>& files) {
  std::map<std::string, ContentLocator> out;
  for (const auto& f : files) out.insert_or_assign(normalised(f.path), f.working_copy);
  return out;
}

// The two resolutions are tried independently: a failure is printed, the other is still tried, and
// the promotion goes on.
void record_override_pins(ThumbnailCache& cache, const ProjectId& project, const std::string& path,
                          const std::string& content_id) {
  const FileThumbnailRef file{path, project};
  for (const auto& resolution : {ThumbnailResolution::low(), ThumbnailResolution::high_of(16383)}) {
    if (auto r = cache.pin_override_to_version(file, content_id, resolution, false); !r)
      std::fprintf(stderr, "thumbnail promotion: recording pin for %s: %s\n", path.c_str(), r.error().text().c_str());
  }
}

void release_override_pin(ThumbnailCache& cache, const ProjectId& project, const std::string& path) {
  if (auto r = cache.clear_override(file_metadata::project_id_text(project), path, std::nullopt); !r)
    std::fprintf(stderr, "thumbnail promotion: releasing pin for deleted %s: %s\n", path.c_str(),
                 r.error().text().c_str());
}

// Prefers the bytes on disk, but only while the file still matches `recorded`. The check runs when
// the source is called, which may be well after the commit, and a mismatch falls back to `inner`,
// so a later edit is not drawn as the committed version.
ContentSource wrap_with_working_copy(const fs::path& absolute, const std::string& rel_path,
                                     std::optional<ContentLocator> recorded, ContentSource inner) {
  if (!recorded) return inner;
  return [absolute, rel_path, recorded = std::move(*recorded),
          inner = std::move(inner)]() mutable -> std::expected<std::vector<std::uint8_t>, ExtractError> {
    // The locator function takes root and relative path apart, so the relative part is cut off the
    // end: "/repo/src/a.png" with "src/a.png" gives "/repo/".
    const fs::path root = absolute.string().ends_with(rel_path)
                              ? fs::path(absolute.string().substr(0, absolute.string().size() - rel_path.size()))
                              : absolute.parent_path();
    // Spares reading a file that has already changed; read_unchanged_bytes compares again for the
    // bytes it collected.
    auto now = file_metadata::working_copy_locator(root, rel_path);
    if (now && *now == recorded)
      if (auto bytes = read_unchanged_bytes(absolute, rel_path, recorded)) return std::move(*bytes);
    return inner();
  };
}

// Reads a committed file as a checkout would write it: `--filters` applies the conversions the
// path's attributes call for. For a file kept in Git LFS the plain blob is only a pointer, which
// would give no picture.
git::GitExpected<std::vector<std::uint8_t>> read_filtered_blob(const git::GitRunnerHandles& handles, const fs::path& root,
                                                               const std::string& commit_id, const std::string& rel_path) {
  auto command = git::new_git_command(handles, root);
  command.add_args({"-c", "core.quotepath=false", "-c"});
  // Takes attributes from the commit and not from the work tree, whose .gitattributes may differ
  // by now. `commit_id` may also be an expression such as "abc^1", which is how deleted files are
  // read.
  command.arg("attr.tree=" + commit_id);
  command.add_args({"cat-file", "--filters"});
  command.arg(commit_id + ":" + rel_path);
  command.env("GIT_LFS_FORCE_PROGRESS", "1").env("LC_ALL", "C").env_remove("LANGUAGE");
  auto out = git::run_git_command_bytes_as_is(std::move(command), vcs::CancellationToken{});
  if (!out) return std::unexpected(out.error());
  return std::vector<std::uint8_t>(out->stdout_bytes.begin(), out->stdout_bytes.end());
}

// Returns the requests still to be rendered and leaves submitting them to the caller. `keys`,
// `paths` and `revisions` grow together, so one index means the same file in all three. With
// `at_start` a deleted file brings no key and thus no render, but its pin is still released.
std::expected<std::vector<ThumbnailRequest>, std::string> promote_git_thumbnails(GitThumbnailHook& hook,
                                                                                const fs::path& root,
                                                                                const std::string& commit_id,
                                                                                const std::vector<StagedFile>& files,
                                                                                bool at_start) {
  auto diff = git::diff_tree_commit_files(hook.git(), root, commit_id);
  if (!diff) return std::unexpected("diff-tree: " + diff.error().display());
  std::unordered_map<std::string, std::string> committed;
  std::vector<ContentLocator> keys;
  std::vector<std::string> paths;
  // A deleted file's content is gone from the commit; it lives on in the
  // first parent, against which the diff was taken.
  std::vector<std::string> revisions;
  for (const auto& entry : *diff) {
    // A submodule entry names a commit of another repository, not a blob, so it has no content to
    // draw.
    if (entry.is_submodule) continue;
    const bool deleted = entry.status == git::CommitFileChange::Status::Deleted;
    if (deleted && at_start) continue;
    const auto& id = deleted ? entry.old_id : entry.new_id;
    if (!id || id->find_first_not_of('0') == std::string::npos) continue;
    committed[normalised(entry.path)] = *id;
    keys.push_back(ContentLocator::content(*id));
    // Read back under the name the commit gives it: "\\" is a legal name
    // character here, and the tree knows no "/" in its place.
    paths.push_back(entry.path);
    revisions.push_back(deleted ? commit_id + "^1" : commit_id);
  }
  // At start a commit of deletions only still has pins to release.
  if (keys.empty() && !at_start) return std::vector<ThumbnailRequest>{};
  auto& cache = hook.cache();
  auto have = cache.has_cached_render(keys, ThumbnailResolution::low());
  if (!have) return std::unexpected(have.error().text());

  const auto plan = plan_render_copies(files, committed, keys, *have);
  if (hook.project()) {
    // Must come before the release below: after a commit, `committed` holds a deleted file's old
    // id, so its pin is recorded for that version before the override is cleared.
    for (const auto& [path, id] : committed) record_override_pins(cache, *hook.project(), hook.project_path(path), id);
    for (const auto& entry : *diff)
      if (entry.status == git::CommitFileChange::Status::Deleted)
        release_override_pin(cache, *hook.project(), hook.project_path(normalised(entry.path)));
  }
  // A failed copy ends the promotion with an error; pins recorded above stay, and no request is
  // returned.
  for (const auto& [source, target] : plan)
    if (auto r = cache.promote_render(source, {target}); !r) return std::unexpected(r.error().text());
  // Asked again because the copies may have given some keys a render, and the first answer would
  // request those needlessly.
  have = cache.has_cached_render(keys, ThumbnailResolution::low());
  if (!have) return std::unexpected(have.error().text());
  const auto staged = index_staged_locators(files);
  std::vector<ThumbnailRequest> requests;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if ((*have)[i]) continue;
    const std::string path = paths[i];
    // Runs later, when a render needs the content, so it captures what it needs by value.
    ContentSource committed_source = [handles = hook.git(), root, revision = revisions[i],
                                      path]() -> std::expected<std::vector<std::uint8_t>, ExtractError> {
      auto bytes = read_filtered_blob(handles, root, revision, path);
      if (!bytes) return std::unexpected(ExtractError::failed("cat-file: " + bytes.error().display()));
      return std::move(*bytes);
    };
    requests.push_back(build_promotion_request(keys[i], root, path, std::move(committed_source), staged));
  }
  return requests;
}

// Runs `work` on a detached thread and counts it in `running`. The mutex, condition and counter
// are held by reference, so `work` must keep their owner alive; both hooks do this by capturing
// their shared_ptr, which the thread holds until after `done`.
void start_counted_promotion(std::mutex& mutex, std::condition_variable& changed, int& running, const char* label,
                             std::function<void()> work) {
  {
    // Counted before the thread exists, so that a wait begun right after this call cannot see zero
    // too early.
    std::lock_guard lock(mutex);
    ++running;
  }
  auto done = [&mutex, &changed, &running] {
    {
      std::lock_guard lock(mutex);
      --running;
    }
    changed.notify_all();
  };
  try {
    std::thread([work = std::move(work), done] {
      // An exception leaving a thread ends the program, so `work` has to report its failures
      // itself.
      work();
      done();
    }).detach();
  } catch (const std::system_error& e) {
    // `work` never ran, so the count is taken back; otherwise wait_for_promotions would block for
    // good. The pending record stays for the next replay.
    std::fprintf(stderr, "%s: could not start: %s\n", label, e.what());
    done();
  }
}

void spawn_git_thumbnail_promotion(const std::shared_ptr<GitThumbnailHook>& hook, const fs::path& root,
                                   const std::string& commit_id, const std::vector<std::string>& staged_paths) {
  auto files = collect_staged_files(root, staged_paths);
  std::vector<std::string> paths;
  for (const auto& p : staged_paths) paths.push_back(normalised(p));
  // The record must exist before the thread starts, or a program end in between would lose the
  // promotion. If it cannot be written, nothing is started.
  if (auto r = hook->cache().add_pending_promotion(commit_id, root.string(), paths); !r) {
    std::fprintf(stderr, "thumbnail promotion: %s\n", r.error().text().c_str());
    return;
  }
  start_counted_promotion(hook->running_mutex_, hook->running_changed_, hook->running_, "thumbnail promotion",
                          [hook, root, commit_id, files = std::move(files)] {
    auto requests = promote_git_thumbnails(*hook, root, commit_id, files, false);
    if (!requests) {
      std::fprintf(stderr, "thumbnail promotion async: %s\n", requests.error().c_str());
    } else if (hook->scheduler() && !requests->empty()) {
      // The jobs are not waited for: the record is deleted once they are handed over, not once
      // they are rendered.
      hook->scheduler()->submit_thumbnail_batch("thumbnail-promotion", std::move(*requests), 1,
                                                file_metadata::promotion_completion([](const ContentLocator&) {}));
    }
    (void)hook->cache().delete_pending_promotion(commit_id, root.string());
  });
}

// Uses the commit's own diff as the staged paths. If the diff fails, the promotion still starts
// with an empty list, diffs again and reports the error from there. The hook must be owned by a
// shared_ptr, as shared_from_this requires.
git::GitExpected<void> GitThumbnailHook::after_commit(const fs::path& work_tree, std::string_view commit_id) {
  std::vector<std::string> staged;
  if (auto diff = git::diff_tree_commit_files(git_, work_tree, commit_id)) {
    for (const auto& entry : *diff) staged.push_back(entry.path);
  }
  spawn_git_thumbnail_promotion(shared_from_this(), work_tree, std::string(commit_id), staged);
  return {};
}

// The given paths decide which working-copy files can supply renders or bytes; pins and requests
// follow the commit's diff.
git::GitExpected<void> GitThumbnailHook::after_commit(const fs::path& work_tree, std::string_view commit_id,
                                                      const std::vector<std::string>& staged_paths) {
  spawn_git_thumbnail_promotion(shared_from_this(), work_tree, std::string(commit_id), staged_paths);
  return {};
}

// Covers the promotion threads only; render jobs they submitted may still be queued on return.
void GitThumbnailHook::wait_for_promotions() {
  std::unique_lock lock(running_mutex_);
  running_changed_.wait(lock, [&] { return running_ == 0; });
}

}  // namespace tw2::thumbnail_hooks
