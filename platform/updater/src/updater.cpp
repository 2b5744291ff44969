/*
 * Fetches a JSON manifest over HTTPS, downloads the archive it names when its version is higher
 * than the running one, and swaps an unpacked archive into the install folder. Check and install
 * are separate steps: check_and_download_update hands back the payload in memory after its
 * signature has verified, while install_archive unpacks whatever bytes it is given and checks no
 * signature. Errors travel as text in std::expected; from the check, an empty optional means there
 * is nothing to install. The install builds the new version in a staging folder beside the install
 * folder, so the swap is a rename, and the next install clears or restores what a killed one left.
 */
#include "tw2/updater/updater.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "tw2/child_state/clean_child.hpp"
#include "tw2/child_state/program_on_path.hpp"
#include "tw2/updater/minisign.hpp"

// POSIX leaves this declaration to the program; posix_spawn gets it so that tar runs with this
// process's environment.
extern char** environ;

namespace tw2::updater {
namespace fs = std::filesystem;
using nlohmann::json;

// Takes two forms: url and signature at the top level, or under "platforms" in an entry named by
// the platform, such as "linux-x86_64". Once "platforms" is present, a top-level url is ignored
// and a missing entry is an error. Version, notes and date come from the top level in both forms.
std::expected<Release, std::string> parse_manifest(std::string_view body, std::string_view platform) {
  // The false turns exceptions off: malformed text yields a discarded value, which the next line
  // turns into an error.
  json m = json::parse(body, nullptr, false);
  if (m.is_discarded() || !m.is_object()) return std::unexpected(std::string("the manifest is not a JSON object"));
  // A value of another type counts as absent, so "version": 2 fails as if there were no version.
  auto text = [](const json& o, const char* key) -> std::optional<std::string> {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  Release r;
  auto version = text(m, "version");
  if (!version || version->empty()) return std::unexpected(std::string("the manifest has no version"));
  r.version = *version;
  r.notes = text(m, "notes").value_or("");
  r.pub_date = text(m, "pub_date").value_or("");
  // Points into m, so m must stay alive and unchanged until the strings have been copied out
  // below.
  const json* source = &m;
  if (auto platforms = m.find("platforms"); platforms != m.end()) {
    if (!platforms->is_object()) return std::unexpected(std::string("the manifest's platforms are not an object"));
    auto entry = platforms->find(std::string(platform));
    if (entry == platforms->end() || !entry->is_object())
      return std::unexpected("the manifest offers nothing for " + std::string(platform));
    source = &*entry;
  }
  auto url = text(*source, "url");
  auto signature = text(*source, "signature");
  if (!url || !signature) return std::unexpected(std::string("the manifest has no url or signature"));
  r.url = *url;
  r.signature = *signature;
  return r;
}

// Compares number by number and strictly, so 1.10.0 is newer than 1.9.9 and equal versions are not
// newer. Whatever follows a "-" or "+" is cut off first: 1.0.1-rc1 counts as 1.0.1.
bool version_newer(std::string_view candidate, std::string_view current) {
  auto parts = [](std::string_view v) {
    if (v.starts_with('v')) v.remove_prefix(1);
    v = v.substr(0, v.find_first_of("-+"));
    std::vector<std::uint64_t> out;
    while (!v.empty()) {
      auto dot = v.find('.');
      std::uint64_t n = 0;
      auto field = v.substr(0, dot);
      // The result is not looked at: a field without leading digits, or one too big for 64 bits,
      // leaves n at 0.
      std::from_chars(field.data(), field.data() + field.size(), n);
      out.push_back(n);
      v = dot == std::string_view::npos ? std::string_view() : v.substr(dot + 1);
    }
    // Short versions are filled with zeros: "1.0" becomes 1, 0, 0 and equals "1.0.0".
    out.resize(std::max<std::size_t>(out.size(), 3));
    return out;
  };
  auto a = parts(candidate), b = parts(current);
  a.resize(std::max(a.size(), b.size()));
  b.resize(a.size());
  return a > b;
}

namespace {

// Shared by both places that notice a stop, so a caller sees the same text whichever one ends the
// check.
constexpr std::string_view kCancelled = "the update check was cancelled";

struct Response {
  long status = 0;
  std::string body;
};

// Blocks until the transfer ends. A completed answer of any status, 404 or 500 included, is a
// success here; the caller judges the status.
std::expected<Response, std::string> http_get(const std::string& url, const char* accept, const UpdaterConfig& config) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected(std::string("curl could not start"));
  // libcurl keeps the pointer to this list and makes no copy, so the list has to live until the
  // transfer is over.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, (std::string("Accept: ") + accept).c_str()), curl_slist_free_all);
  Response r;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  // Both the first address and redirects are held to https, so a redirect to plain http fails the
  // transfer.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (config.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, config.ca_file->c_str());
  // Limits the whole transfer, connecting included, and applies anew to the manifest and to the
  // archive. libcurl reads 0 as no limit.
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(config.timeout.count()));
  // Keeps libcurl from using signals for its timeouts, which does not suit a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  // The plus turns the lambda into a plain function pointer, which a variadic call needs.
  // Returning any other count than the one received would make libcurl abort the transfer.
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
  });
  if (config.stop.stop_possible()) {
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &config.stop);
    // libcurl also calls this while no data arrives, about once a second, so a silent host cannot
    // hold up a stop. A nonzero result ends the transfer with CURLE_ABORTED_BY_CALLBACK.
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, +[](void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
      return static_cast<const std::stop_token*>(stop)->stop_requested() ? 1 : 0;
    });
    // Progress calls are off by default; without this line the stop callback would not run.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
  // libcurl's own text names the address it failed on: behind a proxy the
  // proxy's, where the bare code's text would leave the update server blamed.
  char error_text[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  if (CURLcode rc = curl_easy_perform(c); rc != CURLE_OK) {
    if (rc == CURLE_ABORTED_BY_CALLBACK) return std::unexpected(std::string(kCancelled));
    // libcurl may fail without filling the buffer; the zeroed first byte shows that and selects
    // the general text.
    return std::unexpected("fetching " + url + " failed: " +
                           (error_text[0] != '\0' ? error_text : curl_easy_strerror(rc)));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  return r;
}

// The search resumes behind the inserted text, so a replacement that contains the placeholder is
// not expanded again. `what` must not be empty: it would match at every position and the loop
// would not end.
std::string replace_all(std::string text, std::string_view what, std::string_view with) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

}  // namespace

