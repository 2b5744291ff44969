#include "tw2/git/large_files.hpp"

#include <fcntl.h>
#include <fnmatch.h>
#include <magic.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>

#include "file_util.hpp"
#include "run_frame.hpp"
#include "tw2/git/binary_detector.hpp"
#include "tw2/git/conflicts.hpp"
#include "tw2/git/lfs.hpp"
#include "tw2/git/text.hpp"

namespace tw2::git {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPointerVersionLine = "version https://git-lfs.github.com/spec/v1\n";
constexpr std::size_t kSampleSize = 8192;
constexpr std::size_t kTrackBatch = 20;

static_assert(kPointerVersionLine.size() == 43);  // 42 bytes compared: the line without its LF

// Nothing when writing .gitattributes stays in the working tree; else the
// refusal. git-lfs writes through a link there, so a cloned link could make
// it append to any file the user owns (or create one, when dangling).
GitExpected<void> gitattributes_stays_inside(const fs::path& work_dir) {
  auto target = safe_worktree_target(work_dir, ".gitattributes");
  if (!target) return std::unexpected(std::move(target.error()));
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(*target, ec)) && !fs::exists(*target, ec))
    return std::unexpected(vcs::VcsError::internal("refusing to write through a dangling link: .gitattributes"));
  return {};
}

// The file's bytes; nothing when it is missing; Io when it exists but cannot
// be read. A link that leaves the working tree reads as missing: git takes no
// attributes through it, and its target may never end (/dev/zero).
GitExpected<std::string> read_gitattributes(const fs::path& work_dir) {
  if (!gitattributes_stays_inside(work_dir)) return std::string();
  auto bytes = detail::read_regular_file_bytes(work_dir / ".gitattributes");
  if (bytes) return std::move(*bytes);
  if (errno == ENOENT) return std::string();
  return std::unexpected(detail::io_error({errno, std::generic_category()}, ".gitattributes cannot be read"));
}

struct LfsRules {
  std::set<std::string> extensions;
  std::set<std::string> paths;
};

LfsRules lfs_rules_of(std::string_view attributes) {
  // Git skips a UTF-8 byte-order mark before the first line; kept, it would
  // hide the pattern that line routes to LFS.
  if (attributes.starts_with("\xEF\xBB\xBF")) attributes.remove_prefix(3);
  LfsRules rules;
  for (std::string_view line : split(attributes, '\n')) {
    line = trim(line);
    if (line.starts_with("#") || !contains(ascii_lower(line), "filter=lfs")) continue;
    const auto tokens = split_whitespace(line);
    if (tokens.empty()) continue;
    // Kept as spelt: git matches attribute patterns by their bytes, so a line
    // for "*.PSD" leaves "a.psd" out of LFS.
    const std::string_view token = tokens[0];
    if (token.starts_with("*.")) {
      rules.extensions.emplace(token.substr(2));
    } else {
      rules.paths.emplace(token);
    }
  }
  return rules;
}

// The extension by the usual rules: none for "name" and ".hidden", "" for
// "name.". Spelt as the name spells it: the pattern routing it to LFS must
// match the name in git, which compares the letters as they are.
std::optional<std::string> extension_of(const fs::path& file) {
  const std::string name = file.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  const std::string_view ext = std::string_view(name).substr(dot + 1);
  if (!is_valid_utf8(ext)) return std::nullopt;
  return std::string(ext);
}

bool is_known_binary_extension(const std::string& ext) {
  return known_binary_extensions().contains(lower_for_matching(ext));
}

// Opens for reading without waiting: a selected named pipe (or a link to
// one) would otherwise block the scan until some writer appears; regular
// files read the same either way.
int open_for_probe(const fs::path& file) { return ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); }

