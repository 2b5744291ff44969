/*
 * Decides for each thumbnail request whether it can be answered now or needs a job.
 * resolve_thumbnail_request tries the cache first and then either sends a reply over the batch's
 * channel or returns a job, never both. A job carries a content source, a closure that reads the
 * bytes only when it is called, from a working file, an external file or a stored revision. The
 * versions, sizes and changed paths gathered per repository decide whether a working file may
 * stand for a committed version.
 */
#include "tw2/commands/media/thumbnail_resolution.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <limits>
#include <sstream>

#include "tw2/commands/browser/browser_commands.hpp"
#include "tw2/commands/media/media_paths.hpp"
#include "tw2/dispatch/arg_readers.hpp"
#include "tw2/dispatch/arg_records.hpp"
#include "tw2/dispatch/command_table.hpp"
#include "tw2/git/runner.hpp"

namespace tw2::commands::media {

namespace fs = std::filesystem;
using nlohmann::json;
using file_metadata::ContentLocator;
using file_metadata::ExtractError;

namespace {

// Touches ASCII letters only, so the result does not depend on the locale and UTF-8 bytes stay
// whole.
std::string ascii_lower(std::string text) {
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return text;
}

// The text after the last "." of the final component; none for ".name", ".."
// or a name without a dot; empty when it is not valid UTF-8.
std::string request_extension(const std::string& rel_path) {
  auto slash = rel_path.find_last_of("/\\");
  std::string name = slash == std::string::npos ? rel_path : rel_path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name == "..") return {};
  std::string ext = name.substr(dot + 1);
  return dispatch::is_valid_utf8(ext) ? ext : std::string();
}

std::string slashed(std::string path) {
  for (auto& c : path)
    if (c == '\\') c = '/';
  return path;
}

// The part of the key that is compared with the ids in file_versions.
const std::string& version_of(const ContentLocator& locator) { return locator.first; }

// PNG stores its numbers with the high byte first, WebP with the low byte first. The caller checks
// that the bytes are there.
std::uint32_t be32(const unsigned char* p) { return std::uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
std::uint32_t le16(const unsigned char* p) { return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8; }
std::uint32_t le24(const unsigned char* p) { return le16(p) | std::uint32_t(p[2]) << 16; }

// Width and height from the header of a PNG, WebP or JPEG file; none when the
// format is not one of these or the header is damaged. Pixels are never read.
std::optional<std::pair<std::uint64_t, std::uint64_t>> image_header_size(const fs::path& path) {
  // Only the first 64 KiB are looked at, so a JPEG whose frame header comes later, behind large
  // metadata, yields no size.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string head(65536, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  const auto* b = reinterpret_cast<const unsigned char*>(head.data());
  const std::size_t n = head.size();
  // The 8-byte signature is followed by a 4-byte length, "IHDR" at 12, the width at 16 and the
  // height at 20, so 24 bytes are enough.
  if (n >= 24 && head.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0 && head.compare(12, 4, "IHDR") == 0)
    return std::pair<std::uint64_t, std::uint64_t>{be32(b + 16), be32(b + 20)};
  if (n >= 30 && head.compare(0, 4, "RIFF") == 0 && head.compare(8, 4, "WEBP") == 0) {
    // The extended header stores each side less one in 24 bits: the bytes FF 07 00 are 2047, a
    // side of 2048.
    if (head.compare(12, 4, "VP8X") == 0) return std::pair<std::uint64_t, std::uint64_t>{le24(b + 24) + 1ull, le24(b + 27) + 1ull};
    if (head.compare(12, 4, "VP8L") == 0 && b[20] == 0x2f) {
      // After the 0x2f signature byte, the lossless form packs both sides less one into 14 bits
      // each, width lowest: a stored 799 means 800 pixels.
      std::uint32_t bits = b[21] | b[22] << 8 | b[23] << 16 | std::uint32_t(b[24]) << 24;
      return std::pair<std::uint64_t, std::uint64_t>{(bits & 0x3fff) + 1ull, ((bits >> 14) & 0x3fff) + 1ull};
    }
    // The lossy form stores the sides as they are in the low 14 bits; the upper two bits are a
    // scaling hint and are masked off.
    if (head.compare(12, 4, "VP8 ") == 0) return std::pair<std::uint64_t, std::uint64_t>{le16(b + 26) & 0x3fff, le16(b + 28) & 0x3fff};
    return std::nullopt;
  }
  if (n >= 4 && b[0] == 0xff && b[1] == 0xd8) {
    // Walks the segments after the two start bytes. The bound keeps every read up to b[i + 8]
    // inside the buffer.
    for (std::size_t i = 2; i + 9 < n;) {
      if (b[i] != 0xff) return std::nullopt;
      unsigned marker = b[i + 1];
      std::size_t len = std::size_t(b[i + 2]) << 8 | b[i + 3];
      // C0 to CF are frame headers except C4, C8 and CC, which carry no picture size. The height
      // is stored before the width, hence the swapped offsets.
      if (marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc)
        return std::pair<std::uint64_t, std::uint64_t>{std::uint64_t(b[i + 7]) << 8 | b[i + 8],
                                                       std::uint64_t(b[i + 5]) << 8 | b[i + 6]};
      // A segment's length counts its own two bytes, so less than 2 means damage.
      if (len < 2) return std::nullopt;
      // The marker's two bytes come on top of the length: a segment at 2 with length 16 puts the
      // next one at 20.
      i += 2 + len;
    }
  }
  return std::nullopt;
}

// Compared with width times height times four: 16384 x 8192 comes to exactly this value and still
// passes.
constexpr std::uint64_t kDecodeLimit = 536870912;

// An image whose size cannot be read, or with a zero side, counts as over the limit.
bool decodes_within_limit(const fs::path& image) {
  auto size = image_header_size(image);
  // Header sides reach 2^32 - 1, so their product is taken without wrapping.
  return size && size->first > 0 && size->second > 0 &&
         static_cast<unsigned __int128>(size->first) * size->second * 4 <= kDecodeLimit;
}

// The file is read when the job calls the source, so it delivers what is on disk then, not at the
// time of the request.
file_metadata::ContentSource local_file_source(fs::path path) {
  return [path = std::move(path)]() -> std::expected<std::vector<std::uint8_t>, ExtractError> {
    auto bytes = read_file_bytes(path);
    if (!bytes) return std::unexpected(ExtractError::io(bytes.error()));
    return content_unless_lfs_pointer(std::move(*bytes));
  };
}

// With --filters, git applies the path's checkout conversions, such as line ends and smudge
// filters, so the bytes match a checked-out file rather than the raw blob. A failed command
// becomes an io error with git's text.
file_metadata::ContentSource git_revision_source(git::GitRunnerHandles handles, fs::path root, std::string rev,
                                                 std::string path) {
  return [handles = std::move(handles), root = std::move(root), rev = std::move(rev),
          path = std::move(path)]() -> std::expected<std::vector<std::uint8_t>, ExtractError> {
    // A revision git would read as an option never reaches it.
    if (rev.empty() || rev.starts_with("-")) return std::unexpected(ExtractError::io("invalid revision " + rev));
    auto command = git::new_git_command(handles, root);
    command.add_args({"cat-file", "--filters"});
    command.arg(rev + ":" + path);
    auto out = git::run_git_command_bytes(std::move(command), vcs::CancellationToken());
    if (!out) return std::unexpected(ExtractError::io(out.error().display()));
    return content_unless_lfs_pointer(std::vector<std::uint8_t>(out->stdout_bytes.begin(), out->stdout_bytes.end()));
  };
}

// Works through a reader callback instead of git. An empty revision is refused before the callback
// is called, and the bytes are passed on without the LFS pointer step of the other sources.
file_metadata::ContentSource stored_revision_source(
    std::function<std::expected<std::string, std::string>(const std::string&, const std::string&)> read,
    std::string rev, std::string path) {
  return [read = std::move(read), rev = std::move(rev),
          path = std::move(path)]() -> std::expected<std::vector<std::uint8_t>, ExtractError> {
    if (rev.empty()) return std::unexpected(ExtractError::io("invalid revision " + rev));
    auto bytes = read(rev, path);
    if (!bytes) return std::unexpected(ExtractError::io(bytes.error()));
    return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
  };
}

// A committed version read from the working file that the change list last
// counted as holding it. That list is older than the read: bytes saved since,
// or a save still under way, would be drawn and kept under the version's key
// for good. A file that no longer has the version's size is read from the
// repository instead, or fails when there is no way to it; one that cannot be
// read fails with the system's reason. At most one byte past that size is read.
file_metadata::ContentSource committed_working_file_source(fs::path path, std::uint64_t size,
                                                           std::optional<file_metadata::ContentSource> stored) {
  return [path = std::move(path), size,
          stored = std::move(stored)]() mutable -> std::expected<std::vector<std::uint8_t>, ExtractError> {
    // The extra byte is what reveals a file that has grown: for size 1000 up to 1001 bytes are
    // read, and 1001 differs from 1000. At the top of size_t the limit stays put, since adding one
    // would wrap to 0.
    const std::size_t limit = size < std::numeric_limits<std::size_t>::max() ? static_cast<std::size_t>(size) + 1
                                                                             : std::numeric_limits<std::size_t>::max();
    auto bytes = read_file_bytes(path, limit);
    if (!bytes) return std::unexpected(ExtractError::io(bytes.error()));
    if (bytes->size() == size) return content_unless_lfs_pointer(std::move(*bytes));
    if (stored) return (*stored)();
    return std::unexpected(ExtractError::io(path_text(path) + " no longer holds the committed version"));
  };
}

// Only ENOENT counts as missing. On another failure, such as denied access, the job goes ahead and
// its source reports the reason. With an earlier render the disk is not asked at all.
bool working_copy_file_missing(bool had_render, const fs::path& path) {
  if (had_render) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

// Finds metadata that has a width but no orientation, which callers treat as out of date. For
// "JPG", {"width": 800} gives true; missing metadata gives false, so callers that need metadata
// check for it themselves.
bool lacks_exif_orientation(std::string_view extension, const std::optional<json>& metadata) {
  auto ext = ascii_lower(std::string(extension));
  if (ext != "jpg" && ext != "jpeg" && ext != "tif" && ext != "tiff") return false;
  return metadata && metadata->is_object() && metadata->contains("width") && !metadata->contains("orientation");
}

// Unlike the orientation check, missing metadata counts as needing the backfill here.
bool needs_cad_source_backfill(std::string_view extension, const std::optional<json>& metadata) {
  auto ext = ascii_lower(std::string(extension));
  if (ext != "dwg" && ext != "dxf") return false;
  return !(metadata && metadata->is_object() && metadata->contains("cad_source"));
}

std::expected<PageThumbnailRequest, std::string> read_page_thumbnail_request(const json& value) {
  // The argument reader's rules, wording and element order, so that a request
  // checked there is read the same way here.
  auto checked = dispatch::thumbnail_request_from_json(value);
  if (!checked) return std::unexpected(checked.error());
  return PageThumbnailRequest{std::move(checked->key), std::move(checked->rel_path), std::move(checked->external_path),
                              std::move(checked->fetch_rev)};
}

// All or nothing: the first bad element fails the whole list, so no request of it is started. An
// empty array is valid and gives an empty list.
dispatch::ArgResult<std::vector<PageThumbnailRequest>> read_page_thumbnail_requests(const dispatch::CommandArgs& args,
                                                                                     std::string_view key) {
  const json* list = args.get(key);
  if (!list) {
    const std::string command = args.command ? std::string(args.command->name) : std::string();
    return std::unexpected(dispatch::arg_error(args, key, "command " + command + " missing required key " + std::string(key)));
  }
  if (!list->is_array()) return std::unexpected(dispatch::arg_error(args, key, dispatch::type_error_text(*list, "a sequence")));
  std::vector<PageThumbnailRequest> requests;
  requests.reserve(list->size());
  for (const auto& element : *list) {
    auto request = read_page_thumbnail_request(element);
    if (!request) return std::unexpected(dispatch::arg_error(args, key, request.error()));
    requests.push_back(std::move(*request));
  }
  return requests;
}

// Looks in up to three places, from the most specific: the render kept for this file and version,
// the override image of the project path, then the entry under the content key. An empty result
// means the reply has already been sent; with a returned job, the job's completion has to answer.
// The cache pointer must be set.
std::optional<file_metadata::ThumbnailRequest> resolve_thumbnail_request(const ThumbnailBatchContext& ctx,
                                                                         const PageThumbnailRequest& request,
                                                                         const std::string& repo_key,
                                                                         const std::string& repo_path) {
  // Sends the answer and yields nullopt, so that "return reply(...)" both answers the page and
  // ends the function without a job.
  auto reply = [&](std::optional<std::string> path, std::optional<json> metadata, bool unsupported = false,
                   std::optional<std::string> error = std::nullopt) {
    ThumbnailReply r;
    r.key = request.key;
    r.path = std::move(path);
    r.metadata = std::move(metadata);
    r.unsupported = unsupported;
    r.error = std::move(error);
    send_thumbnail_reply(ctx.channel, r);
    return std::nullopt;
  };
  auto repo_it = ctx.repositories.find(repo_key);
  if (repo_it == ctx.repositories.end())
    return reply(std::nullopt, std::nullopt, false, "repository " + repo_key + " is not available");
  const auto& repo = repo_it->second;
  auto locator = file_metadata::parse_content_locator(request.key);
  // The page waits for one answer per key: an unreadable key is told so.
  if (!locator) return reply(std::nullopt, std::nullopt, false, "not a thumbnail key: " + request.key);

  const std::string ext = request_extension(request.rel_path);
  const std::string lower_ext = ascii_lower(ext);
  // The changed paths and file versions are keyed with "/", so a path written with backslashes
  // would miss both.
  const std::string norm = slashed(request.rel_path);
  bool working_copy_matches = false;
  // The working file stands for the key's version only if the change list is loaded and does not
  // name the file, the working copy is trusted, and the listed id equals the key's. A change list
  // that is not loaded therefore counts as no match.
  if (repo.changed_paths && !repo.changed_paths->contains(norm) && !repo.working_copy_untrusted) {
    auto v = repo.file_versions.find(norm);
    working_copy_matches = v != repo.file_versions.end() && v->second == version_of(*locator);
  }
  const file_metadata::FileThumbnailRef file{norm, project_id_bytes(ctx.project_id)};
  const bool wc = locator->kind == ContentLocator::Kind::working_copy;
  std::optional<std::pair<std::string, std::string>> working_copy_entry;

  enum class Step { FileRender, Override, ContentKey };
  // A working-copy key has no committed render to look for and starts at the override, or at the
  // content key when a revision is asked for.
  Step step = wc ? (request.fetch_rev ? Step::ContentKey : Step::Override) : Step::FileRender;
  const bool via_working_copy = !request.fetch_rev && working_copy_matches;

  if (step == Step::FileRender) {
    auto render = ctx.cache->read_render_for_file(file, version_of(*locator), ctx.resolution);
    // A render whose metadata lacks the orientation is passed over, so that the later steps can
    // replace it.
    if (render && *render && (*render)->picture && !lacks_exif_orientation(ext, (*render)->metadata))
      return reply((*render)->picture->path.native(), (*render)->metadata);
    // An override image is found by path, not by version, so it may answer for a committed key
    // only while the working file holds that version.
    step = via_working_copy ? Step::Override : Step::ContentKey;
  }
  if (step == Step::Override) {
    auto image = ctx.cache->read_override_image(ctx.project_id, norm, "", ctx.resolution);
    if (image && *image) {
      auto meta = ctx.cache->read_cached_metadata_one(*locator);
      // The picture is sent even when no metadata is cached for it.
      return reply((*image)->native(), meta && *meta ? std::optional<json>(**meta) : std::nullopt);
    }
    // Set only when the override was looked for and not found; it makes the job below carry the
    // project file.
    working_copy_entry = std::pair{norm, ctx.project_id};
  }

  bool had_render = false;
  auto found = ctx.cache->touch_render_entry(*locator, ctx.resolution);
  if (found && *found) {
    const auto& render = **found;
    const auto& meta = render.metadata;
    bool regenerate = false;
    // Where properties can be extracted, missing metadata alone is reason to run again; for other
    // kinds only the CAD rule applies.
    if (ctx.file_kinds && ctx.file_kinds->property_extractor_for(lower_ext))
      regenerate = !meta || lacks_exif_orientation(ext, meta) || needs_cad_source_backfill(ext, meta);
    else
      regenerate = needs_cad_source_backfill(ext, meta);
    // An entry without a picture is normally a final answer; for these paths it is tried again.
    if (!render.picture && request.rel_path.find("__ExternalActors__") != std::string::npos) regenerate = true;
    std::optional<std::string> image = render.picture ? std::optional<std::string>(render.picture->path.native()) : std::nullopt;
    if (!regenerate) {
      // A high-resolution picture is sent at once if a low one exists too, if that lookup fails,
      // or if the picture is too large to decode. Otherwise the request goes on to a job although
      // its picture is there.
      if (!image || !ctx.resolution.high) return reply(image, meta);
      auto low = ctx.cache->has_cached_render({*locator}, file_metadata::ThumbnailResolution::low());
      if (!low || low->size() != 1 || (*low)[0]) return reply(image, meta);
      if (!decodes_within_limit(*image)) return reply(image, meta);
    }
    had_render = true;
  }

  // Asked only after the cache, so a cached picture is still shown for a kind that has no
  // extractor now.
  if (!ctx.file_kinds || (!ctx.file_kinds->preview_extractor_for(lower_ext) && !ctx.file_kinds->property_extractor_for(lower_ext)))
    return reply(std::nullopt, std::nullopt, true);

  file_metadata::ThumbnailRequest job;
  job.locator = *locator;
  job.locator_text = request.key;
  job.extension = ext;
  job.rel_path = request.rel_path;
  job.resolution = ctx.resolution;
  if (working_copy_entry) job.project_file = file;
  auto refused = [&](const std::string& why) { return reply(std::nullopt, std::nullopt, false, why); };
  // An external path takes precedence over a revision. Only the path that the confinement check
  // returns is opened, never the text the page sent.
  if (request.external_path) {
    if (!ctx.confine_external) return refused("path " + *request.external_path + " is outside the open projects");
    auto path = ctx.confine_external(*request.external_path);
    if (!path) return refused(path.error());
    job.abs_path = path->native();
    job.source = local_file_source(*path);
  } else if (request.fetch_rev) {
    if (repo.git) {
      job.source = git_revision_source(*repo.git, repo.root, *request.fetch_rev, repo_path);
    } else if (repo.read_revision) {
      // The store is asked only for paths inside the project.
      if (auto contained = contain_project_path(repo.root, repo_path); !contained) return refused(contained.error());
      job.source = stored_revision_source(repo.read_revision, *request.fetch_rev, repo_path);
    } else {
      // With no way to read revisions, a cached picture is the best answer; without one the page
      // gets a null path and no error.
      auto image = ctx.cache->cached_image_path(*locator, ctx.resolution);
      return reply(image ? std::optional<std::string>(image->native()) : std::nullopt, std::nullopt);
    }
  } else if (wc) {
    // A working-copy key means the file as it is on disk, so neither the change list nor a
    // recorded size matters here.
    auto contained = contain_project_path(repo.root, repo_path);
    if (!contained) return refused(contained.error());
    fs::path path = *contained;
    job.abs_path = path.native();
    job.source = local_file_source(path);
  } else if (!working_copy_matches && repo.read_revision) {
    // The version the working copy was taken from (its file changed since)
    // is the head's; any other version the key names is a revision.
    if (auto contained = contain_project_path(repo.root, repo_path); !contained) return refused(contained.error());
    auto taken = repo.file_versions.find(norm);
    const bool head = taken != repo.file_versions.end() && taken->second == version_of(*locator);
    // With version v7 listed for the file, a key for v7 reads "HEAD" and a key for v5 reads "v5".
    job.source = stored_revision_source(repo.read_revision, head ? "HEAD" : version_of(*locator), repo_path);
  } else {
    // The version is neither on disk nor readable from a store: the page gets an empty answer, not
    // an error.
    if (!working_copy_matches) return reply(std::nullopt, std::nullopt);
    auto contained = contain_project_path(repo.root, repo_path);
    if (!contained) return refused(contained.error());
    fs::path path = *contained;
    if (working_copy_file_missing(had_render, path)) return reply(std::nullopt, std::nullopt);
    // Sizes are recorded only for Vossel trees; Git files skip this block and are read as they
    // stand.
    if (auto size = repo.file_sizes.find(norm); size != repo.file_sizes.end()) {
      // Saved with another size already: the version is read from the
      // repository, and no extractor is given the working file's path to
      // draw from.
      auto now = path_metadata(path);
      // A file that is missing or not a regular one does not count as resized; reading it later
      // gives the proper error.
      const bool resized =
          now && S_ISREG(now->st_mode) && static_cast<std::uint64_t>(now->st_size) != size->second;
      if (repo.read_revision && resized) {
        job.source = stored_revision_source(repo.read_revision, "HEAD", repo_path);
        return job;
      }
      std::optional<file_metadata::ContentSource> stored;
      // Left empty when the repository has no reader; a size mismatch found at read time is then
      // an error.
      if (repo.read_revision) stored = stored_revision_source(repo.read_revision, "HEAD", repo_path);
      job.abs_path = path.native();
      job.source = committed_working_file_source(path, size->second, std::move(stored));
      return job;
    }
    job.abs_path = path.native();
    job.source = local_file_source(path);
  }
  return job;
}

}  // namespace tw2::commands::media