// The key is parsed before any request, so a bad one fails without network traffic. An error, an
// empty optional and a ReadyRelease are the three outcomes.
std::expected<std::optional<ReadyRelease>, std::string> check_and_download_update(const UpdaterConfig& config) {
  auto key = parse_public_key(config.pubkey);
  if (!key) return std::unexpected(key.error());
  const std::string url =
      replace_all(replace_all(config.endpoint, "{{target}}", config.target), "{{arch}}", config.arch);
  auto manifest = http_get(url, "application/json", config);
  if (!manifest) return std::unexpected(manifest.error());
  // Has to come before the range test: 204 lies within 200 to 299 but has no body to parse.
  if (manifest->status == 204) return std::nullopt;
  if (manifest->status < 200 || manifest->status > 299)
    return std::unexpected("the update server answered " + std::to_string(manifest->status));
  auto release = parse_manifest(manifest->body, config.target + "-" + config.arch);
  if (!release) return std::unexpected(release.error());
  if (!version_newer(release->version, config.current_version)) return std::nullopt;
  // The transfer callback sees a stop during a transfer; this catches one that arrives between the
  // two.
  if (config.stop.stop_requested()) return std::unexpected(std::string(kCancelled));
  auto archive = http_get(release->url, "application/octet-stream", config);
  if (!archive) return std::unexpected(archive.error());
  if (archive->status < 200 || archive->status > 299)
    return std::unexpected("the download answered " + std::to_string(archive->status));
  // The signature is checked over the exact bytes received, before they are returned, so a cut-off
  // download fails here.
  if (auto verified = verify_minisign(*key, release->signature, archive->body); !verified)
    return std::unexpected(verified.error());
  return ReadyRelease{std::move(*release), std::move(archive->body)};
}