// Up to `limit` bytes from the start of the file; empty on any error.
std::string read_prefix(const fs::path& file, std::size_t limit) {
  const int fd = open_for_probe(file);
  if (fd < 0) return {};
  std::string out(limit, '\0');
  std::size_t got = 0;
  while (got < limit) {
    const ssize_t n = ::read(fd, out.data() + got, limit - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

// The file's first bytes (up to `limit`, one read) and its size, from one
// open: the size is asked for by path only when the file cannot be opened.
LargeFileReading probe_file(const fs::path& file, std::size_t limit) {
  LargeFileReading probe;
  struct stat st {};
  const int fd = open_for_probe(file);
  if (fd < 0) {
    if (::stat(file.c_str(), &st) == 0) probe.size = static_cast<std::uint64_t>(st.st_size);
    return probe;
  }
  probe.prefix.resize(limit);
  ssize_t n = 0;
  do n = ::read(fd, probe.prefix.data(), limit);
  while (n < 0 && errno == EINTR);
  probe.prefix.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  if (::fstat(fd, &st) == 0) {
    probe.size = static_cast<std::uint64_t>(st.st_size);
    probe.is_folder = S_ISDIR(st.st_mode);
  }
  ::close(fd);
  return probe;
}

// Below this many files one thread opens them all.
constexpr std::size_t kFilesPerThread = 256;
constexpr unsigned kMaxProbeThreads = 4;

// probe_file for each file whose `wanted` flag is set (an empty probe for
// the rest), in order. A cancel leaves the probes not yet taken empty: the
// scan stops at its next file anyway.
std::vector<LargeFileReading> probe_files(const std::vector<fs::path>& files, const std::vector<char>& wanted,
                                          std::size_t limit, const vcs::CancellationToken& cancel) {
  std::vector<LargeFileReading> probes(files.size());
  auto fill = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end && !cancel.is_cancelled(); ++i)
      if (wanted[i]) probes[i] = probe_file(files[i], limit);
  };
  const unsigned threads = static_cast<unsigned>(
      std::min<std::size_t>({kMaxProbeThreads, std::max(1u, std::thread::hardware_concurrency()),
                             std::max<std::size_t>(1, files.size() / kFilesPerThread)}));
  if (threads <= 1) {
    fill(0, files.size());
    return probes;
  }
  std::vector<std::jthread> workers;
  const std::size_t per = (files.size() + threads - 1) / threads;
  for (unsigned t = 0; t < threads; ++t)
    workers.emplace_back(fill, std::min(files.size(), t * per), std::min(files.size(), (t + 1) * per));
  workers.clear();  // joins
  return probes;
}

bool sample_is_binary(std::string_view sample) {
  const std::string mime = detect_mime_type(sample);
  if (mime.starts_with("image/") || mime.starts_with("audio/") || mime.starts_with("video/")) return true;
  static constexpr std::string_view kTextLike[] = {"application/xml",  "application/json",      "application/x-sh",
                                                   "application/x-yaml", "application/xhtml+xml", "application/javascript"};
  if (mime.starts_with("application/") && std::find(std::begin(kTextLike), std::end(kTextLike), mime) == std::end(kTextLike))
    return true;
  return sample.find('\0') != std::string_view::npos;
}

std::string relative_text(const fs::path& work_dir, const fs::path& file) {
  const fs::path rel = file.lexically_relative(work_dir);
  const bool inside = !rel.empty() && *rel.begin() != "..";
  return replace_all((inside ? rel : file).native(), "\\", "/");
}

// True when `after` is `before` with lines added whose patterns cannot match
// .gitattributes itself: its own attributes are then as they were.
bool only_lines_for_other_files_added(std::string_view before, std::string_view after) {
  if (!after.starts_with(before)) return false;
  for (std::string_view line : split(after.substr(before.size()), '\n')) {
    line = trim(line);
    if (line.empty() || line.starts_with("#")) continue;
    std::string pattern(split_whitespace(line)[0]);
    if (pattern.starts_with("[attr]") || pattern.starts_with("\"") || contains(pattern, "**")) return false;
    if (pattern.starts_with("/")) pattern.erase(0, 1);
    if (::fnmatch(pattern.c_str(), ".gitattributes", FNM_CASEFOLD) == 0) return false;
  }
  return true;
}

// git-lfs writes .gitattributes back with "\n" line ends. A file kept with
// "\r\n" gets them back: its own bytes when git-lfs only appended lines, else
// "\r\n" throughout when every line of it had them. Nothing when neither
// holds; git-lfs's text then stands.
std::optional<std::string> with_crlf_kept(std::string_view before, std::string_view after) {
  if (!contains(before, "\r\n") || contains(after, "\r\n")) return std::nullopt;
  const std::string plain = replace_all(before, "\r\n", "\n");
  std::string out;
  if (after.starts_with(plain)) {
    out = before;
    after.remove_prefix(plain.size());
  } else if (plain.size() + static_cast<std::size_t>(std::count(plain.begin(), plain.end(), '\n')) != before.size()) {
    return std::nullopt;
  }
  return out + replace_all(after, "\n", "\r\n");
}

// An extension holding a pattern character would make "*.<ext>" match other
// files, and git-lfs escapes none of them in a pattern.
bool extension_is_literal(std::string_view ext) { return ext.find_first_of("*?[\\\t\n\r") == std::string_view::npos; }

// The name git-lfs writes, with --filename, as a line matching only `name`;
// nothing when it cannot. git-lfs escapes the pattern characters but reads
// a backslash as a separator, writes tabs and line breaks as they are (a
// field or a rule of their own), and leaves the leading "!" or '"' that git
// reads as a negation or a quoted pattern: a leading "/" keeps those literal,
// as the name is from the top of the working tree anyway.
std::optional<std::string> literal_track_name(std::string name) {
  if (name.empty() || name.find_first_of("\\\t\n\r") != std::string::npos) return std::nullopt;
  if (name.front() == '!' || name.front() == '"') name.insert(0, "/");
  return name;
}

// Runs "lfs track <patterns>" in groups, or with `literal` the names as
// file names; reports whether .gitattributes changed.
GitExpected<bool> track(const GitRunnerHandles& handles, const fs::path& work_dir,
                        const std::vector<std::string>& patterns, std::size_t group,
                        const LargeFileReadAhead* read_ahead, bool literal) {
  if (auto inside = gitattributes_stays_inside(work_dir); !inside) return std::unexpected(std::move(inside.error()));
  auto before = read_gitattributes(work_dir);
  if (!before) return std::unexpected(before.error());
  for (std::size_t i = 0; i < patterns.size(); i += group) {
    GitCommand c = new_git_command(handles, work_dir);
    c.add_args({"lfs", "track"});
    if (literal) c.add_args({"--filename"});
    c.add_args({"--"});
    for (std::size_t j = i; j < std::min(patterns.size(), i + group); ++j) c.args.push_back(patterns[j]);
    if (auto tracked = run_lfs_track_tolerant(std::move(c), work_dir); !tracked)
      return std::unexpected(attach_git_error_class(std::move(tracked.error())));
  }
  auto after = read_gitattributes(work_dir);
  if (!after) return std::unexpected(after.error());
  if (*after == *before) return false;
  // A link inside the working tree keeps what git-lfs wrote through it.
  std::error_code link_ec;
  const bool linked = fs::is_symlink(fs::symlink_status(work_dir / ".gitattributes", link_ec));
  if (auto kept = with_crlf_kept(*before, *after); kept && !linked) {
    if (auto written = write_worktree_file(work_dir / ".gitattributes", *kept); !written)
      return std::unexpected(written.error());
    *after = std::move(*kept);
  }
  std::optional<std::string> known;
  if (read_ahead != nullptr && read_ahead->merge_report && read_ahead->attributes == *before &&
      only_lines_for_other_files_added(*before, *after))
    known = read_ahead->merge_report;
  if (auto merged = ensure_gitattributes_union_merge(handles, work_dir, known); !merged)
    return std::unexpected(merged.error());
  return true;
}

// The files the scan looks at, their extensions, and which of them the
// rules leave to be opened.
struct ScanPlan {
  std::vector<fs::path> files;
  std::vector<std::optional<std::string>> extensions;
  std::vector<char> needs_probe;
};

ScanPlan plan_scan(const fs::path& work_dir, const LfsRules& rules, const std::vector<std::string>& paths) {
  ScanPlan plan;
  plan.files.reserve(paths.size());
  plan.extensions.reserve(paths.size());
  plan.needs_probe.reserve(paths.size());
  for (const std::string& given : paths) {
    fs::path file = given.starts_with("/") ? fs::path(given) : work_dir / given;
    std::optional<std::string> ext = extension_of(file);
    const bool ruled = (ext && rules.extensions.contains(*ext)) ||
                       (!rules.paths.empty() && rules.paths.contains(relative_text(work_dir, file)));
    plan.files.push_back(std::move(file));
    plan.extensions.push_back(std::move(ext));
    plan.needs_probe.push_back(ruled ? 0 : 1);
  }
  return plan;
}

// Judges the planned files in order into `scan` (all but its paths) from
// their probes; `content_is_binary(i)` gives the content test of file i,
// which only the first undecided file of an extension needs. False when
// cancelled.
bool judge_files(const ScanPlan& plan, const std::vector<LargeFileReading>& probes,
                 const vcs::CancellationToken& cancel, LargeBinaryScan& scan, auto&& on_file,
                 auto&& content_is_binary) {
  std::set<std::string> binary_cache, text_cache;
  // scan.binary_files by their components, which is how paths compare equal:
  // a file met again through its extension's verdict is listed once.
  std::unordered_set<std::string> listed_binary;
  auto component_key = [](const fs::path& file) {
    std::string key;
    for (const fs::path& part : file) key.append(part.native()).push_back('\0');
    return key;
  };
  auto add_binary = [&](const fs::path& file) {
    listed_binary.insert(component_key(file));
    scan.binary_files.push_back(file);
  };
  auto add_binary_once = [&](const fs::path& file) {
    if (listed_binary.insert(component_key(file)).second) scan.binary_files.push_back(file);
  };
  auto route_extension = [&](const std::string& ext) {
    if (std::find(scan.lfs_extensions.begin(), scan.lfs_extensions.end(), ext) == scan.lfs_extensions.end())
      scan.lfs_extensions.push_back(ext);
    binary_cache.insert(ext);
  };
  for (std::size_t i = 0; i < plan.files.size(); ++i) {
    if (cancel.is_cancelled()) return false;
    const fs::path& file = plan.files[i];
    on_file(i);
    if (!plan.needs_probe[i]) continue;
    const std::optional<std::string>& ext = plan.extensions[i];
    const LargeFileReading& probe = probes[i];
    const std::string_view head = probe.prefix;
    if (head.size() >= 42 && head.substr(0, 42) == kPointerVersionLine.substr(0, 42)) continue;

    if (probe.size && *probe.size > kLargeFileThreshold) {
      scan.large_files.emplace_back(file, *probe.size);
      if (ext && !ext->empty()) {
        route_extension(*ext);
        add_binary(file);
        continue;
      }
      scan.large_files_without_extension.push_back(file);
    }
    if (ext && !ext->empty()) {
      if (binary_cache.contains(*ext)) {
        add_binary_once(file);
        continue;
      }
      if (text_cache.contains(*ext)) continue;
      if (is_known_binary_extension(*ext)) {
        route_extension(*ext);
        add_binary(file);
        continue;
      }
    }
    // Found binary by content: reported, not routed.
    if (content_is_binary(i)) {
      add_binary(file);
      if (ext && !ext->empty()) binary_cache.insert(*ext);
    } else if (ext && !ext->empty()) {
      text_cache.insert(*ext);
    }
  }
  return true;
}

// Whether the judging of these probes routes any file to LFS: routing
// follows from the probes alone (large files, known binary extensions), never
// from a content test.
bool routes_files(const ScanPlan& plan, const std::vector<LargeFileReading>& probes) {
  for (std::size_t i = 0; i < plan.files.size(); ++i) {
    if (!plan.needs_probe[i]) continue;
    const std::string_view head = probes[i].prefix;
    if (head.size() >= 42 && head.substr(0, 42) == kPointerVersionLine.substr(0, 42)) continue;
    if (probes[i].size && *probes[i].size > kLargeFileThreshold) return true;
    const std::optional<std::string>& ext = plan.extensions[i];
    if (ext && !ext->empty() && is_known_binary_extension(*ext)) return true;
  }
  return false;
}

}  // namespace