namespace {

// Returns the error number instead of leaving it in errno, as RenameStep expects. Plain moves
// avoid renameat2 so that they also work where that call is missing.
int rename_step(const fs::path& from, const fs::path& to, unsigned flags) {
  const int done = flags == 0 ? ::rename(from.c_str(), to.c_str())
                              : ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags);
  return done == 0 ? 0 : errno;
}

std::string errno_text(int error) { return std::generic_category().message(error); }

// A relative path such as "tw2" has an empty parent, which can be neither opened nor listed; "."
// names the same folder.
fs::path folder_beside(const fs::path& install_dir) {
  return install_dir.parent_path().empty() ? fs::path(".") : install_dir.parent_path();
}

// What mkdtemp makes of "<install>.new-XXXXXX": six letters or digits.
bool is_staging_name(std::string_view name, std::string_view prefix) {
  // With the prefix "tw2.new-", "tw2.new-a1B2c3" matches while "tw2.new-abc12" and
  // "tw2.new-abcdef.bak" fail on length. The length test also keeps the iterator arithmetic below
  // in range.
  if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
  return std::all_of(name.begin() + prefix.size(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// Staging folders stay behind when an install is killed. One killed between
// the two renames holds the only copy of the old version: it goes back first.
void clear_killed_installs(const fs::path& install_dir, const RenameStep& rename) {
  const std::string prefix = install_dir.filename().string() + ".new-";
  std::error_code ec;
  // Collected first and handled afterwards, so the folder does not change while it is being
  // listed.
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(folder_beside(install_dir), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // A link of that name is not ours to follow.
    if (is_staging_name(it->path().filename().string(), prefix) &&
        it->symlink_status(type_ec).type() == fs::file_type::directory)
      stale.push_back(it->path());
  }
  for (const fs::path& folder : stale) {
    const fs::path previous = folder / "previous";
    // symlink_status looks at the path itself, so even a dangling link at the install path counts
    // as present and nothing is moved over it.
    const bool stranded = !fs::exists(fs::symlink_status(install_dir, ec)) &&
                          fs::symlink_status(previous, ec).type() == fs::file_type::directory;
    // If the old version cannot be put back, its staging folder stays for a later attempt, since
    // deleting it would lose that copy.
    if (stranded && rename(previous, install_dir, 0) != 0) continue;
    fs::remove_all(folder, ec);
  }
}

// tar writes without fsync: a power cut after the swap could otherwise leave
// the install path naming files whose content never reached the disk.
bool sync_file_system(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  // One call flushes everything pending on the file system that holds the folder, so the unpacked
  // files need no fsync one by one.
  const bool synced = ::syncfs(fd) == 0;
  ::close(fd);
  return synced;
}

// Makes a rename in this folder durable. Failure is not reported, because the swap has already
// happened by then.
void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::expected<void, std::string> install_archive(std::string_view payload, const fs::path& install_dir,
                                                 std::string_view required_entry) {
  return install_archive(payload, install_dir, required_entry, rename_step);
}

// Unpacks, checks and flushes in staging before touching the install path, which may also be
// absent. required_entry is a path relative to the archive's root. The rename function is a
// parameter so that a caller can make single steps fail.
std::expected<void, std::string> install_archive(std::string_view payload, const fs::path& install_dir,
                                                 std::string_view required_entry, const RenameStep& rename) {
  // Must run before mkdtemp, or the new staging folder would match the pattern and be deleted too.
  clear_killed_installs(install_dir, rename);
  const fs::path parent = install_dir.parent_path();
  // Staging shares the parent folder because rename cannot move across file systems. mkdtemp
  // writes the final name into this string.
  std::string staging_template = (parent / (install_dir.filename().string() + ".new-XXXXXX")).string();
  if (!::mkdtemp(staging_template.data())) return std::unexpected("cannot create a folder beside " + install_dir.string());
  const fs::path staging = staging_template;
  std::error_code ec;
  // Deletes the staging folder, so it must not be called while that folder holds the sole copy of
  // the old version.
  auto fail = [&](std::string message) -> std::expected<void, std::string> {
    fs::remove_all(staging, ec);
    return std::unexpected(std::move(message));
  };
  const fs::path archive = staging / ".archive.tar.gz";
  {
    std::ofstream out(archive, std::ios::binary);
    // The flush is part of the test because a full disk may show up only when buffered bytes are
    // written out.
    if (!out.write(payload.data(), static_cast<std::streamsize>(payload.size())) || !out.flush())
      return fail("cannot write the archive");
  }
  // Only this subfolder becomes the install folder; the archive file and "previous" stay outside
  // it.
  const fs::path content = staging / "content";
  fs::create_directory(content, ec);
  // tar refuses member names with ".." and strips leading "/".
  std::vector<std::string> args = {"tar", "-xzf", archive.string(), "-C", content.string(), "--no-same-owner",
                                   "--no-same-permissions"};
  // The pointers lead into the strings of args, which must not change until the spawn; the closing
  // null ends the list.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // If this process ends while tar runs, tar must not keep a lock or socket of
  // ours open; and it gets no blocked signal nor the toolkit's ignored SIGPIPE.
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  tw2::child_state::set_clean_child(actions, attr);
  const auto tar = tw2::child_state::program_on_path("tar");
  pid_t pid = 0;
  // posix_spawn returns its error and does no PATH search. A missing tar gives 0 here so that the
  // two destroy calls still run before the failure is reported.
  const int spawned = tar ? posix_spawn(&pid, tar->c_str(), &actions, &attr, argv.data(), environ) : 0;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (!tar) return fail("tar was not found");
  if (spawned != 0) return fail("cannot run tar");
  int status = 0;
  // A signal can interrupt the wait; giving up then would read the status before tar has finished.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("the update archive could not be unpacked");
  // Tested before the swap, so an archive without the program cannot replace a working install.
  if (!fs::exists(content / required_entry, ec)) return fail("the update archive lacks " + std::string(required_entry));

  if (!sync_file_system(staging)) return fail("cannot write the new version to disk");

  // The exchange keeps a whole program at the install path at every instant;
  // only a file system without it gets two renames and the gap between them.
  const fs::path old = staging / "previous";
  const bool had_old = fs::exists(fs::symlink_status(install_dir, ec));
  if (had_old) {
    const int exchanged = rename(content, install_dir, RENAME_EXCHANGE);
    if (exchanged == 0) {
      // The exchange is flushed before the old version, now in "content", is deleted with the
      // staging folder.
      sync_folder(folder_beside(install_dir));
      fs::remove_all(staging, ec);
      return {};
    }
    // EINVAL and ENOSYS mean that the exchange is not supported here; any other error ends the
    // install with both folders where they were.
    if (exchanged != EINVAL && exchanged != ENOSYS)
      return fail("cannot exchange the install folder: " + errno_text(exchanged));
    if (const int aside = rename(install_dir, old, 0); aside != 0)
      return fail("cannot move the install folder aside: " + errno_text(aside));
  }
  if (const int placed = rename(content, install_dir, 0); placed != 0) {
    // The staging folder then holds the only copy of the old version: it
    // stays, and the next install puts it back.
    if (had_old && rename(old, install_dir, 0) != 0)
      return std::unexpected("cannot move the new version into place: " + errno_text(placed) +
                             "; the previous version is kept in " + old.string());
    // Reached when there was no old version or when it is back in place, so deleting the staging
    // folder loses nothing.
    return fail("cannot move the new version into place: " + errno_text(placed));
  }
  sync_folder(folder_beside(install_dir));
  fs::remove_all(staging, ec);
  return {};
}

}  // namespace tw2::updater