LargeFileReadAhead read_ahead_large_binary_scan(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                                                const std::vector<std::string>& paths,
                                                const vcs::CancellationToken& cancel) {
  LargeFileReadAhead ahead;
  auto attributes = read_gitattributes(work_dir);
  if (!attributes) return ahead;
  const ScanPlan plan = plan_scan(work_dir, lfs_rules_of(*attributes), paths);
  std::vector<LargeFileReading> probes = probe_files(plan.files, plan.needs_probe, 64, cancel);
  // Tracking will ask git for .gitattributes' own merge attribute: asked
  // now, beside the content tests, the answer holds while the file is as it was.
  std::future<GitExpected<GitOutput>> report;
  if (routes_files(plan, probes))
    report = std::async(std::launch::async, [&] {
      return run_git_command(gitattributes_merge_check_command(handles, work_dir), cancel);
    });
  LargeBinaryScan ignored;
  const bool judged = judge_files(plan, probes, cancel, ignored, [](std::size_t) {}, [&](std::size_t i) {
    const bool binary = sample_is_binary(read_prefix(plan.files[i], kSampleSize));
    probes[i].looks_binary = binary;
    return binary;
  });
  if (report.valid()) {
    auto answer = report.get();
    auto again = read_gitattributes(work_dir);
    if (answer && again && *again == *attributes) {
      ahead.attributes = std::move(*attributes);
      ahead.merge_report = std::move(answer->stdout_text);
    }
  }
  if (!judged) return {};  // the scan stops at its first file anyway
  for (std::size_t i = 0; i < paths.size(); ++i)
    if (plan.needs_probe[i]) ahead.files.insert_or_assign(paths[i], std::move(probes[i]));
  return ahead;
}

std::string detect_mime_type(std::string_view sample) {
  // One cookie for the process: loading the database is the expensive part,
  // and a cookie must not be used by two threads at once.
  static std::mutex mutex;
  static magic_t cookie = [] {
    magic_t m = ::magic_open(MAGIC_MIME_TYPE);
    if (m != nullptr && ::magic_load(m, nullptr) != 0) {
      ::magic_close(m);
      m = nullptr;
    }
    return m;
  }();
  // libmagic names an empty sample "application/x-empty": that is no type
  // at all, and an empty file is no binary.
  if (cookie == nullptr || sample.empty()) return {};
  std::lock_guard lock(mutex);
  const char* type = ::magic_buffer(cookie, sample.data(), sample.size());
  if (type == nullptr || std::string_view(type) == "application/x-empty") return {};
  return std::string(type);
}

GitExpected<LargeBinaryScan> detect_large_binary_files(const GitRunnerHandles& handles,
                                                       const std::filesystem::path& work_dir,
                                                       const std::vector<std::string>& paths,
                                                       const ProgressRelay& progress,
                                                       const LargeFileReadAhead* read_ahead) {
  auto attributes = read_gitattributes(work_dir);
  if (!attributes) return std::unexpected(attributes.error());
  const ScanPlan plan = plan_scan(work_dir, lfs_rules_of(*attributes), paths);

  // What was read ahead is not read again.
  auto ahead = [&](std::size_t i) -> const LargeFileReading* {
    if (read_ahead == nullptr) return nullptr;
    const auto it = read_ahead->files.find(paths[i]);
    return it == read_ahead->files.end() ? nullptr : &it->second;
  };
  std::vector<char> to_open = plan.needs_probe;
  for (std::size_t i = 0; i < paths.size(); ++i)
    if (to_open[i] && ahead(i) != nullptr) to_open[i] = 0;
  std::vector<LargeFileReading> probes = probe_files(plan.files, to_open, 64, progress.cancel);
  for (std::size_t i = 0; i < paths.size(); ++i)
    if (plan.needs_probe[i] && !to_open[i]) probes[i] = *ahead(i);

  LargeBinaryScan scan;
  const bool judged = judge_files(plan, probes, progress.cancel, scan, [&](std::size_t i) {
    try_send_progress(progress.sender, ProgressUpdate::message("Checking " + path_to_text(plan.files[i].filename())));
  }, [&](std::size_t i) {
    if (probes[i].looks_binary) return *probes[i].looks_binary;
    return sample_is_binary(read_prefix(plan.files[i], kSampleSize));
  });
  if (!judged) return std::unexpected(vcs::VcsError(vcs::vcs_errors::Cancelled{}));

  scan.paths = paths;
  bool changed = false;
  std::vector<std::string> patterns;
  for (const auto& e : scan.lfs_extensions)
    if (extension_is_literal(e)) patterns.push_back("*." + e);
  // The files of an extension no pattern can name are tracked by name.
  std::vector<fs::path> by_name = scan.large_files_without_extension;
  for (const auto& f : scan.binary_files)
    if (auto ext = extension_of(f); ext && !extension_is_literal(*ext)) by_name.push_back(f);
  std::vector<std::string> names;
  for (const auto& f : by_name) {
    // relative_text turns a backslash into a separator: the name is checked as it stands.
    const fs::path rel = f.lexically_relative(work_dir);
    auto name =
        rel.native().find('\\') == std::string::npos ? literal_track_name(relative_text(work_dir, f)) : std::nullopt;
    if (!name)
      return std::unexpected(vcs::VcsError::internal(
          "cannot track a name holding a backslash, a tab or a line break: " + path_to_text(rel)));
    names.push_back(std::move(*name));
  }
  if (!patterns.empty()) {
    auto tracked = track(handles, work_dir, patterns, patterns.size(), read_ahead, false);
    if (!tracked) return std::unexpected(tracked.error());
    changed = changed || *tracked;
  }
  if (!names.empty()) {
    auto tracked = track(handles, work_dir, names, kTrackBatch, read_ahead, true);
    if (!tracked) return std::unexpected(tracked.error());
    changed = changed || *tracked;
  }
  if (changed && std::none_of(scan.paths.begin(), scan.paths.end(),
                              [](const std::string& p) { return fs::path(p) == ".gitattributes"; }))
    scan.paths.emplace_back(".gitattributes");
  return scan;
}

}  // namespace tw2::git
